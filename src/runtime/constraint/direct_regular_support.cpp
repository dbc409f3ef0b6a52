// The per-state terminal support of a grammar automaton (see the header).
//
// Tricky: a state's support is the union of its own terminals and the
// supports of its epsilon targets, so states are finished in reverse
// topological order of the epsilon graph (Kahn's queue over the reversed
// edges); a cycle leaves states unfinished and gives the empty support.
#include "kestrix/runtime/direct_regular_support.h"

#include <bit>
#include <deque>
#include <utility>

#include "kestrix/base/stop.h"

namespace kestrix::runtime {
namespace {

class Builder {
 public:
  explicit Builder(std::uint8_t levels)
      : branches_(levels + std::size_t{1}), unions_(levels + std::size_t{1}) {}

  std::vector<DirectRegularSupportNode> nodes;
  std::vector<std::uint16_t> counts;
  std::vector<DirectRegularSmallSupport> small;
  std::vector<std::uint32_t> zero;

  std::uint32_t intern_leaf(std::uint64_t word) {
    if (auto it = leaves_.find(word); it != leaves_.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(nodes.size());
    nodes.push_back(DirectRegularSupportNode{true, word, 0, 0});
    counts.push_back(static_cast<std::uint16_t>(std::popcount(word)));
    DirectRegularSmallSupport s;
    if (std::popcount(word) <= 4) {
      s.len = 0;
      for (std::uint64_t w = word; w != 0; w &= w - 1) s.terminals[s.len++] = static_cast<std::uint16_t>(std::countr_zero(w));
    }
    small.push_back(s);
    leaves_.emplace(word, id);
    return id;
  }

  std::uint32_t intern_branch(std::uint8_t level, std::uint32_t left, std::uint32_t right) {
    auto& interned = branches_[level];
    if (auto it = interned.find({left, right}); it != interned.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(nodes.size());
    nodes.push_back(DirectRegularSupportNode{false, 0, left, right});
    const std::uint32_t sum = std::uint32_t{counts[left]} + counts[right];
    counts.push_back(static_cast<std::uint16_t>(std::min<std::uint32_t>(sum, DirectRegularTerminalSupport::kCountSaturated)));
    small.push_back(small_of_branch(level, small[left], small[right]));
    interned.emplace(std::make_pair(left, right), id);
    return id;
  }

  std::uint32_t unite(std::uint8_t level, std::uint32_t a, std::uint32_t b) {
    if (a == b || b == zero[level]) return a;
    if (a == zero[level]) return b;
    const auto key = std::make_pair(std::min(a, b), std::max(a, b));
    if (auto it = unions_[level].find(key); it != unions_[level].end()) return it->second;
    const DirectRegularSupportNode x = nodes[a];
    const DirectRegularSupportNode y = nodes[b];
    std::uint32_t out = 0;
    if (level == 0) {
      if (!x.leaf || !y.leaf) base::stop("direct-regular support: a branch at the leaf level");
      out = intern_leaf(x.word | y.word);
    } else {
      if (x.leaf || y.leaf) base::stop("direct-regular support: a leaf at a branch level");
      const std::uint32_t l = unite(level - 1, x.left, y.left);
      const std::uint32_t r = unite(level - 1, x.right, y.right);
      out = intern_branch(level, l, r);
    }
    unions_[level].emplace(key, out);
    return out;
  }

  std::uint32_t singleton(std::uint8_t levels, std::uint32_t terminal) {
    std::uint32_t node = intern_leaf(std::uint64_t{1} << (terminal % 64));
    const std::uint32_t word = terminal / 64;
    for (std::uint8_t l = 1; l <= levels; ++l) {
      node = ((word >> (l - 1)) & 1u) == 0 ? intern_branch(l, node, zero[l - 1]) : intern_branch(l, zero[l - 1], node);
    }
    return node;
  }

 private:
  static DirectRegularSmallSupport small_of_branch(std::uint8_t level, const DirectRegularSmallSupport& l,
                                                   const DirectRegularSmallSupport& r) {
    DirectRegularSmallSupport s;  // not small
    const std::uint64_t span = std::uint64_t{64} << (level - 1);
    if (l.len == DirectRegularSmallSupport::kNotSmall || r.len == DirectRegularSmallSupport::kNotSmall ||
        span > 65535 || l.len + r.len > 4) {
      return s;
    }
    std::uint8_t n = 0;
    for (std::uint8_t i = 0; i < l.len; ++i) s.terminals[n++] = l.terminals[i];
    for (std::uint8_t i = 0; i < r.len; ++i) {
      const std::uint64_t t = r.terminals[i] + span;
      if (t > 65535) return DirectRegularSmallSupport{};
      s.terminals[n++] = static_cast<std::uint16_t>(t);
    }
    s.len = n;
    return s;
  }

  absl::flat_hash_map<std::uint64_t, std::uint32_t> leaves_;
  std::vector<absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t>> branches_;
  std::vector<absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t>> unions_;
};

}  // namespace

DirectRegularTerminalSupport DirectRegularTerminalSupport::build(const grammar::DirectRegularAutomaton& automaton,
                                                                 std::size_t num_terminals) {
  const auto& states = automaton.states;
  if (num_terminals == 0 || states.empty()) return {};
  const std::size_t words = (num_terminals + 63) / 64;
  std::uint8_t levels = 0;
  if (words > 1) levels = static_cast<std::uint8_t>(std::bit_width(words - 1));

  Builder b(levels);
  b.zero.push_back(b.intern_leaf(0));
  for (std::uint8_t l = 1; l <= levels; ++l) b.zero.push_back(b.intern_branch(l, b.zero[l - 1], b.zero[l - 1]));
  std::vector<std::uint32_t> singletons(num_terminals);
  for (std::size_t t = 0; t < num_terminals; ++t) singletons[t] = b.singleton(levels, static_cast<std::uint32_t>(t));

  const std::size_t n = states.size();
  std::vector<std::uint32_t> pending(n, 0);
  std::vector<std::vector<std::uint32_t>> sources(n);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t s = 0; s < n; ++s) {
    pending[s] = static_cast<std::uint32_t>(states[s].epsilons.size());
    for (const std::uint32_t e : states[s].epsilons) sources[e].push_back(s);
    if (pending[s] == 0) queue.push_back(s);
  }
  std::vector<std::uint32_t> roots(n, b.zero[levels]);
  std::size_t finished = 0;
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    ++finished;
    std::uint32_t root = b.zero[levels];
    for (const auto& [terminal, targets] : states[s].transitions) {
      if (terminal < num_terminals) root = b.unite(levels, root, singletons[terminal]);
    }
    for (const std::uint32_t e : states[s].epsilons) root = b.unite(levels, root, roots[e]);
    roots[s] = root;
    for (const std::uint32_t src : sources[s]) {
      if (--pending[src] == 0) queue.push_back(src);
    }
  }
  if (finished < n) return {};

