// Null-production inlining: rewrites a rule list so that no production is
// empty while every nonterminal keeps exactly its non-empty strings.
//
// Phase 1 (compression) replaces each run of two or more adjacent nullable
// nonterminals by one optional wrapper W -> T | ε, where the tree node T
// derives the run's non-empty strings. Members of the tree are non-nullable
// copies X' of the run's nullable nonterminals. This keeps phase 2 in reach:
// a run of k optional items costs a linear number of productions instead of
// 2^k variants.
//
// Phase 2 (power set) emits every variant of every production that leaves
// out a subset of its nullable positions, drops empty variants and repeats.
// It is exponential in the nullable positions of one production, so a
// production with more than kMaxNullablePositions of them is refused as a
// resource limit (ordinary grammars with many separate optional items reach
// it).
//
// Tricky: the copy X' is entered in the copy map before its productions are
// built, so a recursion through X meets X'. Copies recurse through the
// productions of nullable nonterminals; that nesting is bounded by
// kMaxNullCopyDepth. The right-leaning chain of tree nodes is built with a
// loop, creating ids in the same order as the natural recursion would.
#include <chrono>
#include <cstdio>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/hash.h"
#include "kestrix/glr/analysis/analyzed_grammar.h"
#include "kestrix/glr/analysis/normalize.h"

namespace kestrix::glr::analysis {
namespace {

bool profiling() { return base::env_present("KESTRIX_PROFILE_COMPILE") || base::env_present("KESTRIX_PROFILE_COMPILE_SUMMARY"); }

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void profile_line(const char* stage, double ms, std::size_t before, std::size_t after, const std::string& fields) {
  const std::string line = fmt::format("[kestrix-profile] inline_null_productions stage={} ms={:.3f} rules_before={} rules_after={}{}\n",
                                       stage, ms, before, after, fields);
  std::fputs(line.c_str(), stderr);
}

struct TreeBuilder {
  const std::set<std::uint32_t>& nullable;
  const std::set<std::uint32_t>& productive;
  const std::map<std::uint32_t, std::vector<std::vector<Symbol>>>& by_lhs;
  std::map<std::uint32_t, std::uint32_t>& copies;
  std::uint32_t& next_fresh;
  std::vector<Rule>& emitted;
  std::size_t depth = 0;

  std::uint32_t fresh() {
    if (next_fresh == 0xFFFFFFFFu) base::fail_compilation_resource_limit("resource limit exceeded: nonterminal ids exhausted");
    return next_fresh++;
  }

  std::optional<Symbol> map_symbol(const Symbol& s) {
    if (s.is_terminal() || !nullable.contains(s.id)) return s;
    if (!productive.contains(s.id)) return std::nullopt;
    if (auto it = copies.find(s.id); it != copies.end()) return Symbol::nonterminal(it->second);
    auto prods = by_lhs.find(s.id);
    if (prods == by_lhs.end()) return std::nullopt;
    if (depth >= kMaxNullCopyDepth) {
      base::fail_compilation_resource_limit(fmt::format(
          "resource limit exceeded: null-production inlining nests deeper than {} nonterminals", kMaxNullCopyDepth));
    }
    ++depth;
    const std::uint32_t copy = fresh();
    copies[s.id] = copy;
    bool produced = false;
    for (const auto& alpha : prods->second) {
      if (alpha.empty()) continue;
      const bool all_nullable = std::all_of(alpha.begin(), alpha.end(), [&](const Symbol& x) {
        return x.is_nonterminal() && nullable.contains(x.id);
      });
      if (all_nullable) {
        if (auto z = build(alpha, 2)) {
          emitted.push_back(Rule{copy, {Symbol::nonterminal(*z)}});
          produced = true;
        }
      } else {
        emitted.push_back(Rule{copy, alpha});
        produced = true;
      }
    }
    --depth;
    if (!produced) {
      copies.erase(s.id);
      return std::nullopt;
    }
    return Symbol::nonterminal(copy);
  }

  // A node over one to m members: every non-empty subset, in mask order.
  std::uint32_t leaf(const std::vector<Symbol>& members) {
    const std::uint32_t t = fresh();
    const std::uint32_t masks = 1u << members.size();
    for (std::uint32_t v = 1; v < masks; ++v) {
      std::vector<Symbol> rhs;
      for (std::size_t j = 0; j < members.size(); ++j)
        if (v & (1u << j)) rhs.push_back(members[j]);
      emitted.push_back(Rule{t, std::move(rhs)});
    }
    return t;
  }

