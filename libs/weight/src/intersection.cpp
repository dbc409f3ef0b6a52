// Intersection (pairwise, against an index, of token sets), difference,
// complement, and the subset and disjointness tests.
#include <algorithm>
#include <string>

#include <absl/container/inlined_vector.h>

#include "kestrix/base/env.h"
#include "kestrix/base/once_cell.h"
#include "memo.h"

namespace kestrix::weight {

// ----- token sets -----

namespace {

enum class IntersectionMode { Sweep, Memo, SubsetFirst };

// Read once per process: "sweep" (the default, also when unset), "memo", or
// subset-first for any other value (compared exactly, the empty one too).
IntersectionMode intersection_mode() {
  static const IntersectionMode mode = [] {
    auto v = base::env_get("KESTRIX_EXPERIMENT_TOKEN_INTERSECTION");
    if (!v || *v == "sweep") return IntersectionMode::Sweep;
    if (*v == "memo") return IntersectionMode::Memo;
    return IntersectionMode::SubsetFirst;
  }();
  return mode;
}

std::optional<TokenSet> non_empty(TokenSet t) {
  if (t.is_empty()) return std::nullopt;
  return t;
}

std::optional<TokenSet> subset_first_intersection(const TokenSet& a, const TokenSet& b) {
  if (a.same_as(b)) return a;
  if (a.count() == b.count() && a.set() == b.set()) return a;
  if (a.count() > b.count()) {
    if (b.set().is_subset_of(a.set())) return b;
  } else {
    if (a.set().is_subset_of(b.set())) return a;
    if (a.count() == b.count() && b.set().is_subset_of(a.set())) return b;
  }
  if (auto hit = memo::lookup_token_set_op(memo::Op::Intersection, a, b)) return non_empty(*hit);
  TokenSet r = shared_rangeset(a.set().intersection(b.set()));
  memo::store_token_set_op(memo::Op::Intersection, a, b, r);
  return non_empty(std::move(r));
}

std::optional<TokenSet> cached_intersection(const TokenSet& a, const TokenSet& b, bool sweep) {
  if (a.same_as(b) || a.is_empty()) return a;
  if (b.is_empty()) return b;
  if (auto hit = memo::lookup_token_set_op(memo::Op::Intersection, a, b)) {
    if (hit->count() == a.count()) return a;
    if (hit->count() == b.count()) return b;
    return non_empty(*hit);
  }
  TokenSet r;
  if (sweep) {
    absl::InlinedVector<U32Range, 8> out;
    std::uint64_t count = 0;
    auto ra = a.ranges();
    auto rb = b.ranges();
    std::size_t i = 0, j = 0;
    while (i < ra.size() && j < rb.size()) {
      const std::uint32_t lo = std::max(ra[i].start, rb[j].start);
      const std::uint32_t hi = std::min(ra[i].end, rb[j].end);
      if (lo <= hi) {
        out.push_back({lo, hi});
        count += std::uint64_t{hi} - lo + 1;
      }
      const bool adv_a = ra[i].end <= rb[j].end;
      const bool adv_b = rb[j].end <= ra[i].end;
      i += adv_a;
      j += adv_b;
    }
    if (count == a.count()) {
      r = a;
    } else if (count == b.count()) {
      r = b;
    } else if (count == 0) {
      r = TokenSet::empty();
    } else {
      r = shared_rangeset(U32RangeSet::from_canonical(std::vector<U32Range>(out.begin(), out.end())));
    }
  } else {
    if (a.count() > b.count() && b.set().is_subset_of(a.set())) {
      r = b;
    } else if (a.count() <= b.count() && a.set().is_subset_of(b.set())) {
      r = a;
    } else if (a.count() == b.count() && b.set().is_subset_of(a.set())) {
      r = b;
    } else {
      r = shared_rangeset(a.set().intersection(b.set()));
    }
  }
  memo::store_token_set_op(memo::Op::Intersection, a, b, r);
  return non_empty(std::move(r));
}

}  // namespace

std::optional<TokenSet> shared_token_intersection(const TokenSet& a, const TokenSet& b) {
  switch (intersection_mode()) {
    case IntersectionMode::Sweep:
      return cached_intersection(a, b, true);
    case IntersectionMode::Memo:
      return cached_intersection(a, b, false);
    case IntersectionMode::SubsetFirst:
      if (a.is_empty()) return a;
      if (b.is_empty()) return b;
      return subset_first_intersection(a, b);
  }
  return std::nullopt;
}

// ----- weights -----

namespace {

Weight intersect_single_entry_with_weight(std::uint32_t s, std::uint32_t e, const TokenSet& set, const Weight& w) {
  auto es = w.entries();
  if (es.empty()) return Weight::empty();
  if (s == e) {
    const TokenSet* t = (es[0].start <= s && s <= es[0].end) ? &es[0].value : w.token_set_for_tsid_ref(s);
    if (!t) return Weight::empty();
    std::optional<TokenSet> r = t->content_equals(set) ? std::optional<TokenSet>(set) : shared_token_intersection(set, *t);
    if (!r || r->is_empty()) return Weight::empty();
    CompactRangeBuilder b;
    b.push(s, s, std::move(*r));
    return b.finish();
  }
  struct Cached {
    std::uintptr_t id;
    std::optional<TokenSet> result;
  };
  absl::InlinedVector<Cached, 8> cache;
  CompactRangeBuilder b;
  auto it = std::partition_point(es.begin(), es.end(), [&](const WeightEntry& x) { return x.end < s; });
  for (; it != es.end() && it->start <= e; ++it) {
    const std::uint32_t lo = std::max(it->start, s), hi = std::min(it->end, e);
    if (it->value.content_equals(set)) {
      b.push(lo, hi, set);
      continue;
    }
    const Cached* hit = nullptr;
    for (const Cached& c : cache) {
      if (c.id == it->value.identity()) hit = &c;
    }
    std::optional<TokenSet> r;
    if (hit) {
      r = hit->result;
    } else {
      r = shared_token_intersection(set, it->value);
      cache.push_back(Cached{it->value.identity(), r});
    }
    if (r && !r->is_empty()) b.push(lo, hi, std::move(*r));
  }
  return b.finish();
}

}  // namespace

Weight Weight::intersection(const Weight& o) const {
  if (is_empty() || o.is_empty()) return empty();
  if (same_as(o)) return *this;
  if (is_full()) return o;
  if (o.is_full()) return *this;
  if (auto hit = memo::lookup_public_intersection(*this, o)) return *hit;
  Weight r = intersection_uncached_impl(o);
  memo::store_public_intersection(*this, o, r);
  return r;
}

Weight Weight::intersection_uncached(const Weight& o) const {
  if (is_empty() || o.is_empty()) return empty();
  if (same_as(o)) return *this;
  if (is_full()) return o;
  if (o.is_full()) return *this;
  return intersection_uncached_impl(o);
}

Weight Weight::intersection_uncached_impl(const Weight& o) const {
  auto ea = entries();
  auto eb = o.entries();
  if (ea.empty() || eb.empty()) return empty();
  if (ea.size() == 1 && eb.size() == 1) {
    const WeightEntry& a = ea[0];
    const WeightEntry& bb = eb[0];
    CompactRangeBuilder b;
    for_each_piece_of_two_entries(a, bb, [&](std::uint32_t s, std::uint32_t e, bool in_a, bool in_b) {
      if (!in_a || !in_b) return;
      if (auto r = shared_token_intersection(a.value, bb.value)) b.push(s, e, std::move(*r));
    });
    return b.finish();
  }
  if (ea.size() == 1) return intersect_single_entry_with_weight(ea[0].start, ea[0].end, ea[0].value, o);
  if (eb.size() == 1) return intersect_single_entry_with_weight(eb[0].start, eb[0].end, eb[0].value, *this);

  CompactRangeBuilder b;
  bool a_match = true, b_match = true;
  std::size_t i = 0, j = 0;
  while (i < ea.size() && j < eb.size()) {
    const WeightEntry& ca = ea[i];
    const WeightEntry& cb = eb[j];
    const std::uint32_t lo = std::max(ca.start, cb.start), hi = std::min(ca.end, cb.end);
    if (lo <= hi) {
      std::optional<TokenSet> r = shared_token_intersection(ca.value, cb.value);
      if (!r) {
        a_match = b_match = false;
      } else {
        a_match = a_match && cb.start <= ca.start && ca.end <= cb.end && r->same_as(ca.value);
        b_match = b_match && ca.start <= cb.start && cb.end <= ca.end && r->same_as(cb.value);
        b.push(lo, hi, std::move(*r));
      }
    } else if (ca.end < cb.start) {
      a_match = false;
    } else {
      b_match = false;
    }
    const bool adv_a = ca.end <= cb.end, adv_b = cb.end <= ca.end;
    i += adv_a;
    j += adv_b;
  }
  if (i == ea.size() && a_match) return *this;
  if (j == eb.size() && b_match) return o;
  return b.finish();
}

Weight Weight::intersect_single_parts(std::uint32_t start, std::uint32_t end, const TokenSet& tokens) const {
  return intersect_single_entry_with_weight(start, end, tokens, *this);
}

WeightIntersectionIndex Weight::intersection_index() const {
  WeightIntersectionIndex idx;
  idx.weight_ = *this;
  idx.entries_ = range_entries();
  return idx;
}

Weight Weight::intersection_with_index(const WeightIntersectionIndex& index) const {
  const Weight& o = index.weight();
  if (is_empty() || o.is_empty()) return empty();
  if (same_as(o)) return *this;
  if (is_full()) return o;
  if (o.is_full()) return *this;
  if (auto hit = memo::lookup_public_intersection(*this, o)) return *hit;
  auto list = index.entries();
  struct Cached {
    std::uintptr_t left, right;
    std::optional<TokenSet> result;
  };
  absl::InlinedVector<Cached, 8> cache;
  CompactRangeBuilder b;
  for (const WeightEntry& a : entries()) {
    std::size_t i = static_cast<std::size_t>(
        std::partition_point(list.begin(), list.end(), [&](const WeightRangeEntry& x) { return x.tsid_end < a.start; }) -
        list.begin());
    for (; i < list.size() && list[i].tsid_start <= a.end; ++i) {
      const WeightRangeEntry& l = list[i];
      const Cached* hit = nullptr;
      for (const Cached& c : cache) {
        if (c.left == a.value.identity() && c.right == l.token_set.identity()) hit = &c;
      }
      std::optional<TokenSet> r;
      if (hit) {
        r = hit->result;
      } else {
        r = shared_token_intersection(a.value, l.token_set);
        cache.push_back(Cached{a.value.identity(), l.token_set.identity(), r});
      }
      if (r && !r->is_empty()) b.push(std::max(a.start, l.tsid_start), std::min(a.end, l.tsid_end), std::move(*r));
    }
  }
  Weight r = b.finish();
  memo::store_public_intersection(*this, o, r);
  return r;
}

// ----- difference and tests -----

Weight Weight::difference(const Weight& o) const {
  if (is_empty()) return empty();
  if (o.is_full()) return empty();
  if (o.is_empty()) return *this;
  if (same_as(o)) return empty();
  if (is_full()) return all();
  if (auto hit = memo::lookup_weight_op(memo::Op::Difference, *this, o)) return *hit;
  Weight r = difference_uncached(o);
  memo::store_weight_op(memo::Op::Difference, *this, o, r);
  return r;
}

Weight Weight::difference_uncached(const Weight& o) const {
  if (is_empty()) return *this;
  auto ea = entries();
  auto eb = o.entries();
  CompactRangeBuilder b;
  bool unchanged = true;
  // The token difference of one piece: nothing when empty.
  auto token_difference = [](const TokenSet& s, const TokenSet& t) -> std::optional<TokenSet> {
    if (t.content_equals(s)) return std::nullopt;
    if (s.count() <= t.count() && s.set().is_subset_of(t.set())) return std::nullopt;
    if (!s.set().intersects(t.set())) return s;
    TokenSet d = shared_rangeset(s.set().difference(t.set()));
    if (d.is_empty()) return std::nullopt;
    return d;
  };
  std::size_t j = 0;
  for (const WeightEntry& a : ea) {
    std::uint64_t p = a.start;
    while (j < eb.size() && eb[j].end < p) ++j;
    std::size_t k = j;
    while (p <= a.end) {
      if (k >= eb.size() || eb[k].start > a.end) {
        b.push(static_cast<std::uint32_t>(p), a.end, a.value);
        break;
      }
      if (eb[k].start > p) {
        b.push(static_cast<std::uint32_t>(p), eb[k].start - 1, a.value);
        p = eb[k].start;
      }
      const std::uint32_t hi = std::min(a.end, eb[k].end);
      std::optional<TokenSet> d = token_difference(a.value, eb[k].value);
      if (!d) {
        unchanged = false;
      } else {
        if (!d->content_equals(a.value)) unchanged = false;
        b.push(static_cast<std::uint32_t>(p), hi, std::move(*d));
      }
      p = std::uint64_t{hi} + 1;
      if (eb[k].end <= a.end) ++k;
    }
    j = k;
  }
  if (unchanged) return *this;
  return b.finish();
}

Weight Weight::complement() const {
  if (is_full()) return empty();
  if (is_empty()) return all();
  return empty();
}

bool Weight::is_subset(const Weight& o) const {
  if (is_empty()) return true;
  if (o.is_full()) return true;
  if (o.is_empty()) return false;
  if (is_full()) return false;
  auto eb = o.entries();
  std::size_t j = 0;
  for (const WeightEntry& a : entries()) {
    std::uint64_t p = a.start;
    while (true) {
      while (j < eb.size() && eb[j].end < p) ++j;
      if (j == eb.size() || eb[j].start > p) return false;
      if (eb[j].value.count() < a.value.count()) return false;
      if (a.value.set().first_difference_range(eb[j].value.set())) return false;
      if (eb[j].end < a.end) {
        p = std::uint64_t{eb[j].end} + 1;
        continue;
      }
      break;
    }
  }
  return true;
}

bool Weight::is_disjoint(const Weight& o) const {
  if (is_empty() || o.is_empty()) return true;
  if (same_as(o)) return false;
  if (is_full() || o.is_full()) return false;
  auto ea = entries();
  auto eb = o.entries();
  std::size_t i = 0, j = 0;
  while (true) {
    const WeightEntry& a = ea[i];
    const WeightEntry& bb = eb[j];
    if (std::max(a.start, bb.start) <= std::min(a.end, bb.end) && a.value.set().intersects(bb.value.set())) {
      return false;
    }
    if (a.end <= bb.end) {
      if (++i == ea.size()) return true;
    } else {
      if (++j == eb.size()) return true;
    }
  }
}

}  // namespace kestrix::weight
