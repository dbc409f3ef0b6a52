// The recognizer suffix quotient (see suffix_quotient.h for what and why).
//
// Tricky: the walk behind a suffix state's cell sees the stack below the
// suffix only as "any state with a goto on the reduced nonterminal", so a
// reduction chain that pumps into it could go on for ever; it gives up
// there, as the stack-effect walk does, and on a visit cap besides, so a
// build always ends. The walk keeps its own work stack.
#include "kestrix/glr/table/suffix_quotient.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/hash.h"
#include "kestrix/glr/table/optimize.h"
#include "kestrix/glr/table/stack_effects.h"

namespace kestrix::glr::table {
namespace {

std::uint64_t env_count(std::string_view name, std::uint64_t default_value) {
  const auto v = base::env_get(name);
  if (!v) return default_value;
  std::string_view s = *v;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return default_value;
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return default_value;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return default_value;
    n = n * 10 + digit;
  }
  return n == 0 ? default_value : n;
}

void apply_goto(StackEffectFrame& f, const GotoEntry& e) {
  if (e.replace) {
    replace_top(f, e.target);
  } else {
    compose_unguarded(f, 0, {e.target});
  }
}

// A reduction after the frame: the exposed state is known while it lies in
// the pushed part; below it, any state with a goto on the nonterminal, each
// under a guard naming it.
std::vector<StackEffectFrame> reduce_suffix_frame(const GLRTable& table, StackEffectFrame frame,
                                                  std::uint32_t nonterminal, std::uint32_t length) {
  std::vector<StackEffectFrame> out;
  const std::size_t w = frame.pushes.size();
  if (w > length) {
    frame.pushes.resize(w - length);
    const GotoEntry* e = table.goto_.at(frame.pushes.back()).get(nonterminal);
    if (e == nullptr) return out;
    apply_goto(frame, *e);
    out.push_back(std::move(frame));
    return out;
  }
  frame.pop += length - static_cast<std::uint32_t>(w);
  frame.pushes.clear();
  const std::uint32_t depth = frame.pop;
  for (std::uint32_t c = 0; c < table.num_states; ++c) {
    const GotoEntry* e = table.goto_.at(c).get(nonterminal);
    if (e == nullptr) continue;
    StackEffectFrame copy = frame;
    if (!add_guard_to_frame(copy, depth, {c})) continue;
    apply_goto(copy, *e);
    out.push_back(std::move(copy));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The pumping test of the stack-effect walk.
bool pumps(const StackEffectFrame& before, const StackEffectFrame& now) {
  if (before.pop < now.pop) return before.pushes == now.pushes;
  return before.pop == now.pop && before.pushes.size() < now.pushes.size() &&
         std::equal(before.pushes.begin(), before.pushes.end(), now.pushes.begin());
}

GuardedStackShift as_effect(StackEffectFrame f) {
  return GuardedStackShift{std::move(f.guards), f.pop, std::move(f.pushes)};
}

}  // namespace

bool collect_suffix_effects_from_frame(const GLRTable& table, std::uint32_t terminal, std::uint32_t state,
                                       const Action& action, StackEffectFrame frame,
                                       std::vector<GuardedStackShift>& out, std::uint64_t& accepts,
                                       std::uint64_t max_visits) {
  struct Item {
    bool exit = false;
    std::uint32_t state = 0;
    Action action;
    StackEffectFrame frame;
  };
  using Key = std::tuple<std::uint32_t, std::uint8_t, StackEffectFrame>;
  std::set<Key> path;
  std::map<std::pair<std::uint32_t, std::uint8_t>, std::vector<StackEffectFrame>> frames_on_path;
  std::vector<Item> work;
  std::vector<Item> children;
  std::uint64_t visits = 0;
  work.push_back(Item{false, state, action, std::move(frame)});
  while (!work.empty()) {
    Item item = std::move(work.back());
    work.pop_back();
    const auto kind = static_cast<std::uint8_t>(item.action.kind());
    if (item.exit) {
      auto& before = frames_on_path[{item.state, kind}];
      before.pop_back();
      path.erase(Key{item.state, kind, std::move(item.frame)});
      continue;
    }
    if (++visits > max_visits) return true;
    if (!path.insert(Key{item.state, kind, item.frame}).second) return true;
    auto& before = frames_on_path[{item.state, kind}];
    if (std::any_of(before.begin(), before.end(), [&](const StackEffectFrame& f) { return pumps(f, item.frame); })) {
      return true;
    }
    before.push_back(item.frame);
    const StackEffectFrame& f = item.frame;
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
        out.push_back(as_effect(std::move(g)));
        break;
      }
      case Action::Kind::StackShifts:
        for (const StackShift& s : item.action.as<act::StackShifts>()->effects) {
          StackEffectFrame g = f;
          compose_unguarded(g, s.pop, s.pushes);
          out.push_back(as_effect(std::move(g)));
        }
        break;
      case Action::Kind::GuardedStackShifts:
        for (const GuardedStackShift& s : item.action.as<act::GuardedStackShifts>()->effects) {
          StackEffectFrame g = f;
          const Composed c = compose_guarded_shift_with_frame(g, s);
          if (c == Composed::Unsupported) return true;
          if (c == Composed::Ok) out.push_back(as_effect(std::move(g)));
        }
        break;
      case Action::Kind::Reduce: {
        const auto& r = *item.action.as<act::Reduce>();
        for (StackEffectFrame& g : reduce_suffix_frame(table, f, r.nonterminal, r.length)) {
          const std::uint32_t e = g.pushes.back();
          const Action* next = table.action.at(e).get(terminal);
          if (next == nullptr) continue;
          children.push_back(Item{false, e, *next, std::move(g)});
        }
        break;
      }
      case Action::Kind::Split: {
        const auto& sp = *item.action.as<act::Split>();
        if (sp.accept) ++accepts;
        if (sp.shift) children.push_back(Item{false, item.state, Action::shift(sp.shift->first, sp.shift->second), f});
        for (const auto& [n, k] : sp.reduces) children.push_back(Item{false, item.state, Action::reduce(n, k), f});
        break;
      }
      case Action::Kind::Accept:
        ++accepts;
        break;
      case Action::Kind::ReplaceShifts:
        if (const auto& states = item.action.as<act::ReplaceShifts>()->states) {
          for (const std::uint32_t t : *states) {
            StackEffectFrame g = f;
            replace_top(g, t);
            out.push_back(as_effect(std::move(g)));
          }
        }
        break;
      case Action::Kind::Skip:
        out.push_back(as_effect(f));
        break;
    }
    work.push_back(Item{true, item.state, std::move(item.action), std::move(item.frame)});
    for (auto it = children.rbegin(); it != children.rend(); ++it) work.push_back(std::move(*it));
  }
  return false;
}

