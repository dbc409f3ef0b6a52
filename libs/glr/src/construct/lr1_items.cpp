// Canonical LR(1) item sets with stack depths.
//
// Computes the states of the canonical LR(1) automaton (closed item sets
// with lookahead sets) and their transitions. States are numbered level by
// level in a breadth-first walk from state 0, each state's successors taken
// in symbol order (terminals by id, then nonterminals by id), a new state
// getting the next id when first reached. Expansion of a level is
// independent per state and interning runs in one fixed order, so the
// numbering never depends on scheduling or the number of threads.
//
// Costs: the closure propagates only newly added lookahead bits; the
// emission cache skips re-emitting to a nonterminal whose rules would gain
// nothing; preclosure reuse resolves a successor whose kernel was seen before
// without computing its closure. Canonical LR(1) can be exponential in the
// grammar: every closed item set built (a duplicate of a known state too, as
// it is held until interning) and every new state and transition is charged
// to the item-set memory budget, which raises the compile resource limit.
//
// Tricky: the replace rule. A successor kernel without any item whose dot
// sits right after the first symbol replaces its predecessor on the stack,
// and every (non-transferred) kernel item then pops one state fewer.
#include <chrono>
#include <cstdio>
#include <deque>

#include <fmt/format.h>

#include "construct/item_budget.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/glr/table/construct.h"
#include "parallel_rows.h"

