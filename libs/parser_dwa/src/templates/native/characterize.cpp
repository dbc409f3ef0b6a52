// The characterisation walk over a native table index: what one step (the
// shift of a terminal, the end of input of a standalone table, or the end of
// input of an embedded child before it returns) does to a stack whose
// contents are unknown below the entries the step touches.
//
// A configuration holds the incoming entries consumed so far (as matchers,
// top first) and the states known to be on the stack now (bottom first).
// The initial phase starts at every state acting on the step; the
// continuation phase starts after a reduction to N has uncovered an unknown
// state s whose GOTO on N led to the acting state f, and records its effects
// with N as their source. Every configuration is charged against the walk's
// entry budget, so tables whose empty reductions keep growing the known
// stack end in the resource limit instead of running on.
//
// The result equals the table road's characterisation record for record;
// under the validation switches the callers compare the two.
#include <algorithm>
#include <bit>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/base/parallel_map.h"
#include "kestrix/base/pool.h"
#include "kestrix/parser_dwa/templates/native/table_index.h"
#include "kestrix/parser_dwa/templates/settings.h"
#include "templates/stack_effect_emit.h"

namespace kestrix::parser_dwa::templates::native {

using glr::table::Action;
using glr::table::GLRTable;
namespace act = glr::table::act;

namespace {

struct Config {
  PopPattern pop;
  std::vector<std::uint32_t> stack;
  friend auto operator<=>(const Config&, const Config&) = default;
};

struct Output {
  std::set<InitialEscape> escapes;
  std::set<InitialReduce> reduces;
  std::set<NtEscape> nt_escapes;
  std::set<NtRereduce> nt_rereduces;

  void extend(Output&& o) {
    escapes.merge(o.escapes);
    reduces.merge(o.reduces);
    nt_escapes.merge(o.nt_escapes);
    nt_rereduces.merge(o.nt_rereduces);
  }
};

constexpr std::size_t kParallelSeeds = 256;
constexpr std::size_t kSeedChunk = 64;

class Context {
 public:
  Context(const NativeTableIndex& index, CharacterizationMode mode, std::uint32_t subject, std::uint32_t return_pop)
      : index_(index), table_(index.table()), mode_(mode), subject_(subject), return_pop_(return_pop) {}

  const Action* action(std::uint32_t state) const {
    if (state >= table_.action.size()) return nullptr;
    switch (mode_) {
      case CharacterizationMode::TerminalShift: return table_.action[state].get(subject_);
      case CharacterizationMode::FinishPlain:
      case CharacterizationMode::FinishNullable: return table_.action[state].get(glr::table::kEndOfInput);
      case CharacterizationMode::Completion: {
        if (table_.advance.size() == table_.num_states && !table_.advance[state].contains(table_.num_terminals)) {
          return nullptr;
        }
        const Action* a = table_.action[state].get(glr::table::kEndOfInput);
        if (a == nullptr) return nullptr;
        if (a->kind() == Action::Kind::Reduce || a->kind() == Action::Kind::Accept) return a;
        const auto* sp = a->as<act::Split>();
        return sp != nullptr && (sp->accept || !sp->reduces.empty()) ? a : nullptr;
      }
    }
    return nullptr;
  }

  std::vector<std::uint32_t> seeds() const {
    if (mode_ != CharacterizationMode::TerminalShift) return index_.eof_states;
    // A terminal past the table's has no acting state, as on the table walk.
    return subject_ < index_.terminal_states.size() ? index_.terminal_states[subject_] : std::vector<std::uint32_t>{};
  }

  Output initial(const std::vector<std::uint32_t>& seeds) {
    Output out;
    for (std::uint32_t o : seeds) {
      const Action* a = action(o);
      if (a == nullptr && (mode_ == CharacterizationMode::TerminalShift || mode_ == CharacterizationMode::Completion)) {
        continue;
      }
      std::uint32_t extra = 0;
      if (mode_ == CharacterizationMode::TerminalShift && !table_.forwarded_shifts.empty() &&
          table_.forwarded_shifts.contains({o, subject_})) {
        extra = 1;
      }
      run(0, 0, Config{{match::State{o}}, {o}}, a, extra, out);
    }
    if (mode_ == CharacterizationMode::FinishNullable && action(subject_) == nullptr) {
      out.escapes.insert(InitialEscape{{match::State{subject_}}, {}});
    }
    return out;
  }

