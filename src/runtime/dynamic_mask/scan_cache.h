// DynamicNfaScanCache: interns sets of lexer states (configurations) as small
// integers and memoises every lexer question the dynamic walk asks of them.
// See scan_cache.cpp for the algorithms.
//
// Configuration id space (outside epsilon-free mode):
//   0 .. 0x7FFFFFFF         interned configuration (index into the vectors)
//   0x80000000 | state      raw coordinate: one state without epsilon edges
//   0xFFFFFFFC, 0xFFFFFFFD  reserved for the walk's own markers
//   0xFFFFFFFE              dead
//   0xFFFFFFFF              not computed (in successor rows)
// In epsilon-free mode an id is a plain lexer state and nothing is interned.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "kestrix/base/result.h"
#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"
#include "kestrix/runtime/artifact/constraint.h"

namespace kestrix::runtime::dynamic_mask {

inline constexpr std::uint32_t kRawConfigTag = 0x80000000u;
inline constexpr std::uint32_t kDeadConfig = 0xFFFFFFFEu;
inline constexpr std::uint32_t kNotComputedConfig = 0xFFFFFFFFu;
// Raw coordinates exist only for states below this (above it they would
// collide with the reserved markers).
inline constexpr std::uint32_t kRawStateLimit = 0x7FFFFFFCu;
// Interned ids stop where the configuration table's hot ids begin
// (0x7FFFFF00), not at the raw tag: an interned id in the hot range would be
// read as a hot id by a table with the hot lane on.
inline constexpr std::uint64_t kMaxConfigurations = 0x7FFFFF00u;

// A raw coordinate reads below -2 as a signed 32-bit value.
inline bool is_raw_config(std::uint32_t id) { return static_cast<std::int32_t>(id) < -2; }
// The raw coordinate of a single state; stops (internal invariant) for a
// state that cannot be represented.
std::uint32_t raw_config_for_state(std::uint32_t state);

using ConfigMembers = std::vector<std::uint32_t>;
using TerminalList = absl::InlinedVector<std::uint32_t, 4>;
using PhysicalStates = absl::InlinedVector<std::uint32_t, 8>;
using ConfigRow = std::array<std::uint32_t, 256>;
using ScanClock = std::chrono::steady_clock;

template <class T>
using ScanResult = base::Result<T, std::string>;

class DynamicNfaScanCache {
 public:
  // `tokenizer` is held for the cache's life; `own_tokenizer` says it is the
  // constraint's own tokenizer (transitions then go through the constraint's
  // fast table).
  static DynamicNfaScanCache new_with_tokenizer(const Constraint& constraint,
                                                std::shared_ptr<const lexer::Tokenizer> tokenizer,
                                                std::optional<ScanClock::time_point> deadline, bool own_tokenizer);

  ScanResult<std::optional<std::uint32_t>> step_config(std::uint32_t config, std::uint8_t byte);
  ScanResult<std::uint32_t> config_for_raw_start(std::uint32_t state);
  ScanResult<std::uint32_t> intern_config(ConfigMembers members);
  // kDeadConfig when no member survives the projection.
  ScanResult<std::uint32_t> intern_admitted_config(ConfigMembers members, std::uint32_t admitted_set);
  ScanResult<std::optional<std::uint32_t>> config_for_parser_admitted(std::uint32_t state, const lexer::BitSet& admitted);
  ScanResult<std::uint32_t> fresh_reset_config(std::uint32_t config);
  ScanResult<std::uint32_t> fresh_empty_reset_config();

  bool config_has_finalizer(std::uint32_t config) const;
  TerminalList config_matched_terminals(std::uint32_t config) const;
  lexer::U8Set config_next_bytes(std::uint32_t config) const;
  ScanResult<void> physical_states_for_config(std::uint32_t config, PhysicalStates& out) const;
  ScanResult<void> check_growth(std::uint64_t current, std::uint64_t additional) const;

  // The single-state transition the cache uses (fast table or tokenizer).
  std::uint32_t transition(std::uint32_t state, std::uint8_t byte) const {
    return own_tokenizer_ ? constraint_->tokenizer_fast_transitions.transition(*tokenizer_, state, byte)
                          : tokenizer_->get_transition(state, byte);
  }