  std::optional<std::uint32_t> build(const std::vector<Symbol>& items, std::size_t fanout) {
    const std::size_t m = std::max<std::size_t>(fanout, 2);
    std::vector<Symbol> members;
    for (const Symbol& s : items)
      if (auto mapped = map_symbol(s)) members.push_back(*mapped);
    if (members.empty()) return std::nullopt;
    if (members.size() <= m) return leaf(members);
    // members x1..xk, k > m: unit(x1), then the node over x2..xk, then the
    // pair above them; the inner node splits the same way.
    std::vector<std::uint32_t> units;
    std::size_t at = 0;
    while (members.size() - at > m) {
      units.push_back(leaf({members[at]}));
      ++at;
    }
    std::uint32_t cur = leaf(std::vector<Symbol>(members.begin() + static_cast<std::ptrdiff_t>(at), members.end()));
    for (auto it = units.rbegin(); it != units.rend(); ++it) {
      cur = leaf({Symbol::nonterminal(*it), Symbol::nonterminal(cur)});
    }
    return cur;
  }
};

std::vector<Rule> compress_nullable_runs(const std::vector<Rule>& rules, std::uint32_t count, bool prof) {
  const auto phase = std::chrono::steady_clock::now();
  auto stage = phase;
  const auto stage_done = [&](const char* name, std::size_t after, const std::string& fields) {
    if (!prof) return;
    profile_line(name, ms_since(stage), rules.size(), after, fields);
    stage = std::chrono::steady_clock::now();
  };
  const auto nullable = compute_nullable(rules, count);
  stage_done("compress_compute_nullable", rules.size(), fmt::format(" nullable_count={}", nullable.size()));
  if (nullable.empty()) {
    if (prof) {
      profile_line("compress_nullable_runs_with_optional_tree", ms_since(phase), rules.size(), rules.size(),
                   fmt::format(" nullable_count=0 run_count=0 max_run_len=0 output_rules={} shortcut=nullable_empty",
                               rules.size()));
    }
    return rules;
  }
  std::size_t run_count = 0;
  std::size_t max_run_len = 0;
  for (const Rule& r : rules) {
    for (const auto& [s, e] : find_nullable_runs(r.rhs, nullable)) {
      ++run_count;
      max_run_len = std::max(max_run_len, e - s + 1);
    }
  }
  const std::string runs = fmt::format(" nullable_count={} run_count={} max_run_len={}", nullable.size(), run_count,
                                       max_run_len);
  stage_done("compress_run_scan", rules.size(), runs);
  if (run_count == 0) {
    if (prof) {
      profile_line("compress_nullable_runs_with_optional_tree", ms_since(phase), rules.size(), rules.size(),
                   fmt::format(" nullable_count={} run_count=0 max_run_len=0 output_rules={} shortcut=no_runs",
                               nullable.size(), rules.size()));
    }
    return rules;
  }
  const auto productive = compute_nonempty_productive(rules, count);
  stage_done("compress_compute_nonempty_productive", rules.size(),
             runs + fmt::format(" nonempty_productive_count={}", productive.size()));
  std::map<std::uint32_t, std::vector<std::vector<Symbol>>> by_lhs;
  for (const Rule& r : rules) by_lhs[r.lhs].push_back(r.rhs);
  stage_done("compress_build_by_lhs", rules.size(), runs + fmt::format(" lhs_count={}", by_lhs.size()));
  std::uint32_t next_fresh = nonterminal_id_bound(rules);
  std::map<std::uint32_t, std::uint32_t> copies;
  std::vector<Rule> emitted;
  TreeBuilder tb{nullable, productive, by_lhs, copies, next_fresh, emitted};
  for (const Rule& r : rules) {
    const auto rule_runs = find_nullable_runs(r.rhs, nullable);
    if (rule_runs.empty()) {
      emitted.push_back(r);
      continue;
    }
    std::vector<Symbol> work = r.rhs;
    for (auto it = rule_runs.rbegin(); it != rule_runs.rend(); ++it) {
      const auto [start, end] = *it;
      const auto first = work.begin() + static_cast<std::ptrdiff_t>(start);
      const auto last = work.begin() + static_cast<std::ptrdiff_t>(end) + 1;
      const std::vector<Symbol> run(first, last);
      work.erase(first, last);
      if (auto t = tb.build(run, 2)) {
        const std::uint32_t w = tb.fresh();
        emitted.push_back(Rule{w, {Symbol::nonterminal(*t)}});
        emitted.push_back(Rule{w, {}});
        work.insert(work.begin() + static_cast<std::ptrdiff_t>(start), Symbol::nonterminal(w));
      }
    }
    emitted.push_back(Rule{r.lhs, std::move(work)});
  }
  stage_done("compress_tree_build_and_emit", emitted.size(),
             runs + fmt::format(" output_rules={} fresh_nt_upper_bound={}", emitted.size(), next_fresh));
  const std::size_t emitted_count = emitted.size();
  dedup_rules(emitted);
  if (prof) {
    profile_line("compress_final_dedup_rules", ms_since(stage), emitted_count, emitted.size(),
                 runs + fmt::format(" output_rules={}", emitted.size()));
    profile_line("compress_nullable_runs_with_optional_tree", ms_since(phase), rules.size(), emitted.size(),
                 runs + fmt::format(" output_rules={}", emitted.size()));
  }
  return emitted;
}

struct RuleHash {
  std::size_t operator()(const Rule& r) const {
    base::WordHasher h;
    h.add(r.lhs).add(r.rhs.size());
    for (const Symbol& s : r.rhs) h.add((static_cast<std::uint64_t>(s.kind) << 32) | s.id);
    return static_cast<std::size_t>(h.finish());
  }
};

std::vector<Rule> power_set_expand(const std::vector<Rule>& pre, bool prof) {
  const auto phase = std::chrono::steady_clock::now();
  const std::uint32_t count = nonterminal_id_bound(pre);
  const auto nullable = compute_nullable(pre, count);
  if (prof) {
    profile_line("exhaustive_compute_nullable", ms_since(phase), pre.size(), pre.size(),
                 fmt::format(" nullable_count={}", nullable.size()));
  }
  if (nullable.empty()) {
    if (prof) {
      profile_line("inline_null_productions_exhaustive", ms_since(phase), pre.size(), pre.size(),
                   fmt::format(" nullable_count=0 scanned_rules=0 total_nullable_positions=0 max_nullable_positions=0 "
                               "output_rules={} shortcut=nullable_empty",
                               pre.size()));
    }
    return pre;
  }
  const auto positions_of = [&](const Rule& r) {
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < r.rhs.size(); ++i)
      if (r.rhs[i].is_nonterminal() && nullable.contains(r.rhs[i].id)) positions.push_back(i);
    return positions;
  };
  // With profiling on, every rule's positions are found first so that the
  // scan line comes out before a refusal; the result is the same either way.
  std::size_t total_positions = 0;
  std::size_t max_positions = 0;
  std::string scan_fields;
  if (prof) {
    const auto scan = std::chrono::steady_clock::now();
    for (const Rule& r : pre) {
      const std::size_t n = positions_of(r).size();
      total_positions += n;
      max_positions = std::max(max_positions, n);
    }
    scan_fields = fmt::format(" nullable_count={} scanned_rules={} total_nullable_positions={} max_nullable_positions={}",
                              nullable.size(), pre.size(), total_positions, max_positions);
    profile_line("exhaustive_nullable_position_scan", ms_since(scan), pre.size(), pre.size(), scan_fields);
  }
  const auto emit = std::chrono::steady_clock::now();
  std::vector<Rule> out;
  absl::flat_hash_set<Rule, RuleHash> seen;
  for (const Rule& r : pre) {
    const std::vector<std::size_t> positions = positions_of(r);
    const std::size_t n = positions.size();
    if (n > kMaxNullablePositions) {
      base::fail_compilation_resource_limit(fmt::format(
          "resource limit exceeded: production for NT {} has {} nullable positions; refusing power-set", r.lhs, n));
    }
    std::vector<bool> is_pos(r.rhs.size(), false);
    for (std::size_t p : positions) is_pos[p] = true;
    for (std::uint32_t v = 0; v < (1u << n); ++v) {
      Rule variant{r.lhs, {}};
      std::size_t k = 0;
      for (std::size_t i = 0; i < r.rhs.size(); ++i) {
        if (!is_pos[i]) {
          variant.rhs.push_back(r.rhs[i]);
        } else {
          if (v & (1u << k)) variant.rhs.push_back(r.rhs[i]);
          ++k;
        }
      }
      if (variant.rhs.empty()) continue;
      if (seen.insert(variant).second) out.push_back(std::move(variant));
    }
  }
  if (prof) {
    const std::string fields = scan_fields + fmt::format(" output_rules={}", out.size());
    profile_line("exhaustive_powerset_emit_and_dedup", ms_since(emit), pre.size(), out.size(), fields);
    profile_line("inline_null_productions_exhaustive", ms_since(phase), pre.size(), out.size(), fields);
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> find_nullable_runs(const std::vector<Symbol>& rhs,
                                                                   const std::set<std::uint32_t>& nullable) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  std::size_t i = 0;
  while (i < rhs.size()) {
    if (!(rhs[i].is_nonterminal() && nullable.contains(rhs[i].id))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j + 1 < rhs.size() && rhs[j + 1].is_nonterminal() && nullable.contains(rhs[j + 1].id)) ++j;
    if (j > i) runs.emplace_back(i, j);
    i = j + 1;
  }
  return runs;
}

std::set<std::uint32_t> compute_nonempty_productive(const std::vector<Rule>& rules, std::uint32_t count) {
  std::set<std::uint32_t> productive;
  std::set<std::uint32_t> nonempty;
  // Each pass that changes something adds a member to one of two sets over
  // at most `count` ids, so the loop runs at most 2 * count + 1 passes.
  for (bool changed = true; changed;) {
    changed = false;
    for (const Rule& r : rules) {
      if (r.lhs >= count) continue;
      if (r.rhs.empty()) {
        changed |= productive.insert(r.lhs).second;
        continue;
      }
      bool all = true;
      bool has_nonempty = false;
      for (const Symbol& s : r.rhs) {
        if (s.is_terminal()) {
          has_nonempty = true;
        } else if (!productive.contains(s.id)) {
          all = false;
          break;
        } else if (nonempty.contains(s.id)) {
          has_nonempty = true;
        }
      }
      if (!all) continue;
      changed |= productive.insert(r.lhs).second;
      if (has_nonempty) changed |= nonempty.insert(r.lhs).second;
    }
  }
  return nonempty;
}

std::vector<Rule> inline_null_productions(const std::vector<Rule>& rules, std::uint32_t count) {
  const auto t0 = std::chrono::steady_clock::now();
  const std::vector<Rule> pre = compress_nullable_runs(rules, count, profiling());
  std::vector<Rule> out = power_set_expand(pre, profiling());
  if (profiling()) {
    profile_line("inline_null_productions", ms_since(t0), rules.size(), out.size(),
                 fmt::format(" preprocessed_rules={} output_rules={}", pre.size(), out.size()));
  }
  return out;
}

void replace_rules_with_resync(std::vector<Rule>& rules, std::uint32_t& count) {
  rules = inline_null_productions(rules, count);
  count = nonterminal_id_bound(rules);
}

void remove_unreachable_rules(std::vector<Rule>& rules, std::uint32_t start) {
  std::uint32_t m = start;
  for (const Rule& r : rules) {
    m = std::max(m, r.lhs);
    for (const Symbol& s : r.rhs)
      if (s.is_nonterminal()) m = std::max(m, s.id);
  }
  std::vector<std::vector<std::uint32_t>> by_lhs(static_cast<std::size_t>(m) + 1);
  for (std::uint32_t i = 0; i < rules.size(); ++i) by_lhs[rules[i].lhs].push_back(i);
  std::vector<bool> marked(static_cast<std::size_t>(m) + 1, false);
  std::vector<std::uint32_t> stack{start};
  while (!stack.empty()) {
    const std::uint32_t x = stack.back();
    stack.pop_back();
    if (marked[x]) continue;
    marked[x] = true;
    for (std::uint32_t r : by_lhs[x])
      for (const Symbol& s : rules[r].rhs)
        if (s.is_nonterminal() && !marked[s.id]) stack.push_back(s.id);
  }
  std::erase_if(rules, [&](const Rule& r) { return !marked[r.lhs]; });
}

void normalize_dynamic_glr_grammar(std::vector<Rule>& rules, std::uint32_t start) {
  rules = inline_null_productions(rules, nonterminal_id_bound(rules));
  remove_unit_cycles(rules, start);
  remove_unreachable_rules(rules, start);
  dedup_rules(rules);
}

}  // namespace kestrix::glr::analysis