  // The continuation phase. With `shortcuts` (terminal and completion
  // modes only) unit-reduction chains are followed at once, predecessors
  // that can record nothing are skipped, and wide Splits of unit reductions
  // keep per predecessor only the reductions whose GOTO exists; none of
  // them changes what is recorded.
  Output continuations(const std::vector<std::uint32_t>& states, bool shortcuts) {
    Output out;
    shortcuts = shortcuts && (mode_ == CharacterizationMode::TerminalShift || mode_ == CharacterizationMode::Completion);
    memo_.clear();
    for (std::uint32_t f : states) {
      if (f >= index_.goto_predecessors.size()) continue;
      const Action* a = action(f);
      const auto& preds = index_.goto_predecessors[f];
      std::optional<WideSplit> wide;
      if (shortcuts && preds.size() > 3 && a != nullptr) wide = wide_split(*a);
      for (const GotoPredecessor& pred : preds) {
        std::uint32_t top = f;
        bool replaced = pred.replace;
        if (shortcuts) {
          if (!pred.replace && is_unit_reduce(a)) {
            const auto end = resolve(pred.source, f);
            if (!end) continue;  // the chain dies or loops
            top = end->first;
            replaced = end->second;
          }
          if (records_nothing(top, pred.source, replaced ? 1 : 2)) continue;
        }
        Config config{{match::State{pred.source}}, {}};
        if (!replaced) config.stack.push_back(pred.source);
        config.stack.push_back(top);
        if (wide && !pred.replace && top == f) {
          const Action trimmed = wide->for_source(table_, pred.source);
          run(1, pred.nonterminal, std::move(config), &trimmed, 0, out);
        } else {
          run(1, pred.nonterminal, std::move(config), action(top), 0, out);
        }
      }
    }
    return out;
  }

  std::string cycle_message(const std::vector<std::uint32_t>& cycle) const {
    switch (mode_) {
      case CharacterizationMode::TerminalShift:
        return fmt::format("terminal characterization for terminal {} contains a reduction cycle: {}", subject_,
                           bracketed_list(cycle));
      case CharacterizationMode::Completion:
        return fmt::format("completion template requires a cyclic reduction relation: {}", bracketed_list(cycle));
      default:
        return fmt::format("finish transfer has a nonterminal re-reduction cycle (boundedness not certified): {}",
                           bracketed_list(cycle));
    }
  }

 private:
  struct WideSplit {
    const act::Split* split = nullptr;
    std::map<std::uint32_t, std::vector<std::size_t>> unit_by_nonterminal;
    std::vector<std::size_t> others;

    Action for_source(const GLRTable& table, std::uint32_t s) const {
      std::vector<std::size_t> keep = others;
      for (const auto& [nt, positions] : unit_by_nonterminal) {
        if (detail::goto_on(table, s, nt) != nullptr) keep.insert(keep.end(), positions.begin(), positions.end());
      }
      std::sort(keep.begin(), keep.end());
      std::vector<glr::table::ReduceEntry> reduces;
      for (std::size_t i : keep) reduces.push_back(split->reduces[i]);
      return Action::split(split->shift, std::move(reduces), split->accept);
    }
  };

  // A Split with at least 16 unit reductions making up three quarters of
  // its reductions; not an accepting one in completion mode.
  std::optional<WideSplit> wide_split(const Action& a) const {
    const auto* sp = a.as<act::Split>();
    if (sp == nullptr || (mode_ == CharacterizationMode::Completion && sp->accept)) return std::nullopt;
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
    if (units < 16 || 4 * units < 3 * r) return std::nullopt;
    return w;
  }

