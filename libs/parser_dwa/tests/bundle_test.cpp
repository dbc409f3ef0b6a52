// Template bundles: for every label word, the bundle's weight is the union
// of the weights of exactly the terminals whose template DFA accepts it;
// checked over real grammars' templates against that definition, variant
// against variant, and on the small shapes where numbering and edge weights
// are easy to see.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "kestrix/base/testing/scoped_env.h"

// The grammar-analysis header before the table headers (see the parser header).
#include "kestrix/glr/analysis/analyzed_grammar.h"
#include "kestrix/glr/table/glr_table.h"
#include "kestrix/parser_dwa/stack_labels.h"
#include "kestrix/parser_dwa/templates/bundle_determinize.h"
#include "kestrix/parser_dwa/templates/characterize.h"
#include "kestrix/parser_dwa/templates/compile_bundle.h"
#include "kestrix/parser_dwa/templates/compile_dfa.h"
#include "kestrix/parser_dwa/templates/subset_union.h"
#include "tests/table/grammar_fixture.h"

namespace kestrix::parser_dwa::templates {
namespace {

using finite_automata::DFA;
using weight::U32RangeSet;
using weight::Weight;
using weighted_automata::DWA;
using weighted_automata::NWA;
using Word = std::vector<std::int32_t>;

using base::testing::ScopedEnv;

// Token `token` of TSID 0: a single-TSID weight.
Weight tok(std::uint32_t token) { return Weight::from_token_set_for_tsid(0, U32RangeSet::single(token, token)); }
// Token `token` of TSIDs 0 and 1: a weight of one two-TSID range.
Weight wide(std::uint32_t token) { return Weight::from_uniform({0, 1}, U32RangeSet::single(token, token)); }

// The words of a DFA, as a chain of labels.
DFA chain_dfa(const std::vector<Word>& words) {
  DFA d;
  for (const Word& w : words) {
    std::uint32_t s = d.start_state;
    for (std::int32_t l : w) {
      auto it = d.states[s].transitions.find(l);
      if (it != d.states[s].transitions.end()) {
        s = it->second;
      } else {
        const std::uint32_t t = d.add_state();
        d.add_transition(s, l, t);
        s = t;
      }
    }
    d.states[s].is_accepting = true;
  }
  return d;
}

void collect_words(const DFA& d, std::uint32_t s, Word& prefix, std::set<Word>& words, std::set<Word>& prefixes) {
  prefixes.insert(prefix);
  if (d.states[s].is_accepting) words.insert(prefix);
  for (const auto& [l, t] : d.states[s].transitions) {
    prefix.push_back(l);
    collect_words(d, t, prefix, words, prefixes);
    prefix.pop_back();
  }
}

// The weight of a word in an NWA: over every path, the intersection of its
// edge weights and the final weight; the union of those.
Weight nwa_weight(const NWA& n, const Word& word) {
  std::vector<std::pair<std::uint32_t, Weight>> configs;
  const auto close = [&](std::vector<std::pair<std::uint32_t, Weight>> c) {
    for (std::size_t i = 0; i < c.size(); ++i) {
      for (const auto& [t, w] : n.states[c[i].first].epsilons) c.emplace_back(t, c[i].second.intersection(w));
    }
    return c;
  };
  for (std::uint32_t s : n.start_states) configs.emplace_back(s, Weight::all());
  configs = close(std::move(configs));
  for (std::int32_t l : word) {
    std::vector<std::pair<std::uint32_t, Weight>> next;
    for (const auto& [s, w] : configs) {
      auto it = n.states[s].transitions.find(l);
      if (it == n.states[s].transitions.end()) continue;
      for (const auto& [t, ew] : it->second) next.emplace_back(t, w.intersection(ew));
    }
    configs = close(std::move(next));
  }
  std::vector<Weight> ends;
  for (const auto& [s, w] : configs) {
    if (n.states[s].final_weight) ends.push_back(w.intersection(*n.states[s].final_weight));
  }
  return Weight::union_all(ends);
}

bool accepts(const DFA& d, const Word& word) {
  if (d.states.empty()) return false;
  std::uint32_t s = d.start_state;
  for (std::int32_t l : word) {
    auto it = d.states[s].transitions.find(l);
    if (it == d.states[s].transitions.end()) return false;
    s = it->second;
  }
  return d.states[s].is_accepting;
}

void expect_same_dwa(const DWA& a, const DWA& b, const std::string& where) {
  EXPECT_EQ(a.start_state, b.start_state) << where;
  EXPECT_TRUE(a.states == b.states) << where << "\n" << a.debug_string() << "\n" << b.debug_string();
}

void expect_same_nwa(const NWA& a, const NWA& b, const std::string& where) {
  ASSERT_EQ(a.states.size(), b.states.size()) << where;
  EXPECT_EQ(a.start_states, b.start_states) << where;
  for (std::size_t s = 0; s < a.states.size(); ++s) {
    EXPECT_EQ(a.states[s].final_weight, b.states[s].final_weight) << where << " state " << s;
    EXPECT_EQ(a.states[s].transitions, b.states[s].transitions) << where << " state " << s;
    EXPECT_EQ(a.states[s].epsilons, b.states[s].epsilons) << where << " state " << s;
  }
}

// Every construction gives the same automaton for a list of groups.
void expect_variants_agree(std::span<const BundleGroup> groups, const std::string& where) {
  const DWA general = determinize_bundle_groups_general(groups);
  expect_same_dwa(determinize_bundle_groups_profiled(groups).first, general, where + " profiled");
  if (groups.empty() || groups.size() > 8) {
    EXPECT_FALSE(determinize_bundle_groups_serial_small_fixed_nwa(groups).has_value()) << where;
    return;
  }
  expect_same_dwa(determinize_bundle_groups_serial_small_fixed(groups), general, where + " fixed key");
  expect_same_dwa(determinize_bundle_groups_serial_small(groups), general, where + " subset weights");
  expect_same_dwa(determinize_bundle_groups_parallel_small(groups), general, where + " parallel");
  const auto nwa = determinize_bundle_groups_serial_small_fixed_nwa(groups);
  ASSERT_TRUE(nwa.has_value()) << where;
  expect_same_nwa(*nwa, dwa_to_nwa(general), where + " fixed NWA");
}

struct GrammarCase {
  const char* name;
  std::vector<std::string> productions;
};

// Families over every terminal of the grammar: distinct single-TSID weights,
// weights shared by pairs of terminals (so groups are unions), wide weights
// (no single-TSID entries), and weights where some terminals have none.
std::vector<TemplateFamily> families_for(std::uint32_t terminals) {
  std::vector<TemplateFamily> families(5);
  for (std::uint32_t t = 0; t < terminals; ++t) {
    families[0][t] = tok(t);
    families[1][t] = tok(t / 2);
    families[2][t] = wide(t % 3);
    families[3][t] = t % 2 == 0 ? Weight::empty() : wide(t);
    families[4][t] = t % 3 == 0 ? tok(7) : tok(t % 2);
  }
  return families;
}

TEST(TemplateBundles, GiveEachWordTheUnionOfItsTerminalsWeights) {
  const std::vector<GrammarCase> grammars = {
      {"arithmetic", {"E : E + T", "E : T", "T : T * F", "T : F", "F : ( E )", "F : id"}},
      {"reduce_reduce", {"S : A", "S : B", "A : x", "B : x", "A : A y", "B : B z"}},
      {"json_like",
       {"V : { M }", "V : { }", "V : [ L ]", "V : [ ]", "V : s", "V : n", "M : M , P", "M : P", "P : s : V",
        "L : L , V", "L : V"}},
      {"optional_tail", {"S : a B c", "B : B b", "B : d", "B :", "S : a c c"}},
  };
  for (const GrammarCase& c : grammars) {
    const auto named = glr::testing::make_grammar(c.productions);
    const auto g = glr::analysis::AnalyzedGrammar::from_grammar_def(named.def);
    const auto t = glr::table::GLRTable::build_with_default_construction(g, glr::table::GlrTableConstruction::Lalr);
    const auto chars = try_characterize_terminals(t);
    ASSERT_TRUE(chars.ok()) << c.name << ": " << chars.error();
    const Templates templates = Templates::from_characterizations(chars.value());
    std::set<Word> words;
    std::set<Word> prefixes;
    for (const auto& [term, dfa] : templates.dfas) {
      Word w;
      collect_words(dfa, dfa.start_state, w, words, prefixes);
    }
    std::vector<TemplateFamily> families = families_for(t.num_terminals);
    // A family of one terminal takes the skeleton.
    families.push_back({{1, tok(3)}});
    const auto plan = plan_bundle_group_dfa_cache(templates, families);
    const BundleGroupDfaCache cache = build_bundle_group_dfa_cache_from_plan(templates, plan);
    for (std::size_t f = 0; f < families.size(); ++f) {
      const TemplateFamily& family = families[f];
      const std::string where = fmt::format("{} family {}", c.name, f);
      const NWA plain = build_bundle_with_group_cache(templates, family, nullptr);
      const NWA cached = build_bundle_with_group_cache(templates, family, &cache);
      const auto [profiled, profile] = build_bundle_profiled(templates, family);
      EXPECT_EQ(profile.terminals, family.size()) << where;
      EXPECT_EQ(profile.result_nwa_states, profiled.states.size()) << where;
      for (const Word& w : prefixes) {
        std::vector<Weight> expected_parts;
        for (const auto& [term, weight] : family) {
          if (accepts(templates.dfas.at(term), w)) expected_parts.push_back(weight);
        }
        const Weight expected = Weight::union_all(expected_parts);
        const std::string at = fmt::format("{} word {}", where, w);
        EXPECT_EQ(nwa_weight(plain, w), expected) << at;
        EXPECT_EQ(nwa_weight(cached, w), expected) << at;
        EXPECT_EQ(nwa_weight(profiled, w), expected) << at;
      }
      // The determinisation variants agree on the family's own group list,
      // and on the ungrouped list (one group per terminal) when it is small.
      std::vector<BundleGroup> groups;
      std::vector<BundleGroup> ungrouped;
      std::vector<std::unique_ptr<DFA>> unions;
      for (const WeightGroup& wg : group_terminals_by_weight(templates, family)) {
        std::vector<const DFA*> dfas;
        for (std::uint32_t term : wg.terminals) dfas.push_back(&templates.dfas.at(term));
        groups.push_back({wg.weight, BundleGroupDfa::owned(union_unweighted_dfas(dfas))});
        for (std::uint32_t term : wg.terminals) {
          ungrouped.push_back({wg.weight, BundleGroupDfa::borrowed(templates.dfas.at(term))});
        }
      }
      expect_variants_agree(groups, where + " grouped");
      expect_variants_agree(ungrouped, where + " ungrouped");
    }
  }
}

TEST(TemplateBundles, ExperimentSwitchesAndMinimisationKeepTheWeights) {
  const auto named = glr::testing::make_grammar({"E : E + T", "E : T", "T : T * F", "T : F", "F : ( E )", "F : id"});
  const auto g = glr::analysis::AnalyzedGrammar::from_grammar_def(named.def);
  const auto t = glr::table::GLRTable::build_with_default_construction(g, glr::table::GlrTableConstruction::Lalr);
  const Templates templates = Templates::from_characterizations(try_characterize_terminals(t).value());
  const TemplateFamily family = families_for(t.num_terminals)[4];
  const NWA reference = build_bundle_with_group_cache(templates, family, nullptr);
  std::set<Word> words;
  std::set<Word> prefixes;
  for (const auto& [term, dfa] : templates.dfas) {
    Word w;
    collect_words(dfa, dfa.start_state, w, words, prefixes);
  }
  const std::vector<std::vector<std::pair<const char*, const char*>>> settings = {
      {{"KESTRIX_EXPERIMENT_SMALL_BUNDLE_FIXED_NWA", ""}},
      {{"KESTRIX_EXPERIMENT_SMALL_BUNDLE_FIXED_NWA", "1"}, {"KESTRIX_EXPERIMENT_SMALL_BUNDLE_UNGROUPED", "1"}},
      {{"KESTRIX_EXPERIMENT_SMALL_BUNDLE_FIXED_KEY", ""}},
      {{"KESTRIX_EXPERIMENT_SMALL_BUNDLE_SUBSET_WEIGHTS", "0"}},
      {{"KESTRIX_EXPERIMENT_PARALLEL_BUNDLE_DETERMINIZE", "1"}},
      {{"KESTRIX_TEMPLATE_BUNDLE_SUBSET_UNION_INDEX", "on"}},
      {{"KESTRIX_MINIMIZE_TEMPLATE_BUNDLES", "1"}},
  };
  for (const auto& setting : settings) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : setting) env.push_back(std::make_unique<ScopedEnv>(name, value));
    const NWA got = build_bundle_with_group_cache(templates, family, nullptr);
    for (const Word& w : prefixes) {
      EXPECT_EQ(nwa_weight(got, w), nwa_weight(reference, w)) << setting[0].first << " word " << fmt::format("{}", w);
    }
  }
}

