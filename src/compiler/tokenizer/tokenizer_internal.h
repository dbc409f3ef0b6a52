// Private helpers of the compile tokenizer sources.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "kestrix/base/pool.h"
#include "kestrix/grammar/flat.h"

namespace kestrix::compiler {

// Every terminal's display name, in terminal order (profile and trace labels).
std::vector<std::string> terminal_labels(const grammar::GrammarDef& grammar);

// Whether the pool the caller runs on has more than one thread.
bool current_pool_has_workers();

// One complete profile line on standard error, written in one call so lines
// of concurrent compiles never interleave.
inline void print_profile_line(const std::string& text) {
  std::string line = text;
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace kestrix::compiler
