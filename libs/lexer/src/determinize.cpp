// Subset construction over byte classes: lexer NFA to minimal lexer DFA.
//
// An NFA without epsilon edges whose labels never overlap within a state is
// converted directly. Otherwise the byte alphabet is split into the coarsest
// classes every label is a union of, each state's epsilon closure (restricted
// to relevant states: those with transitions or finalizers) is computed once
// in post-order so it can reuse its successors' closures, and subsets are
// interned as sorted lists of non-zero 64-bit words with an order-independent
// hash. Subsets are expanded once per used class, not per byte; the class
// DFA is minimised and only then expanded back to bytes.
//
// Cost: the number of distinct subsets, which small input can make
// exponential. Work is charged against kDeterminizeWorkBudget: every
// candidate subset its word count plus one (hashing and comparing it), and
// every new state kDeterminizeStateUnits more (its interned subset, its DFA
// state, and the work minimisation and the tokenizer tables later spend on
// it). Charging the lookups alone let an automaton whose every subset is new
// grow for seconds before the budget noticed. The build stops through the
// resource-limit guard when the budget runs out.
#include <algorithm>
#include <array>
#include <bit>
#include <chrono>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_map.h>
#include <fmt/format.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/lexer/automata/lexer/nfa.h"
#include "kestrix/lexer/limits.h"

namespace kestrix::lexer {

namespace {

using Clock = std::chrono::steady_clock;
double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::uint64_t word_hash(std::uint32_t index, std::uint64_t bits) {
  return (std::uint64_t{index} * 0x517cc1b727220a95ULL) ^ (bits * 0x9e3779b97f4a7c15ULL);
}

// An interned subset: non-zero words ascending by index, with the XOR of
// their word hashes.
struct CompressedStateSet {
  std::vector<StateWord> words;
  std::uint64_t hash = 0;

  friend bool operator==(const CompressedStateSet& a, const CompressedStateSet& b) {
    return a.hash == b.hash && a.words == b.words;
  }
  template <class H>
  friend H AbslHashValue(H h, const CompressedStateSet& s) {
    return H::combine(std::move(h), s.hash);
  }
  std::uint64_t members() const {
    std::uint64_t m = 0;
    for (const auto& [i, w] : words) m += static_cast<std::uint64_t>(std::popcount(w));
    return m;
  }
};

// A dense accumulator of NFA states cleared through its touched words.
class SparseStateSet {
 public:
  explicit SparseStateSet(std::size_t words) : words_(words, 0) {}
  void add(std::uint32_t index, std::uint64_t bits) {
    if (words_[index] == 0 && bits != 0) touched_.push_back(index);
    words_[index] |= bits;
  }
  bool test(std::uint32_t s) const { return (words_[s / 64] >> (s % 64)) & 1; }
  void set(std::uint32_t s) { add(s / 64, std::uint64_t{1} << (s % 64)); }
  void clear() {
    for (std::uint32_t i : touched_) words_[i] = 0;
    touched_.clear();
  }
  // The touched words (ANDed with `mask` when given), non-zero ones only,
  // sorted by index, with their hash.
  void compress(CompressedStateSet& out, const BitSet* mask) const {
    out.words.clear();
    out.hash = 0;
    bool sorted = true;
    for (std::uint32_t i : touched_) {
      std::uint64_t w = words_[i];
      if (mask != nullptr) w &= mask->words()[i];
      if (w == 0) continue;
      if (!out.words.empty() && out.words.back().first > i) sorted = false;
      out.words.emplace_back(i, w);
      out.hash ^= word_hash(i, w);
    }
    if (!sorted) std::sort(out.words.begin(), out.words.end());
  }

