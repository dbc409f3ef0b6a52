// The repeat-intersection runtime: stepping pairs of repeat positions,
// interning them, and the future test over precomputed requirements.
//
// Tricky:
//  - The root stands for the all-zero pair and never accepts (an empty
//    match is not a token); a step that returns to the all-zero pair lands
//    on the root, not on a new id.
//  - Steps are cached per state, failures included (as u32::MAX), so a
//    second step of the same (state, byte) allocates nothing.
//  - Lock order: the store lock, then (inside allocation) the owner table's.
#include "kestrix/lexer/automata/lexer/virtual/repeat_intersection.h"

#include <algorithm>
#include <limits>
#include <set>

namespace kestrix::lexer {

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Target of `state` on `byte` in a byte-sorted DFA row, by binary search.
std::optional<std::uint32_t> dfa_target(const DFA& dfa, std::uint32_t state, std::uint8_t byte) {
  if (state >= dfa.num_states()) return std::nullopt;
  const auto& entries = dfa.states()[state].transitions.entries;
  const auto it = std::lower_bound(entries.begin(), entries.end(), byte,
                                   [](const auto& e, std::uint8_t b) { return e.first < b; });
  if (it == entries.end() || it->first != byte) return std::nullopt;
  return it->second;
}

bool accepts_group0(const DFA& dfa, std::uint32_t s) {
  return s < dfa.num_states() && dfa.states()[s].finalizers.contains(0);
}
bool live_group0(const DFA& dfa, std::uint32_t s) {
  return s < dfa.num_states() && dfa.states()[s].possible_future_group_ids.contains(0);
}

// One side's step ignoring counts: (target body state, completes).
std::optional<std::pair<std::uint32_t, std::uint32_t>> body_step(const DFA& dfa, std::uint32_t q, std::uint8_t byte) {
  const auto t = dfa_target(dfa, q, byte);
  if (!t) return std::nullopt;
  if (accepts_group0(dfa, *t)) return std::make_pair(0u, 1u);
  if (live_group0(dfa, *t)) return std::make_pair(*t, 0u);
  return std::nullopt;
}

std::optional<RepeatResidual> step_side(const VirtualBoundedRepeatSpec& spec, RepeatResidual r, std::uint8_t byte) {
  if (r.completed >= spec.max) return std::nullopt;
  const auto s = body_step(*spec.base_dfa, r.body_state, byte);
  if (!s) return std::nullopt;
  if (s->second == 1) return RepeatResidual{r.completed + 1, 0};
  return RepeatResidual{r.completed, s->first};
}

// Keeps only minimal pairs; true when the list changed.
bool insert_minimal(std::vector<std::pair<std::uint32_t, std::uint32_t>>& list, std::uint32_t a, std::uint32_t b) {
  for (const auto& [x, y] : list) {
    if (x <= a && y <= b) return false;
  }
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& p) { return p.first >= a && p.second >= b; }),
             list.end());
  list.emplace_back(a, b);
  return true;
}

std::uint32_t sat_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

}  // namespace

std::optional<FutureRequirements> VirtualBinaryRepeatIntersectionRuntime::compute_future_requirements(const DFA& l,
                                                                                                   const DFA& r) {
  const std::uint64_t nl = l.num_states(), nr = r.num_states();
  const std::uint64_t n = nl * nr;
  if (nl != 0 && n / nl != nr) return std::nullopt;
  if (n == 0 || n - 1 > 0xFFFF) return std::nullopt;
  struct Edge {
    std::uint32_t target;
    std::uint32_t lc, rc;
    bool operator==(const Edge&) const = default;
  };
  std::vector<std::vector<Edge>> edges(n);
  for (std::uint64_t p = 0; p < n; ++p) {
    const auto i = static_cast<std::uint32_t>(p / nr), j = static_cast<std::uint32_t>(p % nr);
    for (unsigned b = 0; b < 256; ++b) {
      const auto ls = body_step(l, i, static_cast<std::uint8_t>(b));
      if (!ls) continue;
      const auto rs = body_step(r, j, static_cast<std::uint8_t>(b));
      if (!rs) continue;
      const Edge e{static_cast<std::uint32_t>(ls->first * nr + rs->first), ls->second, rs->second};
      if (std::find(edges[p].begin(), edges[p].end(), e) == edges[p].end()) edges[p].push_back(e);
    }
  }
  FutureRequirements req(n);
  for (bool changed = true; changed;) {
    changed = false;
    const FutureRequirements before = req;
    for (std::uint64_t p = 0; p < n; ++p) {
      for (const Edge& e : edges[p]) {
        if (e.target == 0) changed |= insert_minimal(req[p], e.lc, e.rc);
        for (const auto& [a, b] : before[e.target]) {
          if (a > kNone - e.lc || b > kNone - e.rc) return std::nullopt;
          changed |= insert_minimal(req[p], a + e.lc, b + e.rc);
        }
      }
    }
  }
  return req;
}

