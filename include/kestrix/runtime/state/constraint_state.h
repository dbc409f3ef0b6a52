// ConstraintState: the run-time state of one decoding sequence over one
// Constraint. It holds the live parser configurations (lexer state -> GSS),
// its own commit buffers and mask scratch, a one-entry mask cache keyed by
// the commit generation, and the terminated flag.
//
// A state is used by one thread at a time; the constraint it reads is shared
// by many. A copy shares only the parser stacks (never changed in place) and
// gets fresh buffers, fresh scratch and an empty mask cache, so nothing one
// side does is seen by the other. Copying is the only way back to an earlier
// point of a sequence.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/base/error.h"
#include "kestrix/base/result.h"

#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/runtime/state/buffers.h"
#include "kestrix/runtime/state/parser_state_map.h"

namespace kestrix::runtime {

// The last mask a state computed. `words` are the caller-visible body words
// (never the end-token bits); `dense` is the internal-token set the words
// were converted from (bit i of word w = internal token 64w + i), empty when
// the entry was stored from words alone. Valid while `generation` equals the
// state's.
struct MaskCacheData {
  std::uint64_t generation = 0;
  std::vector<std::uint32_t> words;
  std::vector<std::uint64_t> dense;
};

// What a token commit did with an end-token id.
enum class EndTokenOutcome : std::uint8_t {
  NotEndToken,  // not an end token: the ordinary commit goes on
  Handled,      // terminated (accepting) or rejected (not accepting)
};

// The map taken before a commit when a mask cached for the current
// generation exists, so the commit can decide to keep that mask.
struct CommitMaskSnapshot {
  ParserStateMap map;
};

class ConstraintState {
 public:
  // The state at the beginning of a sequence (Dynamic constraints only: the
  // static start needs the static mask engine, a later stage).
  static ConstraintState start_dynamic(std::shared_ptr<const Constraint> constraint);
  // The parser state map a sequence starts from: [(s0 = 0, initial GSS)],
  // closed under control terminals when the table has any.
  static ParserStateMap initial_state_map(const Constraint& c);
  // Flat-frontier preallocation: 32 for an unambiguous plain Dynamic LR
  // constraint without epsilon transitions, 256 otherwise.
  static std::size_t flat_frontier_preallocation(const Constraint& c);

  ConstraintState(const ConstraintState& o);
  ConstraintState& operator=(const ConstraintState&) = delete;
  ConstraintState(ConstraintState&&) = default;

  bool is_rejected() const { return parser_states.empty(); }
  bool is_accepting() const;

  // ----- commits -----
  // Every commit runs on the caller's thread with exclusive use of the
  // state. Errors carry the message in the State kind ("Constraint state
  // error: {}"); the raw forms return the bare message.
  base::Fallible<void> commit_token(std::uint32_t token_id);
  base::Fallible<void> commit_bytes(std::string_view bytes);
  base::Result<void> commit_token_raw(std::uint32_t token_id);
  base::Result<void> commit_bytes_raw(std::string_view bytes);
  // NotEndToken leaves the state alone; Handled terminates an accepting
  // state or rejects any other; a terminated state fails.
  base::Result<EndTokenOutcome> commit_end_token(std::uint32_t token_id);
  // A token is known when it has bytes, or when a special-token terminal
  // not bound to an open late grammar slot carries its id.
  bool knows_token_id(std::uint32_t token_id) const;

  // ----- what the forced-token query (forced.h) asks of a state -----
  // The whole dynamic mask over mask_len() words (end-token bits clear).
  std::vector<std::uint32_t> mask_for_forced() const;
  const std::string* forced_token_bytes(std::uint32_t token_id) const;
  std::vector<std::pair<std::uint32_t, const std::string*>> forced_token_bytes_iter() const;
  // Trial commits on a copy: a refused commit leaves the state rejected.
  void forced_commit_bytes(std::string_view bytes);
  // False only for a token the constraint does not know.
  bool forced_commit_token(std::uint32_t token_id);

  // ----- masks (src/runtime/mask) -----
  // Mask words: token t is bit t % 32 of word t / 32; a set bit allows t.
  // The body words ((largest body token id >> 5) + 1, or 0) are computed by
  // the engines; the words past them carry only end-token bits.

