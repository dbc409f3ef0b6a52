#include "kestrix/parser_dwa/templates/commit_split.h"

#include <deque>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/parser_dwa/stack_labels.h"
#include "kestrix/parser_dwa/templates/limits.h"
#include "kestrix/parser_dwa/templates/mismatch.h"

namespace kestrix::parser_dwa::templates {

namespace {

using finite_automata::DFA;
using finite_automata::DFAState;
using finite_automata::NFA;

DFA reachable_copy(const DFA& t) {
  DFA out;  // state 0 is the copy of the start
  std::map<std::uint32_t, std::uint32_t> copy{{t.start_state, 0}};
  std::deque<std::uint32_t> queue{t.start_state};
  while (!queue.empty()) {
    const std::uint32_t g = queue.front();
    queue.pop_front();
    const std::uint32_t cg = copy.at(g);
    out.states[cg].is_accepting = t.states[g].is_accepting;
    for (const auto& [x, target] : t.states[g].transitions) {
      auto [it, fresh] = copy.try_emplace(target, 0);
      if (fresh) {
        it->second = out.add_state();
        queue.push_back(target);
      }
      out.add_transition(cg, x, it->second);
    }
  }
  return out;
}

// Each new subset is charged its size plus one against the subset cap.
void charge_subset(std::uint64_t& used, std::size_t size, const char* what) {
  used += size + 1;
  if (used > kMaxTemplateSubsetEntries) {
    base::fail_compilation_resource_limit(fmt::format("{} holds more than {} subset entries", what, kMaxTemplateSubsetEntries));
  }
}

DFA subset_specialization(const DFA& t) {
  using Set = std::set<std::uint32_t>;
  const std::size_t n = t.states.size();
  DFA out;
  std::uint64_t used = 0;
  std::map<Set, std::uint32_t> ids{{Set{t.start_state}, 0}};
  std::deque<Set> queue{Set{t.start_state}};
  while (!queue.empty()) {
    const Set s = std::move(queue.front());
    queue.pop_front();
    const std::uint32_t r = ids.at(s);
    std::map<std::int32_t, Set> table;
    Set defaults;
    for (std::uint32_t m : s) {
      if (m >= n) continue;
      if (t.states[m].is_accepting) out.states[r].is_accepting = true;
      for (const auto& [x, target] : t.states[m].transitions) {
        if (x == kDefaultLabel) {
          defaults.insert(target);
        } else {
          table[x].insert(target);
        }
      }
    }
    for (auto& [x, targets] : table) {
      if (x >= 0) targets.insert(defaults.begin(), defaults.end());
    }
    if (!defaults.empty()) table[kDefaultLabel] = defaults;
    for (const auto& [x, targets] : table) {
      auto [it, fresh] = ids.try_emplace(targets, 0);
      if (fresh) {
        charge_subset(used, targets.size(), "template DEFAULT specialisation");
        it->second = out.add_state();
        queue.push_back(targets);
      }
      out.add_transition(r, x, it->second);
    }
  }
  return out;
}

}  // namespace

bool template_has_scalar_default_semantics(std::span<const DFAState> states) {
  for (const DFAState& s : states) {
    auto d = s.transitions.find(kDefaultLabel);
    if (d == s.transitions.end()) continue;
    for (const auto& [x, target] : s.transitions) {
      if (x >= 0 && x != kDefaultLabel && target != d->second) return false;
    }
  }
  return true;
}

std::optional<std::vector<std::int32_t>> find_default_specialization_mismatch(const DFA& tmpl,
                                                                             const DFA& specialized) {
  // Template side: a set of states (wildcard reading); specialised side: one
  // state (fallback reading). Per pair the labels both sides name, plus one
  // fresh symbol standing for every symbol neither names.
  using Pos = std::pair<std::set<std::uint32_t>, std::optional<std::uint32_t>>;
  const auto in_specialized = [&](std::optional<std::uint32_t> s) { return s && *s < specialized.states.size(); };
  std::map<Pos, std::pair<std::optional<Pos>, std::int32_t>> parent;
  std::uint64_t used = 0;
  Pos start{{tmpl.start_state}, specialized.start_state};
  parent.emplace(start, std::pair{std::optional<Pos>{}, 0});
  std::deque<Pos> queue{start};
  while (!queue.empty()) {
    Pos p = std::move(queue.front());
    queue.pop_front();
    bool left = false;
    std::set<std::int32_t> labels;
    for (std::uint32_t m : p.first) {
      if (m >= tmpl.states.size()) continue;
      left |= tmpl.states[m].is_accepting;
      for (const auto& [x, t] : tmpl.states[m].transitions) labels.insert(x);
    }
    const bool right = in_specialized(p.second) && specialized.states[*p.second].is_accepting;
    if (left != right) {
      std::vector<std::int32_t> w;
      for (const Pos* q = &p;;) {
        const auto& [from, label] = parent.at(*q);
        if (!from) break;
        w.push_back(label);
        q = &parent.find(*from)->first;
      }
      return std::vector<std::int32_t>(w.rbegin(), w.rend());
    }
    if (in_specialized(p.second)) {
      for (const auto& [x, t] : specialized.states[*p.second].transitions) labels.insert(x);
    }
    labels.erase(kDefaultLabel);
    std::int32_t fresh = 0;
    while (labels.contains(fresh)) {
      if (fresh == 0x7fffffff) base::fail_internal_invariant("finite local template alphabet must leave a stack label unused");
      ++fresh;
    }
    labels.insert(fresh);
    for (std::int32_t x : labels) {
      std::set<std::uint32_t> next_set;
      for (std::uint32_t m : p.first) {
        if (m >= tmpl.states.size()) continue;
        const auto& tr = tmpl.states[m].transitions;
        if (auto it = tr.find(x); it != tr.end()) next_set.insert(it->second);
        if (x >= 0) {
          if (auto it = tr.find(kDefaultLabel); it != tr.end()) next_set.insert(it->second);
        }
      }
      std::optional<std::uint32_t> next;
      if (in_specialized(p.second)) {
        const auto& tr = specialized.states[*p.second].transitions;
        if (auto it = tr.find(x); it != tr.end()) {
          next = it->second;
        } else if (x >= 0) {
          if (auto d = tr.find(kDefaultLabel); d != tr.end()) next = d->second;
        }
      }
      Pos np{std::move(next_set), next};
      if (parent.emplace(np, std::pair{std::optional<Pos>{p}, x}).second) {
        charge_subset(used, np.first.size(), "template language comparison");
        queue.push_back(std::move(np));
      }
    }
  }
  return std::nullopt;
}

DFA specialize_template_dfa_defaults_for_commit(const DFA& tmpl) {
  const std::size_t n = tmpl.states.size();
  bool in_range = tmpl.start_state < n;
  for (const auto& s : tmpl.states) {
    for (const auto& [x, t] : s.transitions) in_range &= t < n;
  }
  DFA result = in_range && template_has_scalar_default_semantics(tmpl.states) ? reachable_copy(tmpl)
                                                                               : subset_specialization(tmpl);
  if (template_validation_enabled()) {
    if (auto w = find_default_specialization_mismatch(tmpl, result)) {
      base::fail_internal_invariant(fmt::format(
          "commit DEFAULT specialization changed concrete action semantics; witness: {}", witness_text(*w)));
    }
  }
  return result;
}

namespace {

enum class SplitPhase { Pop, PopToPush, Push };

class Splitter {
 public:
  explicit Splitter(const DFA& t) : t_(t), n_(t.states.size()) {}

