#include "kestrix/terminal_dwa/equivalence_analysis/engine.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/base/parallel_map.h"
#include "kestrix/terminal_dwa/equivalence_analysis/batching.h"

namespace kestrix::terminal_dwa::equivalence {

namespace {
constexpr std::uint32_t kNever = 0xFFFFFFFFu;
// Tokens per parallel signature task.
constexpr std::size_t kTokenChunk = 256;
}  // namespace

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
  scratch.end_states_.assign(n, kNoTransition);

  // Forward run of the token from every state: the latest completion depth of
  // each group, and the end state when the state survives to the token end.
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
    if (alive) scratch.end_states_[i] = static_cast<std::uint32_t>(cur);
  }

  // Suffix runs: from a completion depth q below the token end, the rest of
  // the token is lexed again from the start state; its completions become
  // edges (group, depth). A run depends on the token only, so it is computed
  // once per depth and shared by every state.
  auto& runs = scratch.nodes_;
  runs.assign(m + 1, {});
  auto& offsets = scratch.suffix_last_offset_;
  if (offsets.size() < G) offsets.resize(G, kNever);
  std::vector<std::size_t> touched;
  auto run_suffix = [&](std::size_t q) {
    auto& node = runs[q];
    if (node.present) return;
    node.present = true;
    touched.clear();
    std::size_t cur = dfa.start;
    for (auto g : dfa.finalizers[cur]) {
      if (g < G && offsets[g] == kNever) {
        touched.push_back(g);
        offsets[g] = 0;
      }
    }
    bool alive = true;
    for (std::size_t off = 1; off + q <= m; ++off) {
      if (dfa.dead[cur]) {
        alive = false;
        break;
      }
      const std::uint32_t t = dfa.step(cur, token[q + off - 1]);
      if (t == kNoTransition) {
        alive = false;
        break;
      }
      cur = t;
      for (auto g : dfa.finalizers[t]) {
        if (g >= G) continue;
        if (offsets[g] == kNever) touched.push_back(g);
        offsets[g] = static_cast<std::uint32_t>(off);
      }
    }
    if (alive && dfa.dead[cur]) alive = false;
    node.end_state = alive ? static_cast<std::uint32_t>(cur) : kNoTransition;
    node.edges.clear();
    for (auto g : touched) {
      if (offsets[g] >= 1) node.edges.emplace_back(g, q + offsets[g]);
      offsets[g] = kNever;
    }
  };

  // Node hashes of one state's suffix DAG. What a node observes is narrowed by
  // the groups that may not follow every path into it, and those paths start
  // at the state's own completions: states with the same completions (group,
  // depth) share the hashes, states with different ones never mix their
  // restrictions, so a class never depends on which states share a batch.
  auto& words = scratch.words_;
  std::vector<std::size_t> dag;
  std::vector<std::optional<ds::BitSet>> dis(m + 1);
  std::map<std::vector<std::uint64_t>, std::vector<std::uint64_t>> memo;
  auto node_hashes = [&](std::span<const std::size_t> groups, std::size_t row) -> const std::vector<std::uint64_t>& {
    std::vector<std::uint64_t> key;
    key.reserve(groups.size() * 2);
    for (auto g : groups) {
      key.push_back(g);
      key.push_back(last[row * G + g]);
    }
    auto [it, inserted] = memo.try_emplace(std::move(key));
    if (!inserted) return it->second;
    auto& hashes = it->second;
    hashes.assign(m + 1, 0);
    std::vector<std::uint8_t> in_dag(m + 1, 0);
    dag.clear();
    for (auto& d : dis) d.reset();
    for (auto g : groups) {
      const std::size_t d = last[row * G + g];
      if (d >= m) continue;
      if (dis[d]) {
        dis[d]->intersect_with(dfa.disallowed_follows[g]);
      } else {
        dis[d] = dfa.disallowed_follows[g];
      }
      if (!in_dag[d]) {
        in_dag[d] = 1;
        dag.push_back(d);
      }
    }
    for (std::size_t w = 0; w < dag.size(); ++w) {
      run_suffix(dag[w]);
      for (const auto& [g, e] : runs[dag[w]].edges) {
        if (e < m && !in_dag[e]) {
          in_dag[e] = 1;
          dag.push_back(e);
        }
      }
    }
    std::sort(dag.begin(), dag.end());
    for (auto q : dag) {  // parents before children
      const auto* set = dis[q] ? &*dis[q] : nullptr;
      for (const auto& [g, e] : runs[q].edges) {
        if ((set != nullptr && set->get(g)) || e >= m) continue;
        if (dis[e]) {
          dis[e]->intersect_with(dfa.disallowed_follows[g]);
        } else {
          dis[e] = dfa.disallowed_follows[g];
        }
      }
    }
    for (auto q = dag.rbegin(); q != dag.rend(); ++q) {  // children before parents
      const auto* set = dis[*q] ? &*dis[*q] : nullptr;
      words.clear();
      words.push_back(dfa.completion_with_disallowed(runs[*q].end_state, set));
      for (const auto& [g, e] : runs[*q].edges) {
        if (set != nullptr && set->get(g)) continue;
        words.push_back(g);
        words.push_back(e < m && in_dag[e] ? hashes[e] : 0);
      }
      hashes[*q] = hashing::word_hash(words);
    }
    return hashes;
  };

  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t end = scratch.end_states_[i];
    const std::uint64_t base_word = end != kNoTransition ? dfa.completion[end] : dfa.dead_completion;
    auto& dirty = scratch.dirty_groups_[i];
    if (dirty.empty()) {
      out[i] = base_word;
      continue;
    }
    std::sort(dirty.begin(), dirty.end());
    const auto& hashes = node_hashes(dirty, i);
    words.clear();
    words.push_back(base_word);
    for (auto g : dirty) {
      auto& d = last[i * G + g];
      if (d != 0 && d != kNever) {
        words.push_back(g);
        words.push_back(d < m ? hashes[d] : 0);
      }
      d = kNever;
    }
    dirty.clear();
    out[i] = hashing::word_hash(words);
  }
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
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TokenClasses one_class(std::size_t n) {
  TokenClasses out(1);
  for (std::size_t t = 0; t < n; ++t) out[0].push_back(t);
  return out;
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
  const auto build_start = std::chrono::steady_clock::now();
  std::shared_ptr<const Dfa> dfa_holder;
  auto build = [&] {
    return std::make_shared<const Dfa>(
        build_dfa_with_group_filter(view, disallowed_follows, options.byte_classes, options.group_filter));
  };
  if (options.dfa_cache) {
    dfa_holder = options.dfa_cache->get_or_build(
        AnalysisDfaCacheKey::for_analysis_view(view, options.group_filter, disallowed_follows), build);
  } else {
    dfa_holder = build();
  }
  const Dfa& dfa = *dfa_holder;
  const double build_dfa_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - build_start).count();
  if (n == 0 || initial_states.empty()) return {one_class(n), build_dfa_ms};
  // From a state with no group left to complete, every token has the same
  // outcome.
  if (std::all_of(initial_states.begin(), initial_states.end(), [&](std::size_t s) { return dfa.dead[s] != 0; })) {
    return {one_class(n), build_dfa_ms};
  }

  std::vector<std::size_t> states(initial_states.begin(), initial_states.end());
  if (diversity_state_order_enabled()) states = states_by_transition_diversity(dfa, states);
  std::size_t batch = options.batch_size;
  if (batch == 0) batch = vocab_batch_size_override().value_or(0);
  if (batch == 0) batch = default_vocab_batch_size(states.size(), dfa.num_groups, n);
  batch = std::max<std::size_t>(batch, 1);

  std::vector<std::uint32_t> class_of(n, 0);
  std::size_t class_count = 1;
  std::vector<std::uint64_t> signatures(n);
  const std::size_t chunks = (n + kTokenChunk - 1) / kTokenChunk;
  for (std::size_t first = 0; first < states.size() && class_count < n; first += batch) {
    const std::span<const std::size_t> batch_states(states.data() + first, std::min(batch, states.size() - first));
    // Signatures are independent per token: chunks of tokens run as parallel
    // tasks, each with its own scratch, and land at their token's index.
    (void)base::parallel_map(chunks, options.parallel && chunks > 1, [&](std::size_t chunk) {
      SignatureScratch scratch;
      std::vector<std::uint64_t> words(batch_states.size());
      const std::size_t end = std::min(n, (chunk + 1) * kTokenChunk);
      for (std::size_t t = chunk * kTokenChunk; t < end; ++t) {
        compute_token_state_observation_words(dfa, bytes_of(strings[t]), batch_states, scratch, words);
        signatures[t] = fold_signature(words);
      }
      return 0;
    });
    // Refine: a new class per distinct (old class, signature), numbered in
    // token order so the numbering is independent of hashing.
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
    std::unordered_map<Key, std::uint32_t, KeyHash> ids;
    ids.reserve(class_count * 2);
    for (std::size_t t = 0; t < n; ++t) {
      auto [it, inserted] = ids.try_emplace(Key{class_of[t], signatures[t]}, static_cast<std::uint32_t>(ids.size()));
      class_of[t] = it->second;
    }
    class_count = ids.size();
  }

  TokenClasses classes(class_count);
  for (std::size_t t = 0; t < n; ++t) classes[class_of[t]].push_back(t);
  // Ids were handed out in token order, so classes already come in order of
  // their smallest member.
  return {std::move(classes), build_dfa_ms};
}

}  // namespace kestrix::terminal_dwa::equivalence
