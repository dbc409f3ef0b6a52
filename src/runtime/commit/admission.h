// Actionable terminals and exact admission.
//
// A scan reports every terminal the lexer completes, most of which the
// stacks could never take. ActionableTerminals is a cheap over-approximation
// of what the stacks can act on, built once per stacks and tested once per
// match; an actionable terminal still has to pass the real advance. Exact
// admission answers which terminals of a candidate set the stacks really
// admit, from per-state rows where it can and by simulation where it must;
// the dynamic mask engine shares it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "kestrix/ds/bitset.h"
#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/runtime/state/parser_state_map.h"

namespace kestrix::runtime::commit {

using ds::BitSet;

struct ActionableTerminals {
  // The distinct top parser states of the stacks.
  struct TopStates {
    absl::InlinedVector<std::uint32_t, 8> states;
  };
  // The terminals the direct-regular runtime admits.
  struct Terminals {
    BitSet set;
  };
  struct SingleTop {
    std::uint32_t state = 0;
  };
  // An index into the constraint's direct-regular wide-frontier acceptance.
  struct WideFrontier {
    std::uint32_t index = 0;
  };
  std::variant<TopStates, Terminals, SingleTop, WideFrontier> value;

  // None means no filtering: every terminal counts as actionable.
  static std::optional<ActionableTerminals> from_gss(const Constraint& c, const Gss& stacks);
};

// The end marker 0xffffffff is read as the parser's end column.
bool is_actionable_terminal(const std::optional<ActionableTerminals>& actionable, const Constraint& c,
                            std::uint32_t terminal);

// A scan match reduced to what a commit needs.
struct NormalizedMatch {
  std::uint64_t width = 0;
  std::uint32_t terminal = 0;
  bool ignored = false;
  friend bool operator==(const NormalizedMatch&, const NormalizedMatch&) = default;
};
using NormalizedMatches = absl::InlinedVector<NormalizedMatch, 16>;

struct MatchKeyHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::uint32_t>& k) const {
    return std::hash<std::uint64_t>()(k.first * 0x9E3779B97F4A7C15ull ^ k.second);
  }
};
// Scratch for de-duplicating (width, terminal) pairs of long match lists.
using MatchKeySet = absl::flat_hash_set<std::pair<std::uint64_t, std::uint32_t>, MatchKeyHash>;

// One match normalised: ignore-terminal matches are kept (marked ignored)
// whether actionable or not; other matches are kept when actionable.
std::optional<NormalizedMatch> normalize_match(const Constraint& c,
                                               const std::optional<ActionableTerminals>& actionable,
                                               std::optional<std::uint32_t> ignore_terminal, std::uint64_t width,
                                               std::uint32_t terminal);
// The normalised matches of a general scan in scan order, each (width,
// terminal) once (a general scan reports one match per end state). `scratch`
// is emptied and used for long lists; null makes a fresh set when needed.
NormalizedMatches collect_unique_actionable_matches(const Constraint& c,
                                                    const std::optional<ActionableTerminals>& actionable,
                                                    std::optional<std::uint32_t> ignore_terminal,
                                                    std::span<const lexer::TokenizerMatch> matches,
                                                    MatchKeySet* scratch);
// The same for a reusable scan, which already has one record per terminal:
// no de-duplication.
NormalizedMatches collect_unique_actionable_reusable_matches(const Constraint& c,
                                                             const std::optional<ActionableTerminals>& actionable,
                                                             std::optional<std::uint32_t> ignore_terminal,
                                                             std::span<const lexer::TokenizerMatch> matches);

// The candidates the stacks admit (a set of the candidates' length).
BitSet exact_admitted_terminals_for_candidates(const Constraint& c, const Gss& stacks, const BitSet& candidates);

enum class PrefilterAnswer : std::uint8_t { No = 0, Yes = 1, NotApplicable = 2 };
// Whether the stacks admit some terminal of the set, from the rows when they
// decide it; not applicable unless the table is an ExactSimulation table
// without control terminals and with one unconditional row per state.
PrefilterAnswer exact_simulation_prefilter_may_advance_on_any(const Constraint& c, const Gss& stacks,
                                                              const BitSet& terminals);
// exact_admitted_terminals_for_candidates on the retained table: terminals
// every top state shifts unconditionally are admitted from the rows, and only
// the rest is simulated.
BitSet exact_simulation_prefiltered_admitted_terminals(const Constraint& c, const Gss& stacks,
                                                       const BitSet& candidates);

}  // namespace kestrix::runtime::commit
