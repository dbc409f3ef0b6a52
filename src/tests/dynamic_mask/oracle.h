// The brute-force mask: what a token mask must be, computed the slow way so
// that every fast mask engine can be checked against it bit for bit.
//
// Token t is allowed after a state exactly when committing t on a copy of
// the state succeeds and leaves a state from which some continuation still
// reaches an accepting state. End tokens are allowed exactly when the state
// accepts; special tokens go through the ordinary token commit, which takes
// their special path.
//
// "Some continuation reaches an accepting state" is decided by an exhaustive
// search over continuations, one byte or one special token per step, on
// copies of the parser state map. Two bytes that every lexer state sends to
// the same place (or that no lexer state accepts) are the same move for the
// commit engine, so the search tries one byte per such class. States are
// deduplicated by equality of their maps (a cheap fingerprint picks the
// bucket, equality confirms), and states whose depth is lowest are expanded
// first so a witness for a live state is found quickly; the search is still
// exhaustive, because a dead state can only be declared dead once every
// state reachable from it has been seen. The search has a budget of states;
// running out is reported as an error, never guessed as an answer.
//
// Results are remembered across calls: every state on the path to an
// accepting state is live, and every state seen by a search that found none
// is dead.
//
// The search runs continuations of bytes, which match continuations of
// tokens only when every single byte is a token: the fixtures check that of
// their vocabularies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "kestrix/base/result.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/runtime/state/buffers.h"
#include "kestrix/runtime/state/constraint_state.h"
#include "kestrix/runtime/state/parser_state_map.h"

#include "tests/runtime/fixtures.h"

namespace kestrix::runtime::dynamic_mask::testing {

struct MaskOracleOptions {
  // States one liveness search may visit before it reports the budget hit.
  std::size_t max_search_states = 200000;
  // Commit every token on a full copy of the ConstraintState (the public
  // commit path) instead of on a copy of its map. The map path is the same
  // commit body without the generation bookkeeping and is much cheaper on a
  // large vocabulary; the tests run both on a small one to keep them equal.
  bool copy_state_per_token = false;
};

struct MaskOracleCounters {
  std::size_t searches = 0;
  std::size_t searched_states = 0;
  std::size_t memo_hits = 0;
};

class MaskOracle {
 public:
  explicit MaskOracle(std::shared_ptr<const Constraint> constraint, MaskOracleOptions options = {});

  // The allowed tokens after `state` as mask words (bit t % 32 of word
  // t / 32), constraint().mask_len() words. An error when a search ran out
  // of budget.
  base::Result<std::vector<std::uint32_t>> mask(const ConstraintState& state);

  // Whether some continuation of `map` reaches an accepting map; an error
  // when the search ran out of budget.
  base::Result<bool> can_reach_accept(const ParserStateMap& map);
  bool accepts(const ParserStateMap& map);

  // One byte per class of bytes the lexer treats alike (classes no lexer
  // state accepts are left out).
  const std::vector<std::uint8_t>& search_bytes() const { return search_bytes_; }
  const MaskOracleCounters& counters() const { return counters_; }
  const Constraint& constraint() const { return *constraint_; }

 private:
  struct Known {
    ParserStateMap map;
    bool live = false;
  };
  std::uint64_t fingerprint(const ParserStateMap& map) const;
  std::optional<bool> recall(std::uint64_t fp, const ParserStateMap& map);
  void remember(std::uint64_t fp, const ParserStateMap& map, bool live);
  // The map after one move (a byte, or a special token id), or none when
  // the commit fails.
  std::optional<ParserStateMap> step_byte(const ParserStateMap& map, std::uint8_t byte);
  std::optional<ParserStateMap> step_token(const ParserStateMap& map, std::uint32_t token);

  std::shared_ptr<const Constraint> constraint_;
  MaskOracleOptions options_;
  std::vector<std::uint8_t> search_bytes_;
  std::vector<std::uint32_t> special_tokens_;
  std::vector<std::pair<std::uint32_t, std::string>> byte_tokens_;
  CommitBuffers buffers_;
  ConstraintState probe_;
  // Looked up by fingerprint only, so its iteration order never matters.
  absl::flat_hash_map<std::uint64_t, std::vector<Known>> known_;
  MaskOracleCounters counters_;
};

// Whether two maps hold the same lexer states with equal stacks.
using runtime::testing::same_map;
// Mask words with the given tokens set, `words` long.
std::vector<std::uint32_t> mask_of(std::size_t words, const std::vector<std::uint32_t>& tokens);
// The set bits of mask words, ascending.
std::vector<std::uint32_t> tokens_of(const std::vector<std::uint32_t>& words);

}  // namespace kestrix::runtime::dynamic_mask::testing
