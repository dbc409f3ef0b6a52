// Appending diagnostic lines to a file a setting names.
#pragma once

#include <string>
#include <string_view>

namespace kestrix::base {

// Appends `line` and a newline to the file at `path` in one write, so lines
// from concurrent appenders land whole. A missing file is created with mode
// 0644 (less the process umask); a symbolic link as the last path component
// is refused, never followed, so a profile setting cannot be turned into a
// write through a link someone else planted. False when the file cannot be
// opened or the write fails; the caller decides what a lost line means.
bool append_line_to_file(const std::string& path, std::string_view line);

}  // namespace kestrix::base
