#include "kestrix/parser_dwa/templates/characterize.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/parallel_map.h"
#include "kestrix/parser_dwa/templates/settings.h"
#include "templates/stack_effect_emit.h"

namespace kestrix::parser_dwa::templates {

namespace {

using glr::table::Action;
using glr::table::GLRTable;
namespace act = glr::table::act;

const Action* action_on(const GLRTable& table, std::uint32_t state, std::uint32_t terminal) {
  return state < table.action.size() ? table.action[state].get(terminal) : nullptr;
}

using detail::goto_on;

// One configuration of the walk: the incoming entries consumed so far (top
// first) and the states known to be on the stack now (bottom first).
struct RelationConfig {
  PopPattern pop;
  std::vector<std::uint32_t> stack;
  friend bool operator==(const RelationConfig&, const RelationConfig&) = default;
  friend auto operator<=>(const RelationConfig&, const RelationConfig&) = default;
};

struct Output {
  std::set<InitialEscape> escapes;
  std::set<InitialReduce> reduces;
  std::set<NtEscape> nt_escapes;
  std::set<NtRereduce> nt_rereduces;
};

// The walk over one table for one step kind (a terminal, or the completion
// pseudo-terminal of a completion table). Phase 0 starts at the states that
// act; phase 1 continues after a reduction to `source` uncovered an unknown
// state.
class Walk {
 public:
  Walk(const GLRTable& table, std::uint32_t terminal, Output& out, std::uint64_t& budget)
      : table_(table), terminal_(terminal), out_(out), budget_(budget) {}
  // The finish transfer's walk: the end of input, an accept returning with
  // the child's pop, and a nullable start that may be popped alone.
  Walk(const GLRTable& table, const ChildReturn& child, Output& out, std::uint64_t& budget)
      : table_(table), terminal_(glr::table::kEndOfInput), out_(out), budget_(budget), child_(child) {}

  void seed(int phase, std::uint32_t source, RelationConfig config, const Action& action, std::uint32_t extra_pop) {
    phase_ = phase;
    source_ = source;
    seen_.clear();
    queue_.clear();
    charge(config);
    seen_.insert(config);
    process_action(config, action, extra_pop);
    finish_nullable(config);
    while (!queue_.empty()) {
      RelationConfig c = std::move(queue_.front());
      queue_.pop_front();
      charge(c);
      if (const Action* a = action_on(table_, c.stack.back(), terminal_)) process_action(c, *a, 0);
      finish_nullable(c);
    }
  }

  // A finish seed whose own configuration is only queued: the continuation
  // phase of the finish transfer drains it like any other.
  void seed_queued(int phase, std::uint32_t source, RelationConfig config) {
    phase_ = phase;
    source_ = source;
    seen_.clear();
    queue_.clear();
    seen_.insert(config);
    queue_.push_back(std::move(config));
    while (!queue_.empty()) {
      RelationConfig c = std::move(queue_.front());
      queue_.pop_front();
      charge(c);
      if (const Action* a = action_on(table_, c.stack.back(), terminal_)) process_action(c, *a, 0);
      finish_nullable(c);
    }
  }

 private:
  // Each configuration costs its size, so that both many configurations
  // and ever longer known stacks run into the limit.
  void finish_nullable(const RelationConfig& c) {
    static const std::vector<glr::table::StackShiftGuard> kNoGuards;
    if (child_ && child_->nullable_start == c.stack.back()) emit(c, 1, {}, kNoGuards);
  }

  void charge(const RelationConfig& c) {
    const std::uint64_t cost = 1 + c.pop.size() + c.stack.size();
    if (budget_ < cost) {
      if (child_) {
        base::fail_compilation_resource_limit(
            fmt::format("finish transfer walks more than {} stack entries", kMaxCharacterizationWalkEntries));
      }
      base::fail_compilation_resource_limit(
          fmt::format("terminal characterization for terminal {} walks more than {} stack entries", terminal_,
                      kMaxCharacterizationWalkEntries));
    }
    budget_ -= cost;
  }