TEST(BundleDeterminization, SmallShapes) {
  const Weight a = tok(1);
  const Weight b = tok(2);
  const std::int32_t push5 = push_label(5);
  struct Case {
    const char* name;
    std::vector<std::pair<Weight, std::vector<Word>>> groups;
    // Per state: final weight (empty: none), then (label, target, weight).
    std::vector<std::pair<Weight, std::vector<std::tuple<std::int32_t, std::uint32_t, Weight>>>> expected;
  };
  const std::vector<Case> cases = {
      {"no groups", {}, {{Weight::empty(), {}}}},
      {"one group", {{a, {{3, 4}, {3}}}}, {{Weight::empty(), {{3, 1, a}}}, {a, {{4, 2, a}}}, {a, {}}}},
      {"one group of empty weight", {{Weight::empty(), {{3}}}}, {{Weight::empty(), {}}}},
      {"same DFA twice", {{a, {{3}}}, {b, {{3}}}}, {{Weight::empty(), {{3, 1, a.union_with(b)}}}, {a.union_with(b), {}}}},
      {"shared first label, then apart",
       {{a, {{3, 4}}}, {b, {{3, 6}}}},
       {{Weight::empty(), {{3, 1, a.union_with(b)}}}, {Weight::empty(), {{4, 2, a}, {6, 3, b}}}, {a, {}}, {b, {}}}},
      {"a label only an empty group continues on", {{a, {{3}}}, {Weight::empty(), {{4}}}}, {{Weight::empty(), {{3, 1, a}}}, {a, {}}}},
      {"push targets numbered first", {{a, {{7}, {push5}}}}, {{Weight::empty(), {{push5, 1, a}, {7, 2, a}}}, {a, {}}, {a, {}}}},
  };
  for (const Case& c : cases) {
    std::vector<BundleGroup> groups;
    for (const auto& [w, words] : c.groups) groups.push_back({w, BundleGroupDfa::owned(chain_dfa(words))});
    const DWA got = determinize_bundle_groups(groups);
    ASSERT_EQ(got.states.size(), c.expected.size()) << c.name << "\n" << got.debug_string();
    for (std::size_t s = 0; s < c.expected.size(); ++s) {
      const auto& [fw, edges] = c.expected[s];
      EXPECT_EQ(got.states[s].final_weight.has_value(), !fw.is_empty()) << c.name << " state " << s;
      if (got.states[s].final_weight) {
        EXPECT_EQ(*got.states[s].final_weight, fw) << c.name << " state " << s;
      }
      const auto& row = got.states[s].transitions.read();
      ASSERT_EQ(row.size(), edges.size()) << c.name << " state " << s;
      for (std::size_t e = 0; e < edges.size(); ++e) {
        EXPECT_EQ(row.entries()[e].label, std::get<0>(edges[e])) << c.name << " state " << s;
        EXPECT_EQ(row.entries()[e].target, std::get<1>(edges[e])) << c.name << " state " << s;
        EXPECT_EQ(row.entries()[e].weight, std::get<2>(edges[e])) << c.name << " state " << s;
      }
    }
    expect_variants_agree(groups, c.name);
  }
  // Twelve groups: past the small variants, the NWA variant declines.
  std::vector<BundleGroup> many;
  for (std::uint32_t g = 0; g < 12; ++g) many.push_back({tok(g), BundleGroupDfa::owned(chain_dfa({{3, static_cast<std::int32_t>(g)}}))});
  expect_variants_agree(many, "twelve groups");
  const DWA twelve = determinize_bundle_groups(many);
  std::vector<Weight> all(12);
  for (std::uint32_t g = 0; g < 12; ++g) all[g] = tok(g);
  EXPECT_EQ(twelve.eval_word(Word{3}), Weight::empty());
  EXPECT_EQ(twelve.states[0].transitions.read().find(3)->weight, Weight::union_all(all));
  EXPECT_EQ(twelve.eval_word(Word{3, 11}), tok(11));
}

