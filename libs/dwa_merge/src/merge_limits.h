// The caps of the DWA merges, each with its reason.
#pragma once

#include <cstddef>

namespace kestrix::dwa_merge::limits {

// States a product union may discover (tuple union of disjoint sources, the
// direct two-DWA union). Real families stay within tens of thousands; four
// million states with their rows cost gigabytes, so a blow-up stops first.
inline constexpr std::size_t kMaxUnionStates = std::size_t{1} << 22;

}  // namespace kestrix::dwa_merge::limits
