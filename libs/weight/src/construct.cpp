// Building weights from per-TSID data, the queries, and the rewrites that
// derive a weight from another without the general algebra.
#include <algorithm>

#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/weight/weight.h"

namespace kestrix::weight {

// ----- builder -----

void CompactRangeBuilder::push(std::uint32_t start, std::uint32_t end, TokenSet tokens) {
  if (tokens.is_empty() || start > end) return;
  if (pending_ && pending_end_ != kReservedId && start == pending_end_ + 1 && pending_->content_equals(tokens)) {
    pending_end_ = end;
    return;
  }
  flush();
  pending_start_ = start;
  pending_end_ = end;
  pending_ = std::move(tokens);
}

void CompactRangeBuilder::flush() {
  if (!pending_) return;
  map_.insert(pending_start_, pending_end_, std::move(*pending_));
  pending_.reset();
}

Weight CompactRangeBuilder::finish() {
  flush();
  return finalize_weight_map(std::move(map_));
}

void insert_boundary(std::uint64_t (&boundaries)[4], std::size_t& count, std::uint64_t value) {
  std::size_t i = 0;
  while (i < count && boundaries[i] < value) ++i;
  if (i < count && boundaries[i] == value) return;
  for (std::size_t k = count; k > i; --k) boundaries[k] = boundaries[k - 1];
  boundaries[i] = value;
  ++count;
}

// ----- constructors -----

Weight Weight::from_uniform(U32Range tsids, U32RangeSet tokens) {
  if (tokens.empty() || tsids.start > tsids.end) return empty();
  WeightMap map;
  map.insert(tsids.start, tsids.end, shared_rangeset(std::move(tokens)));
  return finalize_weight_map(std::move(map));
}

base::Result<Weight, std::string> Weight::from_checked_runs(std::span<const CheckedRun> runs) {
  CompactRangeBuilder b;
  std::optional<std::uint32_t> last_end;
  for (const CheckedRun& r : runs) {
    if (r.tsids.start > r.tsids.end) {
      return base::err(fmt::format("TSID range start {} is above its end {}", r.tsids.start, r.tsids.end));
    }
    if (last_end && r.tsids.start <= *last_end) {
      return base::err(fmt::format("TSID range {}..={} does not follow the previous run ending at {}", r.tsids.start,
                                   r.tsids.end, *last_end));
    }
    auto tokens = U32RangeSet::from_ranges(r.tokens);
    if (!tokens.ok()) return base::err("token " + tokens.error());
    last_end = r.tsids.end;
    if (tokens->empty()) continue;
    b.push(r.tsids.start, r.tsids.end, shared_rangeset(std::move(tokens).value()));
  }
  return b.finish();
}

Weight Weight::from_token_set_for_tsid(std::uint32_t tsid, U32RangeSet tokens) {
  return from_uniform(U32Range{tsid, tsid}, std::move(tokens));
}

// ----- queries -----

std::optional<U32RangeSet> Weight::tsid_coverage() const {
  if (is_full()) return std::nullopt;
  std::vector<U32Range> r;
  r.reserve(num_entries());
  for (const WeightEntry& e : entries()) r.push_back({e.start, e.end});
  return U32RangeSet::from_canonical(ds::merge_sorted_ranges(r));
}

std::optional<std::uint64_t> Weight::tsid_coverage_len() const {
  if (is_full()) return std::nullopt;
  std::uint64_t n = 0;
  for (const WeightEntry& e : entries()) n += std::uint64_t{e.end} - e.start + 1;
  return n;
}

std::optional<std::vector<std::tuple<std::uint32_t, std::uint32_t, TokenSet>>> Weight::compact_entries() const {
  if (is_full()) return std::nullopt;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, TokenSet>> out;
  out.reserve(num_entries());
  for (const WeightEntry& e : entries()) out.emplace_back(e.start, e.end, e.value);
  return out;
}

std::vector<WeightRangeEntry> Weight::range_entries() const {
  std::vector<WeightRangeEntry> out;
  out.reserve(num_entries());
  for (const WeightEntry& e : entries()) out.push_back(WeightRangeEntry{e.value, e.start, e.end});
  return out;
}

const TokenSet* Weight::token_set_for_tsid_ref(std::uint32_t tsid) const { return ref_->entries.find(tsid); }

namespace {
const TokenSet& full_sentinel(const Weight& w) {
  if (w.num_entries() != 1) base::fail_internal_invariant("full weight must retain its sentinel token set");
  return w.entries()[0].value;
}
}  // namespace

U32RangeSet Weight::tokens_for_tsid(std::uint32_t tsid) const {
  if (is_full()) return U32RangeSet::single(kReservedId, kReservedId);
  const TokenSet* t = token_set_for_tsid_ref(tsid);
  return t ? t->set() : U32RangeSet();
}

TokenSet Weight::shared_tokens_for_tsid(std::uint32_t tsid) const {
  if (is_full()) return full_sentinel(*this);
  const TokenSet* t = token_set_for_tsid_ref(tsid);
  return t ? *t : TokenSet::empty();
}

std::vector<TokenSet> Weight::shared_tokens_for_sorted_tsids(std::span<const std::uint32_t> tsids) const {
  std::vector<TokenSet> out;
  out.reserve(tsids.size());
  if (is_full()) {
    const TokenSet& s = full_sentinel(*this);
    for (std::size_t i = 0; i < tsids.size(); ++i) out.push_back(s);
    return out;
  }
  auto es = entries();
  std::size_t c = 0;
  const TokenSet empty_set = TokenSet::empty();
  for (std::uint32_t t : tsids) {
    if (t == kReservedId) {
      out.push_back(empty_set);
      continue;
    }
    while (c < es.size() && es[c].end < t) ++c;
    out.push_back(c < es.size() && es[c].start <= t ? es[c].value : empty_set);
  }
  return out;
}

std::optional<std::pair<std::uint32_t, TokenSet>> Weight::single_tsid_shared_entry() const {
  if (num_entries() != 1) return std::nullopt;
  const WeightEntry& e = entries()[0];
  if (e.start != e.end || e.start == kReservedId) return std::nullopt;
  return std::pair{e.start, e.value};
}

std::optional<std::tuple<std::uint32_t, std::uint32_t, TokenSet>> Weight::single_compact_entry_parts() const {
  if (num_entries() != 1) return std::nullopt;
  const WeightEntry& e = entries()[0];
  return std::tuple{e.start, e.end, e.value};
}

// ----- rewrites -----

Weight Weight::with_sparse_tsid_overrides(std::span<const std::pair<std::uint32_t, TokenSet>> overrides) const {
  if (overrides.empty() || is_full()) return *this;
  CompactRangeBuilder b;
  std::size_t k = 0;
  for (const WeightEntry& e : entries()) {
    while (k < overrides.size() && overrides[k].first < e.start) {
      b.push(overrides[k].first, overrides[k].first, overrides[k].second);
      ++k;
    }
    std::uint64_t u = e.start;
    while (k < overrides.size() && overrides[k].first <= e.end) {
      const std::uint32_t t = overrides[k].first;
      if (u < t) b.push(static_cast<std::uint32_t>(u), t - 1, e.value);
      b.push(t, t, overrides[k].second);
      u = std::uint64_t{t} + 1;
      ++k;
    }
    if (u <= e.end) b.push(static_cast<std::uint32_t>(u), e.end, e.value);
  }
  for (; k < overrides.size(); ++k) b.push(overrides[k].first, overrides[k].first, overrides[k].second);
  return b.finish();
}

Weight Weight::with_sparse_tsid_range_overrides_intersection(
    std::span<const std::tuple<std::uint32_t, std::uint32_t, TokenSet>> overrides, const Weight& other) const {
  if (other.is_empty()) return empty();
  if (overrides.empty()) return intersection(other);
  // A full receiver has no entries to rewrite: the caller handles it first.
  if (is_full()) base::fail_internal_invariant("sparse TSID range overrides cannot rewrite the full weight");

  // L: the receiver with the override ranges replaced, ascending, touching
  // equal sets joined, empty ranges and sets left out.
  absl::InlinedVector<WeightRangeEntry, 16> list;
  auto append = [&](std::uint64_t s, std::uint64_t e, const TokenSet& t) {
    if (s > e || t.is_empty()) return;
    if (!list.empty() && list.back().tsid_end != kReservedId && list.back().tsid_end + 1 == s &&
        list.back().token_set.content_equals(t)) {
      list.back().tsid_end = static_cast<std::uint32_t>(e);
      return;
    }
    list.push_back(WeightRangeEntry{t, static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(e)});
  };
  auto es = entries();
  std::size_t c = 0;
  std::uint64_t u = es.empty() ? 0 : es[0].start;  // first TSID of the current entry not yet placed
  for (const auto& [a, bnd, o] : overrides) {
    while (c < es.size() && es[c].end < a) {
      append(u, es[c].end, es[c].value);
      ++c;
      if (c < es.size()) u = es[c].start;
    }
    if (c < es.size() && u < a) {
      append(u, std::uint64_t{a} - 1, es[c].value);
      u = a;
    }
    append(a, bnd, o);
    // Skip what the override covers.
    while (c < es.size() && es[c].end <= bnd) {
      ++c;
      if (c < es.size()) u = es[c].start;
    }
    if (c < es.size() && u <= bnd) u = std::uint64_t{bnd} + 1;
  }
  if (c < es.size()) {
    append(u, es[c].end, es[c].value);
    for (++c; c < es.size(); ++c) append(es[c].start, es[c].end, es[c].value);
  }

  CompactRangeBuilder b;
  if (other.is_full()) {
    for (WeightRangeEntry& r : list) b.push(r.tsid_start, r.tsid_end, std::move(r.token_set));
    return b.finish();
  }
  struct Cached {
    std::uintptr_t left, right;
    std::optional<TokenSet> result;
  };
  absl::InlinedVector<Cached, 8> cache;
  auto os = other.entries();
  std::size_t j = 0;
  for (const WeightRangeEntry& r : list) {
    while (j < os.size() && os[j].end < r.tsid_start) ++j;
    while (j < os.size() && os[j].start <= r.tsid_end) {
      const WeightEntry& oe = os[j];
      const Cached* hit = nullptr;
      for (const Cached& cc : cache) {
        if (cc.left == r.token_set.identity() && cc.right == oe.value.identity()) hit = &cc;
      }
      std::optional<TokenSet> inter;
      if (hit) {
        inter = hit->result;
      } else {
        inter = shared_token_intersection(r.token_set, oe.value);
        cache.push_back(Cached{r.token_set.identity(), oe.value.identity(), inter});
      }
      if (inter && !inter->is_empty()) {
        b.push(std::max(r.tsid_start, oe.start), std::min(r.tsid_end, oe.end), *inter);
      }
      if (oe.end > r.tsid_end) break;
      ++j;
    }
  }
  return b.finish();
}

Weight Weight::lift_sorted_coordinate_runs(
    std::span<const std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> runs) const {
  CompactRangeBuilder b;
  auto es = entries();
  std::size_t c = 0;
  for (const auto& [s, e, coord] : runs) {
    while (c < es.size() && es[c].end < coord) ++c;
    if (c < es.size() && es[c].start <= coord) b.push(s, e, es[c].value);
  }
  return b.finish();
}

}  // namespace kestrix::weight