  void process_action(const RelationConfig& c, const Action& action, std::uint32_t extra_pop) {
    static const std::vector<glr::table::StackShiftGuard> kNoGuards;
    switch (action.kind()) {
      case Action::Kind::Shift: {
        const auto* s = action.as<act::Shift>();
        emit(c, s->replace ? 1 : 0, {s->target}, kNoGuards);
        break;
      }
      case Action::Kind::StackShifts:
        for (const auto& e : action.as<act::StackShifts>()->effects) emit(c, e.pop, e.pushes, kNoGuards);
        break;
      case Action::Kind::GuardedStackShifts:
        for (const auto& e : action.as<act::GuardedStackShifts>()->effects) emit(c, e.pop, e.pushes, e.guards);
        break;
      case Action::Kind::Reduce: {
        const auto* r = action.as<act::Reduce>();
        reduce(c, r->nonterminal, r->length + extra_pop);
        break;
      }
      case Action::Kind::Split: {
        const auto* sp = action.as<act::Split>();
        if (sp->shift) emit(c, sp->shift->second ? 1 : 0, {sp->shift->first}, kNoGuards);
        for (const auto& [nt, len] : sp->reduces) reduce(c, nt, len + extra_pop);
        break;
      }
      case Action::Kind::Accept:
        if (child_) emit(c, child_->return_pop, {}, kNoGuards);
        break;
      case Action::Kind::ReplaceShifts:
        for (std::uint32_t t : *action.as<act::ReplaceShifts>()->states) emit(c, 1, {t}, kNoGuards);
        break;
      case Action::Kind::Skip: emit(c, 0, {}, kNoGuards); break;
    }
  }

  void reduce(const RelationConfig& c, std::uint32_t nonterminal, std::uint32_t k) {
    detail::reduce_config(
        table_, c.pop, c.stack, nonterminal, k,
        [&](PopPattern pop) {
          if (phase_ == 0) {
            out_.reduces.insert(InitialReduce{std::move(pop), nonterminal});
          } else {
            out_.nt_rereduces.insert(NtRereduce{source_, std::move(pop), nonterminal});
          }
        },
        [&](const PopPattern& pop, std::vector<std::uint32_t> stack) {
          RelationConfig next{pop, std::move(stack)};
          if (seen_.insert(next).second) queue_.push_back(std::move(next));
        });
  }

  void emit(const RelationConfig& c, std::uint32_t pop_count, const std::vector<std::uint32_t>& pushes,
            const std::vector<glr::table::StackShiftGuard>& guards) {
    detail::emit_stack_effect(c.pop, c.stack, pop_count, pushes, guards,
                              [&](PopPattern pop, std::vector<std::uint32_t> xs) { record(std::move(pop), std::move(xs)); });
  }

  void record(PopPattern pop, std::vector<std::uint32_t> pushes) {
    if (phase_ == 0) {
      out_.escapes.insert(InitialEscape{std::move(pop), std::move(pushes)});
    } else {
      out_.nt_escapes.insert(NtEscape{source_, std::move(pop), std::move(pushes)});
    }
  }