std::shared_ptr<VirtualBinaryRepeatIntersectionRuntime> VirtualBinaryRepeatIntersectionRuntime::create(
    const VirtualBinaryRepeatIntersectionDescriptor& d, std::uint32_t runtime_index, std::uint32_t terminal,
    std::uint32_t terminal_count, std::uint32_t physical_state_count, std::uint32_t root_state,
    std::shared_ptr<VirtualStateAllocator> allocator, std::shared_ptr<VirtualRuntimeStateOwners> owners) {
  if (d.bytes.is_empty() || terminal >= terminal_count || root_state >= physical_state_count) return nullptr;
  if (!owners || !allocator || owners->owner_index(root_state) != std::optional<std::uint32_t>(runtime_index)) {
    return nullptr;
  }
  if (physical_state_count >= 0x80000000u) return nullptr;
  for (const auto* s : {&d.left, &d.right}) {
    if (s->min > s->max || !s->base_dfa || s->base_dfa->num_states() == 0 || !live_group0(*s->base_dfa, 0)) {
      return nullptr;
    }
  }
  const bool identical = d.left.base_dfa == d.right.base_dfa && d.left.min == d.right.min && d.left.max == d.right.max;
  if (!(d.left.min == 0 && d.right.min == 0) && !identical) return nullptr;
  auto req = compute_future_requirements(*d.left.base_dfa, *d.right.base_dfa);
  if (!req) return nullptr;
  std::shared_ptr<VirtualBinaryRepeatIntersectionRuntime> r(new VirtualBinaryRepeatIntersectionRuntime());
  r->runtime_index_ = runtime_index;
  r->left_ = d.left;
  r->right_ = d.right;
  r->byte_support_ = d.bytes;
  r->terminal_ = terminal;
  r->physical_state_count_ = physical_state_count;
  r->root_state_ = root_state;
  r->allocator_ = std::move(allocator);
  r->owners_ = std::move(owners);
  r->accepting_ = ds::BitSet(terminal_count);
  r->accepting_.set(terminal);
  r->live_ = r->accepting_;
  r->dead_ = ds::BitSet(terminal_count);
  r->accepting_list_ = {terminal};
  for (const auto& list : *req) {
    for (const auto& [a, b] : list) r->future_requirement_cap_ = std::max({r->future_requirement_cap_, a, b});
  }
  r->future_requirements_ = std::make_shared<const FutureRequirements>(std::move(*req));
  return r;
}

bool VirtualBinaryRepeatIntersectionRuntime::identical_nonzero_min() const {
  return left_.min != 0 && left_.base_dfa == right_.base_dfa && left_.min == right_.min && left_.max == right_.max;
}

std::optional<ProductResidual> VirtualBinaryRepeatIntersectionRuntime::step_residual(const ProductResidual& pair,
                                                                                     std::uint8_t byte) const {
  const auto l = step_side(left_, pair.left, byte);
  if (!l) return std::nullopt;
  const auto r = step_side(right_, pair.right, byte);
  if (!r) return std::nullopt;
  return ProductResidual{*l, *r};
}

bool VirtualBinaryRepeatIntersectionRuntime::residual_has_future(const ProductResidual& pair) const {
  if (identical_nonzero_min()) {
    return pair.left.completed == pair.right.completed && pair.left.completed < left_.max &&
           pair.left.body_state == pair.right.body_state &&
           (pair.left.body_state == 0 || live_group0(*left_.base_dfa, pair.left.body_state));
  }
  const std::uint64_t nr = right_.base_dfa->num_states();
  const std::uint64_t p = std::uint64_t{pair.left.body_state} * nr + pair.right.body_state;
  if (p >= future_requirements_->size()) return false;
  const std::uint32_t l = sat_sub(left_.max, pair.left.completed);
  const std::uint32_t r = sat_sub(right_.max, pair.right.completed);
  for (const auto& [a, b] : (*future_requirements_)[p]) {
    if (a <= l && b <= r) return true;
  }
  return false;
}

bool VirtualBinaryRepeatIntersectionRuntime::accepts(std::uint32_t state, const ProductResidual& p) const {
  return state != root_state_ && p.left.body_state == 0 && p.right.body_state == 0 && p.left.completed >= left_.min &&
         p.right.completed >= right_.min;
}