TEST(BundleDeterminization, ProfileCountsRunsAndCacheProbes) {
  // Groups {3 4}, {3 4} and {3 5}: the runs on 3 (all three groups, a miss
  // on the empty cache), on 4 (groups 0 and 1: a miss) and on 5 (one group).
  std::vector<BundleGroup> groups;
  groups.push_back({tok(1), BundleGroupDfa::owned(chain_dfa({{3, 4}}))});
  groups.push_back({tok(2), BundleGroupDfa::owned(chain_dfa({{3, 4}}))});
  groups.push_back({tok(3), BundleGroupDfa::owned(chain_dfa({{3, 5}}))});
  const auto [dwa, p] = determinize_bundle_groups_profiled(groups);
  EXPECT_EQ(p.det_states, 4u);
  EXPECT_EQ(p.det_labels, 3u);
  EXPECT_EQ(p.det_transitions, 3u);
  EXPECT_EQ(p.det_edge_subset_total, 6u);
  EXPECT_EQ(p.det_edge_subset_max, 3u);
  EXPECT_EQ(p.det_edge_cache_hits + p.det_edge_cache_misses, 3u);
  EXPECT_EQ(p.det_edge_cache_hits, 0u);
  const auto [empty, zeros] = determinize_bundle_groups_profiled({});
  EXPECT_EQ(empty.states.size(), 1u);
  EXPECT_EQ(zeros.det_states, 0u);
}

