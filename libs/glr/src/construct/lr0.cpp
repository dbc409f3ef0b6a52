// The LR(0) automaton with stack depths, the starting point of LALR(1).
//
// States are numbered in a breadth-first walk from state 0, outgoing symbols
// in ascending Symbol order (terminals by id, then nonterminals by id). Two
// groupings of successor kernels give identical automata: the flat one
// sorts one reused (symbol, item) list per state; the tree one groups through
// ordered maps. The tree form exists as a cross-check of the flat one.
//
// Closure marks nonterminals with a stamp instead of clearing a visited set,
// so a closure costs only what it reaches. The replace rule is the one of
// the LR(1) construction: a kernel without any dot-1 item replaces its
// predecessor and its items pop one state fewer (never below 0).
#include <deque>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "construct/item_budget.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/hash.h"
#include "kestrix/glr/table/construct.h"

namespace kestrix::glr::table {
namespace {

struct Workspace {
  std::vector<std::uint32_t> marks;
  std::uint32_t mark = 0;
};

const Rule& rule_at(const AnalyzedGrammar& g, std::uint32_t r) {
  if (r >= g.rules.size()) base::fail_internal_invariant(fmt::format("rule {} out of range", r));
  return g.rules[r];
}

std::vector<Item> lr0_closure_fast(const AnalyzedGrammar& g, const std::vector<Item>& kernel, Workspace& ws) {
  if (++ws.mark == 0) {
    std::fill(ws.marks.begin(), ws.marks.end(), 0);
    ws.mark = 1;
  }
  std::deque<std::uint32_t> queue;
  std::vector<Item> out;
  out.reserve(kernel.size() + 8);
  out.insert(out.end(), kernel.begin(), kernel.end());
  const auto enqueue = [&](std::uint32_t b) {
    if (b < ws.marks.size() && ws.marks[b] != ws.mark) {
      ws.marks[b] = ws.mark;
      queue.push_back(b);
    }
  };
  for (const Item& it : kernel) {
    const auto& rhs = rule_at(g, it.rule).rhs;
    if (it.dot < rhs.size() && rhs[it.dot].is_nonterminal()) enqueue(rhs[it.dot].id);
  }
  while (!queue.empty()) {
    const std::uint32_t b = queue.front();
    queue.pop_front();
    for (std::uint32_t r : g.rules_by_lhs[b]) {
      const auto& rhs = rule_at(g, r).rhs;
      out.push_back(Item{r, 0, static_cast<std::uint32_t>(rhs.size())});
      if (!rhs.empty() && rhs[0].is_nonterminal()) enqueue(rhs[0].id);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Applies the replace rule; returns the kernel (sorted, unique) and the flag.
std::pair<std::vector<Item>, bool> finish_kernel(std::vector<Item> items) {
  const bool replace = std::none_of(items.begin(), items.end(), [](const Item& i) { return i.dot == 1; });
  if (replace) {
    for (Item& i : items)
      if (i.stack_depth > 0) --i.stack_depth;
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
  }
  return {std::move(items), replace};
}

struct KernelHash {
  std::size_t operator()(const std::vector<Item>& k) const {
    base::WordHasher h;
    h.add(k.size());
    for (const Item& i : k) h.add(i.rule).add(i.dot).add(i.stack_depth);
    return static_cast<std::size_t>(h.finish());
  }
};

template <class Group>
LR0Automaton build_lr0(const AnalyzedGrammar& g, Group&& group) {
  if (g.rules.empty()) base::fail_internal_invariant("LR(0) automaton of a grammar without rules");
  LR0Automaton out;
  Workspace ws;
  ws.marks.assign(g.rules_by_lhs.size(), 0);
  absl::flat_hash_map<std::vector<Item>, std::uint32_t, KernelHash> ids;
  // Like canonical LR(1), the LR(0) automaton can be exponential in the
  // grammar; each new state is charged to the item-set memory budget.
  item_budget::Meter meter("the LR(0) construction", item_budget::budget_bytes());
  const auto add_state = [&](std::vector<Item> kernel) {
    const auto id = static_cast<std::uint32_t>(out.states.size());
    auto shared = std::make_shared<const std::vector<Item>>(std::move(kernel));
    ids.emplace(*shared, id);
    std::vector<Item> closed = lr0_closure_fast(g, *shared, ws);
    meter.charge(item_budget::kBytesPerState + item_budget::kLr0BytesPerItem * closed.size(), out.states.size());
    out.states.push_back(Lr0State{std::move(closed), shared});
    out.transitions.emplace_back();
    return id;
  };
  add_state({Item{0, 0, static_cast<std::uint32_t>(g.rules[0].rhs.size())}});
  std::deque<std::uint32_t> queue{0};
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    // (symbol, items) groups in ascending symbol order.
    const std::vector<std::pair<Symbol, std::vector<Item>>> groups = group(out.states[s].items);
    for (const auto& [sym, items] : groups) {
      auto [kernel, replace] = finish_kernel(items);
      std::uint32_t target;
      if (auto it = ids.find(kernel); it != ids.end()) {
        target = it->second;
      } else {
        target = add_state(std::move(kernel));
        queue.push_back(target);
      }
      meter.charge(item_budget::kBytesPerTransition, out.states.size());
      out.transitions[s][sym] = Transition{target, replace, false};
    }
  }
  if (base::env_present("KESTRIX_PROFILE_COMPILE") || base::env_present("KESTRIX_PROFILE_COMPILE_SUMMARY")) {
    meter.report("lr0", out.states.size());
  }
  return out;
}

}  // namespace

LR0Automaton build_lr0_item_sets_flat(const AnalyzedGrammar& g) {
  std::vector<std::pair<Symbol, Item>> flat;
  return build_lr0(g, [&](const std::vector<Item>& items) {
    flat.clear();
    for (const Item& i : items) {
      const auto& rhs = g.rules[i.rule].rhs;
      if (i.dot < rhs.size()) flat.emplace_back(rhs[i.dot], Item{i.rule, i.dot + 1, i.stack_depth});
    }
    std::sort(flat.begin(), flat.end());
    flat.erase(std::unique(flat.begin(), flat.end()), flat.end());
    std::vector<std::pair<Symbol, std::vector<Item>>> groups;
    for (const auto& [sym, item] : flat) {
      if (groups.empty() || !(groups.back().first == sym)) groups.emplace_back(sym, std::vector<Item>{});
      groups.back().second.push_back(item);
    }
    return groups;
  });
}

LR0Automaton build_lr0_item_sets_tree(const AnalyzedGrammar& g) {
  return build_lr0(g, [&](const std::vector<Item>& items) {
    std::map<Symbol, std::set<Item>> by_symbol;
    for (const Item& i : items) {
      const auto& rhs = g.rules[i.rule].rhs;
      if (i.dot < rhs.size()) by_symbol[rhs[i.dot]].insert(Item{i.rule, i.dot + 1, i.stack_depth});
    }
    std::vector<std::pair<Symbol, std::vector<Item>>> groups;
    for (const auto& [sym, set] : by_symbol) groups.emplace_back(sym, std::vector<Item>(set.begin(), set.end()));
    return groups;
  });
}

LR0Automaton build_lr0_automaton(const AnalyzedGrammar& g) {
  if (base::env_present("KESTRIX_DISABLE_FLAT_LR0_KERNELS")) return build_lr0_item_sets_tree(g);
  LR0Automaton flat = build_lr0_item_sets_flat(g);
  if (base::env_present("KESTRIX_ASSERT_FLAT_LR0_KERNELS")) {
    const LR0Automaton tree = build_lr0_item_sets_tree(g);
    if (flat.transitions != tree.transitions) base::fail_internal_invariant("flat and tree LR(0) transitions differ");
    if (flat.states.size() != tree.states.size())
      base::fail_internal_invariant(fmt::format("flat and tree LR(0) state counts differ: {} vs {}",
                                                flat.states.size(), tree.states.size()));
    for (std::size_t s = 0; s < flat.states.size(); ++s) {
      if (*flat.states[s].kernel != *tree.states[s].kernel)
        base::fail_internal_invariant(fmt::format("flat and tree LR(0) kernels differ at state {}", s));
      if (flat.states[s].items != tree.states[s].items)
        base::fail_internal_invariant(fmt::format("flat and tree LR(0) items differ at state {}", s));
    }
  }
  return flat;
}

}  // namespace kestrix::glr::table