  // ----- fields read by the configuration table and the walks -----
  const Constraint& constraint() const { return *constraint_; }
  const lexer::Tokenizer& tokenizer() const { return *tokenizer_; }
  const std::shared_ptr<const lexer::Tokenizer>& tokenizer_ptr() const { return tokenizer_; }
  bool own_tokenizer() const { return own_tokenizer_; }
  bool epsilon_free() const { return epsilon_free_; }
  bool parser_lexer_projection() const { return parser_lexer_projection_; }
  bool profile() const { return profile_; }
  bool subset_union_mode = false;  // set by the seeding, read by the dense walks

  std::size_t config_count() const { return config_members_.size(); }
  const ConfigMembers& config_members(std::uint32_t id) const { return config_members_.at(checked(id)); }
  std::optional<std::uint32_t> config_admission(std::uint32_t id) const { return config_admission_.at(checked(id)); }
  bool config_fresh(std::uint32_t id) const { return config_fresh_.at(checked(id)) != 0; }
  const lexer::BitSet& config_matched(std::uint32_t id) const { return config_matched_.at(checked(id)); }
  const lexer::BitSet& config_futures(std::uint32_t id) const { return config_futures_.at(checked(id)); }
  // The successor row of an interned configuration; null before its first miss.
  const ConfigRow* config_row(std::uint32_t id) const { return config_rows_.at(checked(id)).get(); }
  std::size_t admitted_set_count() const { return admitted_sets_.size(); }

  struct Counters {
    std::uint64_t step_calls = 0, step_cache_hits = 0, step_cache_misses = 0, physical_states_scanned = 0;
    std::uint64_t intern_calls = 0, intern_hits = 0, intern_new = 0;
    std::uint64_t physical_calls = 0, physical_ns = 0, virtual_residual_calls = 0, virtual_residual_ns = 0;
  };
  const Counters& counters() const { return counters_; }
  // Per terminal: (calls, nanoseconds) of virtual residual member transitions.
  const absl::flat_hash_map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>>& virtual_transition_by_terminal()
      const {
    return virtual_transition_by_terminal_;
  }

 private:
  DynamicNfaScanCache() = default;
  // An interned id the cache handed out; anything else breaks the caller's
  // precondition.
  std::size_t checked(std::uint32_t id) const;
  ScanResult<std::uint32_t> append_config(ConfigMembers members, std::optional<std::uint32_t> admission,
                                          std::uint8_t fresh, lexer::BitSet matched, lexer::BitSet futures,
                                          const char* exhausted_message);
  const lexer::BitSet& state_matched(std::uint32_t s) const { return tokenizer_->matched_terminal_bitset(s); }
  const lexer::BitSet& state_futures(std::uint32_t s) const { return tokenizer_->possible_future_terminals(s); }

  const Constraint* constraint_ = nullptr;
  std::shared_ptr<const lexer::Tokenizer> tokenizer_;
  bool own_tokenizer_ = false;
  bool epsilon_free_ = false;
  bool parser_lexer_projection_ = true;
  bool profile_ = false;
  std::optional<ScanClock::time_point> deadline_;
  std::uint64_t work_ceiling_ = 5'000'000;

  std::vector<ConfigMembers> config_members_;
  std::vector<std::optional<std::uint32_t>> config_admission_;
  std::vector<std::uint8_t> config_fresh_;
  std::vector<std::unique_ptr<ConfigRow>> config_rows_;
  std::vector<lexer::BitSet> config_matched_;
  std::vector<lexer::BitSet> config_futures_;

  std::vector<lexer::BitSet> admitted_sets_;
  absl::flat_hash_map<ConfigMembers, std::uint32_t> config_ids_;
  absl::flat_hash_map<std::vector<std::uint64_t>, std::uint32_t> admitted_set_ids_;
  absl::flat_hash_map<std::pair<std::uint32_t, ConfigMembers>, std::uint32_t> projected_ids_;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> fresh_reset_ids_;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> raw_start_ids_;

  Counters counters_;
  absl::flat_hash_map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> virtual_transition_by_terminal_;
};

}  // namespace kestrix::runtime::dynamic_mask
