// Parser advance and end-state admission for commits.
//
// What it computes: the stacks after one terminal, whether stacks may take a
// terminal (or some terminal of a set), and whether a lexer state left
// inside a token after the last committed byte can still lead to a parse.
// When it applies: every commit path, after the scan has completed
// terminals; the static mask engine asks parser_may_advance_on too.
// Cost: on a RowPresenceExact table an advance is preceded by a row test on
// the top states; end-state admission is batched, one exact admission over
// the union of the futures of all non-reset end states, and its result is
// cached per GSS object so later questions over the same shared stacks cost
// a word-wise intersection.
// What is tricky: the backends are asked in an order that differs per
// operation (advance_parser_stacks_table_exact skips the direct-regular
// runtime); cache entries are keyed by the identity of the GSS object and
// hold a reference to it, so an address is never reused while its entry
// lives; and the end marker 0xffffffff is the table's end column in bit sets.
#include "runtime/commit/parser_advance.h"

#include <utility>

#include "kestrix/base/guards.h"
#include "kestrix/base/stop.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/parser/admission.h"
#include "runtime/commit/admission.h"
#include "runtime/commit/parser_backends.h"

namespace kestrix::runtime::commit {

namespace gp = glr::parser;
using glr::table::AdmissionPolicy;

namespace {

constexpr const char* kMissingTemplateProgram = "complete template program must contain this terminal";
constexpr const char* kEndStateOutsideCoordinate =
    "runtime tokenizer end state must belong to its active coordinate";

const lexer::Tokenizer& tokenizer_of(const Constraint& c) {
  if (!c.tokenizer) base::fail_internal_invariant("a committing constraint must hold its tokenizer");
  return *c.tokenizer;
}

bool meets(const BitSet& a, const BitSet& b) { return !a.is_disjoint(b); }

// The future terminals of an end state, stopping when a recursive overlay
// has none for it.
BitSet required_future_terminals(const Constraint& c, std::uint32_t e) {
  auto f = end_state_future_terminals(c, e);
  if (!f) base::stop(kEndStateOutsideCoordinate);
  return std::move(*f);
}

// The number of terminal bits of the sets the admission cache and the batch
// build: the recursive layout's universe when there is one, else the table's.
std::uint64_t terminal_universe(const Constraint& c) {
  const auto& table = c.lr_table();
  if (backends::has_recursive_overlay(c)) {
    if (auto n = backends::recursive_terminal_universe(c)) return *n;
  }
  return table.num_terminals;
}

// Candidates of the batched forms: the union of the futures of the non-reset
// end states; none with fewer than two of them or a missing scoped future.
std::optional<BitSet> batch_candidates(const Constraint& c, std::span<const std::uint32_t> end_states) {
  BitSet candidates(terminal_universe(c));
  std::size_t counted = 0;
  for (std::uint32_t e : end_states) {
    if (is_reset_end_state(c, e)) continue;
    auto f = end_state_future_terminals(c, e);
    if (!f) return std::nullopt;
    candidates.union_with(*f);
    ++counted;
  }
  if (counted < 2) return std::nullopt;
  // A union copies whole words: futures of tokenizer terminals past the
  // universe would sit beyond the set's length; clear them.
  candidates.truncate(candidates.len());
  return candidates;
}

}  // namespace

// ----- advance -----

namespace {

// The parsers asked before the retained table, in their fixed order; none
// when the table must answer.
std::optional<Gss> advance_by_native_parser(const Constraint& c, const Gss& stacks, std::uint32_t terminal) {
  if (backends::has_template_parser(c)) {
    auto r = backends::template_advance(c, stacks, terminal);
    if (!r) base::stop(kMissingTemplateProgram);
    return r;
  }
  if (auto r = backends::compact_segmented_advance(c, stacks, terminal)) return r;
  return backends::direct_regular_cached_advance(c, stacks, terminal);
}

}  // namespace

Gss advance_parser_stacks(const Constraint& c, const Gss& stacks, std::uint32_t terminal) {
  if (auto r = advance_by_native_parser(c, stacks, terminal)) return std::move(*r);
  const auto& table = c.lr_table();
  return table.control_terminals.empty() ? gp::advance_stacks(table, stacks, terminal)
                                         : gp::advance_control_closed_stacks(table, stacks, terminal);
}

Gss advance_parser_stacks_owned(const Constraint& c, Gss stacks, std::uint32_t terminal) {
  if (auto r = advance_by_native_parser(c, stacks, terminal)) return std::move(*r);
  const auto& table = c.lr_table();
  return table.control_terminals.empty() ? gp::advance_stacks_owned(table, std::move(stacks), terminal)
                                         : gp::advance_control_closed_stacks_owned(table, std::move(stacks), terminal);
}

std::optional<Gss> advance_parser_stacks_if_possible(const Constraint& c, const Gss& stacks,
                                                     std::uint32_t terminal) {
  if (!backends::has_template_parser(c) &&
      c.lr_table().admission_policy == AdmissionPolicy::RowPresenceExact &&
      !parser_may_advance_on(c, stacks, terminal)) {
    return std::nullopt;
  }
  Gss r = advance_parser_stacks(c, stacks, terminal);
  if (r.is_empty()) return std::nullopt;
  return r;
}

std::optional<Gss> advance_parser_stacks_table_exact(const Constraint& c, const Gss& stacks,
                                                     std::uint32_t terminal) {
  if (backends::has_template_parser(c)) return advance_parser_stacks_if_possible(c, stacks, terminal);
  Gss r;
  if (auto seg = backends::compact_segmented_advance(c, stacks, terminal)) {
    r = std::move(*seg);
  } else {
    const auto& table = c.lr_table();
    r = table.control_terminals.empty() ? gp::advance_stacks(table, stacks, terminal)
                                        : gp::advance_control_closed_stacks(table, stacks, terminal);
  }
  if (r.is_empty()) return std::nullopt;
  return r;
}

// ----- admission -----

bool parser_may_advance_on(const Constraint& c, const Gss& stacks, std::uint32_t terminal) {
  if (backends::has_template_parser(c)) return backends::template_admits_control_closed(c, stacks, terminal);
  if (auto r = backends::compact_segmented_may_advance_on(c, stacks, terminal)) return *r;
  if (auto admissible = backends::direct_regular_admissible_terminals(c, stacks)) {
    return admissible->contains(terminal);
  }
  const auto& table = c.lr_table();
  return table.control_terminals.empty() ? gp::stack_may_advance_on(table, stacks, terminal)
                                         : gp::stack_may_advance_on_control_closed(table, stacks, terminal);
}

bool parser_may_advance_on_any(const Constraint& c, const Gss& stacks, const BitSet& terminals) {
  if (backends::has_template_parser(c)) return backends::template_admits_any(c, stacks, terminals);
  if (auto r = backends::compact_segmented_may_advance_on_any(c, stacks, terminals)) return *r;
  switch (exact_simulation_prefilter_may_advance_on_any(c, stacks, terminals)) {
    case PrefilterAnswer::No:
      return false;
    case PrefilterAnswer::Yes:
      return true;
    case PrefilterAnswer::NotApplicable:
      break;
  }
  if (auto admissible = backends::direct_regular_admissible_terminals(c, stacks)) return meets(*admissible, terminals);
  const auto& table = c.lr_table();
  return table.control_terminals.empty() ? gp::stack_may_advance_on_any(table, stacks, terminals)
                                         : gp::stack_may_advance_on_any_control_closed(table, stacks, terminals);
}

bool runtime_future_contains_ignore(const Constraint& c, const BitSet& terminals) {
  if (backends::has_recursive_overlay(c)) {
    for (std::uint64_t x : terminals.iter_ones()) {
      if (backends::recursive_terminal_is_leaf_ignore(c, static_cast<std::uint32_t>(x))) return true;
    }
    return false;
  }
  return c.ignore_terminal && terminals.contains(*c.ignore_terminal);
}

FlatAdmission flat_stack_may_advance_on_any(const Constraint& c, std::span<const std::uint32_t> flat_stack,
                                            const BitSet& terminals) {
  if (backends::has_template_parser(c)) {
    // The template parser's flat answer comes with its backend.
    return runtime_future_contains_ignore(c, terminals) ? FlatAdmission::Yes : FlatAdmission::Undecided;
  }
  if (flat_stack.empty()) return FlatAdmission::Undecided;
  if (runtime_future_contains_ignore(c, terminals)) return FlatAdmission::Yes;
  const auto& table = c.lr_table();
  if (table.admission_policy == AdmissionPolicy::RowPresenceExact) {
    return c.parser_advance_row_intersects(flat_stack.back(), terminals) ? FlatAdmission::Yes : FlatAdmission::No;
  }
  // An ExactSimulation table needs the reductions simulated: the flat stack
  // becomes a one-path GSS for the exact admission. (A flat-stack simulation
  // without the GSS would answer the same, with less allocation.)
  const Gss one = glr::ds::leveled_gss::from_single_stack<glr::accumulator::TerminalsDisallowed>(
      std::vector<std::uint32_t>(flat_stack.begin(), flat_stack.end()), glr::accumulator::TerminalsDisallowed());
  return gp::exact_admission_may_advance_on_any(table, one, terminals) ? FlatAdmission::Yes : FlatAdmission::No;
}

// ----- end-state admission -----

bool is_reset_end_state(const Constraint& c, std::uint32_t e) {
  if (backends::has_recursive_overlay(c)) return backends::recursive_tokenizer_is_reset_state(c, e);
  return e == c.start_lexer_state();
}

std::optional<BitSet> end_state_future_terminals(const Constraint& c, std::uint32_t e) {
  if (backends::has_recursive_overlay(c)) return backends::recursive_tokenizer_future_scoped_terminals(c, e);
  return tokenizer_of(c).possible_future_terminals(e);
}

bool end_state_may_advance(const Constraint& c, const Gss& stacks, std::uint32_t e) {
  if (is_reset_end_state(c, e)) return true;
  const BitSet f = required_future_terminals(c, e);
  return parser_may_advance_on_any(c, stacks, f) || runtime_future_contains_ignore(c, f);
}

std::optional<BitSet> batched_end_state_admitted_terminals(const Constraint& c, const Gss& stacks,
                                                           std::span<const std::uint32_t> end_states) {
  if (backends::has_template_parser(c)) return std::nullopt;
  auto candidates = batch_candidates(c, end_states);
  if (!candidates) return std::nullopt;
  if (auto r = backends::compact_segmented_admitted_terminals(c, stacks, *candidates)) return r;
  if (auto admissible = backends::direct_regular_admissible_terminals(c, stacks)) {
    candidates->intersect_with(*admissible);
    return candidates;
  }
  return exact_simulation_prefiltered_admitted_terminals(c, stacks, *candidates);
}

bool end_state_may_advance_with_batch(const Constraint& c, const Gss& stacks, std::uint32_t e,
                                      const std::optional<BitSet>& batch) {
  if (is_reset_end_state(c, e)) return true;
  if (!batch) return end_state_may_advance(c, stacks, e);
  const BitSet f = required_future_terminals(c, e);
  return meets(f, *batch) || runtime_future_contains_ignore(c, f);
}

// ----- the parser admission cache -----

std::size_t admission_cache_entry_index(ParserAdmissionCache& cache, const Gss& stacks, std::uint64_t bit_len) {
  for (std::size_t i = 0; i < cache.size(); ++i) {
    if (cache[i].gss_key.root().same_as(stacks.root())) return i;
  }
  if (cache.size() >= kAdmissionCacheEntries) cache.erase(cache.begin());
  cache.push_back(ParserAdmissionCacheEntry{stacks, BitSet(bit_len), BitSet(bit_len), {}});
  return cache.size() - 1;
}

CachedBatchedAdmission cached_batched_end_state_admission(const Constraint& c, const Gss& stacks,
                                                          std::span<const std::uint32_t> end_states,
                                                          ParserAdmissionCache& cache) {
  if (backends::has_template_parser(c)) return {};
  auto candidates = batch_candidates(c, end_states);
  if (!candidates) return {};
  const std::size_t i = admission_cache_entry_index(cache, stacks, candidates->len());
  ParserAdmissionCacheEntry& entry = cache[i];
  const BitSet open = candidates->difference(entry.settled_terminals);
  if (!open.is_empty()) {
    const BitSet admitted = exact_admitted_terminals_for_candidates(c, stacks, open);
    entry.settled_terminals.union_with(open);
    entry.admitted_terminals.union_with(admitted);
  }
  return {true, i};
}

bool end_state_may_advance_from_cache_entry(const Constraint& c, std::uint32_t e,
                                            const ParserAdmissionCacheEntry& entry) {
  if (is_reset_end_state(c, e)) return true;
  const BitSet f = required_future_terminals(c, e);
  return meets(f, entry.admitted_terminals) || runtime_future_contains_ignore(c, f);
}

bool cached_single_end_state_may_advance(const Constraint& c, const Gss& stacks, std::uint32_t e,
                                         ParserAdmissionCache& cache) {
  if (is_reset_end_state(c, e)) return true;
  const auto f = end_state_future_terminals(c, e);
  if (!f) return false;
  const std::size_t i = admission_cache_entry_index(cache, stacks, f->len());
  ParserAdmissionCacheEntry& entry = cache[i];
  if (f->is_subset_of_extended(entry.settled_terminals)) {
    return meets(*f, entry.admitted_terminals) || runtime_future_contains_ignore(c, *f);
  }
  for (const ParserAdmissionVerdict& v : entry.verdicts) {
    if (v.future == *f) return v.verdict;
  }
  const bool verdict = parser_may_advance_on_any(c, stacks, *f) || runtime_future_contains_ignore(c, *f);
  if (entry.verdicts.size() >= kAdmissionCacheVerdicts) entry.verdicts.erase(entry.verdicts.begin());
  entry.verdicts.push_back(ParserAdmissionVerdict{*f, verdict});
  return verdict;
}

bool wide_frontier_end_state_may_advance(const Constraint& c, const BitSet& accepted_terminals, std::uint32_t e) {
  if (e == 0) return true;
  const BitSet& f = tokenizer_of(c).possible_future_terminals(e);
  return meets(f, accepted_terminals) || runtime_future_contains_ignore(c, f);
}

}  // namespace kestrix::runtime::commit
