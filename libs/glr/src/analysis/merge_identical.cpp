// Merging identical nonterminals: nonterminals whose production sets are
// equal, once single non-recursive productions are written out in place and
// every other nonterminal is read as its class, are replaced by one
// representative.
//
// Classes come from hashing production sets (an order-independent sum of
// right-side hashes) and refining a partition to a fixed point, processing
// nonterminals in dependency order with in-place updates so acyclic grammars
// settle in two passes. Hashes only propose: an exact comparison of the
// rewritten production sets confirms the partition before any rule changes,
// and when it fails the input comes back unchanged.
//
// Tricky: the representative rewrites the input rules, not the expanded
// right sides, so it may gain the merged nonterminal's productions as extra
// alternatives when they are written differently; the caller's loop then
// sees an unchanged rule count and stops. Searches that input can make deep
// (expandability, expansion, components) use explicit stacks.
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <map>
#include <set>

#include "kestrix/base/guards.h"
#include "kestrix/base/hash.h"
#include "kestrix/glr/analysis/normalization.h"
#include "normalization_internal.h"

namespace kestrix::glr::analysis {
namespace {

constexpr std::size_t kMaxFlattenedSymbols = kMaxDedupExpansion;
constexpr std::uint64_t kSelfReference = 0xFFFFFFFFFFFFFFFFull;
constexpr std::uint64_t kUnrefinedClass = 0xFFFFFFFFFFFFFFFEull;
constexpr std::uint64_t kSignatureMultiplier = 0x9E3779B97F4A7C15ull;
constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;

using Rhs = std::vector<Symbol>;

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

struct Expander {
  const std::map<std::uint32_t, Rhs>& single;
  const std::set<std::uint32_t>& expandable;
  // Absent: not expanded yet; nullopt: too long.
  absl::flat_hash_map<std::uint32_t, std::optional<Rhs>> cache;

  struct Frame {
    Rhs output;
    std::uint32_t nonterminal;  // kNoIndex for the root
    const Rhs* source;
    std::size_t position;
  };

