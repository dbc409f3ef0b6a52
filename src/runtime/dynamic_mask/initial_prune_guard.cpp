// The blocked output mask of a root's pending terminal triples.
//
// What it computes: for triples (mask state m, source state s, terminal t),
// every vocabulary token whose bytes, read from m, pass through a state that
// matches t. Such a token would complete t again right where the parser said
// it must not be completed next, so the root can never allow it; the guarded
// walk settles those tokens up front instead of carrying the guard through
// them byte by byte.
//
// How: per triple an exact walk of the vocabulary trie from m while every
// state stays "plain" (no epsilon moves, no virtual runtime): a state that
// matches t blocks the whole subtree below the current edge (every token
// there shares the prefix read so far); a state from which t is no longer
// possible abandons its subtree. A match distance per state (fewest bytes to
// a match of t) prunes subtrees too short to reach one. Triples the exact
// walk cannot follow go to the fallback: a proof that no token can match,
// or a walk of the trie with the configuration scanner over the constraint's
// own tokenizer from s, which handles every tokenizer.
//
// Cost: one trie walk per triple, bounded by the tokens whose prefixes keep
// t possible; the result is cached in the vocabulary under the triples'
// (source state, terminal) pairs, so a key is analysed once per vocabulary.
//
// Tricky: the cache key drops the mask states, which is sound because the
// mask state is a function of the source state for one vocabulary. Token ids
// past the requested width are never set: the caller's layout is the bound.
#include "runtime/dynamic_mask/initial_prune_guard.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <string>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/runtime/token_space/possible_matches.h"
#include "runtime/constraint/dynamic_mask_artifacts.h"

namespace kestrix::runtime::dynamic_mask {

namespace {

constexpr std::uint8_t kMatched = 1;
constexpr std::uint8_t kPossible = 2;
constexpr std::uint8_t kPlain = 4;
constexpr std::uint16_t kNoMatchWithin = 0xFFFF;

void set_bit(std::vector<std::uint32_t>& words, std::uint32_t token) {
  const std::size_t w = token / 32;
  if (w < words.size()) words[w] |= std::uint32_t{1} << (token % 32);
}

void block_subtree(const DynamicMaskVocab& vocab, std::uint32_t node, std::vector<std::uint32_t>& words) {
  for (std::uint32_t t : vocab.subtree_original_tokens_of(node)) set_bit(words, t);
}

// The exact analysis of one triple over the walk tokenizer; false when it
// met a state it cannot follow (the triple then takes the fallback).
class TripleAnalysis {
 public:
  TripleAnalysis(const lexer::Tokenizer& tok, std::uint32_t terminal, std::uint32_t horizon)
      : tok_(tok), terminal_(terminal), horizon_(horizon), classes_(tok.num_states(), 0xFF) {}

  // 0 when the state has no class (beyond the lexer).
  std::uint8_t state_class(std::uint32_t s) {
    if (s >= classes_.size()) return 0;
    if (classes_[s] != 0xFF) return classes_[s];
    std::uint8_t c = 0;
    if (tok_.matched_terminal_bitset(s).contains(terminal_)) c |= kMatched;
    if (tok_.possible_future_terminals(s).contains(terminal_)) c |= kPossible;
    if (!tok_.state_has_epsilon_transitions(s) && !tok_.state_is_virtual_runtime(s)) c |= kPlain;
    classes_[s] = c;
    return c;
  }

  // Fewest bytes from s to a state matching the terminal, through states
  // from which it stays possible, up to the horizon; kNoMatchWithin when
  // none; nothing when a non-plain state is met.
  std::optional<std::uint16_t> match_distance(std::uint32_t s) {
    if (auto it = distance_.find(s); it != distance_.end()) return it->second;
    if ((state_class(s) & kPlain) == 0) return std::nullopt;
    absl::flat_hash_set<std::uint32_t> visited{s};
    std::deque<std::pair<std::uint32_t, std::uint32_t>> queue{{s, 0}};
    std::uint16_t answer = kNoMatchWithin;
    while (!queue.empty()) {
      const auto [u, depth] = queue.front();
      queue.pop_front();
      if (depth >= horizon_) continue;
      bool done = false;
      for (int b = 0; b < 256 && !done; ++b) {
        const std::uint32_t v = tok_.get_transition(u, static_cast<std::uint8_t>(b));
        if (v == lexer::kNoTransition) continue;
        const std::uint8_t cv = state_class(v);
        if ((cv & kPlain) == 0) return std::nullopt;
        if (cv & kMatched) {
          answer = static_cast<std::uint16_t>(depth + 1);
          done = true;
        } else if (depth + 1 < horizon_ && (cv & kPossible) && visited.insert(v).second) {
          queue.emplace_back(v, depth + 1);
        }
      }
      if (done) break;
    }
    distance_.emplace(s, answer);
    return answer;
  }

