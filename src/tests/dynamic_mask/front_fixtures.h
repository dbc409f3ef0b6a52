// Whole constraints and brute-force answers for the front-end tests: a small
// JSON grammar with an ignore terminal, a special token and an end token, and
// the token-by-token answers the dynamic mask must agree with.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/runtime/state/constraint_state.h"
#include "tests/dynamic_mask/fixtures.h"
#include "tests/runtime/fixtures.h"

namespace kestrix::runtime::dynamic_mask::testing {

// Terminals of the JSON grammar, in id order.
enum JsonTerminal : std::uint32_t { kLb, kRb, kLs, kRs, kComma, kColon, kStr, kNum, kWs, kNul };
inline constexpr std::uint32_t kSpecialNul = 60;
inline constexpr std::uint32_t kEndToken = 70;

// Objects, arrays, strings of a-z, digit numbers, blanks ignored, and a
// `nul` value only the special token 60 can produce.
inline std::shared_ptr<Constraint> json_constraint() {
  auto c = std::make_shared<Constraint>();
  c->runtime_backend = ConstraintRuntimeBackend::Dynamic;
  c->tokenizer = std::make_shared<const lexer::Tokenizer>(runtime::testing::regex_tokenizer(
      {"\\{", "\\}", "\\[", "\\]", ",", ":", "\"[a-z]*\"", "[0-9]+", " +", "~nul~"}));
  c->table.table = runtime::testing::grammar_table(
      {"V : O", "V : A", "V : str", "V : num", "V : nul", "O : lb rb", "O : lb M rb", "M : P", "M : P comma M",
       "P : str colon V", "A : ls rs", "A : ls E rs", "E : V", "E : V comma E"},
      {"lb", "rb", "ls", "rs", "comma", "colon", "str", "num", "ws", "nul"});
  c->terminal_display_names = {"lb", "rb", "ls", "rs", "comma", "colon", "str", "num", "ws", "nul"};
  c->ignore_terminal = kWs;
  c->token_bytes = std::make_shared<const std::map<std::uint32_t, Bytes>>(std::map<std::uint32_t, Bytes>{
      {0, "{"}, {1, "}"}, {2, "["}, {3, "]"}, {4, ","}, {5, ":"}, {6, "\""}, {7, "a"}, {8, "b"}, {9, "1"},
      {10, "2"}, {11, " "}, {12, "\"a\""}, {13, "12"}, {14, "{\""}, {15, "\":"}, {16, "],"}, {17, "ab"},
      {18, "\": "}, {19, ", "}, {20, "}]"}, {21, "1,"}, {22, "2]"}, {23, "\"b"}, {24, "  "}, {25, "[1"}});
  c->special_token_terminals = {{kNul, kSpecialNul}};
  EXPECT_TRUE(c->with_end_tokens({kEndToken}).ok());
  return c;
}

// The same grammar and tokens over a lexer whose reset state reaches one
// component per terminal by epsilon moves (so the walk reads sets of lexer
// states), with the table's unconditional rows built so that the parser's
// row candidates are exact.
inline std::shared_ptr<Constraint> epsilon_json_constraint() {
  auto c = json_constraint();
  auto tok = std::make_shared<const lexer::Tokenizer>(
      epsilon_tokenizer({"\\{", "\\}", "\\[", "\\]", ",", ":", "\"[a-z]*\"", "[0-9]+", " +", "~nul~"}));
  c->tokenizer = tok;
  c->tokenizer_has_epsilon_transitions = tok->has_epsilon_transitions();
  c->tokenizer_fast_transitions = FastTokenizerTransitions::for_constraint(*tok);
  c->table.table->rebuild_unconditional_advance_rows();
  return c;
}

inline ConstraintState state_after(const std::shared_ptr<Constraint>& c, const std::string& text) {
  ConstraintState s = ConstraintState::start_dynamic(c);
  auto r = s.commit_bytes(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().display());
  return s;
}

// Tokens with bytes allowed by committing each on a copy: the commit must
// succeed and leave a live state (every live state of the JSON grammar can
// still be completed). Bits in `words` words.
inline std::vector<std::uint32_t> brute_force_byte_tokens(const ConstraintState& state, std::size_t words) {
  std::vector<std::uint32_t> out(words, 0);
  for (const auto& [id, bytes] : state.constraint().token_bytes_iter()) {
    if (bytes->empty() || id / 32 >= words) continue;
    ConstraintState copy(state);
    auto r = copy.commit_token(id);
    if (r.ok() && !copy.is_rejected()) out[id / 32] |= std::uint32_t{1} << (id % 32);
  }
  return out;
}

// The words restricted to tokens with non-empty bytes (what the brute force
// above decides).
inline std::vector<std::uint32_t> byte_tokens_only(const Constraint& c, std::vector<std::uint32_t> words) {
  std::vector<std::uint32_t> keep(words.size(), 0);
  for (const auto& [id, bytes] : c.token_bytes_iter()) {
    if (!bytes->empty() && id / 32 < keep.size()) keep[id / 32] |= std::uint32_t{1} << (id % 32);
  }
  for (std::size_t w = 0; w < words.size(); ++w) words[w] &= keep[w];
  return words;
}

inline bool has_bit(const std::vector<std::uint32_t>& words, std::uint32_t id) {
  return id / 32 < words.size() && ((words[id / 32] >> (id % 32)) & 1) != 0;
}

}  // namespace kestrix::runtime::dynamic_mask::testing
