// The configuration transition table.
//
// What it computes: the step of a walk coordinate by one byte together with
// the finalizer flag of the successor, and the walk's future, merge, prune
// and finalizer questions, over the scan cache's configuration ids.
//
// When it applies: the generic walk runs on it when the walk tokenizer has
// epsilon edges or no flat table fits; one table per walk.
//
// What it costs: a hot coordinate steps by one byte read; a raw coordinate
// below state 1024 by one load from a per-state 256-cell row; higher raw
// states go through fixed-size tagged memos so memory stays bounded whatever
// the state ids; interned configurations step through the scan cache's rows.
// A cell packs the successor and its finalizer flag into one u64.
//
// What is tricky:
//  - Hot promotion: a raw successor whose state is plain (no epsilon edges,
//    not virtual, matching nothing) becomes a hot id the first time a cell
//    produces it; the start memos keep the raw id, the cell memos the hot one.
//  - Errors cannot travel through the walk's interface: they are recorded,
//    the operation answers as if there were nothing, and `finish` reports
//    the first one. After an error no new raw cell is stored, so memos only
//    ever hold answers computed without one.
//  - The hot slow path replaces a recorded error instead of keeping it: it
//    is the only operation that does.
#include "runtime/dynamic_mask/config_transitions.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/guards.h"
#include "runtime/dynamic_mask/switches.h"

