// Small parser-side fixtures for the walk's parser tests: a nested-pairs
// grammar with an ignore terminal, a special token and a late-slot
// placeholder, and helpers to reach the plain stacks after some bytes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/runtime/state/constraint_state.h"
#include "runtime/dynamic_mask/parser_admission.h"
#include "tests/runtime/fixtures.h"

namespace kestrix::runtime::dynamic_mask::testing {

// Terminals: a, b, blanks (ignored), x (only through the special token 20,
// and only as a whole document), y (a late grammar slot, token 21).
// S : x | P ; P : a P b | a b. Tokens: 0 "a", 1 "b", 2 " ", 3 "ab"; 20, 21
// and 22 carry no bytes (22 is no special token at all).
enum : std::uint32_t { kA, kB, kWs, kX, kY, kTerminals };
inline constexpr std::uint32_t kSpecialX = 20;
inline constexpr std::uint32_t kSlotY = 21;
inline constexpr std::uint32_t kEmptyPlain = 22;

inline std::shared_ptr<Constraint> pairs_constraint() {
  auto c = std::make_shared<Constraint>();
  c->runtime_backend = ConstraintRuntimeBackend::Dynamic;
  c->tokenizer = std::make_shared<const lexer::Tokenizer>(
      runtime::testing::regex_tokenizer({"a", "b", " +", "~x~", "~y~"}));
  c->table.table = runtime::testing::grammar_table({"S : x", "S : P", "P : a P b", "P : a b"},
                                                   {"a", "b", "ws", "x", "y"});
  // As the run-time preparation leaves it.
  c->table.table->rebuild_unconditional_advance_rows();
  c->terminal_display_names = {"a", "b", "ws", "x", "y"};
  c->ignore_terminal = kWs;
  c->token_bytes = std::make_shared<const std::map<std::uint32_t, Bytes>>(
      std::map<std::uint32_t, Bytes>{{0, "a"}, {1, "b"}, {2, " "}, {3, "ab"}});
  c->special_token_terminals = {{kX, kSpecialX}, {kY, kSlotY}};
  c->late_grammar_slots = {LateGrammarSlot{"slot", kY}};
  c->empty_byte_token_ids = std::make_shared<const std::vector<std::uint32_t>>(
      std::vector<std::uint32_t>{kSpecialX, kSlotY, kEmptyPlain});
  return c;
}

// The state after committing `text` byte by byte.
inline ConstraintState state_after(const std::shared_ptr<Constraint>& c, const std::string& text) {
  ConstraintState s = ConstraintState::start_dynamic(c);
  if (!text.empty()) {
    const auto r = s.commit_bytes(text);
    EXPECT_TRUE(r.ok()) << text;
  }
  return s;
}

// The plain stacks of the state's entry at the initial lexer state (a token
// boundary), or the empty GSS.
inline PlainGss boundary_stacks(const ConstraintState& s) {
  for (const auto& [lexer, gss] : s.parser_states) {
    if (lexer == 0) return plain_gss(gss);
  }
  return PlainGss();
}

// One stack, bottom first.
inline PlainGss one_stack(std::vector<std::uint32_t> states) {
  return glr::ds::leveled_gss::from_single_stack<glr::accumulator::TerminalsDisallowed>(std::move(states), {});
}

// The members of a terminal set, ascending, and a set from its members.
inline std::vector<std::uint32_t> ones(const ds::BitSet& s) {
  std::vector<std::uint32_t> out;
  for (const std::uint64_t i : s.iter_ones()) out.push_back(static_cast<std::uint32_t>(i));
  return out;
}

inline ds::BitSet set_of(std::uint64_t len, const std::vector<std::uint32_t>& ids) {
  ds::BitSet s(len);
  for (std::uint32_t i : ids) s.set(i);
  return s;
}

}  // namespace kestrix::runtime::dynamic_mask::testing
