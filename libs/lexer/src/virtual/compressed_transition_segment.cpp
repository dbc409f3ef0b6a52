#include "kestrix/lexer/automata/lexer/virtual/compressed_transition_segment.h"

#include <array>

#include "kestrix/base/stop.h"

namespace kestrix::lexer {

CompressedTransitionEntries CompressedTransitionEntries::from_parts(std::vector<std::uint8_t> classes,
                                                                    std::vector<std::uint32_t> targets) {
  if (classes.size() != targets.size()) {
    base::stop("internal invariant violated: compressed transition classes and targets differ in length");
  }
  CompressedTransitionEntries out;
  out.classes = std::make_shared<const std::vector<std::uint8_t>>(std::move(classes));
  out.targets = std::make_shared<const std::vector<std::uint32_t>>(std::move(targets));
  return out;
}

Transitions::Entries CompressedTransitionSegment::expanded_entries(std::uint32_t state) const {
  if (state < state_offset || state - state_offset >= state_count) {
    base::stop("compressed transition state outside its segment");
  }
  const std::uint32_t local = state - state_offset;
  if (!row_offsets || row_offsets->size() <= std::size_t{local} + 1 || !class_members || !entries.classes ||
      !entries.targets) {
    base::stop("compressed transition segment rows are incomplete");
  }
  const std::uint32_t begin = (*row_offsets)[local], end = (*row_offsets)[local + 1];
  if (begin > end || end > entries.size()) base::stop("compressed transition segment rows are incomplete");
  // Scatter by byte, then read out in byte order: no sort per state.
  std::array<std::uint32_t, 256> target{};
  std::array<bool, 256> present{};
  std::size_t count = 0;
  for (std::uint32_t i = begin; i < end; ++i) {
    const std::uint8_t cls = (*entries.classes)[i];
    if (cls >= class_members->size()) base::stop("compressed transition row names a missing class");
    for (std::uint8_t b : (*class_members)[cls]) {
      count += present[b] ? 0 : 1;
      present[b] = true;
      target[b] = (*entries.targets)[i];
    }
  }
  Transitions::Entries out;
  out.reserve(count);
  for (unsigned b = 0; b < 256; ++b) {
    if (present[b]) out.emplace_back(static_cast<std::uint8_t>(b), target[b]);
  }
  return out;
}

}  // namespace kestrix::lexer
