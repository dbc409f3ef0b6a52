// The table's own small operations: enum names and records, the display-name
// markers that carry the start symbol's nullability (and, read only, a list
// of end-token ids), default-action compression over all rows, and the two
// queries for child tables that a composed parser calls.
//
// The markers live inside a display name so that every saved form carries
// them without a field of its own. Names are compared as bytes.
#include "kestrix/glr/table/glr_table.h"

#include <fmt/format.h>

#include "kestrix/base/env.h"
#include "parallel_rows.h"

namespace kestrix::glr::table {

const char* to_string(AdmissionPolicy p) {
  return p == AdmissionPolicy::RowPresenceExact ? "RowPresenceExact" : "ExactSimulation";
}

const char* to_string(GlrTableConstruction c) {
  switch (c) {
    case GlrTableConstruction::LegacyRowBisim:
      return "LegacyRowBisim";
    case GlrTableConstruction::Lalr:
      return "Lalr";
    case GlrTableConstruction::ExperimentalCoreMerged:
      return "ExperimentalCoreMerged";
  }
  return "?";
}

void write_admission_policy(base::RecordWriter& w, AdmissionPolicy p) { w.variant(static_cast<std::uint32_t>(p)); }
AdmissionPolicy read_admission_policy(base::RecordReader& r) { return static_cast<AdmissionPolicy>(r.variant(2)); }
void write_construction(base::RecordWriter& w, GlrTableConstruction c) { w.variant(static_cast<std::uint32_t>(c)); }
GlrTableConstruction read_construction(base::RecordReader& r) {
  return static_cast<GlrTableConstruction>(r.variant(3));
}

void write_wide_frontier(base::RecordWriter& w, const DirectRegularWideFrontierDescriptor& d) {
  w.u32(d.source_state);
  w.u32(d.terminal);
  w.len(d.target_states.size());
  for (std::uint32_t s : d.target_states) w.u32(s);
}

DirectRegularWideFrontierDescriptor read_wide_frontier(base::RecordReader& r) {
  DirectRegularWideFrontierDescriptor d;
  d.source_state = r.u32();
  d.terminal = r.u32();
  const std::size_t n = r.count(4);
  d.target_states.reserve(n);
  for (std::size_t i = 0; i < n && r.ok(); ++i) d.target_states.push_back(r.u32());
  return d;
}

void write_guarded_shift_index(base::RecordWriter& w, const std::vector<GuardedShiftRowIndex>& index) {
  // Map entries go out in ascending key order so the bytes never depend on
  // hash order.
  w.len(index.size());
  for (const auto& row : index) {
    std::vector<std::uint32_t> terminals;
    for (const auto& [t, cell] : row) terminals.push_back(t);
    std::sort(terminals.begin(), terminals.end());
    w.len(terminals.size());
    for (std::uint32_t t : terminals) {
      const GuardedShiftCellIndex& cell = row.at(t);
      w.u32(t);
      w.len(cell.guard_pops.size());
      for (std::uint32_t p : cell.guard_pops) w.u32(p);
      std::vector<std::pair<std::uint32_t, std::uint32_t>> keys;
      for (const auto& [k, v] : cell.by_guard_key) keys.push_back(k);
      std::sort(keys.begin(), keys.end());
      w.len(keys.size());
      for (const auto& k : keys) {
        const auto& effects = cell.by_guard_key.at(k);
        w.u32(k.first);
        w.u32(k.second);
        w.len(effects.size());
        for (std::uint32_t e : effects) w.u32(e);
      }
      w.len(cell.guard_counts.size());
      for (std::uint16_t c : cell.guard_counts) w.u16(c);
      w.len(cell.unguarded_indices.size());
      for (std::uint32_t u : cell.unguarded_indices) w.u32(u);
    }
  }
}

std::vector<GuardedShiftRowIndex> read_guarded_shift_index(base::RecordReader& r) {
  const auto read_u32s = [&r]() {
    const std::size_t n = r.count(4);
    std::vector<std::uint32_t> v;
    v.reserve(n);
    for (std::size_t i = 0; i < n && r.ok(); ++i) v.push_back(r.u32());
    return v;
  };
  std::vector<GuardedShiftRowIndex> out;
  const std::size_t states = r.count(8);
  out.reserve(states);
  for (std::size_t s = 0; s < states && r.ok(); ++s) {
    GuardedShiftRowIndex row;
    const std::size_t cells = r.count(36);
    for (std::size_t c = 0; c < cells && r.ok(); ++c) {
      const std::uint32_t t = r.u32();
      GuardedShiftCellIndex cell;
      cell.guard_pops = read_u32s();
      const std::size_t keys = r.count(16);
      for (std::size_t k = 0; k < keys && r.ok(); ++k) {
        const std::uint32_t depth = r.u32();
        const std::uint32_t state = r.u32();
        cell.by_guard_key[{depth, state}] = read_u32s();
      }
      const std::size_t counts = r.count(2);
      cell.guard_counts.reserve(counts);
      for (std::size_t i = 0; i < counts && r.ok(); ++i) cell.guard_counts.push_back(r.u16());
      cell.unguarded_indices = read_u32s();
      row[t] = std::move(cell);
    }
    out.push_back(std::move(row));
  }
  return out;
}

// ----- markers -----

const std::string* GLRTable::start_name() const {
  if (rules.empty() || rules[0].lhs >= nonterminal_display_names.size()) return nullptr;
  return &nonterminal_display_names[rules[0].lhs];
}

bool GLRTable::embedded_start_nullable() const {
  const std::string* name = start_name();
  if (name == nullptr || name->size() < kNullableStartMarker.size()) return false;
  return std::string_view(*name).substr(name->size() - kNullableStartMarker.size()) == kNullableStartMarker;
}

void GLRTable::set_embedded_start_nullable(bool nullable) {
  if (start_name() == nullptr) return;
  std::string& name = nonterminal_display_names[rules[0].lhs];
  if (embedded_start_nullable()) name.resize(name.size() - kNullableStartMarker.size());
  if (nullable) name.append(kNullableStartMarker);
}

std::vector<std::uint32_t> GLRTable::embedded_end_token_ids() const {
  std::vector<std::uint32_t> ids;
  const std::string* name = start_name();
  if (name == nullptr) return ids;
  std::string_view text(*name);
  if (embedded_start_nullable()) text.remove_suffix(kNullableStartMarker.size());
  const std::size_t at = text.rfind(kEndTokenIdsMarker);
  if (at == std::string_view::npos) return ids;
  std::string_view rest = text.substr(at + kEndTokenIdsMarker.size());
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    bool ok = !piece.empty();
    std::uint64_t v = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      if (v > 0xFFFFFFFFull) {
        ok = false;
        break;
      }
    }
    if (ok) ids.push_back(static_cast<std::uint32_t>(v));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

void GLRTable::compress_default_action_rows() {
  // Rows are independent, so the parallel pass equals the sequential one.
  detail::for_each_row(action.size(), detail::kParallelRowThreshold,
                       [&](std::size_t s) { action[s].compress_default(num_terminals); });
}

bool default_action_rows_enabled() { return !base::env_true_word("KESTRIX_DISABLE_DEFAULT_ACTION_ROWS"); }

// ----- compose -----

namespace compose {

base::Result<std::uint32_t> accept_state(const std::vector<ActionRow>& rows) {
  std::vector<std::uint32_t> found;
  for (std::uint32_t s = 0; s < rows.size(); ++s) {
    const Action* a = rows[s].get(kEndOfInput);
    if (a != nullptr && a->kind() == Action::Kind::Accept) found.push_back(s);
  }
  if (found.size() != 1) {
    return base::err(
        fmt::format("standalone child table must have exactly one EOF accept state, found {}", found.size()));
  }
  return found[0];
}

base::Result<std::uint32_t> subgrammar_child_return_pop(const GLRTable& table, const std::vector<Rule>& rules) {
  if (rules.empty()) return base::err("standalone child table contains no augmented-start rule");
  const auto& rhs = rules[0].rhs;
  if (rhs.size() != 1 || !rhs[0].is_nonterminal()) {
    std::string list = "[";
    for (std::size_t i = 0; i < rhs.size(); ++i) {
      if (i) list += ", ";
      list += fmt::format("{}({})", rhs[i].is_terminal() ? "Terminal" : "Nonterminal", rhs[i].id);
    }
    list += "]";
    return base::err(
        fmt::format("standalone child augmented-start rule must contain exactly one nonterminal, found {}", list));
  }
  auto accept = accept_state(table.action);
  if (!accept.ok()) return base::err(accept.error());
  const GotoEntry* e = table.goto_.empty() ? nullptr : table.goto_[0].get(rhs[0].id);
  if (e == nullptr) return base::err("child start row has no goto for its root nonterminal");
  if (e->target != accept.value()) {
    return base::err(fmt::format("child root goto targets state {}, expected accept state {}", e->target,
                                 accept.value()));
  }
  return e->replace ? 1u : 2u;
}

}  // namespace compose
}  // namespace kestrix::glr::table