void normalize_guarded_effects_for_suffix_quotient(std::vector<GuardedStackShift>& effects) {
  normalize_guarded_effects(effects, /*keep_pushless=*/true);
}

SuffixQuotient::Limits SuffixQuotient::Limits::from_env() {
  Limits l;
  l.max_states = env_count("KESTRIX_RECOGNIZER_SUFFIX_QUOTIENT_MAX_STATES", l.max_states);
  l.max_alts = env_count("KESTRIX_RECOGNIZER_SUFFIX_QUOTIENT_MAX_ALTS", l.max_alts);
  l.max_width = env_count("KESTRIX_RECOGNIZER_SUFFIX_QUOTIENT_MAX_WIDTH", l.max_width);
  l.max_depth = env_count("KESTRIX_RECOGNIZER_SUFFIX_QUOTIENT_MAX_DEPTH", l.max_depth);
  return l;
}

std::size_t SuffixQuotient::KeyHash::operator()(const SuffixKey& k) const {
  base::WordHasher h;
  h.add(k.size());
  for (const Suffix& s : k) {
    h.add(s.size());
    for (const std::uint32_t x : s) h.add(x);
  }
  return static_cast<std::size_t>(h.finish());
}

bool action_row_has_multi_stack_shifts(const ActionRow& row) {
  bool found = false;
  row.for_each([&](std::uint32_t, const Action& a) {
    if (const auto* s = a.as<act::StackShifts>(); s && s->effects.size() > 1) found = true;
  });
  return found;
}