std::optional<ProductResidual> VirtualBinaryRepeatIntersectionRuntime::residual_locked(std::uint32_t state) const {
  if (state == root_state_) return ProductResidual{};
  const auto it = store_.state_index.find(state);
  if (it == store_.state_index.end() || it->second >= store_.states.size()) return std::nullopt;
  return store_.states[it->second];
}

std::optional<ProductResidual> VirtualBinaryRepeatIntersectionRuntime::residual_for_state(std::uint32_t state) const {
  const std::lock_guard lock(mutex_);
  return residual_locked(state);
}

std::optional<std::uint32_t> VirtualBinaryRepeatIntersectionRuntime::step_locked(std::uint32_t state,
                                                                                 const ProductResidual& pair,
                                                                                 std::uint8_t byte) const {
  CachedRow* row = nullptr;
  if (state == root_state_) {
    row = &store_.root_transitions;
  } else {
    const auto it = store_.state_index.find(state);
    if (it == store_.state_index.end()) return std::nullopt;
    row = &store_.transitions[it->second];
  }
  for (const auto& [b, t] : *row) {
    if (b == byte) return t == kNone ? std::nullopt : std::optional<std::uint32_t>(t);
  }
  std::uint32_t target = kNone;
  if (const auto next = step_residual(pair, byte)) {
    if (*next == ProductResidual{}) {
      target = root_state_;
    } else if (const auto it = store_.state_by_residual.find(*next); it != store_.state_by_residual.end()) {
      target = it->second;
    } else if (store_.states.size() < kNone) {
      target = allocate_registered_virtual_state(*allocator_, *owners_, runtime_index_, kExhausted, kRefusedOwner);
      const auto index = static_cast<std::uint32_t>(store_.states.size());
      store_.states.push_back(*next);
      store_.transitions.emplace_back();
      store_.state_by_residual.emplace(*next, target);
      store_.state_index.emplace(target, index);
      // The push may have moved the rows; find the source's row again.
      if (state != root_state_) row = &store_.transitions[store_.state_index.at(state)];
    }
  }
  row->emplace_back(byte, target);
  return target == kNone ? std::nullopt : std::optional<std::uint32_t>(target);
}

std::optional<std::uint32_t> VirtualBinaryRepeatIntersectionRuntime::step(std::uint32_t state,
                                                                         std::uint8_t byte) const {
  const std::lock_guard lock(mutex_);
  const auto pair = residual_locked(state);
  if (!pair) return std::nullopt;
  return step_locked(state, *pair, byte);
}

std::optional<std::vector<std::pair<std::uint8_t, std::uint32_t>>> VirtualBinaryRepeatIntersectionRuntime::transitions(
    std::uint32_t state) const {
  if (owner_index(state) != std::optional<std::uint32_t>(runtime_index_)) return std::nullopt;
  const std::lock_guard lock(mutex_);
  const auto pair = residual_locked(state);
  if (!pair) return std::nullopt;
  std::vector<std::pair<std::uint8_t, std::uint32_t>> out;
  for (std::uint8_t b : byte_support_) {
    if (const auto t = step_locked(state, *pair, b)) out.emplace_back(b, *t);
  }
  return out;
}

std::optional<std::pair<bool, bool>> VirtualBinaryRepeatIntersectionRuntime::observation(std::uint32_t state) const {
  const std::lock_guard lock(mutex_);
  const auto pair = residual_locked(state);
  if (!pair) return std::nullopt;
  return std::make_pair(accepts(state, *pair), residual_has_future(*pair));
}

const ds::BitSet* VirtualBinaryRepeatIntersectionRuntime::finalizers(std::uint32_t state) const {
  const auto o = observation(state);
  if (!o) return nullptr;
  return o->first ? &accepting_ : &dead_;
}

std::optional<std::span<const std::uint32_t>> VirtualBinaryRepeatIntersectionRuntime::finalizer_span(
    std::uint32_t state) const {
  const auto o = observation(state);
  if (!o) return std::nullopt;
  return o->first ? std::span<const std::uint32_t>(accepting_list_) : std::span<const std::uint32_t>();
}

const ds::BitSet* VirtualBinaryRepeatIntersectionRuntime::futures(std::uint32_t state) const {
  const auto o = observation(state);
  if (!o) return nullptr;
  return o->second ? &live_ : &dead_;
}

std::size_t VirtualBinaryRepeatIntersectionRuntime::interned_state_count() const {
  const std::lock_guard lock(mutex_);
  return store_.states.size();
}

