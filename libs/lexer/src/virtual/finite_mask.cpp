// The finite mask DFA of a bounded-code oracle.
//
// The window keeps real counts below min as they are, gives the last
// Z + 1 = mask_max - min real counts before max their own window counts at
// the top (so the distance to max is kept), and folds every count in between
// onto window count min. A read of fewer codes than the window is wide
// cannot tell the folded counts apart, so the window DFA answers every such
// read exactly. The DFA is seeded with the pattern sets every real count
// reaches at a code boundary (computed with the oracle's relation powers, so
// the seed work does not grow with max), explored on byte classes, minimised,
// and its transitions handed back as class rows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "kestrix/base/env.h"
#include "kestrix/base/parallel_map.h"
#include "kestrix/base/pool.h"
#include "kestrix/base/stop.h"
#include "kestrix/lexer/automata/lexer/virtual/bounded_code.h"
#include "kestrix/lexer/automata/lexer/virtual/bounded_code_oracle.h"

namespace kestrix::lexer {

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMaxDenseStates = 8388608;

std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

bool accepts(const DFA& dfa, std::uint32_t s) { return s < dfa.num_states() && !dfa.states()[s].finalizers.is_zero(); }

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

std::optional<FiniteMaskLayout> FiniteMaskLayout::make(std::uint64_t p, std::uint64_t b, std::uint64_t l,
                                                       std::uint64_t s, std::uint64_t m) {
  FiniteMaskLayout out{p, b, l, s, m};
  const auto span = mul(p, l);
  const auto stride = mul(b, p);
  const auto counts = add(m, 1);
  if (!span || !stride || !counts) return std::nullopt;
  const auto suffix_base = mul(*counts, *stride);
  const auto done = mul(s == 0 ? 0 : s - 1, p);
  if (!suffix_base || !done) return std::nullopt;
  auto total = add(*span, *suffix_base);
  if (total) total = add(*total, *done);
  if (total) total = add(*total, p);
  if (!total) return std::nullopt;
  out.prefix_span = *span;
  out.count_stride = *stride;
  out.suffix_base_offset = *suffix_base;
  out.done_offset = *done;
  out.dense_state_count = *total;
  return out;
}

std::optional<std::uint32_t> FiniteMaskLayout::coordinate_local_state(const BoundedCodeOracleCoordinate& c) const {
  const std::uint64_t p = c.pattern_state;
  if (p >= pattern_states) return std::nullopt;
  std::optional<std::uint64_t> index;
  if (const auto* e = std::get_if<BoundedCodePrefix>(&c.envelope)) {
    if (e->next < prefix_len) index = p + pattern_states * e->next;
  } else if (const auto* e = std::get_if<BoundedCodeBody>(&c.envelope)) {
    if (e->completed <= mask_max && e->body_state < body_states) {
      index = p + pattern_states * e->body_state + prefix_span + e->completed * count_stride;
    }
  } else if (const auto* e = std::get_if<BoundedCodeSuffix>(&c.envelope)) {
    if (e->next >= 1 && e->next < suffix_len) index = p + pattern_states * (e->next - 1) + prefix_span + suffix_base_offset;
  } else {
    index = p + prefix_span + suffix_base_offset + done_offset;
  }
  // Every index of a valid layout is below dense_state_count, whose terms
  // were checked for overflow when the layout was made.
  if (!index || *index >= dense_state_count || *index >= (std::uint64_t{1} << 32)) return std::nullopt;
  return static_cast<std::uint32_t>(*index);
}

std::optional<FiniteMaskClassTransitions> FiniteMaskClassTransitions::make(
    const DFA& pattern, const DFA& body, const std::vector<std::vector<std::uint8_t>>& classes) {
  if (classes.empty() || classes.size() > 256) return std::nullopt;
  std::array<std::uint8_t, 256> byte_to_class{};
  for (std::size_t k = 0; k < classes.size(); ++k) {
    for (std::uint8_t b : classes[k]) byte_to_class[b] = static_cast<std::uint8_t>(k);
  }
  FiniteMaskClassTransitions out;
  out.class_count = classes.size();
  const auto fill = [&](const DFA& dfa, std::uint64_t n) {
    auto table = std::make_unique<std::uint32_t[]>(n);
    std::fill_n(table.get(), n, kNone);
    for (std::size_t s = 0; s < dfa.num_states(); ++s) {
      for (const auto& [x, t] : dfa.states()[s].transitions.entries) table[s * out.class_count + byte_to_class[x]] = t;
    }
    return table;
  };
  const auto pattern_entries = mul(pattern.num_states(), out.class_count);
  const auto body_entries = mul(body.num_states(), out.class_count);
  if (!pattern_entries || !body_entries) return std::nullopt;
  out.pattern = fill(pattern, *pattern_entries);
  if (*body_entries <= kMaxBodyTableEntries) out.body = fill(body, *body_entries);
  return out;
}

std::optional<std::uint32_t> FiniteMaskClassTransitions::pattern_step(std::uint32_t state, std::uint64_t cls) const {
  const std::uint32_t t = pattern[state * class_count + cls];
  return t == kNone ? std::nullopt : std::optional<std::uint32_t>(t);
}

std::optional<std::uint32_t> FiniteMaskClassTransitions::body_step(const DFA& body_dfa, std::uint32_t state,
                                                                   std::uint8_t byte, std::uint64_t cls) const {
  if (!body) return body_dfa.step(state, byte);
  const std::uint32_t t = body[state * class_count + cls];
  return t == kNone ? std::nullopt : std::optional<std::uint32_t>(t);
}

std::optional<BoundedCodeOracleCoordinate> BoundedCodeIntersectionOracle::step_coordinate_class(
    const BoundedCodeOracleCoordinate& c, std::uint8_t x, std::uint64_t cls, std::uint64_t completed_bound,
    const FiniteMaskClassTransitions& tables) const {
  if (c.pattern_state >= pattern_->num_states()) return std::nullopt;
  const auto p = tables.pattern_step(c.pattern_state, cls);
  if (!p) return std::nullopt;
  return step_envelope(c, x, *p, completed_bound,
                       [&](std::uint32_t state) { return tables.body_step(*body_, state, x, cls); });
}

std::optional<std::uint64_t> BoundedCodeIntersectionOracle::finite_mask_dense_state_count(std::uint64_t m) const {
  if (m < min_ || m > max_ || m == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  const auto layout =
      FiniteMaskLayout::make(pattern_->num_states(), body_->num_states(), prefix_->size(), suffix_->size(), m);
  if (!layout) return std::nullopt;
  return layout->dense_state_count;
}

std::vector<FiniteMaskBodyTransition> BoundedCodeIntersectionOracle::finite_mask_body_row(
    std::uint32_t p, std::uint32_t b, const std::vector<std::vector<std::uint8_t>>& classes,
    const FiniteMaskClassTransitions& tables) const {
  std::vector<FiniteMaskBodyTransition> row;
  for (std::size_t k = 0; k < classes.size(); ++k) {
    if (classes[k].empty()) base::stop("internal invariant violated: a byte class without bytes");
    const std::uint8_t x = classes[k].front();
    const auto q = tables.pattern_step(p, k);
    if (!q) continue;
    FiniteMaskBodyTransition t{*q, kNone, static_cast<std::uint8_t>(k), false, b == 0 && x == suffix_->front()};
    if (const auto next = tables.body_step(*body_, b, x, k)) {
      if (accepts(*body_, *next)) {
        t.completes_code = true;
        t.body_target = 0;
      } else if (*next < body_productive_.size() && body_productive_[*next]) {
        t.body_target = *next;
      }
    }
    if (t.body_target != kNone || t.starts_suffix) row.push_back(t);
  }
  return row;
}

std::optional<FiniteMaskDfa> BoundedCodeIntersectionOracle::finite_mask_dfa(std::uint64_t m) {
  const bool profile = base::env_present("KESTRIX_PROFILE_TOKENIZER_TIMING");
  const auto total_start = std::chrono::steady_clock::now();
  if (m < min_ || m > max_) return std::nullopt;
  const std::uint64_t np = pattern_->num_states(), nb = body_->num_states();
  const std::uint64_t nl = prefix_->size(), ns = suffix_->size();
  const auto layout = FiniteMaskLayout::make(np, nb, nl, ns, m);
  if (!layout || layout->dense_state_count < 1 || layout->dense_state_count > kMaxDenseStates) return std::nullopt;
  const ByteClasses classes = bounded_code_byte_classes(*pattern_, *body_, *prefix_, *suffix_);
  const std::uint64_t z = m - min_ < 1 ? 0 : m - min_ - 1;

  // Seeds: (window count, pattern states at a code boundary).
  std::uint32_t p0 = 0;
  for (std::uint8_t x : *prefix_) {
    const auto t = pattern_->step(p0, x);
    if (!t) return std::nullopt;
    p0 = *t;
  }
  ds::BitSet s0(np);
  s0.set(p0);
  std::vector<std::pair<std::uint64_t, ds::BitSet>> seeds;
  for (std::uint64_t k = 0; k < min_; ++k) {
    ds::BitSet sk = apply_exact_count(exact_powers_, s0, k);
    if (!sk.is_zero()) seeds.emplace_back(k, std::move(sk));
  }
  if (max_ > z && max_ - z - 1 >= min_) {
    const ds::BitSet smin = apply_exact_count(exact_powers_, s0, min_);
    if (!smin.is_zero()) {
      ds::BitSet u = apply_up_to(smin, max_ - z - 1 - min_);
      if (!u.is_zero()) seeds.emplace_back(min_, std::move(u));
    }
  }
  for (std::uint64_t t = std::max(max_ >= z ? max_ - z : 0, min_);; ++t) {
    if (m < max_ - t) return std::nullopt;
    ds::BitSet st = apply_exact_count(exact_powers_, s0, t);
    if (!st.is_zero()) seeds.emplace_back(m - (max_ - t), std::move(st));
    if (t == max_) break;
  }

  const auto seed_start = std::chrono::steady_clock::now();
  std::vector<std::uint32_t> dense_to_sparse(layout->dense_state_count, kNone);
  std::vector<BoundedCodeOracleCoordinate> worklist;
  std::uint64_t seed_count = 0;
  // Assigns the next id to an unseen coordinate; false on an id overflow.
  const auto intern = [&](std::uint32_t dense) {
    if (dense_to_sparse[dense] != kNone) return true;
    if (worklist.size() >= kNone) return false;
    dense_to_sparse[dense] = static_cast<std::uint32_t>(worklist.size());
    return true;
  };
  const auto intern_seed = [&](const BoundedCodeOracleCoordinate& c) {
    const auto dense = layout->coordinate_local_state(c);
    if (!dense) return false;
    if (dense_to_sparse[*dense] != kNone) return true;
    if (!intern(*dense)) return false;
    worklist.push_back(c);
    ++seed_count;
    return true;
  };
  if (!intern_seed(BoundedCodeOracleCoordinate{0, BoundedCodePrefix{0}})) return std::nullopt;
  for (const auto& [count, set] : seeds) {
    for (std::uint64_t p : set.iter()) {
      if (!intern_seed(BoundedCodeOracleCoordinate{static_cast<std::uint32_t>(p), BoundedCodeBody{count, 0}})) {
        return std::nullopt;
      }
    }
  }
  const double seeds_ms = ms_since(seed_start);

  const auto expand_start = std::chrono::steady_clock::now();
  auto tables = FiniteMaskClassTransitions::make(*pattern_, *body_, classes);
  if (!tables) return std::nullopt;
  DFA dfa(worklist.size());
  dfa.ensure_group_capacity(1);
  U8Set all;
  all.insert_range(0, 255);
  dfa.set_group_u8set(0, all);

  // The row path reuses one transition row per (pattern, body) pair across
  // window counts; it pays off when counts repeat pairs, i.e. when whole
  // codes can leave a pattern state in place or the window is cut short.
  bool row_path = m < max_;
  if (!row_path && !exact_powers_.empty()) {
    const BoolRelation& r = exact_powers_.front();
    for (std::uint32_t p = 0; p < np && !row_path; ++p) {
      const auto row = r.row_bitset(p);
      row_path = row && row->contains(p);
    }
  }
  std::vector<std::uint32_t> row_index;
  std::vector<std::vector<FiniteMaskBodyTransition>> rows;
  if (row_path) row_index.assign(np * nb, kNone);

  Transitions::Entries out_row;
  // Adds a transition on class `cls` to `target`; false on an id overflow.
  const auto add_target = [&](const BoundedCodeOracleCoordinate& target, std::uint64_t cls) {
    const auto dense = layout->coordinate_local_state(target);
    if (!dense) return true;
    if (dense_to_sparse[*dense] == kNone) {
      if (!intern(*dense)) return false;
      worklist.push_back(target);
    }
    out_row.emplace_back(static_cast<std::uint8_t>(cls), dense_to_sparse[*dense]);
    return true;
  };
  // Off the row path the class steps of a chunk of entries are computed in
  // parallel; ids are still assigned serially in entry and class order, so
  // the result does not depend on the thread count.
  constexpr std::size_t kChunk = 1024;
  using ClassTargets = std::vector<std::optional<BoundedCodeOracleCoordinate>>;
  std::vector<ClassTargets> chunk_targets;
  std::size_t chunk_begin = 0;
  for (std::size_t i = 0; i < worklist.size(); ++i) {
    if (!row_path && i == chunk_begin + chunk_targets.size()) {
      chunk_begin = i;
      const std::size_t n = std::min(kChunk, worklist.size() - i);
      const auto step_all = [&](std::size_t j) {
        ClassTargets targets(classes.size());
        for (std::size_t k = 0; k < classes.size(); ++k) {
          if (classes[k].empty()) base::stop("internal invariant violated: a byte class without bytes");
          targets[k] = step_coordinate_class(worklist[i + j], classes[k].front(), k, m, *tables);
        }
        return targets;
      };
      // A caller may hold its runtime store's lock: while this waits it must
      // only take the work it spawned.
      chunk_targets = base::isolate([&] { return base::parallel_map(n, n >= 64, step_all); });
    }
    const BoundedCodeOracleCoordinate c = worklist[i];
    out_row.clear();
    const auto* body = std::get_if<BoundedCodeBody>(&c.envelope);
    if (row_path && body != nullptr) {
      const std::size_t key = c.pattern_state + np * body->body_state;
      if (row_index[key] == kNone) {
        if (rows.size() >= kNone) return std::nullopt;
        row_index[key] = static_cast<std::uint32_t>(rows.size());
        rows.push_back(finite_mask_body_row(c.pattern_state, body->body_state, classes, *tables));
      }
      for (const FiniteMaskBodyTransition& t : rows[row_index[key]]) {
        std::optional<BoundedCodeOracleCoordinate> next;
        if (body->completed >= min_ && t.starts_suffix) {
          next = ns == 1 ? BoundedCodeOracleCoordinate{t.pattern_target, BoundedCodeDone{}}
                         : BoundedCodeOracleCoordinate{t.pattern_target, BoundedCodeSuffix{1}};
        } else if (body->completed < m && t.body_target != kNone) {
          next = BoundedCodeOracleCoordinate{
              t.pattern_target, BoundedCodeBody{body->completed + (t.completes_code ? 1 : 0), t.body_target}};
        }
        if (next && !add_target(*next, t.cls)) return std::nullopt;
      }
    } else if (row_path) {
      for (std::size_t k = 0; k < classes.size(); ++k) {
        if (classes[k].empty()) base::stop("internal invariant violated: a byte class without bytes");
        const auto next = step_coordinate_class(c, classes[k].front(), k, m, *tables);
        if (next && !add_target(*next, k)) return std::nullopt;
      }
    } else {
      const ClassTargets& targets = chunk_targets[i - chunk_begin];
      for (std::size_t k = 0; k < targets.size(); ++k) {
        if (targets[k] && !add_target(*targets[k], k)) return std::nullopt;
      }
    }
    while (dfa.num_states() < worklist.size()) dfa.add_state();
    const bool final = std::holds_alternative<BoundedCodeDone>(c.envelope) && accepts(*pattern_, c.pattern_state);
    dfa.overwrite_state_metadata(static_cast<std::uint32_t>(i),
                                 final ? BitSet::from_sparse_u32(1, std::vector<std::uint32_t>{0}) : BitSet(1),
                                 BitSet(1));
    dfa.set_transitions_from_sorted_entries(static_cast<std::uint32_t>(i), out_row);
  }
  const double expand_ms = ms_since(expand_start);
  const std::size_t sparse_states = dfa.num_states();
  const auto start_dense = layout->coordinate_local_state(BoundedCodeOracleCoordinate{0, BoundedCodePrefix{0}});
  if (!start_dense || dense_to_sparse[*start_dense] == kNone) return std::nullopt;
  const std::uint32_t start_sparse = dense_to_sparse[*start_dense];

  const auto minimize_start = std::chrono::steady_clock::now();
  auto [minimized, state_map] = std::move(dfa).minimize_with_state_mapping_preserve_unreachable();
  const double minimize_ms = ms_since(minimize_start);
  if (start_sparse >= state_map.size() || state_map[start_sparse] == kNone) return std::nullopt;
  if (minimized.num_states() > kNone) return std::nullopt;

  // The class rows become the only transition store.
  auto byte_to_class = std::make_shared<std::array<std::uint8_t, 256>>();
  byte_to_class->fill(0);
  for (std::size_t k = 0; k < classes.size(); ++k) {
    for (std::uint8_t b : classes[k]) (*byte_to_class)[b] = static_cast<std::uint8_t>(k);
  }
  std::vector<std::uint8_t> entry_classes;
  std::vector<std::uint32_t> entry_targets;
  std::vector<std::uint32_t> row_offsets{0};
  std::uint64_t expanded = 0;
  for (std::size_t s = 0; s < minimized.num_states(); ++s) {
    for (const auto& [label, t] : minimized.states()[s].transitions.entries) {
      if (label >= classes.size()) return std::nullopt;
      entry_classes.push_back(label);
      entry_targets.push_back(t);
      const auto next = add(expanded, classes[label].size());
      if (!next) return std::nullopt;
      expanded = *next;
    }
    if (entry_classes.size() > kNone) return std::nullopt;
    row_offsets.push_back(static_cast<std::uint32_t>(entry_classes.size()));
  }
  FiniteMaskDfa out;
  out.segment.state_offset = 0;
  out.segment.state_count = static_cast<std::uint32_t>(minimized.num_states());
  out.segment.byte_to_class = std::move(byte_to_class);
  out.segment.class_members = std::make_shared<const ByteClasses>(classes);
  out.segment.row_offsets = std::make_shared<const std::vector<std::uint32_t>>(std::move(row_offsets));
  out.segment.entries = CompressedTransitionEntries::from_parts(std::move(entry_classes), std::move(entry_targets));
  out.segment.expanded_transition_count = expanded;
  for (std::size_t s = 0; s < minimized.num_states(); ++s) {
    minimized.set_transitions_from_sorted_entries(static_cast<std::uint32_t>(s), {});
  }
  out.start = state_map[start_sparse];

  const auto remap_start = std::chrono::steady_clock::now();
  out.local_to_mask_state.resize(dense_to_sparse.size(), kNone);
  for (std::size_t d = 0; d < dense_to_sparse.size(); ++d) {
    if (dense_to_sparse[d] != kNone) out.local_to_mask_state[d] = state_map[dense_to_sparse[d]];
  }
  const double remap_ms = ms_since(remap_start);
  const std::size_t minimized_states = minimized.num_states();
  out.dfa = std::move(minimized);
  if (profile) {
    std::fputs(fmt::format("[kestrix/profile][residual_mask_symbolic_sources] dense_states={} seeds={} "
                           "sparse_states={} minimized_states={} byte_classes={} full_max={} mask_max={} "
                           "cached_body_pairs={} seeds_ms={:.3f} expand_ms={:.3f} minimize_ms={:.3f} remap_ms={:.3f} "
                           "total_ms={:.3f}\n",
                           layout->dense_state_count, seed_count, sparse_states, minimized_states, classes.size(),
                           max_, m, rows.size(), seeds_ms, expand_ms, minimize_ms, remap_ms, ms_since(total_start))
                   .c_str(),
               stderr);
  }
  return out;
}

std::optional<std::uint64_t> BoundedCodeIntersectionOracle::compact_finite_mask_future_repeat_headroom() {
  if (compact_finite_mask_future_headroom_) return compact_finite_mask_future_headroom_;
  const std::uint64_t np = pattern_->num_states();
  if (np == 0) return std::nullopt;
  if (np == 1) {
    compact_finite_mask_future_headroom_ = 2;
    return 2;
  }
  const auto transposed = completion_relation().transpose();
  if (!transposed || !transposed->valid_for(np)) return std::nullopt;
  std::vector<std::uint64_t> dist(np, std::numeric_limits<std::uint64_t>::max());
  std::vector<std::uint32_t> queue;
  for (std::uint64_t p : suffix_accepting_.iter()) {
    dist[p] = 0;
    queue.push_back(static_cast<std::uint32_t>(p));
  }
  std::uint64_t d = 0;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::uint32_t p = queue[head];
    d = std::max(d, dist[p]);
    const auto row = transposed->row_bitset(p);
    if (!row) continue;
    for (std::uint64_t q : row->iter()) {
      if (dist[q] != std::numeric_limits<std::uint64_t>::max()) continue;
      dist[q] = dist[p] + 1;
      queue.push_back(static_cast<std::uint32_t>(q));
    }
  }
  if (d > std::numeric_limits<std::uint64_t>::max() - 2) return std::nullopt;
  compact_finite_mask_future_headroom_ = std::min(np + 1, d + 2);
  return compact_finite_mask_future_headroom_;
}

}  // namespace kestrix::lexer
