#include "kestrix/terminal_dwa/equivalence_analysis/engine.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <array>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <oneapi/tbb/task_arena.h>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/text.h"
#include "kestrix/base/parallel_map.h"
#include "kestrix/terminal_dwa/equivalence_analysis/batching.h"
#include "kestrix/terminal_dwa/equivalence_analysis/diagnostics.h"
#include "kestrix/terminal_dwa/equivalence_analysis/factor_plan.h"
#include "testing_hooks.h"

namespace kestrix::terminal_dwa::equivalence {

namespace {
constexpr std::uint32_t kNever = 0xFFFFFFFFu;
// Tokens per parallel signature task, run one by one / as one trie walk.
constexpr std::size_t kTokenChunk = 256;
constexpr std::size_t kTrieChunk = 4096;

// KESTRIX_DISABLE_TRIE_WALK: on unless unset or "", "0" or "false" (any
// case, trimmed); read on every call.
// Profile lines are printed when KESTRIX_PROFILE_COMPILE or
// KESTRIX_PROFILE_COMPILE_SUMMARY is present (any value).
bool compile_profile_enabled() {
  return base::env_present("KESTRIX_PROFILE_COMPILE") || base::env_present("KESTRIX_PROFILE_COMPILE_SUMMARY");
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// KESTRIX_VOCAB_DENSE_TRIE_SUFFIX_DAG (read once; on unless "", "0", "no",
// "off" or "false"): without follow restrictions, hash a token's suffix
// nodes once per depth for every state instead of once per set of
// completions.
bool dense_suffix_dag_enabled() {
  if (const int forced = testing_hooks::forced_dense_suffix_dag(); forced >= 0) return forced != 0;
  static const bool on = base::env_once([] {
    return base::env_get("KESTRIX_VOCAB_DENSE_TRIE_SUFFIX_DAG") ? base::env_switch("KESTRIX_VOCAB_DENSE_TRIE_SUFFIX_DAG", true)
                                                               : true;
  });
  return on;
}

// KESTRIX_DISABLE_VOCAB_SPARSE_DIRTY_FINISH (read once, flag rule): finish a
// dirty token by folding the whole row instead of correcting the all-dead
// row at the positions that differ.
bool sparse_dirty_finish_enabled() {
  if (const int forced = testing_hooks::forced_sparse_dirty_finish(); forced >= 0) return forced != 0;
  static const bool disabled = base::env_once([] {
    const auto raw = base::env_get("KESTRIX_DISABLE_VOCAB_SPARSE_DIRTY_FINISH");
    if (!raw) return false;
    const std::string t = base::ascii_lower(base::trim_unicode_whitespace(*raw));
    return !(t.empty() || t == "0" || t == "false");
  });
  return !disabled;
}

bool trie_walk_disabled() {
  const auto raw = base::env_get("KESTRIX_DISABLE_TRIE_WALK");
  if (!raw) return false;
  const std::string t = base::ascii_lower(base::trim_unicode_whitespace(*raw));
  return !(t.empty() || t == "0" || t == "false");
}
}  // namespace

namespace detail {

void SuffixHasher::reset(const Dfa& dfa, std::span<const std::uint8_t> token) {
  dfa_ = &dfa;
  token_ = token;
  const std::size_t m = token.size();
  if (runs_.size() < m + 1) runs_.resize(m + 1);
  for (std::size_t q = 0; q <= m; ++q) runs_[q].present = false;
  if (offsets_.size() < dfa.num_groups) offsets_.resize(dfa.num_groups, kNever);
  memo_.clear();
  shared_nodes_ = dense_suffix_dag_enabled();
  if (!dfa.follows_restricted && shared_nodes_) {
    shared_done_.assign(m + 1, 0);
    if (shared_hashes_.size() < m + 1) shared_hashes_.resize(m + 1);
  }
}

void SuffixHasher::run_suffix(std::size_t q) {
  const Dfa& dfa = *dfa_;
  const std::size_t G = dfa.num_groups;
  const std::size_t m = token_.size();
  auto& node = runs_[q];
  node.present = true;
  touched_.clear();
  std::size_t cur = dfa.start;
  for (auto g : dfa.finalizers[cur]) {
    if (g < G && offsets_[g] == kNever) {
      touched_.push_back(g);
      offsets_[g] = 0;
    }
  }
  bool alive = true;
  for (std::size_t off = 1; off + q <= m; ++off) {
    if (dfa.dead[cur]) {
      alive = false;
      break;
    }
    const std::uint32_t t = dfa.step(cur, token_[q + off - 1]);
    if (t == kNoTransition) {
      alive = false;
      break;
    }
    cur = t;
    for (auto g : dfa.finalizers[t]) {
      if (g >= G) continue;
      if (offsets_[g] == kNever) touched_.push_back(g);
      offsets_[g] = static_cast<std::uint32_t>(off);
    }
  }
  if (alive && dfa.dead[cur]) alive = false;
  node.end_state = alive ? static_cast<std::uint32_t>(cur) : kNoTransition;
  node.edges.clear();
  for (auto g : touched_) {
    if (offsets_[g] >= 1) node.edges.emplace_back(g, q + offsets_[g]);
    offsets_[g] = kNever;
  }
}

const std::vector<std::uint64_t>& SuffixHasher::node_hashes(std::span<const std::size_t> groups,
                                                             const std::uint32_t* last_row) {
  const Dfa& dfa = *dfa_;
  const std::size_t m = token_.size();
  if (!dfa.follows_restricted && shared_nodes_) return shared_node_hashes(groups, last_row);
  key_.clear();
  for (auto g : groups) {
    key_.push_back(g);
    key_.push_back(last_row[g]);
  }
  auto [it, inserted] = memo_.try_emplace(key_);
  if (!inserted) return it->second;
  auto& hashes = it->second;
  hashes.assign(m + 1, 0);
  in_dag_.assign(m + 1, 0);
  dis_.assign(m + 1, std::nullopt);
  dag_.clear();
  for (auto g : groups) {
    const std::size_t d = last_row[g];
    if (d >= m) continue;
    if (dis_[d]) {
      dis_[d]->intersect_with(dfa.disallowed_follows[g]);
    } else {
      dis_[d] = dfa.disallowed_follows[g];
    }
    if (!in_dag_[d]) {
      in_dag_[d] = 1;
      dag_.push_back(d);
    }
  }
  for (std::size_t w = 0; w < dag_.size(); ++w) {
    if (!runs_[dag_[w]].present) run_suffix(dag_[w]);
    for (const auto& [g, e] : runs_[dag_[w]].edges) {
      if (e < m && !in_dag_[e]) {
        in_dag_[e] = 1;
        dag_.push_back(e);
      }
    }
  }
  std::sort(dag_.begin(), dag_.end());
  for (auto q : dag_) {  // parents before children
    const auto* set = dis_[q] ? &*dis_[q] : nullptr;
    for (const auto& [g, e] : runs_[q].edges) {
      if ((set != nullptr && set->get(g)) || e >= m) continue;
      if (dis_[e]) {
        dis_[e]->intersect_with(dfa.disallowed_follows[g]);
      } else {
        dis_[e] = dfa.disallowed_follows[g];
      }
    }
  }
  for (auto q = dag_.rbegin(); q != dag_.rend(); ++q) {  // children before parents
    const auto* set = dis_[*q] ? &*dis_[*q] : nullptr;
    words_.clear();
    words_.push_back(dfa.completion_with_disallowed(runs_[*q].end_state, set));
    for (const auto& [g, e] : runs_[*q].edges) {
      if (set != nullptr && set->get(g)) continue;
      words_.push_back(g);
      words_.push_back(e < m && in_dag_[e] ? hashes[e] : 0);
    }
    hashes[*q] = hashing::word_hash(words_);
  }
  return hashes;
}

// Without follow restrictions a node's hash depends on its depth only (no
// set narrows what it observes), so the nodes of one token are hashed once
// and shared by every state; the values equal those of the general path with
// empty sets.
const std::vector<std::uint64_t>& SuffixHasher::shared_node_hashes(std::span<const std::size_t> groups,
                                                                    const std::uint32_t* last_row) {
  const Dfa& dfa = *dfa_;
  const std::size_t m = token_.size();
  for (auto g : groups) {
    const std::size_t d = last_row[g];
    if (d >= m || shared_done_[d]) continue;
    dag_.clear();
    dag_.push_back(d);
    shared_done_[d] = 2;  // queued
    for (std::size_t w = 0; w < dag_.size(); ++w) {
      if (!runs_[dag_[w]].present) run_suffix(dag_[w]);
      for (const auto& [h, e] : runs_[dag_[w]].edges) {
        if (e < m && !shared_done_[e]) {
          shared_done_[e] = 2;
          dag_.push_back(e);
        }
      }
    }
    // Children lie deeper than their parents: hash the queued depths from
    // the deepest up (a scan of the depths, cheaper than sorting them).
    for (std::size_t q = m; q-- > d;) {
      if (shared_done_[q] != 2) continue;
      words_.clear();
      words_.push_back(dfa.completion_with_disallowed(runs_[q].end_state, nullptr));
      for (const auto& [h, e] : runs_[q].edges) {
        words_.push_back(h);
        words_.push_back(e < m ? shared_hashes_[e] : 0);
      }
      shared_hashes_[q] = hashing::word_hash(words_);
      shared_done_[q] = 1;
    }
  }
  return shared_hashes_;
}

std::uint64_t SuffixHasher::dirty_word(std::uint64_t base_word, std::span<const std::size_t> groups,
                                       const std::uint32_t* last_row) {
  const std::size_t m = token_.size();
  const auto& hashes = node_hashes(groups, last_row);
  words_.clear();
  words_.push_back(base_word);
  for (auto g : groups) {
    const std::uint32_t d = last_row[g];
    if (d != 0 && d != kNever) {
      words_.push_back(g);
      words_.push_back(d < m ? hashes[d] : 0);
    }
  }
  return hashing::word_hash(words_);
}

}  // namespace detail

void compute_token_state_observation_words(const Dfa& dfa, std::span<const std::uint8_t> token,
                                           std::span<const std::size_t> states, SignatureScratch& scratch,
                                           std::span<std::uint64_t> out) {
  const std::size_t n = states.size();
  const std::size_t G = dfa.num_groups;
  const std::size_t m = token.size();
  if (out.size() < n) base::fail_internal_invariant("observation-word output is shorter than the state batch");
  if (m >= kNever) base::fail_internal_invariant("token longer than the depth range of the analysis");
  auto& last = scratch.last_match_depth_;
  if (last.size() < n * G) last.resize(n * G, kNever);
  if (scratch.dirty_groups_.size() < n) scratch.dirty_groups_.resize(n);
  scratch.suffix_.reset(dfa, token);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t cur = states[i];
    if (cur >= dfa.num_states) {
      base::fail_internal_invariant(fmt::format("analysed state {} outside the analysis DFA of {} states", cur,
                                                dfa.num_states));
    }
    auto& dirty = scratch.dirty_groups_[i];
    dirty.clear();
    bool alive = !dfa.dead[cur];
    for (std::size_t v = 1; alive && v <= m; ++v) {
      const std::uint32_t t = dfa.step(cur, token[v - 1]);
      if (t == kNoTransition) {
        alive = false;
        break;
      }
      cur = t;
      for (auto g : dfa.finalizers[t]) {
        if (g >= G) continue;
        auto& d = last[i * G + g];
        if (d == kNever) dirty.push_back(g);
        d = static_cast<std::uint32_t>(v);
      }
      if (dfa.dead[t]) alive = false;
    }
    const std::uint64_t base_word = alive ? dfa.completion[cur] : dfa.dead_completion;
    if (dirty.empty()) {
      out[i] = base_word;
      continue;
    }
    std::sort(dirty.begin(), dirty.end());
    out[i] = scratch.suffix_.dirty_word(base_word, dirty, &last[i * G]);
    for (auto g : dirty) last[i * G + g] = kNever;
    dirty.clear();
  }
}

namespace {

// One walk over a chunk of lexically ordered tokens. Per depth it keeps the
// positions still alive and a log of every change made while stepping that
// depth, so the next token, sharing a prefix of c bytes, only undoes the
// deeper logs and steps its own remaining bytes.
//
// With a prefix of one byte the positions start where the tokens' shared
// first byte class leads (kDeadStart where it leads nowhere): the groups a
// start state finalizes count as completed at depth 1, exactly as stepping
// that byte from the original state would have recorded them, so the words
// equal those of the original states.
class TrieWalker {
 public:
  TrieWalker(const Dfa& dfa, std::span<const std::size_t> starts, std::size_t prefix_len)
      : dfa_(dfa), n_(starts.size()), G_(dfa.num_groups), prefix_(prefix_len) {
    if (prefix_len > 1) base::fail_internal_invariant("trie walk prefix longer than one byte");
    cur_.assign(n_, kDeadState);
    last_.assign(n_ * G_, kNever);
    groups_.assign(n_, {});
    weights_.assign(n_, 1);
    for (std::size_t i = n_; i-- > 1;) weights_[i - 1] = weights_[i] * kSignatureMultiplier;
    std::uint64_t h = kSignatureSeed;
    for (std::size_t i = 0; i < n_; ++i) h = h * kSignatureMultiplier + dfa.dead_completion;
    baseline_ = h;
    live_.emplace_back();
    for (std::size_t i = 0; i < n_; ++i) {
      const std::size_t s = starts[i];
      if (s == kDeadStart && prefix_len == 1) continue;
      if (s >= dfa.num_states) {
        base::fail_internal_invariant(
            fmt::format("analysed state {} outside the analysis DFA of {} states", s, dfa.num_states));
      }
      if (prefix_len == 1) {
        for (auto g : dfa.finalizers[s]) {
          if (g >= G_) continue;
          if (groups_[i].empty()) dirty_.push_back(i);
          groups_[i].push_back(g);
          last_[i * G_ + g] = 1;
        }
      }
      if (dfa.dead[s]) continue;
      cur_[i] = s;
      live_[0].push_back(i);
    }
  }

