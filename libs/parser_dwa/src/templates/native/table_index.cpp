// The native table index: one pass over the action rows fills every
// selected terminal's states and signature, the end-of-input states and the
// plain-terminal flags; one pass over the GOTO rows fills the
// predecessors. Actions are numbered by value (an address cache in front,
// so a shared action is hashed once), which makes grouping terminals a
// comparison of short lists.
#include "kestrix/parser_dwa/templates/native/table_index.h"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/parser_dwa/templates/settings.h"

namespace kestrix::parser_dwa::templates::native {

using glr::table::Action;
using glr::table::GLRTable;
namespace act = glr::table::act;

namespace {

bool is_plain(const Action& a) {
  switch (a.kind()) {
    case Action::Kind::Shift:
    case Action::Kind::Reduce: return true;
    case Action::Kind::Split: {
      const auto* sp = a.as<act::Split>();
      if (sp->accept) return false;
      return (sp->shift.has_value() && sp->reduces.empty()) || (!sp->shift.has_value() && !sp->reduces.empty());
    }
    default: return false;
  }
}

bool accepts_on_eof(const Action& a) {
  if (a.kind() == Action::Kind::Accept) return true;
  const auto* sp = a.as<act::Split>();
  return sp != nullptr && sp->accept;
}

const Action* cell(const GLRTable& table, std::uint32_t state, std::uint32_t terminal) {
  return state < table.action.size() ? table.action[state].get(terminal) : nullptr;
}

}  // namespace

base::Result<NativeTableIndex, std::string> NativeTableIndex::create(const GLRTable& table,
                                                                     const std::vector<bool>& selected) {
  if (selected.size() != table.num_terminals) return base::err("selected template mask must cover the terminal domain");
  if (table.num_states < table.action.size() || table.num_states < table.goto_.size()) {
    return base::err("compiler table contains rows outside its state coordinate");
  }
  NativeTableIndex index;
  index.table_ = &table;
  index.selected = selected;
  const std::uint32_t terminals = table.num_terminals;
  index.terminal_states.resize(terminals);
  index.terminal_signatures.resize(terminals);
  index.goto_predecessors.resize(table.num_states);
  std::vector<bool> plain(terminals, true);
  std::unordered_map<const Action*, std::uint32_t> by_address;
  std::unordered_map<Action, std::uint32_t, glr::table::ActionHash> by_value;
  std::optional<std::string> failure;
  for (std::uint32_t s = 0; s < table.action.size(); ++s) {
    table.action[s].for_each([&](std::uint32_t t, const Action& a) {
      if (failure || t >= terminals) return;
      if (plain[t]) plain[t] = is_plain(a);
      if (!selected[t]) return;
      if (index.logical_actions != std::numeric_limits<std::uint64_t>::max()) index.logical_actions += 1;
      std::uint32_t id;
      if (auto it = by_address.find(&a); it != by_address.end()) {
        id = it->second;
      } else {
        auto found = by_value.find(a);
        if (found == by_value.end()) {
          if (by_value.size() >= 0xffffffffu) {
            failure = "too many distinct compiler actions";
            return;
          }
          found = by_value.emplace(a, static_cast<std::uint32_t>(index.actions_.size())).first;
          index.actions_.push_back(a);
        }
        id = found->second;
        by_address.emplace(&a, id);
      }
      index.terminal_states[t].push_back(s);
      const bool forwarded = !table.forwarded_shifts.empty() && table.forwarded_shifts.contains({s, t});
      index.terminal_signatures[t].push_back({s, id, forwarded});
    });
    if (failure) return base::err(*failure);
    // The end of input by lookup, whatever the row's form visits.
    if (const Action* eof = table.action[s].get(glr::table::kEndOfInput)) {
      index.eof_states.push_back(s);
      if (accepts_on_eof(*eof)) index.eof_accept_states.push_back(s);
    }
  }
  for (const auto& [s, t] : table.forwarded_shifts) {
    if (t < terminals) plain[t] = false;
    if (s >= table.num_states) return base::err("forwarded shift lies outside the compiler state coordinate");
    if (t < terminals && selected[t] && cell(table, s, t) == nullptr) {
      index.terminal_signatures[t].push_back({s, std::numeric_limits<std::uint32_t>::max(), true});
    }
  }
  for (auto& sig : index.terminal_signatures) {
    std::sort(sig.begin(), sig.end());
    sig.erase(std::unique(sig.begin(), sig.end()), sig.end());
  }
  for (auto& states : index.terminal_states) {
    std::sort(states.begin(), states.end());
    states.erase(std::unique(states.begin(), states.end()), states.end());
  }
  for (std::uint32_t s = 0; s < table.goto_.size(); ++s) {
    table.goto_[s].for_each([&](std::uint32_t nt, const glr::table::GotoEntry& g) {
      if (failure) return;
      if (g.target >= table.num_states) {
        failure = fmt::format("compiler GOTO from state {} targets missing state {}", s, g.target);
        return;
      }
      index.goto_predecessors[g.target].push_back({s, nt, g.replace});
    });
    if (failure) return base::err(*failure);
  }
  for (std::uint32_t t = 0; t < terminals; ++t) {
    if (plain[t]) index.plain_terminals.insert(t);
  }
  index.unique_actions = by_value.size();
  return index;
}

std::vector<std::vector<std::uint32_t>> NativeTableIndex::action_groups() const {
  std::vector<std::vector<std::uint32_t>> groups;
  if (base::env_flag_enabled("KESTRIX_DISABLE_CHARACTERIZATION_QUOTIENT")) {
    for (std::uint32_t t = 0; t < selected.size(); ++t) {
      if (selected[t]) groups.push_back({t});
    }
    return groups;
  }
  std::map<std::vector<SignatureCell>, std::size_t> by_signature;
  for (std::uint32_t t = 0; t < selected.size(); ++t) {
    if (!selected[t]) continue;
    auto [it, fresh] = by_signature.try_emplace(terminal_signatures[t], groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(t);
  }
  // Terminals are visited ascending, so groups already come by smallest member.
  return groups;
}

void NativeTableIndex::validate_sparse_signature(std::uint32_t t) const {
  const GLRTable& table = *table_;
  std::vector<std::tuple<std::uint32_t, std::optional<Action>, bool>> direct;
  for (std::uint32_t s = 0; s < table.num_states; ++s) {
    const Action* a = cell(table, s, t);
    const bool forwarded = table.forwarded_shifts.contains({s, t});
    if (a != nullptr || forwarded) direct.emplace_back(s, a ? std::optional<Action>(*a) : std::nullopt, forwarded);
  }
  const auto& sig = terminal_signatures.at(t);
  bool same = direct.size() == sig.size();
  for (std::size_t i = 0; same && i < sig.size(); ++i) {
    const auto& [s, a, forwarded] = direct[i];
    const std::optional<Action> indexed =
        sig[i].action == std::numeric_limits<std::uint32_t>::max() ? std::nullopt : std::optional<Action>(actions_.at(sig[i].action));
    same = s == sig[i].state && a == indexed && forwarded == sig[i].forwarded;
  }
  if (!same) base::fail_internal_invariant(fmt::format("assertion failed: native sparse action signature terminal {}", t));
}

base::Result<std::uint32_t, std::string> NativeTableIndex::canonical_return_pop() const {
  // The same rule the table composition applies to a child table.
  auto r = glr::table::compose::subgrammar_child_return_pop(*table_, table_->rules);
  if (!r.ok()) return base::err(r.error());
  return r.value();
}

base::Result<TerminalCharacterization, std::string> NativeTableIndex::characterize_terminal(std::uint32_t terminal) const {
  return characterize_native(*this, CharacterizationMode::TerminalShift, terminal, 0);
}

base::Result<TerminalCharacterization, std::string> NativeTableIndex::completion() const {
  if (!table_->control_terminals.empty()) {
    return base::err("standalone completion templates do not support linker-control closure");
  }
  auto native = characterize_native(*this, CharacterizationMode::Completion, 0, 0);
  if (!native.ok()) return native;
  if (compiler_template_validation_enabled()) {
    auto established = characterize_completion_domain(*table_);
    if (!established.ok()) return base::err(established.error());
    if (!(established.value() == native.value())) {
      base::fail_internal_invariant("assertion failed: borrowed EOF projection changed completion");
    }
  }
  return native;
}

base::Result<FinishTransfer, std::string> NativeTableIndex::finish(const ChildReturn& child) const {
  const GLRTable& table = *table_;
  if (child.return_pop != 1 && child.return_pop != 2) {
    return base::err(fmt::format("finish transfer requires canonical return_pop 1|2, got {}", child.return_pop));
  }
  if (child.nullable_start && *child.nullable_start >= table.num_states) {
    return base::err(fmt::format("finish transfer nullable child start {} outside {} states", *child.nullable_start,
                                 table.num_states));
  }
  bool eof_nonreducing = false;
  for (std::uint32_t s : eof_states) {
    const Action& a = *cell(table, s, glr::table::kEndOfInput);
    const auto* sp = a.as<act::Split>();
    if (sp != nullptr && sp->accept) {
      return base::err(fmt::format("finish transfer unsupported: child state {} has a mixed accepting EOF Split", s));
    }
    const bool reducing = a.kind() == Action::Kind::Reduce || a.kind() == Action::Kind::Accept ||
                          (sp != nullptr && !sp->shift && !sp->accept && !sp->reduces.empty());
    eof_nonreducing |= !reducing;
  }
  for (const auto& [s, t] : table.forwarded_shifts) {
    if (t == glr::table::kEndOfInput) {
      return base::err("finish transfer unsupported: forwarded shift involving EOF needs provider-conformance audit");
    }
  }
  auto c = child.nullable_start
               ? characterize_native(*this, CharacterizationMode::FinishNullable, *child.nullable_start, child.return_pop)
               : characterize_native(*this, CharacterizationMode::FinishPlain, 0, child.return_pop);
  if (!c.ok()) return base::err(c.error());
  FinishTransfer native{std::move(c).value(), eof_nonreducing};
  if (compiler_template_validation_enabled()) {
    auto established = characterize_finish_transfer(table, child);
    if (!established.ok()) return base::err(established.error());
    if (!(established.value() == native)) base::fail_internal_invariant("assertion failed: native finish transfer differs from the table walk's");
  }
  return native;
}

}  // namespace kestrix::parser_dwa::templates::native
