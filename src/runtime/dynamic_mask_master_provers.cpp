// Prepared master provers of the dynamic-mask vocabulary (see
// dynamic_mask_master_provers.h).
//
// What: the all-states transparency and radius solver over one terminal's
// own automaton, the row interning, the build from the tokenizer's terminal
// residual coordinates, the lookups the walk makes, and the transfer form
// with the checks a restore makes on untrusted arrays.
// When: the build once per constraint while its run-time tables are
// prepared (only when the tokenizer carries residual coordinates); the
// lookups at every single-root walk.
// Cost: per candidate terminal, 256 steps per (automaton state, live slice
// state) pair and one backward search; rows per source are binary searched.
// Tricky: a coordinate pins the terminal's own progress inside a mixed
// lexer state, so a string keeps the terminal alive in the lexer exactly
// when it keeps the coordinate alive in the terminal's automaton: that is
// what lets one solve per terminal serve every source state.
#include "kestrix/runtime/dynamic_mask_master_provers.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"

namespace kestrix::runtime {

namespace {

template <class V, class Row, class Key>
InternedRows<V> intern_rows(std::vector<Row> rows, Key key) {
  InternedRows<V> out;
  std::map<std::vector<V>, std::uint32_t> ids;
  std::vector<const std::vector<V>*> order;
  for (Row& row : rows) {
    std::stable_sort(row.begin(), row.end(), [&](const V& a, const V& b) { return key(a) < key(b); });
    row.erase(std::unique(row.begin(), row.end(), [&](const V& a, const V& b) { return key(a) == key(b); }),
              row.end());
    std::vector<V> content(row.begin(), row.end());
    const auto [it, fresh] = ids.try_emplace(std::move(content), static_cast<std::uint32_t>(ids.size()));
    if (fresh) order.push_back(&it->first);
    out.row_ids.push_back(it->second);
  }
  out.offsets.push_back(0);
  for (const std::vector<V>* content : order) {
    out.values.insert(out.values.end(), content->begin(), content->end());
    out.offsets.push_back(static_cast<std::uint32_t>(out.values.size()));
  }
  return out;
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool slice_live(const terminal_dwa::VocabPartitionDfa& slice, std::uint32_t p) {
  return p < slice.can_reach_accepting.size() && slice.can_reach_accepting[p];
}

std::optional<std::uint32_t> slice_target(const terminal_dwa::VocabPartitionDfa& slice, std::uint32_t p,
                                          std::uint8_t b) {
  const std::size_t index = std::size_t{p} * slice.class_count + slice.byte_to_class[b];
  if (index >= slice.transitions.size()) return std::nullopt;
  const std::uint32_t q = slice.transitions[index];
  if (!slice_live(slice, q)) return std::nullopt;
  return q;
}


bool in_sorted(std::span<const std::uint32_t> values, std::uint32_t x) {
  return std::binary_search(values.begin(), values.end(), x);
}

// Row `k` of an interned family, or none when the framing does not hold it.
template <class V>
std::optional<std::span<const V>> interned_row(const std::vector<std::uint32_t>& offsets,
                                               const std::vector<V>& values, std::uint32_t k) {
  if (std::size_t{k} + 1 >= offsets.size()) return std::nullopt;
  const std::uint32_t a = offsets[k], b = offsets[k + 1];
  if (a > b || b > values.size()) return std::nullopt;
  return std::span<const V>(values.data() + a, b - a);
}

const std::vector<std::uint32_t>& arr(const SharedU32& p) {
  static const std::vector<std::uint32_t> empty;
  return p ? *p : empty;
}

}  // namespace

InternedRows<std::uint32_t> intern_terminal_rows(std::vector<TerminalRow> rows) {
  return intern_rows<std::uint32_t>(std::move(rows), [](std::uint32_t t) { return t; });
}

InternedRows<RadiusEntry> intern_radius_rows(std::vector<RadiusRow> rows) {
  return intern_rows<RadiusEntry>(std::move(rows), [](const RadiusEntry& e) { return e.first; });
}

std::optional<TransparencyAndRadii> terminal_dfa_partition_all_transparency_and_repeat_radii(
    const lexer::DFA& dfa, std::uint32_t group, const terminal_dwa::VocabPartitionDfa& slice, std::uint32_t cap) {
  if (dfa.has_epsilon_transitions()) return std::nullopt;
  const std::size_t n = dfa.num_states();
  const std::size_t s_count = slice.num_states();
  TransparencyAndRadii out;
  out.transparent.assign(n, false);
  out.radii.assign(n, 0);
  if (n == 0 || s_count == 0 || slice.class_count == 0) return out;

  std::vector<bool> alive(n);
  for (std::uint32_t q = 0; q < n; ++q) {
    const lexer::DFAState& st = dfa.state(q);
    alive[q] = st.finalizers.contains(group) || st.possible_future_group_ids.contains(group);
  }
  const std::vector<std::optional<std::uint32_t>> dist = slice_acceptance_distances(slice);

  // Kill distances of the products (q, p), numbered q + p·n: seeded where a
  // byte kills the terminal, then carried backwards along the product edges
  // (an edge into an accepting slice state weighs one unit). A product past
  // the cap proves nothing rather than take unbounded memory.
  const std::uint64_t nodes = static_cast<std::uint64_t>(n) * s_count;
  if (nodes > kMaxProverProductNodes) return std::nullopt;
  out.product_nodes = nodes;
  std::vector<std::optional<std::uint32_t>> d(nodes);
  std::vector<absl::InlinedVector<std::pair<std::uint64_t, std::uint8_t>, 2>> preds(nodes);
  for (std::uint32_t p = 0; p < s_count; ++p) {
    if (!slice_live(slice, p)) continue;
    for (std::uint32_t q = 0; q < n; ++q) {
      const std::uint64_t id = q + std::uint64_t{p} * n;
      if (!alive[q]) {
        d[id] = 0;
        continue;
      }
      for (unsigned b = 0; b < 256; ++b) {
        const auto p2 = slice_target(slice, p, static_cast<std::uint8_t>(b));
        if (!p2) continue;
        const std::uint8_t a = slice.is_accepting(*p2) ? 1 : 0;
        const auto q2 = dfa.step(q, static_cast<std::uint8_t>(b));
        if (!q2 || *q2 >= n || !alive[*q2]) {
          if (*p2 < dist.size() && dist[*p2]) {
            const std::uint32_t seed = *dist[*p2] + a;
            if (!d[id] || *d[id] > seed) d[id] = seed;
          }
          continue;
        }
        preds[*q2 + std::uint64_t{*p2} * n].emplace_back(id, a);
        out.product_edges = sat_add(out.product_edges, 1);
      }
    }
  }
  // Seeds are 0 (dead states) or at least 1; a bucketed search by distance
  // keeps it exact for any seed value.
  std::map<std::uint32_t, std::vector<std::uint64_t>> buckets;
  for (std::uint64_t id = 0; id < nodes; ++id) {
    if (d[id]) buckets[*d[id]].push_back(id);
  }
  while (!buckets.empty()) {
    auto first = buckets.begin();
    const std::uint32_t dv = first->first;
    std::vector<std::uint64_t> ids = std::move(first->second);
    buckets.erase(first);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::uint64_t x = ids[i];
      if (d[x] != dv) continue;
      for (const auto& [r, w] : preds[x]) {
        const std::uint32_t candidate = dv == std::numeric_limits<std::uint32_t>::max() ? dv : dv + w;
        if (d[r] && *d[r] <= candidate) continue;
        d[r] = candidate;
        if (candidate == dv) {
          ids.push_back(r);
        } else {
          buckets[candidate].push_back(r);
        }
      }
    }
  }
  const bool start_live = slice_live(slice, 0);
  for (std::uint32_t q = 0; q < n; ++q) {
    const std::optional<std::uint32_t> dq = d[q];  // product (q, 0)
    out.transparent[q] = start_live ? alive[q] && !dq : alive[q];
    if (!alive[q]) {
      out.radii[q] = 0;
    } else if (!start_live || !dq) {
      out.radii[q] = cap;
    } else {
      out.radii[q] = *dq == 0 ? 0 : std::min(cap, *dq - 1);
    }
  }
  return out;
}

std::optional<std::vector<bool>> terminal_dfa_partition_all_transparent_states(
    const lexer::DFA& dfa, std::uint32_t group, const terminal_dwa::VocabPartitionDfa& slice) {
  auto r = terminal_dfa_partition_all_transparency_and_repeat_radii(dfa, group, slice, 1);
  if (!r) return std::nullopt;
  return std::move(r->transparent);
}

std::optional<bool> DynamicMaskVocab::prepared_master_proof_result(std::uint32_t source, std::uint32_t slice,
                                                                   std::uint32_t terminal) const {
  const std::uint64_t r = 2 * std::uint64_t{source} + slice;
  const auto& prover_ids = arr(prepared_master_prover_row_ids);
  if (prover_ids.empty() || r >= prover_ids.size()) return std::nullopt;
  const auto& coverage_ids = arr(prepared_master_coverage_row_ids);
  if (coverage_ids.empty()) {
    // Coverage from projected quotients: none are built, so nothing is
    // covered.
    return std::nullopt;
  }
  if (r >= coverage_ids.size()) return std::nullopt;
  const auto coverage = interned_row(arr(prepared_master_coverage_offsets), arr(prepared_master_coverage_terminals),
                                     coverage_ids[r]);
  if (!coverage) return std::nullopt;
  if (!in_sorted(*coverage, terminal)) {
    if (slice == 0 && in_sorted(arr(prepared_safe_plus_complete_terminals), terminal)) return false;
    return std::nullopt;
  }
  const auto positive =
      interned_row(arr(prepared_master_prover_offsets), arr(prepared_master_prover_terminals), prover_ids[r]);
  if (!positive) return false;
  return in_sorted(*positive, terminal);
}

std::optional<std::uint16_t> DynamicMaskVocab::prepared_safe_radius(std::uint32_t source,
                                                                    std::uint32_t terminal) const {
  const auto& ids = arr(prepared_safe_radius_row_ids);
  if (source >= ids.size() || !prepared_safe_radius_entries) return std::nullopt;
  const auto row = interned_row(arr(prepared_safe_radius_offsets), *prepared_safe_radius_entries, ids[source]);
  if (!row) return std::nullopt;
  const auto it = std::lower_bound(row->begin(), row->end(), terminal,
                                   [](const RadiusEntry& e, std::uint32_t t) { return e.first < t; });
  if (it == row->end() || it->first != terminal) return std::nullopt;
  return it->second;
}

std::optional<std::array<std::uint64_t, 3>> DynamicMaskVocab::prepare_master_provers_from_residual_coordinates(
    const lexer::Tokenizer& tokenizer, std::uint32_t source_count, const terminal_dwa::VocabPartitionDfa& safe,
    const terminal_dwa::VocabPartitionDfa& whitespace, const ds::U8Set& safe_token_bytes,
    std::uint16_t max_safe_chars) {
  const auto& coords_ptr = tokenizer.terminal_residual_coordinates();
  if (!coords_ptr) return std::nullopt;
  const lexer::TerminalResidualCoordinates& coords = *coords_ptr;
  const std::span<const std::uint32_t> offsets = coords.offsets();
  if (source_count == 0 || offsets.size() < 2) return std::array<std::uint64_t, 3>{0, 0, 0};

  const auto bytes_of = [](const terminal_dwa::VocabPartitionDfa& slice) {
    ds::U8Set out;
    for (std::uint32_t k = 0; k < slice.num_states(); ++k) {
      if (!slice_live(slice, k)) continue;
      for (unsigned b = 0; b < 256; ++b) {
        if (slice_target(slice, k, static_cast<std::uint8_t>(b))) out.insert(static_cast<std::uint8_t>(b));
      }
    }
    return out;
  };
  const ds::U8Set safe_bytes = bytes_of(safe);
  const ds::U8Set space_bytes = bytes_of(whitespace);
  const auto& support = tokenizer.dfa().group_id_to_u8set();
  const std::uint32_t terminals = tokenizer.num_terminals();

  // Per terminal: transparency vectors of both slices and the radius vector.
  struct PerTerminal {
    std::optional<std::vector<bool>> transparent[2];
    std::optional<std::vector<std::uint32_t>> radii;
  };
  std::vector<PerTerminal> per(terminals);
  std::vector<std::uint32_t> complete;
  std::uint64_t nodes = 0, edges = 0;
  for (std::uint32_t t = 0; t < terminals; ++t) {
    if (t >= support.size() || !safe_token_bytes.is_subset_of(support[t]) || !coords.covers(t)) continue;
    const lexer::DFA& dfa = coords.dfa(t);
    const std::uint32_t group = coords.group(t);
    if (space_bytes.is_subset_of(support[t])) {
      if (auto r = terminal_dfa_partition_all_transparency_and_repeat_radii(dfa, group, whitespace, 1)) {
        nodes = sat_add(nodes, r->product_nodes);
        edges = sat_add(edges, r->product_edges);
        per[t].transparent[1] = std::move(r->transparent);
      }
    }
    const bool fits = safe_bytes.is_subset_of(support[t]);
    auto r = terminal_dfa_partition_all_transparency_and_repeat_radii(dfa, group, safe,
                                                                      std::max<std::uint32_t>(max_safe_chars, 1));
    if (!r) continue;
    nodes = sat_add(nodes, r->product_nodes);
    edges = sat_add(edges, r->product_edges);
    if (fits) per[t].transparent[0] = std::move(r->transparent);
    if (max_safe_chars > 0) per[t].radii = std::move(r->radii);
    if (per[t].transparent[0] && per[t].radii) complete.push_back(t);
  }

  std::vector<TerminalRow> positive(2 * std::size_t{source_count}), coverage(2 * std::size_t{source_count});
  std::vector<RadiusRow> radius(source_count);
  const std::size_t sources = std::min<std::size_t>(source_count, offsets.size() - 1);
  const auto entries = coords.entries();
  std::uint64_t positive_entries = 0;
  for (std::size_t s = 0; s < sources; ++s) {
    const std::uint32_t a = offsets[s], b = std::min<std::uint32_t>(offsets[s + 1], entries.size());
    for (std::uint32_t i = a; i < b; ++i) {
      const auto [t, c] = entries[i];
      if (t >= terminals) continue;
      for (std::uint32_t v = 0; v < 2; ++v) {
        const auto& tv = per[t].transparent[v];
        if (!tv) continue;
        coverage[2 * s + v].push_back(t);
        if (c < tv->size() && (*tv)[c]) {
          positive[2 * s + v].push_back(t);
          ++positive_entries;
        }
      }
      if (per[t].radii) {
        const std::uint32_t r = c < per[t].radii->size() ? (*per[t].radii)[c] : 0;
        const std::uint32_t capped = std::min<std::uint32_t>(r, max_safe_chars);
        if (capped > 0) radius[s].emplace_back(t, static_cast<std::uint16_t>(capped));
      }
    }
  }
  auto p = intern_terminal_rows(std::move(positive));
  auto cv = intern_terminal_rows(std::move(coverage));
  auto rr = intern_radius_rows(std::move(radius));
  prepared_master_prover_row_ids = make_shared_u32(std::move(p.row_ids));
  prepared_master_prover_offsets = make_shared_u32(std::move(p.offsets));
  prepared_master_prover_terminals = make_shared_u32(std::move(p.values));
  prepared_master_coverage_row_ids = make_shared_u32(std::move(cv.row_ids));
  prepared_master_coverage_offsets = make_shared_u32(std::move(cv.offsets));
  prepared_master_coverage_terminals = make_shared_u32(std::move(cv.values));
  prepared_safe_plus_complete_terminals = make_shared_u32(std::move(complete));
  prepared_safe_radius_row_ids = make_shared_u32(std::move(rr.row_ids));
  prepared_safe_radius_offsets = make_shared_u32(std::move(rr.offsets));
  prepared_safe_radius_entries =
      std::make_shared<const std::vector<std::pair<std::uint32_t, std::uint16_t>>>(std::move(rr.values));
  return std::array<std::uint64_t, 3>{positive_entries, nodes, edges};
}

PreparedMasterProofArtifact DynamicMaskVocab::prepared_master_proof_artifact() const {
  PreparedMasterProofArtifact a;
  a.prover_row_ids = arr(prepared_master_prover_row_ids);
  a.prover_offsets = arr(prepared_master_prover_offsets);
  a.prover_terminals = arr(prepared_master_prover_terminals);
  a.coverage_row_ids = arr(prepared_master_coverage_row_ids);
  a.coverage_offsets = arr(prepared_master_coverage_offsets);
  a.coverage_terminals = arr(prepared_master_coverage_terminals);
  a.safe_plus_complete_terminals = arr(prepared_safe_plus_complete_terminals);
  a.safe_radius_row_ids = arr(prepared_safe_radius_row_ids);
  a.safe_radius_offsets = arr(prepared_safe_radius_offsets);
  if (prepared_safe_radius_entries) a.safe_radius_entries = *prepared_safe_radius_entries;
  return a;
}

namespace {

// The framing of one interned family against `rows` expected rows; the
// values of each distinct row strictly increasing under `key`.
template <class V, class Key>
std::optional<std::string> check_table(const char* label, const std::vector<std::uint32_t>& ids,
                                       const std::vector<std::uint32_t>& offsets, const std::vector<V>& values,
                                       std::size_t rows, Key key, const char* unsorted_format) {
  if (ids.empty()) {
    if (!offsets.empty() || !values.empty()) return fmt::format("{} has table data without row ids", label);
    return std::nullopt;
  }
  bool framed = ids.size() == rows && !offsets.empty() && offsets.front() == 0 && offsets.back() == values.size();
  for (std::size_t i = 1; framed && i < offsets.size(); ++i) framed = offsets[i - 1] <= offsets[i];
  if (!framed) return fmt::format("{} has invalid interned row framing", label);
  for (const std::uint32_t id : ids) {
    if (std::size_t{id} + 1 >= offsets.size()) return fmt::format("{} has an out-of-range row id", label);
  }
  for (std::size_t k = 0; k + 1 < offsets.size(); ++k) {
    for (std::uint32_t i = offsets[k] + 1; i < offsets[k + 1]; ++i) {
      if (!(key(values[i - 1]) < key(values[i]))) return fmt::format(fmt::runtime(unsorted_format), label, k);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> DynamicMaskVocab::restore_prepared_master_proof_artifact(PreparedMasterProofArtifact a,
                                                                                    std::size_t source_count) {
  if (source_count > std::numeric_limits<std::size_t>::max() / 2) return "prepared master proof row count overflow";
  const std::size_t rows = 2 * source_count;
  const auto id = [](std::uint32_t t) { return t; };
  const char* unsorted = "{} unique row {} is not sorted and unique";
  if (auto e = check_table("prepared master positive rows", a.prover_row_ids, a.prover_offsets, a.prover_terminals,
                           rows, id, unsorted)) {
    return e;
  }
  if (auto e = check_table("prepared master coverage rows", a.coverage_row_ids, a.coverage_offsets,
                           a.coverage_terminals, rows, id, unsorted)) {
    return e;
  }
  if (!a.coverage_row_ids.empty()) {
    if (a.prover_row_ids.empty()) return "prepared master coverage exists without positive row framing";
    for (std::size_t r = 0; r < rows; ++r) {
      const auto pos = interned_row(a.prover_offsets, a.prover_terminals, a.prover_row_ids[r]);
      const auto cov = interned_row(a.coverage_offsets, a.coverage_terminals, a.coverage_row_ids[r]);
      for (const std::uint32_t t : *pos) {
        if (!in_sorted(*cov, t)) return fmt::format("prepared master positive row {} is not a subset of coverage", r);
      }
    }
  }
  for (std::size_t i = 1; i < a.safe_plus_complete_terminals.size(); ++i) {
    if (a.safe_plus_complete_terminals[i - 1] >= a.safe_plus_complete_terminals[i]) {
      return "prepared safe+ complete terminal list is not sorted and unique";
    }
  }
  if (a.safe_radius_row_ids.empty()) {
    if (!a.safe_radius_offsets.empty() || !a.safe_radius_entries.empty()) {
      return "prepared safe-radius table exists without row ids";
    }
  } else {
    const auto& off = a.safe_radius_offsets;
    bool framed = a.safe_radius_row_ids.size() == source_count && !off.empty() && off.front() == 0 &&
                  off.back() == a.safe_radius_entries.size();
    for (std::size_t i = 1; framed && i < off.size(); ++i) framed = off[i - 1] <= off[i];
    if (!framed) return "prepared safe-radius rows have invalid interned framing";
    for (const std::uint32_t k : a.safe_radius_row_ids) {
      if (std::size_t{k} + 1 >= off.size()) return "prepared safe-radius rows have an out-of-range row id";
    }
    for (std::size_t k = 0; k + 1 < off.size(); ++k) {
      for (std::uint32_t i = off[k] + 1; i < off[k + 1]; ++i) {
        if (a.safe_radius_entries[i - 1].first >= a.safe_radius_entries[i].first) {
          return fmt::format("prepared safe-radius unique row {} is not sorted and unique", k);
        }
      }
    }
  }
  prepared_master_prover_row_ids = make_shared_u32(std::move(a.prover_row_ids));
  prepared_master_prover_offsets = make_shared_u32(std::move(a.prover_offsets));
  prepared_master_prover_terminals = make_shared_u32(std::move(a.prover_terminals));
  prepared_master_coverage_row_ids = make_shared_u32(std::move(a.coverage_row_ids));
  prepared_master_coverage_offsets = make_shared_u32(std::move(a.coverage_offsets));
  prepared_master_coverage_terminals = make_shared_u32(std::move(a.coverage_terminals));
  prepared_safe_plus_complete_terminals = make_shared_u32(std::move(a.safe_plus_complete_terminals));
  prepared_safe_radius_row_ids = make_shared_u32(std::move(a.safe_radius_row_ids));
  prepared_safe_radius_offsets = make_shared_u32(std::move(a.safe_radius_offsets));
  prepared_safe_radius_entries =
      std::make_shared<const std::vector<std::pair<std::uint32_t, std::uint16_t>>>(std::move(a.safe_radius_entries));
  return std::nullopt;
}

std::vector<std::optional<std::uint32_t>> slice_acceptance_distances(const terminal_dwa::VocabPartitionDfa& slice) {
  const std::size_t n = slice.num_states();
  std::vector<std::vector<std::pair<std::uint32_t, bool>>> preds(n);
  for (std::uint32_t p = 0; p < n; ++p) {
    for (std::size_t c = 0; c < slice.class_count; ++c) {
      const std::size_t index = std::size_t{p} * slice.class_count + c;
      if (index >= slice.transitions.size()) break;
      const std::uint32_t q = slice.transitions[index];
      if (q >= n) continue;
      if (std::none_of(preds[q].begin(), preds[q].end(), [&](const auto& e) { return e.first == p; })) {
        preds[q].emplace_back(p, slice.accepting[q]);
      }
    }
  }
  std::vector<std::optional<std::uint32_t>> dist(n);
  std::deque<std::uint32_t> queue;
  for (std::uint32_t p = 0; p < n; ++p) {
    if (slice.accepting[p]) {
      dist[p] = 0;
      queue.push_back(p);
    }
  }
  while (!queue.empty()) {
    const std::uint32_t x = queue.front();
    queue.pop_front();
    for (const auto& [r, a] : preds[x]) {
      const std::uint32_t candidate = *dist[x] + (a ? 1 : 0);
      if (dist[r] && *dist[r] <= candidate) continue;
      dist[r] = candidate;
      if (a) {
        queue.push_back(r);
      } else {
        queue.push_front(r);
      }
    }
  }
  return dist;
}

}  // namespace kestrix::runtime