  const GLRTable& table_;
  std::uint32_t terminal_;
  Output& out_;
  std::uint64_t& budget_;
  std::optional<ChildReturn> child_;
  int phase_ = 0;
  std::uint32_t source_ = 0;
  std::set<RelationConfig> seen_;
  std::deque<RelationConfig> queue_;
};

RelationConfig identity_config(std::uint32_t state) { return RelationConfig{{match::State{state}}, {state}}; }

// Continuations of long acting-state lists run in chunks of this many
// states, each chunk with its own walk, memo and budget; lists shorter than
// kChunkedContinuationStates run as one chunk. The cut depends on the list
// alone, so serial and parallel runs walk the same chunks.
constexpr std::size_t kChunkedContinuationStates = 256;
constexpr std::size_t kContinuationChunk = 64;
// Unit-chain memo entries per chunk before chains stop being followed.
constexpr std::size_t kMaxUnitMemo = 16383;

// Where a chain of unit reductions from a continuation seed [s, m] ends.
struct UnitResolution {
  enum class Kind : std::uint8_t { Push, Replace, Dead, InProgress };
  Kind kind = Kind::Push;
  std::uint32_t end = 0;
};

bool is_unit_reduce(const Action* a) {
  const auto* r = a != nullptr ? a->as<act::Reduce>() : nullptr;
  return r != nullptr && r->length == 1;
}

// The continuation phase for some acting states, with the walk's three
// shortcuts (none changes what is recorded):
//  - unit chains: on [s, f] where f only reduces one entry to n, the walk
//    would go to [s, GOTO(s, n)] recording nothing; the chain is followed
//    at once (memoised per (s, state)), and a chain that dies or loops
//    skips the predecessor;
//  - predecessors whose seed can record nothing (no action, an accept, or
//    only reductions inside the known stack whose GOTO is missing) are
//    skipped;
//  - a wide Split of mostly unit reductions drops, per predecessor, the
//    unit reductions whose nonterminal has no GOTO from it (they record
//    nothing), so a state with many predecessors does not try all of them
//    on each.
class Continuations {
 public:
  Continuations(const GLRTable& table, const CharacterizationIndex& index, std::uint32_t terminal, Output& out)
      : table_(table), index_(index), terminal_(terminal), walk_(table, terminal, out, budget_) {}

  void run(std::span<const std::uint32_t> states) {
    for (std::uint32_t f : states) {
      if (f >= table_.num_states || f >= index_.goto_predecessors.size()) continue;
      const Action* a = action_on(table_, f, terminal_);
      if (a == nullptr) continue;
      const auto& preds = index_.goto_predecessors[f];
      std::optional<WideSplit> wide;
      if (preds.size() >= 4) wide = WideSplit::of(*a);
      for (const GotoPredecessor& pred : preds) {
        std::uint32_t top = f;
        bool replaced = pred.replace;
        if (!pred.replace && is_unit_reduce(a)) {
          const UnitResolution r = resolve(pred.source, f);
          if (r.kind == UnitResolution::Kind::Dead) continue;
          top = r.end;
          replaced = r.kind == UnitResolution::Kind::Replace;
        }
        const Action* ta = action_on(table_, top, terminal_);
        if (records_nothing(ta, top, pred.source, replaced ? 1 : 2)) continue;
        RelationConfig config{{match::State{pred.source}}, {}};
        if (!replaced) config.stack.push_back(pred.source);
        config.stack.push_back(top);
        if (wide && !pred.replace && top == f) {
          walk_.seed(1, pred.nonterminal, std::move(config), wide->for_source(table_, pred.source), 0);
        } else {
          walk_.seed(1, pred.nonterminal, std::move(config), *ta, 0);
        }
      }
    }
  }

 private:
  struct WideSplit {
    const act::Split* split = nullptr;
    std::map<std::uint32_t, std::vector<std::size_t>> unit_by_nonterminal;
    std::vector<std::size_t> others;

    static std::optional<WideSplit> of(const Action& a) {
      const auto* sp = a.as<act::Split>();
      if (sp == nullptr || sp->reduces.size() < 16) return std::nullopt;
      WideSplit w;
      w.split = sp;
      std::size_t units = 0;
      for (std::size_t i = 0; i < sp->reduces.size(); ++i) {
        if (sp->reduces[i].second == 1) {
          w.unit_by_nonterminal[sp->reduces[i].first].push_back(i);
          ++units;
        } else {
          w.others.push_back(i);
        }
      }
      const std::size_t r = sp->reduces.size();
      if (units < 16 || units < r - r / 4) return std::nullopt;
      return w;
    }

    Action for_source(const GLRTable& table, std::uint32_t s) const {
      std::vector<std::size_t> keep = others;
      for (const auto& [nt, positions] : unit_by_nonterminal) {
        if (goto_on(table, s, nt) != nullptr) keep.insert(keep.end(), positions.begin(), positions.end());
      }
      std::sort(keep.begin(), keep.end());
      std::vector<glr::table::ReduceEntry> reduces;
      for (std::size_t i : keep) reduces.push_back(split->reduces[i]);
      return Action::split(split->shift, std::move(reduces), split->accept);
    }
  };