 private:
  std::vector<std::uint64_t> words_;
  std::vector<std::uint32_t> touched_;
};

void check_invariants(const NFA& nfa) {
  const std::size_t n = nfa.states.size();
  if (n == 0) base::fail_internal_invariant("lexer NFA has no states");
  if (nfa.start >= n) base::fail_internal_invariant(fmt::format("NFA start state {} is out of range", nfa.start));
  if (n >= kDeadTarget) base::fail_compilation_resource_limit("lexer NFA state count does not fit in u32");
  for (const NFAState& st : nfa.states) {
    for (const auto& [label, t] : st.transitions) {
      if (t >= n) base::fail_internal_invariant(fmt::format("NFA target state {} is out of range", t));
    }
    for (std::uint32_t t : st.epsilon_targets) {
      if (t >= n) base::fail_internal_invariant(fmt::format("NFA epsilon target {} is out of range", t));
    }
  }
}

}  // namespace

std::vector<Transitions::Entries> expand_byte_class_transitions(const std::vector<DFAState>& states,
                                                                const ClassBytes& class_bytes) {
  std::vector<Transitions::Entries> rows;
  rows.reserve(states.size());
  for (const DFAState& st : states) {
    Transitions::Entries row;
    for (const auto& [c, t] : st.transitions) {
      if (c >= class_bytes.size()) base::fail_internal_invariant(fmt::format("byte class {} has no byte list", c));
      for (std::uint8_t b : class_bytes[c]) row.emplace_back(b, t);
    }
    std::sort(row.begin(), row.end());
    rows.push_back(std::move(row));
  }
  return rows;
}

std::pair<DFA, std::optional<ClassBytes>> NFA::determinize_impl() const {
  const bool profile = base::env_present("KESTRIX_PROFILE_TOKENIZER_TIMING");
  const auto t_start = Clock::now();
  check_invariants(*this);
  const std::size_t n = states.size();
  const std::size_t groups = nfa_group_count(states);
  const auto t_reach = Clock::now();
  const std::vector<BitSet> reach = compute_reachable_groups(states, groups);
  const double reachable_ms = ms_between(t_reach, Clock::now());
  if (is_epsilon_free_deterministic(*this)) {
    return {determinize_epsilon_free_deterministic(*this, groups, reach), std::nullopt};
  }
  DFA dfa(1);
  dfa.ensure_group_capacity(groups);

  // Byte classes: the coarsest partition every label is a union of.
  const auto t_classes = Clock::now();
  std::vector<U8Set> classes{U8Set::full()};
  {
    absl::flat_hash_set<U8Set> seen;
    for (const NFAState& st : states) {
      for (const auto& [label, t] : st.transitions) {
        if (!seen.insert(label).second) continue;
        std::vector<U8Set> next;
        for (const U8Set& c : classes) {
          if (U8Set in = c & label; !in.is_empty()) next.push_back(in);
          if (U8Set out = c - label; !out.is_empty()) next.push_back(out);
        }
        classes = std::move(next);
      }
    }
  }
  const std::size_t k = classes.size();
  std::array<std::uint8_t, 256> class_of{};
  ClassBytes class_bytes(k);
  for (std::size_t c = 0; c < k; ++c) {
    for (std::uint8_t b : classes[c]) {
      class_of[b] = static_cast<std::uint8_t>(c);
      class_bytes[c].push_back(b);
    }
  }
  const double classes_ms = ms_between(t_classes, Clock::now());

  // Flat transition table with class sets.
  const auto t_remap = Clock::now();
  std::vector<std::uint32_t> tr_offsets(n + 1, 0), tr_targets;
  std::vector<U8Set> tr_classes;
  BitSet has_transition(n);
  {
    absl::flat_hash_map<U8Set, U8Set> memo;
    for (std::uint32_t s = 0; s < n; ++s) {
      for (const auto& [label, t] : states[s].transitions) {
        auto [it, fresh] = memo.try_emplace(label);
        if (fresh) {
          for (std::uint8_t b : label) it->second.insert(class_of[b]);
        }
        tr_classes.push_back(it->second);
        tr_targets.push_back(t);
      }
      if (!states[s].transitions.empty()) has_transition.set(s);
      tr_offsets[s + 1] = static_cast<std::uint32_t>(tr_targets.size());
    }
  }
  const double remap_ms = ms_between(t_remap, Clock::now());
  const auto t_compact = Clock::now();
  std::vector<std::uint32_t> eps_offsets(n + 1, 0), eps_targets;
  for (std::uint32_t s = 0; s < n; ++s) {
    eps_targets.insert(eps_targets.end(), states[s].epsilon_targets.begin(), states[s].epsilon_targets.end());
    eps_offsets[s + 1] = static_cast<std::uint32_t>(eps_targets.size());
  }
  const double compact_ms = ms_between(t_compact, Clock::now());
  auto eps_degree = [&](std::uint32_t s) { return eps_offsets[s + 1] - eps_offsets[s]; };

  // Closures, in post-order of the epsilon graph so each reuses its targets'.
  const auto t_closure = Clock::now();
  BitSet relevant(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (has_transition.get(s) || !states[s].finalizers.empty()) relevant.set(s);
  }
  const std::size_t words = BitSet::word_count_for(n);
  std::vector<std::uint32_t> order;
  {
    std::vector<char> visited(n, 0);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> frames;
    for (std::uint32_t s = 0; s < n; ++s) {
      if (eps_degree(s) == 0 || visited[s]) continue;
      visited[s] = 1;
      frames.emplace_back(s, 0);
      while (!frames.empty()) {
        auto& [v, i] = frames.back();
        if (i < eps_degree(v)) {
          const std::uint32_t t = eps_targets[eps_offsets[v] + i++];
          if (!visited[t]) {
            visited[t] = 1;
            frames.emplace_back(t, 0);
          }
          continue;
        }
        if (eps_degree(v) > 0) order.push_back(v);
        frames.pop_back();
      }
    }
  }
  std::vector<std::optional<CompressedStateSet>> cache(n);
  {
    SparseStateSet acc(words);
    std::vector<std::uint32_t> stack;
    for (std::uint32_t p : order) {
      acc.clear();
      acc.set(p);
      stack.push_back(p);
      while (!stack.empty()) {
        const std::uint32_t m = stack.back();
        stack.pop_back();
        for (std::uint32_t i = eps_offsets[m]; i < eps_offsets[m + 1]; ++i) {
          const std::uint32_t t = eps_targets[i];
          if (acc.test(t)) continue;
          acc.set(t);
          if (cache[t]) {
            for (const auto& [wi, bits] : cache[t]->words) acc.add(wi, bits);
          } else if (eps_degree(t) > 0) {
            stack.push_back(t);
          }
        }
      }
      CompressedStateSet closed;
      acc.compress(closed, &relevant);
      cache[p] = std::move(closed);
    }
  }
  std::vector<std::uint32_t> cl_offsets(n + 1, 0);
  std::vector<StateWord> cl_words;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (cache[s]) {
      cl_words.insert(cl_words.end(), cache[s]->words.begin(), cache[s]->words.end());
    } else if (relevant.get(s)) {
      cl_words.emplace_back(s / 64, std::uint64_t{1} << (s % 64));
    }
    cl_offsets[s + 1] = static_cast<std::uint32_t>(cl_words.size());
  }
  cache.clear();
  const double closure_precompute_ms = ms_between(t_closure, Clock::now());

