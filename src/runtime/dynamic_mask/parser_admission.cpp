// Parser admission, parser child and the special-token finish of the
// dynamic walks.
//
// What it computes: the terminals a set of plain parser stacks admits (from
// a memo shared by every branch of one walk root when there is one), a
// cheap candidate set from the single top state's rows, the stacks after
// one terminal, and the bits of the tokens the parser takes without bytes.
// When it applies: the seeding asks admission for its roots, the walk's
// parser cache asks all four per node, every walker ends with the finish.
// Cost: an exact admission simulates the stacks on every terminal the rows
// leave open (the commit engine's prefiltered admission); the memo makes
// that once per root per walk. A child costs one guarded parser advance.
// What is tricky: every advance goes through the commit engine's advance so
// a mask never disagrees with a commit on which backend answers, and so the
// advance's resource limit bounds a mask as it bounds a commit; the memo is
// keyed by object identity (the GSS object it holds), never by content; and
// a special token's advance takes all of its terminals at once, so a token
// listed in consecutive pairs is advanced only once.
#include "runtime/dynamic_mask/parser_admission.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/glr/ds/leveled_gss/acc_map.h"
#include "kestrix/glr/ds/leveled_gss/upper.h"
#include "runtime/commit/admission.h"
#include "runtime/commit/parser_advance.h"
#include "runtime/commit/parser_backends.h"
#include "runtime/commit/special_tokens.h"
#include "runtime/dynamic_mask/switches.h"

namespace kestrix::runtime::dynamic_mask {

namespace lg = glr::ds::leveled_gss;
using glr::accumulator::TerminalsDisallowed;

namespace {

// Whether the constraint routes its masks through the recursive provider
// drivers. That needs a static/dynamic overlay with segmented parser
// components and links; the overlay carries none of them on the constraints
// built today, so no constraint does yet. This is the one place to ask
// when composed constraints land.
bool uses_recursive_provider_coordinates(const Constraint&) { return false; }

std::string ones_debug(const ds::BitSet& s) {
  std::string out = "[";
  bool first = true;
  for (const std::uint64_t i : s.iter_ones()) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(i);
  }
  return out + "]";
}

}  // namespace

PlainGss plain_gss(const Gss& stacks) {
  if (stacks.is_empty()) return stacks;
  const auto& root = stacks.root();
  // Canonical stacks whose accumulators are all empty sit behind one
  // interface at the root: nothing to rebuild.
  if (root->is_interface() && root->interface().acc.is_empty()) return stacks;
  return lg::apply<TerminalsDisallowed>(stacks, [](const TerminalsDisallowed&) { return TerminalsDisallowed(); });
}

std::uint32_t parser_terminal_count(const Constraint& c) {
  // A template parser answers with its own terminal count once that backend
  // lands; until then the commit engine routes every constraint to the
  // retained table, and so does this.
  return c.lr_table().num_terminals;
}

ds::BitSet exact_parser_admission_for_stacks(const Constraint& c, const PlainGss& stacks) {
  if (auto direct = commit::backends::direct_regular_admissible_terminals(c, stacks)) return std::move(*direct);
  const ds::BitSet all = ds::BitSet::all(parser_terminal_count(c));
  return commit::exact_admitted_terminals_for_candidates(c, stacks, all);
}

ds::BitSet parser_admission_with_root_memo(const Constraint& c, const PlainGss& stacks,
                                           const RootAdmissionMemo* memo) {
  if (memo == nullptr || !memo->belongs_to(c, stacks)) return exact_parser_admission_for_stacks(c, stacks);
  const ds::BitSet& kept = memo->admitted.get_or_init([&] { return exact_parser_admission_for_stacks(c, stacks); });
  if (switches::assert_root_admission_memo()) {
    const ds::BitSet fresh = exact_parser_admission_for_stacks(c, stacks);
    if (fresh.len() != kept.len() || !std::equal(fresh.words().begin(), fresh.words().end(), kept.words().begin())) {
      base::fail_internal_invariant(fmt::format(
          "assertion `left == right` failed: root admission memo differs from a fresh admission\n  left: {}\n right: {}",
          ones_debug(kept), ones_debug(fresh)));
    }
  }
  return kept;
}

std::optional<RowProjectionCandidates> parser_row_projection_candidates(const Constraint& c,
                                                                        const PlainGss& stacks) {
  const bool template_parser = commit::backends::has_template_parser(c);
  if (!template_parser && c.direct_regular_automaton) {
    const auto& table = c.lr_table();
    if (table.num_rules == 0 && table.action.empty()) return std::nullopt;
  }
  if (uses_recursive_provider_coordinates(c)) return std::nullopt;
  // A composed template parser has no per-terminal rows to read (its branch
  // goes here when that backend lands).
  const auto& table = c.lr_table();
  if (!table.control_terminals.empty()) return std::nullopt;
  const std::optional<std::uint32_t> top = lg::single_child_key<TerminalsDisallowed>(stacks.root());
  if (!top) return std::nullopt;
  if (table.advance.size() != table.num_states || *top >= table.advance.size()) return std::nullopt;
  // Rows carry the end column past the terminals; candidates are terminals.
  ds::BitSet candidates(table.num_terminals);
  candidates.union_with(table.advance[*top]);
  candidates.truncate(table.num_terminals);
  bool exact = false;
  if (table.unconditional_advance.size() == table.num_states && *top < table.unconditional_advance.size()) {
    exact = candidates.is_subset_of_extended(table.unconditional_advance[*top]);
  }
  return RowProjectionCandidates{std::move(candidates), exact};
}

std::optional<PlainGss> parser_child(const Constraint& c, const PlainGss& stacks, std::uint32_t t) {
  if (c.ignore_terminal && *c.ignore_terminal == t) return stacks;
  // The template read-shift shortcut (a simple read-shift program of the
  // terminal applied to the single top state) belongs here, before the
  // general advance, when the template backend lands.
  //
  // The parser step never reads or changes accumulators, so plain stacks
  // advance to plain stacks.
  return commit::advance_parser_stacks_if_possible(c, stacks, t);
}

// ----- special-token finish -----

namespace {

void set_bit(std::span<std::uint32_t> words, std::uint32_t token) {
  if (token / 32 < words.size()) words[token / 32] |= std::uint32_t{1} << (token % 32);
}

// The parser takes the token's special terminals from the state's stacks.
bool special_token_usable(const ConstraintState& state, std::uint32_t token) {
  const auto advanced = commit::advance_special_token_paths(state.constraint(), state.parser_states, token);
  return advanced && !advanced->is_empty();
}

}  // namespace

void update_special_token_mask(const ConstraintState& state, std::span<std::uint32_t> words) {
  const Constraint& c = state.constraint();
  std::optional<std::uint32_t> last_token;
  for (const SpecialTokenTerminal& pair : c.special_token_terminals) {
    if (c.is_late_grammar_slot_terminal(pair.terminal_id)) continue;
    if (last_token && *last_token == pair.token_id) continue;
    last_token = pair.token_id;
    if (special_token_usable(state, pair.token_id)) set_bit(words, pair.token_id);
  }
}

void special_token_finish(const ConstraintState& state, std::span<std::uint32_t> words) {
  update_special_token_mask(state, words);
  mask::clear_late_grammar_placeholder_mask(state, words);
}

}  // namespace kestrix::runtime::dynamic_mask