  std::uint64_t signature(std::span<const std::uint8_t> token) {
    if (token.size() >= kNever) base::fail_internal_invariant("token longer than the depth range of the analysis");
    if (token.size() < prefix_) base::fail_internal_invariant("trie walk token shorter than its prefix");
    const auto suffix = token.subspan(prefix_);
    const std::size_t m = suffix.size();
    std::size_t c = 0;
    while (c < depth_ && c < m && prev_[c] == suffix[c]) ++c;
    backtrack(c);
    for (std::size_t k = depth_; k < m; ++k) step(k, suffix[k]);
    prev_.assign(suffix.begin(), suffix.end());

    std::uint64_t sig = baseline_;
    for (auto i : live_[m]) sig += (dfa_.completion[cur_[i]] - dfa_.dead_completion) * weights_[i];
    if (dirty_.empty()) {
      ++stats_.clean_tokens;
      return sig;
    }
    ++stats_.dirty_tokens;
    suffix_.reset(dfa_, token);
    if (!sparse_finish_) return full_row_signature(m);
    for (auto i : dirty_) {
      const bool alive = cur_[i] != kDeadState;
      const std::uint64_t base_word = alive ? dfa_.completion[cur_[i]] : dfa_.dead_completion;
      const auto& groups = groups_[i];
      std::span<const std::size_t> ascending(groups);
      if (groups.size() > 1 && !std::is_sorted(groups.begin(), groups.end())) {
        sorted_.assign(groups.begin(), groups.end());
        std::sort(sorted_.begin(), sorted_.end());
        ascending = sorted_;
      }
      sig += (suffix_.dirty_word(base_word, ascending, &last_[i * G_]) - base_word) * weights_[i];
    }
    return sig;
  }

