// Full-match checks of pattern texts through the terminal regex dialect and
// the lexer's DFA compiler, the same road a lowered pattern expression takes.
#pragma once

#include <cstdint>
#include <string_view>

#include "kestrix/lexer/automata/lexer/dfa.h"
#include "kestrix/lexer/automata/lexer/regex.h"
#include "kestrix/lexer/compile/single_expr.h"

namespace kestrix::json_schema::testing {

class CompiledPattern {
 public:
  explicit CompiledPattern(std::string_view pattern)
      : dfa_(lexer::compile_single_expr_dfa(lexer::parse_regex(pattern, false))) {}
  explicit CompiledPattern(lexer::DFA dfa) : dfa_(std::move(dfa)) {}

  bool matches(std::string_view s) const {
    const std::uint32_t zero = 0;
    lexer::StateList cur = dfa_.epsilon_closure({&zero, 1});
    for (const char c : s) {
      cur = dfa_.step_all(cur, static_cast<std::uint8_t>(c));
      if (cur.empty()) return false;
    }
    for (const std::uint32_t st : cur) {
      if (!dfa_.state(st).finalizers.is_empty()) return true;
    }
    return false;
  }

 private:
  lexer::DFA dfa_;
};

}  // namespace kestrix::json_schema::testing
