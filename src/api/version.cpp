#include "kestrix/version.h"

namespace kestrix {

std::string_view version() { return KESTRIX_VERSION; }

}  // namespace kestrix
