// The stack-effect walk: follows a reducing cell's chain of reductions and
// gotos to the shifts it ends in and states the whole change of the stack.
//
// Why frames: the walk cannot see the stack below the origin, only which
// states may lie there (the run-time predecessor lists). A reduction that
// pops into that unseen part asks which states can be exposed; when they
// disagree on the goto, the frame splits and each part carries a guard that
// names the states it stands for. Guards therefore test the origin stack at
// the depth where the choice was made.
//
// Tricky: the walk answers nothing rather than guess: on a cycle (the same
// frame, state, terminal and action kind on the current path), on a pumping
// chain (see below), on an unknown depth, on a guarded shift whose guard lies deeper than its own
// pop, on Accept, and when the budget gives up. The walk keeps its own work
// stack; reads are recorded in the order the recursive statement would
// record them, so the dependency lists do not depend on the technique.
//
// Pumping chains: when the path comes back to the same state and action
// kind with the same pushed states over a deeper pop, the chain between the
// two visits popped into the origin stack and rebuilt the same top; each
// further round can do the same one level deeper, so the effect list is as
// long as the stack is deep (right recursion, ambiguous S -> S S). With the
// same pop under more pushes that start with the earlier ones, the chain
// pushed without popping (empty reductions of hidden left recursion) and
// can go on forever, each round's frame longer and dearer to copy. Only the
// budget would end such walks, after spending it all (seconds, for the
// growing frames) and taking the whole pass down with it. The walk answers
// nothing at the first repeat instead, which keeps the cell's action: never
// wrong, and cheap.
#include "kestrix/glr/table/stack_effects.h"

#include <algorithm>
#include <limits>
#include <string>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/hash.h"
#include "kestrix/glr/table/optimize.h"

