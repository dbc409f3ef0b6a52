// LALR(1) table build with an SLR attempt.
//
// Starts from the LR(0) automaton. When the SLR actions (lookaheads from
// FOLLOW) are free of conflicts, they are used as they are; otherwise the
// LALR(1) lookaheads of every item are computed by propagation over item
// nodes: spontaneous lookaheads from FIRST of the rest of each producing
// item, and edges along which lookaheads flow (advance edges, and closure
// edges where the rest is nullable). Conflicts are never errors: every
// action stays in its cell for the GLR parser.
//
// Costs: one pass over the completed items decides SLR (slots stamped by a
// mark value); propagation keeps every node at most once in its worklist
// and joins only sets that change. Lookahead sets stay sorted bit lists until
// they are dense enough to be worth a bit set, and the FIRST set of the rest
// of an item is gathered when that item is visited rather than tabled for
// every rule position: with one terminal per object key or keyword, tables
// of dense sets grow with items times terminals, while the sets themselves
// hold a few bits each. Single-threaded.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <iterator>

#include <fmt/format.h>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/glr/table/construct.h"
#include "construct/env_rules.h"

namespace kestrix::glr::table {
namespace {

using env::profiling;

std::uint32_t key_of(std::uint64_t bit, std::uint32_t num_terminals) {
  return bit == num_terminals ? kEndOfInput : static_cast<std::uint32_t>(bit);
}

bool slr_has_conflict(const AnalyzedGrammar& g, const LR0Automaton& a) {
  const std::uint32_t nt = g.num_terminals;
  std::vector<std::uint32_t> marks(static_cast<std::size_t>(nt) + 1, 0);
  std::vector<bool> accept(marks.size(), false);
  std::vector<ReduceEntry> pair(marks.size());
  std::uint32_t mark = 0;
  for (std::size_t s = 0; s < a.states.size(); ++s) {
    if (++mark == 0) {
      std::fill(marks.begin(), marks.end(), 0);
      mark = 1;
    }
    for (const Item& item : a.states[s].items) {
      const Rule& rule = g.rules.at(item.rule);
      if (item.dot != rule.rhs.size()) continue;
      const ReduceEntry here{rule.lhs, item.stack_depth};
      const bool is_accept = item.rule == 0;
      const bool conflict = g.follow.at(rule.lhs).any_of([&](std::uint64_t t) {
        const bool shifts = a.transitions[s].contains(Symbol::terminal(key_of(t, nt)));
        if (marks[t] != mark) {
          marks[t] = mark;
          accept[t] = is_accept;
          pair[t] = here;
          return shifts;
        }
        if (shifts) return true;
        return is_accept ? !accept[t] : (accept[t] || pair[t] != here);
      });
      if (conflict) return true;
    }
  }
  return false;
}

// FIRST of rhs[from..] as sorted distinct bits, and whether that rest derives
// the empty string.
bool rest_first(const AnalyzedGrammar& g, const std::vector<Symbol>& rhs, std::size_t from,
                std::vector<std::uint32_t>& out) {
  out.clear();
  bool nullable = true;
  for (std::size_t i = from; i < rhs.size() && nullable; ++i) {
    const Symbol& sym = rhs[i];
    nullable = false;
    if (sym.is_terminal()) {
      if (sym.id < g.num_terminals) {
        out.push_back(sym.id);
      } else if (sym.id == kEndOfInput) {
        out.push_back(g.num_terminals);
      }
      continue;
    }
    if (sym.id >= g.first.size()) continue;  // derives nothing: empty FIRST, not nullable
    g.first[sym.id].for_each([&](std::uint64_t t) { out.push_back(static_cast<std::uint32_t>(t)); });
    nullable = g.nullable.contains(sym.id);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return nullable;
}

}  // namespace

std::vector<std::vector<LookaheadSet>> compute_lalr_item_lookaheads(const AnalyzedGrammar& g, const LR0Automaton& a) {
  const bool prof = profiling();
  using clock = std::chrono::steady_clock;
  std::vector<clock::time_point> marks{clock::now()};  // phase boundaries
  const auto phase_done = [&] {
    if (prof) marks.push_back(clock::now());
  };
  const std::uint64_t width = static_cast<std::uint64_t>(g.num_terminals) + 1;
  std::vector<std::size_t> offset(a.states.size() + 1, 0);
  struct ItemHash {
    std::size_t operator()(const Item& i) const {
      return static_cast<std::size_t>(base::WordHasher().add(i.rule).add(i.dot).add(i.stack_depth).finish());
    }
  };
  std::vector<absl::flat_hash_map<Item, std::uint32_t, ItemHash>> position(a.states.size());
  const auto find = [&](std::size_t s, const Item& item) -> std::optional<std::uint32_t> {
    auto it = position.at(s).find(item);
    if (it == position[s].end()) return std::nullopt;
    return it->second;
  };
  for (std::size_t s = 0; s < a.states.size(); ++s) {
    offset[s + 1] = offset[s] + a.states[s].items.size();
    for (std::uint32_t p = 0; p < a.states[s].items.size(); ++p) position[s].try_emplace(a.states[s].items[p], p);
  }
  phase_done();  // index
  const std::size_t total = offset.back();
  std::vector<LookaheadSet> la(total);
  std::vector<std::uint32_t> rest, scratch;
  std::vector<std::vector<std::uint32_t>> edges(total);
  std::vector<bool> queued(total, false);
  std::deque<std::uint32_t> work;
  std::uint64_t spontaneous = 0, pops = 0, updates = 0, edge_count = 0;
  const auto push = [&](std::uint32_t node) {
    if (!queued[node]) {
      queued[node] = true;
      work.push_back(node);
    }
  };
  phase_done();  // alloc
  if (!a.states.empty()) {
    if (auto p = find(0, Item{0, 0, static_cast<std::uint32_t>(g.rules.at(0).rhs.size())})) {
      la[offset[0] + *p].add_sorted({g.num_terminals}, width, scratch);
      push(static_cast<std::uint32_t>(offset[0] + *p));
    }
  }
  for (std::size_t s = 0; s < a.states.size(); ++s) {
    const auto& items = a.states[s].items;
    for (std::uint32_t j = 0; j < items.size(); ++j) {
      const Item& item = items[j];
      const auto& rhs = g.rules.at(item.rule).rhs;
      if (item.dot >= rhs.size()) continue;
      const auto u = static_cast<std::uint32_t>(offset[s] + j);
      const Symbol x = rhs[item.dot];
      auto tr = a.transitions[s].find(x);
      if (tr == a.transitions[s].end()) continue;
      Item advanced{item.rule, item.dot + 1, item.stack_depth};
      if (tr->second.replace && advanced.stack_depth > 0) --advanced.stack_depth;
      if (auto q = find(tr->second.target, advanced)) edges[u].push_back(static_cast<std::uint32_t>(offset[tr->second.target] + *q));
      if (!x.is_nonterminal()) continue;
      if (x.id >= g.rules_by_lhs.size()) continue;  // no rules, nothing to close
      const bool rest_nullable = rest_first(g, rhs, item.dot + 1, rest);
      for (std::uint32_t r2 : g.rules_by_lhs[x.id]) {
        auto q = find(s, Item{r2, 0, static_cast<std::uint32_t>(g.rules.at(r2).rhs.size())});
        if (!q) continue;
        const auto w = static_cast<std::uint32_t>(offset[s] + *q);
        if (la[w].add_sorted(rest, width, scratch)) {
          ++spontaneous;
          push(w);
        }
        if (rest_nullable) edges[u].push_back(w);
      }
    }
  }
  phase_done();  // graph (the seed is not timed separately)
  for (auto& e : edges) {
    std::sort(e.begin(), e.end());
    e.erase(std::unique(e.begin(), e.end()), e.end());
    edge_count += e.size();
  }
  phase_done();  // dedup
  while (!work.empty()) {
    const std::uint32_t u = work.front();
    work.pop_front();
    ++pops;
    queued[u] = false;
    for (std::uint32_t v : edges[u]) {
      if (v == u) continue;
      if (la[v].add(la[u], width, scratch)) {
        ++updates;
        push(v);
      }
    }
  }
  phase_done();  // propagation
  std::vector<std::vector<LookaheadSet>> out(a.states.size());
  for (std::size_t s = 0; s < a.states.size(); ++s) {
    out[s].assign(std::make_move_iterator(la.begin() + static_cast<std::ptrdiff_t>(offset[s])),
                  std::make_move_iterator(la.begin() + static_cast<std::ptrdiff_t>(offset[s + 1])));
  }
  if (prof) {
    phase_done();  // collect
    const auto ms = [&](std::size_t i) { return std::chrono::duration<double, std::milli>(marks[i + 1] - marks[i]).count(); };
    const double total_ms = std::chrono::duration<double, std::milli>(marks.back() - marks.front()).count();
    const std::string line = fmt::format(
        "[kestrix/profile][lalr_lookahead] states={} total_nodes={} edges={} spontaneous_updates={} "
        "propagation_pops={} propagation_updates={} index_ms={:.3f} alloc_ms={:.3f} graph_ms={:.3f} "
        "dedup_ms={:.3f} propagation_ms={:.3f} collect_ms={:.3f} total_ms={:.3f}\n",
        a.states.size(), total, edge_count, spontaneous, pops, updates, ms(0), ms(1), ms(2), ms(3), ms(4), ms(5),
        total_ms);
    std::fputs(line.c_str(), stderr);
  }
  return out;
}

void add_completed_lr0_reductions(const AnalyzedGrammar& g, const std::vector<Lr0State>& states,
                                  const std::vector<std::vector<LookaheadSet>>* item_lookaheads,
                                  std::vector<PendingRow>& pending) {
  for (std::size_t s = 0; s < states.size(); ++s) {
    const auto& items = states[s].items;
    for (std::size_t j = 0; j < items.size(); ++j) {
      const Item& item = items[j];
      const Rule& rule = g.rules.at(item.rule);
      if (item.dot != rule.rhs.size()) continue;
      const auto add = [&](std::uint64_t t) {
        PendingAction& cell = pending.at(s)[key_of(t, g.num_terminals)];
        if (item.rule == 0) {
          cell.accept = true;
        } else {
          cell.reduces.emplace_back(rule.lhs, item.stack_depth);
        }
      };
      if (item_lookaheads != nullptr) {
        item_lookaheads->at(s).at(j).for_each(add);
      } else {
        g.follow.at(rule.lhs).for_each(add);
      }
    }
  }
}

GLRTable build_lalr_table_impl(const AnalyzedGrammar& g, bool early_identity_quotient) {
  using clock = std::chrono::steady_clock;
  const auto ms = [](clock::time_point a, clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  const auto t0 = clock::now();
  LR0Automaton automaton = build_lr0_automaton(g);
  const auto t1 = clock::now();
  const bool try_slr = env::negative_flag("KESTRIX_LALR_TRY_SLR_FAST_PATH");
  PendingTable pending = initialize_pending_and_goto(automaton.transitions);
  const auto t2 = clock::now();
  bool selected_slr = false;
  bool slr_conflict = false;
  double lookahead_ms = 0;
  if (try_slr) {
    slr_conflict = slr_has_conflict(g, automaton);
    if (!slr_conflict) {
      add_completed_lr0_reductions(g, automaton.states, nullptr, pending.pending);
      selected_slr = true;
    }
  }
  if (!selected_slr) {
    const auto l0 = clock::now();
    const auto lookaheads = compute_lalr_item_lookaheads(g, automaton);
    lookahead_ms = ms(l0, clock::now());
    add_completed_lr0_reductions(g, automaton.states, &lookaheads, pending.pending);
  }
  const auto t3 = clock::now();
  // The finished table needs only the pending rows: the item sets and
  // transition maps are released first, so the two are never held at once.
  const std::size_t automaton_states = automaton.states.size();
  const std::size_t automaton_transitions = automaton.transitions.size();
  automaton = LR0Automaton{};
  GLRTable table = early_identity_quotient
                       ? finish_table_with_early_identity_quotient(g, std::move(pending))
                       : finish_table(g, std::move(pending), GlrTableConstruction::Lalr, AdmissionPolicy::ExactSimulation);
  const auto t4 = clock::now();
  if (profiling()) {
    const std::string line = fmt::format(
        "[kestrix/profile][lalr_detail] try_slr={} selected_slr={} slr_conflict={} lr0_ms={:.3f} lookahead_ms={:.3f} "
        "init_ms={:.3f} reduce_ms={:.3f} finish_ms={:.3f} total_ms={:.3f} states={} transitions={}\n",
        try_slr, selected_slr, slr_conflict, ms(t0, t1), lookahead_ms, ms(t1, t2), ms(t2, t3), ms(t3, t4), ms(t0, t4),
        automaton_states, automaton_transitions);
    std::fputs(line.c_str(), stderr);
  }
  return table;
}

GLRTable finish_table_with_early_identity_quotient(const AnalyzedGrammar& g, PendingTable pending) {
  const std::size_t n = pending.pending.size();
  if (pending.gotos.size() < n) base::fail_internal_invariant("early identity quotient: fewer goto maps than states");
  for (auto& row : pending.pending) {
    for (auto& [t, cell] : row) {
      std::sort(cell.reduces.begin(), cell.reduces.end());
      cell.reduces.erase(std::unique(cell.reduces.begin(), cell.reduces.end()), cell.reduces.end());
    }
  }
  // Order-independent row signature: a sum and an xor of per-entry hashes.
  const auto signature = [&](std::size_t s) {
    std::uint64_t sum = 0, xr = 0;
    for (const auto& [t, cell] : pending.pending[s]) {
      base::WordHasher h;
      h.add(1).add(t).add(cell.accept).add(cell.shift ? 1 + cell.shift->first * 2ull + cell.shift->second : 0);
      for (const auto& [a, b] : cell.reduces) h.add(a).add(b);
      sum += h.finish();
      xr ^= h.finish();
    }
    for (const auto& [nt, e] : pending.gotos[s]) {
      const std::uint64_t v = base::WordHasher().add(2).add(nt).add(e.target).add(e.replace).finish();
      sum += v;
      xr ^= v;
    }
    return base::WordHasher().add(pending.pending[s].size()).add(pending.gotos[s].size()).add(sum).add(xr).finish();
  };
  std::vector<std::uint32_t> rep(n);
  absl::flat_hash_map<std::uint64_t, std::vector<std::uint32_t>> buckets;
  bool merged = false;
  for (std::uint32_t i = 0; i < n; ++i) {
    rep[i] = i;
    auto& bucket = buckets[signature(i)];
    for (std::uint32_t c : bucket) {
      if (pending.pending[c] == pending.pending[i] && pending.gotos[c] == pending.gotos[i]) {
        rep[i] = c;
        merged = true;
        break;
      }
    }
    if (rep[i] == i) bucket.push_back(i);
  }
  if (merged) {
    std::vector<std::uint32_t> new_id(n, kEndOfInput);
    std::uint32_t next = 0;
    for (std::uint32_t i = 0; i < n; ++i)
      if (rep[i] == i) new_id[i] = next++;
    const auto map = [&](std::uint32_t old) {
      if (old >= n) base::fail_internal_invariant(fmt::format("early identity quotient: state {} out of range", old));
      return new_id[rep[old]];
    };
    PendingTable out;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (rep[i] != i) continue;
      for (auto& [t, cell] : pending.pending[i])
        if (cell.shift) cell.shift->first = map(cell.shift->first);
      for (auto& [nt, e] : pending.gotos[i]) e.target = map(e.target);
      out.pending.push_back(std::move(pending.pending[i]));
      out.gotos.push_back(std::move(pending.gotos[i]));
    }
    for (const auto& [s, t] : pending.forwarded) out.forwarded.insert({map(s), t});
    pending = std::move(out);
  }
  return finish_table(g, std::move(pending), GlrTableConstruction::Lalr, AdmissionPolicy::ExactSimulation);
}

}  // namespace kestrix::glr::table
