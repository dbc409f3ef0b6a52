// The bounded-code intersection oracle: construction, stepping and exact
// liveness.
//
// Liveness from a coordinate asks whether some count k of further whole
// codes, within [min, max] overall, carries the reachable pattern states to
// a state from which the suffix is accepted. With R the one-code relation,
// the states after exactly n codes are R^n applied by the bits of n
// (`exact_powers` holds R^(2^j)), and the union over 0..n codes is gathered
// the same way with `prefix_sums` (the union of R^i for i < 2^j), so an
// answer costs a few dozen relation applications whatever `max` is.
#include "kestrix/lexer/automata/lexer/virtual/bounded_code_oracle.h"

#include <bit>
#include <chrono>
#include <deque>
#include <limits>
#include <set>
#include <string_view>

#include "kestrix/base/record.h"

#include <fmt/format.h>

#include "kestrix/base/env.h"
#include "kestrix/base/stop.h"
#include "kestrix/lexer/assembly/driver.h"
#include "kestrix/lexer/automata/lexer/virtual/bounded_code.h"
#include "kestrix/lexer/compile/plan.h"
#include "kestrix/lexer/compile/repeat_shape.h"
#include "kestrix/lexer/compile/single_expr.h"

namespace kestrix::lexer {

namespace {

std::optional<std::uint32_t> target(const DFA& dfa, std::uint32_t s, std::uint8_t x) {
  if (s >= dfa.num_states()) return std::nullopt;
  return dfa.step(s, x);
}

bool accepts(const DFA& dfa, std::uint32_t s) { return s < dfa.num_states() && !dfa.states()[s].finalizers.is_zero(); }

DFA accept_all_pattern() {
  DFA d(1);
  d.ensure_group_capacity(1);
  U8Set all;
  all.insert_range(0, 255);
  d.set_group_u8set(0, all);
  Transitions::Entries row;
  for (unsigned b = 0; b < 256; ++b) row.emplace_back(static_cast<std::uint8_t>(b), 0);
  d.set_transitions_from_sorted_entries(0, std::move(row));
  d.overwrite_state_metadata(0, BitSet::from_sparse_u32(1, std::vector<std::uint32_t>{0}),
                             BitSet::from_sparse_u32(1, std::vector<std::uint32_t>{0}));
  return d;
}

bool has_epsilon(const DFA& d) {
  for (const auto& st : d.states()) {
    if (!st.epsilon_targets.empty()) return true;
  }
  return false;
}

}  // namespace

std::optional<BoundedCodeIntersectionOracle> BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(
    const Expr& expr, bool canonical) {
  const bool profile = base::env_present("KESTRIX_PROFILE_DYNAMIC_RESIDUAL");
  const auto start = std::chrono::steady_clock::now();
  std::vector<Expr> ops;
  flatten_intersection_operands(expr, ops);
  if (ops.size() < 2) return std::nullopt;
  std::optional<BoundedCodeEnvelope> env;
  std::vector<Expr> others;
  for (const Expr& op : ops) {
    auto e = bounded_code_envelope(op);
    if (e && !env) {
      env = std::move(e);
    } else if (e && e->prefix == env->prefix && e->body == env->body && e->suffix == env->suffix) {
      env->min = std::max(env->min, e->min);
      env->max = std::min(env->max, e->max);
    } else {
      others.push_back(op);
    }
  }
  if (!env || env->max == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  std::erase_if(others, [&](const Expr& op) {
    const auto u = unbounded_code_envelope(op);
    return u && u->prefix == env->prefix && u->body == env->body && u->suffix == env->suffix;
  });
  DFA pattern;
  if (others.empty()) {
    pattern = accept_all_pattern();
  } else {
    Expr folded = others.front();
    for (std::size_t i = 1; i < others.size(); ++i) folded = Expr::intersect(std::move(folded), others[i]);
    if (expression_contains_large_bounded_repeat(folded)) return std::nullopt;
    if (expression_contains_large_bounded_repeat(env->body)) return std::nullopt;
    pattern = compile_with_plan_internal_options(build_exclusion_compile_plan_with_labels({folded}, std::nullopt), false,
                                                 false)
                  .dfa;
  }
  if (others.empty() && expression_contains_large_bounded_repeat(env->body)) return std::nullopt;
  if (canonical && pattern.num_states() > 0) pattern = canonicalize_bounded_code_oracle_dfa(std::move(pattern));
  DFA body = compile_expr_to_dfa(env->body);
  if (canonical && body.num_states() > 0) body = canonicalize_bounded_code_oracle_dfa(std::move(body));

  const std::uint64_t p = pattern.num_states(), b = body.num_states();
  if (p == 0 || p > 4096 || has_epsilon(pattern)) return std::nullopt;
  if (b == 0 || has_epsilon(body) || accepts(body, 0)) return std::nullopt;
  std::vector<bool> productive = exact_productive_states(body);
  if (!dfa_language_is_prefix_free(body.states(), productive)) return std::nullopt;
  if (const auto t = target(body, 0, env->suffix.front()); t && productive[*t]) return std::nullopt;
  if (p * b > 2000000) return std::nullopt;
  const std::uint64_t bits = static_cast<std::uint64_t>(std::bit_width(env->max + 1));
  const std::uint64_t relation_bytes = 8 * p * ((p + 63) / 64);
  if (relation_bytes * (b + 2 * bits) > 134217728ull) return std::nullopt;

  BoundedCodeIntersectionOracle o;
  o.pattern_ = std::make_shared<const DFA>(std::move(pattern));
  o.body_ = std::make_shared<const DFA>(std::move(body));
  o.body_productive_ = std::move(productive);
  o.prefix_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(env->prefix));
  o.suffix_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(env->suffix));
  o.min_ = env->min;
  o.max_ = env->max;
  o.suffix_accepting_ = ds::BitSet(p);
  for (std::uint32_t s = 0; s < p; ++s) {
    const auto end = o.walk(s, *o.suffix_, 0);
    if (end && accepts(*o.pattern_, *end)) o.suffix_accepting_.set(s);
  }
  o.completion_relations_.resize(b);
  o.exact_powers_.push_back(o.completion_relation());
  o.prefix_sums_.push_back(BoolRelation::identity(p));
  o.ensure_power(static_cast<std::size_t>(std::bit_width(env->max + 1) - 1));
  if (profile) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::fputs(fmt::format("[kestrix/profile][bounded_code_oracle] pattern_states={} body_states={} max={} "
                           "powers={} elapsed_ms={:.3f}\n",
                           p, b, o.max_, o.exact_powers_.size(), ms)
                   .c_str(),
               stderr);
  }
  return o;
}

