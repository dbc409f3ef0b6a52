// Determinisation and minimisation of expression automata.
//
// Expression automata come from readers, the JSON Schema lowering and the
// right-linear compression; they may have epsilon cycles, so the general
// subset construction here (unlike the acyclic one of finite_automata)
// computes closures by search and caches one closure per state. Automata
// that are already deterministic (one start, no epsilons, one target per
// label) are only renumbered, which skips all subset hashing.
//
// Labels 0..4095 collect their targets in dense slots that keep their
// storage from step to step; other labels go through an ordered map. Both
// visit labels in ascending order, so the numbering is the same either way.
// Unions use a generation counter instead of clearing marks.
#include <chrono>
#include <deque>
#include <map>
#include <set>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/stop.h"
#include "kestrix/finite_automata/minimize.h"
#include "kestrix/grammar/expr_nfa.h"

namespace kestrix::grammar {

using finite_automata::DFA;
using finite_automata::NFA;

ExprNFA with_state_names(ExprNFA a, std::vector<std::string> names) {
  a.state_names = std::move(names);
  return a;
}

std::int32_t ExprNfaBuilder::add_symbol(GrammarExpr e) {
  const std::uint64_t h = e.hash();
  auto& bucket = symbol_ids_[h];
  for (std::int32_t label : bucket)
    if (symbols_[static_cast<std::size_t>(label)] == e) return label;
  if (symbols_.size() > 2147483647u) base::stop("ExprNFA symbol table exceeded i32 labels");
  const auto label = static_cast<std::int32_t>(symbols_.size());
  symbols_.push_back(std::move(e));
  bucket.push_back(label);
  return label;
}

std::int32_t ExprNfaBuilder::add_transition(std::uint32_t source, GrammarExpr e, std::uint32_t target) {
  const std::int32_t label = add_symbol(std::move(e));
  nfa.add_transition(source, label, target);
  return label;
}

ExprNFA ExprNfaBuilder::build() && {
  ExprNFA out;
  out.nfa = std::move(nfa);
  out.symbols = std::move(symbols_);
  return out;
}

std::pair<NFA, std::vector<GrammarExpr>> ExprNfaBuilder::into_nfa_and_symbols() && {
  return {std::move(nfa), std::move(symbols_)};
}

namespace {

class EpsilonClosureCache {
 public:
  explicit EpsilonClosureCache(const NFA& nfa)
      : nfa_(nfa), closures_(nfa.states.size()), marks_(nfa.states.size(), 0) {}

  bool ensure(std::uint32_t s) {
    if (s >= nfa_.states.size()) return false;
    if (closures_[s]) return true;
    std::set<std::uint32_t> seen;
    std::deque<std::uint32_t> queue{s};
    while (!queue.empty()) {
      const std::uint32_t x = queue.front();
      queue.pop_front();
      if (!seen.insert(x).second) continue;
      if (x >= nfa_.states.size()) continue;
      for (std::uint32_t t : nfa_.states[x].epsilons)
        if (t < nfa_.states.size() && !seen.count(t)) queue.push_back(t);
    }
    closures_[s] = std::vector<std::uint32_t>(seen.begin(), seen.end());
    return true;
  }