  static bool is_unit_reduce(const Action* a) {
    const auto* r = a != nullptr ? a->as<act::Reduce>() : nullptr;
    return r != nullptr && r->length == 1;
  }

  const glr::table::GotoEntry* goto_of(std::uint32_t state, std::uint32_t nt) const {
    return detail::goto_on(table_, state, nt);
  }

  // A seed on top state t over k known entries (s below t when k is 2)
  // records nothing.
  bool records_nothing(std::uint32_t t, std::uint32_t s, std::uint32_t k) const {
    const Action* a = action(t);
    if (a == nullptr) return true;
    const bool terminal = mode_ == CharacterizationMode::TerminalShift;
    if (a->kind() == Action::Kind::Accept) return terminal;
    const auto inert = [&](std::uint32_t nt, std::uint32_t len) {
      return len < k && goto_of(len == 0 ? t : s, nt) == nullptr;
    };
    if (const auto* r = a->as<act::Reduce>()) return inert(r->nonterminal, r->length);
    if (const auto* sp = a->as<act::Split>()) {
      if (terminal ? sp->shift.has_value() : sp->accept) return false;
      return std::all_of(sp->reduces.begin(), sp->reduces.end(), [&](const auto& e) { return inert(e.first, e.second); });
    }
    return false;
  }

  // Where the unit chain from [s, f] ends: (end state, replaced), or none
  // when it dies or loops. Memoised per (s, state); past the memo's cap the
  // chain stops where it is.
  std::optional<std::pair<std::uint32_t, bool>> resolve(std::uint32_t s, std::uint32_t f) {
    using End = std::optional<std::pair<std::uint32_t, bool>>;
    static constexpr std::size_t kMaxMemo = 16383;
    std::vector<std::uint32_t> passed;
    End end;
    std::uint32_t m = f;
    while (true) {
      if (auto it = memo_.find({s, m}); it != memo_.end()) {
        end = it->second.second ? End{} : it->second.first;  // in progress: a loop
        break;
      }
      if (memo_.size() > kMaxMemo) {
        end = std::pair{m, false};
        break;
      }
      memo_[{s, m}] = {End{}, true};
      passed.push_back(m);
      const Action* a = action(m);
      if (!is_unit_reduce(a)) {
        end = std::pair{m, false};
        break;
      }
      const auto* g = goto_of(s, a->as<act::Reduce>()->nonterminal);
      if (g == nullptr) {
        end = End{};
        break;
      }
      if (g->replace) {
        end = std::pair{g->target, true};
        break;
      }
      m = g->target;
    }
    for (std::uint32_t p : passed) memo_[{s, p}] = {end, false};
    return end;
  }

  // One seed: its configuration, then the queue it feeds, drained in order.
  void run(int phase, std::uint32_t source, Config config, const Action* a, std::uint32_t extra, Output& out) {
    std::set<Config> seen;
    std::deque<Config> queue;
    charge(config);
    seen.insert(config);
    process(phase, source, config, a, extra, out, seen, queue);
    while (!queue.empty()) {
      Config c = std::move(queue.front());
      queue.pop_front();
      charge(c);
      process(phase, source, c, action(c.stack.back()), 0, out, seen, queue);
    }
  }

  void charge(const Config& c) {
    const std::uint64_t cost = 1 + c.pop.size() + c.stack.size();
    if (budget_ < cost) {
      const std::string what = mode_ == CharacterizationMode::TerminalShift
                                   ? fmt::format("terminal characterization for terminal {}", subject_)
                                   : std::string(mode_ == CharacterizationMode::Completion ? "completion characterization"
                                                                                           : "finish transfer");
      base::fail_compilation_resource_limit(
          fmt::format("{} walks more than {} stack entries", what, kMaxCharacterizationWalkEntries));
    }
    budget_ -= cost;
  }

