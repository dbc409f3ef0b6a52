// Matched and possible-future terminals per state.
//
// Sets are returned by reference from the storage that holds them, so the
// per-state queries never allocate. The ascending lists of matched terminals
// are flattened once for every physical state (offsets plus one entries
// array) the first time any list is asked for; afterwards a list is a view.
#include "kestrix/base/guards.h"
#include "kestrix/base/stop.h"
#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"

namespace kestrix::lexer {

const BitSet& Tokenizer::state_finalizers(std::uint32_t state) const {
  // Virtual runtimes (and packed metadata rows once they exist) answer ahead
  // of the DFA. A state nobody holds breaks the caller's precondition.
  if (const auto* ri = repeat_intersection_for(state)) {
    if (const BitSet* f = ri->finalizers(state)) return *f;
  }
  if (const auto* unit = unit_repeat_for(state)) {
    if (const BitSet* f = unit->finalizers(state)) return *f;
  }
  return dfa_.state(state).finalizers;
}

const BitSet& Tokenizer::state_futures(std::uint32_t state) const {
  if (const auto* ri = repeat_intersection_for(state)) {
    if (const BitSet* f = ri->futures(state)) return *f;
  }
  if (const auto* unit = unit_repeat_for(state)) {
    if (const BitSet* f = unit->futures(state)) return *f;
  }
  return dfa_.state(state).possible_future_group_ids;
}

std::span<const std::uint32_t> Tokenizer::matched_terminals_slice(std::uint32_t state) const {
  if (state >= num_states()) {
    if (const auto* ri = repeat_intersection_for(state)) return ri->finalizer_span(state).value_or(std::span<const std::uint32_t>());
    if (virtual_unit_repeat_) return virtual_unit_repeat_->finalizer_span(state);
  }
  const MatchedTerminalLists& lists = matched_terminals_cache_.get_or_init([&] {
    const std::uint32_t n = num_states();
    auto offsets = std::make_shared<std::vector<std::uint64_t>>();
    auto entries = std::make_shared<std::vector<std::uint32_t>>();
    offsets->reserve(std::size_t{n} + 1);
    offsets->push_back(0);
    for (std::uint32_t s = 0; s < n; ++s) {
      for (std::uint64_t t : state_finalizers(s).iter()) entries->push_back(static_cast<std::uint32_t>(t));
      offsets->push_back(entries->size());
    }
    return MatchedTerminalLists{std::move(offsets), std::move(entries)};
  });
  const auto& offsets = *lists.offsets;
  if (std::size_t{state} + 1 >= offsets.size()) return {};
  const std::uint64_t begin = offsets[state];
  const std::uint64_t end = offsets[std::size_t{state} + 1];
  if (begin > end || end > lists.entries->size()) {
    base::fail_internal_invariant("matched terminal list range " + std::to_string(begin) + ".." +
                                  std::to_string(end) + " is out of range for entries of length " +
                                  std::to_string(lists.entries->size()));
  }
  return std::span<const std::uint32_t>(lists.entries->data() + begin, static_cast<std::size_t>(end - begin));
}

std::optional<U8Set> Tokenizer::terminal_byte_support(std::uint32_t terminal) const {
  if (terminal >= num_terminals_) return std::nullopt;
  const auto& groups = dfa_.group_id_to_u8set();
  if (terminal >= groups.size()) {
    base::stop("index out of bounds: the len is " + std::to_string(groups.size()) + " but the index is " +
               std::to_string(terminal));
  }
  return groups[terminal];
}

}  // namespace kestrix::lexer