std::array<std::uint8_t, 256> BoundedCodeIntersectionOracle::byte_to_class_map() const {
  const auto classes = bounded_code_byte_classes(*pattern_, *body_, *prefix_, *suffix_);
  std::array<std::uint8_t, 256> out{};
  for (std::size_t i = 0; i < classes.size(); ++i) {
    for (std::uint8_t b : classes[i]) out[b] = static_cast<std::uint8_t>(i);
  }
  return out;
}

std::optional<std::uint32_t> BoundedCodeIntersectionOracle::walk(std::uint32_t p, const std::vector<std::uint8_t>& bytes,
                                                                 std::uint64_t from) const {
  std::optional<std::uint32_t> s = p;
  for (std::uint64_t i = from; i < bytes.size() && s; ++i) s = target(*pattern_, *s, bytes[i]);
  return s;
}

std::optional<BoundedCodeOracleCoordinate> BoundedCodeIntersectionOracle::step_coordinate(
    const BoundedCodeOracleCoordinate& c, std::uint8_t x) const {
  const auto p = target(*pattern_, c.pattern_state, x);
  if (!p) return std::nullopt;
  return step_envelope(c, x, *p, max_, [&](std::uint32_t state) { return target(*body_, state, x); });
}

std::optional<BoundedCodeOracleCoordinate> BoundedCodeIntersectionOracle::step_envelope(
    const BoundedCodeOracleCoordinate& c, std::uint8_t x, std::uint32_t pattern_target,
    std::uint64_t completed_bound, absl::FunctionRef<std::optional<std::uint32_t>(std::uint32_t)> body_step) const {
  const auto& pre = *prefix_;
  const auto& suf = *suffix_;
  if (const auto* e = std::get_if<BoundedCodePrefix>(&c.envelope)) {
    if (e->next >= pre.size()) base::stop("bounded-code prefix position past the prefix");
    if (x != pre[e->next]) return std::nullopt;
    if (e->next + 1 == pre.size()) return BoundedCodeOracleCoordinate{pattern_target, BoundedCodeBody{0, 0}};
    return BoundedCodeOracleCoordinate{pattern_target, BoundedCodePrefix{e->next + 1}};
  }
  if (const auto* e = std::get_if<BoundedCodeBody>(&c.envelope)) {
    if (e->body_state == 0 && e->completed >= min_ && x == suf.front()) {
      if (suf.size() == 1) return BoundedCodeOracleCoordinate{pattern_target, BoundedCodeDone{}};
      return BoundedCodeOracleCoordinate{pattern_target, BoundedCodeSuffix{1}};
    }
    if (e->completed >= completed_bound) return std::nullopt;
    const auto b = body_step(e->body_state);
    if (!b) return std::nullopt;
    if (accepts(*body_, *b)) return BoundedCodeOracleCoordinate{pattern_target, BoundedCodeBody{e->completed + 1, 0}};
    if (*b < body_productive_.size() && body_productive_[*b]) {
      return BoundedCodeOracleCoordinate{pattern_target, BoundedCodeBody{e->completed, *b}};
    }
    return std::nullopt;
  }
  if (const auto* e = std::get_if<BoundedCodeSuffix>(&c.envelope)) {
    if (e->next >= suf.size()) base::stop("bounded-code suffix position past the suffix");
    if (x != suf[e->next]) return std::nullopt;
    if (e->next + 1 == suf.size()) return BoundedCodeOracleCoordinate{pattern_target, BoundedCodeDone{}};
    return BoundedCodeOracleCoordinate{pattern_target, BoundedCodeSuffix{e->next + 1}};
  }
  return std::nullopt;
}

