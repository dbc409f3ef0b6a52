#include "runtime/dynamic_mask/full_walk_dense/subset16.h"

#include <algorithm>
#include <map>
#include <utility>

#include "kestrix/base/guards.h"

namespace kestrix::runtime::dynamic_mask::full_walk_dense {

namespace {

using Members = absl::InlinedVector<std::uint32_t, 8>;

struct Builder {
  const lexer::Tokenizer& tok;
  std::span<const std::uint16_t> flat;
  std::uint32_t base;
  DynamicDenseSubset16 out;
  std::map<std::vector<std::uint32_t>, std::uint32_t> index;  // ordered: no hash-order effects
  std::vector<std::uint32_t> depths;

  // The state for the set `s` (sorted in place), or none when the set
  // cannot be a state of the table.
  std::optional<std::uint32_t> intern(Members& s, std::uint32_t depth) {
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
    if (s.empty()) return std::nullopt;
    for (const std::uint32_t x : s) {
      if (x >= base || tok.state_has_epsilon_transitions(x)) return std::nullopt;
    }
    if (s.size() == 1) return s[0];
    std::vector<std::uint32_t> key(s.begin(), s.end());
    if (const auto it = index.find(key); it != index.end()) return it->second;
    if (out.rows.size() >= kMaxSubsets) return std::nullopt;
    const std::uint32_t id = base + static_cast<std::uint32_t>(out.rows.size());
    ds::BitSet matched(tok.num_terminals());
    ds::BitSet futures(tok.num_terminals());
    for (const std::uint32_t x : s) {
      matched.union_with(tok.matched_terminal_bitset(x));
      futures.union_with(tok.possible_future_terminals(x));
    }
    std::uint32_t code = kNoFinalizer;
    std::uint8_t continues = 0;
    const std::uint64_t n = matched.count_ones();
    if (n == 1) {
      for (const auto t : matched.iter()) code = static_cast<std::uint32_t>(t);
      continues = futures.contains(code) ? 1 : 0;
    } else if (n > 1) {
      code = kManyFinalizers;
    }
    index.emplace(std::move(key), id);
    auto row = std::make_unique<std::array<std::uint32_t, 256>>();
    row->fill(kSubsetDead);
    out.rows.push_back(std::move(row));
    out.finalizer_code.push_back(code);
    out.single_finalizer_continues.push_back(continues);
    out.matched.push_back(std::move(matched));
    out.futures.push_back(std::move(futures));
    out.subsets.push_back(s);
    depths.push_back(depth);
    return id;
  }