TEST(SubsetUnions, CacheAndIndexGiveTheUnion) {
  std::vector<Weight> weights;
  for (std::uint32_t g = 0; g < 20; ++g) weights.push_back(g % 2 == 0 ? tok(g) : wide(g));
  const SubsetUnionIndex index = SubsetUnionIndex::create(weights);
  EXPECT_EQ(index.leaf_count, 32u);
  EXPECT_EQ(index.blocks.size(), 3u);
  EXPECT_EQ(index.blocks[2].size(), 16u);  // the last block holds 4 weights
  EXPECT_EQ(index.tree[1], Weight::union_all(weights));
  const std::vector<std::vector<std::size_t>> subsets = {
      {},         {4},          {0, 1},       {0, 2, 4, 6, 8, 10, 12, 14}, {3, 4, 5, 6, 7, 8, 9, 10, 11, 19},
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, {1, 9, 17, 18, 19, 2, 3, 4}};
  for (const bool with_index : {false, true}) {
    SubsetUnionCache cache;
    for (std::vector<std::size_t> members : subsets) {
      std::sort(members.begin(), members.end());
      GroupBitset key(weights.size());
      std::vector<Weight> parts;
      for (std::size_t m : members) {
        key.set(m);
        parts.push_back(weights[m]);
      }
      const Weight got = cached_subset_union(cache, key, members, weights, with_index ? &index : nullptr, std::nullopt);
      EXPECT_EQ(got, Weight::union_all(parts)) << fmt::format("{} index {}", members, with_index);
      EXPECT_EQ(cache.contains(key), members.size() >= 2) << fmt::format("{}", members);
    }
  }
  // A second request is answered from the cache: a planted entry proves it.
  SubsetUnionCache cache;
  GroupBitset key(weights.size());
  key.set(0);
  key.set(2);
  const std::vector<std::size_t> members = {0, 2};
  cache.emplace(key, tok(99));
  EXPECT_EQ(cached_subset_union(cache, key, members, weights, nullptr, std::nullopt), tok(99));
  // Single-TSID entries.
  std::vector<Weight> singles = {tok(1), tok(2), Weight::from_token_set_for_tsid(5, U32RangeSet::single(3, 3))};
  std::vector<std::pair<std::uint32_t, weight::TokenSet>> entries;
  for (const Weight& w : singles) entries.push_back(*w.single_tsid_shared_entry());
  GroupBitset all3(3);
  for (std::size_t g = 0; g < 3; ++g) all3.set(g);
  SubsetUnionCache c3;
  const std::vector<std::size_t> m3 = {0, 1, 2};
  EXPECT_EQ(cached_subset_union(c3, all3, m3, singles, nullptr, std::span<const std::pair<std::uint32_t, weight::TokenSet>>(entries)),
            Weight::union_all(singles));
}

