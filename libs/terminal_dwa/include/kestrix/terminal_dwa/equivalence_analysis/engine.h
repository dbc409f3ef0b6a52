#pragma once
// The vocabulary token-equivalence engine: partitions token byte strings into
// classes of tokens that give the same outcome, for the lexer, from every
// analysed tokenizer state.
//
// The outcome of a token from a state is what a lexer observes after reading
// the token's bytes from that state: the state it ends in (as the set of groups
// that can still complete from it, or nothing when it died), and for every
// group that completed along the way, the position of its latest completion
// together with how the rest of the token lexes again from the start state
// after it (groups that must not follow the completed ones excluded). Tokens
// are compared through 64-bit signatures folding one observation word per
// state; equal signatures are taken as equal behaviour (see README for the
// residual collision risk).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <utility>
#include <span>
#include <string_view>
#include <vector>

#include "kestrix/terminal_dwa/equivalence_analysis/analysis_dfa.h"
#include "kestrix/terminal_dwa/equivalence_analysis/dfa_cache.h"

namespace kestrix::terminal_dwa::equivalence {

inline constexpr std::uint64_t kSignatureSeed = 0x165667b19e379f9bULL;
inline constexpr std::uint64_t kSignatureMultiplier = 0x9e3779b97f4a7c15ULL;

namespace detail {
// Hashes what a state observes after each completion inside one token: from
// a completion depth q below the token end the rest of the token is lexed
// again from the start state (a suffix run, shared by every state, computed
// once per depth), and its completions lead to deeper nodes. What a node
// observes is narrowed by the groups that may not follow every path into
// it; those paths start at one state's own completions, so node hashes are
// memoised per set of (group, depth) completions and states with different
// completions never mix their restrictions.
class SuffixHasher {
 public:
  void reset(const Dfa& dfa, std::span<const std::uint8_t> token);
  // The word of a state that completed `groups` (ascending) at the depths
  // last_row[g]: H(base, g, node hash of its depth, ...), depth 0 skipped,
  // the token end hashing as 0.
  std::uint64_t dirty_word(std::uint64_t base, std::span<const std::size_t> groups, const std::uint32_t* last_row);

 private:
  struct SuffixRun {
    std::uint32_t end_state = 0xFFFFFFFFu;
    std::vector<std::pair<std::size_t, std::size_t>> edges;  // (group, end depth)
    bool present = false;
  };
  void run_suffix(std::size_t q);
  const std::vector<std::uint64_t>& node_hashes(std::span<const std::size_t> groups, const std::uint32_t* last_row);
  const std::vector<std::uint64_t>& shared_node_hashes(std::span<const std::size_t> groups,
                                                       const std::uint32_t* last_row);

  const Dfa* dfa_ = nullptr;
  std::span<const std::uint8_t> token_;
  std::vector<SuffixRun> runs_;
  std::vector<std::uint32_t> offsets_;
  std::vector<std::size_t> touched_;
  std::vector<std::size_t> dag_;
  std::vector<std::uint8_t> in_dag_;
  std::vector<std::optional<ds::BitSet>> dis_;
  std::vector<std::uint64_t> words_;
  std::vector<std::uint64_t> key_;
  std::map<std::vector<std::uint64_t>, std::vector<std::uint64_t>> memo_;
  bool shared_nodes_ = true;
  std::vector<std::uint8_t> shared_done_;  // per depth: 0 not yet, 2 queued, 1 hashed
  std::vector<std::uint64_t> shared_hashes_;
};
}  // namespace detail

// Reusable per-worker buffers for the per-token path; one scratch serves any
// number of tokens over batches of any size, one token at a time.
class SignatureScratch {
 public:
  SignatureScratch() = default;