bool BoundedCodeIntersectionOracle::coordinate_accepting(const DFA& pattern, const BoundedCodeOracleCoordinate& c) {
  return std::holds_alternative<BoundedCodeDone>(c.envelope) && accepts(pattern, c.pattern_state);
}

ds::BitSet BoundedCodeIntersectionOracle::compute_completion_row(std::uint32_t b, std::uint32_t p) const {
  const std::uint32_t np = static_cast<std::uint32_t>(pattern_->num_states());
  const std::uint32_t nb = static_cast<std::uint32_t>(body_->num_states());
  ds::BitSet out(np);
  std::vector<bool> seen(std::size_t{np} * nb, false);
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue;
  if (p >= np || b >= nb) return out;
  seen[std::size_t{p} * nb + b] = true;
  queue.emplace_back(p, b);
  while (!queue.empty()) {
    const auto [q, c] = queue.front();
    queue.pop_front();
    for (const auto& [x, c2] : body_->states()[c].transitions.entries) {
      const auto q2 = target(*pattern_, q, x);
      if (!q2) continue;
      if (accepts(*body_, c2)) {
        out.set(*q2);
      } else if (c2 < body_productive_.size() && body_productive_[c2] && !seen[std::size_t{*q2} * nb + c2]) {
        seen[std::size_t{*q2} * nb + c2] = true;
        queue.emplace_back(*q2, c2);
      }
    }
  }
  return out;
}

ds::BitSet BoundedCodeIntersectionOracle::completion_row(std::uint32_t b, std::uint32_t p) {
  if (b < completion_relations_.size() && completion_relations_[b]) {
    auto row = completion_relations_[b]->row_bitset(p);
    if (!row) base::stop("bounded-code completion relation row must exist");
    return *row;
  }
  const auto key = std::make_pair(b, p);
  if (const auto it = completion_row_cache_.find(key); it != completion_row_cache_.end()) return it->second;
  ds::BitSet row = compute_completion_row(b, p);
  completion_row_cache_.emplace(key, row);
  return row;
}

const BoolRelation& BoundedCodeIntersectionOracle::completion_relation() {
  if (completion_relations_.empty()) base::stop("index out of bounds: the len is 0 but the index is 0");
  if (!completion_relations_[0]) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<ds::BitSet> rows;
    for (std::uint32_t p = 0; p < pattern_->num_states(); ++p) rows.push_back(compute_completion_row(0, p));
    completion_relations_[0] = BoolRelation(std::move(rows));
    if (base::env_present("KESTRIX_PROFILE_DYNAMIC_RESIDUAL")) {
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      std::fputs(fmt::format("[kestrix/profile][bounded_code_completion_relation] body_state={} pattern_states={} "
                             "elapsed_ms={:.3f}\n",
                             0, pattern_->num_states(), ms)
                     .c_str(),
                 stderr);
    }
  }
  return *completion_relations_[0];
}

