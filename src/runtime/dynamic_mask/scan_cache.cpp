// The lexer configuration scanner.
//
// What it computes: for a tokenizer with epsilon edges, one position of the
// vocabulary walk stands for a set of lexer states. The cache interns such
// sets (sorted, deduplicated member lists) as configuration ids and answers
// the walk's lexer questions about them: the successor under a byte, the
// matched terminals, the possible futures, the bytes with a transition.
//
// When it applies: every dynamic mask computation makes one. Without epsilon
// edges anywhere it interns nothing and ids are plain states.
//
// What it costs: each (configuration, byte) successor is computed once, by
// stepping every member and closing the targets (closures of epsilon states
// memoised per state), then stored in a 256-entry row made on the
// configuration's first miss. A single state without epsilon edges is never
// hashed: its id is computed from the state.
//
// What is tricky:
//  - Projected configurations (restricted to the terminals a parser position
//    admits) step through projected interning with the same admitted set, so
//    a projection stays a projection until it restricts nothing.
//  - Fresh-reset twins share members and sets with their source but have
//    their own id; only the walk's merge looks at the difference.
//  - An interrupted step or interning leaves no trace: rows are written only
//    after a successful interning.
#include "runtime/dynamic_mask/scan_cache.h"

#include <algorithm>
#include <limits>

#include "kestrix/base/guards.h"
#include "runtime/dynamic_mask/lexer_services.h"
#include "runtime/dynamic_mask/switches.h"

