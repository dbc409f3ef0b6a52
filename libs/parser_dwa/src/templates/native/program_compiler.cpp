// The native program compiler (see the header).
//
// The NFA: state 0 is the start, then one continuation state per
// nonterminal the characterisation names (ascending), then the accepting
// final state. An escape is a chain of pop matchers into a chain of pushes
// into the final state; a reduction to N is a chain of pop matchers into N's
// continuation state, from which N's own records go on. Pop chains below
// their first matcher and push chains are shared by suffix, so equal tails
// are built once.
//
// The fused determinisation reads DEFAULT as a fallback while it builds: a
// state label's successor set also takes the DEFAULT targets, and DEFAULT
// itself leads to the DEFAULT targets alone, so the result needs no later
// specialisation. Its work is charged to a budget proportional to the NFA
// (at least 4096 units); running out is no error, it selects the general
// route (determinise, minimise, specialise), which is bounded by the
// compile's resource limit instead.
//
// The reduction merges states bottom up by signature (acceptance, the class
// of the DEFAULT target, and the classes of the labelled targets). An edge
// into a dead class is dropped, except a state-label edge beside a live
// DEFAULT: that edge blocks the fallback for its symbol and must stay.
#include "kestrix/parser_dwa/templates/native/program_compiler.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/finite_automata/determinize.h"
#include "kestrix/finite_automata/minimize.h"
#include "kestrix/parser_dwa/stack_labels.h"
#include "kestrix/parser_dwa/templates/commit_split.h"
#include "kestrix/parser_dwa/templates/compile_dfa.h"
#include "kestrix/parser_dwa/templates/mismatch.h"
#include "kestrix/parser_dwa/templates/native/program_split.h"
#include "kestrix/parser_dwa/templates/settings.h"

namespace kestrix::parser_dwa::templates::native {

using finite_automata::DFA;
using finite_automata::NFA;

namespace {

constexpr std::uint32_t kMaxSymbol = 0x7ffffffd;
constexpr std::size_t kMaxStates = 0xfffffffe;

std::string reserved_symbol(std::uint32_t s) { return fmt::format("template stack symbol {} uses a reserved coordinate", s); }

class Builder {
 public:
  base::Result<void, std::string> init(const std::set<std::uint32_t>& nts) {
    // NFA() holds the start state 0 and the start list [0].
    for (std::uint32_t n : nts) {
      auto s = new_state();
      if (!s.ok()) return base::err(s.error());
      continuation_.emplace(n, s.value());
    }
    auto f = new_state();
    if (!f.ok()) return base::err(f.error());
    final_ = f.value();
    nfa_.states[final_].is_accepting = true;
    return {};
  }

  std::optional<std::uint32_t> continuation(std::uint32_t n) const {
    auto it = continuation_.find(n);
    return it == continuation_.end() ? std::nullopt : std::optional(it->second);
  }

  base::Result<void, std::string> escape(std::uint32_t row, const PopPattern& pop,
                                         const std::vector<std::uint32_t>& pushes) {
    std::uint32_t next = final_;
    for (auto it = pushes.rbegin(); it != pushes.rend(); ++it) {
      const std::uint32_t s = *it;
      if (s > kMaxSymbol) return base::err(reserved_symbol(s));
      auto found = push_suffix_.find({next, s});
      if (found != push_suffix_.end()) {
        next = found->second;
        continue;
      }
      auto p = new_state();
      if (!p.ok()) return base::err(p.error());
      nfa_.add_transition(p.value(), push_label(s), next);
      push_suffix_.emplace(std::pair{next, s}, p.value());
      next = p.value();
    }
    return pop_path(row, pop, next);
  }

  base::Result<void, std::string> pop_path(std::uint32_t row, const PopPattern& pop, std::uint32_t end) {
    if (pop.empty()) {
      nfa_.add_epsilon(row, end);
      return {};
    }
    std::uint32_t next = end;
    for (std::size_t i = pop.size() - 1; i >= 1; --i) {
      auto found = pop_suffix_.find({next, pop[i]});
      if (found != pop_suffix_.end()) {
        next = found->second;
        continue;
      }
      auto q = new_state();
      if (!q.ok()) return base::err(q.error());
      if (auto r = matcher_edges(q.value(), pop[i], next); !r.ok()) return r;
      pop_suffix_.emplace(std::pair{next, pop[i]}, q.value());
      next = q.value();
    }
    return matcher_edges(row, pop[0], next);
  }

  NFA take() && { return std::move(nfa_); }

 private:
  base::Result<std::uint32_t, std::string> new_state() {
    if (nfa_.states.size() > kMaxStates - 1) return base::err("native template NFA exceeds its state coordinate");
    return nfa_.add_state();
  }