  // The start subset is state 0.
  std::optional<SingleGroupMasks> masks;
  if (groups == 1) masks = single_group_masks(states, reach);
  const BitSet* fin_mask = masks ? &masks->finalizer : nullptr;
  const BitSet* fut_mask = masks ? &masks->future : nullptr;
  CompressedStateSet start_set;
  for (std::uint32_t i = cl_offsets[start]; i < cl_offsets[start + 1]; ++i) {
    start_set.words.push_back(cl_words[i]);
    start_set.hash ^= word_hash(cl_words[i].first, cl_words[i].second);
  }
  {
    auto [fin, fut] = compute_subset_metadata(states, start_set.words, groups, reach, fin_mask, fut_mask);
    dfa.overwrite_state_metadata(0, std::move(fin), std::move(fut));
  }
  // Node-based so the subset list can point at interned keys while it grows.
  absl::node_hash_map<CompressedStateSet, std::uint32_t> intern;
  std::vector<const CompressedStateSet*> subsets;
  intern.reserve(n);
  subsets.reserve(n);
  subsets.push_back(&intern.try_emplace(std::move(start_set), 0).first->first);
  std::vector<std::uint32_t> work{0};

  std::vector<SparseStateSet> acc(k, SparseStateSet(words));
  std::vector<char> used(k, 0);
  std::vector<std::uint8_t> used_list;
  CompressedStateSet candidate;
  std::uint64_t budget_used = 0;
  const std::uint64_t budget = base::env_u64("KESTRIX_LEXER_DETERMINIZE_WORK_BUDGET", kDeterminizeWorkBudget);
  // Statistics for the detail line, gathered only while profiling.
  std::uint64_t subset_members = 0, max_subset_members = 0, used_total = 0, cand_members = 0, max_cand_members = 0,
                cand_words = 0, max_cand_words = 0;
  double collect_ms = 0, compress_ms = 0, lookup_ms = 0, metadata_ms = 0, transition_ms = 0;
  const auto t_loop = Clock::now();
  Clock::time_point t0;
  auto tick = [&] {
    if (profile) t0 = Clock::now();
  };
  auto tock = [&](double& into) {
    if (profile) into += ms_between(t0, Clock::now());
  };
  while (!work.empty()) {
    const std::uint32_t d = work.back();
    work.pop_back();
    const CompressedStateSet& subset = *subsets[d];
    if (profile) {
      const std::uint64_t m = subset.members();
      subset_members += m;
      max_subset_members = std::max(max_subset_members, m);
    }
    tick();
    for (const auto& [wi, bits] : subset.words) {
      std::uint64_t w = bits & has_transition.words()[wi];
      while (w != 0) {
        const auto s = static_cast<std::uint32_t>(wi * 64 + static_cast<std::uint32_t>(std::countr_zero(w)));
        w &= w - 1;
        for (std::uint32_t e = tr_offsets[s]; e < tr_offsets[s + 1]; ++e) {
          const std::uint32_t t = tr_targets[e];
          if (cl_offsets[t] == cl_offsets[t + 1]) continue;
          for (std::uint8_t c : tr_classes[e]) {
            if (!used[c]) {
              used[c] = 1;
              used_list.push_back(c);
            }
            for (std::uint32_t i = cl_offsets[t]; i < cl_offsets[t + 1]; ++i) acc[c].add(cl_words[i].first, cl_words[i].second);
          }
        }
      }
    }
    tock(collect_ms);
    Transitions::Entries row;
    row.reserve(used_list.size());
    for (std::uint8_t c : used_list) {
      tick();
      acc[c].compress(candidate, nullptr);
      tock(compress_ms);
      budget_used += candidate.words.size() + 1;
      if (budget_used > budget) {
        base::fail_compilation_resource_limit(
            fmt::format("lexer subset construction exceeded its work budget of {} units", budget));
      }
      if (profile) {
        const std::uint64_t m = candidate.members();
        cand_members += m;
        max_cand_members = std::max(max_cand_members, m);
        cand_words += candidate.words.size();
        max_cand_words = std::max<std::uint64_t>(max_cand_words, candidate.words.size());
      }
      tick();
      auto it = intern.find(candidate);
      std::uint32_t id;
      if (it != intern.end()) {
        id = it->second;
        tock(lookup_ms);
      } else {
        if (dfa.num_states() >= kDeadTarget) base::fail_compilation_resource_limit("lexer DFA state ID overflow");
        budget_used += kDeterminizeStateUnits;
        if (budget_used > budget) {
          base::fail_compilation_resource_limit(
              fmt::format("lexer subset construction exceeded its work budget of {} units", budget));
        }
        id = dfa.add_state();
        const auto t_meta = profile ? Clock::now() : Clock::time_point{};
        auto [fin, fut] = compute_subset_metadata(states, candidate.words, groups, reach, fin_mask, fut_mask);
        dfa.overwrite_state_metadata(id, std::move(fin), std::move(fut));
        if (profile) metadata_ms += ms_between(t_meta, Clock::now());
        subsets.push_back(&intern.try_emplace(std::move(candidate), id).first->first);
        candidate = CompressedStateSet();
        work.push_back(id);
        tock(lookup_ms);
      }
      tick();
      row.emplace_back(c, id);
      tock(transition_ms);
    }
    tick();
    std::sort(row.begin(), row.end());
    dfa.set_transitions_from_sorted_entries(d, std::move(row));
    tock(transition_ms);
    if (profile) used_total += used_list.size();
    for (std::uint8_t c : used_list) {
      used[c] = 0;
      acc[c].clear();
    }
    used_list.clear();
  }
  const double loop_ms = ms_between(t_loop, Clock::now());
  if (profile) {
    std::uint64_t nfa_transitions = 0, epsilon_edges = 0;
    for (const NFAState& st : states) {
      nfa_transitions += st.transitions.size();
      epsilon_edges += st.epsilon_targets.size();
    }
    const double dfa_states = static_cast<double>(std::max<std::size_t>(dfa.num_states(), 1));
    const double used_den = static_cast<double>(std::max<std::uint64_t>(used_total, 1));
    base::DiagLine(base::diag_prefix::kProfile, "tokenizer")
        .kv("nfa_determinize_detail alphabet", "class")
        .kv("nfa_states", n)
        .kv("nfa_transitions", nfa_transitions)
        .kv("epsilon_edges", epsilon_edges)
        .kv("groups", groups)
        .kv("classes", k)
        .kv("dfa_states", dfa.num_states())
        .kv("dfa_transitions", dfa.transition_count())
        .fixed("avg_subset_members", static_cast<double>(subset_members) / dfa_states, 2)
        .kv("max_subset_members", max_subset_members)
        .fixed("avg_used_classes", static_cast<double>(used_total) / dfa_states, 2)
        .fixed("avg_closed_target_members", static_cast<double>(cand_members) / used_den, 2)
        .kv("max_closed_target_members", max_cand_members)
        .fixed("avg_target_words", static_cast<double>(cand_words) / used_den, 2)
        .kv("max_target_words", max_cand_words)
        .ms("reachable_ms", reachable_ms)
        .ms("classes_ms", classes_ms)
        .ms("remap_ms", remap_ms)
        .ms("compact_ms", compact_ms)
        .ms("closure_precompute_ms", closure_precompute_ms)
        .ms("collect_closed_ms", collect_ms)
        .ms("compress_ms", compress_ms)
        .ms("lookup_ms", lookup_ms)
        .ms("metadata_ms", metadata_ms)
        .ms("transition_ms", transition_ms)
        .ms("loop_ms", loop_ms)
        .ms("total_ms", ms_between(t_start, Clock::now()))
        .to_stderr();
  }
  return {std::move(dfa), std::move(class_bytes)};
}

