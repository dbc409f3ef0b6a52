#pragma once
// The two steps the characterisation walks share: a stack effect turned into
// the escape records it stands for, and a reduction either recorded (it
// reaches below the known stack) or followed through its GOTO. The table
// walk and the native walk differ in what they iterate, not in these steps:
// both call them with their own sinks.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "kestrix/base/guards.h"
#include "kestrix/glr/table/action.h"
#include "kestrix/glr/table/glr_table.h"
#include "kestrix/parser_dwa/templates/characterization.h"

namespace kestrix::parser_dwa::templates::detail {

// The effect pops `pop_count` entries from a configuration whose known stack
// is `stack` (top last) below the pop pattern `pop`, and pushes `pushes`.
// Its guards (by depth, deepest last) must hold on the known stack or narrow
// the pattern; a guard out of depth order, deeper than the pop or with no
// state drops the effect. A guard at the pop depth reveals the entry below
// the popped ones, which is then recorded once per state it may hold.
// `record(PopPattern, std::vector<std::uint32_t> pushes)` receives each edit.
template <class Record>
void emit_stack_effect(const PopPattern& pop, const std::vector<std::uint32_t>& stack, std::uint32_t pop_count,
                       const std::vector<std::uint32_t>& pushes,
                       const std::vector<glr::table::StackShiftGuard>& guards, Record&& record) {
  const std::size_t v = pop.size();
  const std::size_t len = stack.size();
  const std::size_t p = pop_count;
  PopPattern w = pop;
  bool revealing = false;
  std::optional<std::uint32_t> previous_depth;
  for (const auto& guard : guards) {
    const std::size_t d = guard.pop;
    if ((previous_depth && *previous_depth > guard.pop) || d > p || guard.states.empty()) return;
    previous_depth = guard.pop;
    if (d < len) {
      if (!std::binary_search(guard.states.begin(), guard.states.end(), stack[len - 1 - d])) return;
    } else {
      const std::size_t i = v + d - len;
      if (w.size() <= i) w.resize(i + 1, StackMatcher{match::Any{}});
      StackMatcher& m = w[i];
      if (std::holds_alternative<match::Any>(m)) {
        m = *states_matcher(guard.states);
      } else if (const auto* s = std::get_if<match::State>(&m)) {
        if (!std::binary_search(guard.states.begin(), guard.states.end(), s->state)) return;
      } else {
        std::vector<std::uint32_t> both;
        const auto& ys = std::get<match::States>(m).states;
        std::set_intersection(ys.begin(), ys.end(), guard.states.begin(), guard.states.end(),
                              std::back_inserter(both));
        auto narrowed = states_matcher(std::move(both));
        if (!narrowed) return;
        m = std::move(*narrowed);
      }
    }
    if (d == p) revealing = true;
  }
  if (p >= len && w.size() < v + (p - len)) w.resize(v + (p - len), StackMatcher{match::Any{}});
  if (p < len) {
    std::vector<std::uint32_t> kept(stack.begin(), stack.begin() + (len - p));
    kept.insert(kept.end(), pushes.begin(), pushes.end());
    record(std::move(w), std::move(kept));
    return;
  }
  if (revealing) {
    const std::size_t i = v + p - len;
    if (w.size() <= i) w.resize(i + 1, StackMatcher{match::Any{}});
    std::vector<std::uint32_t> revealed;
    if (const auto* s = std::get_if<match::State>(&w[i])) {
      revealed = {s->state};
    } else if (const auto* ss = std::get_if<match::States>(&w[i])) {
      revealed = ss->states;
    } else {
      base::fail_internal_invariant(
          "internal error: entered unreachable code: revealed guard should have constrained matcher to a finite "
          "state set");
    }
    for (std::uint32_t r : revealed) {
      PopPattern one = w;
      one[i] = match::State{r};
      std::vector<std::uint32_t> xs{r};
      xs.insert(xs.end(), pushes.begin(), pushes.end());
      record(std::move(one), std::move(xs));
    }
    return;
  }
  record(std::move(w), pushes);
}

inline const glr::table::GotoEntry* goto_on(const glr::table::GLRTable& table, std::uint32_t state,
                                            std::uint32_t nonterminal) {
  return state < table.goto_.size() ? table.goto_[state].get(nonterminal) : nullptr;
}

// A reduction of `nonterminal` popping `k` entries at a configuration (pop
// pattern `pop`, known stack `stack`, top last). One that reaches below the
// known stack is recorded with its pop pattern extended by `Any` entries
// (`record(PopPattern)`); otherwise the state it uncovers takes its GOTO on
// the nonterminal (none: nothing happens), and the configuration that leads
// to is handed to `next(PopPattern, std::vector<std::uint32_t> stack)`.
template <class Record, class Next>
void reduce_config(const glr::table::GLRTable& table, const PopPattern& pop, const std::vector<std::uint32_t>& stack,
                   std::uint32_t nonterminal, std::uint32_t k, Record&& record, Next&& next) {
  const std::size_t len = stack.size();
  if (k > 0 && k >= len) {
    PopPattern extended = pop;
    extended.insert(extended.end(), k - len, StackMatcher{match::Any{}});
    record(std::move(extended));
    return;
  }
  if (len == 0) return;
  const std::size_t keep = len - 1 - k;
  const auto* g = goto_on(table, stack[keep], nonterminal);
  if (g == nullptr) return;
  std::vector<std::uint32_t> kept(stack.begin(), stack.begin() + keep + (g->replace ? 0 : 1));
  kept.push_back(g->target);
  next(pop, std::move(kept));
}

}  // namespace kestrix::parser_dwa::templates::detail