  base::Result<void, std::string> matcher_edges(std::uint32_t from, const StackMatcher& m, std::uint32_t to) {
    if (std::holds_alternative<match::Any>(m)) {
      nfa_.add_transition(from, kDefaultLabel, to);
    } else if (const auto* one = std::get_if<match::State>(&m)) {
      if (one->state > kMaxSymbol) return base::err(reserved_symbol(one->state));
      nfa_.add_transition(from, pop_label(one->state), to);
    } else {
      for (std::uint32_t s : std::get<match::States>(m).states) {
        if (s > kMaxSymbol) return base::err(reserved_symbol(s));
        nfa_.add_transition(from, pop_label(s), to);
      }
    }
    return {};
  }

  NFA nfa_;
  std::uint32_t final_ = 0;
  std::map<std::uint32_t, std::uint32_t> continuation_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> push_suffix_;
  std::map<std::pair<std::uint32_t, StackMatcher>, std::uint32_t> pop_suffix_;
};

struct Budget {
  std::uint64_t left;
  // Fails (false) when `n` is more than what is left.
  bool take(std::uint64_t n) {
    if (n > left) return false;
    left -= n;
    return true;
  }
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t work_budget(const NFA& nfa) {
  std::uint64_t size = nfa.states.size();
  for (const auto& st : nfa.states) {
    size = saturating_add(size, st.epsilons.size());
    for (const auto& [label, targets] : st.transitions) size = saturating_add(size, targets.size());
  }
  const std::uint64_t scaled = size > std::numeric_limits<std::uint64_t>::max() / 32 ? std::numeric_limits<std::uint64_t>::max() : size * 32;
  return std::max<std::uint64_t>(4096, scaled);
}

// Epsilon closures with marks that are cleared only when the epoch wraps.
class Closure {
 public:
  explicit Closure(std::size_t states) : marks_(states, 0) {}

