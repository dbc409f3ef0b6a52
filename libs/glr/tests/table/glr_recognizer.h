// A plain GLR recogniser over a built table, for tests only: it keeps every
// stack explicitly (no sharing), applies every alternative of every cell and
// says whether the terminal string is accepted. Slow and simple on purpose,
// so it can serve as the reference the table constructions are checked by.
#pragma once

#include <algorithm>
#include <set>
#include <stdexcept>
#include <vector>

#include "kestrix/glr/table/glr_table.h"

namespace kestrix::glr::testing {

using table::Action;
using table::GLRTable;
using table::kEndOfInput;
using Stack = std::vector<std::uint32_t>;

class Recognizer {
 public:
  explicit Recognizer(const GLRTable& t) : t_(t) {}

  bool accepts(const std::vector<std::uint32_t>& input) const {
    std::set<Stack> stacks{{0}};
    const std::size_t cap = 2 * input.size() + 24;
    for (std::size_t i = 0; i <= input.size(); ++i) {
      const std::uint32_t term = i < input.size() ? input[i] : kEndOfInput;
      bool accepted = false;
      std::set<Stack> next;
      std::set<Stack> seen = stacks;
      std::vector<Stack> work(stacks.begin(), stacks.end());
      while (!work.empty()) {
        Stack s = std::move(work.back());
        work.pop_back();
        if (s.back() >= t_.action.size()) throw std::runtime_error("state out of range");
        const Action* a = t_.action[s.back()].get(term);
        if (a == nullptr) continue;
        const auto reduce = [&](std::uint32_t nt, std::uint32_t len) {
          if (len >= s.size()) return;
          Stack r(s.begin(), s.end() - len);
          const table::GotoEntry* g = t_.goto_.at(r.back()).get(nt);
          if (g == nullptr) return;
          if (g->replace) r.pop_back();
          r.push_back(g->target);
          if (r.size() <= cap && seen.insert(r).second) work.push_back(std::move(r));
        };
        const auto shift = [&](std::uint32_t target, bool replace) {
          Stack r = s;
          if (replace) r.pop_back();
          r.push_back(target);
          next.insert(std::move(r));
        };
        switch (a->kind()) {
          case Action::Kind::Shift:
            shift(a->as<table::act::Shift>()->target, a->as<table::act::Shift>()->replace);
            break;
          case Action::Kind::Reduce:
            reduce(a->as<table::act::Reduce>()->nonterminal, a->as<table::act::Reduce>()->length);
            break;
          case Action::Kind::Accept:
            accepted = true;
            break;
          case Action::Kind::Split: {
            const auto* sp = a->as<table::act::Split>();
            if (sp->shift) shift(sp->shift->first, sp->shift->second);
            for (const auto& [nt, len] : sp->reduces) reduce(nt, len);
            accepted |= sp->accept;
            break;
          }
          case Action::Kind::ReplaceShifts:
            for (std::uint32_t x : *a->as<table::act::ReplaceShifts>()->states) shift(x, true);
            break;
          case Action::Kind::Skip:
            next.insert(s);
            break;
          case Action::Kind::StackShifts:
            for (const table::StackShift& e : a->as<table::act::StackShifts>()->effects) apply(s, {}, e.pop, e.pushes, next);
            break;
          case Action::Kind::GuardedStackShifts:
            for (const table::GuardedStackShift& e : a->as<table::act::GuardedStackShifts>()->effects) {
              apply(s, e.guards, e.pop, e.pushes, next);
            }
            break;
        }
      }
      if (term == kEndOfInput) return accepted;
      if (next.empty()) return false;
      stacks = std::move(next);
    }
    return false;
  }

 private:
  // A stack effect: every guard tests the state at its depth (0 = top)
  // before anything is removed; then `pop` states go and `pushes` come.
  static void apply(const Stack& s, const std::vector<table::StackShiftGuard>& guards, std::uint32_t pop,
                    const std::vector<std::uint32_t>& pushes, std::set<Stack>& next) {
    for (const table::StackShiftGuard& g : guards) {
      if (g.pop >= s.size()) return;
      const std::uint32_t at = s[s.size() - 1 - g.pop];
      if (!std::binary_search(g.states.begin(), g.states.end(), at)) return;
    }
    if (pop >= s.size()) return;
    Stack r(s.begin(), s.end() - pop);
    r.insert(r.end(), pushes.begin(), pushes.end());
    next.insert(std::move(r));
  }

  const GLRTable& t_;
};

}  // namespace kestrix::glr::testing