DFA NFA::to_minimized_dfa() const {
  const bool profile = base::env_present("KESTRIX_PROFILE_TOKENIZER_TIMING");
  const auto t_start = Clock::now();
  auto [d, class_bytes] = determinize_impl();
  const double determinize_ms = ms_between(t_start, Clock::now());
  const std::size_t pre_states = d.num_states();
  const std::uint64_t pre_transitions = d.transition_count();
  const auto t_min = Clock::now();
  DFA m = d.minimize();
  const double minimize_ms = ms_between(t_min, Clock::now());
  const std::uint64_t post_class_transitions = m.transition_count();
  const auto t_expand = Clock::now();
  if (class_bytes) {
    auto rows = expand_byte_class_transitions(m.states(), *class_bytes);
    auto& states_mut = m.states_mut();
    for (std::size_t s = 0; s < rows.size(); ++s) states_mut[s].transitions = Transitions(std::move(rows[s]));
  }
  const double expand_ms = ms_between(t_expand, Clock::now());
  if (profile) {
    base::DiagLine(base::diag_prefix::kProfile, "tokenizer")
        .kv("class_alphabet_minimize pre_states", pre_states)
        .kv("pre_class_transitions", pre_transitions)
        .kv("post_states", m.num_states())
        .kv("post_class_transitions", post_class_transitions)
        .kv("post_byte_transitions", m.transition_count())
        .ms("determinize_ms", determinize_ms)
        .ms("minimize_ms", minimize_ms)
        .ms("expand_ms", expand_ms)
        .ms("total_ms", ms_between(t_start, Clock::now()))
        .to_stderr();
  }
  return m;
}

}  // namespace kestrix::lexer
