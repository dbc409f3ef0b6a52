// Product build trace: tuple lists and tuple-to-state lookups. The
// fingerprint lookup confirms every fingerprint hit against the stored
// canonical tuple, so a 64-bit collision can never alias two states; the
// dense pair table checks both coordinates against its bounds before
// indexing.
#include "kestrix/lexer/assembly/product_trace.h"

#include <bit>

#include "kestrix/base/guards.h"

namespace kestrix::lexer {

std::uint64_t product_fingerprint_step(std::uint64_t h, const ProductTuplePair& pair) {
  const std::uint64_t packed = (std::uint64_t{pair.first} << 32) + pair.second;
  return (std::rotl(h, 27) + packed * 0x9E3779B185EBCA87ULL) * 0xC2B2AE3D27D4EB4FULL;
}

std::uint64_t product_state_fingerprint(const ProductTuple& tuple) {
  std::uint64_t h = kProductFingerprintSeed;
  for (const auto& p : tuple) h = product_fingerprint_step(h, p);
  return h;
}

ProductTuple ProductStateTuples::tuple(std::uint32_t state) const {
  if (const auto* t = std::get_if<Tuples>(&form_)) {
    if (state >= t->list.size()) base::fail_internal_invariant("product state tuple index is out of range");
    return t->list[state];
  }
  const auto& p = std::get<Pairs>(form_);
  if (state >= p.list.size()) base::fail_internal_invariant("product state tuple index is out of range");
  return ProductTuple{{0, p.list[state].first}, {1, p.list[state].second}};
}

void ProductStateTuples::push(const ProductTuple& tuple) {
  if (auto* t = std::get_if<Tuples>(&form_)) {
    t->list.push_back(tuple);
    return;
  }
  auto& p = std::get<Pairs>(form_);
  if (tuple.size() == 2 && tuple[0].first == 0 && tuple[1].first == 1) {
    p.list.emplace_back(tuple[0].second, tuple[1].second);
    return;
  }
  Tuples converted;
  converted.list.reserve(p.list.size() + 1);
  for (const auto& [a, b] : p.list) converted.list.push_back(ProductTuple{{0, a}, {1, b}});
  converted.list.push_back(tuple);
  form_ = std::move(converted);
}

std::size_t ProductStateTuples::size() const {
  if (const auto* t = std::get_if<Tuples>(&form_)) return t->list.size();
  return std::get<Pairs>(form_).list.size();
}

namespace {
std::optional<std::uint64_t> dense_cell(const ProductStateLookup::DensePairs& d, const ProductTuple& t) {
  if (t.size() != 2 || t[0].first != 0 || t[1].first != 1) return std::nullopt;
  const std::uint64_t s0 = t[0].second;
  const std::uint64_t s1 = t[1].second;
  // Both coordinates are bounded: a second coordinate at or past the width
  // would otherwise land in another row's cell.
  if (d.width == 0 || s1 >= d.width) return std::nullopt;
  if (s0 > (UINT64_MAX - s1) / d.width) return std::nullopt;
  const std::uint64_t cell = s0 * d.width + s1;
  if (cell >= d.table.size()) return std::nullopt;
  return cell;
}

std::optional<std::uint32_t> find_in(const ProductStateLookup::TupleMap& m, const ProductTuple& t) {
  auto it = m.find(t);
  if (it == m.end()) return std::nullopt;
  return it->second;
}
}  // namespace

std::optional<std::uint32_t> ProductStateLookup::get_with_fingerprint(const ProductTuple& tuple,
                                                                      std::uint64_t fingerprint) const {
  if (const auto* m = std::get_if<Map>(&form_)) return find_in(m->map, tuple);
  if (const auto* f = std::get_if<Fingerprint>(&form_)) {
    if (auto it = f->fingerprints.find(fingerprint); it != f->fingerprints.end()) {
      if (it->second >= f->canonical_tuples.size()) {
        base::fail_internal_invariant("fingerprint lookup retains canonical tuples");
      }
      if (f->canonical_tuples[it->second] == tuple) return it->second;
    }
    return find_in(f->collisions, tuple);
  }
  const auto& d = std::get<DensePairs>(form_);
  if (auto cell = dense_cell(d, tuple); cell && d.table[*cell] != UINT32_MAX) return d.table[*cell];
  return find_in(d.fallback, tuple);
}

std::optional<std::uint32_t> ProductStateLookup::get(const ProductTuple& tuple) const {
  return get_with_fingerprint(tuple, is_fingerprint() ? product_state_fingerprint(tuple) : 0);
}

void ProductStateLookup::insert_with_fingerprint(const ProductTuple& tuple, std::uint64_t fingerprint,
                                                 std::uint32_t id) {
  if (auto* m = std::get_if<Map>(&form_)) {
    m->map.emplace(tuple, id);
    return;
  }
  if (auto* f = std::get_if<Fingerprint>(&form_)) {
    if (f->fingerprints.contains(fingerprint)) {
      f->collisions.emplace(tuple, id);
    } else {
      f->fingerprints.emplace(fingerprint, id);
    }
    f->canonical_tuples.push_back(tuple);
    return;
  }
  auto& d = std::get<DensePairs>(form_);
  if (auto cell = dense_cell(d, tuple)) {
    d.table[*cell] = id;
  } else {
    d.fallback.emplace(tuple, id);
  }
}

void ProductStateLookup::insert(const ProductTuple& tuple, std::uint32_t id) {
  insert_with_fingerprint(tuple, is_fingerprint() ? product_state_fingerprint(tuple) : 0, id);
}

std::pair<std::uint32_t, bool> add_product_tuple_state(DFA& dfa, ProductBuildTrace& trace, const ProductTuple& tuple,
                                                       const GroupPlanMap& exclusions,
                                                       const GroupPlanMap& intersections) {
  if (auto id = trace.lookup.get(tuple)) return {*id, false};
  const std::uint32_t id = dfa.add_state();
  const std::size_t g = trace.components.size();
  CoordinateGroups identity(g);
  for (std::size_t i = 0; i < g; ++i) identity[i] = {static_cast<std::uint32_t>(i)};
  if (trace.direct_single_visible_group) {
    BitSet fin = product_state_single_visible_finalizer_with_layout(trace.components, identity, g, tuple, exclusions,
                                                                    intersections);
    dfa.overwrite_state_metadata(id, std::move(fin), BitSet(1));
  } else {
    auto [fin, fut] = product_state_metadata_with_layout(trace.components, identity, g, tuple);
    dfa.overwrite_state_metadata(id, std::move(fin), std::move(fut));
  }
  trace.lookup.insert(tuple, id);
  trace.tuples.push(tuple);
  return {id, true};
}

}  // namespace kestrix::lexer
