#include "kestrix/terminal_dwa/classify.h"