namespace kestrix::glr::table {
namespace {

// A nonterminal past the analysed range (a start symbol that no rule
// mentions) has no rules: it adds nothing to a closure.
const std::vector<std::uint32_t>& rules_of(const AnalyzedGrammar& g, std::uint32_t nt) {
  static const std::vector<std::uint32_t> kNone;
  return nt < g.rules_by_lhs.size() ? g.rules_by_lhs[nt] : kNone;
}

const Rule& rule_at(const AnalyzedGrammar& g, std::uint32_t r) {
  if (r >= g.rules.size()) base::fail_internal_invariant(fmt::format("rule {} out of range", r));
  return g.rules[r];
}

std::uint32_t rhs_len(const AnalyzedGrammar& g, std::uint32_t r) {
  return static_cast<std::uint32_t>(rule_at(g, r).rhs.size());
}

bool emitted_lr1_lookaheads_changed(absl::flat_hash_map<std::uint32_t, BitSet>& cache, std::uint32_t nt,
                                    const BitSet& lookaheads) {
  auto [it, fresh] = cache.try_emplace(nt, lookaheads);
  if (fresh) return true;
  return it->second.union_with_changed(lookaheads);
}

struct Successor {
  Symbol symbol;
  std::optional<std::uint32_t> existing;
  LR1ItemSet closed;
  std::uint64_t fingerprint = 0;
  std::uint64_t kernel_fingerprint = 0;
  bool replace = false;
};

}  // namespace

std::vector<RuleSuffixFirst> rule_suffix_first_sets(const AnalyzedGrammar& g) {
  const std::uint64_t width = static_cast<std::uint64_t>(g.num_terminals) + 1;
  std::vector<RuleSuffixFirst> out;
  out.reserve(g.rules.size());
  std::vector<std::uint32_t> scratch;
  for (const Rule& rule : g.rules) {
    const std::size_t n = rule.rhs.size();
    RuleSuffixFirst s;
    s.first.resize(n + 1);
    s.nullable.assign(n + 1, false);
    s.nullable[n] = true;
    for (std::size_t i = n; i-- > 0;) {
      const Symbol& sym = rule.rhs[i];
      if (sym.is_terminal()) {
        if (sym.id < g.num_terminals) {
          s.first[i].add_sorted({sym.id}, width, scratch);
        } else if (sym.id == kEndOfInput) {
          s.first[i].add_sorted({g.num_terminals}, width, scratch);
        }
        continue;
      }
      if (sym.id >= g.first.size()) continue;  // derives nothing: empty FIRST, not nullable
      s.first[i].add(g.first[sym.id], width, scratch);
      if (g.nullable.contains(sym.id)) {
        s.first[i].add(s.first[i + 1], width, scratch);
        s.nullable[i] = s.nullable[i + 1];
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

LR1ItemSet lr1_closure(LR1ItemSet items, const AnalyzedGrammar& g, const std::vector<RuleSuffixFirst>& suffix,
                       bool use_emission_cache) {
  const std::uint64_t width = static_cast<std::uint64_t>(g.num_terminals) + 1;
  std::deque<std::pair<LR1ItemCore, BitSet>> queue;
  for (const auto& [c, la] : items) queue.emplace_back(c, la);
  absl::flat_hash_map<std::uint32_t, BitSet> cache;
  while (!queue.empty()) {
    auto [c, la] = std::move(queue.front());
    queue.pop_front();
    if (c.transferred) continue;
    const auto& rhs = rule_at(g, c.rule).rhs;
    if (c.dot >= rhs.size() || !rhs[c.dot].is_nonterminal()) continue;
    const std::uint32_t b = rhs[c.dot].id;
    BitSet emitted = suffix.at(c.rule).first.at(c.dot + 1).to_bitset(width);
    if (suffix[c.rule].nullable.at(c.dot + 1)) emitted.union_with(la);
    const auto& rules = rules_of(g, b);
    if (use_emission_cache && rules.size() >= 2 && !emitted_lr1_lookaheads_changed(cache, b, emitted)) continue;
    for (std::uint32_t r : rules) {
      const LR1ItemCore core{r, 0, rhs_len(g, r), false};
      auto [it, fresh] = items.try_emplace(core, BitSet(width));
      BitSet added = it->second.union_with_delta(emitted);
      if (!added.is_empty()) queue.emplace_back(core, std::move(added));
    }
  }
  return items;
}

std::uint64_t lr1_item_set_fingerprint(const LR1ItemSet& items) {
  base::WordHasher h;
  h.add(items.size());
  for (const auto& [c, la] : items) {
    h.add(c.rule).add(c.dot).add(c.stack_depth).add(c.transferred ? 1 : 0);
    h.add(la.words().size()).add_words(la.words()).add(la.len());
  }
  return h.finish();
}

bool lr1_kernel_matches_closed_state(const LR1ItemSet& kernel, const LR1ItemSet& closed) {
  auto it = closed.begin();
  const auto skip_dot0 = [&] {
    while (it != closed.end() && it->first.dot == 0) ++it;
  };
  for (const auto& [c, la] : kernel) {
    skip_dot0();
    if (it == closed.end() || !(it->first == c) || !(it->second == la)) return false;
    ++it;
  }
  skip_dot0();
  return it == closed.end();
}

std::vector<Item> lr1_core_key(const LR1ItemSet& items) {
  std::vector<Item> out;
  out.reserve(items.size());
  for (const auto& [c, la] : items) {
    const Item item{c.rule, c.dot, c.stack_depth};
    if (out.empty() || !(out.back() == item)) out.push_back(item);
  }
  return out;
}

LR1Automaton build_lr1_item_sets(const AnalyzedGrammar& g) {
  using clock = std::chrono::steady_clock;
  const bool reuse = !base::env_present("KESTRIX_DISABLE_LR1_PRECLOSURE_REUSE");
  const bool use_cache = !base::env_true_word("KESTRIX_DISABLE_LR1_EMISSION_CACHE");
  const bool prof =
      base::env_present("KESTRIX_PROFILE_COMPILE") || base::env_present("KESTRIX_PROFILE_COMPILE_SUMMARY");
  const std::uint64_t width = static_cast<std::uint64_t>(g.num_terminals) + 1;
  const auto suffix = rule_suffix_first_sets(g);
  const std::uint64_t item_bytes = item_budget::lr1_item_bytes(BitSet(width).words().size());
  item_budget::Meter meter("the canonical LR(1) construction", item_budget::budget_bytes());

  LR1Automaton out;
  LR1ItemSet start;
  BitSet eof(width);
  eof.set(g.num_terminals);
  start.emplace(LR1ItemCore{0, 0, rhs_len(g, 0), false}, eof);
  out.item_sets.push_back(lr1_closure(std::move(start), g, suffix, use_cache));
  out.transitions.emplace_back();
  meter.charge(item_budget::kBytesPerState + item_bytes * out.item_sets[0].size(), 0);
  absl::flat_hash_map<std::uint64_t, std::vector<std::uint32_t>> closed_index;
  absl::flat_hash_map<std::uint64_t, std::vector<std::uint32_t>> kernel_index;
  closed_index[lr1_item_set_fingerprint(out.item_sets[0])].push_back(0);

  std::uint64_t successors = 0, reuses = 0, existing = 0, created = 0;
  double expand_ms = 0, intern_ms = 0;
  std::vector<std::uint32_t> frontier{0};
  while (!frontier.empty()) {
    const auto t0 = clock::now();
    // Expansion reads the item sets and the kernel index, which nobody writes
    // until interning; each task owns what it creates.
    const std::size_t states_before = out.item_sets.size();
    auto expand = [&](std::size_t f) {
      const std::uint32_t s = frontier[f];
      std::map<Symbol, LR1ItemSet> kernels;
      for (const auto& [c, la] : out.item_sets[s]) {
        const auto& rhs = rule_at(g, c.rule).rhs;
        if (c.dot >= rhs.size()) continue;
        if (c.transferred && !rhs[c.dot].is_nonterminal()) continue;
        auto& kernel = kernels[rhs[c.dot]];
        auto [it, fresh] = kernel.try_emplace(LR1ItemCore{c.rule, c.dot + 1, c.stack_depth, false}, BitSet(width));
        it->second.union_with(la);
      }
      std::vector<Successor> list;
      list.reserve(kernels.size());
      for (auto& [sym, kernel] : kernels) {
        Successor succ;
        succ.symbol = sym;
        succ.replace = std::none_of(kernel.begin(), kernel.end(), [](const auto& e) { return e.first.dot == 1; });
        if (succ.replace) {
          LR1ItemSet lowered;
          for (auto& [c, la] : kernel) {
            LR1ItemCore d = c;
            if (!d.transferred && d.stack_depth > 0) --d.stack_depth;
            auto [it, fresh] = lowered.try_emplace(d, la);
            if (!fresh) it->second.union_with(la);
          }
          kernel = std::move(lowered);
        }
        if (reuse) {
          succ.kernel_fingerprint = lr1_item_set_fingerprint(kernel);
          if (auto it = kernel_index.find(succ.kernel_fingerprint); it != kernel_index.end()) {
            for (std::uint32_t cand : it->second) {
              if (lr1_kernel_matches_closed_state(kernel, out.item_sets[cand])) {
                succ.existing = cand;
                break;
              }
            }
          }
        }
        if (!succ.existing) {
          succ.closed = lr1_closure(std::move(kernel), g, suffix, use_cache);
          meter.charge(item_bytes * succ.closed.size(), states_before);
          succ.fingerprint = lr1_item_set_fingerprint(succ.closed);
        }
        list.push_back(std::move(succ));
      }
      return list;
    };
    std::vector<std::vector<Successor>> expanded = detail::map_rows<std::vector<Successor>>(frontier.size(), 2, expand);
    const auto t1 = clock::now();
    std::vector<std::uint32_t> next;
    for (std::size_t f = 0; f < frontier.size(); ++f) {
      const std::uint32_t source = frontier[f];
      for (Successor& succ : expanded[f]) {
        ++successors;
        meter.charge(item_budget::kBytesPerTransition, out.item_sets.size());
        std::uint32_t target;
        if (succ.existing) {
          target = *succ.existing;
          ++reuses;
          ++existing;
        } else {
          std::optional<std::uint32_t> found;
          auto& bucket = closed_index[succ.fingerprint];
          for (std::uint32_t cand : bucket) {
            if (out.item_sets[cand] == succ.closed) {
              found = cand;
              break;
            }
          }
          if (found) {
            target = *found;
            ++existing;
          } else {
            meter.charge(item_budget::kBytesPerState, out.item_sets.size());
            target = static_cast<std::uint32_t>(out.item_sets.size());
            out.item_sets.push_back(std::move(succ.closed));
            bucket.push_back(target);
            out.transitions.emplace_back();
            next.push_back(target);
            ++created;
          }
        }
        if (reuse) {
          auto& list = kernel_index[succ.kernel_fingerprint];
          if (std::find(list.begin(), list.end(), target) == list.end()) list.push_back(target);
        }
        out.transitions[source][succ.symbol] = Transition{target, succ.replace, false};
      }
    }
    const auto t2 = clock::now();
    expand_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    intern_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    frontier = std::move(next);
  }
  if (prof) {
    const std::string line = fmt::format(
        "[kestrix/profile][lr1_item_sets] states={} successors={} preclosure_reuses={} existing_successors={} "
        "new_successors={} expand_ms={:.3f} intern_ms={:.3f} cached_emissions={}\n",
        out.item_sets.size(), successors, reuses, existing, created, expand_ms, intern_ms, use_cache);
    std::fputs(line.c_str(), stderr);
    meter.report("lr1", out.item_sets.size());
  }
  return out;
}

}  // namespace kestrix::glr::table