namespace kestrix::glr::table {
namespace {

void push_unique_sorted(std::vector<std::uint32_t>& into, const std::vector<std::uint32_t>& from) {
  into.insert(into.end(), from.begin(), from.end());
  std::sort(into.begin(), into.end());
  into.erase(std::unique(into.begin(), into.end()), into.end());
}

GuardedStackShift as_effect(StackEffectFrame&& f) {
  return GuardedStackShift{std::move(f.guards), f.pop, std::move(f.pushes)};
}

// A visit's state and action kind: what a cycle or a pumping chain comes
// back to.
struct PumpKey {
  std::uint32_t state;
  std::uint8_t kind;
  friend bool operator==(const PumpKey&, const PumpKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, const PumpKey& k) {
    return H::combine(std::move(h), k.state, k.kind);
  }
};

// `now` repeats `before` one round further: the same pushes over a deeper
// pop, or the same pop under more pushes that start with the same states.
bool pumps(const StackEffectFrame& before, const StackEffectFrame& now) {
  if (before.pop < now.pop) return before.pushes == now.pushes;
  return before.pop == now.pop && before.pushes.size() < now.pushes.size() &&
         std::equal(before.pushes.begin(), before.pushes.end(), now.pushes.begin());
}

std::optional<std::uint64_t> guarded_effect_limit() {
  const auto v = base::env_get("KESTRIX_MAX_GUARDED_STACK_EFFECTS");
  if (!v) return std::nullopt;
  std::string_view s = *v;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (n == 0) return std::nullopt;
  return n;
}

}  // namespace

PredecessorLists build_runtime_state_predecessors(const GLRTable& table, std::uint32_t sources,
                                                  const std::vector<std::vector<std::uint32_t>>* members) {
  const std::uint32_t n = table.num_states;
  PredecessorLists out(n);
  const auto members_of = [&](std::uint32_t s) {
    if (members != nullptr) return members->at(s);
    return std::vector<std::uint32_t>{s};
  };
  const auto check = [&](std::uint32_t x) {
    if (x >= n) base::fail_internal_invariant("run-time predecessors: a target outside the table");
  };
  for (std::uint32_t s = 0; s < n; ++s) {
    const auto m = members_of(s);
    table.action.at(s).for_each([&](std::uint32_t, const Action& a) {
      std::optional<ShiftTarget> shift;
      if (const auto* sh = a.as<act::Shift>()) shift = ShiftTarget{sh->target, sh->replace};
      if (const auto* sp = a.as<act::Split>()) shift = sp->shift;
      if (shift && !shift->second) {
        check(shift->first);
        out[shift->first].insert(out[shift->first].end(), m.begin(), m.end());
      }
    });
    table.goto_.at(s).for_each([&](std::uint32_t, const GotoEntry& e) {
      if (e.replace) return;
      check(e.target);
      out[e.target].insert(out[e.target].end(), m.begin(), m.end());
    });
  }
  for (auto& list : out) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  for (bool grew = sources > 0; grew;) {
    grew = false;
    for (std::uint32_t s = 0; s < std::min(sources, n); ++s) {
      const std::vector<std::uint32_t> copy = out[s];
      const auto merge_into = [&](std::uint32_t x) {
        check(x);
        const std::size_t before = out[x].size();
        push_unique_sorted(out[x], copy);
        grew = grew || out[x].size() != before;
      };
      table.action[s].for_each([&](std::uint32_t, const Action& a) {
        if (const auto* sh = a.as<act::Shift>(); sh && sh->replace) merge_into(sh->target);
        if (const auto* sp = a.as<act::Split>(); sp && sp->shift && sp->shift->second) merge_into(sp->shift->first);
      });
      table.goto_[s].for_each([&](std::uint32_t, const GotoEntry& e) {
        if (e.replace) merge_into(e.target);
      });
    }
  }
  return out;
}

void compose_unguarded(StackEffectFrame& frame, std::uint32_t pop, const std::vector<std::uint32_t>& pushes) {
  const std::size_t u = frame.pushes.size();
  if (u >= pop) {
    frame.pushes.resize(u - pop);
  } else {
    frame.pop += pop - static_cast<std::uint32_t>(u);
    frame.pushes.clear();
  }
  frame.pushes.insert(frame.pushes.end(), pushes.begin(), pushes.end());
}

void replace_top(StackEffectFrame& frame, std::uint32_t t) {
  if (!frame.pushes.empty()) {
    frame.pushes.back() = t;
  } else {
    frame.pop += 1;
    frame.pushes.assign(1, t);
  }
}

bool add_guard_to_frame(StackEffectFrame& frame, std::uint32_t depth, std::vector<std::uint32_t> states) {
  std::sort(states.begin(), states.end());
  states.erase(std::unique(states.begin(), states.end()), states.end());
  for (StackShiftGuard& g : frame.guards) {
    if (g.pop != depth) continue;
    std::vector<std::uint32_t> common;
    std::set_intersection(g.states.begin(), g.states.end(), states.begin(), states.end(), std::back_inserter(common));
    if (common.empty()) return false;
    g.states = std::move(common);
    return true;
  }
  frame.guards.push_back(StackShiftGuard{depth, std::move(states)});
  std::stable_sort(frame.guards.begin(), frame.guards.end(),
                   [](const StackShiftGuard& a, const StackShiftGuard& b) { return a.pop < b.pop; });
  return true;
}

Composed compose_guarded_shift_with_frame(StackEffectFrame& frame, const GuardedStackShift& shift) {
  const std::size_t u = frame.pushes.size();
  std::uint32_t deepest = 0;
  for (const StackShiftGuard& g : shift.guards) {
    deepest = std::max(deepest, g.pop);
    if (g.states.empty()) return Composed::Dead;
    if (g.pop < u) {
      const std::uint32_t pushed = frame.pushes[u - 1 - g.pop];
      if (!std::binary_search(g.states.begin(), g.states.end(), pushed)) return Composed::Dead;
      continue;
    }
    if (!add_guard_to_frame(frame, g.pop - static_cast<std::uint32_t>(u) + frame.pop, g.states)) return Composed::Dead;
  }
  if (!shift.guards.empty() && shift.pop < deepest) return Composed::Unsupported;
  compose_unguarded(frame, shift.pop, shift.pushes);
  return Composed::Ok;
}

const absl::InlinedVector<std::uint32_t, 2>* states_at_depth(const PredecessorLists& predecessors, std::uint32_t state,
                                                            std::uint32_t depth, DepthCache& cache,
                                                            UnitInlineBudget& budget) {
  const std::pair<std::uint32_t, std::uint32_t> key{state, depth};
  if (auto it = cache.find(key); it != cache.end()) return it->second.empty() ? nullptr : &it->second;
  absl::InlinedVector<std::uint32_t, 2> frontier{state};
  if (depth > 0) {
    std::vector<std::uint32_t> next;
    for (std::uint32_t level = 0; level < depth; ++level) {
      if (!budget.count_visit()) return nullptr;
      next.clear();
      for (const std::uint32_t s : frontier) {
        if (s >= predecessors.size()) return nullptr;
        next.insert(next.end(), predecessors[s].begin(), predecessors[s].end());
      }
      std::sort(next.begin(), next.end());
      next.erase(std::unique(next.begin(), next.end()), next.end());
      frontier.assign(next.begin(), next.end());
      if (frontier.empty()) break;
    }
  }
  auto& stored = cache[key];
  stored = std::move(frontier);
  return stored.empty() ? nullptr : &stored;
}

ReducedFrames apply_reduce_to_frame(const std::vector<GotoRow>& gotos, const PredecessorLists& predecessors,
                                    std::uint32_t origin, StackEffectFrame frame, std::uint32_t nonterminal,
                                    std::uint32_t length, DepthCache& cache, UnitInlineBudget& budget) {
  ReducedFrames out;
  const auto apply = [](StackEffectFrame& f, const GotoEntry& e) {
    if (e.replace) {
      replace_top(f, e.target);
    } else {
      compose_unguarded(f, 0, {e.target});
    }
  };
  const std::size_t w = frame.pushes.size();
  if (w > length) {
    frame.pushes.resize(w - length);
    const GotoEntry* e = gotos.at(frame.pushes.back()).get(nonterminal);
    if (e == nullptr) {
      out.kind = ReducedFrames::Kind::Dead;
      return out;
    }
    apply(frame, *e);
    out.kind = ReducedFrames::Kind::Frames;
    out.frames.push_back(std::move(frame));
    return out;
  }
  frame.pop += length - static_cast<std::uint32_t>(w);
  frame.pushes.clear();
  const std::uint32_t depth = frame.pop;
  const auto* candidates = states_at_depth(predecessors, origin, depth, cache, budget);
  if (candidates == nullptr) return out;  // unknown
  out.origin_dependent = true;
  if (candidates->size() == 1) {
    const GotoEntry* e = gotos.at((*candidates)[0]).get(nonterminal);
    if (e == nullptr) {
      out.kind = ReducedFrames::Kind::Dead;
      out.origin_dependent = false;
      return out;
    }
    apply(frame, *e);
    out.kind = ReducedFrames::Kind::Frames;
    out.frames.push_back(std::move(frame));
    return out;
  }
  std::size_t missing = 0;
  std::vector<std::pair<std::pair<std::uint32_t, bool>, std::vector<std::uint32_t>>> groups;
  for (const std::uint32_t c : *candidates) {
    const GotoEntry* e = gotos.at(c).get(nonterminal);
    if (e == nullptr) {
      ++missing;
      continue;
    }
    const std::pair<std::uint32_t, bool> target{e->target, e->replace};
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == target; });
    if (it == groups.end()) {
      groups.push_back({target, {c}});
    } else {
      it->second.push_back(c);
    }
  }
  if (groups.empty()) {
    out.kind = ReducedFrames::Kind::Dead;
    out.origin_dependent = false;
    return out;
  }
  std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const bool guarded = missing > 0 || groups.size() > 1;
  for (const auto& [target, states] : groups) {
    StackEffectFrame copy = frame;
    if (guarded && !add_guard_to_frame(copy, depth, states)) continue;
    apply(copy, GotoEntry{target.first, target.second});
    out.frames.push_back(std::move(copy));
  }
  std::sort(out.frames.begin(), out.frames.end());
  out.frames.erase(std::unique(out.frames.begin(), out.frames.end()), out.frames.end());
  out.kind = out.frames.empty() ? ReducedFrames::Kind::Dead : ReducedFrames::Kind::Frames;
  return out;
}

