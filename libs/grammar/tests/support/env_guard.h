// The tests of this library set environment variables through the shared
// test scope.
#pragma once

#include "kestrix/base/testing/scoped_env.h"

namespace kestrix::grammar::testing {
using base::testing::ScopedEnv;
}  // namespace kestrix::grammar::testing
