// The tests of this library set environment variables through the shared
// test scope.
#pragma once

#include "kestrix/base/testing/scoped_env.h"

namespace kestrix::json_schema::testing {
using base::testing::ScopedEnv;
}  // namespace kestrix::json_schema::testing