// ----- mask projection -----

std::optional<MaskRepeatResidual> step_mask_component(const VirtualBoundedRepeatSpec& spec, MaskRepeatResidual side,
                                                      std::uint32_t far, std::uint32_t lower_far, std::uint8_t byte) {
  if (side.remaining == 0) return std::nullopt;
  const DFA& dfa = *spec.base_dfa;
  const auto t = dfa_target(dfa, side.body_state, byte);
  if (!t) return std::nullopt;
  if (accepts_group0(dfa, *t)) {
    if (side.required != 0 && side.required != lower_far) --side.required;
    if (side.remaining != far) --side.remaining;
    side.body_state = 0;
    return side;
  }
  if (live_group0(dfa, *t)) {
    side.body_state = *t;
    return side;
  }
  return std::nullopt;
}

namespace {

// The pairs of body states both bodies reach together from their starts
// (over the runtime's bytes, ignoring counts), the start pair first, then
// ascending.
std::vector<std::pair<std::uint32_t, std::uint32_t>> reachable_body_pairs(const VirtualBinaryRepeatIntersectionRuntime& rt) {
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen{{0, 0}};
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{0, 0}};
  while (!stack.empty()) {
    const auto [l, r] = stack.back();
    stack.pop_back();
    for (std::uint8_t b : rt.byte_support()) {
      const auto ls = body_step(*rt.left().base_dfa, l, b);
      if (!ls) continue;
      const auto rs = body_step(*rt.right().base_dfa, r, b);
      if (!rs) continue;
      if (seen.insert({ls->first, rs->first}).second) stack.emplace_back(ls->first, rs->first);
    }
  }
  return {seen.begin(), seen.end()};
}

MaskRepeatResidual mask_side(const VirtualBoundedRepeatSpec& spec, const RepeatResidual& r, std::uint32_t far,
                             std::uint32_t lower_far) {
  return {std::min(lower_far, sat_sub(spec.min, r.completed)), std::min(far, sat_sub(spec.max, r.completed)),
          r.body_state};
}

}  // namespace

std::optional<std::uint32_t> VirtualBinaryRepeatIntersectionMaskProjection::project(std::uint32_t state) const {
  if (state < runtime->physical_state_count()) return state;
  const auto pair = runtime->residual_for_state(state);
  if (!pair) return std::nullopt;
  const MaskProductResidual key{mask_side(runtime->left(), pair->left, far, lower_far),
                                mask_side(runtime->right(), pair->right, far, lower_far)};
  const auto it = mask_state_by_residual->find(key);
  if (it == mask_state_by_residual->end()) return std::nullopt;
  return it->second;
}

std::vector<std::uint8_t> VirtualBinaryRepeatIntersectionMaskProjection::observation_descriptor() const {
  std::vector<std::uint8_t> out;
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  for (std::uint32_t v : {far, lower_far, runtime->terminal(), runtime->physical_state_count(), runtime->root_state(),
                          runtime->left().min, runtime->left().max, runtime->right().min, runtime->right().max}) {
    u32(v);
  }
  std::vector<std::pair<MaskProductResidual, std::uint32_t>> entries(mask_state_by_residual->begin(),
                                                                     mask_state_by_residual->end());
  std::sort(entries.begin(), entries.end());
  const std::uint64_t n = entries.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  for (const auto& [k, s] : entries) {
    for (std::uint32_t v : {k.left.required, k.left.remaining, k.left.body_state, k.right.required, k.right.remaining,
                            k.right.body_state, s}) {
      u32(v);
    }
  }
  return out;
}