  const TrieWalkStats& stats() const { return stats_; }

 private:
  static constexpr std::size_t kDeadState = ~std::size_t{0};

  // The whole row folded position by position: the reference the sparse
  // finisher above must equal.
  std::uint64_t full_row_signature(std::size_t m) {
    row_.assign(n_, dfa_.dead_completion);
    for (auto i : live_[m]) row_[i] = dfa_.completion[cur_[i]];
    for (auto i : dirty_) {
      sorted_.assign(groups_[i].begin(), groups_[i].end());
      std::sort(sorted_.begin(), sorted_.end());
      row_[i] = suffix_.dirty_word(row_[i], sorted_, &last_[i * G_]);
    }
    return fold_signature(row_);
  }
  struct Log {
    std::vector<std::pair<std::size_t, std::size_t>> states;   // (i, previous state)
    std::vector<std::pair<std::size_t, std::uint32_t>> depths;  // (row index, previous depth)
    std::vector<std::size_t> new_groups;                        // states that gained a first completion
    std::size_t new_dirty = 0;                                  // states that became dirty
  };

  void step(std::size_t k, std::uint8_t byte) {
    if (logs_.size() <= k) logs_.resize(k + 1);
    if (live_.size() <= k + 1) live_.resize(k + 2);
    Log& log = logs_[k];
    log.states.clear();
    log.depths.clear();
    log.new_groups.clear();
    log.new_dirty = 0;
    auto& next_live = live_[k + 1];
    next_live.clear();
    const auto depth = static_cast<std::uint32_t>(prefix_ + k + 1);
    const std::size_t cls = dfa_.byte_classes[byte];
    const std::uint32_t* row = dfa_.transitions->data() + cls * dfa_.num_states;
    ++stats_.steps;
    stats_.positions_visited += live_[k].size();
    for (auto i : live_[k]) {
      const std::size_t s = cur_[i];
      const std::uint32_t t = row[s];
      // A state that loops to itself on the byte and finalizes nothing
      // changes nothing: no log entry, nothing to undo.
      if (t == s && dfa_.finalizers[s].empty()) {
        ++stats_.noop_self_loops;
        next_live.push_back(i);
        continue;
      }
      log.states.emplace_back(i, s);
      if (t == kNoTransition) {
        cur_[i] = kDeadState;
        ++stats_.dead_transitions;
        continue;
      }
      cur_[i] = t;
      for (auto g : dfa_.finalizers[t]) {
        if (g >= G_) continue;
        auto& d = last_[i * G_ + g];
        log.depths.emplace_back(i * G_ + g, d);
        if (d == kNever) {
          if (groups_[i].empty()) {
            dirty_.push_back(i);
            ++log.new_dirty;
            ++stats_.new_dirty_positions;
          }
          groups_[i].push_back(g);
          log.new_groups.push_back(i);
        }
        d = depth;
      }
      if (dfa_.dead[t]) {
        cur_[i] = kDeadState;
        ++stats_.dead_transitions;
        continue;
      }
      next_live.push_back(i);
    }
    depth_ = k + 1;
  }

  void backtrack(std::size_t to) {
    while (depth_ > to) {
      Log& log = logs_[depth_ - 1];
      for (auto it = log.depths.rbegin(); it != log.depths.rend(); ++it) last_[it->first] = it->second;
      for (auto it = log.new_groups.rbegin(); it != log.new_groups.rend(); ++it) groups_[*it].pop_back();
      dirty_.resize(dirty_.size() - log.new_dirty);
      for (auto it = log.states.rbegin(); it != log.states.rend(); ++it) cur_[it->first] = it->second;
      --depth_;
    }
  }