  void process(int phase, std::uint32_t source, const Config& c, const Action* a, std::uint32_t extra, Output& out,
               std::set<Config>& seen, std::deque<Config>& queue) {
    static const std::vector<glr::table::StackShiftGuard> kNoGuards;
    const auto shift = [&](std::uint32_t target, bool replace) { emit(phase, source, c, replace ? 1 : 0, {target}, kNoGuards, out); };
    if (a != nullptr && mode_ == CharacterizationMode::Completion) {
      switch (a->kind()) {
        case Action::Kind::Accept: emit(phase, source, c, 0, {}, kNoGuards, out); break;
        case Action::Kind::Reduce: {
          const auto* r = a->as<act::Reduce>();
          reduce(phase, source, c, r->nonterminal, r->length, out, seen, queue);
          break;
        }
        case Action::Kind::Split: {
          const auto* sp = a->as<act::Split>();
          if (sp->accept) {
            emit(phase, source, c, 0, {}, kNoGuards, out);
          } else {
            for (const auto& [nt, len] : sp->reduces) reduce(phase, source, c, nt, len, out, seen, queue);
          }
          break;
        }
        default: break;
      }
      return;
    }
    if (a != nullptr) {
      switch (a->kind()) {
        case Action::Kind::Shift: shift(a->as<act::Shift>()->target, a->as<act::Shift>()->replace); break;
        case Action::Kind::StackShifts:
          for (const auto& e : a->as<act::StackShifts>()->effects) emit(phase, source, c, e.pop, e.pushes, kNoGuards, out);
          break;
        case Action::Kind::GuardedStackShifts:
          for (const auto& e : a->as<act::GuardedStackShifts>()->effects) emit(phase, source, c, e.pop, e.pushes, e.guards, out);
          break;
        case Action::Kind::Reduce: {
          const auto* r = a->as<act::Reduce>();
          reduce(phase, source, c, r->nonterminal, r->length + extra, out, seen, queue);
          break;
        }
        case Action::Kind::Split: {
          const auto* sp = a->as<act::Split>();
          if (sp->shift) shift(sp->shift->first, sp->shift->second);
          for (const auto& [nt, len] : sp->reduces) reduce(phase, source, c, nt, len + extra, out, seen, queue);
          break;
        }
        case Action::Kind::Accept:
          if (mode_ != CharacterizationMode::TerminalShift) emit(phase, source, c, return_pop_, {}, kNoGuards, out);
          break;
        case Action::Kind::ReplaceShifts:
          for (std::uint32_t t : *a->as<act::ReplaceShifts>()->states) emit(phase, source, c, 1, {t}, kNoGuards, out);
          break;
        case Action::Kind::Skip: emit(phase, source, c, 0, {}, kNoGuards, out); break;
      }
    }
    if (mode_ == CharacterizationMode::FinishNullable && c.stack.back() == subject_) {
      emit(phase, source, c, 1, {}, kNoGuards, out);
    }
  }

  void reduce(int phase, std::uint32_t source, const Config& c, std::uint32_t nonterminal, std::uint32_t k, Output& out,
              std::set<Config>& seen, std::deque<Config>& queue) {
    detail::reduce_config(
        table_, c.pop, c.stack, nonterminal, k,
        [&](PopPattern pop) {
          if (phase == 0) {
            out.reduces.insert(InitialReduce{std::move(pop), nonterminal});
          } else {
            out.nt_rereduces.insert(NtRereduce{source, std::move(pop), nonterminal});
          }
        },
        [&](const PopPattern& pop, std::vector<std::uint32_t> stack) {
          Config next{pop, std::move(stack)};
          if (seen.insert(next).second) queue.push_back(std::move(next));
        });
  }

  void emit(int phase, std::uint32_t source, const Config& c, std::uint32_t pop_count,
            const std::vector<std::uint32_t>& pushes, const std::vector<glr::table::StackShiftGuard>& guards,
            Output& out) {
    detail::emit_stack_effect(c.pop, c.stack, pop_count, pushes, guards,
                              [&](PopPattern pop, std::vector<std::uint32_t> xs) {
                                if (phase == 0) {
                                  out.escapes.insert(InitialEscape{std::move(pop), std::move(xs)});
                                } else {
                                  out.nt_escapes.insert(NtEscape{source, std::move(pop), std::move(xs)});
                                }
                              });
  }

