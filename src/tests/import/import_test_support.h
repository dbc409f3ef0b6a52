// Small helpers for the import front door tests: the profile lines of one
// event read back from captured standard error, and short grammar builders.
#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kestrix/base/testing/scoped_env.h"
#include "kestrix/grammar/ast.h"

namespace kestrix::import::testing {

using base::testing::ScopedEnv;

// The lines of `text` that start with `prefix`.
inline std::vector<std::string> lines_starting_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

// The import phase lines as "start NAME" / "end NAME", elapsed times dropped.
inline std::vector<std::string> phase_events(const std::string& stderr_text) {
  std::vector<std::string> out;
  std::istringstream in(stderr_text);
  for (std::string line; std::getline(in, line);) {
    for (const auto& [tag, word] : {std::pair<std::string, std::string>{"[kestrix/profile][import-phase-start] name=", "start "},
                                    std::pair<std::string, std::string>{"[kestrix/profile][import-phase-end] name=", "end "}}) {
      if (line.rfind(tag, 0) != 0) continue;
      std::string name = line.substr(tag.size());
      name = name.substr(0, name.find(' '));
      out.push_back(word + name);
    }
  }
  return out;
}

inline grammar::NamedRule nonterminal(std::string name, grammar::GrammarExpr body) {
  return grammar::NamedRule{std::move(name), std::move(body), false, false};
}
inline grammar::NamedRule terminal(std::string name, grammar::GrammarExpr body) {
  return grammar::NamedRule{std::move(name), std::move(body), true, false};
}

}  // namespace kestrix::import::testing