void BoundedCodeIntersectionOracle::ensure_power(std::size_t index) {
  if (exact_powers_.empty() || prefix_sums_.empty()) base::stop("bounded-code oracle powers must not be empty");
  while (exact_powers_.size() <= index) {
    const BoolRelation e = exact_powers_.back();
    const BoolRelation s = prefix_sums_.back();
    exact_powers_.push_back(e.then(e));
    prefix_sums_.push_back(s.union_(s.then(e)));
  }
}

ds::BitSet BoundedCodeIntersectionOracle::apply_exact_count(const std::vector<BoolRelation>& powers, ds::BitSet set,
                                                            std::uint64_t count) {
  for (std::size_t j = 0; j < 64 && (count >> j) != 0; ++j) {
    if (((count >> j) & 1) == 0) continue;
    if (j >= powers.size()) base::stop("bounded-code power index past the power list");
    set = powers[j].apply(set);
    if (set.is_zero()) break;
  }
  return set;
}

ds::BitSet BoundedCodeIntersectionOracle::apply_up_to(ds::BitSet set, std::uint64_t count) const {
  if (count == std::numeric_limits<std::uint64_t>::max()) base::stop("bounded-code count overflow");
  const std::uint64_t n = count + 1;
  ds::BitSet out(set.len());
  for (std::size_t j = 0; j < 64 && (n >> j) != 0; ++j) {
    if (((n >> j) & 1) == 0) continue;
    if (j >= prefix_sums_.size() || j >= exact_powers_.size()) base::stop("bounded-code power index past the power list");
    const ds::BitSet part = prefix_sums_[j].apply(set);
    for (std::uint64_t i : part.iter()) out.set(i);
    set = exact_powers_[j].apply(set);
  }
  return out;
}

bool BoundedCodeIntersectionOracle::range_reaches_suffix(const ds::BitSet& set, std::uint64_t a) const {
  if (a > max_) return false;
  const std::uint64_t need = a >= min_ ? 0 : min_ - a;
  if (max_ - a < need) return false;
  const ds::BitSet t = apply_exact_count(exact_powers_, set, need);
  if (t.is_zero()) return false;
  const ds::BitSet u = apply_up_to(t, max_ - a - need);
  for (std::uint64_t i : u.iter()) {
    if (suffix_accepting_.contains(i)) return true;
  }
  return false;
}

bool BoundedCodeIntersectionOracle::has_future(const BoundedCodeOracleCoordinate& c) {
  const std::uint32_t np = static_cast<std::uint32_t>(pattern_->num_states());
  const auto single = [&](std::uint32_t s) {
    ds::BitSet set(np);
    set.set(s);
    return set;
  };
  if (const auto* e = std::get_if<BoundedCodePrefix>(&c.envelope)) {
    const auto end = walk(c.pattern_state, *prefix_, e->next);
    return end && range_reaches_suffix(single(*end), 0);
  }
  if (const auto* e = std::get_if<BoundedCodeBody>(&c.envelope)) {
    if (e->body_state == 0) return c.pattern_state < np && range_reaches_suffix(single(c.pattern_state), e->completed);
    if (e->completed >= max_) return false;
    const ds::BitSet row = completion_row(e->body_state, c.pattern_state);
    return !row.is_zero() && range_reaches_suffix(row, e->completed + 1);
  }
  if (const auto* e = std::get_if<BoundedCodeSuffix>(&c.envelope)) {
    const auto end = walk(c.pattern_state, *suffix_, e->next);
    if (end && *end >= np) base::stop("bounded-code pattern state past the pattern");
    return end && accepts(*pattern_, *end);
  }
  return false;
}

std::optional<std::vector<ds::BitSet>> BoundedCodeIntersectionOracle::body_boundary_future_sets() const {
  if (max_ > 4096 || completion_relations_.empty() || !completion_relations_[0]) return std::nullopt;
  const auto rt = completion_relations_[0]->transpose();
  if (!rt) return std::nullopt;
  const std::uint64_t np = pattern_->num_states();
  std::vector<ds::BitSet> f(max_ + 1, ds::BitSet(np));
  for (std::uint64_t i = max_ + 1; i-- > 0;) {
    if (i >= min_) {
      for (std::uint64_t s : suffix_accepting_.iter()) f[i].set(s);
    }
    if (i < max_) {
      const ds::BitSet back = rt->apply(f[i + 1]);
      for (std::uint64_t s : back.iter()) f[i].set(s);
    }
  }
  return f;
}