  std::optional<std::vector<std::uint32_t>> close(const NFA& nfa, const std::vector<std::uint32_t>& seeds, Budget& budget) {
    if (++epoch_ == 0) {
      std::fill(marks_.begin(), marks_.end(), 0);
      epoch_ = 1;
    }
    if (!budget.take(seeds.size())) return std::nullopt;
    list_.clear();
    for (std::uint32_t s : seeds) mark(s);
    for (std::size_t i = 0; i < list_.size(); ++i) {
      const auto& eps = nfa.states[list_[i]].epsilons;
      if (eps.size() >= budget.left) return std::nullopt;
      budget.left -= eps.size() + 1;
      for (std::uint32_t t : eps) mark(t);
    }
    std::vector<std::uint32_t> out = list_;
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  void mark(std::uint32_t s) {
    if (marks_[s] == epoch_) return;
    marks_[s] = epoch_;
    list_.push_back(s);
  }
  std::vector<std::uint32_t> marks_;
  std::uint32_t epoch_ = 0;
  std::vector<std::uint32_t> list_;
};

}  // namespace

base::Result<NFA, std::string> build_program_nfa(const TerminalCharacterization& c) {
  Builder b;
  if (auto r = b.init(c.all_nts); !r.ok()) return base::err(r.error());
  for (const InitialEscape& e : c.escapes) {
    if (auto r = b.escape(0, e.pop, e.pushes); !r.ok()) return base::err(r.error());
  }
  for (const InitialReduce& r : c.reduces) {
    const auto to = b.continuation(r.nonterminal);
    if (!to) continue;
    if (auto x = b.pop_path(0, r.pop, *to); !x.ok()) return base::err(x.error());
  }
  for (const NtEscape& e : c.nt_escapes) {
    const auto from = b.continuation(e.source_nonterminal);
    if (!from) continue;
    if (auto x = b.escape(*from, e.pop, e.pushes); !x.ok()) return base::err(x.error());
  }
  for (const NtRereduce& r : c.nt_rereduces) {
    const auto from = b.continuation(r.source_nonterminal);
    const auto to = b.continuation(r.target_nonterminal);
    if (!from || !to) continue;
    if (auto x = b.pop_path(*from, r.pop, *to); !x.ok()) return base::err(x.error());
  }
  NFA nfa = std::move(b).take();
  for (const auto& st : nfa.states) {
    for (std::uint32_t t : st.epsilons) {
      if (t >= nfa.states.size()) return base::err("native template NFA contains an invalid state reference");
    }
    for (const auto& [label, targets] : st.transitions) {
      for (std::uint32_t t : targets) {
        if (t >= nfa.states.size()) return base::err("native template NFA contains an invalid state reference");
      }
    }
  }
  if (!nfa.compute_is_acyclic()) return base::err("native template NFA is cyclic");
  return nfa;
}

std::optional<DFA> fused_determinize(const NFA& nfa) {
  Budget budget{work_budget(nfa)};
  Closure closure(nfa.states.size());
  DFA dfa = DFA::empty();
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> ids;
  std::vector<std::vector<std::uint32_t>> work;
  const auto intern = [&](std::vector<std::uint32_t> set) -> std::optional<std::uint32_t> {
    if (set.size() >= budget.left) return std::nullopt;
    budget.left -= set.size() + 1;
    if (auto it = ids.find(set); it != ids.end()) return it->second;
    if (dfa.states.size() > kMaxStates) return std::nullopt;
    const std::uint32_t id = dfa.add_state();
    ids.emplace(set, id);
    work.push_back(std::move(set));
    return id;
  };
  auto start = closure.close(nfa, nfa.start_states, budget);
  if (!start || !intern(std::move(*start))) return std::nullopt;
  std::vector<std::int32_t> labels;
  absl::flat_hash_map<std::int32_t, std::vector<std::uint32_t>> buckets;
  std::vector<std::uint32_t> defaults;
  for (std::size_t d = 0; d < work.size(); ++d) {
    labels.clear();
    buckets.clear();
    defaults.clear();
    const std::vector<std::uint32_t> members = work[d];
    for (std::uint32_t m : members) {
      if (nfa.states[m].is_accepting) dfa.states[d].is_accepting = true;
      if (!budget.take(1)) return std::nullopt;
      for (const auto& [label, targets] : nfa.states[m].transitions) {
        if (targets.size() >= budget.left) return std::nullopt;
        budget.left -= targets.size() + 1;
        if (label == kDefaultLabel) {
          defaults.insert(defaults.end(), targets.begin(), targets.end());
          continue;
        }
        auto [it, fresh] = buckets.try_emplace(label);
        if (fresh) labels.push_back(label);
        it->second.insert(it->second.end(), targets.begin(), targets.end());
      }
    }
    auto dset = closure.close(nfa, defaults, budget);
    if (!dset) return std::nullopt;
    std::sort(labels.begin(), labels.end());
    if (!dset->empty()) labels.push_back(kDefaultLabel);  // the largest label in use
    for (std::int32_t l : labels) {
      std::vector<std::uint32_t> target;
      if (l == kDefaultLabel) {
        target = *dset;
      } else {
        auto c = closure.close(nfa, buckets.at(l), budget);
        if (!c) return std::nullopt;
        if (is_push_label(l) || dset->empty()) {
          target = std::move(*c);
        } else {
          if (!budget.take(c->size() + dset->size())) return std::nullopt;
          std::set_union(c->begin(), c->end(), dset->begin(), dset->end(), std::back_inserter(target));
        }
      }
      if (target.empty()) continue;
      const auto id = intern(std::move(target));
      if (!id) return std::nullopt;
      dfa.add_transition(static_cast<std::uint32_t>(d), l, *id);
    }
  }
  return dfa;
}

base::Result<DFA, std::string> reduce_fallback_acyclic(const DFA& dfa) {
  auto order = topological(dfa);
  if (!order.ok()) return base::err(order.error());
  using Sig = std::tuple<bool, std::uint32_t, std::vector<std::pair<std::int32_t, std::uint32_t>>>;
  std::map<Sig, std::uint32_t> classes;
  std::vector<const Sig*> by_class;
  classes.emplace(Sig{false, 0, {}}, 0);
  by_class.push_back(&classes.begin()->first);
  std::vector<std::uint32_t> class_of(dfa.states.size(), 0);
  for (auto it = order.value().rbegin(); it != order.value().rend(); ++it) {
    const auto& st = dfa.states[*it];
    std::uint32_t default_class = 0;
    if (auto d = st.transitions.find(kDefaultLabel); d != st.transitions.end()) default_class = class_of[d->second];
    Sig sig{st.is_accepting, default_class, {}};
    for (const auto& [label, target] : st.transitions) {
      if (label == kDefaultLabel) continue;
      const std::uint32_t k = class_of[target];
      if (k == 0 && !(label >= 0 && default_class != 0)) continue;
      std::get<2>(sig).emplace_back(label, k);
    }
    auto [found, fresh] = classes.try_emplace(std::move(sig), 0);
    if (fresh) {
      if (by_class.size() > std::numeric_limits<std::uint32_t>::max()) return base::err("native template class coordinate overflow");
      found->second = static_cast<std::uint32_t>(by_class.size());
      by_class.push_back(&found->first);
    }
    class_of[*it] = found->second;
  }
  if (dfa.states.empty() || class_of[dfa.start_state] == 0) return DFA::empty();
  const std::size_t live = by_class.size() - 1;
  bool needs_dead = false;
  for (std::size_t k = 1; k <= live; ++k) {
    for (const auto& [label, target] : std::get<2>(*by_class[k])) needs_dead |= target == 0;
  }
  if (live + (needs_dead ? 1 : 0) > std::numeric_limits<std::uint32_t>::max()) {
    return base::err("native template state coordinate overflow");
  }
  DFA out = DFA::empty();
  for (std::size_t k = 0; k < live + (needs_dead ? 1 : 0); ++k) out.add_state();
  const std::uint32_t dead = static_cast<std::uint32_t>(live);
  for (std::size_t k = 1; k <= live; ++k) {
    const auto& [accepting, default_class, edges] = *by_class[k];
    auto& st = out.states[k - 1];
    st.is_accepting = accepting;
    for (const auto& [label, target] : edges) st.transitions[label] = target == 0 ? dead : target - 1;
    if (default_class != 0) st.transitions[kDefaultLabel] = default_class - 1;
  }
  out.start_state = class_of[dfa.start_state] - 1;
  return out;
}

ProgramCompiler ProgramCompiler::from_env() {
  ProgramCompiler c;
  c.validate = compiler_template_validation_enabled() || base::env_flag_enabled("KESTRIX_VALIDATE_TEMPLATE_QUOTIENT");
  c.minimize = !base::env_flag_enabled("KESTRIX_SKIP_TEMPLATE_MINIMIZE");
  return c;
}

base::Result<artifact::CommitTemplateDfas, std::string> ProgramCompiler::compile(const TerminalCharacterization& c) const {
  auto nfa = build_program_nfa(c);
  if (!nfa.ok()) return base::err(nfa.error());
  DFA program;
  if (auto fused = fused_determinize(nfa.value())) {
    program = std::move(*fused);
    if (minimize) {
      auto reduced = reduce_fallback_acyclic(program);
      if (!reduced.ok()) return base::err(reduced.error());
      if (validate) {
        if (auto w = fallback_mismatch(program, reduced.value())) {
          base::fail_internal_invariant(fmt::format(
              "fallback-aware acyclic reduction changed the action language; witness: {}", witness_text(*w)));
        }
      }
      program = std::move(reduced).value();
    }
  } else {
    DFA general = finite_automata::determinize(nfa.value());
    if (minimize) general = finite_automata::minimize_acyclic(general);
    program = specialize_template_dfa_defaults_for_commit(general);
  }
  if (validate) {
    const Templates reference = Templates::from_characterizations({{0, c}}, false);
    auto it = reference.dfas.find(0);
    if (it == reference.dfas.end()) base::fail_internal_invariant("reference singleton template");
    const DFA specialized = specialize_template_dfa_defaults_for_commit(it->second);
    if (auto w = fallback_mismatch(specialized, program)) {
      base::fail_internal_invariant(fmt::format(
          "native fused compiler changed the complete concrete action language; witness: {}", witness_text(*w)));
    }
  }
  auto split = dense_split(program);
  if (!split.ok()) return split;
  // A DFA without states (nothing survives the reduction) splits into the
  // empty program, while the commit split always creates the POP copy of the
  // start: both accept nothing, so only programs of real templates compare.
  if (validate && !program.states.empty()) {
    const auto established = try_split_commit_template_dfas(program);
    if (!established) base::fail_internal_invariant("native split input must satisfy established phase discipline");
    assert_same_split(split.value(), *established);
  }
  return split;
}

base::Result<artifact::CommitTemplateDfas, std::string> ProgramCompiler::compile_raw(const DFA& tmpl) const {
  if (auto order = topological(tmpl); !order.ok()) return base::err(order.error());
  bool wildcard = false;
  for (const auto& st : tmpl.states) {
    auto d = st.transitions.find(kDefaultLabel);
    if (d == st.transitions.end()) continue;
    for (const auto& [label, target] : st.transitions) {
      wildcard |= label >= 0 && label != kDefaultLabel && target != d->second;
    }
  }
  const DFA input = wildcard ? specialize_template_dfa_defaults_for_commit(tmpl) : tmpl;
  auto split = dense_split(input);
  if (!split.ok()) return split;
  if (validate && !tmpl.states.empty()) {
    const auto established = try_split_commit_template_dfas(specialize_template_dfa_defaults_for_commit(tmpl));
    if (!established) return base::err("retained template violates POP/READ/PUSH phase discipline");
    assert_same_split(split.value(), *established);
  }
  return split;
}

}  // namespace kestrix::parser_dwa::templates::native
