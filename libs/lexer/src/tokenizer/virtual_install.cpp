// Installing the unit-repeat runtime into a tokenizer, and its mask
// tokenizer.
//
// Install. The runtime gets a root: a physical state without byte
// transitions whose futures hold the terminal, reached from state 0 by an
// epsilon edge (or state 0 itself in the one-terminal form). The terminal's
// group records the body as its byte support. Every refusal is checked
// before the first change, so a refused install leaves the tokenizer as it
// was; the compile then builds the terminal another way.
//
// Mask tokenizer. A walk of at most H bytes from count k can only tell k
// apart from k' when one of them is within H of the minimum or the maximum.
// So counts 1..min-H-1 share one "deep lower" state, the counts between the
// minimum and max-H share one accepting "interior" state, and only the bands
// of H counts below the minimum and above max-H are kept exactly. The mask
// tokenizer is the source's DFA followed by those states; the projection
// record maps a count to its state.
#include <algorithm>
#include <limits>
#include <set>

#include "kestrix/base/stop.h"
#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"

namespace kestrix::lexer {

namespace {

BitSet resized_with(const BitSet& set, std::uint32_t len, std::optional<std::uint32_t> bit) {
  BitSet out(std::max<std::uint64_t>(len, set.len()));
  for (std::uint64_t b : set.iter()) out.set(b);
  if (bit) out.set(*bit);
  return out;
}

BitSet only(std::uint32_t len, std::optional<std::uint32_t> bit) {
  BitSet out(len);
  if (bit) out.set(*bit);
  return out;
}

}  // namespace

bool Tokenizer::install_virtual_unit_repeat(const U8Set& body, std::uint64_t min, std::uint64_t max) {
  if (virtual_repeat_intersections_ && !virtual_repeat_intersections_->empty()) return false;
  if (num_terminals_ != 1 || num_states() != 1 || dfa_.has_epsilon_transitions()) return false;
  if (dfa_.states()[0].transitions.size() != 0) return false;
  auto runtime = VirtualZeroMinUnitRepeatRuntime::create(body, min, max, 0, 1, 1, 0);
  if (!runtime) return false;
  dfa_.ensure_group_capacity(1);
  dfa_.set_group_u8set(0, body);
  dfa_.overwrite_state_metadata(0, BitSet(1), only(1, 0));
  virtual_unit_repeat_ = std::make_shared<const VirtualZeroMinUnitRepeatRuntime>(std::move(*runtime));
  invalidate_derived_caches();
  return true;
}

bool Tokenizer::install_virtual_unit_repeat_component(const U8Set& body, std::uint64_t min, std::uint64_t max,
                                                      std::uint32_t terminal) {
  if (has_virtual_runtimes()) return false;
  if (terminal >= num_terminals_ || body.is_empty() || max == 0 || max < min ||
      max > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  const std::uint64_t c = dfa_.num_states();
  if (c == 0 || c + 1 + max > 0x80000000ull) return false;
  invalidate_derived_caches();
  dfa_.ensure_group_capacity(num_terminals_);
  dfa_.set_group_u8set(terminal, body);
  const std::uint32_t root = dfa_.add_state();
  const auto p = static_cast<std::uint32_t>(dfa_.num_states());
  dfa_.overwrite_state_metadata(root, BitSet(num_terminals_), only(num_terminals_, terminal));
  dfa_.add_epsilon_transition(0, root);
  const DFAState& zero = dfa_.states()[0];
  dfa_.overwrite_state_metadata(0, zero.finalizers, resized_with(zero.possible_future_group_ids, num_terminals_, terminal));
  auto runtime = VirtualZeroMinUnitRepeatRuntime::create(body, min, max, terminal, num_terminals_, p, root);
  // The checks above are the constructor's; a refusal here is a broken invariant.
  if (!runtime) base::stop("unit-repeat runtime refused after its install checks passed");
  virtual_unit_repeat_ = std::make_shared<const VirtualZeroMinUnitRepeatRuntime>(std::move(*runtime));
  invalidate_derived_caches();
  return true;
}

std::optional<std::pair<Tokenizer, VirtualZeroMinUnitRepeatMaskProjection>> Tokenizer::virtual_unit_repeat_mask_tokenizer(
    std::uint64_t horizon) const {
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  const VirtualZeroMinUnitRepeatRuntime* r = virtual_unit_repeat_.get();
  if (r == nullptr) return std::nullopt;
  const std::uint64_t min = r->min(), max = r->max(), h = horizon;
  if (min > kU32 || max > kU32 || h > kU32 || min > max || max == 0) return std::nullopt;
  const auto sat_sub = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  const std::uint64_t min1 = std::max<std::uint64_t>(min, 1);

  VirtualZeroMinUnitRepeatMaskProjection u;
  u.full_min = static_cast<std::uint32_t>(min);
  u.full_max = static_cast<std::uint32_t>(max);
  u.full_physical_state_count = r->physical_state_count();
  u.lower_start = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, sat_sub(min, h)));
  u.upper_start = static_cast<std::uint32_t>(std::max(sat_sub(max, h), min1));
  std::uint64_t next = r->physical_state_count();
  if (u.lower_start >= 2) {
    if (next >= kU32) return std::nullopt;
    u.deep_lower_state = static_cast<std::uint32_t>(next++);
  }
  u.lower_offset = static_cast<std::uint32_t>(next);
  next += min > u.lower_start ? min - u.lower_start : 0;
  if (next > kU32) return std::nullopt;
  if (sat_sub(max, h) > min1) {
    if (next >= kU32) return std::nullopt;
    u.interior_state = static_cast<std::uint32_t>(next++);
  }
  u.upper_offset = static_cast<std::uint32_t>(next);
  const std::uint64_t count = next + (max - u.upper_start) + 1;
  if (count > 0x80000000ull) return std::nullopt;
  u.mask_state_count = static_cast<std::uint32_t>(count);