namespace kestrix::runtime::dynamic_mask {

namespace {

void sort_dedup(ConfigMembers& members) {
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t elapsed_ns(ScanClock::time_point start) {
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(ScanClock::now() - start).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

bool has_byte_transition(const lexer::Tokenizer& tok, std::uint32_t s) {
  return tok.transitions_from(s).size_hint().first != 0;
}

}  // namespace

std::uint32_t raw_config_for_state(std::uint32_t state) {
  if (state >= kRawStateLimit) {
    base::fail_internal_invariant("dynamic lexer state exceeds representable raw-config coordinate");
  }
  return kRawConfigTag | state;
}

DynamicNfaScanCache DynamicNfaScanCache::new_with_tokenizer(const Constraint& constraint,
                                                            std::shared_ptr<const lexer::Tokenizer> tokenizer,
                                                            std::optional<ScanClock::time_point> deadline,
                                                            bool own_tokenizer) {
  DynamicNfaScanCache c;
  c.constraint_ = &constraint;
  c.tokenizer_ = std::move(tokenizer);
  c.own_tokenizer_ = own_tokenizer;
  if (own_tokenizer && switches::dynamic_use_cached_topology()) {
    c.epsilon_free_ = !constraint.tokenizer_has_epsilon_transitions;
  } else {
    c.epsilon_free_ = !c.tokenizer_->has_epsilon_transitions();
  }
  c.parser_lexer_projection_ = !switches::disable_parser_lexer_projection();
  c.profile_ = switches::profile_config_transitions();
  c.deadline_ = deadline;
  return c;
}

std::size_t DynamicNfaScanCache::checked(std::uint32_t id) const {
  if (id >= config_members_.size()) {
    base::fail_internal_invariant("dynamic lexer configuration id " + std::to_string(id) +
                                  " was never handed out (" + std::to_string(config_members_.size()) +
                                  " configurations)");
  }
  return id;
}

ScanResult<void> DynamicNfaScanCache::check_growth(std::uint64_t current, std::uint64_t additional) const {
  if (!deadline_) return {};
  if (ScanClock::now() >= *deadline_) return base::err("kestrix_dynamic mask generation timed out");
  if (current > std::numeric_limits<std::uint64_t>::max() - additional || current + additional > work_ceiling_) {
    return base::err("kestrix_dynamic mask generation exceeded its work ceiling");
  }
  return {};
}

ScanResult<std::uint32_t> DynamicNfaScanCache::append_config(ConfigMembers members,
                                                             std::optional<std::uint32_t> admission,
                                                             std::uint8_t fresh, lexer::BitSet matched,
                                                             lexer::BitSet futures, const char* exhausted_message) {
  if (auto g = check_growth(config_members_.size(), 1); !g.ok()) return base::err(g.error());
  if (config_members_.size() >= kMaxConfigurations) return base::err(exhausted_message);
  const auto id = static_cast<std::uint32_t>(config_members_.size());
  config_members_.push_back(std::move(members));
  config_admission_.push_back(admission);
  config_fresh_.push_back(fresh);
  config_rows_.push_back(nullptr);
  config_matched_.push_back(std::move(matched));
  config_futures_.push_back(std::move(futures));
  return id;
}

ScanResult<std::uint32_t> DynamicNfaScanCache::intern_config(ConfigMembers members) {
  if (profile_) ++counters_.intern_calls;
  if (auto g = check_growth(0, members.size()); !g.ok()) return base::err(g.error());
  sort_dedup(members);
  if (members.size() == 1 && !tokenizer_->state_has_epsilon_transitions(members[0])) {
    return raw_config_for_state(members[0]);
  }
  if (const auto it = config_ids_.find(members); it != config_ids_.end()) {
    if (profile_) ++counters_.intern_hits;
    return it->second;
  }
  const std::uint64_t n = tokenizer_->num_terminals();
  lexer::BitSet matched(n), futures(n);
  for (std::uint32_t m : members) {
    matched.union_with(state_matched(m));
    futures.union_with(state_futures(m));
  }
  // The key is copied before the list moves into the vectors.
  ConfigMembers key = members;
  auto id = append_config(std::move(members), std::nullopt, 0, std::move(matched), std::move(futures),
                          "dynamic lexer configuration-id namespace exhausted below raw-state tag");
  if (!id.ok()) return id;
  config_ids_.emplace(std::move(key), id.value());
  if (profile_) ++counters_.intern_new;
  return id;
}

ScanResult<std::uint32_t> DynamicNfaScanCache::config_for_raw_start(std::uint32_t state) {
  if (epsilon_free_) return state;
  if (!tokenizer_->state_has_epsilon_transitions(state)) return raw_config_for_state(state);
  if (const auto it = raw_start_ids_.find(state); it != raw_start_ids_.end()) return it->second;
  const lexer::StateList closure = tokenizer_->singleton_epsilon_closure(state);
  auto id = intern_config(ConfigMembers(closure.begin(), closure.end()));
  if (!id.ok()) return id;
  raw_start_ids_.emplace(state, id.value());
  return id;
}

ScanResult<std::optional<std::uint32_t>> DynamicNfaScanCache::step_config(std::uint32_t config, std::uint8_t byte) {
  using Out = std::optional<std::uint32_t>;
  if (profile_) ++counters_.step_calls;
  if (epsilon_free_) {
    const std::uint32_t t = transition(config, byte);
    return t == lexer::kNoTransition ? Out() : Out(t);
  }
  if (is_raw_config(config)) {
    const std::uint32_t t = transition(config & 0x7FFFFFFFu, byte);
    if (t == lexer::kNoTransition) return Out();
    auto c = config_for_raw_start(t);
    if (!c.ok()) return base::err(c.error());
    return Out(c.value());
  }
  const std::size_t idx = checked(config);
  if (const ConfigRow* row = config_rows_[idx].get()) {
    const std::uint32_t v = (*row)[byte];
    if (v != kNotComputedConfig) {
      if (profile_) ++counters_.step_cache_hits;
      return v == kDeadConfig ? Out() : Out(v);
    }
  }
  if (profile_) {
    ++counters_.step_cache_misses;
    counters_.physical_states_scanned += config_members_[idx].size();
  }
  const std::optional<std::uint32_t> admission = config_admission_[idx];
  ConfigMembers next;
  // Members are read by index: interning below may grow the vectors.
  for (std::size_t i = 0; i < config_members_[idx].size(); ++i) {
    const std::uint32_t m = config_members_[idx][i];
    std::optional<std::uint32_t> residual;
    ScanClock::time_point start;
    if (profile_) {
      residual = virtual_residual_terminal_for_state(*tokenizer_, m);
      start = ScanClock::now();
    }
    const std::uint32_t t = transition(m, byte);
    if (profile_) {
      const std::uint64_t ns = elapsed_ns(start);
      if (residual) {
        ++counters_.virtual_residual_calls;
        counters_.virtual_residual_ns = saturating_add(counters_.virtual_residual_ns, ns);
        auto& e = virtual_transition_by_terminal_[*residual];
        ++e.first;
        e.second = saturating_add(e.second, ns);
      } else {
        ++counters_.physical_calls;
        counters_.physical_ns = saturating_add(counters_.physical_ns, ns);
      }
    }
    if (t == lexer::kNoTransition) continue;
    if (admission) {
      const lexer::StateList closure = tokenizer_->singleton_epsilon_closure(t);
      if (auto g = check_growth(next.size(), closure.size()); !g.ok()) return base::err(g.error());
      next.insert(next.end(), closure.begin(), closure.end());
    } else {
      auto c = config_for_raw_start(t);
      if (!c.ok()) return base::err(c.error());
      if (is_raw_config(c.value())) {
        if (auto g = check_growth(next.size(), 1); !g.ok()) return base::err(g.error());
        next.push_back(c.value() & 0x7FFFFFFFu);
      } else {
        const ConfigMembers& sub = config_members_[c.value()];
        if (auto g = check_growth(next.size(), sub.size()); !g.ok()) return base::err(g.error());
        next.insert(next.end(), sub.begin(), sub.end());
      }
    }
  }
  std::uint32_t successor = kDeadConfig;
  if (!next.empty()) {
    auto id = admission ? intern_admitted_config(std::move(next), *admission) : intern_config(std::move(next));
    if (!id.ok()) return base::err(id.error());
    successor = id.value();
  }
  auto& row = config_rows_[idx];
  if (!row) {
    row = std::make_unique<ConfigRow>();
    row->fill(kNotComputedConfig);
  }
  (*row)[byte] = successor;
  return successor == kDeadConfig ? Out() : Out(successor);
}

ScanResult<std::uint32_t> DynamicNfaScanCache::intern_admitted_config(ConfigMembers members,
                                                                      std::uint32_t admitted_set) {
  if (admitted_set >= admitted_sets_.size()) {
    base::fail_internal_invariant("dynamic lexer admitted-set id " + std::to_string(admitted_set) +
                                  " was never handed out");
  }
  if (auto g = check_growth(0, members.size()); !g.ok()) return base::err(g.error());
  const lexer::BitSet& admitted = admitted_sets_[admitted_set];
  // A state with epsilon edges and no byte move that matches nothing
  // admitted adds nothing its closure does not already hold.
  std::erase_if(members, [&](std::uint32_t s) {
    if (!state_matched(s).is_disjoint(admitted)) return false;
    if (state_futures(s).is_disjoint(admitted)) return true;
    return tokenizer_->state_has_epsilon_transitions(s) && !has_byte_transition(*tokenizer_, s);
  });
  if (members.empty()) return kDeadConfig;
  sort_dedup(members);
  auto key = std::make_pair(admitted_set, members);
  if (const auto it = projected_ids_.find(key); it != projected_ids_.end()) return it->second;
  const std::uint64_t n = tokenizer_->num_terminals();
  lexer::BitSet matched(n), futures(n);
  for (std::uint32_t m : members) {
    matched.union_with(state_matched(m));
    futures.union_with(state_futures(m));
  }
  if (matched.is_subset_of_extended(admitted) && futures.is_subset_of_extended(admitted)) {
    auto id = intern_config(std::move(members));
    if (!id.ok()) return id;
    projected_ids_.emplace(std::move(key), id.value());
    return id;
  }
  matched.intersect_with(admitted);
  futures.intersect_with(admitted);
  auto id = append_config(std::move(members), admitted_set, 0, std::move(matched), std::move(futures),
                          "dynamic lexer projected configuration-id namespace exhausted");
  if (!id.ok()) return id;
  projected_ids_.emplace(std::move(key), id.value());
  return id;
}

ScanResult<std::optional<std::uint32_t>> DynamicNfaScanCache::config_for_parser_admitted(
    std::uint32_t state, const lexer::BitSet& admitted) {
  using Out = std::optional<std::uint32_t>;
  if (epsilon_free_) return Out();
  const lexer::StateList closure = tokenizer_->singleton_epsilon_closure(state);
  if (parser_lexer_projection_) {
    std::vector<std::uint64_t> words(admitted.words().begin(), admitted.words().end());
    std::uint32_t set_id = 0;
    if (const auto it = admitted_set_ids_.find(words); it != admitted_set_ids_.end()) {
      set_id = it->second;
    } else {
      if (auto g = check_growth(admitted_sets_.size(), 1); !g.ok()) return base::err(g.error());
      set_id = static_cast<std::uint32_t>(admitted_sets_.size());
      admitted_sets_.push_back(admitted);
      admitted_set_ids_.emplace(std::move(words), set_id);
    }
    auto id = intern_admitted_config(ConfigMembers(closure.begin(), closure.end()), set_id);
    if (!id.ok()) return base::err(id.error());
    return id.value() == kDeadConfig ? Out() : Out(id.value());
  }
  if (!tokenizer_->state_has_epsilon_transitions(state)) return Out();
  ConfigMembers kept;
  for (std::uint32_t s : closure) {
    if (!state_matched(s).is_disjoint(admitted) ||
        (!state_futures(s).is_disjoint(admitted) && has_byte_transition(*tokenizer_, s))) {
      kept.push_back(s);
    }
  }
  if (kept.empty()) return Out();
  auto id = intern_config(std::move(kept));
  if (!id.ok()) return base::err(id.error());
  return Out(id.value());
}

ScanResult<std::uint32_t> DynamicNfaScanCache::fresh_reset_config(std::uint32_t config) {
  if (const auto it = fresh_reset_ids_.find(config); it != fresh_reset_ids_.end()) return it->second;
  ConfigMembers members;
  std::optional<std::uint32_t> admission;
  lexer::BitSet matched, futures;
  if (is_raw_config(config)) {
    const std::uint32_t s = config & 0x7FFFFFFFu;
    members.push_back(s);
    matched = state_matched(s);
    futures = state_futures(s);
  } else {
    const std::size_t idx = checked(config);
    members = config_members_[idx];
    matched = config_matched_[idx];
    futures = config_futures_[idx];
    admission = config_admission_[idx];
  }
  auto id = append_config(std::move(members), admission, 1, std::move(matched), std::move(futures),
                          "dynamic lexer reset configuration-id namespace exhausted");
  if (!id.ok()) return id;
  fresh_reset_ids_.emplace(config, id.value());
  return id;
}

ScanResult<std::uint32_t> DynamicNfaScanCache::fresh_empty_reset_config() {
  if (epsilon_free_) return base::err("empty fresh reset is only valid in the NFA-config coordinate");
  auto id = intern_config({});
  if (!id.ok()) return id;
  return fresh_reset_config(id.value());
}

bool DynamicNfaScanCache::config_has_finalizer(std::uint32_t config) const {
  if (epsilon_free_ || is_raw_config(config)) return !state_matched(config & (epsilon_free_ ? ~0u : 0x7FFFFFFFu)).is_empty();
  return !config_matched_[checked(config)].is_empty();
}

TerminalList DynamicNfaScanCache::config_matched_terminals(std::uint32_t config) const {
  TerminalList out;
  const lexer::BitSet* set = nullptr;
  if (epsilon_free_) set = &state_matched(config);
  else if (is_raw_config(config)) set = &state_matched(config & 0x7FFFFFFFu);
  else set = &config_matched_[checked(config)];
  for (std::uint64_t t : set->iter()) out.push_back(static_cast<std::uint32_t>(t));
  return out;
}

lexer::U8Set DynamicNfaScanCache::config_next_bytes(std::uint32_t config) const {
  lexer::U8Set out;
  const auto add = [&](std::uint32_t s) {
    auto it = tokenizer_->transitions_from(s);
    while (const auto p = it.next()) out.insert(p->first);
  };
  if (epsilon_free_) add(config);
  else if (is_raw_config(config)) add(config & 0x7FFFFFFFu);
  else
    for (std::uint32_t m : config_members_[checked(config)]) add(m);
  return out;
}

ScanResult<void> DynamicNfaScanCache::physical_states_for_config(std::uint32_t config, PhysicalStates& out) const {
  out.clear();
  if (epsilon_free_) {
    out.push_back(config);
  } else if (is_raw_config(config)) {
    out.push_back(config & 0x7FFFFFFFu);
  } else {
    if (config >= config_members_.size()) return base::err("dynamic lexer config index out of range");
    const ConfigMembers& m = config_members_[config];
    out.assign(m.begin(), m.end());
  }
  return {};
}

}  // namespace kestrix::runtime::dynamic_mask
