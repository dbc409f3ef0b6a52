// Special-token paths of a token commit.
//
// A special token carries no lexeme: its terminal is fed to the parser as
// if the lexer had just completed it. That is only sound where a token may
// begin, so only entries at the initial tokenizer state take part; an entry
// inside a lexeme has no special path (its byte path alone decides).
//
// For each such entry and each special terminal t of the id (list order):
// the stacks that an earlier commit marked as unable to take t at this
// lexer state are pruned first (the accumulator records exactly that), the
// row-presence test skips a t the table cannot shift when the table's
// admission is decided by row presence, and the survivors are advanced by
// t. Results over all (entry, terminal) pairs are united. Late-grammar
// terminals are not excluded here: whether an id is known is the caller's
// question, not this one's.
//
// Cost: one prune and one parser advance per (initial entry, terminal); the
// GSS nodes of the map are shared, never copied.
#include "runtime/commit/special_tokens.h"

#include "kestrix/glr/ds/leveled_gss/upper.h"
#include "runtime/commit/parser_advance.h"
#include "runtime/commit/pruning.h"
#include "runtime/commit/tokenizer_scan.h"

namespace kestrix::runtime::commit {

bool has_unbound_special_terminal(const Constraint& c, std::uint32_t token_id) {
  for (const SpecialTokenTerminal& s : c.special_token_terminals) {
    if (s.token_id != token_id) continue;
    bool late = false;
    for (const LateGrammarSlot& slot : c.late_grammar_slots) {
      if (slot.terminal_id == s.terminal_id) {
        late = true;
        break;
      }
    }
    if (!late) return true;
  }
  return false;
}

std::optional<Gss> advance_special_token_paths(const Constraint& c, const ParserStateMap& map,
                                               std::uint32_t token_id) {
  std::optional<Gss> result;
  bool any_terminal = false;
  for (const SpecialTokenTerminal& s : c.special_token_terminals) any_terminal |= s.token_id == token_id;
  if (!any_terminal) return result;
  const std::uint32_t initial = initial_tokenizer_state(c);
  for (const auto& [state, gss] : map) {
    if (state != initial) continue;
    for (const SpecialTokenTerminal& s : c.special_token_terminals) {
      if (s.token_id != token_id) continue;
      const std::uint32_t t = s.terminal_id;
      Gss pruned = prune_single_initial_state_for_terminal(gss, state, t);
      if (pruned.is_empty()) continue;
      const auto& table = c.lr_table();
      if (table.admission_policy == glr::table::AdmissionPolicy::RowPresenceExact &&
          !parser_may_advance_on(c, pruned, t)) {
        continue;
      }
      Gss advanced = advance_parser_stacks(c, pruned, t);
      if (advanced.is_empty()) continue;
      result = result ? glr::ds::leveled_gss::merge(*result, advanced) : std::move(advanced);
    }
  }
  return result;
}

base::Result<void> merge_special_token_paths(const Constraint& c, ParserStateMap& map,
                                             const std::optional<Gss>& special) {
  if (!special || special->is_empty()) return {};
  // A recursive composition routes special stacks to the reset state of the
  // leaf that owns them; without that routing (it comes with composition)
  // no single initial state is right, so the merge refuses.
  if (has_recursive_overlay(c)) return base::err("recursive special-token reset routing failed");
  map.merge_insert(initial_tokenizer_state(c), *special);
  return {};
}

}  // namespace kestrix::runtime::commit
