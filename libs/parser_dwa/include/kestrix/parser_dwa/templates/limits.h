// Caps of the template code that input can drive, each with its reason.
// Running past one fails the compile with the resource-limit error
// ("resource limit exceeded: ..."), never with an unbounded run.
#pragma once

#include <cstdint>

namespace kestrix::parser_dwa::templates {

// DEFAULT specialisation and the template language comparisons build
// subsets of template states; a template whose DEFAULT edges overlap many
// named ones can make their number exponential. This many subset members
// in all (one more per subset) is far beyond any real template (they hold
// a few hundred states) and keeps the sets' memory near a hundred
// megabytes.
inline constexpr std::uint64_t kMaxTemplateSubsetEntries = std::uint64_t{1} << 20;

}  // namespace kestrix::parser_dwa::templates