  // The node walk from m; blocked tokens go into `words`.
  bool run(const DynamicMaskVocab& vocab, std::uint32_t m, std::vector<std::uint32_t>& words) {
    const DynamicMaskTrie& trie = *vocab.trie;
    if (trie.nodes.empty()) return true;
    if (!match_distance(m)) return false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{0, m}};
    while (!stack.empty()) {
      const auto [node, start] = stack.back();
      stack.pop_back();
      const auto d = match_distance(start);
      if (!d) return false;
      if (*d == kNoMatchWithin || trie.nodes[node].subtree_max_byte_len < *d) continue;
      for (const DynamicMaskTrieEdge& edge : trie.children(node)) {
        const auto label = trie.label(edge);
        const std::uint32_t reach = trie.nodes[edge.child].subtree_max_byte_len;
        // Tokens below the child are at most `reach` bytes past it, plus the
        // label itself; shorter than the distance, none of them can match.
        if (static_cast<std::uint64_t>(reach) + label.size() < *d) continue;
        std::uint32_t s = start;
        bool follow = true;
        for (std::size_t i = 0; i < label.size() && follow; ++i) {
          const std::uint32_t next = tok_.get_transition(s, label[i]);
          if (next == lexer::kNoTransition) {
            follow = false;
            break;
          }
          s = next;
          const std::uint8_t cls = state_class(s);
          if (cls == 0) return false;
          if (cls & kMatched) {
            block_subtree(vocab, edge.child, words);
            follow = false;
            break;
          }
          if ((cls & kPossible) == 0) {
            follow = false;
            break;
          }
          if ((cls & kPlain) == 0) return false;
          const auto dn = match_distance(s);
          if (!dn) return false;
          const std::uint64_t left = label.size() - i - 1;
          if (*dn == kNoMatchWithin || static_cast<std::uint64_t>(reach) + left < *dn) follow = false;
        }
        if (follow) stack.emplace_back(edge.child, s);
      }
    }
    return true;
  }

 private:
  const lexer::Tokenizer& tok_;
  std::uint32_t terminal_;
  std::uint32_t horizon_;
  std::vector<std::uint8_t> classes_;
  absl::flat_hash_map<std::uint32_t, std::uint16_t> distance_;
};

// The fallback for one (source state, terminal): a trie walk with the
// configuration scanner over the constraint's own tokenizer.
base::Result<void> scan_fallback(const Constraint& c, const DynamicMaskVocab& vocab, std::uint32_t s, std::uint32_t t,
                                 std::vector<std::uint32_t>& words) {
  if (possible_match_original_tokens_definitely_empty(c, s, t) == std::optional<bool>(true)) return {};
  DynamicNfaScanCache scan = DynamicNfaScanCache::new_with_tokenizer(c, c.tokenizer, std::nullopt, true);
  auto start = scan.config_for_raw_start(s);
  if (!start.ok()) return base::err(start.error());
  const DynamicMaskTrie& trie = *vocab.trie;
  if (trie.nodes.empty()) return {};
  const auto matches = [&](std::uint32_t config) {
    const TerminalList m = scan.config_matched_terminals(config);
    return std::find(m.begin(), m.end(), t) != m.end();
  };
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{0, start.value()}};
  while (!stack.empty()) {
    const auto [node, config] = stack.back();
    stack.pop_back();
    for (const DynamicMaskTrieEdge& edge : trie.children(node)) {
      std::uint32_t cur = config;
      bool follow = true;
      for (std::uint8_t byte : trie.label(edge)) {
        auto next = scan.step_config(cur, byte);
        if (!next.ok()) return base::err(next.error());
        if (!next.value() || *next.value() == kDeadConfig) {
          follow = false;
          break;
        }
        cur = *next.value();
        if (matches(cur)) {
          block_subtree(vocab, edge.child, words);
          follow = false;
          break;
        }
      }
      if (follow) stack.emplace_back(edge.child, cur);
    }
  }
  return {};
}

}  // namespace