  // A seed on top state t with k known entries records nothing.
  bool records_nothing(const Action* t_action, std::uint32_t t, std::uint32_t s, std::uint32_t k) const {
    if (t_action == nullptr || t_action->kind() == Action::Kind::Accept) return true;
    const auto inert = [&](std::uint32_t nt, std::uint32_t len) {
      if (len >= k) return false;
      const std::uint32_t uncovered = len == 0 ? t : s;
      return goto_on(table_, uncovered, nt) == nullptr;
    };
    if (const auto* r = t_action->as<act::Reduce>()) return inert(r->nonterminal, r->length);
    if (const auto* sp = t_action->as<act::Split>()) {
      if (sp->shift) return false;
      return std::all_of(sp->reduces.begin(), sp->reduces.end(), [&](const auto& e) { return inert(e.first, e.second); });
    }
    return false;
  }

  UnitResolution resolve(std::uint32_t s, std::uint32_t f) {
    std::vector<std::uint32_t> passed;
    UnitResolution result{UnitResolution::Kind::Push, f};
    std::uint32_t m = f;
    while (true) {
      if (auto it = memo_.find({s, m}); it != memo_.end()) {
        result = it->second.kind == UnitResolution::Kind::InProgress ? UnitResolution{UnitResolution::Kind::Dead, 0}
                                                                     : it->second;
        break;
      }
      if (memo_.size() > kMaxUnitMemo) {
        result = {UnitResolution::Kind::Push, m};
        break;
      }
      memo_[{s, m}] = {UnitResolution::Kind::InProgress, 0};
      passed.push_back(m);
      const Action* a = action_on(table_, m, terminal_);
      if (!is_unit_reduce(a)) {
        result = {UnitResolution::Kind::Push, m};
        break;
      }
      const auto* g = goto_on(table_, s, a->as<act::Reduce>()->nonterminal);
      if (g == nullptr) {
        result = {UnitResolution::Kind::Dead, 0};
        break;
      }
      if (g->replace) {
        result = {UnitResolution::Kind::Replace, g->target};
        break;
      }
      m = g->target;
    }
    for (std::uint32_t p : passed) memo_[{s, p}] = result;
    return result;
  }