std::optional<bool> BoundedCodeIntersectionOracle::has_future_with_boundary_table(const BoundedCodeOracleCoordinate& c,
                                                                                  const std::vector<ds::BitSet>& f) {
  const std::uint64_t np = pattern_->num_states();
  if (max_ == std::numeric_limits<std::uint64_t>::max() || f.size() != max_ + 1) return std::nullopt;
  for (const auto& s : f) {
    if (s.len() != np) return std::nullopt;
  }
  if (const auto* e = std::get_if<BoundedCodePrefix>(&c.envelope)) {
    const auto end = walk(c.pattern_state, *prefix_, e->next);
    return end && f[0].contains(*end);
  }
  if (const auto* e = std::get_if<BoundedCodeBody>(&c.envelope)) {
    if (e->body_state == 0) return e->completed < max_ + 1 && f[e->completed].contains(c.pattern_state);
    if (e->completed >= max_) return false;
    const ds::BitSet row = completion_row(e->body_state, c.pattern_state);
    for (std::uint64_t s : row.iter()) {
      if (f[e->completed + 1].contains(s)) return true;
    }
    return false;
  }
  return has_future(c);
}

std::optional<bool> BoundedCodeIntersectionOracle::has_future_for_slice_proof(const BoundedCodeOracleCoordinate& c,
                                                                              const std::vector<ds::BitSet>* table) {
  if (table != nullptr) return has_future_with_boundary_table(c, *table);
  if (max_ == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  const auto bits = static_cast<std::size_t>(std::bit_width(max_ + 1));
  if (exact_powers_.size() < bits || prefix_sums_.size() < bits) return std::nullopt;
  return has_future(c);
}

// ----- slice proofs and repeat radii -----

bool BoundedCodeIntersectionOracle::slice_atom_is_exact_body_code(const SliceAutomaton& sl) const {
  const std::size_t l = sl.accepting.size();
  if (sl.live.size() != l || sl.start >= l || sl.byte_to_class.size() != 256) return false;
  if (l != 0 && sl.class_count > std::numeric_limits<std::uint64_t>::max() / l) return false;
  if (sl.transitions.size() != sl.class_count * l) return false;
  std::set<std::pair<std::uint32_t, std::uint32_t>> seen{{sl.start, 0}};
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue{{sl.start, 0}};
  while (!queue.empty()) {
    const auto [s, b] = queue.front();
    queue.pop_front();
    for (unsigned x = 0; x < 256; ++x) {
      const std::uint64_t c = sl.byte_to_class[x];
      if (c >= sl.class_count) return false;
      const std::uint32_t t = sl.transitions[sl.class_count * s + c];
      if (t >= l || sl.live[t] != 1) continue;
      const auto b2 = target(*body_, b, static_cast<std::uint8_t>(x));
      if (!b2) return false;
      if (accepts(*body_, *b2)) {
        if (sl.accepting[t] != 1) return false;
        continue;
      }
      if (sl.accepting[t] == 1 || *b2 >= body_productive_.size() || !body_productive_[*b2]) return false;
      if (seen.insert({t, *b2}).second) queue.emplace_back(t, *b2);
    }
  }
  return true;
}

std::optional<ds::BitSet> BoundedCodeIntersectionOracle::apply_slice(const SliceAutomaton& sl, std::uint32_t p) const {
  const std::uint32_t np = static_cast<std::uint32_t>(pattern_->num_states());
  ds::BitSet out(np);
  struct Triple {
    std::uint32_t s, q, b;
    auto operator<=>(const Triple&) const = default;
  };
  std::set<Triple> seen{{sl.start, p, 0}};
  std::deque<Triple> queue{{sl.start, p, 0}};
  while (!queue.empty()) {
    const Triple cur = queue.front();
    queue.pop_front();
    if (cur.s != 0 && sl.class_count > std::numeric_limits<std::uint64_t>::max() / cur.s) return std::nullopt;
    for (unsigned x = 0; x < 256; ++x) {
      const std::uint64_t index = sl.class_count * cur.s + (x < sl.byte_to_class.size() ? sl.byte_to_class[x] : 0);
      if (index >= sl.transitions.size() || x >= sl.byte_to_class.size()) return std::nullopt;
      const std::uint32_t t = sl.transitions[index];
      if (t >= sl.accepting.size()) continue;
      if (t >= sl.live.size()) base::stop("slice live flags are shorter than its accepting flags");
      if (sl.live[t] != 1) continue;
      const auto b2 = target(*body_, cur.b, static_cast<std::uint8_t>(x));
      const auto q2 = target(*pattern_, cur.q, static_cast<std::uint8_t>(x));
      if (!b2 || !q2) return std::nullopt;
      if (sl.accepting[t] == 1) {
        if (!accepts(*body_, *b2)) return std::nullopt;
        out.set(*q2);
        continue;
      }
      if (accepts(*body_, *b2) || *b2 >= body_productive_.size() || !body_productive_[*b2]) return std::nullopt;
      if (seen.insert({t, *q2, *b2}).second) queue.push_back({t, *q2, *b2});
    }
  }
  if (out.is_zero()) return std::nullopt;
  return out;
}

std::optional<std::uint32_t> BoundedCodeIntersectionOracle::uniform_slice_repeat_radius(
    const BoundedCodeOracleCoordinate& c, bool enabled, std::uint64_t key, SliceApplicationMemo& memo,
    const std::vector<ds::BitSet>* table, const SliceAutomaton& slice, std::uint32_t cap) {
  const auto* body = std::get_if<BoundedCodeBody>(&c.envelope);
  if (body == nullptr || body->body_state != 0) return std::nullopt;
  const std::uint64_t done = body->completed;
  if (done > max_) return 0;
  if (!enabled) return std::nullopt;
  const std::uint64_t limit = std::min<std::uint64_t>({cap, max_ - done, std::numeric_limits<std::uint32_t>::max()});
  if (limit == 0) return 0;
  const std::uint32_t np = static_cast<std::uint32_t>(pattern_->num_states());
  ds::BitSet set(np);
  if (c.pattern_state >= np) return 0;
  set.set(c.pattern_state);
  for (std::uint32_t i = 0;;) {
    ds::BitSet next(np);
    for (std::uint64_t q : set.iter()) {
      const auto k = std::make_pair(key, static_cast<std::uint32_t>(q));
      auto it = memo.find(k);
      if (it == memo.end()) it = memo.emplace(k, apply_slice(slice, static_cast<std::uint32_t>(q))).first;
      if (!it->second) return i;
      for (std::uint64_t t : it->second->iter()) next.set(t);
    }
    if (next.is_zero()) return i;
    const std::uint64_t r = done + i + 1 < done ? std::numeric_limits<std::uint64_t>::max() : done + i + 1;
    if (table != nullptr && r < table->size()) {
      for (std::uint64_t q : next.iter()) {
        if (!(*table)[r].contains(q)) return i;
      }
    } else {
      for (std::uint64_t q : next.iter()) {
        ds::BitSet one(np);
        one.set(q);
        if (!range_reaches_suffix(one, r)) return i;
      }
    }
    set = std::move(next);
    if (++i == limit) return i;
  }
}

std::optional<std::uint32_t> BoundedCodeIntersectionOracle::invariant_body_repeat_radius(
    const BoundedCodeOracleCoordinate& c, bool first, bool second, std::uint32_t cap) const {
  const auto* body = std::get_if<BoundedCodeBody>(&c.envelope);
  if (body == nullptr || body->body_state != 0) return std::nullopt;
  if (body->completed > max_) return 0;
  if (!first || !second || completion_relations_.empty() || !completion_relations_[0]) return std::nullopt;
  const auto row = completion_relations_[0]->row_bitset(c.pattern_state);
  if (!row || row->is_zero()) return std::nullopt;
  for (std::uint64_t q : row->iter()) {
    if (q != c.pattern_state) return std::nullopt;
  }
  ds::BitSet one(pattern_->num_states());
  one.set(c.pattern_state);
  if (!range_reaches_suffix(one, body->completed)) return 0;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>({cap, max_ - body->completed, std::numeric_limits<std::uint32_t>::max()}));
}