namespace kestrix::runtime::dynamic_mask {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t since(ScanClock::time_point start) {
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(ScanClock::now() - start).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

std::uint64_t pack(std::uint32_t successor, bool finalizer) {
  return std::uint64_t{successor} | (std::uint64_t{finalizer} << 32);
}

std::optional<CellStep> unpack(std::uint64_t v) {
  const auto successor = static_cast<std::uint32_t>(v);
  if (successor == 0xFFFFFFFFu) return std::nullopt;
  return CellStep{successor, ((v >> 32) & 1) != 0};
}

std::uint64_t diff(std::uint64_t now, std::uint64_t then) { return now >= then ? now - then : 0; }

std::string ms(std::uint64_t ns) { return fmt::format("{:.3f}", static_cast<double>(ns) / 1'000'000.0); }

}  // namespace

FullWalkConfigTransitions::FullWalkConfigTransitions(DynamicNfaScanCache& scan, std::uint32_t max_token_len,
                                                     std::uint64_t generation)
    : scan_(scan), max_token_len_(max_token_len) {
  hot_enabled_ = switches::hot_scalar_cache();
  if (hot_enabled_ && switches::hot_scalar_persist()) {
    persist_ = true;
    persist_key_ = HotPersistKey{scan.tokenizer_ptr(), generation};
    if (auto stored = take_persisted_hot_cache(persist_key_)) hot_ = std::move(*stored);
  }
  bounded_high_raw_memo_ = switches::bounded_high_raw_memo();
  virtual_dense_cell_cache_ = switches::virtual_dense_cell_cache();
  profile_ = scan.profile();
  prof_.snapshot = scan.counters();
}

std::uint32_t FullWalkConfigTransitions::translate(std::uint32_t c) const {
  if (!hot_enabled_ || !is_hot_coordinate(c)) return c;
  const std::uint32_t h = c & 0xFFu;
  if (h >= hot_.states.size()) return c;
  return raw_config_for_state(hot_.states[h]);
}

bool FullWalkConfigTransitions::plain_state(std::uint32_t state) const {
  const lexer::Tokenizer& tok = scan_.tokenizer();
  return !tok.state_has_epsilon_transitions(state) && !tok.state_is_virtual_runtime(state) &&
         tok.matched_terminal_bitset(state).is_empty();
}

std::uint32_t FullWalkConfigTransitions::hot_promote(std::uint32_t id, bool finalizer) {
  if (!hot_enabled_ || finalizer || !is_raw_config(id)) return id;
  const std::uint32_t state = id & 0x7FFFFFFFu;
  if (!plain_state(state)) return id;
  if (const auto h = hot_.intern(state)) return kHotIdBase | *h;
  return id;
}

std::optional<CellStep> FullWalkConfigTransitions::cell(std::uint32_t c, std::uint8_t byte) {
  if (hot_enabled_ && is_hot_coordinate(c)) {
    const std::uint32_t h = c & 0xFFu;
    std::uint8_t v = FullWalkHotScalarCache::kNotComputed;
    if (h < hot_.rows.size()) {
      v = hot_.rows[h][byte];
      if (v < FullWalkHotScalarCache::kEscape) return CellStep{kHotIdBase | v, false};
      if (v == FullWalkHotScalarCache::kDead) return std::nullopt;
      if (v == FullWalkHotScalarCache::kNotComputed) ++hot_.misses;
    }
    const auto [successor, finalizer] = hot_cell_slow(h, byte);
    if (successor == 0xFFFFFFFFu) return std::nullopt;
    return CellStep{successor, finalizer};
  }
  const bool raw = is_raw_config(c);
  if (profile_) {
    ++prof_.cell_calls;
    if (!raw) ++prof_.config_cell_calls;
    else prof_.max_raw_state = std::max(prof_.max_raw_state, c & 0x7FFFFFFFu);
  }
  if (!raw) {
    if (error_) return std::nullopt;
    auto step = scan_.step_config(c, byte);
    if (!step.ok()) {
      record(step.error());
      return std::nullopt;
    }
    if (!step.value()) return std::nullopt;
    const std::uint32_t n = *step.value();
    const bool f = scan_.config_has_finalizer(n);
    return CellStep{hot_promote(n, f), f};
  }
  return raw_cell(c & 0x7FFFFFFFu, byte);
}

std::uint64_t* FullWalkConfigTransitions::raw_row_cell(std::uint32_t s, std::uint8_t byte, bool make) {
  if (s >= raw_rows_.size()) {
    if (!make) return nullptr;
    raw_rows_.resize(std::size_t{s} + 1);
  }
  auto& row = raw_rows_[s];
  if (!row) {
    if (!make) return nullptr;
    row = std::make_unique<std::array<std::uint64_t, 256>>();
    row->fill(kCellNotComputed);
  }
  return &(*row)[byte];
}

std::optional<CellStep> FullWalkConfigTransitions::raw_cell(std::uint32_t s, std::uint8_t byte) {
  const lexer::Tokenizer& tok = scan_.tokenizer();
  const bool high = bounded_high_raw_memo_ && s >= kHighRawState;
  const std::uint64_t high_key = (std::uint64_t{s} << 8) | byte;
  // 1. Memo.
  std::optional<std::uint64_t> memo;
  if (high) memo = raw_high_memo_.lookup(high_key);
  if (!memo) {
    if (const std::uint64_t* v = raw_row_cell(s, byte, false); v != nullptr && *v != kCellNotComputed) memo = *v;
  }
  if (memo) {
    if (profile_) ++prof_.raw_cell_hits;
    return unpack(*memo);
  }
  // 2. Shared row of a virtual state.
  std::optional<std::uint32_t> shared_row;
  if (virtual_dense_cell_cache_ && s >= tok.num_states()) {
    shared_row = virtual_dense_row_for_raw_state(s);
    if (shared_row) {
      const std::uint64_t v = (*virtual_dense_rows_[*shared_row])[byte];
      if (v != kCellNotComputed) return unpack(v);
    }
  }
  // 3. Miss accounting.
  const bool physical = s < tok.num_states();
  if (profile_) {
    ++prof_.raw_cell_misses;
    if (physical) {
      ++prof_.physical_raw_misses;
    } else {
      ++prof_.virtual_raw_misses;
      prof_.exact_sources.insert(s);
      prof_.exact_pairs.insert({s, byte});
      if (const auto k = virtual_residual_direct_coordinate(tok, s)) {
        if (const auto key = virtual_residual_direct_coordinate_finite_mask_dense_key(tok, *k, max_token_len_)) {
          prof_.dense_sources.insert(*key);
          prof_.dense_pairs.insert({key->first, key->second, byte});
        }
      }
    }
  }
  // 4. Nothing new is computed after an error.
  if (error_) return std::nullopt;
  // 5. One transition.
  ScanClock::time_point start;
  if (profile_) start = ScanClock::now();
  const std::uint32_t t = scan_.transition(s, byte);
  if (profile_) {
    auto& sum = physical ? prof_.physical_transition_ns : prof_.virtual_transition_ns;
    sum = saturating_add(sum, since(start));
  }
  std::uint64_t result = pack(0xFFFFFFFFu, false);
  if (t != lexer::kNoTransition) {
    // 7. Start configuration of the target, memoised per target state.
    const bool high_target = bounded_high_raw_memo_ && t >= kHighRawState;
    std::optional<std::uint64_t> start_cell;
    if (high_target) {
      start_cell = raw_start_high_memo_.lookup(t);
    } else if (t < raw_start_cells_.size() && raw_start_cells_[t] != kCellNotComputed) {
      start_cell = raw_start_cells_[t];
    }
    if (!start_cell) {
      if (profile_) start = ScanClock::now();
      auto id = scan_.config_for_raw_start(t);
      if (profile_) prof_.config_for_start_ns = saturating_add(prof_.config_for_start_ns, since(start));
      if (!id.ok()) {
        record(id.error());
        return std::nullopt;
      }
      if (profile_) start = ScanClock::now();
      const bool f = scan_.config_has_finalizer(id.value());
      if (profile_) prof_.has_finalizer_ns = saturating_add(prof_.has_finalizer_ns, since(start));
      start_cell = pack(id.value(), f);
      if (high_target) {
        raw_start_high_memo_.insert(t, *start_cell);
      } else {
        if (t >= raw_start_cells_.size()) raw_start_cells_.resize(std::size_t{t} + 1, kCellNotComputed);
        raw_start_cells_[t] = *start_cell;
      }
    }
    const auto id = static_cast<std::uint32_t>(*start_cell);
    const bool f = ((*start_cell >> 32) & 1) != 0;
    // 8. Hot promotion.
    result = pack(hot_promote(id, f), f);
  }
  // 9. Store.
  if (!error_) {
    if (high) {
      raw_high_memo_.insert(high_key, result);
    } else if (std::uint64_t* cellp = raw_row_cell(s, byte, true); *cellp == kCellNotComputed) {
      *cellp = result;
    }
    if (shared_row) {
      std::uint64_t& v = (*virtual_dense_rows_[*shared_row])[byte];
      if (v == kCellNotComputed) v = result;
    }
  }
  return unpack(result);
}

std::pair<std::uint32_t, bool> FullWalkConfigTransitions::hot_cell_slow(std::uint32_t h, std::uint8_t byte) {
  if (h >= hot_.states.size()) {
    error_ = "invalid full-walk hot scalar state";
    return {0xFFFFFFFFu, false};
  }
  const std::uint32_t t = scan_.transition(hot_.states[h], byte);
  if (t == lexer::kNoTransition) {
    hot_.rows[h][byte] = FullWalkHotScalarCache::kDead;
    return {0xFFFFFFFFu, false};
  }
  if (plain_state(t)) {
    if (const auto h2 = hot_.intern(t)) {
      hot_.rows[h][byte] = *h2;
      return {kHotIdBase | *h2, false};
    }
  }
  hot_.rows[h][byte] = FullWalkHotScalarCache::kEscape;
  ++hot_.slow;
  auto id = scan_.config_for_raw_start(t);
  if (!id.ok()) {
    // The slow path alone replaces a recorded error.
    error_ = id.error();
    return {0xFFFFFFFFu, false};
  }
  return {id.value(), scan_.config_has_finalizer(id.value())};
}

std::optional<std::uint32_t> FullWalkConfigTransitions::virtual_dense_row_for_raw_state(std::uint32_t s) {
  if (virtual_dense_row_ids_.size() <= s) virtual_dense_row_ids_.resize(std::size_t{s} + 1, 0xFFFFFFFFu);
  std::uint32_t& entry = virtual_dense_row_ids_[s];
  if (entry == 0xFFFFFFFEu) return std::nullopt;
  if (entry != 0xFFFFFFFFu) return entry;
  const lexer::Tokenizer& tok = scan_.tokenizer();
  const auto k = virtual_residual_direct_coordinate(tok, s);
  const auto key = k ? virtual_residual_direct_coordinate_finite_mask_dense_key(tok, *k, max_token_len_) : std::nullopt;
  if (!key) {
    entry = 0xFFFFFFFEu;
    return std::nullopt;
  }
  if (const auto it = virtual_dense_keys_.find(*key); it != virtual_dense_keys_.end()) {
    entry = it->second;
    return entry;
  }
  if (virtual_dense_rows_.size() >= 0xFFFFFFFEu) {
    entry = 0xFFFFFFFEu;
    return std::nullopt;
  }
  const auto row = static_cast<std::uint32_t>(virtual_dense_rows_.size());
  virtual_dense_keys_.emplace(*key, row);
  auto cells = std::make_unique<std::array<std::uint64_t, 256>>();
  cells->fill(kCellNotComputed);
  virtual_dense_rows_.push_back(std::move(cells));
  entry = row;
  return row;
}

template <class Candidate>
std::optional<bool> FullWalkConfigTransitions::state_future(std::uint32_t s, Candidate candidate) {
  const lexer::Tokenizer& tok = scan_.tokenizer();
  bool is_candidate = false;
  if (const auto residual = virtual_residual_terminal_for_state(tok, s)) {
    is_candidate = candidate(*residual);
  } else {
    is_candidate = candidate(tok.possible_future_terminals(s));
  }
  if (!is_candidate) return false;
  auto answer = exact_dynamic_state_has_future(tok, s);
  if (!answer.ok()) {
    record(answer.error());
    return std::nullopt;
  }
  return answer.value();
}

// `candidate` takes either a terminal (of a virtual residual state) or a
// future set; `excluded` is true when a projected configuration's futures
// already rule the question out.
template <class Candidate>
bool FullWalkConfigTransitions::future_test(std::uint32_t c, Candidate candidate, bool excluded) {
  if (scan_.epsilon_free() || is_raw_config(c)) {
    const std::uint32_t s = scan_.epsilon_free() ? c : (c & 0x7FFFFFFFu);
    return state_future(s, candidate).value_or(false);
  }
  if (scan_.config_admission(c).has_value() && excluded) return false;
  const ConfigMembers& members = scan_.config_members(c);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto r = state_future(members[i], candidate);
    if (!r) return false;
    if (*r) return true;
  }
  return false;
}