  template <class It>
  std::vector<std::uint32_t> unite(It begin, It end) {
    if (generation_ == 0xFFFFFFFFu) {
      std::fill(marks_.begin(), marks_.end(), 0);
      generation_ = 0;
    }
    ++generation_;
    std::vector<std::uint32_t> out;
    for (It it = begin; it != end; ++it) {
      if (!ensure(*it)) continue;
      if (!closures_[*it]) base::fail_internal_invariant("ensured epsilon closure is present");
      for (std::uint32_t m : *closures_[*it]) {
        if (marks_[m] != generation_) {
          marks_[m] = generation_;
          out.push_back(m);
        }
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  const NFA& nfa_;
  std::vector<std::optional<std::vector<std::uint32_t>>> closures_;
  std::vector<std::uint32_t> marks_;
  std::uint32_t generation_ = 0;
};

struct SubsetHash {
  std::size_t operator()(const std::vector<std::uint32_t>& v) const {
    std::uint64_t h = 0x9E3779B97F4A7C15ULL;
    for (std::uint32_t x : v) h = (h ^ x) * 0x100000001B3ULL;
    return static_cast<std::size_t>(h);
  }
};

}  // namespace

DFA determinize_general_nfa(const ExprNFA& a) {
  const NFA& nfa = a.nfa;
  if (nfa.states.empty() || nfa.start_states.empty()) return DFA();
  bool dense = true;
  std::int32_t max_label = -1;
  for (const auto& st : nfa.states)
    for (const auto& [label, _] : st.transitions) {
      if (label < 0 || label > 4095) dense = false;
      max_label = std::max(max_label, label);
    }
  std::vector<std::vector<std::uint32_t>> slots;
  std::vector<char> seen;
  std::vector<std::int32_t> touched;
  if (dense && max_label >= 0) {
    slots.resize(static_cast<std::size_t>(max_label) + 1);
    seen.resize(slots.size(), 0);
  }
  EpsilonClosureCache cache(nfa);
  DFA dfa = DFA::empty();
  std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, SubsetHash> table;
  std::deque<std::vector<std::uint32_t>> queue;
  auto get_or_create = [&](std::vector<std::uint32_t> subset) {
    auto it = table.find(subset);
    if (it != table.end()) return it->second;
    const std::uint32_t id = dfa.add_state();
    table.emplace(subset, id);
    queue.push_back(std::move(subset));
    return id;
  };
  get_or_create(cache.unite(nfa.start_states.begin(), nfa.start_states.end()));
  while (!queue.empty()) {
    std::vector<std::uint32_t> subset = std::move(queue.front());
    queue.pop_front();
    const std::uint32_t d = table.at(subset);
    for (std::uint32_t m : subset)
      if (nfa.states[m].is_accepting) dfa.states[d].is_accepting = true;
    std::map<std::int32_t, std::vector<std::uint32_t>> sparse;
    for (std::uint32_t m : subset) {
      for (const auto& [label, targets] : nfa.states[m].transitions) {
        if (dense) {
          auto l = static_cast<std::size_t>(label);
          if (!seen[l]) {
            seen[l] = 1;
            touched.push_back(label);
          }
          slots[l].insert(slots[l].end(), targets.begin(), targets.end());
        } else {
          auto& v = sparse[label];
          v.insert(v.end(), targets.begin(), targets.end());
        }
      }
    }
    auto step = [&](std::int32_t label, const std::vector<std::uint32_t>& targets) {
      std::vector<std::uint32_t> u = cache.unite(targets.begin(), targets.end());
      if (u.empty()) return;
      const std::uint32_t succ = get_or_create(std::move(u));
      dfa.add_transition(d, label, succ);
    };
    if (dense) {
      std::sort(touched.begin(), touched.end());
      for (std::int32_t label : touched) {
        auto l = static_cast<std::size_t>(label);
        step(label, slots[l]);
        slots[l].clear();
        seen[l] = 0;
      }
      touched.clear();
    } else {
      for (const auto& [label, targets] : sparse) step(label, targets);
    }
  }
  dfa.start_state = 0;
  return dfa;
}

DFA determinize_nfa(const ExprNFA& a) {
  const NFA& nfa = a.nfa;
  if (nfa.start_states.size() != 1) return determinize_general_nfa(a);
  if (nfa.states.empty()) return DFA();
  const std::uint32_t start = nfa.start_states[0];
  if (start >= nfa.states.size()) return determinize_general_nfa(a);
  for (const auto& st : nfa.states) {
    if (!st.epsilons.empty()) return determinize_general_nfa(a);
    for (const auto& [_, targets] : st.transitions)
      if (targets.size() > 1) return determinize_general_nfa(a);
  }
  // Already deterministic: renumber breadth first from the start.
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  std::vector<std::uint32_t> id(nfa.states.size(), kNone);
  DFA dfa = DFA::empty();
  std::deque<std::uint32_t> queue{start};
  id[start] = dfa.add_state();
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    const std::uint32_t d = id[s];
    if (d == kNone) base::fail_internal_invariant("queued deterministic state has a DFA id");
    dfa.states[d].is_accepting = nfa.states[s].is_accepting;
    for (const auto& [label, targets] : nfa.states[s].transitions) {
      if (targets.empty() || targets[0] >= nfa.states.size()) continue;
      const std::uint32_t t = targets[0];
      if (id[t] == kNone) {
        id[t] = dfa.add_state();
        queue.push_back(t);
      }
      dfa.add_transition(d, label, id[t]);
    }
  }
  return dfa;
}

DFA determinize_and_minimize(const ExprNFA& a) {
  using Clock = std::chrono::steady_clock;
  if (a.is_minimized && a.minimized_dfa && a.minimized_dfa->compute_is_acyclic())
    return finite_automata::reindex_minimized_acyclic_dfa(*a.minimized_dfa);
  const bool profile = base::env_present("KESTRIX_PROFILE_COMPILE") && a.nfa.states.size() >= 1024;
  const auto t0 = Clock::now();
  DFA det = determinize_nfa(a);
  const auto t1 = Clock::now();
  const std::size_t pre_states = det.num_states();
  const std::size_t pre_transitions = det.num_transitions();
  DFA out;
  const bool acyclic = det.compute_is_acyclic();
  if (a.is_minimized && acyclic) {
    out = finite_automata::reindex_minimized_acyclic_dfa(det);
  } else if (acyclic) {
    out = finite_automata::minimize_acyclic(det);
  } else {
    out = finite_automata::minimize_cyclic(det);
  }
  const auto t2 = Clock::now();
  if (profile) {
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    fmt::print(stderr,
               "[kestrix/profile][expr_nfa_detmin] nfa_states={} pre_states={} pre_transitions={} post_states={} "
               "post_transitions={} determinize_ms={:.3} minimize_ms={:.3} total_ms={:.3}\n",
               a.nfa.states.size(), pre_states, pre_transitions, out.num_states(), out.num_transitions(),
               ms(t1 - t0), ms(t2 - t1), ms(t2 - t0));
  }
  return out;
}

ExprNFA into_determinized_and_minimized(ExprNFA a) {
  DFA d = determinize_and_minimize(a);
  NFA nfa = NFA::empty();
  for (std::size_t i = 0; i < d.states.size(); ++i) nfa.add_state();
  if (!d.states.empty()) nfa.start_states = {d.start_state};
  for (std::size_t i = 0; i < d.states.size(); ++i) {
    nfa.states[i].is_accepting = d.states[i].is_accepting;
    for (const auto& [label, target] : d.states[i].transitions)
      nfa.add_transition(static_cast<std::uint32_t>(i), label, target);
  }
  ExprNFA out;
  out.nfa = std::move(nfa);
  out.symbols = std::move(a.symbols);
  out.minimized_dfa = std::move(d);
  out.is_minimized = true;
  return out;
}

}  // namespace kestrix::grammar
