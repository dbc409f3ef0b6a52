#include "kestrix/parser_dwa/templates/compile_dfa.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/parallel_map.h"
#include "kestrix/parser_dwa/templates/settings.h"
#include "kestrix/finite_automata/determinize.h"
#include "kestrix/finite_automata/minimize.h"
#include "kestrix/parser_dwa/stack_labels.h"
#include "kestrix/parser_dwa/templates/mismatch.h"

namespace kestrix::parser_dwa::templates {

namespace {

using finite_automata::DFA;
using finite_automata::NFA;

void add_matcher_edges(NFA& nfa, std::uint32_t from, const StackMatcher& m, std::uint32_t to) {
  if (std::holds_alternative<match::Any>(m)) {
    nfa.add_transition(from, kDefaultLabel, to);
  } else if (const auto* s = std::get_if<match::State>(&m)) {
    nfa.add_transition(from, pop_label(s->state), to);
  } else {
    for (std::uint32_t x : std::get<match::States>(m).states) nfa.add_transition(from, pop_label(x), to);
  }
}

void add_pop_pattern_path(NFA& nfa, std::uint32_t from, std::span<const StackMatcher> pop, std::uint32_t to) {
  if (pop.empty()) {
    nfa.add_epsilon(from, to);
    return;
  }
  std::uint32_t current = from;
  for (std::size_t i = 0; i < pop.size(); ++i) {
    const std::uint32_t target = i + 1 == pop.size() ? to : nfa.add_state();
    add_matcher_edges(nfa, current, pop[i], target);
    current = target;
  }
}

// Per compile: the sharing tables of push suffixes and DEFAULT chains.
struct Builder {
  NFA nfa = NFA::empty();
  std::uint32_t final_state = 0;
  std::map<std::uint32_t, std::uint32_t> nt_state;
  std::map<std::vector<std::uint32_t>, std::uint32_t> push_sequences;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> push_edges;
  std::set<std::tuple<std::uint32_t, PopPattern, std::vector<std::uint32_t>>> escapes_seen;
  // Per target nonterminal: element i reaches its state through i + 1
  // DEFAULT edges, shared by every reduction into it.
  std::map<std::uint32_t, std::vector<std::uint32_t>> pop_chains;

  void add_reduce_path(std::uint32_t from, const PopPattern& pop, std::uint32_t k) {
    const std::uint32_t to = nt_state.at(k);
    const bool starts_with_state = !pop.empty() && std::holds_alternative<match::State>(pop[0]);
    bool rest_any = starts_with_state;
    for (std::size_t i = 1; rest_any && i < pop.size(); ++i) rest_any = std::holds_alternative<match::Any>(pop[i]);
    if (starts_with_state && pop.size() == 1) {
      nfa.add_transition(from, pop_label(std::get<match::State>(pop[0]).state), to);
    } else if (rest_any) {
      auto& chain = pop_chains[k];
      while (chain.size() < pop.size() - 1) {
        const std::uint32_t h = nfa.add_state();
        nfa.add_transition(h, kDefaultLabel, chain.empty() ? to : chain.back());
        chain.push_back(h);
      }
      nfa.add_transition(from, pop_label(std::get<match::State>(pop[0]).state), chain[pop.size() - 2]);
    } else {
      add_pop_pattern_path(nfa, from, pop, to);
    }
  }

