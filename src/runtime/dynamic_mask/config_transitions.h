// FullWalkConfigTransitions: the transition table over lexer configurations
// on which the generic vocabulary walk runs. It steps coordinates by bytes
// (`cell`), merges them, and answers the walk's questions about possible
// futures, parser-narrowed starts, prune coordinates and finalizers. The
// scan cache underneath owns the configurations; this table adds memos for
// single-state (raw) coordinates, the hot lane for plain single states,
// shared rows for virtual residual states and a memo of future tests.
//
// Coordinates: the scan cache's id space, plus hot ids 0x7FFFFF00 | h (h below
// 253) when the hot cache is on. Operations cannot fail through the walk's
// interface: an error is recorded, the operation answers "no successor",
// none, false or the default, and `finish` returns the recorded error.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <tuple>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "runtime/dynamic_mask/hot_scalar_cache.h"
#include "runtime/dynamic_mask/lexer_services.h"
#include "runtime/dynamic_mask/raw_high_memo.h"
#include "runtime/dynamic_mask/scan_cache.h"

namespace kestrix::runtime::dynamic_mask {

inline constexpr std::uint32_t kHotIdBase = 0x7FFFFF00u;
inline bool is_hot_coordinate(std::uint32_t c) { return c >= kHotIdBase && c <= 0x7FFFFFFFu; }

// Cell values: u64::MAX not computed; else successor in bits 0..31
// (0xFFFFFFFF none) and the finalizer flag in bit 32.
inline constexpr std::uint64_t kCellNotComputed = ~std::uint64_t{0};
// Raw states from here on use the bounded tagged memos (when on).
inline constexpr std::uint32_t kHighRawState = 1024;

struct CellStep {
  std::uint32_t successor = 0;
  bool finalizer = false;
  friend bool operator==(const CellStep&, const CellStep&) = default;
};

using DirectPruneCoordinates = absl::InlinedVector<VirtualResidualDirectCoordinate, 4>;

class FullWalkConfigTransitions {
 public:
  FullWalkConfigTransitions(DynamicNfaScanCache& scan, std::uint32_t max_token_len, std::uint64_t generation);
  FullWalkConfigTransitions(const FullWalkConfigTransitions&) = delete;
  FullWalkConfigTransitions& operator=(const FullWalkConfigTransitions&) = delete;

  // Prints the profiles, hands the hot cache back to the thread's store when
  // persisting, and returns the recorded error. Call once, after a walk that
  // did not fail.
  std::optional<std::string> finish();

  // ----- stepping -----
  std::optional<CellStep> cell(std::uint32_t coordinate, std::uint8_t byte);
  // The slow path of a hot cell (codes 253 and 255); successor 0xFFFFFFFF is none.
  std::pair<std::uint32_t, bool> hot_cell_slow(std::uint32_t hot_id, std::uint8_t byte);
  std::optional<std::uint32_t> virtual_dense_row_for_raw_state(std::uint32_t state);

  // ----- walk table interface -----
  std::optional<std::uint32_t> merge_states(std::span<const std::uint32_t> coordinates);
  bool future_contains(std::uint32_t coordinate, std::uint32_t terminal);
  bool future_intersects(std::uint32_t coordinate, const lexer::BitSet& terminals);
  bool config_future_contains_exact(std::uint32_t coordinate, std::uint32_t terminal);
  std::uint32_t parser_initial_state(std::uint32_t default_coordinate, const lexer::BitSet& admitted);
  std::optional<TerminalList> small_future_terminals(std::uint32_t coordinate);
  std::optional<DirectPruneCoordinates> direct_prune_coordinates(std::uint32_t coordinate, std::uint32_t terminal);
  bool single_finalizer_continues(std::uint32_t coordinate);
  TerminalList matched_terminals(std::uint32_t coordinate);
  // -1: no matched terminal; the terminal when exactly one; -2: several.
  std::int64_t finalizer_code(std::uint32_t coordinate);

  // The scan cache's coordinate for a hot id; other coordinates unchanged.
  std::uint32_t translate(std::uint32_t coordinate) const;

  // ----- read access for the walks and tests -----
  const FullWalkHotScalarCache& hot() const { return hot_; }
  FullWalkHotScalarCache& hot_mut() { return hot_; }
  bool hot_enabled() const { return hot_enabled_; }
  const std::optional<std::string>& error() const { return error_; }
  DynamicNfaScanCache& scan() { return scan_; }

 private:
  void record(std::string message) {
    if (!error_) error_ = std::move(message);
  }
  std::uint32_t hot_promote(std::uint32_t id, bool finalizer);
  bool plain_state(std::uint32_t state) const;
  std::optional<CellStep> raw_cell(std::uint32_t state, std::uint8_t byte);
  std::uint64_t* raw_row_cell(std::uint32_t state, std::uint8_t byte, bool make);
  // One state's future test against a terminal predicate.
  template <class Candidate>
  std::optional<bool> state_future(std::uint32_t state, Candidate candidate);
  template <class Candidate>
  bool future_test(std::uint32_t coordinate, Candidate candidate, bool projected_excluded);
  void print_profile() const;

  DynamicNfaScanCache& scan_;
  FullWalkHotScalarCache hot_;
  bool persist_ = false;
  HotPersistKey persist_key_;
  std::vector<std::unique_ptr<std::array<std::uint64_t, 256>>> raw_rows_;
  TaggedMemo<256> raw_high_memo_;
  std::vector<std::uint64_t> raw_start_cells_;
  TaggedMemo<64> raw_start_high_memo_;
  std::vector<std::uint32_t> virtual_dense_row_ids_;
  std::vector<std::unique_ptr<std::array<std::uint64_t, 256>>> virtual_dense_rows_;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> virtual_dense_keys_;
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, bool> future_contains_memo_;
  std::optional<std::string> error_;
  std::uint32_t max_token_len_ = 0;
  bool bounded_high_raw_memo_ = true;
  bool hot_enabled_ = true;
  bool virtual_dense_cell_cache_ = false;
  bool profile_ = false;

  struct Profile {
    std::uint64_t cell_calls = 0, raw_cell_hits = 0, raw_cell_misses = 0, config_cell_calls = 0;
    std::uint64_t physical_raw_misses = 0, virtual_raw_misses = 0;
    std::uint64_t future_contains_calls = 0, future_intersects_calls = 0, single_finalizer_continues_calls = 0;
    std::uint64_t physical_transition_ns = 0, virtual_transition_ns = 0, config_for_start_ns = 0;
    std::uint64_t has_finalizer_ns = 0, future_contains_ns = 0, future_intersects_ns = 0;
    std::uint64_t single_finalizer_continues_ns = 0;
    std::uint32_t max_raw_state = 0;
    absl::flat_hash_map<std::uint32_t, std::uint64_t> future_contains_by_terminal;
    absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> future_contains_states;
    absl::flat_hash_set<std::uint32_t> exact_sources;
    absl::flat_hash_set<std::pair<std::uint32_t, std::uint32_t>> dense_sources;
    absl::flat_hash_set<std::pair<std::uint32_t, std::uint8_t>> exact_pairs;
    absl::flat_hash_set<std::tuple<std::uint32_t, std::uint32_t, std::uint8_t>> dense_pairs;
    DynamicNfaScanCache::Counters snapshot;
  };
  Profile prof_;
};

}  // namespace kestrix::runtime::dynamic_mask
