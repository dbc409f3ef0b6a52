#pragma once

#include <string_view>

namespace kestrix {

// The library's version, the same as the Python package's.
std::string_view version();

}  // namespace kestrix