  std::optional<artifact::CommitTemplateDfas> run() {
    pop_state(t_.start_state);
    queue_.emplace_back(t_.start_state, SplitPhase::Pop);
    while (!queue_.empty()) {
      auto item = queue_.front();
      queue_.pop_front();
      if (!done_.insert(item).second) continue;
      const auto [s, phase] = item;
      if (s >= n_) continue;
      if (phase == SplitPhase::Pop) {
        expand_pop(s);
      } else if (!expand_push(s, phase)) {
        return std::nullopt;
      }
    }
    return std::move(out_);
  }

 private:
  bool accepting(std::uint32_t s) const { return s < n_ && t_.states[s].is_accepting; }

  std::uint32_t new_pop_state(bool accept) {
    const std::uint32_t id = out_.pop.add_state();
    out_.pop.states[id].is_accepting = accept;
    out_.pop_to_read.emplace_back();
    out_.pop_to_push.emplace_back();
    return id;
  }
  std::uint32_t pop_state(std::uint32_t s) {
    auto [it, fresh] = pop_copy_.try_emplace(s, 0);
    if (fresh) it->second = new_pop_state(accepting(s));
    return it->second;
  }
  std::uint32_t push_state(std::uint32_t s) {
    auto [it, fresh] = push_copy_.try_emplace(s, 0);
    if (fresh) {
      it->second = out_.push.add_state();
      out_.push.states[it->second].is_accepting = accepting(s);
    }
    return it->second;
  }
  std::uint32_t read_state(std::map<std::uint32_t, std::uint32_t>& states, std::uint32_t s) {
    auto [it, fresh] = states.try_emplace(s, 0);
    if (fresh) {
      it->second = out_.read.add_state();
      out_.read_to_push.emplace_back();
    }
    return it->second;
  }