  void add_escape_path(std::uint32_t from, const PopPattern& pop, const std::vector<std::uint32_t>& pushes) {
    if (!escapes_seen.emplace(from, pop, pushes).second) return;
    std::uint32_t entry;
    if (auto it = push_sequences.find(pushes); it != push_sequences.end()) {
      entry = it->second;
    } else {
      std::uint32_t t = final_state;
      for (auto p = pushes.rbegin(); p != pushes.rend(); ++p) {
        auto [e, fresh] = push_edges.try_emplace({t, *p}, 0);
        if (fresh) {
          const std::uint32_t h = nfa.add_state();
          nfa.add_transition(h, push_label(*p), t);
          e->second = h;
        }
        t = e->second;
      }
      push_sequences.emplace(pushes, t);
      entry = t;
    }
    add_pop_pattern_path(nfa, from, pop, entry);
  }
};

}  // namespace

NFA build_template_nfa(const TerminalCharacterization& c) {
  Builder b;
  const std::uint32_t start = b.nfa.add_state();
  b.nfa.start_states = {start};
  for (std::uint32_t nt : c.all_nts) b.nt_state.emplace(nt, b.nfa.add_state());
  b.final_state = b.nfa.add_state();
  b.nfa.states[b.final_state].is_accepting = true;
  for (const auto& e : c.escapes) b.add_escape_path(start, e.pop, e.pushes);
  for (const auto& r : c.reduces) {
    if (b.nt_state.contains(r.nonterminal)) b.add_reduce_path(start, r.pop, r.nonterminal);
  }
  for (const auto& e : c.nt_escapes) {
    if (auto it = b.nt_state.find(e.source_nonterminal); it != b.nt_state.end()) {
      b.add_escape_path(it->second, e.pop, e.pushes);
    }
  }
  for (const auto& r : c.nt_rereduces) {
    auto it = b.nt_state.find(r.source_nonterminal);
    if (it != b.nt_state.end() && b.nt_state.contains(r.target_nonterminal)) {
      b.add_reduce_path(it->second, r.pop, r.target_nonterminal);
    }
  }
  return std::move(b.nfa);
}

DFA compile_template_dfa(const TerminalCharacterization& c, bool skip_minimize, TemplateCompilationSample* sample) {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  const auto t0 = Clock::now();
  const NFA nfa = build_template_nfa(c);
  const auto t1 = Clock::now();
  DFA determinized = finite_automata::determinize(nfa);
  const bool validate = template_validation_enabled();
  if (validate) {
    if (auto w = find_nfa_dfa_language_mismatch(nfa, determinized)) {
      base::fail_internal_invariant(
          fmt::format("template determinization changed the NFA language; witness: {}", witness_text(*w)));
    }
  }
  const auto t2 = Clock::now();
  DFA result = skip_minimize ? determinized : finite_automata::minimize_acyclic(determinized);
  if (validate && !skip_minimize) {
    if (auto w = find_dfa_language_mismatch(determinized, result)) {
      base::fail_internal_invariant(
          fmt::format("template minimization changed the DFA language; witness: {}", witness_text(*w)));
    }
  }
  const auto t3 = Clock::now();
  if (sample != nullptr) {
    sample->build_nfa_ms = ms(t0, t1);
    sample->determinize_ms = ms(t1, t2);
    sample->minimize_ms = skip_minimize ? 0 : ms(t2, t3);
    sample->nfa_states = nfa.num_states();
    sample->nfa_transitions = 0;
    for (const auto& s : nfa.states) {
      sample->nfa_transitions += s.epsilons.size();
      for (const auto& [label, targets] : s.transitions) sample->nfa_transitions += targets.size();
    }
    sample->premin_dfa_states = determinized.num_states();
    sample->premin_dfa_transitions = determinized.num_transitions();
    sample->dfa_states = result.num_states();
    sample->dfa_transitions = result.num_transitions();
  }
  return result;
}

weighted_automata::NWA dfa_to_nwa_skeleton(const DFA& dfa) {
  weighted_automata::NWA nwa;
  nwa.states.resize(dfa.states.size());
  for (std::size_t i = 0; i < dfa.states.size(); ++i) {
    if (dfa.states[i].is_accepting) nwa.states[i].final_weight = weight::Weight();
    for (const auto& [x, t] : dfa.states[i].transitions) nwa.states[i].transitions[x].emplace_back(t, weight::Weight());
  }
  nwa.start_states = {dfa.start_state};
  return nwa;
}

Templates Templates::from_terminal_dfas(std::map<std::uint32_t, DFA> dfas) {
  Templates out;
  for (const auto& [t, dfa] : dfas) out.skeletons.emplace(t, dfa_to_nwa_skeleton(dfa));
  out.dfas = std::move(dfas);
  return out;
}

std::optional<Templates> Templates::from_direct_regular_table(const glr::table::GLRTable& table,
                                                              std::uint32_t num_terminals) {
  namespace act = glr::table::act;
  using glr::table::Action;
  std::vector<std::map<std::uint32_t, std::vector<std::uint32_t>>> shifts(num_terminals);
  bool accepted = true;
  for (std::uint32_t s = 0; s < table.action.size() && accepted; ++s) {
    table.action[s].for_each([&](std::uint32_t t, const Action& a) {
      if (!accepted || t >= num_terminals) return;
      auto& targets = shifts[t][s];
      if (const auto* sh = a.as<act::Shift>(); sh != nullptr && sh->replace) {
        targets.push_back(sh->target);
      } else if (const auto* ss = a.as<act::StackShifts>()) {
        for (const auto& e : ss->effects) {
          if (e.pop != 1 || e.pushes.size() != 1) {
            accepted = false;
            return;
          }
          targets.push_back(e.pushes[0]);
        }
      } else {
        accepted = false;
      }
    });
  }
  if (!accepted) return std::nullopt;
  Templates out;
  for (std::uint32_t t = 0; t < num_terminals; ++t) {
    DFA dfa;
    if (!shifts[t].empty()) {
      const std::uint32_t final_state = dfa.add_state();
      dfa.states[final_state].is_accepting = true;
      std::map<std::vector<std::uint32_t>, std::uint32_t> push_states;
      for (auto& [s, targets] : shifts[t]) {
        std::sort(targets.begin(), targets.end());
        targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
        auto [it, fresh] = push_states.try_emplace(targets, 0);
        if (fresh) {
          it->second = dfa.add_state();
          for (std::uint32_t x : targets) dfa.add_transition(it->second, push_label(x), final_state);
        }
        dfa.add_transition(0, pop_label(s), it->second);
      }
    }
    out.skeletons.emplace(t, dfa_to_nwa_skeleton(dfa));
    out.dfas.emplace(t, std::move(dfa));
  }
  return out;
}

void validate_template_quotient_representative(const TerminalCharacterization& c, const DFA& representative,
                                               std::uint32_t terminal) {
  if (!base::env_flag_enabled("KESTRIX_SKIP_TEMPLATE_MINIMIZE")) return;
  const DFA fresh = compile_template_dfa(c, false);
  if (auto w = find_dfa_language_mismatch(representative, fresh)) {
    base::fail_internal_invariant(fmt::format(
        "template minimization-skip mismatch for representative terminal {}; witness label path: {}", terminal,
        witness_text(*w)));
  }
}

Templates Templates::from_characterizations(const std::map<std::uint32_t, TerminalCharacterization>& chars,
                                            bool with_skeletons) {
  return from_characterizations_profiled(chars, with_skeletons).first;
}

std::pair<Templates, TemplateCompileProfile> Templates::from_characterizations_profiled(
    const std::map<std::uint32_t, TerminalCharacterization>& chars, bool with_skeletons) {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  const auto wall = Clock::now();
  TemplateCompileProfile profile;
  const bool skip_minimize = base::env_flag_enabled("KESTRIX_SKIP_TEMPLATE_MINIMIZE");
  profile.template_minimize_skipped = skip_minimize;
  std::map<TerminalCharacterization, std::vector<std::uint32_t>> groups;
  for (const auto& [t, c] : chars) groups[c].push_back(t);
  Templates out;
  // One compile per group, in parallel unless macro parallelism is off;
  // results in group order.
  std::vector<std::pair<const TerminalCharacterization*, const std::vector<std::uint32_t>*>> items;
  for (const auto& [c, members] : groups) items.emplace_back(&c, &members);
  const bool serial = macro_parallelism_disabled();
  std::vector<double> item_ms(items.size(), 0.0);
  std::vector<TemplateCompilationSample> samples(items.size());
  auto compiled = base::parallel_map(items.size(), !serial, [&](std::size_t g) {
    DFA dfa = compile_template_dfa(*items[g].first, skip_minimize, &samples[g]);
    item_ms[g] = samples[g].build_nfa_ms + samples[g].determinize_ms + samples[g].minimize_ms;
    return dfa;
  });
  if (serial) report_macro_item_timings("template_compile_characterizations", item_ms);
  profile.unique_characterizations = items.size();
  profile.template_quotient_hits = chars.size() > items.size() ? chars.size() - items.size() : 0;
  const auto fanout_start = Clock::now();
  double compile_total = 0;
  for (std::size_t g = 0; g < items.size(); ++g) {
    std::optional<weighted_automata::NWA> skeleton;
    if (with_skeletons) skeleton = dfa_to_nwa_skeleton(compiled[g]);
    for (std::uint32_t t : *items[g].second) {
      out.dfas.emplace(t, compiled[g]);
      if (skeleton) out.skeletons.emplace(t, *skeleton);
    }
    const TemplateCompilationSample& x = samples[g];
    const std::size_t n = items[g].second->size();
    profile.build_nfa_ms += x.build_nfa_ms;
    profile.determinize_ms += x.determinize_ms;
    profile.minimize_ms += x.minimize_ms;
    compile_total += x.build_nfa_ms + x.determinize_ms + x.minimize_ms;
    profile.templated_terminals += n;
    profile.compiled_characterizations += 1;
    profile.max_characterization_multiplicity = std::max(profile.max_characterization_multiplicity, n);
    const std::pair<std::size_t, std::size_t*> sums[] = {
        {x.nfa_states, &profile.sum_nfa_states},
        {x.nfa_transitions, &profile.sum_nfa_transitions},
        {x.dfa_states, &profile.sum_dfa_states},
        {x.dfa_transitions, &profile.sum_dfa_transitions},
        {x.premin_dfa_states, &profile.sum_premin_dfa_states},
        {x.premin_dfa_transitions, &profile.sum_premin_dfa_transitions}};
    for (const auto& [value, sum] : sums) *sum += n * value;
    profile.max_nfa_states = std::max(profile.max_nfa_states, x.nfa_states);
    profile.max_nfa_transitions = std::max(profile.max_nfa_transitions, x.nfa_transitions);
    profile.max_dfa_states = std::max(profile.max_dfa_states, x.dfa_states);
    profile.max_dfa_transitions = std::max(profile.max_dfa_transitions, x.dfa_transitions);
    profile.max_premin_dfa_states = std::max(profile.max_premin_dfa_states, x.premin_dfa_states);
    profile.max_premin_dfa_transitions = std::max(profile.max_premin_dfa_transitions, x.premin_dfa_transitions);
  }
  const auto validation_start = Clock::now();
  profile.template_fanout_ms = ms(fanout_start, validation_start);
  if (template_validation_enabled()) {
    // Every member of a group carries its representative's DFA, and an
    // unminimised representative (minimisation skipped) has the language of
    // the minimised DFA of its characterisation.
    for (const auto& [c, members] : groups) {
      const std::uint32_t r = members.front();
      for (std::uint32_t t : members) {
        if (!(out.dfas.at(t) == out.dfas.at(r))) {
          base::fail_internal_invariant(
              fmt::format("template quotient fanout mismatch for terminal {} and representative {}", t, r));
        }
      }
      validate_template_quotient_representative(c, out.dfas.at(r), r);
    }
  }
  const auto end = Clock::now();
  profile.template_validation_ms = ms(validation_start, end);
  profile.template_total_ms = compile_total + profile.template_fanout_ms + profile.template_validation_ms;
  profile.template_wall_ms = ms(wall, end);
  return {std::move(out), profile};
}

}  // namespace kestrix::parser_dwa::templates
