#include "kestrix/lexer/automata/lexer/virtual/compressed_transition_segment.h"

#include <algorithm>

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
  Transitions::Entries out;
  for (std::uint32_t i = begin; i < end; ++i) {
    const std::uint8_t cls = (*entries.classes)[i];
    if (cls >= class_members->size()) base::stop("compressed transition row names a missing class");
    for (std::uint8_t b : (*class_members)[cls]) out.emplace_back(b, (*entries.targets)[i]);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kestrix::lexer