  void expand_pop(std::uint32_t s) {
    const std::uint32_t p = pop_state(s);
    const auto& edges = t_.states[s].transitions;
    const bool has_default = edges.contains(kDefaultLabel);
    for (const auto& [x, t] : edges) {
      if (x < 0) {
        out_.pop_to_push[p] = push_state(s);
        queue_.emplace_back(s, SplitPhase::PopToPush);
        continue;
      }
      if (x != kDefaultLabel && t < n_ && !t_.states[t].is_accepting && t_.states[t].transitions.size() == 1 &&
          t_.states[t].transitions.begin()->first == push_label(static_cast<std::uint32_t>(x))) {
        const std::uint32_t w = t_.states[t].transitions.begin()->second;
        const std::uint32_t c = read_state(read_entry_, s);
        out_.pop_to_read[pop_state(s)] = c;
        const std::uint32_t r = read_state(read_exit_, w);
        out_.read.add_transition(c, x, r);
        if (has_default) {
          if (!blocking_) blocking_ = new_pop_state(false);
          out_.pop.add_transition(pop_state(s), x, *blocking_);
        }
        out_.read_to_push[r] = push_state(w);
        queue_.emplace_back(w, SplitPhase::Push);
        continue;
      }
      const std::uint32_t q = pop_state(t);
      out_.pop.add_transition(pop_state(s), x, q);
      queue_.emplace_back(t, SplitPhase::Pop);
    }
  }

  bool expand_push(std::uint32_t s, SplitPhase phase) {
    const std::uint32_t u = push_state(s);
    for (const auto& [x, t] : t_.states[s].transitions) {
      if (x < 0) {
        const std::uint32_t q = push_state(t);
        out_.push.add_transition(u, x, q);
        queue_.emplace_back(t, SplitPhase::Push);
      } else if (phase == SplitPhase::Push) {
        return false;
      }
    }
    return true;
  }

  const DFA& t_;
  const std::size_t n_;
  artifact::CommitTemplateDfas out_;
  std::map<std::uint32_t, std::uint32_t> pop_copy_, push_copy_, read_entry_, read_exit_;
  std::optional<std::uint32_t> blocking_;
  std::deque<std::pair<std::uint32_t, SplitPhase>> queue_;
  std::set<std::pair<std::uint32_t, SplitPhase>> done_;
};

}  // namespace

std::optional<artifact::CommitTemplateDfas> try_split_commit_template_dfas(const DFA& tmpl) {
  auto split = Splitter(tmpl).run();
  if (split && template_validation_enabled()) {
    if (find_nfa_dfa_language_mismatch(recombine_split_commit_template_language(*split), tmpl)) return std::nullopt;
  }
  return split;
}

NFA recombine_split_commit_template_language(const artifact::CommitTemplateDfas& split) {
  const std::uint32_t pops = static_cast<std::uint32_t>(split.pop.states.size());
  const std::uint32_t reads = static_cast<std::uint32_t>(split.read.states.size());
  const std::uint32_t pushes = static_cast<std::uint32_t>(split.push.states.size());
  NFA nfa = NFA::empty();
  for (std::uint32_t i = 0; i < pops + reads + pushes; ++i) nfa.add_state();
  for (std::uint32_t i = 0; i < pops; ++i) nfa.states[i].is_accepting = split.pop.states[i].is_accepting;
  for (std::uint32_t i = 0; i < reads; ++i) nfa.states[pops + i].is_accepting = split.read.states[i].is_accepting;
  for (std::uint32_t i = 0; i < pushes; ++i) {
    nfa.states[pops + reads + i].is_accepting = split.push.states[i].is_accepting;
  }
  nfa.start_states = {split.pop.start_state};
  for (std::uint32_t i = 0; i < pops; ++i) {
    for (const auto& [x, t] : split.pop.states[i].transitions) nfa.add_transition(i, x, t);
    if (i < split.pop_to_read.size() && split.pop_to_read[i]) nfa.add_epsilon(i, pops + *split.pop_to_read[i]);
    if (i < split.pop_to_push.size() && split.pop_to_push[i]) {
      nfa.add_epsilon(i, pops + reads + *split.pop_to_push[i]);
    }
  }
  for (std::uint32_t i = 0; i < reads; ++i) {
    for (const auto& [x, t] : split.read.states[i].transitions) {
      if (x < 0 || x == kDefaultLabel) {
        base::fail_internal_invariant(fmt::format("split commit read DFA contains non-concrete read label {}", x));
      }
      const std::uint32_t m = nfa.add_state();
      nfa.add_transition(pops + i, x, m);
      nfa.add_transition(m, push_label(static_cast<std::uint32_t>(x)), pops + t);
    }
    if (i < split.read_to_push.size() && split.read_to_push[i]) {
      nfa.add_epsilon(pops + i, pops + reads + *split.read_to_push[i]);
    }
  }
  for (std::uint32_t i = 0; i < pushes; ++i) {
    for (const auto& [x, t] : split.push.states[i].transitions) {
      if (x >= 0) base::fail_internal_invariant(fmt::format("split commit push DFA contains non-push label {}", x));
      nfa.add_transition(pops + reads + i, x, pops + reads + t);
    }
  }
  return nfa;
}

}  // namespace kestrix::parser_dwa::templates