std::optional<Action> SuffixQuotient::normalize_action(GLRTable& table, Action action) {
  std::vector<GuardedStackShift> effects;
  if (const auto* s = action.as<act::StackShifts>()) {
    for (const StackShift& e : s->effects) effects.push_back(GuardedStackShift{{}, e.pop, e.pushes});
  } else if (const auto* g = action.as<act::GuardedStackShifts>()) {
    effects = g->effects;
  } else if (const auto* sp = action.as<act::Split>()) {
    if (!sp->accept && sp->reduces.empty() && sp->shift) return Action::shift(sp->shift->first, sp->shift->second);
    return std::nullopt;
  } else {
    return std::nullopt;
  }
  auto result = quotient_effect_groups(table, std::move(effects));
  if (!result) return std::nullopt;
  if (const auto* s = result->as<act::StackShifts>(); s && s->effects.size() > 1) return std::nullopt;
  return result;
}

std::optional<Action> SuffixQuotient::quotient_effect_groups(GLRTable& table, std::vector<GuardedStackShift> effects) {
  normalize_guarded_effects_for_suffix_quotient(effects);
  if (effects.empty()) return std::nullopt;
  std::vector<GuardedStackShift> yielded;
  for (std::size_t i = 0; i < effects.size();) {
    std::size_t j = i;
    std::vector<Suffix> sequences;
    while (j < effects.size() && effects[j].guards == effects[i].guards && effects[j].pop == effects[i].pop) {
      sequences.push_back(effects[j].pushes);
      ++j;
    }
    std::sort(sequences.begin(), sequences.end());
    sequences.erase(std::unique(sequences.begin(), sequences.end()), sequences.end());
    const bool any_empty = std::any_of(sequences.begin(), sequences.end(), [](const Suffix& s) { return s.empty(); });
    std::optional<std::uint32_t> merged;
    if (sequences.size() > 1 && !any_empty) merged = ensure_suffix_state(table, sequences);
    if (merged) {
      yielded.push_back(GuardedStackShift{effects[i].guards, effects[i].pop, {*merged}});
    } else {
      for (Suffix& s : sequences) yielded.push_back(GuardedStackShift{effects[i].guards, effects[i].pop, std::move(s)});
    }
    i = j;
  }
  normalize_guarded_effects_for_suffix_quotient(yielded);
  const bool guarded =
      std::any_of(yielded.begin(), yielded.end(), [](const GuardedStackShift& e) { return !e.guards.empty(); });
  if (guarded) return Action::guarded_stack_shifts(std::move(yielded));
  std::vector<StackShift> shifts;
  shifts.reserve(yielded.size());
  for (GuardedStackShift& e : yielded) shifts.push_back(StackShift{e.pop, std::move(e.pushes)});
  return stack_shift_action(std::move(shifts));
}

std::optional<std::uint32_t> SuffixQuotient::ensure_suffix_state(GLRTable& table, SuffixKey suffixes) {
  std::sort(suffixes.begin(), suffixes.end());
  suffixes.erase(std::unique(suffixes.begin(), suffixes.end()), suffixes.end());
  if (suffixes.empty() || std::any_of(suffixes.begin(), suffixes.end(), [](const Suffix& s) { return s.empty(); })) {
    return std::nullopt;
  }
  if (suffixes.size() > limits_.max_alts) return std::nullopt;
  if (std::any_of(suffixes.begin(), suffixes.end(), [&](const Suffix& s) { return s.size() > limits_.max_width; })) {
    return std::nullopt;
  }
  if (suffixes.size() == 1 && suffixes.front().size() == 1) return suffixes.front().front();
  if (auto it = state_by_key_.find(suffixes); it != state_by_key_.end()) return it->second;
  if (failed_keys_.contains(suffixes) || created_ >= limits_.max_states || depth_ >= limits_.max_depth) {
    return std::nullopt;
  }
  const std::uint32_t c = table.num_states;
  if (table.action.size() != c || table.goto_.size() != c) {
    base::fail_internal_invariant("recognizer suffix quotient: the table's rows disagree with its state count");
  }
  table.num_states = c + 1;
  table.action.emplace_back();
  table.goto_.emplace_back();
  const bool presence = table.advance.size() == c;
  if (presence) table.advance.push_back(action_presence_row(ActionRow(), table.num_terminals));
  const std::uint64_t created_before = created_;
  ++created_;
  state_by_key_.emplace(suffixes, c);

  ++depth_;
  ActionRow action;
  GotoRow gotos;
  const bool built = build_rows(table, suffixes, action, gotos);
  --depth_;
  if (!built || action_row_has_multi_stack_shifts(action)) {
    for (auto it = state_by_key_.begin(); it != state_by_key_.end();) {
      if (it->second >= c) {
        state_by_key_.erase(it++);
      } else {
        ++it;
      }
    }
    table.action.resize(c);
    table.goto_.resize(c);
    if (table.advance.size() > c) table.advance.resize(c);
    table.num_states = c;
    created_ = created_before;
    failed_keys_.insert(std::move(suffixes));
    return std::nullopt;
  }
  table.action[c] = std::move(action);
  table.goto_[c] = std::move(gotos);
  if (presence) table.advance[c] = action_presence_row(table.action[c], table.num_terminals);
  return c;
}