std::optional<std::pair<DFA, VirtualBinaryRepeatIntersectionMaskProjection>> build_mask_projection(
    const std::shared_ptr<const VirtualBinaryRepeatIntersectionRuntime>& runtime, std::uint64_t horizon, DFA dfa,
    std::uint32_t terminal_count) {
  constexpr std::uint64_t kMaxStates = 0x40000;
  if (horizon >= 0xFFFFFFFFull) return std::nullopt;
  const auto& rt = *runtime;
  const bool identical = rt.identical_nonzero_min();
  const std::uint64_t lower_far = horizon + 1;
  const std::uint64_t far = identical ? lower_far : horizon + rt.future_requirement_cap();
  if (far > kNone) return std::nullopt;
  if (dfa.num_states() < rt.physical_state_count()) return std::nullopt;

  auto map = std::make_shared<absl::flat_hash_map<MaskProductResidual, std::uint32_t>>();
  std::vector<std::pair<MaskProductResidual, std::uint32_t>> queue;
  const auto add = [&](const MaskProductResidual& k) {
    const std::uint32_t s = dfa.add_state();
    map->emplace(k, s);
    queue.emplace_back(k, s);
    return s;
  };
  const auto f = static_cast<std::uint32_t>(far), lf = static_cast<std::uint32_t>(lower_far);
  if (rt.left().min == 0 && rt.right().min == 0) {
    // Every capped count pair, at every pair of body states the two bodies
    // reach together. Seeding only the repetition boundaries would miss
    // keys an exact state projects to: when one side completes while the
    // other is inside a repetition, the exact count drops below `far` while
    // a walk from the sticky `far` key stays at `far`.
    //
    // A repeat intersected with itself (one bounded repeat served by this
    // runtime) steps both sides alike from equal starts, so every exact
    // state has equal sides and projects to a key with equal counts: the
    // diagonal of the grid is all it needs, which keeps the projection
    // linear in `far` instead of quadratic.
    const auto pairs = reachable_body_pairs(rt);
    const bool same_sides =
        rt.left().base_dfa == rt.right().base_dfa && rt.left().max == rt.right().max;
    const std::uint64_t grid = same_sides ? far + 1 : (far + 1) * (far + 1);
    if (far + 1 > 0xFFFFFFFFull || grid * pairs.size() + dfa.num_states() > kMaxStates) return std::nullopt;
    for (const auto& [bl, br] : pairs) {
      for (std::uint32_t l = 0; l <= f; ++l) {
        if (same_sides) {
          add({{0, l, bl}, {0, l, br}});
          continue;
        }
        for (std::uint32_t r = 0; r <= f; ++r) add({{0, l, bl}, {0, r, br}});
      }
    }
  } else if (!identical) {
    return std::nullopt;
  } else {
    if (dfa.num_states() + 2 * lower_far + 3 > kMaxStates) return std::nullopt;
    const auto seed = [&](std::uint32_t k) {
      const MaskRepeatResidual side{std::min(lf, sat_sub(rt.left().min, k)), std::min(f, sat_sub(rt.left().max, k)), 0};
      const MaskProductResidual key{side, side};
      if (!map->contains(key)) add(key);
    };
    seed(0);
    for (std::uint32_t j = 0; j <= lf; ++j) {
      seed(sat_sub(rt.left().min, j));
      seed(sat_sub(rt.left().max, j));
    }
  }
  const std::uint32_t t = rt.terminal();
  for (std::size_t qi = 0; qi < queue.size(); ++qi) {
    const auto [key, s] = queue[qi];
    ds::BitSet fin(terminal_count), fut(terminal_count);
    if (t < terminal_count && key.left.required == 0 && key.left.body_state == 0 && key.right.required == 0 &&
        key.right.body_state == 0) {
      fin.set(t);
    }
    if (identical && t < terminal_count && key.left == key.right && key.left.remaining != 0) fut.set(t);
    dfa.overwrite_state_metadata(s, std::move(fin), std::move(fut));
    Transitions::Entries row;
    for (std::uint8_t b : rt.byte_support()) {
      const auto l = step_mask_component(rt.left(), key.left, f, lf, b);
      if (!l) continue;
      const auto r = step_mask_component(rt.right(), key.right, f, lf, b);
      if (!r) continue;
      const MaskProductResidual next{*l, *r};
      std::uint32_t target;
      if (const auto it = map->find(next); it != map->end()) {
        target = it->second;
      } else {
        if (dfa.num_states() > kMaxStates - 1) return std::nullopt;
        target = add(next);
      }
      row.emplace_back(b, target);
    }
    dfa.set_transitions_from_sorted_entries(s, std::move(row));
  }
  Transitions::Entries root_row;
  for (std::uint8_t b : rt.byte_support()) {
    const auto next = rt.step_residual(ProductResidual{}, b);
    if (!next) continue;
    const MaskProductResidual key{mask_side(rt.left(), next->left, f, lf), mask_side(rt.right(), next->right, f, lf)};
    const auto it = map->find(key);
    if (it == map->end()) return std::nullopt;
    root_row.emplace_back(b, it->second);
  }
  dfa.set_transitions_from_sorted_entries(rt.root_state(), std::move(root_row));
  if (!identical) dfa.recompute_possible_futures();
  VirtualBinaryRepeatIntersectionMaskProjection p{runtime, f, lf, std::move(map)};
  return std::make_pair(std::move(dfa), std::move(p));
}

}  // namespace kestrix::lexer