std::optional<StackEffectResult> stack_effects_for_action(const GLRTable& table, const PredecessorLists& predecessors,
                                                          std::uint32_t origin, std::uint32_t terminal,
                                                          std::uint32_t state, const Action& action,
                                                          StackEffectFrame frame, DepthCache& cache, ReadList& reads,
                                                          UnitInlineBudget& budget, bool stop_at_guarded_effect) {
  // One work item per call of the recursive statement; an exit item takes
  // the call's key off the path when all its children are done.
  struct Item {
    bool exit = false;
    std::uint32_t state = 0;
    Action action;
    StackEffectFrame frame;
    std::optional<std::uint32_t> read;  // state whose cell is read on entry
  };
  StackEffectResult result;
  // The visits on the current path, in path order, and their indices per
  // (state, action kind): a cycle is an equal frame there, a pumping chain
  // one that `pumps` into the new frame. Frames live here once while on the
  // path, so a visit copies none.
  struct OnPath {
    std::uint32_t state;
    std::uint8_t kind;
    StackEffectFrame frame;
  };
  std::vector<OnPath> on_path;
  absl::flat_hash_map<PumpKey, std::vector<std::uint32_t>> path_by_key;
  std::vector<Item> work;
  work.push_back(Item{false, state, action, std::move(frame), std::nullopt});
  std::vector<Item> children;
  while (!work.empty()) {
    Item item = std::move(work.back());
    work.pop_back();
    if (item.exit) {
      const OnPath& top = on_path.back();
      auto it = path_by_key.find(PumpKey{top.state, top.kind});
      it->second.pop_back();
      if (it->second.empty()) path_by_key.erase(it);
      on_path.pop_back();
      continue;
    }
    if (item.read) reads.push_back({{origin, terminal}, {*item.read, terminal}});
    if (!budget.count_visit()) return std::nullopt;
    const auto kind = static_cast<std::uint8_t>(item.action.kind());
    {
      std::vector<std::uint32_t>& same = path_by_key[PumpKey{item.state, kind}];
      for (const std::uint32_t i : same) {
        const StackEffectFrame& before = on_path[i].frame;
        if (before == item.frame || pumps(before, item.frame)) return std::nullopt;
      }
      same.push_back(static_cast<std::uint32_t>(on_path.size()));
    }
    on_path.push_back(OnPath{item.state, kind, std::move(item.frame)});
    const StackEffectFrame& f = on_path.back().frame;
    bool guarded_found = false;
    const auto effect = [&](StackEffectFrame g) {
      guarded_found = guarded_found || (!g.guards.empty() && !g.pushes.empty());
      result.effects.push_back(as_effect(std::move(g)));
    };
    children.clear();
    switch (item.action.kind()) {
      case Action::Kind::Shift: {
        const auto& s = *item.action.as<act::Shift>();
        StackEffectFrame g = f;
        if (s.replace && !table.forwarded_shifts.contains({item.state, terminal})) {
          replace_top(g, s.target);
        } else {
          compose_unguarded(g, 0, {s.target});
        }
        effect(std::move(g));
        break;
      }
      case Action::Kind::StackShifts:
        for (const StackShift& s : item.action.as<act::StackShifts>()->effects) {
          StackEffectFrame g = f;
          compose_unguarded(g, s.pop, s.pushes);
          effect(std::move(g));
        }
        break;
      case Action::Kind::GuardedStackShifts:
        for (const GuardedStackShift& s : item.action.as<act::GuardedStackShifts>()->effects) {
          StackEffectFrame g = f;
          const Composed c = compose_guarded_shift_with_frame(g, s);
          if (c == Composed::Unsupported) return std::nullopt;
          if (c == Composed::Ok) effect(std::move(g));
        }
        break;
      case Action::Kind::Reduce: {
        const auto& r = *item.action.as<act::Reduce>();
        ReducedFrames reduced =
            apply_reduce_to_frame(table.goto_, predecessors, origin, f, r.nonterminal, r.length, cache, budget);
        if (reduced.kind == ReducedFrames::Kind::Unknown) return std::nullopt;
        if (reduced.kind == ReducedFrames::Kind::Dead) break;
        result.origin_dependent = result.origin_dependent || reduced.origin_dependent;
        for (StackEffectFrame& g : reduced.frames) {
          const std::uint32_t e = g.pushes.back();
          const Action* next = table.action.at(e).get(terminal);
          if (next == nullptr) continue;
          children.push_back(Item{false, e, *next, std::move(g), e});
        }
        break;
      }
      case Action::Kind::Split: {
        const auto& sp = *item.action.as<act::Split>();
        if (sp.accept) return std::nullopt;
        if (sp.shift) children.push_back(Item{false, item.state, Action::shift(sp.shift->first, sp.shift->second), f, {}});
        for (const auto& [n, k] : sp.reduces) children.push_back(Item{false, item.state, Action::reduce(n, k), f, {}});
        break;
      }
      case Action::Kind::Accept:
        return std::nullopt;
      case Action::Kind::ReplaceShifts: {
        const auto& states = item.action.as<act::ReplaceShifts>()->states;
        if (states) {
          for (const std::uint32_t t : *states) {
            StackEffectFrame g = f;
            replace_top(g, t);
            effect(std::move(g));
          }
        }
        break;
      }
      case Action::Kind::Skip:
        effect(f);
        break;
    }
    if (guarded_found && stop_at_guarded_effect) return std::nullopt;
    work.push_back(Item{true, item.state, Action{}, {}, std::nullopt});
    for (auto it = children.rbegin(); it != children.rend(); ++it) work.push_back(std::move(*it));
  }
  std::sort(result.effects.begin(), result.effects.end());
  result.effects.erase(std::unique(result.effects.begin(), result.effects.end()), result.effects.end());
  return result;
}