  bool completes(std::uint32_t id) const {
    return id < base ? !tok.matched_terminal_bitset(id).is_zero() : !out.matched[id - base].is_zero();
  }
};

}  // namespace

std::optional<DynamicDenseSubset16> build_dense_subset16(const lexer::Tokenizer& tok,
                                                         std::span<const std::uint16_t> flat16,
                                                         std::span<const std::uint32_t> roots,
                                                         std::uint32_t depth_bound) {
  const std::uint32_t base = tok.num_states();
  if (flat16.size() != std::size_t{base} * 256) return std::nullopt;
  Builder b{tok, flat16, base, {}, {}, {}};
  b.out.base_state_count = base;
  Members root_list(roots.begin(), roots.end());
  const std::optional<std::uint32_t> root = b.intern(root_list, 0);
  if (!root) return std::nullopt;
  b.out.root_state = *root;
  Members targets;
  for (std::size_t p = 0; p < b.out.rows.size(); ++p) {
    if (b.depths[p] >= depth_bound) continue;
    std::array<std::uint32_t, 256> row;
    row.fill(kSubsetDead);
    for (unsigned byte = 0; byte < 256; ++byte) {
      targets.clear();
      for (const std::uint32_t s : b.out.subsets[p]) {
        const std::uint16_t e = flat16[(std::size_t{s} << 8) | byte];
        if (e != 0xFFFF) targets.push_back(e & 0x7FFFu);
      }
      if (targets.empty()) continue;
      const std::optional<std::uint32_t> id = b.intern(targets, b.depths[p] + 1);
      if (!id) return std::nullopt;
      row[byte] = *id | (b.completes(*id) ? kSubsetFinalizing : 0u);
    }
    *b.out.rows[p] = row;
  }
  return std::move(b.out);
}

std::optional<std::uint32_t> dense_subset16_state_for(const DynamicDenseSubset16& table,
                                                      std::span<const std::uint32_t> sorted_states) {
  if (sorted_states.empty()) return std::nullopt;
  if (sorted_states.size() == 1) {
    return sorted_states[0] < table.base_state_count ? std::optional<std::uint32_t>(sorted_states[0]) : std::nullopt;
  }
  for (std::size_t i = 0; i < table.subsets.size(); ++i) {
    const auto& m = table.subsets[i];
    if (std::equal(m.begin(), m.end(), sorted_states.begin(), sorted_states.end())) {
      return table.base_state_count + static_cast<std::uint32_t>(i);
    }
  }
  return std::nullopt;
}

std::optional<FullWalkCachedSubset16> FullWalkCachedSubset16::make(const FastTokenizerTransitions::Flat16& flat,
                                                                   const lexer::Tokenizer& tok,
                                                                   std::shared_ptr<const DynamicDenseSubset16> table) {
  if (!table || !flat.transitions || !flat.finalizer_code || !flat.single_finalizer_continues) return std::nullopt;
  const std::uint64_t n = tok.num_states();
  if (n == 0 || n > 0x7FFF || table->base_state_count != n || flat.transitions->size() != n * 256 ||
      flat.finalizer_code->size() != n || flat.single_finalizer_continues->size() != n) {
    return std::nullopt;
  }
  const std::size_t k = table->rows.size();
  if (table->finalizer_code.size() != k || table->single_finalizer_continues.size() != k ||
      table->matched.size() != k || table->futures.size() != k || table->subsets.size() != k) {
    return std::nullopt;
  }
  FullWalkCachedSubset16 v;
  v.flat_ = flat.transitions->data();
  v.codes_ = flat.finalizer_code->data();
  v.continues_ = flat.single_finalizer_continues->data();
  v.base_ = static_cast<std::uint32_t>(n);
  v.tok_ = &tok;
  v.rows_ = &table->rows;
  v.table_ = std::move(table);
  return v;
}

std::size_t FullWalkCachedSubset16::subset_index(std::uint32_t s) const {
  const std::size_t i = s - base_;
  if (i >= table_->matched.size()) base::fail_internal_invariant("index out of range: dense subset state past the table");
  return i;
}

MatchedTerminals FullWalkCachedSubset16::matched_terminals(std::uint32_t s) const {
  if (s < base_) {
    const std::span<const std::uint32_t> m = tok_->matched_terminals_slice(s);
    return MatchedTerminals(m.begin(), m.end());
  }
  MatchedTerminals out;
  for (const auto t : table_->matched[subset_index(s)].iter()) out.push_back(static_cast<std::uint32_t>(t));
  return out;
}

const ds::BitSet& FullWalkCachedSubset16::futures(std::uint32_t s) const {
  if (s < base_) return tok_->possible_future_terminals(s);
  return table_->futures[subset_index(s)];
}

std::optional<std::uint32_t> FullWalkCachedSubset16::sole_live_terminal(std::uint32_t s) const {
  if (s < base_) return physical_sole_live_terminal(*tok_, s);
  const std::size_t i = subset_index(s);
  return bitset_sole_live_terminal(table_->matched[i], table_->futures[i]);
}

std::optional<FullWalkIdentityByteClasses> FullWalkCachedSubset16::proven_identity_byte_classes(std::uint32_t s) const {
  FullWalkIdentityByteClasses c;
  for (unsigned b = 0; b < 256; ++b) {
    const std::uint32_t e = entry(s, static_cast<std::uint8_t>(b));
    if (e == kDead || target(e) != s) continue;
    if (e & kFinalizing) {
      c.finalizing_identity.insert(static_cast<std::uint8_t>(b));
    } else {
      c.identity.insert(static_cast<std::uint8_t>(b));
    }
  }
  return c;
}

WitnessComponents FullWalkCachedSubset16::continuation_witness_components(std::uint32_t s) const {
  if (s < base_) return WitnessComponents{s};
  const auto& m = table_->subsets[subset_index(s)];
  return WitnessComponents(m.begin(), m.end());
}

}  // namespace kestrix::runtime::dynamic_mask::full_walk_dense