namespace {

struct TerminalCandidate {
  std::uint32_t t;
  bool operator()(std::uint32_t residual_terminal) const { return residual_terminal == t; }
  bool operator()(const lexer::BitSet& futures) const { return futures.contains(t); }
};

struct SetCandidate {
  const lexer::BitSet* set;
  bool operator()(std::uint32_t residual_terminal) const { return set->contains(residual_terminal); }
  bool operator()(const lexer::BitSet& futures) const { return !futures.is_disjoint(*set); }
};

}  // namespace

bool FullWalkConfigTransitions::config_future_contains_exact(std::uint32_t c, std::uint32_t t) {
  c = translate(c);
  const bool excluded = !scan_.epsilon_free() && !is_raw_config(c) && !scan_.config_futures(c).contains(t);
  return future_test(c, TerminalCandidate{t}, excluded);
}

bool FullWalkConfigTransitions::future_contains(std::uint32_t c, std::uint32_t t) {
  c = translate(c);
  if (const auto it = future_contains_memo_.find(std::make_pair(c, t)); it != future_contains_memo_.end()) {
    return it->second;
  }
  ScanClock::time_point start;
  if (profile_) {
    ++prof_.future_contains_calls;
    ++prof_.future_contains_by_terminal[t];
    ++prof_.future_contains_states[std::make_pair(c, t)];
    start = ScanClock::now();
  }
  const bool answer = config_future_contains_exact(c, t);
  if (profile_) prof_.future_contains_ns = saturating_add(prof_.future_contains_ns, since(start));
  future_contains_memo_.emplace(std::make_pair(c, t), answer);
  return answer;
}