TEST(SubsetUnions, IndexSwitchReadsTrueWords) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {" Yes ", true}, {"1", true}, {"ON", true}, {"true", true}, {"2", false}, {"enabled", false}, {"", false}};
  for (const auto& [value, on] : cases) {
    ScopedEnv env("KESTRIX_TEMPLATE_BUNDLE_SUBSET_UNION_INDEX", value);
    EXPECT_EQ(template_bundle_subset_union_index_enabled(), on) << "'" << value << "'";
  }
  ::unsetenv("KESTRIX_TEMPLATE_BUNDLE_SUBSET_UNION_INDEX");
  EXPECT_FALSE(template_bundle_subset_union_index_enabled());
}

TEST(SubsetUnions, AutomatonConversions) {
  const DFA just_a = chain_dfa({{1}});
  const DFA a_or_b = chain_dfa({{1}, {2}});
  const DFA* both[] = {&just_a, &a_or_b};
  const DFA u = union_unweighted_dfas(both);
  EXPECT_EQ(u.states.size(), 2u);
  EXPECT_TRUE(accepts(u, {1}));
  EXPECT_TRUE(accepts(u, {2}));
  EXPECT_FALSE(accepts(u, {}));
  const DFA none = union_unweighted_dfas({});
  EXPECT_FALSE(accepts(none, {}));
  EXPECT_EQ(none.num_transitions(), 0u);

  const NWA one = dwa_to_nwa(DWA::with_start_state());
  EXPECT_EQ(one.states.size(), 1u);
  EXPECT_EQ(one.start_states, std::vector<std::uint32_t>{0});
  EXPECT_FALSE(one.states[0].final_weight.has_value());
  EXPECT_TRUE(one.states[0].transitions.empty());

  // A skeleton keeps its structure and non-final states, with the weight put in.
  const NWA skeleton = dfa_to_nwa_skeleton(chain_dfa({{3, push_label(2)}, {4}}));
  const NWA w = instantiate_weighted_nwa_from_skeleton(skeleton, tok(6));
  ASSERT_EQ(w.states.size(), skeleton.states.size());
  for (std::size_t s = 0; s < w.states.size(); ++s) {
    EXPECT_EQ(w.states[s].final_weight.has_value(), skeleton.states[s].final_weight.has_value());
    if (w.states[s].final_weight) {
      EXPECT_EQ(*w.states[s].final_weight, tok(6));
    }
    EXPECT_EQ(w.states[s].transitions.size(), skeleton.states[s].transitions.size());
    for (const auto& [label, edges] : w.states[s].transitions) {
      for (const auto& [target, weight] : edges) EXPECT_EQ(weight, tok(6));
    }
  }
  EXPECT_EQ(nwa_weight(w, {3, push_label(2)}), tok(6));
  EXPECT_EQ(nwa_weight(w, {3}), Weight::empty());
}

