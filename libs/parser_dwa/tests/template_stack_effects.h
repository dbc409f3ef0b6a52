// Reading template automata as stack effects, and the GLR runtime's effect
// on a single stack, for the tests that compare the two: the parser_dwa
// oracle tests over small grammars and the corpus test of the core library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

// The grammar-analysis header before the GSS headers (see the parser header).
#include "kestrix/glr/analysis/analyzed_grammar.h"
#include "kestrix/glr/parser/advance.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/ds/leveled_gss/walks.h"
#include "kestrix/glr/table/glr_table.h"
#include "kestrix/parser_dwa/stack_labels.h"
#include "kestrix/parser_dwa/templates/commit_split.h"
#include "kestrix/finite_automata/dfa.h"

namespace kestrix::parser_dwa::templates::testing {

using Stack = std::vector<std::uint32_t>;  // bottom first
using StackSet = std::set<Stack>;

inline glr::parser::Gss gss_of(const StackSet& stacks) {
  std::vector<std::pair<Stack, glr::accumulator::TerminalsDisallowed>> pairs;
  for (const Stack& s : stacks) pairs.emplace_back(s, glr::accumulator::TerminalsDisallowed());
  return glr::ds::leveled_gss::from_stacks<glr::accumulator::TerminalsDisallowed>(pairs);
}

inline StackSet stacks_of(const glr::parser::Gss& gss) {
  StackSet out;
  const auto stacks = glr::ds::leveled_gss::to_stacks(gss, 1u << 16);
  if (!stacks) throw std::runtime_error("too many stacks to list");
  for (const auto& [s, acc] : *stacks) out.insert(s);
  return out;
}

// The stacks the runtime reaches by shifting `terminal` on `stack` alone.
inline StackSet runtime_shift(const glr::table::GLRTable& t, const Stack& stack, std::uint32_t terminal) {
  return stacks_of(glr::parser::advance_stacks(t, gss_of({stack}), terminal));
}

// Every stack the template DFA turns `stack` into (DEFAULT pops any one
// symbol). A POP after a PUSH is a malformed template word.
inline StackSet apply_template(const finite_automata::DFA& dfa, const Stack& stack, std::string& fault) {
  StackSet out;
  struct Item {
    std::uint32_t state;
    std::size_t popped;
    Stack pushed;
  };
  std::vector<Item> work{{dfa.start_state, 0, {}}};
  while (!work.empty()) {
    Item it = std::move(work.back());
    work.pop_back();
    if (it.state >= dfa.states.size()) continue;
    const auto& st = dfa.states[it.state];
    if (st.is_accepting) {
      Stack result(stack.begin(), stack.end() - static_cast<std::ptrdiff_t>(it.popped));
      result.insert(result.end(), it.pushed.begin(), it.pushed.end());
      out.insert(std::move(result));
    }
    for (const auto& [label, target] : st.transitions) {
      if (is_push_label(label)) {
        Item next = it;
        next.state = target;
        next.pushed.push_back(pushed_symbol(label));
        work.push_back(std::move(next));
        continue;
      }
      if (!it.pushed.empty()) {
        fault = fmt::format("pop label {} after a push", label);
        continue;
      }
      if (it.popped >= stack.size()) continue;
      const std::uint32_t symbol = stack[stack.size() - 1 - it.popped];
      if (label != kDefaultLabel && static_cast<std::uint32_t>(label) != symbol) continue;
      work.push_back(Item{target, it.popped + 1, {}});
    }
  }
  return out;
}

// Every stack the phase form turns `stack` into, read as the commit engine
// reads it: DEFAULT pops only a symbol without an edge of its own at that
// state. The recombined NFA keeps each phase state's edges, so the reading
// runs on it state by state.
inline StackSet apply_phase_form(const artifact::CommitTemplateDfas& split, const Stack& stack) {
  if (split.pop.states.empty()) return {};  // the empty program
  const finite_automata::NFA nfa = recombine_split_commit_template_language(split);
  StackSet out;
  struct Item {
    std::uint32_t state;
    std::size_t popped;
    Stack pushed;
  };
  std::vector<Item> work;
  for (std::uint32_t s : nfa.start_states) work.push_back({s, 0, {}});
  while (!work.empty()) {
    Item it = std::move(work.back());
    work.pop_back();
    const auto& st = nfa.states[it.state];
    if (st.is_accepting) {
      Stack result(stack.begin(), stack.end() - static_cast<std::ptrdiff_t>(it.popped));
      result.insert(result.end(), it.pushed.begin(), it.pushed.end());
      out.insert(std::move(result));
    }
    for (std::uint32_t e : st.epsilons) work.push_back({e, it.popped, it.pushed});
    for (const auto& [label, targets] : st.transitions) {
      Item next = it;
      if (is_push_label(label)) {
        next.pushed.push_back(pushed_symbol(label));
      } else {
        if (!it.pushed.empty() || it.popped >= stack.size()) continue;
        const std::uint32_t symbol = stack[stack.size() - 1 - it.popped];
        const bool own = st.transitions.contains(static_cast<std::int32_t>(symbol));
        if (label == kDefaultLabel ? own : static_cast<std::uint32_t>(label) != symbol) continue;
        next.popped += 1;
      }
      for (std::uint32_t t : targets) {
        next.state = t;
        work.push_back(next);
      }
    }
  }
  return out;
}

}  // namespace kestrix::parser_dwa::templates::testing