 private:
  friend void compute_token_state_observation_words(const Dfa&, std::span<const std::uint8_t>,
                                                    std::span<const std::size_t>, SignatureScratch&,
                                                    std::span<std::uint64_t>);
  std::vector<std::uint32_t> last_match_depth_;  // states x groups, all-ones = never
  std::vector<std::vector<std::size_t>> dirty_groups_;
  std::vector<std::uint32_t> end_states_;
  detail::SuffixHasher suffix_;
};

// Observation word of `token` from each state of `states` (out[i] for
// states[i]); `out` must hold at least states.size() entries.
void compute_token_state_observation_words(const Dfa& dfa, std::span<const std::uint8_t> token,
                                           std::span<const std::size_t> states, SignatureScratch& scratch,
                                           std::span<std::uint64_t> out);

// h = seed; h = h * K + word for every word, modulo 2^64.
std::uint64_t fold_signature(std::span<const std::uint64_t> words);

std::uint64_t token_signature(const Dfa& dfa, std::span<const std::uint8_t> token,
                              std::span<const std::size_t> states, SignatureScratch& scratch);

// Signatures of the tokens `chunk` (ids into `strings`, in lexical byte
// order) over `states`, computed by one walk of the chunk's byte trie: the
// states are stepped once per trie edge, and a change log per depth undoes a
// diverging suffix instead of restarting. Bit-identical to token_signature.
std::vector<std::pair<std::size_t, std::uint64_t>> trie_walk_chunk_signatures(
    const Dfa& dfa, std::span<const std::string_view> strings, std::span<const std::size_t> chunk,
    std::span<const std::size_t> states);

// A start position that is dead before the walk (no transition on the
// shared first byte); allowed only with a one-byte prefix.
inline constexpr std::size_t kDeadStart = ~std::size_t{0};

// What one trie walk did: bytes fed, positions stepped (self-loop skips
// included), positions that died, positions that recorded their first group,
// positions skipped because their state loops to itself without finalizing,
// and tokens finished clean (no group on any position) or dirty.
struct TrieWalkStats {
  std::uint64_t steps = 0;
  std::uint64_t positions_visited = 0;
  std::uint64_t dead_transitions = 0;
  std::uint64_t new_dirty_positions = 0;
  std::uint64_t noop_self_loops = 0;
  std::uint64_t clean_tokens = 0;
  std::uint64_t dirty_tokens = 0;
  TrieWalkStats& operator+=(const TrieWalkStats& o) {
    steps += o.steps;
    positions_visited += o.positions_visited;
    dead_transitions += o.dead_transitions;
    new_dirty_positions += o.new_dirty_positions;
    noop_self_loops += o.noop_self_loops;
    clean_tokens += o.clean_tokens;
    dirty_tokens += o.dirty_tokens;
    return *this;
  }
};

// The walk above with the first `prefix_len` (0 or 1) bytes of every token
// already consumed: `start_states` are where those bytes led (kDeadStart for
// nowhere, with prefix 1 only), and the groups a start state finalizes count
// as completed at depth 1. Every chunk token must be at least `prefix_len`
// long. With prefix 1 and start states t(s) = step(s, first byte) (kDeadStart
// when s is dead or has no transition), a token's signature equals the one
// from the states s.
std::pair<std::vector<std::pair<std::size_t, std::uint64_t>>, TrieWalkStats> trie_walk_chunk_signatures_from_prefix(
    const Dfa& dfa, std::span<const std::string_view> strings, std::span<const std::size_t> chunk,
    std::span<const std::size_t> start_states, std::size_t prefix_len);

// Token ids sorted by their bytes (a proper prefix first), ties by id; the
// identity when the strings already come in that order.
std::vector<std::size_t> lexical_token_order(std::span<const std::string_view> strings);

// Token classes: each class ascending, classes in order of their smallest
// member; every token index lies in exactly one class.
using TokenClasses = std::vector<std::vector<std::size_t>>;

// Classes over reduced token positions back over the original positions:
// original i joins the class of original_to_reduced[i]. Classes nobody maps
// to are dropped; the result is ordered by smallest member again. A reduced
// position at or past `reduced_count`, or one without a class, is an internal
// invariant failure.
TokenClasses expand_vocab_classes(const TokenClasses& classes, std::span<const std::size_t> original_to_reduced,
                                  std::size_t reduced_count);

// The string of each class's smallest member, in class order.
std::vector<std::string_view> representative_tokens_for_vocab_classes(const TokenClasses& classes,
                                                                      std::span<const std::string_view> tokens);

// 1 + the largest group id any state of the view lists; 0 when none does.
inline std::size_t tokenizer_group_count(const TokenizerView& view) { return dfa_num_groups(view.states); }

struct VocabEquivalenceOptions {
  std::optional<std::array<std::uint8_t, 256>> byte_classes;
  std::optional<std::vector<bool>> group_filter;
  // States per signature batch; 0 takes KESTRIX_VOCAB_EQUIV_BATCH_SIZE or the
  // default of default_vocab_batch_size.
  std::size_t batch_size = 0;
  // Compute token signatures as parallel tasks on the pool the call runs in.
  bool parallel = true;
  // The strings' lexical_token_order, when the caller keeps it for its
  // vocabulary (it depends on the strings only); computed per call otherwise.
  // Must list every token once.
  std::shared_ptr<const std::vector<std::size_t>> lexical_order;
  // Try the cheap identity probe first (few tokens, many states, large view).
  bool singleton_probe = true;
  // Analysis DFAs shared with other calls over the same view.
  std::shared_ptr<SharedVocabAnalysisDfaCache> dfa_cache;
  // First-transition factorisation (factor_plan.h): 0 never; 1 when
  // KESTRIX_VOCAB_FIRST_TRANSITION_FACTOR allows it and the walks stay a
  // small share of the full work; any other value always attempts it.
  std::uint8_t first_transition_factor = 1;
  // With a factor plan: given its representative tokens, positions into the
  // initial states that suffice to tell them apart (the caller's own state
  // analysis). Only those states are then analysed, in the returned order,
  // a repeated position once. An empty answer or a position past the initial
  // states is an internal invariant failure.
  std::function<std::vector<std::size_t>(std::span<const std::size_t>)> factor_state_refinement;
  // Stop after the factorisation: its preliminary classes, or one class per
  // token without a plan.
  bool preliminary_only = false;
};

struct VocabEquivalenceResult {
  TokenClasses classes;
  double build_dfa_ms = 0.0;
  // Few strings over a large view: the DFA was built on the states their
  // bytes reach. Many states and strings: the DFA was cut to the states
  // reachable over the strings' byte classes.
  bool view_compacted = false;
  bool dfa_compacted = false;
  std::size_t original_states = 0;   // analysis DFA before cutting
  std::size_t effective_states = 0;  // analysis DFA used
  bool factor_plan_used = false;
  std::size_t preliminary_classes = 0;  // of the factor plan, when used
  TrieWalkStats walk_stats;             // summed over every trie walk of the call
};

// For a handful of tokens (1 to 64) compared from many states (at least 64,
// at least 8192 state-token pairs) of a large view (at least 512 states):
// compares the tokens from the 16 most branching initial states on a small
// view holding only what the tokens reach, and answers the identity
// partition when all signatures differ there (states only ever separate
// tokens). None when it does not apply or some signatures tie.
std::optional<VocabEquivalenceResult> try_pre_dfa_singleton_identity_probe(
    const TokenizerView& view, std::span<const std::string_view> strings, std::span<const std::size_t> initial_states,
    const DisallowedFollows& disallowed_follows, const std::optional<std::vector<bool>>& group_filter, bool profile);

// Classes of `strings` over `initial_states` (indices into `view`). An
// initial state outside the view is an internal invariant failure.
VocabEquivalenceResult find_vocab_equivalence_classes(const TokenizerView& view,
                                                      std::span<const std::string_view> strings,
                                                      std::span<const std::size_t> initial_states,
                                                      const DisallowedFollows& disallowed_follows,
                                                      const VocabEquivalenceOptions& options = {});

}  // namespace kestrix::terminal_dwa::equivalence
