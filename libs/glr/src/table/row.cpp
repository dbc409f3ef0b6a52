// Action rows: lookups in the three forms, default-action compression and
// its inverse, the indexed form the compact decoder builds, and the record
// layout of action and goto rows.
//
// Default-action compression stores the most frequent action of a row once
// and the other terminals as exceptions; it pays only when the row has an
// action for more than half of the terminals. A row with an end-of-input
// action is never compressed, because the default form has no column for it.
// When several actions share the highest count, the one that reaches it first
// in ascending terminal order becomes the default, so the stored form never
// depends on the row's storage order.
#include "kestrix/glr/table/row.h"

#include <fmt/format.h>

#include "kestrix/base/guards.h"

namespace kestrix::glr::table {

// ----- goto rows -----

void write_goto_row(base::RecordWriter& w, const GotoRow& row) {
  write_sparse_row(w, row, [](base::RecordWriter& out, const GotoEntry& e) {
    out.u32(e.target);
    out.boolean(e.replace);
  });
}

GotoRow read_goto_row(base::RecordReader& r) {
  return read_sparse_row<GotoEntry>(r, 5, [](base::RecordReader& in) {
    GotoEntry e;
    e.target = in.u32();
    e.replace = in.boolean();
    return e;
  });
}

std::size_t goto_row_encoded_size(const GotoRow& row) { return 8 + 9 * row.size(); }

namespace {
const char* form_name(int form) { return form == 0 ? "Inline" : form == 1 ? "Sorted" : "Large"; }

template <class V, class F>
std::string debug_sparse(const SparseRow<V>& row, F&& value) {
  const bool large = row.form() == SparseRow<V>::Form::Large;
  std::string out = std::string(form_name(static_cast<int>(row.form()))) + (large ? "({" : "([");
  bool first = true;
  row.for_each([&](std::uint32_t k, const V& v) {
    if (!first) out += ", ";
    first = false;
    out += large ? fmt::format("{}: {}", k, value(v)) : fmt::format("({}, {})", k, value(v));
  });
  out += large ? "})" : "])";
  return out;
}

std::string debug_opt(const OptAction& a) { return a ? "Some(" + a->debug() + ")" : std::string("None"); }
}  // namespace

std::string debug_goto_row(const GotoRow& row) {
  return debug_sparse(row, [](const GotoEntry& e) { return fmt::format("({}, {})", e.target, e.replace); });
}

// ----- action rows -----

const Action* ActionRow::default_lookup(const DefaultActionRow& d, std::uint32_t t) {
  if (t >= d.num_terminals) return nullptr;
  if (const OptAction* e = d.exceptions.get(t)) return e->has_value() ? &**e : nullptr;
  return &d.default_action;
}

void ActionRow::unreachable_runtime_row() {
  base::fail_internal_invariant("internal error: entered unreachable code: runtime row should have been expanded");
}

const Action* ActionRow::get(std::uint32_t terminal) const {
  if (const auto* s = std::get_if<Sparse>(&v_)) return s->get(terminal);
  if (const auto* d = std::get_if<DefaultActionRow>(&v_)) return default_lookup(*d, terminal);
  const auto& ix = std::get<IndexedActionRow>(v_);
  std::uint8_t slot;
  if (terminal == kEndOfInput) {
    slot = ix.eof_slot;
  } else if (terminal >= ix.slots.size()) {
    return nullptr;
  } else {
    slot = ix.slots[terminal];
  }
  if (slot == IndexedActionRow::kNoSlot || slot >= ix.entries.size()) return nullptr;
  return &ix.entries[slot].second;
}

std::optional<Action> ActionRow::insert(std::uint32_t terminal, Action action) {
  if (form() == Form::Indexed) expand_runtime_rows_to_sparse();
  if (auto* d = std::get_if<DefaultActionRow>(&v_)) {
    if (terminal < d->num_terminals) {
      std::optional<Action> old;
      if (const Action* cur = default_lookup(*d, terminal)) old = *cur;
      if (action == d->default_action) {
        d->exceptions.remove(terminal);
      } else {
        d->exceptions.insert(terminal, OptAction(std::move(action)));
      }
      return old;
    }
    expand_default_to_sparse();
  }
  auto* s = std::get_if<Sparse>(&v_);
  if (s == nullptr) {
    base::fail_internal_invariant("internal error: entered unreachable code: indexed row should have been expanded");
  }
  return s->insert(terminal, std::move(action));
}

std::optional<Action> ActionRow::remove(std::uint32_t terminal) {
  if (form() == Form::Indexed) expand_runtime_rows_to_sparse();
  if (auto* d = std::get_if<DefaultActionRow>(&v_)) {
    if (terminal < d->num_terminals) {
      if (OptAction* e = d->exceptions.get_mut(terminal)) {
        if (!e->has_value()) return std::nullopt;
        std::optional<Action> out = std::move(*e);
        e->reset();
        return out;
      }
      d->exceptions.insert(terminal, std::nullopt);
      return d->default_action;
    }
    std::optional<OptAction> e = d->exceptions.remove(terminal);
    if (e && e->has_value()) return std::move(**e);
    return std::nullopt;
  }
  auto* s = std::get_if<Sparse>(&v_);
  if (s == nullptr) {
    base::fail_internal_invariant("internal error: entered unreachable code: indexed row should have been expanded");
  }
  return s->remove(terminal);
}

std::vector<std::uint32_t> ActionRow::keys() const {
  std::vector<std::uint32_t> out;
  for_each([&](std::uint32_t t, const Action&) { out.push_back(t); });
  return out;
}

std::vector<std::pair<std::uint32_t, Action>> ActionRow::entries() const {
  std::vector<std::pair<std::uint32_t, Action>> out;
  for_each([&](std::uint32_t t, const Action& a) { out.emplace_back(t, a); });
  return out;
}

std::size_t ActionRow::entry_count() const {
  if (const auto* s = std::get_if<Sparse>(&v_)) return s->size();
  if (const auto* ix = std::get_if<IndexedActionRow>(&v_)) return ix->entries.size();
  std::size_t n = 0;
  for_each([&](std::uint32_t, const Action&) { ++n; });
  return n;
}

void ActionRow::compress_default(std::uint32_t num_terminals) {
  if (form() == Form::Indexed) expand_runtime_rows_to_sparse();
  auto* s = std::get_if<Sparse>(&v_);
  if (s == nullptr) return;  // already Default
  const std::uint64_t n = s->size();
  const std::uint64_t nt = num_terminals;
  if (nt == 0 || n == 0 || n <= (nt + 1) / 2) return;
  if (n > nt) return;
  bool has_high_key = false;
  s->for_each([&](std::uint32_t t, const Action&) { has_high_key |= t >= num_terminals; });
  if (has_high_key) return;
  // Count in ascending terminal order, so the action that first reaches the
  // highest count wins ties whatever the row's storage form.
  absl::flat_hash_map<Action, std::uint64_t, ActionHash> counts;
  std::uint64_t best = 0;
  std::optional<Action> best_action;
  for (std::uint32_t t = 0; t < num_terminals; ++t) {
    const Action* a = s->get(t);
    if (a == nullptr) continue;
    const std::uint64_t c = ++counts[*a];
    if (c > best) {
      best = c;
      best_action = *a;
    }
  }
  if (!best_action) return;
  if (nt + 1 - best >= n) return;
  DefaultActionRow d;
  d.default_action = *best_action;
  d.num_terminals = num_terminals;
  for (std::uint32_t t = 0; t < num_terminals; ++t) {
    const Action* a = s->get(t);
    if (a == nullptr) {
      d.exceptions.insert(t, std::nullopt);
    } else if (!(*a == d.default_action)) {
      d.exceptions.insert(t, OptAction(*a));
    }
  }
  v_ = std::move(d);
}

void ActionRow::expand_default_to_sparse() {
  const auto* d = std::get_if<DefaultActionRow>(&v_);
  if (d == nullptr) return;
  Sparse row;
  for (std::uint32_t t = 0; t < d->num_terminals; ++t) {
    if (const Action* a = default_lookup(*d, t)) row.insert(t, *a);
  }
  v_ = std::move(row);
}

void ActionRow::expand_runtime_rows_to_sparse() {
  if (form() == Form::Default) {
    expand_default_to_sparse();
    return;
  }
  auto* ix = std::get_if<IndexedActionRow>(&v_);
  if (ix == nullptr) return;
  Sparse row = ix->entries.size() <= Sparse::kInlineCap ? Sparse() : Sparse::large_with_capacity(ix->entries.size());
  for (auto& [t, a] : ix->entries) row.insert(t, std::move(a));
  v_ = std::move(row);
}

ActionRow ActionRow::from_indexed_entries(std::vector<std::pair<std::uint32_t, Action>> entries) {
  const std::size_t l = entries.size();
  if (l < 9 || l > IndexedActionRow::kMaxEntries) return from_pairs(entries);
  std::optional<std::uint32_t> k;
  for (const auto& [t, a] : entries) {
    if (t != kEndOfInput) k = k ? std::max(*k, t) : t;
  }
  if (!k || *k > IndexedActionRow::kMaxTerminal) return from_pairs(entries);
  IndexedActionRow ix;
  ix.slots.assign(static_cast<std::size_t>(*k) + 1, IndexedActionRow::kNoSlot);
  for (std::size_t i = 0; i < l; ++i) {
    const std::uint32_t t = entries[i].first;
    std::uint8_t& slot = t == kEndOfInput ? ix.eof_slot : ix.slots[t];
    if (slot != IndexedActionRow::kNoSlot) return from_pairs(entries);
    slot = static_cast<std::uint8_t>(i);
  }
  ix.entries = std::move(entries);
  ActionRow row;
  row.v_ = std::move(ix);
  return row;
}

std::string ActionRow::debug() const {
  if (const auto* s = std::get_if<Sparse>(&v_)) {
    return "Sparse(" + debug_sparse(*s, [](const Action& a) { return a.debug(); }) + ")";
  }
  if (const auto* d = std::get_if<DefaultActionRow>(&v_)) {
    return fmt::format("Default {{ default: {}, exceptions: {}, num_terminals: {} }}", d->default_action.debug(),
                       debug_sparse(d->exceptions, debug_opt), d->num_terminals);
  }
  const auto& ix = std::get<IndexedActionRow>(v_);
  std::string slots = "[";
  for (std::size_t i = 0; i < ix.slots.size(); ++i) slots += (i ? ", " : "") + std::to_string(ix.slots[i]);
  slots += "]";
  std::string entries = "[";
  for (std::size_t i = 0; i < ix.entries.size(); ++i) {
    entries += (i ? ", " : "") + fmt::format("({}, {})", ix.entries[i].first, ix.entries[i].second.debug());
  }
  entries += "]";
  return fmt::format("Indexed {{ slots: {}, eof_slot: {}, entries: {} }}", slots, ix.eof_slot, entries);
}

void ActionRow::write_record(base::RecordWriter& w) const {
  w.variant(static_cast<std::uint32_t>(v_.index()));
  const auto write_action = [](base::RecordWriter& out, const Action& a) { a.write_record(out); };
  if (const auto* s = std::get_if<Sparse>(&v_)) {
    write_sparse_row(w, *s, write_action);
  } else if (const auto* d = std::get_if<DefaultActionRow>(&v_)) {
    d->default_action.write_record(w);
    write_sparse_row(w, d->exceptions, [](base::RecordWriter& out, const OptAction& a) {
      out.option_tag(a.has_value());
      if (a) a->write_record(out);
    });
    w.u32(d->num_terminals);
  } else {
    const auto& ix = std::get<IndexedActionRow>(v_);
    w.bytes(ix.slots);
    w.u8(ix.eof_slot);
    w.len(ix.entries.size());
    for (const auto& [t, a] : ix.entries) {
      w.u32(t);
      a.write_record(w);
    }
  }
}

ActionRow ActionRow::read_record(base::RecordReader& r) {
  const std::uint32_t tag = r.variant(3);
  ActionRow row;
  if (!r.ok()) return row;
  const auto read_action = [](base::RecordReader& in) { return Action::read_record(in); };
  switch (static_cast<Form>(tag)) {
    case Form::Sparse:
      row.v_ = read_sparse_row<Action>(r, 4, read_action);
      break;
    case Form::Default: {
      DefaultActionRow d;
      d.default_action = Action::read_record(r);
      d.exceptions = read_sparse_row<OptAction>(r, 1, [](base::RecordReader& in) -> OptAction {
        if (!in.option_tag()) return std::nullopt;
        return Action::read_record(in);
      });
      d.num_terminals = r.u32();
      row.v_ = std::move(d);
      break;
    }
    case Form::Indexed: {
      IndexedActionRow ix;
      ix.slots = r.bytes();
      ix.eof_slot = r.u8();
      const std::size_t n = r.count(8);
      ix.entries.reserve(n);
      for (std::size_t i = 0; i < n && r.ok(); ++i) {
        const std::uint32_t t = r.u32();
        ix.entries.emplace_back(t, Action::read_record(r));
      }
      // Lookups index `entries` by slot; refuse a slot that points past them
      // rather than trusting the writer.
      for (std::uint8_t s : ix.slots) {
        if (s != IndexedActionRow::kNoSlot && s >= ix.entries.size()) r.fail("indexed action row slot out of range");
      }
      if (ix.eof_slot != IndexedActionRow::kNoSlot && ix.eof_slot >= ix.entries.size()) {
        r.fail("indexed action row slot out of range");
      }
      row.v_ = std::move(ix);
      break;
    }
  }
  if (!r.ok()) return ActionRow();
  return row;
}

std::size_t ActionRow::encoded_size() const {
  if (const auto* s = std::get_if<Sparse>(&v_)) {
    std::size_t n = 12;
    s->for_each([&](std::uint32_t, const Action& a) { n += 4 + a.encoded_size(); });
    return n;
  }
  if (const auto* d = std::get_if<DefaultActionRow>(&v_)) {
    std::size_t n = 16 + d->default_action.encoded_size();
    d->exceptions.for_each([&](std::uint32_t, const OptAction& a) { n += 5 + (a ? a->encoded_size() : 0); });
    return n;
  }
  const auto& ix = std::get<IndexedActionRow>(v_);
  std::size_t n = 21 + ix.slots.size();
  for (const auto& [t, a] : ix.entries) n += 4 + a.encoded_size();
  return n;
}

}  // namespace kestrix::glr::table