TEST(BundleFrontEnd, GroupsPlansAndShortcuts) {
  Templates templates;
  for (std::uint32_t t : {3u, 5u, 9u, 11u}) templates.dfas[t] = chain_dfa({{static_cast<std::int32_t>(t)}});
  templates.skeletons[5] = dfa_to_nwa_skeleton(templates.dfas[5]);
  const Weight w1 = tok(1);
  const Weight w2 = tok(2);
  // 3 and 9 share a weight, 5 has its own, 11's is empty, 4 has no DFA.
  const auto groups = group_terminals_by_weight(templates, {{3, w1}, {4, w1}, {5, w2}, {9, w1}, {11, Weight::empty()}});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].terminals, (std::vector<std::uint32_t>{3, 9}));
  EXPECT_EQ(groups[0].weight, w1);
  EXPECT_EQ(groups[1].terminals, (std::vector<std::uint32_t>{5}));

  // One terminal: the skeleton with the weight; the empty bundle without a
  // skeleton or weight.
  const auto single = build_single_terminal_bundle(templates, {{5, w2}});
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(nwa_weight(*single, {5}), w2);
  for (const TemplateFamily& f : {TemplateFamily{{3, w1}}, TemplateFamily{{5, Weight::empty()}}}) {
    const auto e = build_single_terminal_bundle(templates, f);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->states.size(), 1u);
    EXPECT_FALSE(e->states[0].final_weight.has_value());
    EXPECT_TRUE(e->states[0].transitions.empty());
  }
  EXPECT_FALSE(build_single_terminal_bundle(templates, {{3, w1}, {5, w2}}).has_value());
  // No groups at all: the one-state bundle.
  const NWA nothing = build_bundle_with_group_cache(templates, {{3, Weight::empty()}, {4, w1}}, nullptr);
  EXPECT_EQ(nothing.states.size(), 1u);

  // [3, 9] in two families, [3, 9, 11] in one: only [3, 9] is planned.
  const std::vector<TemplateFamily> families = {
      {{3, w1}, {5, w2}, {9, w1}}, {{3, w2}, {9, w2}}, {{3, w1}, {9, w1}, {11, w1}}};
  const auto plan = plan_bundle_group_dfa_cache(templates, families);
  EXPECT_EQ(plan.groups, (std::vector<std::vector<std::uint32_t>>{{3, 9}}));
  EXPECT_EQ(plan.multi_group_occurrences, 3u);
  EXPECT_EQ(plan.repeated_groups, 1u);
  EXPECT_EQ(plan.repeated_occurrences, 2u);
  EXPECT_EQ(plan.repeated_terminal_occurrences, 4u);
  EXPECT_EQ(plan.max_repeated_group_terminals, 2u);
  for (const bool serial : {false, true}) {
    std::optional<ScopedEnv> env;
    if (serial) env.emplace("KESTRIX_DISABLE_MACRO_PARALLELISM", "1");
    const BundleGroupDfaCache cache = build_bundle_group_dfa_cache_from_plan(templates, plan);
    ASSERT_EQ(cache.size(), 1u);
    EXPECT_TRUE(accepts(*cache.at({3, 9}), {3}));
    EXPECT_TRUE(accepts(*cache.at({3, 9}), {9}));
    // A family whose group the cache lacks builds the union itself.
    const NWA built = build_bundle_with_group_cache(templates, families[2], &cache);
    EXPECT_EQ(nwa_weight(built, {11}), w1);
    EXPECT_EQ(nwa_weight(built, {3}), w1);
  }
}