InitialPruneGuard InitialPruneGuard::new_recursive(const glr::accumulator::TerminalsDisallowed& accumulator) {
  std::vector<PendingTerminalTriple> triples;
  accumulator.for_each_group([&](std::uint32_t s, const glr::accumulator::TerminalSetRef& ts) {
    ts.for_each([&](std::uint32_t t) { triples.push_back({s, s, t}); });
  });
  std::sort(triples.begin(), triples.end());
  triples.erase(std::unique(triples.begin(), triples.end()), triples.end());
  InitialPruneGuard g;
  if (!triples.empty()) g.memories = std::make_shared<const std::vector<PendingTerminalTriple>>(std::move(triples));
  return g;
}

base::Result<SharedU32> InitialPruneGuard::blocked_output_mask(const Constraint& constraint, std::size_t words) const {
  if (!memories) return SharedU32();
  return blocked_output_mask_for_vocab(constraint, *dynamic_mask_vocab_for_runtime(constraint), words);
}

base::Result<SharedU32> InitialPruneGuard::blocked_output_mask_for_vocab(const Constraint& constraint,
                                                                         const DynamicMaskVocab& vocab,
                                                                         std::size_t words) const {
  if (!memories) return SharedU32();
  const bool profile = base::env_present("KESTRIX_PROFILE_DYNAMIC_MASK");
  if (profile) {
    // This build's vocabularies keep no self-loop projections.
    for (const auto& [m, s, t] : *memories) {
      base::DiagLine(base::diag_prefix::kProfile, "pending_guard_self_loop")
          .kv("mask_state", m)
          .kv("source_state", s)
          .kv("terminal", t)
          .kv("projection", "none")
          .to_stderr();
    }
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> key;
  for (const auto& [m, s, t] : *memories) key.emplace_back(s, t);
  std::sort(key.begin(), key.end());
  key.erase(std::unique(key.begin(), key.end()), key.end());
  if (SharedU32 hit = vocab.cached_pending_guard_blocked_mask(key)) return hit;

  std::vector<std::uint32_t> blocked(words, 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> fallback;
  const auto add_fallback = [&](std::uint32_t s, std::uint32_t t) {
    if (std::find(fallback.begin(), fallback.end(), std::make_pair(s, t)) == fallback.end()) fallback.emplace_back(s, t);
  };
  const std::shared_ptr<const lexer::Tokenizer> lexer = vocab.mask_determinized_tokenizer ? vocab.mask_determinized_tokenizer
                                                         : vocab.mask_tokenizer                 ? vocab.mask_tokenizer
                                                                                                : constraint.tokenizer;
  const std::uint32_t horizon = vocab.trie && !vocab.trie->nodes.empty() ? vocab.trie->nodes[0].subtree_max_byte_len : 0;
  for (const auto& [m, s, t] : *memories) {
    if (m >= lexer->num_states() || lexer->state_has_epsilon_transitions(m) || lexer->state_is_virtual_runtime(m)) {
      add_fallback(s, t);
      continue;
    }
    if (!lexer->possible_future_terminals(m).contains(t)) continue;
    // Distances are u16 with 0xFFFF reserved; a longer horizon cannot be
    // measured and takes the fallback.
    if (horizon > 0xFFFE) {
      add_fallback(s, t);
      continue;
    }
    std::vector<std::uint32_t> mine(words, 0);
    TripleAnalysis analysis(*lexer, t, horizon);
    if (!analysis.run(vocab, m, mine)) {
      add_fallback(s, t);
      continue;
    }
    for (std::size_t w = 0; w < words; ++w) blocked[w] |= mine[w];
  }
  for (const auto& [s, t] : fallback) {
    auto r = scan_fallback(constraint, vocab, s, t, blocked);
    if (!r.ok()) return base::err(r.error());
  }
  if (profile) {
    std::string listed = "[";
    for (std::size_t i = 0; i < key.size(); ++i) listed += fmt::format("{}({}, {})", i ? ", " : "", key[i].first, key[i].second);
    listed += "]";
    std::size_t count = 0;
    for (std::uint32_t w : blocked) count += static_cast<std::size_t>(std::popcount(w));
    base::DiagLine(base::diag_prefix::kProfile, "pending_guard_blocked_mask")
        .kv("memories", listed)
        .kv("blocked_tokens", count)
        .to_stderr();
  }
  return vocab.cache_pending_guard_blocked_mask(key, std::move(blocked));
}

}  // namespace kestrix::runtime::dynamic_mask