  // The one entry for every mask request: writes the allowed tokens into
  // `mask` (any length not below constraint().mask_len(); words past it end
  // up zero), finishes special, placeholder and empty-byte tokens and sets
  // the end-token bits exactly when the state accepts. A terminated state
  // answers all zeros. A short buffer is the internal-invariant failure
  // "mask buffer is smaller than constraint mask"; every other failure of
  // the engines is an internal-invariant failure with their message.
  void fill_mask(std::span<std::uint32_t> mask) const;
  // fill_mask after the length check.
  void fill_body_mask(std::span<std::uint32_t> mask) const;
  // A fresh buffer of constraint().mask_len() words, filled by fill_mask.
  std::vector<std::uint32_t> mask() const;
  // Computes the body mask of the current generation into the cache unless
  // an entry for it exists. Called on a freshly started state.
  void prefill_mask_cache() const;
  // The dynamic engine's answer over the given words (the door every
  // fallback goes through; guarded by the strict-static trap).
  void fill_mask_dynamic(std::span<std::uint32_t> words) const;

  // Per-state mask cache: copies a valid entry (same generation) into
  // `words` and answers true; false leaves `words` untouched. An entry of a
  // different word count is an internal-invariant failure.
  bool try_fill_mask_from_cache(std::span<std::uint32_t> words) const;
  // Makes the words and their internal dense set the entry of the current
  // generation, reusing the entry's allocations.
  void store_mask_cache(std::span<const std::uint32_t> words, std::span<const std::uint64_t> dense) const;
  // The same with words only: the dense set becomes empty (allocation kept).
  void store_mask_cache_reuse_dense(std::span<const std::uint32_t> words) const;

  // Token-bit finishing over the given words (tokens past them are skipped).
  // Sets the bit of every special token (not a late-grammar placeholder)
  // the parser can take now, when the constraint has control programs or
  // terminals; only ever sets bits.
  void update_control_special_token_mask(std::span<std::uint32_t> words) const;
  // Clears late-grammar placeholder tokens, then enforces the empty-byte
  // domain.
  void clear_late_grammar_placeholder_mask(std::span<std::uint32_t> words) const;
  // Clears every token without bytes unless it is a usable special token
  // (template-parser, Dynamic-backend and recursive-layout constraints).
  void enforce_empty_byte_token_domain(std::span<std::uint32_t> words) const;

  // Generation bookkeeping around a commit.
  std::optional<CommitMaskSnapshot> snapshot_current_mask_state() const;
  void finish_commit_generation(std::optional<CommitMaskSnapshot> snapshot, bool committed);
  // A resource limit caught during a commit: rejected state, fresh buffers,
  // scratch and cache; returns "parser resource limit: {message}".
  std::string reject_control_resource_limit(const std::string& message);

  const Constraint& constraint() const { return *constraint_; }
  const std::shared_ptr<const Constraint>& constraint_handle() const { return constraint_; }

  ParserStateMap parser_states;
  CommitBuffers commit_buffers;
  std::shared_ptr<LockedMaskScratch> mask_scratch;
  std::uint64_t generation = 0;
  std::unique_ptr<std::mutex> mask_cache_lock;
  // Guarded by mask_cache_lock; mutable because answering a mask (a const
  // query) fills it.
  mutable std::optional<MaskCacheData> mask_cache;
  bool terminated = false;

 private:
  explicit ConstraintState(std::shared_ptr<const Constraint> c);
  base::Result<void> commit_token_raw_inner(std::uint32_t token_id);
  base::Result<void> commit_bytes_raw_inner(std::string_view bytes);
  // Runs body under the resource-limit guard when the parser has control
  // programs, and directly otherwise.
  template <class F>
  base::Result<void> guarded_commit(F&& body);
  std::shared_ptr<const Constraint> constraint_;
};

// The bytes of a token: the dense table (an empty entry counts), then the
// packed table, then the map. None when the token has none.
const Bytes* token_bytes_for_id(const Constraint& c, std::uint32_t token_id);
// b"..." with the standard ASCII escapes, for diagnostics.
std::string format_token_bytes(std::string_view bytes);
// The same, or "<no vocabulary bytes>" for a token without bytes.
std::string format_optional_token_bytes(const Bytes* bytes);

// The commit bodies without end tokens, generations or self-checks; the
// map is replaced (or emptied) and buffers are scratch.
base::Result<void> commit_token_impl(const Constraint& c, ParserStateMap& map, CommitBuffers& buffers,
                                     std::uint32_t token_id);
base::Result<void> commit_bytes_impl(const Constraint& c, ParserStateMap& map, std::string_view bytes,
                                     CommitBuffers& buffers);
// Warms the commit scratch by committing each token once on a throwaway
// copy of `map`; the map itself never changes and outcomes are dropped.
void prime_initial_commits(const Constraint& c, const ParserStateMap& map, CommitBuffers& buffers,
                           std::span<const std::uint32_t> token_ids);

}  // namespace kestrix::runtime
