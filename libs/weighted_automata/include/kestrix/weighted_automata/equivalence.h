// Exact equivalence of acyclic weighted DWAs.
//
// find_difference decides whether two acyclic DWAs give every label word the
// same weight and, when they do not, returns a word on which they differ:
// the shortest such word and, among the shortest, the least one label by
// label in signed order (so label -1 comes before 0). It is the one exact
// equivalence test of weighted automata here; the self-checks of the
// determiniser and the minimiser compare their output with a reference
// construction through it, and tests use it as their oracle.
//
// The search is exact rather than fast: a breadth-first walk over product
// states (state in each automaton plus the running weight in each), so the
// number of visited states can exceed the product of the state counts. Both
// automata are only read (their once-filled caches aside).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrix/base/result.h"
#include "kestrix/weighted_automata/dwa.h"
#include "kestrix/weighted_automata/nwa.h"

namespace kestrix::weighted_automata {

using LabelWord = std::vector<std::int32_t>;

// No word: the two automata are equivalent. A word: the least word (length
// first, then signed label order) whose weights differ. Error when either
// automaton is cyclic ("exact weighted DWA equivalence currently supports
// only acyclic inputs"); the first is tested first. A start state or target
// outside an automaton behaves like a dead state (no edges, no final weight).
base::Result<std::optional<LabelWord>, Error> find_difference(const DWA& a, const DWA& b);

// "[12, -3]": the form in which failure messages print a witness word.
std::string format_label_word(std::span<const std::int32_t> word);

}  // namespace kestrix::weighted_automata