bool FullWalkConfigTransitions::future_intersects(std::uint32_t c, const lexer::BitSet& terminals) {
  ScanClock::time_point start;
  if (profile_) {
    ++prof_.future_intersects_calls;
    start = ScanClock::now();
  }
  c = translate(c);
  const bool excluded =
      !scan_.epsilon_free() && !is_raw_config(c) && scan_.config_futures(c).is_disjoint(terminals);
  const bool answer = future_test(c, SetCandidate{&terminals}, excluded);
  if (profile_) prof_.future_intersects_ns = saturating_add(prof_.future_intersects_ns, since(start));
  return answer;
}

std::optional<std::uint32_t> FullWalkConfigTransitions::merge_states(std::span<const std::uint32_t> coordinates) {
  if (coordinates.empty()) return std::nullopt;
  absl::InlinedVector<std::uint32_t, 8> ids;
  for (std::uint32_t c : coordinates) ids.push_back(translate(c));
  if (std::all_of(ids.begin(), ids.end(), [&](std::uint32_t id) { return id == ids[0]; })) return ids[0];
  if (scan_.epsilon_free()) return std::nullopt;
  const std::size_t known = scan_.config_count();
  // Unknown interned ids are left to the union below, which reports them.
  const auto interned_known = [&](std::uint32_t id) { return !is_raw_config(id) && id < known; };
  for (std::uint32_t id : ids) {
    if (interned_known(id) && scan_.config_fresh(id)) return std::nullopt;
  }
  const std::optional<std::uint32_t> admission =
      interned_known(ids[0]) ? scan_.config_admission(ids[0]) : std::nullopt;
  for (std::size_t i = 1; i < ids.size(); ++i) {
    const std::optional<std::uint32_t> a = interned_known(ids[i]) ? scan_.config_admission(ids[i]) : std::nullopt;
    if (a != admission) return std::nullopt;
  }
  ConfigMembers members;
  for (std::uint32_t id : ids) {
    if (is_raw_config(id)) {
      if (auto g = scan_.check_growth(members.size(), 1); !g.ok()) {
        record(g.error());
        return std::nullopt;
      }
      members.push_back(id & 0x7FFFFFFFu);
      continue;
    }
    if (id >= known) {
      record("dynamic NFA config union referenced an unknown config");
      return std::nullopt;
    }
    const ConfigMembers& m = scan_.config_members(id);
    if (auto g = scan_.check_growth(members.size(), m.size()); !g.ok()) {
      record(g.error());
      return std::nullopt;
    }
    members.insert(members.end(), m.begin(), m.end());
  }
  if (members.empty()) return std::nullopt;
  auto id = admission ? scan_.intern_admitted_config(std::move(members), *admission)
                      : scan_.intern_config(std::move(members));
  if (!id.ok()) {
    record(id.error());
    return std::nullopt;
  }
  if (id.value() == kDeadConfig) return std::nullopt;
  return id.value();
}

