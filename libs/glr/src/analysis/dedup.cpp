// Rule deduplication: a later rule is dropped when it says the same as an
// earlier rule of the same left side, comparing right sides after replacing
// every nonterminal that has exactly one distinct production (and whose
// expansion terminates) by that expansion.
//
// Costs: each nonterminal is expanded at most once per call (memo) and an
// expansion stops at kMaxDedupExpansion symbols. The acyclicity test is an
// iterative depth-first search; the expansion itself recurses along
// single-production chains, bounded by kMaxDedupExpansionDepth: a chain
// deeper than that is treated like an over-long expansion and stays
// unexpanded, which can only keep a rule that a deeper comparison would have
// dropped, never drop a distinct one.
#include <absl/container/flat_hash_set.h>

#include "kestrix/base/hash.h"
#include "kestrix/glr/analysis/normalize.h"

namespace kestrix::glr::analysis {
namespace {

struct Index {
  std::uint32_t n = 1;
  std::vector<std::optional<std::uint32_t>> first_rule;
  std::vector<bool> conflict;
  std::vector<std::uint32_t> rule_count;
  std::vector<bool> expandable;
};

enum class Memo : std::uint8_t { NotComputed, TooLong, Done };

struct Flattener {
  const std::vector<Rule>& rules;
  const Index& index;
  std::vector<Memo> memo_state;
  std::vector<std::vector<Symbol>> memo;

  void flatten_symbol(const Symbol& s, std::vector<Symbol>& target, std::size_t depth) {
    if (s.is_terminal() || s.id >= index.n || !index.expandable[s.id]) {
      target.push_back(s);
      return;
    }
    const std::uint32_t x = s.id;
    if (memo_state[x] == Memo::TooLong) {
      target.push_back(s);
      return;
    }
    if (memo_state[x] == Memo::Done) {
      if (target.size() + memo[x].size() <= kMaxDedupExpansion) {
        target.insert(target.end(), memo[x].begin(), memo[x].end());
      } else {
        target.push_back(s);
      }
      return;
    }
    if (depth >= kMaxDedupExpansionDepth) {
      memo_state[x] = Memo::TooLong;
      target.push_back(s);
      return;
    }
    std::vector<Symbol> out;
    for (const Symbol& inner : rules[*index.first_rule[x]].rhs) {
      flatten_symbol(inner, out, depth + 1);
      if (out.size() > kMaxDedupExpansion) {
        memo_state[x] = Memo::TooLong;
        target.push_back(s);
        return;
      }
    }
    memo_state[x] = Memo::Done;
    memo[x] = out;
    target.insert(target.end(), out.begin(), out.end());
  }
};

struct KeyHash {
  std::size_t operator()(const std::pair<std::uint32_t, std::vector<Symbol>>& k) const {
    base::WordHasher h;
    h.add(k.first).add(k.second.size());
    for (const Symbol& s : k.second) h.add((static_cast<std::uint64_t>(s.kind) << 32) | s.id);
    return static_cast<std::size_t>(h.finish());
  }
};

}  // namespace

std::uint32_t nonterminal_id_bound(const std::vector<Rule>& rules) {
  bool any = false;
  std::uint32_t max = 0;
  for (const Rule& r : rules) {
    any = true;
    max = std::max(max, r.lhs);
    for (const Symbol& s : r.rhs)
      if (s.is_nonterminal()) max = std::max(max, s.id);
  }
  // Saturates: ids are u32, so a rule naming 0xFFFFFFFF leaves no room above.
  if (!any) return 1;
  return max == 0xFFFFFFFFu ? max : max + 1;
}

void dedup_rules(std::vector<Rule>& rules) {
  Index ix;
  ix.n = nonterminal_id_bound(rules);
  ix.first_rule.assign(ix.n, std::nullopt);
  ix.conflict.assign(ix.n, false);
  ix.rule_count.assign(ix.n, 0);
  ix.expandable.assign(ix.n, false);
  for (std::uint32_t i = 0; i < rules.size(); ++i) {
    const std::uint32_t a = rules[i].lhs;
    if (a >= ix.n) continue;
    ++ix.rule_count[a];
    if (!ix.first_rule[a]) {
      ix.first_rule[a] = i;
    } else if (rules[i].rhs != rules[*ix.first_rule[a]].rhs) {
      ix.conflict[a] = true;
    }
  }
  // Acyclicity of single-production expansions: 0 unvisited, 1 on path,
  // 2 terminates, 3 reaches a cycle.
  std::vector<std::uint8_t> state(ix.n, 0);
  const auto opaque = [&](std::uint32_t x) { return x >= ix.n || ix.conflict[x] || !ix.first_rule[x]; };
  struct Frame {
    std::uint32_t x;
    std::size_t next;
  };
  const auto visit = [&](std::uint32_t root) -> bool {
    if (opaque(root) || state[root] == 2) return true;
    if (state[root] != 0) return false;
    std::vector<Frame> stack{{root, 0}};
    state[root] = 1;
    while (!stack.empty()) {
      Frame& f = stack.back();
      const auto& rhs = rules[*ix.first_rule[f.x]].rhs;
      if (f.next == rhs.size()) {
        state[f.x] = 2;
        stack.pop_back();
        continue;
      }
      const Symbol& s = rhs[f.next++];
      if (s.is_terminal() || opaque(s.id) || state[s.id] == 2) continue;
      if (state[s.id] == 0) {
        state[s.id] = 1;
        stack.push_back({s.id, 0});
        continue;
      }
      // On the path or known cyclic: every frame on the path fails.
      for (const Frame& g : stack) state[g.x] = 3;
      return false;
    }
    return true;
  };
  for (std::uint32_t x = 0; x < ix.n; ++x) {
    if (ix.first_rule[x] && !ix.conflict[x]) ix.expandable[x] = visit(x);
  }

  Flattener flat{rules, ix, std::vector<Memo>(ix.n, Memo::NotComputed), std::vector<std::vector<Symbol>>(ix.n)};
  absl::flat_hash_set<std::pair<std::uint32_t, std::vector<Symbol>>, KeyHash> seen;
  seen.reserve(rules.size());
  std::vector<bool> keep(rules.size(), true);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& r = rules[i];
    if (r.lhs < ix.n && ix.rule_count[r.lhs] == 1) continue;
    bool expands = false;
    for (const Symbol& s : r.rhs)
      if (s.is_nonterminal() && s.id < ix.n && ix.expandable[s.id]) expands = true;
    std::vector<Symbol> key_rhs;
    if (expands) {
      for (const Symbol& s : r.rhs) {
        flat.flatten_symbol(s, key_rhs, 0);
        if (key_rhs.size() > kMaxDedupExpansion) {
          key_rhs = r.rhs;
          break;
        }
      }
    } else {
      key_rhs = r.rhs;
    }
    keep[i] = seen.emplace(r.lhs, std::move(key_rhs)).second;
  }
  std::size_t w = 0;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (keep[i]) {
      if (w != i) rules[w] = std::move(rules[i]);
      ++w;
    }
  }
  rules.resize(w);
}

}  // namespace kestrix::glr::analysis