// ----- wire form -----

namespace {

constexpr std::string_view kMagic = "BCO2";

void write_bytes(base::RecordWriter& w, const std::vector<std::uint8_t>& b) { w.bytes(b); }

void write_wire(base::RecordWriter& w, const SparseBoolRelationWire& r) {
  w.u32(r.state_count);
  w.len(r.row_offsets.size());
  for (std::uint32_t v : r.row_offsets) w.u32(v);
  w.len(r.targets.size());
  for (std::uint16_t v : r.targets) w.u16(v);
}

SparseBoolRelationWire read_wire(base::RecordReader& r) {
  SparseBoolRelationWire w;
  w.state_count = r.u32();
  const std::size_t n = r.count(4);
  w.row_offsets.reserve(n);
  for (std::size_t i = 0; i < n && r.ok(); ++i) w.row_offsets.push_back(r.u32());
  const std::size_t t = r.count(2);
  w.targets.reserve(t);
  for (std::size_t i = 0; i < t && r.ok(); ++i) w.targets.push_back(r.u16());
  return w;
}

SparseBoolRelationWire to_wire(const BoolRelation& rel) {
  auto w = SparseBoolRelationWire::from_relation(rel);
  if (!w) base::stop("bounded-code oracle is within sparse wire limits");
  return std::move(*w);
}

void write_dense(base::RecordWriter& w, const BoolRelation& rel) {
  w.len(rel.state_count());
  for (std::uint64_t i = 0; i < rel.state_count(); ++i) {
    const auto row = rel.row_bitset(i);
    if (!row) base::stop("valid relation row");
    row->write_record(w);
  }
}

BoolRelation read_dense(base::RecordReader& r) {
  const std::size_t n = r.count(16);  // a BitSet record takes at least 16 bytes
  std::vector<ds::BitSet> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n && r.ok(); ++i) rows.push_back(ds::BitSet::read_record(r));
  return BoolRelation(std::move(rows));
}