  const GLRTable& table_;
  const CharacterizationIndex& index_;
  std::uint32_t terminal_;
  std::uint64_t budget_ = kMaxCharacterizationWalkEntries;
  Walk walk_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, UnitResolution> memo_;
};

// Both phases for one terminal of `table` into `out`.
void walk_terminal(const GLRTable& table, const CharacterizationIndex& index, std::uint32_t terminal, Output& out) {
  if (terminal >= index.states_by_terminal.size()) return;
  const auto& acting = index.states_by_terminal[terminal];
  {
    std::uint64_t budget = kMaxCharacterizationWalkEntries;
    Walk walk(table, terminal, out, budget);
    for (std::uint32_t o : acting) {
      const Action* a = action_on(table, o, terminal);
      if (a == nullptr) continue;
      const std::uint32_t extra =
          !table.forwarded_shifts.empty() && table.forwarded_shifts.contains({o, terminal}) ? 1 : 0;
      walk.seed(0, 0, identity_config(o), *a, extra);
    }
  }
  if (acting.size() < kChunkedContinuationStates) {
    Continuations(table, index, terminal, out).run(acting);
    return;
  }
  const std::size_t chunks = (acting.size() + kContinuationChunk - 1) / kContinuationChunk;
  auto parts = base::parallel_map(chunks, !macro_parallelism_disabled(), [&](std::size_t i) {
    Output part;
    const std::size_t begin = i * kContinuationChunk;
    const std::size_t len = std::min(kContinuationChunk, acting.size() - begin);
    Continuations(table, index, terminal, part).run(std::span<const std::uint32_t>(acting).subspan(begin, len));
    return part;
  });
  for (Output& part : parts) {
    out.escapes.merge(part.escapes);
    out.reduces.merge(part.reduces);
    out.nt_escapes.merge(part.nt_escapes);
    out.nt_rereduces.merge(part.nt_rereduces);
  }
}

TerminalCharacterization assemble(Output&& out) {
  TerminalCharacterization c;
  c.escapes.assign(out.escapes.begin(), out.escapes.end());
  c.reduces.assign(out.reduces.begin(), out.reduces.end());
  c.nt_escapes.assign(out.nt_escapes.begin(), out.nt_escapes.end());
  c.nt_rereduces.assign(out.nt_rereduces.begin(), out.nt_rereduces.end());
  for (const auto& r : c.reduces) c.all_nts.insert(r.nonterminal);
  for (const auto& e : c.nt_escapes) c.all_nts.insert(e.source_nonterminal);
  for (const auto& r : c.nt_rereduces) {
    c.all_nts.insert(r.source_nonterminal);
    c.all_nts.insert(r.target_nonterminal);
  }
  return c;
}

// (state, action, forwarded) for every state acting on the terminal, plus
// forwarded-only states; equal signatures give equal characterisations.
using Signature = std::vector<std::tuple<std::uint32_t, std::optional<Action>, bool>>;

Signature action_signature(const GLRTable& table, const CharacterizationIndex& index, std::uint32_t t) {
  Signature sig;
  const auto forwarded = [&](std::uint32_t s) {
    return !table.forwarded_shifts.empty() && table.forwarded_shifts.contains({s, t});
  };
  for (std::uint32_t s : index.states_by_terminal[t]) {
    const Action* a = action_on(table, s, t);
    if (a == nullptr) base::fail_internal_invariant(fmt::format("terminal action index referenced missing action ({}, {})", s, t));
    sig.emplace_back(s, *a, forwarded(s));
  }
  const bool extra = !index.forwarded_only_states[t].empty();
  for (std::uint32_t s : index.forwarded_only_states[t]) sig.emplace_back(s, std::nullopt, true);
  if (extra) {
    std::stable_sort(sig.begin(), sig.end(),
                     [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
  }
  return sig;
}

// The same signature read from every state, for the self-check.
Signature dense_action_signature(const GLRTable& table, std::uint32_t t) {
  Signature sig;
  for (std::uint32_t s = 0; s < table.num_states; ++s) {
    const bool forwarded = !table.forwarded_shifts.empty() && table.forwarded_shifts.contains({s, t});
    if (const Action* a = action_on(table, s, t)) {
      sig.emplace_back(s, *a, forwarded);
    } else if (forwarded) {
      sig.emplace_back(s, std::nullopt, true);
    }
  }
  return sig;
}

}  // namespace

CharacterizationIndex build_characterization_index_for_terminal_count(const GLRTable& table,
                                                                      std::uint32_t terminal_count) {
  CharacterizationIndex index;
  index.states_by_terminal.resize(terminal_count);
  index.forwarded_only_states.resize(terminal_count);
  index.goto_predecessors.resize(table.num_states);
  const std::uint32_t rows = static_cast<std::uint32_t>(std::min<std::size_t>(table.num_states, table.action.size()));
  for (std::uint32_t e = 0; e < rows; ++e) {
    table.action[e].for_each([&](std::uint32_t t, const Action&) {
      if (t < terminal_count) index.states_by_terminal[t].push_back(e);
    });
  }
  for (const auto& [s, t] : table.forwarded_shifts) {
    if (s >= table.num_states || t >= terminal_count) continue;
    if (action_on(table, s, t) != nullptr) continue;
    index.forwarded_only_states[t].push_back(s);
  }
  for (auto& list : index.forwarded_only_states) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  const std::uint32_t goto_rows = static_cast<std::uint32_t>(std::min<std::size_t>(table.num_states, table.goto_.size()));
  for (std::uint32_t l = 0; l < goto_rows; ++l) {
    table.goto_[l].for_each([&](std::uint32_t nt, const glr::table::GotoEntry& g) {
      if (g.target < table.num_states) index.goto_predecessors[g.target].push_back({l, nt, g.replace});
    });
  }
  return index;
}

base::Result<TerminalCharacterization> try_characterize_terminal(const GLRTable& table,
                                                                 const CharacterizationIndex& index,
                                                                 std::uint32_t terminal) {
  Output out;
  walk_terminal(table, index, terminal, out);
  TerminalCharacterization c = assemble(std::move(out));
  if (auto cycle = c.find_cycle()) {
    return base::err(fmt::format("terminal characterization for terminal {} contains a reduction cycle: {}", terminal,
                                 bracketed_list(*cycle)));
  }
  return c;
}

namespace {

// Terminals of `selected` (all when empty) grouped by action signature, the
// groups in ascending order of their first member; one group per terminal
// when the quotient is off.
base::Result<std::map<std::uint32_t, TerminalCharacterization>> characterize_grouped(
    const GLRTable& table, std::uint32_t count, const std::vector<bool>& selected, bool quotient_off,
    CharacterizationStats* stats) {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  const bool all_terminals = selected.empty();
  const bool profile_selected = !all_terminals && base::env_present("KESTRIX_PROFILE_COMPOSE");
  const auto t_start = Clock::now();
  const CharacterizationIndex index = build_characterization_index_for_terminal_count(table, count);
  const auto t_index = Clock::now();
  std::map<std::uint32_t, TerminalCharacterization> result;
  std::vector<std::vector<std::uint32_t>> groups;
  const auto wanted = [&](std::uint32_t t) { return selected.empty() || selected[t]; };
  if (quotient_off) {
    for (std::uint32_t t = 0; t < count; ++t) {
      if (wanted(t)) groups.push_back({t});
    }
  } else {
    // Grouped by a hash of the signature, confirmed by equality.
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_hash;
    std::vector<Signature> signatures;
    for (std::uint32_t t = 0; t < count; ++t) {
      if (!wanted(t)) continue;
      Signature sig = action_signature(table, index, t);
      std::uint64_t h = sig.size();
      for (const auto& [s, a, fwd] : sig) {
        h = h * 1000003u ^ (std::uint64_t{s} << 1 | (fwd ? 1u : 0u));
        h = h * 1000003u ^ (a ? a->hash() : 0x9e3779b97f4a7c15ull);
      }
      auto& candidates = by_hash[h];
      std::optional<std::size_t> group;
      for (std::size_t g : candidates) {
        if (signatures[g] == sig) group = g;
      }
      if (!group) {
        group = groups.size();
        candidates.push_back(*group);
        groups.emplace_back();
        signatures.push_back(std::move(sig));
      }
      groups[*group].push_back(t);
    }
  }
  std::size_t largest = 0;
  for (const auto& members : groups) largest = std::max(largest, members.size());
  const auto t_signatures = Clock::now();
  // One walk per group, in parallel unless macro parallelism is off; the
  // results come back in group order, so the first failing group (smallest
  // first member) decides the error either way.
  const bool serial = macro_parallelism_disabled();
  std::vector<double> item_ms(groups.size(), 0.0);
  auto walked = base::parallel_map(groups.size(), !serial, [&](std::size_t g) {
    const auto start = std::chrono::steady_clock::now();
    auto c = try_characterize_terminal(table, index, groups[g].front());
    item_ms[g] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return c;
  });
  if (serial) {
    report_macro_item_timings(
        selected.empty() ? "terminal_characterization_groups" : "selected_terminal_characterization", item_ms);
  }
  const auto t_walked = Clock::now();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (!walked[g].ok()) return base::err(std::move(walked[g]).error());
    for (std::uint32_t t : groups[g]) result.emplace(t, walked[g].value());
  }
  const auto t_fanout = Clock::now();
  if (all_terminals && !quotient_off) {
    const bool validate = compiler_template_validation_enabled();
    const bool signatures = validate || base::env_flag_enabled("KESTRIX_VALIDATE_SPARSE_ACTION_SIGNATURES");
    const bool quotient = validate || base::env_flag_enabled("KESTRIX_VALIDATE_CHARACTERIZATION_QUOTIENT");
    for (const auto& members : groups) {
      if (members.size() < 2) continue;
      for (std::uint32_t t : members) {
        if (signatures && dense_action_signature(table, t) != action_signature(table, index, t)) {
          base::fail_internal_invariant(
              fmt::format("assertion failed: sparse terminal action signature mismatch for quotient member terminal {}", t));
        }
        if (quotient) {
          auto own = try_characterize_terminal(table, index, t);
          auto it = result.find(t);
          if (it == result.end()) base::fail_internal_invariant(fmt::format("missing characterization for terminal {}", t));
          if (!own.ok() || !(own.value() == it->second)) {
            base::fail_internal_invariant(
                fmt::format("assertion failed: characterization quotient mismatch for fanout member terminal {}", t));
          }
        }
      }
    }
  }
  const auto t_end = Clock::now();
  if (stats != nullptr) {
    *stats = CharacterizationStats{count,
                                   groups.size(),
                                   largest,
                                   count - groups.size(),
                                   quotient_off,
                                   ms(t_index, t_signatures),
                                   ms(t_signatures, t_walked),
                                   ms(t_walked, t_fanout),
                                   ms(t_fanout, t_end),
                                   ms(t_start, t_end)};
  }
  if (profile_selected) {
    std::size_t chosen = 0;
    for (bool b : selected) chosen += b ? 1 : 0;
    base::DiagLine(base::diag_prefix::kProfile, "selected_terminal_characterization")
        .kv("selected", chosen)
        .kv("groups", groups.size())
        .ms("index_ms", ms(t_start, t_index))
        .ms("signature_ms", ms(t_index, t_signatures))
        .ms("characterize_ms", ms(t_signatures, t_walked))
        .ms("fanout_ms", ms(t_walked, t_fanout))
        .ms("total_ms", ms(t_start, t_end))
        .to_stderr();
  }
  return result;
}

}  // namespace

base::Result<std::map<std::uint32_t, TerminalCharacterization>> try_characterize_terminals(
    const GLRTable& table, CharacterizationStats* stats) {
  return characterize_grouped(table, table.num_terminals, {},
                              base::env_flag_enabled("KESTRIX_DISABLE_CHARACTERIZATION_QUOTIENT"), stats);
}

base::Result<std::map<std::uint32_t, TerminalCharacterization>> try_characterize_selected_terminals_for_terminal_count(
    const GLRTable& table, std::uint32_t terminal_count, const std::vector<bool>& selected) {
  if (selected.size() != terminal_count) {
    return base::err(std::string("selected template mask must cover the terminal domain"));
  }
  return characterize_grouped(table, terminal_count, selected, false, nullptr);
}

base::Result<FinishTransfer> characterize_finish_transfer(const GLRTable& table, const ChildReturn& child) {
  if (child.return_pop != 1 && child.return_pop != 2) {
    return base::err(fmt::format("finish transfer requires canonical return_pop 1|2, got {}", child.return_pop));
  }
  if (child.nullable_start && *child.nullable_start >= table.num_states) {
    return base::err(fmt::format("finish transfer nullable child start {} outside {} states", *child.nullable_start,
                                 table.num_states));
  }
  std::vector<std::uint32_t> eof_states;
  bool eof_nonreducing = false;
  for (std::uint32_t s = 0; s < table.num_states; ++s) {
    const Action* a = action_on(table, s, glr::table::kEndOfInput);
    if (a == nullptr) continue;
    const auto* sp = a->as<act::Split>();
    if (sp != nullptr && sp->accept) {
      return base::err(fmt::format("finish transfer unsupported: child state {} has a mixed accepting EOF Split", s));
    }
    eof_nonreducing |= !(a->kind() == Action::Kind::Reduce || a->kind() == Action::Kind::Accept ||
                         (sp != nullptr && !sp->shift && !sp->reduces.empty()));
    eof_states.push_back(s);
  }
  for (const auto& [s, t] : table.forwarded_shifts) {
    if (t == glr::table::kEndOfInput) {
      return base::err(
          std::string("finish transfer unsupported: forwarded shift involving EOF needs provider-conformance audit"));
    }
  }
  const CharacterizationIndex index = build_characterization_index_for_terminal_count(table, table.num_terminals);
  Output out;
  std::uint64_t budget = kMaxCharacterizationWalkEntries;
  Walk walk(table, child, out, budget);
  for (std::uint32_t m : eof_states) walk.seed(0, 0, identity_config(m), *action_on(table, m, glr::table::kEndOfInput), 0);
  if (child.nullable_start && action_on(table, *child.nullable_start, glr::table::kEndOfInput) == nullptr) {
    out.escapes.insert(InitialEscape{{match::State{*child.nullable_start}}, {}});
  }
  for (std::uint32_t f : eof_states) {
    for (const GotoPredecessor& pred : index.goto_predecessors[f]) {
      RelationConfig config{{match::State{pred.source}}, {}};
      if (!pred.replace) config.stack.push_back(pred.source);
      config.stack.push_back(f);
      walk.seed_queued(1, pred.nonterminal, std::move(config));
    }
  }
  TerminalCharacterization c = assemble(std::move(out));
  if (auto cycle = c.find_cycle()) {
    return base::err(fmt::format("finish transfer has a nonterminal re-reduction cycle (boundedness not certified): {}",
                                 bracketed_list(*cycle)));
  }
  return FinishTransfer{std::move(c), eof_nonreducing};
}

GLRTable completion_table(const GLRTable& table) {
  GLRTable c;
  c.goto_ = table.goto_;
  c.num_states = table.num_states;
  c.num_terminals = 1;
  c.num_rules = table.num_rules;
  c.rules = table.rules;
  c.nonterminal_display_names = table.nonterminal_display_names;
  c.construction = table.construction;
  c.admission_policy = table.admission_policy;
  c.action.resize(table.num_states);
  const bool one_advance_row_per_state = table.advance.size() == table.num_states;
  for (std::uint32_t i = 0; i < table.num_states; ++i) {
    if (one_advance_row_per_state) {
      if (!table.advance[i].contains(table.num_terminals)) continue;
    }
    const Action* a = action_on(table, i, glr::table::kEndOfInput);
    if (a == nullptr) continue;
    std::optional<Action> row;
    switch (a->kind()) {
      case Action::Kind::Accept: row = Action::skip(); break;
      case Action::Kind::Reduce: row = *a; break;
      case Action::Kind::Split: {
        const auto* sp = a->as<act::Split>();
        if (sp->accept) {
          row = Action::skip();
        } else if (!sp->reduces.empty()) {
          row = Action::split(std::nullopt, sp->reduces, false);
        }
        break;
      }
      default: break;
    }
    if (row) c.action[i] = glr::table::ActionRow::from_pairs(std::vector<std::pair<std::uint32_t, Action>>{{0, *row}});
  }
  c.rebuild_advance_rows_from_actions();
  return c;
}

base::Result<TerminalCharacterization> characterize_completion_domain(const GLRTable& table) {
  if (!table.control_terminals.empty()) {
    return base::err(std::string("standalone completion templates do not support linker-control closure"));
  }
  const GLRTable completion = completion_table(table);
  const CharacterizationIndex index = build_characterization_index_for_terminal_count(completion, 1);
  Output out;
  walk_terminal(completion, index, 0, out);
  TerminalCharacterization c = assemble(std::move(out));
  if (auto cycle = c.find_cycle()) {
    return base::err(
        fmt::format("completion template requires a cyclic reduction relation: {}", bracketed_list(*cycle)));
  }
  return c;
}

}  // namespace kestrix::parser_dwa::templates