  const NativeTableIndex& index_;
  const GLRTable& table_;
  CharacterizationMode mode_;
  std::uint32_t subject_;
  std::uint32_t return_pop_;
  std::uint64_t budget_ = kMaxCharacterizationWalkEntries;
  // (s, state) -> (chain end, in progress)
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::optional<std::pair<std::uint32_t, bool>>, bool>> memo_;
};

}  // namespace

base::Result<TerminalCharacterization, std::string> characterize_native(const NativeTableIndex& index,
                                                                        CharacterizationMode mode, std::uint32_t subject,
                                                                        std::uint32_t return_pop, bool shortcuts) {
  Context context(index, mode, subject, return_pop);
  const std::vector<std::uint32_t> seeds = context.seeds();
  Output out = context.initial(seeds);
  // Long seed lists continue in chunks of 64, in parallel unless macro
  // parallelism is off; every chunk walks with its own context (memo and
  // budget), and the record sets merge the same whatever the order. The cut
  // depends on the list alone, so serial and parallel runs walk, and run out
  // of budget, alike.
  if (seeds.size() >= kParallelSeeds) {
    const bool parallel = !macro_parallelism_disabled() &&
                          (base::thread_in_any_pool() || base::process_pool().num_threads() > 1);
    const std::size_t chunks = (seeds.size() + kSeedChunk - 1) / kSeedChunk;
    auto parts = base::parallel_map(chunks, parallel, [&](std::size_t i) {
      Context chunk(index, mode, subject, return_pop);
      const auto begin = seeds.begin() + static_cast<std::ptrdiff_t>(i * kSeedChunk);
      const auto end = seeds.begin() + static_cast<std::ptrdiff_t>(std::min(seeds.size(), (i + 1) * kSeedChunk));
      return chunk.continuations(std::vector<std::uint32_t>(begin, end), shortcuts);
    });
    for (Output& part : parts) out.extend(std::move(part));
  } else {
    out.extend(context.continuations(seeds, shortcuts));
  }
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
  if (auto cycle = c.find_cycle()) return base::err(context.cycle_message(*cycle));
  return c;
}

std::uint64_t characterization_fingerprint(const TerminalCharacterization& c) {
  std::uint64_t h = 0;
  const auto mix = [&h](std::uint64_t word) { h = (std::rotl(h, 5) ^ word) * 0x517cc1b727220a95ull; };
  const auto mix_pop = [&](const PopPattern& pop) {
    mix(pop.size());
    for (const StackMatcher& m : pop) {
      mix(m.index());
      if (const auto* one = std::get_if<match::State>(&m)) mix(one->state);
      if (const auto* many = std::get_if<match::States>(&m)) {
        mix(many->states.size());
        for (std::uint32_t s : many->states) mix(s);
      }
    }
  };
  const auto mix_list = [&](const std::vector<std::uint32_t>& xs) {
    mix(xs.size());
    for (std::uint32_t x : xs) mix(x);
  };
  mix(c.escapes.size());
  mix(c.reduces.size());
  mix(c.nt_escapes.size());
  mix(c.nt_rereduces.size());
  for (const auto& e : c.escapes) {
    mix_pop(e.pop);
    mix_list(e.pushes);
  }
  for (const auto& r : c.reduces) {
    mix_pop(r.pop);
    mix(r.nonterminal);
  }
  for (const auto& e : c.nt_escapes) {
    mix(e.source_nonterminal);
    mix_pop(e.pop);
    mix_list(e.pushes);
  }
  for (const auto& r : c.nt_rereduces) {
    mix(r.source_nonterminal);
    mix_pop(r.pop);
    mix(r.target_nonterminal);
  }
  mix(c.all_nts.size());
  for (std::uint32_t n : c.all_nts) mix(n);
  return h;
}

}  // namespace kestrix::parser_dwa::templates::native