void normalize_guarded_effects(std::vector<GuardedStackShift>& effects, bool keep_pushless) {
  for (GuardedStackShift& e : effects) {
    for (StackShiftGuard& g : e.guards) {
      std::sort(g.states.begin(), g.states.end());
      g.states.erase(std::unique(g.states.begin(), g.states.end()), g.states.end());
    }
    std::erase_if(e.guards, [](const StackShiftGuard& g) { return g.states.empty(); });
    std::stable_sort(e.guards.begin(), e.guards.end(),
                     [](const StackShiftGuard& a, const StackShiftGuard& b) { return a.pop < b.pop; });
    e.guards.erase(std::unique(e.guards.begin(), e.guards.end()), e.guards.end());
  }
  if (!keep_pushless) std::erase_if(effects, [](const GuardedStackShift& e) { return e.pushes.empty(); });
  std::sort(effects.begin(), effects.end());
  effects.erase(std::unique(effects.begin(), effects.end()), effects.end());
}

StackInlineAttempt try_inline_action_to_stack_shifts_detailed(const GLRTable& table,
                                                              const PredecessorLists& predecessors,
                                                              std::uint32_t origin, std::uint32_t terminal,
                                                              const Action& action, DepthCache& cache, ReadList& reads,
                                                              UnitInlineBudget& budget) {
  const auto* reduce = action.as<act::Reduce>();
  const auto* split = action.as<act::Split>();
  if (reduce == nullptr && !(split != nullptr && !split->accept && !split->reduces.empty())) {
    return attempt::NotCandidate{};
  }
  // A table that takes no guarded answer (below) can stop at the first
  // guarded effect: a guard never leaves an effect that pushes, so the
  // answer is already one the cell does not take. The reads so far are the
  // ones that effect rests on, so the dependencies stay exact.
  const bool guards_refused = table.construction == GlrTableConstruction::ExperimentalCoreMerged;
  auto walked = stack_effects_for_action(table, predecessors, origin, terminal, origin, action, {}, cache, reads, budget,
                                         guards_refused);
  if (!walked) return attempt::Unresolved{};
  std::vector<GuardedStackShift>& effects = walked->effects;
  if (walked->origin_dependent && reduce != nullptr && reduce->length == 1) {
    if (effects.empty()) return attempt::NoEffect{};
    if (std::all_of(effects.begin(), effects.end(), [](const GuardedStackShift& e) { return e.pushes.size() == 1; })) {
      return attempt::OriginDependentOnePush{};
    }
  }
  if (effects.empty()) return attempt::NoEffect{};
  normalize_guarded_effects(effects);
  if (effects.empty()) return attempt::Rejected{};
  const bool guarded =
      std::any_of(effects.begin(), effects.end(), [](const GuardedStackShift& e) { return !e.guards.empty(); });
  if (guarded && table.construction == GlrTableConstruction::ExperimentalCoreMerged) return attempt::Rejected{};
  if (!guarded) {
    std::vector<StackShift> shifts;
    shifts.reserve(effects.size());
    for (GuardedStackShift& e : effects) shifts.push_back(StackShift{e.pop, std::move(e.pushes)});
    if (!base::env_flag_enabled("KESTRIX_DISABLE_STACK_SHIFT_PREDECESSOR_CANONICALIZATION")) {
      canonicalize_stack_shift_predecessors_by_goto_superset(table, shifts);
    }
    auto replaced = stack_shift_action(std::move(shifts));
    if (!replaced) return attempt::Rejected{};
    return attempt::Inlined{std::move(*replaced)};
  }
  if (const auto limit = guarded_effect_limit(); limit && effects.size() > *limit) return attempt::Rejected{};
  return attempt::Inlined{Action::guarded_stack_shifts(std::move(effects))};
}

bool is_trivial_origin_dependent_one_push(const GLRTable& table, const PredecessorLists& predecessors,
                                          std::uint32_t state, std::uint32_t terminal, const Action& action,
                                          ReadList& reads) {
  const auto* r = action.as<act::Reduce>();
  if (r == nullptr || r->length != 1 || state >= predecessors.size() || predecessors[state].empty()) return false;
  bool any = false;
  for (const std::uint32_t p : predecessors[state]) {
    const GotoEntry* e = table.goto_.at(p).get(r->nonterminal);
    if (e == nullptr) continue;
    const std::uint32_t m = e->target;
    const Action* a = table.action.at(m).get(terminal);
    if (a == nullptr) continue;
    reads.push_back({{state, terminal}, {m, terminal}});
    bool replacing_shift = false;
    if (const auto* s = a->as<act::Shift>()) replacing_shift = s->replace;
    if (const auto* sp = a->as<act::Split>()) {
      replacing_shift = sp->shift && sp->shift->second && sp->reduces.empty() && !sp->accept;
    }
    if (!replacing_shift || table.forwarded_shifts.contains({m, terminal})) return false;
    any = true;
  }
  return any;
}

}  // namespace kestrix::glr::table