base::Err<base::Error> bad(std::string why) {
  return base::Err{base::Error::serialization("invalid bounded-code oracle form: " + std::move(why))};
}

}  // namespace

std::vector<std::uint8_t> BoundedCodeIntersectionOracle::serialized_sparse_wire() const {
  base::RecordWriter w;
  w.raw(kMagic);
  const auto fail = [] { base::stop("bounded-code sparse oracle serialization should succeed"); };
  if (!pattern_->write_record(w).ok() || !body_->write_record(w).ok()) fail();
  w.len(body_productive_.size());
  for (bool b : body_productive_) w.boolean(b);
  write_bytes(w, *prefix_);
  write_bytes(w, *suffix_);
  w.u64(min_);
  w.u64(max_);
  suffix_accepting_.write_record(w);
  w.len(completion_relations_.size());
  for (const auto& slot : completion_relations_) {
    w.option_tag(slot.has_value());
    if (slot) write_wire(w, to_wire(*slot));
  }
  for (const auto* list : {&exact_powers_, &prefix_sums_}) {
    w.len(list->size());
    for (const auto& rel : *list) write_wire(w, to_wire(rel));
  }
  return std::move(w).take();
}

std::vector<std::uint8_t> BoundedCodeIntersectionOracle::serialized_dense_wire() const {
  base::RecordWriter w;
  if (!pattern_->write_record(w).ok() || !body_->write_record(w).ok()) {
    base::stop("bounded-code dense oracle serialization should succeed");
  }
  w.len(body_productive_.size());
  for (bool b : body_productive_) w.boolean(b);
  write_bytes(w, *prefix_);
  write_bytes(w, *suffix_);
  w.u64(min_);
  w.u64(max_);
  suffix_accepting_.write_record(w);
  w.len(completion_relations_.size());
  for (const auto& slot : completion_relations_) {
    w.option_tag(slot.has_value());
    if (slot) write_dense(w, *slot);
  }
  for (const auto* list : {&exact_powers_, &prefix_sums_}) {
    w.len(list->size());
    for (const auto& rel : *list) write_dense(w, rel);
  }
  return std::move(w).take();
}