std::uint32_t FullWalkConfigTransitions::parser_initial_state(std::uint32_t default_coordinate,
                                                              const lexer::BitSet& admitted) {
  auto r = scan_.config_for_parser_admitted(0, admitted);
  if (!r.ok()) {
    record(r.error());
    return default_coordinate;
  }
  if (!r.value()) return default_coordinate;
  auto fresh = scan_.fresh_reset_config(*r.value());
  if (!fresh.ok()) {
    record(fresh.error());
    return default_coordinate;
  }
  return fresh.value();
}

std::optional<TerminalList> FullWalkConfigTransitions::small_future_terminals(std::uint32_t c) {
  if (!scan_.parser_lexer_projection() || scan_.epsilon_free() || !scan_.own_tokenizer()) return std::nullopt;
  c = translate(c);
  const lexer::BitSet& futures = is_raw_config(c) ? scan_.tokenizer().possible_future_terminals(c & 0x7FFFFFFFu)
                                                  : scan_.config_futures(c);
  if (futures.count_ones() > 16) return std::nullopt;
  TerminalList out;
  for (std::uint64_t t : futures.iter()) out.push_back(static_cast<std::uint32_t>(t));
  return out;
}

std::optional<DirectPruneCoordinates> FullWalkConfigTransitions::direct_prune_coordinates(std::uint32_t c,
                                                                                         std::uint32_t t) {
  c = translate(c);
  const lexer::Tokenizer& tok = scan_.tokenizer();
  PhysicalStates single;
  std::span<const std::uint32_t> members;
  if (scan_.epsilon_free() || is_raw_config(c)) {
    single.push_back(scan_.epsilon_free() ? c : (c & 0x7FFFFFFFu));
    members = {single.data(), single.size()};
  } else {
    const ConfigMembers& m = scan_.config_members(c);
    members = {m.data(), m.size()};
  }
  DirectPruneCoordinates out;
  for (std::uint32_t m : members) {
    const auto residual = virtual_residual_terminal_for_state(tok, m);
    if (residual && *residual == t) {
      const auto k = virtual_residual_direct_coordinate(tok, m);
      if (!k) return std::nullopt;
      const std::uint8_t future = virtual_residual_direct_coordinate_has_future(tok, *k);
      if (future == 2) return std::nullopt;
      if (future == 0) continue;
      if (std::find(out.begin(), out.end(), *k) == out.end()) out.push_back(*k);
      continue;
    }
    // The terminal can come without a direct coordinate: nothing to prune by.
    if (tok.possible_future_terminals(m).contains(t)) return std::nullopt;
  }
  return out;
}