  DFA dfa = materialized_dfa();
  while (dfa.num_states() < count) dfa.add_state();
  const std::uint32_t t = r->terminal();
  const auto body_row = [&](std::uint32_t target) {
    Transitions::Entries entries;
    for (std::uint8_t b : r->body()) entries.emplace_back(b, target);
    return entries;
  };
  dfa.set_transitions_from_sorted_entries(r->root_state(), body_row(u.mask_state_of_count(1)));
  for (std::uint64_t q = r->physical_state_count(); q < count; ++q) {
    const auto id = static_cast<std::uint32_t>(q);
    if (id == u.deep_lower_state) {
      dfa.set_transitions_from_sorted_entries(id, body_row(id));
      dfa.overwrite_state_metadata(id, BitSet(num_terminals_), only(num_terminals_, t));
      continue;
    }
    if (id == u.interior_state) {
      dfa.set_transitions_from_sorted_entries(id, body_row(id));
      dfa.overwrite_state_metadata(id, only(num_terminals_, t), only(num_terminals_, t));
      continue;
    }
    const bool upper = id >= u.upper_offset;
    const std::uint64_t k = upper ? u.upper_start + (id - u.upper_offset) : u.lower_start + (id - u.lower_offset);
    if (k < max) dfa.set_transitions_from_sorted_entries(id, body_row(u.mask_state_of_count(k + 1)));
    dfa.overwrite_state_metadata(id, only(num_terminals_, k >= min ? std::optional<std::uint32_t>(t) : std::nullopt),
                                 only(num_terminals_, k < max ? std::optional<std::uint32_t>(t) : std::nullopt));
  }
  return std::make_pair(Tokenizer::from_parts(std::move(dfa), num_terminals_, nullptr), u);
}