  Rhs flatten(const Rhs& rhs) {
    std::vector<Frame> stack;
    stack.push_back(Frame{{}, kNoIndex, &rhs, 0});
    for (;;) {
      Frame& f = stack.back();
      const bool too_long = f.output.size() > kMaxFlattenedSymbols;
      if (f.nonterminal == kNoIndex) {
        if (too_long) return rhs;
        if (f.position == f.source->size()) return std::move(f.output);
      } else if (too_long || f.position == f.source->size()) {
        Frame done = std::move(f);
        stack.pop_back();
        Frame& parent = stack.back();
        if (too_long) {
          cache[done.nonterminal] = std::nullopt;
          parent.output.push_back(Symbol::nonterminal(done.nonterminal));
        } else {
          parent.output.insert(parent.output.end(), done.output.begin(), done.output.end());
          cache[done.nonterminal] = std::move(done.output);
        }
        continue;
      }
      const Symbol s = (*f.source)[f.position++];
      if (s.is_terminal() || !expandable.contains(s.id)) {
        f.output.push_back(s);
        continue;
      }
      auto it = cache.find(s.id);
      if (it == cache.end()) {
        stack.push_back(Frame{{}, s.id, &single.at(s.id), 0});
        continue;
      }
      if (it->second && f.output.size() + it->second->size() <= kMaxFlattenedSymbols) {
        f.output.insert(f.output.end(), it->second->begin(), it->second->end());
      } else {
        f.output.push_back(s);
      }
    }
  }
};

// Dense renumbering of one value per index: equal values share a number,
// numbers given in index order.
std::pair<std::vector<std::uint64_t>, std::size_t> renumber(const std::vector<std::uint64_t>& values) {
  absl::flat_hash_map<std::uint64_t, std::uint64_t> numbers;
  std::vector<std::uint64_t> out;
  out.reserve(values.size());
  for (std::uint64_t v : values) out.push_back(numbers.try_emplace(v, numbers.size()).first->second);
  return {std::move(out), numbers.size()};
}

}  // namespace

std::vector<Rule> merge_identical_nonterminals(const std::vector<Rule>& rules, std::uint32_t start) {
  std::map<std::uint32_t, std::set<Rhs>> productions;
  for (const Rule& r : rules) productions[r.lhs].insert(r.rhs);
  if (productions.size() < 2) return rules;

  std::vector<std::uint32_t> nonterminals;
  nonterminals.reserve(productions.size());
  for (const auto& [id, unused] : productions) nonterminals.push_back(id);
  const std::size_t n = nonterminals.size();
  std::vector<std::uint32_t> index_of(static_cast<std::size_t>(nonterminals.back()) + 1, kNoIndex);
  for (std::uint32_t i = 0; i < n; ++i) index_of[nonterminals[i]] = i;
  const auto index = [&](std::uint32_t x) -> std::uint32_t { return x < index_of.size() ? index_of[x] : kNoIndex; };

  // Expandable single productions: exactly one distinct right side and no
  // cycle reachable through other single-production nonterminals.
  std::map<std::uint32_t, Rhs> single;
  for (const auto& [id, set] : productions)
    if (set.size() == 1) single.emplace(id, *set.begin());
  std::set<std::uint32_t> expandable;
  {
    enum class Visit : std::uint8_t { Visiting, Expandable, NotExpandable };
    std::map<std::uint32_t, Visit> state;
    struct Frame {
      std::uint32_t id;
      std::size_t next;
    };
    std::vector<Frame> stack;
    for (const auto& [root, unused] : single) {
      if (auto it = state.find(root); it != state.end()) {
        if (it->second == Visit::Expandable) expandable.insert(root);
        continue;
      }
      state[root] = Visit::Visiting;
      stack.assign(1, Frame{root, 0});
      bool failed = false;
      while (!stack.empty() && !failed) {
        Frame& f = stack.back();
        const Rhs& rhs = single.at(f.id);
        if (f.next == rhs.size()) {
          state[f.id] = Visit::Expandable;
          stack.pop_back();
          continue;
        }
        const Symbol s = rhs[f.next++];
        if (s.is_terminal() || !single.contains(s.id)) continue;
        auto it = state.find(s.id);
        if (it == state.end()) {
          state[s.id] = Visit::Visiting;
          stack.push_back(Frame{s.id, 0});
        } else if (it->second != Visit::Expandable) {
          failed = true;
        }
      }
      // A failure unwinds the whole path: every nonterminal on it reaches
      // the cycle.
      for (const Frame& f : stack) state[f.id] = Visit::NotExpandable;
      if (state[root] == Visit::Expandable) expandable.insert(root);
    }
  }

  Expander expander{single, expandable, {}};
  std::vector<std::vector<Rhs>> expanded(n);
  for (std::uint32_t i = 0; i < n; ++i)
    for (const Rhs& r : productions[nonterminals[i]]) expanded[i].push_back(expander.flatten(r));

  std::vector<std::uint64_t> classes(n, kUnrefinedClass);
  const auto signature = [&](std::uint32_t i, bool exact) {
    std::uint64_t sum = 0;
    for (const Rhs& r : expanded[i]) {
      // Tags are offset by one and the length leads: a hasher fed only
      // zero words would stay at zero.
      base::WordHasher h;
      h.add(r.size() + 1);
      for (const Symbol& s : r) {
        if (s.is_terminal()) {
          h.add(1).add(s.id);
        } else if (s.id == nonterminals[i]) {
          h.add(2).add(kSelfReference);
        } else if (!exact && index(s.id) != kNoIndex) {
          h.add(2).add(classes[index(s.id)]);
        } else {
          h.add(3).add(s.id);
        }
      }
      sum += mix(h.finish()) * kSignatureMultiplier;
    }
    return sum;
  };

  {
    std::set<std::uint64_t> exact;
    bool collision = false;
    for (std::uint32_t i = 0; i < n && !collision; ++i) collision = !exact.insert(signature(i, true)).second;
    if (!collision) return rules;
  }
  std::vector<std::uint64_t> signatures(n);
  for (std::uint32_t i = 0; i < n; ++i) signatures[i] = signature(i, false);
  std::size_t class_count = 0;
  std::tie(classes, class_count) = renumber(signatures);
  if (class_count == n) return rules;

  // Dependency order: strongly connected components of the reference graph
  // numbered so that edges go from smaller to larger numbers, then each
  // nonterminal after everything it references outside its component.
  std::vector<std::vector<std::uint32_t>> edges(n), reverse(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    for (const Rhs& r : productions[nonterminals[i]]) {
      for (const Symbol& s : r) {
        if (s.is_terminal() || s.id == nonterminals[i] || index(s.id) == kNoIndex) continue;
        edges[i].push_back(index(s.id));
        reverse[index(s.id)].push_back(i);
      }
    }
  }
  std::vector<std::uint32_t> component(n, kNoIndex);
  std::uint32_t component_count = 0;
  {
    std::vector<bool> seen(n, false);
    std::vector<std::uint32_t> finish;
    std::vector<std::pair<std::uint32_t, std::size_t>> stack;
    for (std::uint32_t root = 0; root < n; ++root) {
      if (seen[root]) continue;
      seen[root] = true;
      stack.assign(1, {root, 0});
      while (!stack.empty()) {
        auto& [x, next] = stack.back();
        if (next == edges[x].size()) {
          finish.push_back(x);
          stack.pop_back();
          continue;
        }
        const std::uint32_t y = edges[x][next++];
        if (!seen[y]) {
          seen[y] = true;
          stack.push_back({y, 0});
        }
      }
    }
    std::vector<std::uint32_t> work;
    for (std::size_t k = finish.size(); k-- > 0;) {
      if (component[finish[k]] != kNoIndex) continue;
      component[finish[k]] = component_count;
      work.assign(1, finish[k]);
      while (!work.empty()) {
        const std::uint32_t x = work.back();
        work.pop_back();
        for (std::uint32_t y : reverse[x]) {
          if (component[y] == kNoIndex) {
            component[y] = component_count;
            work.push_back(y);
          }
        }
      }
      ++component_count;
    }
  }
  std::vector<std::vector<std::uint32_t>> component_edges(component_count);
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::uint32_t j : edges[i])
      if (component[j] != component[i]) component_edges[component[i]].push_back(component[j]);
  std::vector<std::uint32_t> depth(component_count, 0);
  for (std::uint32_t c = component_count; c-- > 0;)
    for (std::uint32_t d : component_edges[c]) depth[c] = std::max(depth[c], depth[d] + 1);
  std::vector<std::uint32_t> order(n);
  for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return depth[component[a]] < depth[component[b]]; });

  // Each pass refines the previous partition, so at most n passes are
  // needed; a pass count beyond that means the hashes misbehaved, and the
  // conservative answer is to merge nothing.
  for (std::size_t pass = 0;; ++pass) {
    if (pass > n) return rules;
    const std::vector<std::uint64_t> previous = classes;
    for (std::uint32_t i : order) {
      signatures[i] = signature(i, false);
      classes[i] = signatures[i];
    }
    auto [next, count] = renumber(signatures);
    if (next == previous) {
      classes = std::move(next);
      break;
    }
    if (count == n) return rules;
    classes = std::move(next);
  }

  std::map<std::uint64_t, std::uint32_t> representative;
  for (std::uint32_t i = 0; i < n; ++i) {
    auto [it, fresh] = representative.try_emplace(classes[i], nonterminals[i]);
    if (nonterminals[i] == start) it->second = start;
  }
  std::vector<std::uint32_t> target(n);
  std::map<std::uint32_t, std::uint32_t> replacement;
  for (std::uint32_t i = 0; i < n; ++i) {
    target[i] = representative.at(classes[i]);
    if (target[i] != nonterminals[i]) replacement.emplace(nonterminals[i], target[i]);
  }
  if (replacement.empty()) return rules;

  // Exact verification: the rewritten production sets must be equal.
  const auto canonical = [&](std::uint32_t k) {
    std::vector<Rhs> out;
    out.reserve(expanded[k].size());
    for (const Rhs& r : expanded[k]) {
      Rhs c = r;
      for (Symbol& s : c)
        if (s.is_nonterminal() && index(s.id) != kNoIndex) s = Symbol::nonterminal(target[index(s.id)]);
      out.push_back(std::move(c));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  absl::flat_hash_map<std::uint32_t, std::vector<Rhs>> representative_sets;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (target[i] == nonterminals[i]) continue;
    auto it = representative_sets.find(target[i]);
    if (it == representative_sets.end()) it = representative_sets.emplace(target[i], canonical(index(target[i]))).first;
    if (canonical(i) != it->second) return rules;
  }

  const auto rewrite = [&](std::uint32_t x) {
    auto it = replacement.find(x);
    return it == replacement.end() ? x : it->second;
  };
  std::vector<Rule> out;
  absl::flat_hash_set<detail::RuleKey, detail::RuleKeyHash, detail::RuleKeyEq> emitted;
  std::vector<Rule> staged;
  staged.reserve(rules.size());
  for (const Rule& r : rules) {
    Rule w{rewrite(r.lhs), r.rhs};
    for (Symbol& s : w.rhs)
      if (s.is_nonterminal()) s = Symbol::nonterminal(rewrite(s.id));
    staged.push_back(std::move(w));
  }
  // `staged` is complete before any key borrows from it.
  for (const Rule& w : staged) {
    if (detail::is_reflexive_unit(w)) continue;
    if (!emitted.insert(detail::RuleKey{w.lhs, w.rhs}).second) continue;
    out.push_back(w);
  }
  return out;
}

}  // namespace kestrix::glr::analysis