bool FullWalkConfigTransitions::single_finalizer_continues(std::uint32_t c) {
  ScanClock::time_point start;
  if (profile_) {
    ++prof_.single_finalizer_continues_calls;
    start = ScanClock::now();
  }
  c = translate(c);
  bool answer = false;
  const TerminalList matched = scan_.config_matched_terminals(c);
  if (matched.size() == 1 && matched[0] <= 0xFFFFFFFDu) answer = config_future_contains_exact(c, matched[0]);
  if (profile_) {
    prof_.single_finalizer_continues_ns = saturating_add(prof_.single_finalizer_continues_ns, since(start));
  }
  return answer;
}

TerminalList FullWalkConfigTransitions::matched_terminals(std::uint32_t c) {
  return scan_.config_matched_terminals(translate(c));
}

std::int64_t FullWalkConfigTransitions::finalizer_code(std::uint32_t c) {
  const TerminalList matched = matched_terminals(c);
  if (matched.empty()) return -1;
  if (matched.size() == 1) return matched[0];
  return -2;
}

std::optional<std::string> FullWalkConfigTransitions::finish() {
  if (hot_enabled_ && switches::profile_hot_scalar_cache()) {
    base::DiagLine(base::diag_prefix::kProfile, "hot_scalar_cache")
        .kv("states", hot_.states.size())
        .kv("bytes", 256 * hot_.rows.size())
        .kv("misses", hot_.misses)
        .kv("slow", hot_.slow)
        .to_stderr();
  }
  if (profile_) print_profile();
  if (persist_) put_persisted_hot_cache(persist_key_, std::move(hot_));
  return std::move(error_);
}

