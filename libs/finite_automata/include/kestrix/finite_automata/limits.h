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
// Memory budget of one determinisation: 1 GiB of estimated bytes. By the
// estimates above, a million DFA states with a million transitions and
// subsets of 32 members cost 128 + 64 + 256 MiB = 448 MiB, so automata of a
// million states still fit, while a blow-up stops long before the machine
// runs out of memory. Parallel determinisations each have their own budget.
inline constexpr std::uint64_t kDeterminizeMemoryBudget = std::uint64_t{1} << 30;
// Work budget of one determinisation: 2^32 (about 4.3e9) edge reads and
// closure visits; at 2 to 10 ns per step that is 10 to 45 seconds, far past
// any real template automaton yet a bound on a hostile one. A subset
// construction that stays within the memory budget can still read each NFA
// edge once per subset that holds its source, which is quadratic; this caps
// that too.
inline constexpr std::uint64_t kDeterminizeWorkBudget = std::uint64_t{1} << 32;

}  // namespace kestrix::finite_automata::limits