bool Tokenizer::install_virtual_binary_repeat_intersection_components(
    std::vector<std::pair<VirtualBinaryRepeatIntersectionDescriptor, std::uint32_t>> entries) {
  if (has_virtual_runtimes() || entries.empty()) return false;
  std::set<std::uint32_t> seen;
  for (const auto& [d, terminal] : entries) {
    if (terminal >= num_terminals_ || d.bytes.is_empty() || !seen.insert(terminal).second) return false;
  }
  const std::uint64_t s = dfa_.num_states(), n = entries.size();
  if (s == 0 || s + n >= 0x80000000ull) return false;
  const auto base = static_cast<std::uint32_t>(s + n);
  auto allocator = std::make_shared<VirtualStateAllocator>(base);
  std::vector<std::uint32_t> roots(n);
  for (std::uint32_t i = 0; i < n; ++i) roots[i] = static_cast<std::uint32_t>(s) + i;
  auto owners = VirtualRuntimeStateOwners::create(base, roots);
  if (!owners) return false;
  auto runtimes = std::make_shared<std::vector<std::shared_ptr<const VirtualBinaryRepeatIntersectionRuntime>>>();
  for (std::uint32_t i = 0; i < n; ++i) {
    auto r = VirtualBinaryRepeatIntersectionRuntime::create(entries[i].first, i, entries[i].second, num_terminals_,
                                                            base, roots[i], allocator, *owners);
    if (!r) return false;
    runtimes->push_back(std::move(r));
  }
  // Nothing has changed so far; from here on the install cannot refuse.
  invalidate_derived_caches();
  dfa_.ensure_group_capacity(num_terminals_);
  for (std::uint32_t i = 0; i < n; ++i) {
    dfa_.set_group_u8set(entries[i].second, entries[i].first.bytes);
    const std::uint32_t root = dfa_.add_state();
    dfa_.add_epsilon_transition(0, root);
  }
  BitSet zero_futures = resized_with(dfa_.states()[0].possible_future_group_ids, num_terminals_, std::nullopt);
  for (std::uint32_t i = 0; i < n; ++i) {
    const bool future = (*runtimes)[i]->residual_has_future(ProductResidual{});
    const std::uint32_t t = entries[i].second;
    dfa_.overwrite_state_metadata(roots[i], BitSet(num_terminals_),
                                  only(num_terminals_, future ? std::optional<std::uint32_t>(t) : std::nullopt));
    if (future) zero_futures.set(t);
  }
  dfa_.overwrite_state_metadata(0, dfa_.states()[0].finalizers, std::move(zero_futures));
  virtual_repeat_intersections_ = std::move(runtimes);
  invalidate_derived_caches();
  return true;
}

bool Tokenizer::install_virtual_binary_repeat_intersection_component(VirtualBinaryRepeatIntersectionDescriptor descriptor,
                                                                     std::uint32_t terminal) {
  std::vector<std::pair<VirtualBinaryRepeatIntersectionDescriptor, std::uint32_t>> one;
  one.emplace_back(std::move(descriptor), terminal);
  return install_virtual_binary_repeat_intersection_components(std::move(one));
}

std::optional<std::pair<Tokenizer, std::vector<VirtualBinaryRepeatIntersectionMaskProjection>>>
Tokenizer::virtual_binary_repeat_intersections_mask_tokenizer(std::uint64_t horizon) const {
  if (!virtual_repeat_intersections_ || virtual_repeat_intersections_->empty()) return std::nullopt;
  DFA dfa = materialized_dfa();
  std::vector<VirtualBinaryRepeatIntersectionMaskProjection> projections;
  for (const auto& r : *virtual_repeat_intersections_) {
    auto built = build_mask_projection(r, horizon, std::move(dfa), num_terminals_);
    if (!built) return std::nullopt;
    dfa = std::move(built->first);
    projections.push_back(std::move(built->second));
  }
  return std::make_pair(Tokenizer::from_parts(std::move(dfa), num_terminals_, nullptr), std::move(projections));
}

}  // namespace kestrix::lexer
