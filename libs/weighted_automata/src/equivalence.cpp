#include "kestrix/weighted_automata/equivalence.h"

#include <deque>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrix/base/hash.h"

namespace kestrix::weighted_automata {

namespace {

constexpr std::uint64_t kAbsentState = ~std::uint64_t{0};

// Where a word stands in both automata: the state reached in each (absent
// once the word has left the automaton or its running weight there became
// empty) and the running weight in each. The future of a word depends only
// on this, which is what lets the search expand each product state once.
struct ProductState {
  std::optional<std::uint32_t> qa;
  std::optional<std::uint32_t> qb;
  Weight wa;
  Weight wb;
  friend bool operator==(const ProductState& x, const ProductState& y) {
    return x.qa == y.qa && x.qb == y.qb && x.wa == y.wa && x.wb == y.wb;
  }
};

struct ProductStateHash {
  std::size_t operator()(const ProductState& p) const {
    return base::WordHasher()
        .add(p.qa ? *p.qa : kAbsentState)
        .add(p.qb ? *p.qb : kAbsentState)
        .add(p.wa.structural_hash_cached())
        .add(p.wb.structural_hash_cached())
        .finish();
  }
};

// A state that lies outside the automaton is treated as absent: no edges,
// no final weight.
const DWAState* state_of(const DWA& d, const std::optional<std::uint32_t>& q) {
  if (!q || *q >= d.states.size()) return nullptr;
  return &d.states[*q];
}

Weight final_of(const DWAState* s, const Weight& running) {
  if (!s || !s->final_weight) return Weight::empty();
  return running.intersection(*s->final_weight);
}

// The step of one side on one label: the successor state (absent when the
// edge is missing or its weight does not meet the running weight) and the
// new running weight.
std::pair<std::optional<std::uint32_t>, Weight> step(const DwaTransition* t, const Weight& running) {
  if (!t) return {std::nullopt, Weight::empty()};
  Weight r = running.intersection(t->weight);
  if (r.is_empty()) return {std::nullopt, std::move(r)};
  return {t->target, std::move(r)};
}

}  // namespace

base::Result<std::optional<LabelWord>, Error> find_difference(const DWA& a, const DWA& b) {
  if (!a.is_acyclic() || !b.is_acyclic()) {
    return base::Err{Error::compilation("exact weighted DWA equivalence currently supports only acyclic inputs")};
  }
  absl::flat_hash_set<ProductState, ProductStateHash> visited;
  std::deque<std::pair<ProductState, LabelWord>> queue;
  ProductState start{a.start_state, b.start_state, Weight::all(), Weight::all()};
  visited.insert(start);
  queue.emplace_back(std::move(start), LabelWord{});

  static const DwaRow kNoRow;
  while (!queue.empty()) {
    auto [p, word] = std::move(queue.front());
    queue.pop_front();
    const DWAState* sa = state_of(a, p.qa);
    const DWAState* sb = state_of(b, p.qb);
    if (final_of(sa, p.wa) != final_of(sb, p.wb)) return std::optional<LabelWord>(std::move(word));

    // Both rows are sorted by signed label: walk them together so that
    // successors are queued in ascending label order, which makes the first
    // witness found the least one of its length.
    const DwaRow& ra = sa ? sa->transitions.read() : kNoRow;
    const DwaRow& rb = sb ? sb->transitions.read() : kNoRow;
    auto ia = ra.begin();
    auto ib = rb.begin();
    while (ia != ra.end() || ib != rb.end()) {
      std::int32_t label;
      const DwaTransition* ta = nullptr;
      const DwaTransition* tb = nullptr;
      if (ib == rb.end() || (ia != ra.end() && ia->label < ib->label)) {
        label = ia->label;
        ta = &*ia++;
      } else if (ia == ra.end() || ib->label < ia->label) {
        label = ib->label;
        tb = &*ib++;
      } else {
        label = ia->label;
        ta = &*ia++;
        tb = &*ib++;
      }
      auto [na, wa] = step(ta, p.wa);
      auto [nb, wb] = step(tb, p.wb);
      // Every extension of a word that is dead on both sides weighs nothing
      // in both automata.
      if (wa.is_empty() && wb.is_empty()) continue;
      ProductState next{na, nb, std::move(wa), std::move(wb)};
      if (!visited.insert(next).second) continue;
      LabelWord longer = word;
      longer.push_back(label);
      queue.emplace_back(std::move(next), std::move(longer));
    }
  }
  return std::optional<LabelWord>();
}

std::string format_label_word(std::span<const std::int32_t> word) {
  return fmt::format("[{}]", fmt::join(word, ", "));
}

}  // namespace kestrix::weighted_automata