TEST(BundleFrontEnd, MinimisationSwitchIsExactlyOne) {
  Templates templates;
  for (std::uint32_t t : {1u, 2u, 3u}) templates.dfas[t] = chain_dfa({{static_cast<std::int32_t>(t), 7}});
  const TemplateFamily two_groups = {{1, tok(1)}, {2, tok(1)}, {3, tok(2)}};
  const std::vector<std::pair<const char*, bool>> cases = {{"1", true}, {" 1", false}, {"true", false}, {"yes", false}};
  for (const auto& [value, on] : cases) {
    ScopedEnv env("KESTRIX_MINIMIZE_TEMPLATE_BUNDLES", value);
    EXPECT_EQ(template_bundle_minimize_enabled(), on) << value;
    const auto [nwa, profile] = build_bundle_profiled(templates, two_groups);
    EXPECT_EQ(profile.minimize_skipped, !on) << value;
    EXPECT_EQ(profile.weight_groups, 2u);
    EXPECT_EQ(profile.single_tsid_weights, 2u);
    // Minimised, the two paths through 7 share their last state.
    EXPECT_EQ(profile.result_dwa_states, on ? 3u : 5u) << value;
    EXPECT_EQ(nwa_weight(nwa, {1, 7}), tok(1)) << value;
    EXPECT_EQ(nwa_weight(nwa, {3, 7}), tok(2)) << value;
  }
}

}  // namespace
}  // namespace kestrix::parser_dwa::templates