bool SuffixQuotient::build_rows(GLRTable& table, const SuffixKey& key, ActionRow& action, GotoRow& gotos) {
  std::vector<std::uint32_t> terminals;
  std::vector<std::uint32_t> nonterminals;
  for (const Suffix& p : key) {
    table.action.at(p.back()).for_each([&](std::uint32_t t, const Action&) { terminals.push_back(t); });
    table.goto_.at(p.back()).for_each([&](std::uint32_t n, const GotoEntry&) { nonterminals.push_back(n); });
  }
  std::sort(terminals.begin(), terminals.end());
  terminals.erase(std::unique(terminals.begin(), terminals.end()), terminals.end());
  std::sort(nonterminals.begin(), nonterminals.end());
  nonterminals.erase(std::unique(nonterminals.begin(), nonterminals.end()), nonterminals.end());

  std::vector<std::pair<std::uint32_t, Action>> cells;
  for (const std::uint32_t t : terminals) {
    std::vector<GuardedStackShift> effects;
    std::uint64_t accepts = 0;
    for (const Suffix& p : key) {
      const Action* a = table.action[p.back()].get(t);
      if (a == nullptr) continue;
      const Action copy = *a;  // building may add rows to the table
      // The suffix state is taken off and the suffix put in its place.
      if (collect_suffix_effects_from_frame(table, t, p.back(), copy, StackEffectFrame{1, p, {}}, effects, accepts)) {
        return false;
      }
    }
    if (accepts > 0) {
      if (!effects.empty()) return false;
      cells.emplace_back(t, Action::accept());
      continue;
    }
    if (effects.empty()) continue;
    auto cell = quotient_effect_groups(table, std::move(effects));
    if (!cell) return false;
    cells.emplace_back(t, std::move(*cell));
  }

  std::vector<std::pair<std::uint32_t, GotoEntry>> entries;
  for (const std::uint32_t n : nonterminals) {
    SuffixKey next;
    for (const Suffix& p : key) {
      const GotoEntry* e = table.goto_[p.back()].get(n);
      if (e == nullptr) continue;
      Suffix q = p;
      if (e->replace) {
        q.back() = e->target;
      } else {
        q.push_back(e->target);
      }
      next.push_back(std::move(q));
    }
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    if (next.empty()) continue;
    std::uint32_t target = 0;
    if (next.size() == 1 && next.front().size() == 1) {
      target = next.front().front();
    } else if (const auto s = ensure_suffix_state(table, std::move(next))) {
      target = *s;
    } else {
      return false;
    }
    // The suffix state is replaced by the target, which stands for the
    // whole new suffix.
    entries.emplace_back(n, GotoEntry{target, true});
  }
  action = ActionRow(ActionRow::Sparse::from_sorted(std::move(cells)));
  gotos = GotoRow::from_sorted(std::move(entries));
  return true;
}

void quotient_recognizer_stack_suffixes_except(GLRTable& table, const BitSet& except) {
  if (base::env_flag_enabled("KESTRIX_DISABLE_RECOGNIZER_SUFFIX_QUOTIENT")) return;
  SuffixQuotient quotient;
  const std::uint32_t m = table.num_states;
  bool changed = false;
  for (std::uint32_t s = 0; s < m; ++s) {
    auto cells = table.action[s].entries();
    std::sort(cells.begin(), cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [t, a] : cells) {
      if (t != kEndOfInput && except.contains(t)) continue;
      auto replacement = quotient.normalize_action(table, a);
      if (replacement && !(*replacement == a)) {
        table.action[s].insert(t, std::move(*replacement));
        changed = true;
      }
    }
  }
  if (!changed && quotient.created() == 0) return;
  table.extend_advance_rows_from_actions();
  table.validate_structure("recognizer suffix quotient before prune");
  prune_unreachable_states_impl(table, false);
  merge_identical_rows(table);
  table.validate_structure("recognizer suffix quotient after merge");
}

}  // namespace kestrix::glr::table