base::Result<BoundedCodeIntersectionOracle, base::Error> BoundedCodeIntersectionOracle::from_wire_bytes(
    std::span<const std::uint8_t> bytes) {
  const bool sparse = bytes.size() > 3 && std::equal(kMagic.begin(), kMagic.end(), bytes.begin());
  base::RecordReader r(sparse ? bytes.subspan(4) : bytes);
  BoundedCodeIntersectionOracle o;
  DFA pattern = DFA::read_record(r);
  DFA body = DFA::read_record(r);
  const std::size_t flags = r.count(1);
  for (std::size_t i = 0; i < flags && r.ok(); ++i) o.body_productive_.push_back(r.boolean());
  auto prefix = r.bytes();
  auto suffix = r.bytes();
  o.min_ = r.u64();
  o.max_ = r.u64();
  o.suffix_accepting_ = ds::BitSet::read_record(r);
  // Relations are read first and checked once the pattern's size is known
  // to be sane; a sparse one is rebuilt only through its shape checks.
  const std::uint64_t p = pattern.num_states();
  std::vector<std::optional<BoolRelation>> slots;
  std::vector<BoolRelation> lists[2];
  std::string why;
  const auto take = [&](BoolRelation rel, bool wire_checked) -> std::optional<BoolRelation> {
    if (!wire_checked && !rel.valid_for(p)) return std::nullopt;
    return rel;
  };
  const auto read_relation = [&]() -> std::optional<BoolRelation> {
    if (sparse) {
      SparseBoolRelationWire w = read_wire(r);
      if (!r.ok()) return std::nullopt;
      auto rel = std::move(w).into_relation(p);
      if (!rel) return std::nullopt;
      return take(std::move(*rel), true);
    }
    BoolRelation rel = read_dense(r);
    if (!r.ok()) return std::nullopt;
    return take(std::move(rel), false);
  };
  const std::size_t n_slots = r.count(1);
  for (std::size_t i = 0; i < n_slots && r.ok(); ++i) {
    if (!r.option_tag()) {
      slots.emplace_back();
      continue;
    }
    auto rel = read_relation();
    if (!rel) return r.ok() ? bad("a completion relation is not valid for the pattern") : bad(r.error());
    slots.push_back(std::move(rel));
  }
  for (auto& list : lists) {
    const std::size_t n = r.count(sparse ? 4 + 8 + 8 : 8);
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
      auto rel = read_relation();
      if (!rel) return r.ok() ? bad("a power relation is not valid for the pattern") : bad(r.error());
      list.push_back(std::move(*rel));
    }
  }
  if (auto done = r.finish(); !done.ok()) return bad(done.error());
  if (p == 0 || p > 4096) return bad("the pattern must have 1 to 4096 states");
  if (body.num_states() == 0 || body.num_states() != o.body_productive_.size() || body.num_states() != slots.size()) {
    return bad("the body, its productive flags and its completion slots disagree");
  }
  if (o.max_ < o.min_) return bad("max is below min");
  if (prefix.empty() || suffix.empty()) return bad("the prefix and the suffix must not be empty");
  if (o.suffix_accepting_.len() != p) return bad("suffix_accepting is not sized to the pattern");
  // Liveness decomposes every count up to max by the powers, so a form with
  // fewer powers than max needs would stop a query later; it is refused here.
  if (o.max_ == std::numeric_limits<std::uint64_t>::max() ||
      lists[0].size() < static_cast<std::size_t>(std::bit_width(o.max_ + 1)) || lists[0].size() != lists[1].size()) {
    return bad("the power lists do not cover every count up to max");
  }
  if (has_epsilon(pattern) || has_epsilon(body)) return bad("epsilon transitions in an oracle DFA");
  for (const auto& st : pattern.states()) {
    for (const auto& [b, t] : st.transitions.entries) {
      if (t >= p) return bad("a pattern transition leaves the pattern");
    }
  }
  for (const auto& st : body.states()) {
    for (const auto& [b, t] : st.transitions.entries) {
      if (t >= body.num_states()) return bad("a body transition leaves the body");
    }
  }
  o.pattern_ = std::make_shared<const DFA>(std::move(pattern));
  o.body_ = std::make_shared<const DFA>(std::move(body));
  o.prefix_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(prefix));
  o.suffix_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(suffix));
  o.completion_relations_ = std::move(slots);
  o.exact_powers_ = std::move(lists[0]);
  o.prefix_sums_ = std::move(lists[1]);
  return o;
}

bool expression_supports_bounded_code_residual_runtime(const Expr& expr) {
  return BoundedCodeIntersectionOracle::from_expr_with_coordinate_policy(expr, false).has_value();
}

bool expression_may_support_bounded_code_residual_runtime(const Expr& expr) {
  return expression_may_support_bounded_code_liveness_oracle(expr);
}

}  // namespace kestrix::lexer
