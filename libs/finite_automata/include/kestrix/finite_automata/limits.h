// Caps of the finite-automata library, each with its reason.
//
// The subset construction can make 2^n DFA states from an n-state NFA, and
// small grammars can reach that. It is charged against a budget and raises
// the compile resource limit when the budget runs out, so a hostile input
// costs bounded memory and time instead of exhausting the process.
#pragma once

#include <cstdint>

namespace kestrix::finite_automata::limits {

// Estimated bytes held by one DFA state under construction, apart from its
// subset: the DFAState itself with an empty std::map (~56 bytes), the
// subset vector's header in the table and in the work queue (2 x 24 bytes)
// and the hash-table slot (~16 bytes), rounded up.
inline constexpr std::uint64_t kDeterminizeBytesPerState = 128;
// Estimated bytes per subset member: the member is stored in the table key
// and, until the state is processed, again in the work queue (2 x 4 bytes).
inline constexpr std::uint64_t kDeterminizeBytesPerSubsetMember = 8;
// Estimated bytes per DFA transition: one std::map node (three pointers,
// colour, key and value: ~48 bytes) plus allocator overhead.
inline constexpr std::uint64_t kDeterminizeBytesPerTransition = 64;
// Memory budget of one determinisation: 1 GiB of estimated bytes. The
// largest automata the parser templates determinise have well under a
// million states and transitions (under 128 MiB by the estimates above), so
// this leaves an 8x margin while stopping a blow-up long before a machine
// runs out of memory. Several determinisations may run in parallel; each
// has its own budget.
inline constexpr std::uint64_t kDeterminizeMemoryBudget = std::uint64_t{1} << 30;
// Work budget of one determinisation: 2^32 edge reads and closure visits,
// a few seconds of work at ~1 ns per step. A subset construction that stays
// within the memory budget can still read each NFA edge once per subset
// that holds its source, which is quadratic; this caps that too.
inline constexpr std::uint64_t kDeterminizeWorkBudget = std::uint64_t{1} << 32;

}  // namespace kestrix::finite_automata::limits