  DirectRegularTerminalSupport out;
  out.roots = std::move(roots);
  out.nodes = std::move(b.nodes);
  out.node_counts = std::move(b.counts);
  out.node_small_support = std::move(b.small);
  out.zero = std::move(b.zero);
  out.levels = levels;
  out.num_terminals = num_terminals;
  for (const std::uint32_t s : automaton.start_states) {
    std::vector<std::uint64_t> row(words, 0);
    out.or_state_into(s, row);
    out.dense_state_rows[s] = std::make_shared<const std::vector<std::uint64_t>>(std::move(row));
  }
  return out;
}

bool DirectRegularTerminalSupport::contains(std::uint32_t state, std::uint32_t terminal) const {
  if (state >= roots.size() || terminal >= num_terminals) return false;
  std::uint32_t node = roots[state];
  const std::uint32_t word = terminal / 64;
  for (std::uint8_t l = levels; l > 0; --l) {
    const DirectRegularSupportNode& x = nodes[node];
    if (node == zero[l]) return false;
    node = ((word >> (l - 1)) & 1u) == 0 ? x.left : x.right;
  }
  return ((nodes[node].word >> (terminal % 64)) & 1u) != 0;
}

void DirectRegularTerminalSupport::or_state_into(std::uint32_t state, std::span<std::uint64_t> words) const {
  if (auto it = dense_state_rows.find(state); it != dense_state_rows.end()) {
    const auto& row = *it->second;
    const std::size_t n = std::min(row.size(), words.size());
    for (std::size_t i = 0; i < n; ++i) words[i] |= row[i];
    return;
  }
  if (state >= roots.size()) return;
  or_node(roots[state], levels, 0, words);
}

void DirectRegularTerminalSupport::or_node(std::uint32_t node, std::uint8_t level, std::size_t first_word,
                                           std::span<std::uint64_t> words) const {
  // The depth is `levels`, at most 26 for a 32-bit terminal count, so
  // recursion stays shallow.
  if (first_word >= words.size() || node == zero[level]) return;
  const DirectRegularSupportNode& x = nodes[node];
  if (level == 0) {
    words[first_word] |= x.word;
    return;
  }
  or_node(x.left, level - 1, first_word, words);
  or_node(x.right, level - 1, first_word + (std::size_t{1} << (level - 1)), words);
}

}  // namespace kestrix::runtime