  const Dfa& dfa_;
  std::size_t n_;
  std::size_t G_;
  std::size_t prefix_;
  std::vector<std::size_t> cur_;
  std::vector<std::uint32_t> last_;
  std::vector<std::vector<std::size_t>> groups_;  // first-completion order
  std::vector<std::size_t> dirty_;
  std::vector<std::uint64_t> weights_;
  std::uint64_t baseline_ = 0;
  std::vector<std::vector<std::size_t>> live_;  // live_[k]: alive after k bytes past the prefix
  std::vector<Log> logs_;
  std::size_t depth_ = 0;
  std::vector<std::uint8_t> prev_;
  std::vector<std::size_t> sorted_;
  detail::SuffixHasher suffix_;
  TrieWalkStats stats_;
  bool sparse_finish_ = sparse_dirty_finish_enabled();
  std::vector<std::uint64_t> row_;
};

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::vector<std::pair<std::size_t, std::uint64_t>> trie_walk_chunk_signatures(
    const Dfa& dfa, std::span<const std::string_view> strings, std::span<const std::size_t> chunk,
    std::span<const std::size_t> states) {
  return trie_walk_chunk_signatures_from_prefix(dfa, strings, chunk, states, 0).first;
}

std::pair<std::vector<std::pair<std::size_t, std::uint64_t>>, TrieWalkStats> trie_walk_chunk_signatures_from_prefix(
    const Dfa& dfa, std::span<const std::string_view> strings, std::span<const std::size_t> chunk,
    std::span<const std::size_t> start_states, std::size_t prefix_len) {
  TrieWalker walker(dfa, start_states, prefix_len);
  std::vector<std::pair<std::size_t, std::uint64_t>> out;
  out.reserve(chunk.size());
  // Tokens come in byte order, which is scattered in memory: fetch the
  // views and bytes of the next tokens ahead, so their cache misses overlap
  // with the walk instead of stalling it.
  constexpr std::size_t kViewsAhead = 16, kBytesAhead = 8;
  for (std::size_t k = 0; k < chunk.size(); ++k) {
    if (k + kViewsAhead < chunk.size() && chunk[k + kViewsAhead] < strings.size()) {
      __builtin_prefetch(&strings[chunk[k + kViewsAhead]]);
    }
    if (k + kBytesAhead < chunk.size() && chunk[k + kBytesAhead] < strings.size()) {
      __builtin_prefetch(strings[chunk[k + kBytesAhead]].data());
    }
    const std::size_t t = chunk[k];
    if (t >= strings.size()) base::fail_internal_invariant("trie walk token index outside the strings");
    out.emplace_back(t, walker.signature(bytes_of(strings[t])));
  }
  return {std::move(out), walker.stats()};
}

std::vector<std::size_t> lexical_token_order(std::span<const std::string_view> strings) {
  std::vector<std::size_t> order(strings.size());
  // string_view compares its chars as unsigned bytes, a proper prefix first.
  bool sorted = true;
  for (std::size_t t = 1; t < strings.size() && sorted; ++t) sorted = !(strings[t] < strings[t - 1]);
  if (sorted) {
    for (std::size_t t = 0; t < order.size(); ++t) order[t] = t;
    return order;
  }
  std::vector<std::pair<std::string_view, std::size_t>> keyed(strings.size());
  for (std::size_t t = 0; t < strings.size(); ++t) keyed[t] = {strings[t], t};
  std::sort(keyed.begin(), keyed.end());  // ties by index
  for (std::size_t t = 0; t < order.size(); ++t) order[t] = keyed[t].second;
  return order;
}

std::uint64_t fold_signature(std::span<const std::uint64_t> words) {
  std::uint64_t h = kSignatureSeed;
  for (auto w : words) h = h * kSignatureMultiplier + w;
  return h;
}

std::uint64_t token_signature(const Dfa& dfa, std::span<const std::uint8_t> token,
                              std::span<const std::size_t> states, SignatureScratch& scratch) {
  std::vector<std::uint64_t> words(states.size());
  compute_token_state_observation_words(dfa, token, states, scratch, words);
  return fold_signature(words);
}

namespace {
std::string classes_text(const TokenClasses& classes) {
  std::string out = "{";
  for (std::size_t k = 0; k < classes.size(); ++k) out += fmt::format("{}[{}]", k ? ", " : "", fmt::join(classes[k], ", "));
  return out + "}";
}

TokenClasses one_class(std::size_t n) {
  TokenClasses out(1);
  for (std::size_t t = 0; t < n; ++t) out[0].push_back(t);
  return out;
}
}  // namespace

TokenClasses expand_vocab_classes(const TokenClasses& classes, std::span<const std::size_t> original_to_reduced,
                                  std::size_t reduced_count) {
  constexpr std::size_t kNone = ~std::size_t{0};
  std::vector<std::size_t> class_of(reduced_count, kNone);
  for (std::size_t j = 0; j < classes.size(); ++j) {
    for (auto r : classes[j]) {
      if (r >= reduced_count) {
        base::fail_internal_invariant(fmt::format("reduced token {} outside {} reduced tokens", r, reduced_count));
      }
      class_of[r] = j;
    }
  }
  TokenClasses out(classes.size());
  for (std::size_t i = 0; i < original_to_reduced.size(); ++i) {
    const std::size_t r = original_to_reduced[i];
    if (r >= reduced_count || class_of[r] == kNone) {
      base::fail_internal_invariant(fmt::format("original token {} maps to reduced token {} without a class", i, r));
    }
    out[class_of[r]].push_back(i);
  }
  std::erase_if(out, [](const auto& c) { return c.empty(); });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string_view> representative_tokens_for_vocab_classes(const TokenClasses& classes,
                                                                      std::span<const std::string_view> tokens) {
  std::vector<std::string_view> out;
  out.reserve(classes.size());
  for (const auto& c : classes) {
    if (c.empty() || c.front() >= tokens.size()) {
      base::fail_internal_invariant("vocabulary class without a valid representative");
    }
    out.push_back(tokens[c.front()]);
  }
  return out;
}


std::optional<VocabEquivalenceResult> try_pre_dfa_singleton_identity_probe(
    const TokenizerView& view, std::span<const std::string_view> strings, std::span<const std::size_t> initial_states,
    const DisallowedFollows& disallowed_follows, const std::optional<std::vector<bool>>& group_filter, bool profile) {
  const std::size_t n = strings.size();
  const std::size_t m = initial_states.size();
  const bool pairs_enough = n != 0 && (m > std::numeric_limits<std::size_t>::max() / n || n * m >= 8192);
  if (n < 1 || n > 64 || m < 64 || !pairs_enough || view.num_states() < 512) return std::nullopt;
  const auto entry = std::chrono::steady_clock::now();
  const auto& table = *view.flat_trans;
  auto at = [&](std::size_t s, std::uint8_t b) {
    const std::size_t index = s * 256 + b;
    if (index >= table.size()) base::fail_internal_invariant("identity probe: transition index out of range");
    return table[index];
  };
  std::array<bool, 256> used{};
  for (auto str : strings)
    for (unsigned char c : str) used[c] = true;
  // Probe states: the 16 initial states with the most distinct targets over
  // the tokens' bytes.
  std::vector<std::pair<std::size_t, std::size_t>> keyed;
  std::vector<std::uint32_t> row;
  for (auto s : initial_states) {
    row.clear();
    for (int b = 0; b < 256; ++b)
      if (used[b]) row.push_back(at(s, static_cast<std::uint8_t>(b)));
    std::sort(row.begin(), row.end());
    keyed.emplace_back(static_cast<std::size_t>(std::unique(row.begin(), row.end()) - row.begin()), s);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<std::size_t> probe;
  for (std::size_t k = 0; k < std::min<std::size_t>(16, keyed.size()); ++k) probe.push_back(keyed[k].second);
  const double state_order_ms = ms_since(entry);
  auto phase = std::chrono::steady_clock::now();

  // The small view: states the tokens reach from the probe states, and the
  // token suffixes from the start state, with only the bytes walked.
  const std::size_t N = view.num_states();
  std::vector<std::uint8_t> visited(N, 0);
  std::vector<std::size_t> visited_list;
  std::unordered_map<std::size_t, std::array<std::uint64_t, 4>> bytes_out;
  auto visit = [&](std::size_t s) {
    if (s >= N) base::fail_internal_invariant("identity probe: transition target out of range");
    if (!visited[s]) {
      visited[s] = 1;
      visited_list.push_back(s);
    }
  };
  auto walk = [&](std::size_t s, std::string_view bytes) {
    for (unsigned char b : bytes) {
      bytes_out[s][b / 64] |= std::uint64_t{1} << (b % 64);
      const std::uint32_t t = at(s, b);
      if (t == kNoTransition) return;
      visit(t);
      s = t;
    }
  };
  visit(view.start);
  for (auto p : probe) {
    visit(p);
    for (auto str : strings) walk(p, str);
    for (auto str : strings)
      for (std::size_t j = 0; j < str.size(); ++j) walk(view.start, str.substr(j));
  }
  std::sort(visited_list.begin(), visited_list.end());
  std::vector<std::uint32_t> finite_of(N, kNoTransition);
  for (std::size_t k = 0; k < visited_list.size(); ++k) finite_of[visited_list[k]] = static_cast<std::uint32_t>(k);
  TokenizerView small;
  std::vector<std::uint32_t> small_table(visited_list.size() * 256, kNoTransition);
  for (std::size_t k = 0; k < visited_list.size(); ++k) {
    const std::size_t s = visited_list[k];
    small.states.push_back(view.states[s]);
    const auto it = bytes_out.find(s);
    if (it == bytes_out.end()) continue;
    for (std::size_t b = 0; b < 256; ++b) {
      if (((it->second[b / 64] >> (b % 64)) & 1) == 0) continue;
      const std::uint32_t t = at(s, static_cast<std::uint8_t>(b));
      if (t != kNoTransition) small_table[k * 256 + b] = finite_of[t];
    }
  }
  small.flat_trans = std::make_shared<const std::vector<std::uint32_t>>(std::move(small_table));
  small.start = finite_of[view.start];
  std::vector<std::size_t> probe_states;
  for (auto p : probe) probe_states.push_back(finite_of[p]);
  const double view_ms = ms_since(phase);

  phase = std::chrono::steady_clock::now();
  const Dfa dfa = build_dfa_with_group_filter(small, disallowed_follows, std::nullopt, group_filter);
  const double build_dfa_ms = ms_since(phase);
  phase = std::chrono::steady_clock::now();
  SignatureScratch scratch;
  std::unordered_set<std::uint64_t> seen;
  seen.reserve(n);
  bool distinct = true;
  for (auto str : strings) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(str.data());
    if (!seen.insert(token_signature(dfa, {p, str.size()}, probe_states, scratch)).second) {
      distinct = false;
      break;
    }
  }
  if (profile) {
    std::fputs(fmt::format("[kestrix/profile][vocab_identity_probe] strings={} probe_states={} finite_states={} "
                           "distinct={} state_order_ms={:.3f} view_ms={:.3f} build_dfa_ms={:.3f} signature_ms={:.3f} "
                           "total_ms={:.3f}\n",
                           n, probe.size(), visited_list.size(), distinct, state_order_ms, view_ms, build_dfa_ms,
                           ms_since(phase), ms_since(entry))
                   .c_str(),
               stderr);
  }
  if (!distinct) return std::nullopt;
  TokenClasses classes(n);
  for (std::size_t t = 0; t < n; ++t) classes[t] = {t};
  VocabEquivalenceResult r;
  r.classes = std::move(classes);
  r.build_dfa_ms = build_dfa_ms;
  return r;
}

namespace {

struct ByteSet {
  std::array<bool, 256> bytes{};
  bool any = false;
};

ByteSet bytes_in(std::span<const std::string_view> strings) {
  ByteSet out;
  for (auto str : strings) {
    for (unsigned char c : str) {
      out.bytes[c] = true;
      out.any = true;
    }
  }
  return out;
}

// Few strings over a large view: only the states the strings' own bytes reach
// from the start and the analysed states matter, so the analysis DFA is
// built on those. None when more than 85% of the states would remain.
std::optional<std::pair<TokenizerView, std::vector<std::size_t>>> compact_view_for_strings(
    const TokenizerView& view, std::span<const std::string_view> strings, std::span<const std::size_t> initial) {
  const ByteSet used = bytes_in(strings);
  if (!used.any) return std::nullopt;
  const std::size_t N = view.num_states();
  std::vector<std::uint8_t> seen(N, 0);
  std::vector<std::size_t> queue;
  auto root = [&](std::size_t s) {
    if (!seen[s]) {
      seen[s] = 1;
      queue.push_back(s);
    }
  };
  root(view.start);
  for (auto s : initial) root(s);
  for (std::size_t q = 0; q < queue.size(); ++q) {
    for (std::size_t b = 0; b < 256; ++b) {
      if (!used.bytes[b]) continue;
      const std::uint32_t t = view.next(queue[q], static_cast<std::uint8_t>(b));
      if (t != kNoTransition && !seen[t]) {
        seen[t] = 1;
        queue.push_back(t);
      }
    }
  }
  if (static_cast<double>(queue.size()) / static_cast<double>(N) > 0.85) return std::nullopt;
  std::vector<std::uint32_t> new_id(N, kNoTransition);
  std::size_t k = 0;
  for (std::size_t s = 0; s < N; ++s)
    if (seen[s]) new_id[s] = static_cast<std::uint32_t>(k++);
  TokenizerView out;
  std::vector<std::uint32_t> table(k * 256, kNoTransition);
  for (std::size_t s = 0; s < N; ++s) {
    if (!seen[s]) continue;
    out.states.push_back(view.states[s]);
    for (std::size_t b = 0; b < 256; ++b) {
      if (!used.bytes[b]) continue;
      const std::uint32_t t = view.next(s, static_cast<std::uint8_t>(b));
      if (t != kNoTransition) table[new_id[s] * 256 + b] = new_id[t];
    }
  }
  out.flat_trans = std::make_shared<const std::vector<std::uint32_t>>(std::move(table));
  out.start = new_id[view.start];
  std::vector<std::size_t> translated;
  for (auto s : initial) translated.push_back(new_id[s]);
  return std::pair{std::move(out), std::move(translated)};
}

// Many analysed states and many strings: keep the states reachable from the
// analysed states (and from the start, where suffixes are lexed again) over
// the byte classes the strings use. None when more than 85% would remain.
std::optional<std::pair<Dfa, std::vector<std::size_t>>> compact_dfa_for_states(
    const Dfa& dfa, std::span<const std::string_view> strings, std::span<const std::size_t> initial) {
  const ByteSet used = bytes_in(strings);
  std::vector<std::size_t> classes;
  for (std::size_t c = 0; c < dfa.num_classes; ++c) {
    for (std::size_t b = 0; b < 256; ++b) {
      if (used.bytes[b] && dfa.byte_classes[b] == c) {
        classes.push_back(c);
        break;
      }
    }
  }
  const std::size_t N = dfa.num_states;
  std::vector<std::uint8_t> seen(N, 0);
  std::vector<std::size_t> queue;
  auto root = [&](std::size_t s) {
    if (s < N && !seen[s]) {
      seen[s] = 1;
      queue.push_back(s);
    }
  };
  for (auto s : initial) root(s);
  root(dfa.start);
  for (std::size_t q = 0; q < queue.size(); ++q) {
    for (auto c : classes) {
      const std::uint32_t t = (*dfa.transitions)[c * N + queue[q]];
      if (t != kNoTransition && !seen[t]) {
        seen[t] = 1;
        queue.push_back(t);
      }
    }
  }
  if (static_cast<double>(queue.size()) / static_cast<double>(N) > 0.85) return std::nullopt;
  std::vector<std::uint32_t> new_id(N, kNoTransition);
  std::vector<std::size_t> old_of;
  for (std::size_t s = 0; s < N; ++s) {
    if (seen[s]) {
      new_id[s] = static_cast<std::uint32_t>(old_of.size());
      old_of.push_back(s);
    }
  }
  const std::size_t k = old_of.size();
  Dfa out;
  out.num_states = k;
  out.num_classes = dfa.num_classes;
  out.byte_classes = dfa.byte_classes;
  out.num_groups = dfa.num_groups;
  out.dead_completion = dfa.dead_completion;
  out.disallowed_follows = dfa.disallowed_follows;
  out.follows_restricted = dfa.follows_restricted;
  out.start = new_id[dfa.start];
  std::vector<std::uint32_t> trans(dfa.num_classes * k, kNoTransition);
  for (std::size_t c = 0; c < dfa.num_classes; ++c) {
    for (std::size_t i = 0; i < k; ++i) {
      const std::uint32_t t = (*dfa.transitions)[c * N + old_of[i]];
      if (t != kNoTransition && new_id[t] != kNoTransition) trans[c * k + i] = new_id[t];
    }
  }
  out.transitions = std::make_shared<const std::vector<std::uint32_t>>(std::move(trans));
  for (auto s : old_of) {
    out.finalizers.push_back(dfa.finalizers[s]);
    out.futures.push_back(dfa.futures[s]);
    out.dead.push_back(dfa.dead[s]);
    out.completion.push_back(dfa.completion[s]);
    out.self_loops.push_back(dfa.self_loops[s]);
  }
  std::vector<std::size_t> translated;
  for (auto s : initial) translated.push_back(new_id[s]);
  return std::pair{std::move(out), std::move(translated)};
}

}  // namespace

VocabEquivalenceResult find_vocab_equivalence_classes(const TokenizerView& view,
                                                      std::span<const std::string_view> strings,
                                                      std::span<const std::size_t> initial_states,
                                                      const DisallowedFollows& disallowed_follows,
                                                      const VocabEquivalenceOptions& options) {
  const std::size_t n = strings.size();
  for (std::size_t p = 0; p < initial_states.size(); ++p) {
    const std::size_t s = initial_states[p];
    if (s >= view.num_states()) {
      base::fail_internal_invariant(fmt::format(
          "vocabulary-equivalence input state is outside the analysis-view domain: position={} state={} "
          "state_count={} sentinel={} token_count={}",
          p, s, view.num_states(), s == 0xFFFFFFFFull, n));
    }
  }
  const bool profile = compile_profile_enabled();
  if (options.singleton_probe) {
    if (auto answer = try_pre_dfa_singleton_identity_probe(view, strings, initial_states, disallowed_follows,
                                                           options.group_filter, profile)) {
      return std::move(*answer);
    }
  }
  const auto entry = std::chrono::steady_clock::now();
  const auto build_start = entry;
  std::shared_ptr<const Dfa> dfa_holder;
  std::vector<std::size_t> translated(initial_states.begin(), initial_states.end());
  std::optional<std::pair<TokenizerView, std::vector<std::size_t>>> compact_view;
  if (!options.dfa_cache && !options.group_filter && n >= 1 && n <= 16 && view.num_states() >= 512) {
    compact_view = compact_view_for_strings(view, strings, initial_states);
  }
  const TokenizerView& analysed = compact_view ? compact_view->first : view;
  if (compact_view) translated = compact_view->second;
  auto build = [&] {
    return std::make_shared<const Dfa>(build_dfa_with_group_filter(
        analysed, disallowed_follows, compact_view ? std::nullopt : options.byte_classes, options.group_filter));
  };
  if (options.dfa_cache) {
    dfa_holder = options.dfa_cache->get_or_build(
        AnalysisDfaCacheKey::for_analysis_view(view, options.group_filter, disallowed_follows), build);
  } else {
    dfa_holder = build();
  }
  const double build_dfa_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - build_start).count();
  const std::size_t original_states = dfa_holder->num_states;
  const std::size_t m_states = initial_states.size();
  if (m_states >= 500 && n != 0 && (m_states > std::numeric_limits<std::size_t>::max() / n || m_states * n >= 10000000)) {
    if (auto compact = compact_dfa_for_states(*dfa_holder, strings, translated)) {
      dfa_holder = std::make_shared<const Dfa>(std::move(compact->first));
      translated = std::move(compact->second);
    }
  }
  const Dfa& dfa = *dfa_holder;
  const bool dfa_compacted = dfa.num_states != original_states;
  for (std::size_t p = 0; p < translated.size(); ++p) {
    if (translated[p] >= dfa.num_states) {
      base::fail_internal_invariant(fmt::format(
          "vocabulary-equivalence state remapping produced an invalid compact-DFA coordinate: position={} state={} "
          "compact_state_count={} source_state_count={} compacted={} sentinel={} token_count={}",
          p, translated[p], dfa.num_states, original_states, dfa_compacted, translated[p] == 0xFFFFFFFFull, n));
    }
  }
  auto finish = [&](TokenClasses classes) {
    VocabEquivalenceResult r;
    r.classes = std::move(classes);
    r.build_dfa_ms = build_dfa_ms;
    r.view_compacted = compact_view.has_value();
    r.dfa_compacted = dfa_compacted;
    r.original_states = original_states;
    r.effective_states = dfa.num_states;
    return r;
  };
  if (n == 0 || initial_states.empty()) return finish(one_class(n));
  // From a state with no group left to complete, every token has the same
  // outcome.
  if (std::all_of(translated.begin(), translated.end(), [&](std::size_t s) { return dfa.dead[s] != 0; })) {
    if (profile) {
      std::fputs(fmt::format("[kestrix/profile][vocab_equiv] strings={} initial_states={} batches=0 used_trie_walk=false "
                             "active_final={} original_states={} effective_states={} compacted={} build_dfa_ms={:.3f} "
                             "total_ms={:.3f}\n",
                             n, initial_states.size(), n, original_states, dfa.num_states, dfa_compacted, build_dfa_ms, ms_since(entry))
                     .c_str(),
                 stderr);
    }
    return finish(one_class(n));
  }

  // The factorisation is tried when the mode asks for it; the lexical order
  // serves it and every trie walk.
  const std::uint8_t mode = options.first_transition_factor;
  const bool attempt = mode == 0 ? false : (mode == 1 ? first_transition_factor_enabled() : true);
  const bool trie_allowed = !trie_walk_disabled();
  auto phase = std::chrono::steady_clock::now();
  std::vector<std::size_t> own_order;
  const bool need_order = attempt || (n >= 256 && trie_allowed);
  if (need_order && options.lexical_order && options.lexical_order->size() != n) {
    base::fail_internal_invariant(fmt::format("lexical token order lists {} tokens for {} strings",
                                              options.lexical_order->size(), n));
  }
  if (need_order && !options.lexical_order) own_order = lexical_token_order(strings);
  const std::vector<std::size_t>& order = options.lexical_order ? *options.lexical_order : own_order;
  double sort_tokens_ms = ms_since(phase);

  TrieWalkStats walk_stats;
  std::optional<FirstTransitionFactorPlan> plan;
  double signature_ms = 0.0;
  if (attempt) {
    phase = std::chrono::steady_clock::now();
    plan = try_first_transition_factor_plan(dfa, strings, translated, &order, profile, mode);
    const double attempt_ms = ms_since(phase);
    signature_ms = attempt_ms;
    if (plan) walk_stats += plan->stats;
    if (profile) {
      std::fputs(fmt::format("[kestrix/profile][vocab_first_transition_factor_attempt] strings={} initial_states={} "
                             "selected={} total_ms={:.3f}\n",
                             n, initial_states.size(), plan.has_value(), attempt_ms)
                     .c_str(),
                 stderr);
      if (plan) {
        const double f = static_cast<double>(plan->full_state_token_pairs);
        const double pct =
            plan->full_state_token_pairs == 0 ? 1.0 : (1.0 - static_cast<double>(plan->preliminary_state_token_pairs) / f) * 100.0;
        std::fputs(fmt::format("[kestrix/profile][vocab_first_transition_factor] strings={} initial_states={} "
                               "semantic_buckets={} factored_buckets={} parallel_buckets={} min_bucket_tokens={} "
                               "source_state_buckets_before={} source_state_buckets_after={} full_state_token_pairs={} "
                               "preliminary_state_token_pairs={} work_reduction_pct={:.2f} preliminary_classes={} "
                               "representative_tokens={} setup_ms={:.3f} signature_cpu_ms={:.3f} grouping_cpu_ms={:.3f} "
                               "wall_ms={:.3f}\n",
                               n, initial_states.size(), plan->semantic_buckets, plan->factored_buckets,
                               plan->parallel_buckets, plan->min_bucket_tokens, plan->source_state_buckets_before,
                               plan->source_state_buckets_after, plan->full_state_token_pairs,
                               plan->preliminary_state_token_pairs, pct, plan->preliminary_classes,
                               plan->representatives.size(), plan->setup_ms, plan->signature_cpu_ms,
                               plan->grouping_cpu_ms, attempt_ms)
                       .c_str(),
                   stderr);
      }
    }
  }
  if (options.preliminary_only) {
    if (plan) return finish(plan->classes);
    TokenClasses singles(n);
    for (std::size_t t = 0; t < n; ++t) singles[t] = {t};
    return finish(std::move(singles));
  }

  // With a plan, the caller may name the states that suffice to tell the
  // representatives apart.
  std::vector<std::size_t> analysed_states = translated;
  if (plan && options.factor_state_refinement) {
    const std::vector<std::size_t> positions = options.factor_state_refinement(plan->representatives);
    if (positions.empty()) base::fail_internal_invariant("factor state refinement returned no authority states");
    std::vector<std::uint8_t> taken(translated.size(), 0);
    analysed_states.clear();
    for (auto p : positions) {
      if (p >= translated.size()) {
        base::fail_internal_invariant(
            fmt::format("factor state authority position {} exceeds input state count {}", p, translated.size()));
      }
      if (taken[p]) continue;
      taken[p] = 1;
      analysed_states.push_back(translated[p]);
    }
    if (profile) {
      std::fputs(fmt::format("[kestrix/profile][vocab_factor_state_refinement] selected=true input_states={} "
                             "authority_states={} preliminary_tokens={}\n",
                             initial_states.size(), analysed_states.size(), plan->representatives.size())
                     .c_str(),
                 stderr);
    }
  }
  std::vector<std::size_t> tokens;
  if (plan) {
    tokens = plan->representatives;
  } else {
    tokens.resize(n);
    for (std::size_t t = 0; t < n; ++t) tokens[t] = t;
  }
  const std::size_t effective = tokens.size();

  phase = std::chrono::steady_clock::now();
  std::vector<std::size_t> states = analysed_states;
  if (diversity_state_order_enabled()) states = states_by_transition_diversity(dfa, states);
  const double state_order_ms = ms_since(phase);
  std::size_t batch = options.batch_size;
  if (batch == 0) batch = vocab_batch_size_override().value_or(0);
  if (batch == 0) batch = default_vocab_batch_size(states.size(), dfa.num_groups, effective);
  const std::size_t work_max = vocab_sequential_trie_work_max();
  auto saturating_mul = [](std::size_t a, std::size_t b) {
    return a != 0 && b > std::numeric_limits<std::size_t>::max() / a ? std::numeric_limits<std::size_t>::max() : a * b;
  };
  bool final_single_batch = false;
  if (options.batch_size == 0 && plan && first_transition_factor_final_single_batch_enabled() &&
      work_max >= saturating_mul(states.size(), effective)) {
    batch = states.size();
    final_single_batch = true;
    if (auto forced = vocab_batch_size_override()) batch = *forced;
  }
  batch = std::max<std::size_t>(batch, 1);
  // Few tokens over many states: a first batch of the 16 most branching
  // states usually settles them all.
  const bool small_first_batch = effective < 65 && states.size() >= 17 && batch >= 17;
  const std::size_t pool_threads = static_cast<std::size_t>(std::max(1, oneapi::tbb::this_task_arena::max_concurrency()));

  std::vector<std::uint32_t> class_of(n, 0);
  std::size_t class_count = 1;
  std::vector<std::uint64_t> signatures(n);
  // Tokens alone in their class are settled and leave the later batches.
  std::vector<std::size_t> active = tokens;
  std::vector<bool> is_active(n, false);
  for (auto t : tokens) is_active[t] = true;
  double refinement_ms = 0.0;
  std::size_t batches = 0;
  std::size_t sequential_trie_batches = 0;
  bool used_trie = false;

  // Parallel state batches: every range of P states walks all tokens at
  // once, and the range signatures combine into the signature over all
  // states (the fold is polynomial: h(all) = K^len * (h(before) - seed) +
  // h(range)), so the classes equal those of the sequential batches.
  const auto parallel_states = vocab_parallel_state_batch_size();
  if (parallel_states && !plan && n >= 256 && trie_allowed && pool_threads >= 2 && *parallel_states < states.size() &&
      options.parallel) {
    const std::size_t P = *parallel_states;
    const std::size_t ranges = (states.size() + P - 1) / P;
    phase = std::chrono::steady_clock::now();
    const auto parts = base::parallel_map(ranges, true, [&](std::size_t r) {
      const std::span<const std::size_t> range(states.data() + r * P, std::min(P, states.size() - r * P));
      return trie_walk_chunk_signatures_from_prefix(dfa, strings, order, range, 0);
    });
    std::vector<std::uint64_t> combined(n, kSignatureSeed);
    for (std::size_t r = 0; r < ranges; ++r) {
      const std::size_t len = std::min(P, states.size() - r * P);
      std::uint64_t k_pow = 1;
      for (std::size_t i = 0; i < len; ++i) k_pow *= kSignatureMultiplier;
      for (const auto& [t, h] : parts[r].first) combined[t] = k_pow * (combined[t] - kSignatureSeed) + h;
      walk_stats += parts[r].second;
    }
    signature_ms += ms_since(phase);
    phase = std::chrono::steady_clock::now();
    std::unordered_map<std::uint64_t, std::uint32_t> id_of;
    id_of.reserve(n);
    for (std::size_t t = 0; t < n; ++t) {
      auto [it, inserted] = id_of.try_emplace(combined[t], static_cast<std::uint32_t>(id_of.size()));
      class_of[t] = it->second;
    }
    class_count = std::max<std::size_t>(1, id_of.size());
    active.clear();
    batches += ranges;
    sequential_trie_batches += ranges;
    used_trie = true;
    refinement_ms += ms_since(phase);
    if (profile) {
      std::fputs(fmt::format("[kestrix/profile][vocab_parallel_state_batches] states={} tokens={} batch_size={} "
                             "batches={} singleton_probe=false signature_wall_ms={:.3f} refinement_ms={:.3f} classes={}\n",
                             states.size(), n, P, ranges, signature_ms, refinement_ms, id_of.size())
                     .c_str(),
                 stderr);
    }
  }
  for (std::size_t first = 0; first < states.size() && !active.empty();) {
    const std::size_t want = (batches == 0 && small_first_batch) ? 16 : batch;
    const std::span<const std::size_t> batch_states(states.data() + first, std::min(want, states.size() - first));
    first += batch_states.size();
    ++batches;
    phase = std::chrono::steady_clock::now();
    // From 256 active tokens on, signatures come from walks of the token trie
    // in lexical order (unless KESTRIX_DISABLE_TRIE_WALK is on); each chunk of
    // the order is one walk. Below that, tokens are run one by one.
    const bool trie = active.size() >= 256 && trie_allowed;
    used_trie = used_trie || trie;
    const std::vector<std::size_t> walk_order =
        trie ? active_indices_in_lexical_order(order, is_active) : std::vector<std::size_t>{};
    const std::vector<std::size_t>& ids = trie ? walk_order : active;
    // A batch of every state whose work fits the limit is one walk.
    const bool sequential = trie && batch >= states.size() && work_max != 0 &&
                            work_max >= saturating_mul(batch_states.size(), active.size());
    sequential_trie_batches += sequential ? 1 : 0;
    const std::size_t chunk_size = trie ? (sequential ? std::max<std::size_t>(ids.size(), 1) : kTrieChunk) : kTokenChunk;
    const std::size_t chunks = (ids.size() + chunk_size - 1) / chunk_size;
    // Chunks run as parallel tasks, each with its own buffers; every
    // signature lands at its token's index.
    const auto chunk_stats = base::parallel_map(chunks, options.parallel && chunks > 1, [&](std::size_t chunk) {
      const std::size_t lo = chunk * chunk_size;
      const std::size_t hi = std::min(ids.size(), lo + chunk_size);
      const std::span<const std::size_t> part(ids.data() + lo, hi - lo);
      if (trie) {
        auto [pairs, stats] = trie_walk_chunk_signatures_from_prefix(dfa, strings, part, batch_states, 0);
        for (const auto& [t, sig] : pairs) signatures[t] = sig;
        return stats;
      }
      SignatureScratch scratch;
      std::vector<std::uint64_t> words(batch_states.size());
      for (auto t : part) {
        compute_token_state_observation_words(dfa, bytes_of(strings[t]), batch_states, scratch, words);
        signatures[t] = fold_signature(words);
      }
      return TrieWalkStats{};
    });
    for (const auto& st : chunk_stats) walk_stats += st;
    signature_ms += ms_since(phase);
    phase = std::chrono::steady_clock::now();
    // Refine the active tokens on (class, signature), in token order: the
    // first group of an old class keeps its id, later ones get fresh ids, so
    // the numbering never depends on hashing.
    struct Key {
      std::uint32_t cls;
      std::uint64_t sig;
      bool operator==(const Key&) const = default;
    };
    struct KeyHash {
      std::size_t operator()(const Key& k) const {
        return static_cast<std::size_t>(k.sig ^ (static_cast<std::uint64_t>(k.cls) * kSignatureMultiplier));
      }
    };
    std::unordered_map<Key, std::pair<std::uint32_t, std::uint32_t>, KeyHash> groups;  // -> (id, members)
    std::unordered_map<std::uint32_t, bool> class_kept;
    groups.reserve(active.size());
    for (auto t : active) {
      auto [it, inserted] = groups.try_emplace(Key{class_of[t], signatures[t]}, 0u, 0u);
      if (inserted) {
        auto [kept, first_group] = class_kept.try_emplace(class_of[t], true);
        it->second.first = first_group ? class_of[t] : static_cast<std::uint32_t>(class_count++);
      }
      ++it->second.second;
    }
    std::vector<std::size_t> still_active;
    for (auto t : active) {
      const auto& g = groups.find(Key{class_of[t], signatures[t]})->second;
      class_of[t] = g.first;
      if (g.second >= 2) {
        still_active.push_back(t);
      } else {
        is_active[t] = false;
      }
    }
    active = std::move(still_active);
    refinement_ms += ms_since(phase);
  }

  // Final groups: the analysed tokens by class; with a plan each
  // representative stands for its whole preliminary class.
  phase = std::chrono::steady_clock::now();
  std::vector<std::size_t> bucket_of(class_count, ~std::size_t{0});
  TokenClasses classes;
  for (auto t : tokens) {
    auto& b = bucket_of[class_of[t]];
    if (b == ~std::size_t{0}) {
      b = classes.size();
      classes.emplace_back();
    }
    if (plan) {
      const auto& members = plan->classes[plan->representative_class[t]];
      classes[b].insert(classes[b].end(), members.begin(), members.end());
    } else {
      classes[b].push_back(t);
    }
  }
  for (auto& c : classes) std::sort(c.begin(), c.end());
  // Classes come in order of their smallest member.
  std::sort(classes.begin(), classes.end());
  const double final_groups_ms = ms_since(phase);

  // Diagnostics on request; they print and change nothing.
  const auto verify_pair = vocab_verify_token_pair_override();
  const bool pairs_from_classes = vocab_verify_token_pair_from_final_classes_enabled();
  if (verify_pair || pairs_from_classes) {
    std::vector<std::size_t> caller_of(dfa.num_states, ~std::size_t{0});
    for (std::size_t p = 0; p < translated.size(); ++p) caller_of[translated[p]] = initial_states[p];
    std::vector<std::size_t> reported;
    for (auto st : states) reported.push_back(caller_of[st]);
    if (verify_pair) log_vocab_pair_verification(dfa, strings, verify_pair->first, verify_pair->second, states, reported, batch);
    if (pairs_from_classes) {
      const auto shared = std::find_if(classes.begin(), classes.end(), [](const auto& c) { return c.size() >= 2; });
      if (shared != classes.end()) log_vocab_pair_verification(dfa, strings, (*shared)[0], (*shared)[1], states, reported, batch);
      if (classes.size() >= 2) log_vocab_pair_verification(dfa, strings, classes[0][0], classes[1][0], states, reported, batch);
    }
  }
  if (vocab_row_cert_diag_enabled()) run_vocab_row_cert_diag(dfa, strings, states, batch, classes);
  if (profile) {
    std::fputs(fmt::format("[kestrix/profile][vocab_equiv] strings={} initial_states={} batch_size={} "
                           "factor_final_single_batch={} batches={} sequential_trie_batches={} "
                           "used_trie_walk={} active_final={} classes={} original_states={} effective_states={} "
                           "compacted={} build_dfa_ms={:.3f} state_order_ms={:.3f} sort_tokens_ms={:.3f} "
                           "signature_ms={:.3f} refinement_ms={:.3f} final_groups_ms={:.3f} dfs_steps={} "
                           "dfs_states_visited={} dfs_dead_transitions={} dfs_new_dirty_states={} "
                           "dfs_noop_self_loops={} clean_tokens={} dirty_tokens={} total_ms={:.3f}\n",
                           n, initial_states.size(), batch, final_single_batch, batches, sequential_trie_batches,
                           used_trie || (plan && plan->stats.steps > 0),
                           active.size(), classes.size(), original_states, dfa.num_states, dfa_compacted, build_dfa_ms,
                           state_order_ms, sort_tokens_ms, signature_ms, refinement_ms, final_groups_ms,
                           walk_stats.steps, walk_stats.positions_visited, walk_stats.dead_transitions,
                           walk_stats.new_dirty_positions, walk_stats.noop_self_loops, walk_stats.clean_tokens,
                           walk_stats.dirty_tokens, ms_since(entry))
                   .c_str(),
               stderr);
  }
  VocabEquivalenceResult result = finish(std::move(classes));
  result.factor_plan_used = plan.has_value();
  result.preliminary_classes = plan ? plan->preliminary_classes : 0;
  result.walk_stats = walk_stats;

  // Strict reference: the factored answer must equal the plain one.
  if (mode != 0 && plan && first_transition_factor_strict_reference_enabled()) {
    phase = std::chrono::steady_clock::now();
    VocabEquivalenceOptions plain = options;
    plain.first_transition_factor = 0;
    plain.factor_state_refinement = nullptr;
    plain.preliminary_only = false;
    const auto reference = find_vocab_equivalence_classes(view, strings, initial_states, disallowed_follows, plain);
    if (reference.classes != result.classes) {
      base::fail_internal_invariant(
          fmt::format("first-transition factored vocabulary partition differs from ordinary exact analysis: "
                      "factored={} reference={}",
                      classes_text(result.classes), classes_text(reference.classes)));
    }
    if (profile) {
      std::fputs(fmt::format("[kestrix/profile][vocab_first_transition_factor_strict_reference] exact_classes={} "
                             "reference_classes={} differs=false compare_ms={:.3f}\n",
                             result.classes.size(), reference.classes.size(), ms_since(phase))
                     .c_str(),
                 stderr);
    }
  }
  return result;
}

}  // namespace kestrix::terminal_dwa::equivalence