void FullWalkConfigTransitions::print_profile() const {
  using base::DiagLine;
  const auto& p = prof_;
  const auto& s = scan_.counters();
  DiagLine(base::diag_prefix::kProfile, "config_transition_work")
      .kv("cell_calls", p.cell_calls)
      .kv("raw_cell_hits", p.raw_cell_hits)
      .kv("raw_cell_misses", p.raw_cell_misses)
      .kv("config_cell_calls", p.config_cell_calls)
      .kv("step_calls", diff(s.step_calls, p.snapshot.step_calls))
      .kv("step_cache_hits", diff(s.step_cache_hits, p.snapshot.step_cache_hits))
      .kv("step_cache_misses", diff(s.step_cache_misses, p.snapshot.step_cache_misses))
      .kv("physical_states_scanned", diff(s.physical_states_scanned, p.snapshot.physical_states_scanned))
      .kv("intern_calls", diff(s.intern_calls, p.snapshot.intern_calls))
      .kv("intern_hits", diff(s.intern_hits, p.snapshot.intern_hits))
      .kv("intern_new", diff(s.intern_new, p.snapshot.intern_new))
      .kv("configs_total", scan_.config_count())
      .to_stderr();
  std::size_t materialized = 0;
  for (const auto& r : raw_rows_) materialized += r ? 1 : 0;
  DiagLine(base::diag_prefix::kProfile, "config_raw_work")
      .kv("physical_raw_misses", p.physical_raw_misses)
      .kv("virtual_raw_misses", p.virtual_raw_misses)
      .kv("physical_transition_ms", ms(p.physical_transition_ns))
      .kv("virtual_transition_ms", ms(p.virtual_transition_ns))
      .kv("config_for_start_ms", ms(p.config_for_start_ns))
      .kv("has_finalizer_ms", ms(p.has_finalizer_ns))
      .kv("max_raw_state", p.max_raw_state)
      .kv("raw_rows_len", raw_rows_.size())
      .kv("raw_rows_materialized", materialized)
      .to_stderr();
  DiagLine(base::diag_prefix::kProfile, "config_member_transition_work")
      .kv("physical_calls", s.physical_calls)
      .kv("physical_ms", ms(s.physical_ns))
      .kv("virtual_residual_calls", s.virtual_residual_calls)
      .kv("virtual_residual_ms", ms(s.virtual_residual_ns))
      .to_stderr();
  if (!scan_.virtual_transition_by_terminal().empty()) {
    std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> rows;
    for (const auto& [t, v] : scan_.virtual_transition_by_terminal()) rows.emplace_back(t, v.first, v.second);
    std::sort(rows.begin(), rows.end());
    std::string list = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      list += fmt::format("{}({}, {}, {})", i ? ", " : "", std::get<0>(rows[i]), std::get<1>(rows[i]),
                          std::get<2>(rows[i]));
    }
    list += "]";
    base::DiagLine line(base::diag_prefix::kProfile, "config_virtual_transition_by_terminal");
    fmt::print(stderr, "{} {}\n", line.text(), list);
  }
  DiagLine(base::diag_prefix::kProfile, "config_query_work")
      .kv("future_contains_calls", p.future_contains_calls)
      .kv("future_contains_ms", ms(p.future_contains_ns))
      .kv("future_intersects_calls", p.future_intersects_calls)
      .kv("future_intersects_ms", ms(p.future_intersects_ns))
      .kv("single_finalizer_continues_calls", p.single_finalizer_continues_calls)
      .kv("single_finalizer_continues_ms", ms(p.single_finalizer_continues_ns))
      .to_stderr();
  if (!p.future_contains_by_terminal.empty()) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> rows(p.future_contains_by_terminal.begin(),
                                                              p.future_contains_by_terminal.end());
    std::sort(rows.begin(), rows.end());
    std::string list = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      list += fmt::format("{}({}, {})", i ? ", " : "", rows[i].first, rows[i].second);
    }
    list += "]";
    base::DiagLine line(base::diag_prefix::kProfile, "future_contains_by_terminal");
    fmt::print(stderr, "{} {}\n", line.text(), list);
  }
  if (!p.future_contains_states.empty()) {
    std::vector<std::tuple<std::uint64_t, std::uint32_t, std::uint32_t>> rows;
    for (const auto& [k, n] : p.future_contains_states) rows.emplace_back(n, k.first, k.second);
    std::sort(rows.begin(), rows.end(), std::greater<>());
    if (rows.size() > 12) rows.resize(12);
    std::string list = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
      list += fmt::format("{}({}, {}, {})", i ? ", " : "", std::get<0>(rows[i]), std::get<1>(rows[i]),
                          std::get<2>(rows[i]));
    }
    list += "]";
    DiagLine(base::diag_prefix::kProfile, "future_contains_states")
        .kv("distinct", p.future_contains_states.size())
        .kv("top", list)
        .to_stderr();
  }
  DiagLine(base::diag_prefix::kProfile, "config_virtual_projection_work")
      .kv("exact_sources", p.exact_sources.size())
      .kv("dense_sources", p.dense_sources.size())
      .kv("exact_pairs", p.exact_pairs.size())
      .kv("dense_pairs", p.dense_pairs.size())
      .to_stderr();
}

}  // namespace kestrix::runtime::dynamic_mask
