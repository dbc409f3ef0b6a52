// Lexer DFA minimisation: merges states that finalize the same groups on the
// same byte strings.
//
// minimize / minimize_with_state_mapping prune states unreachable from 0,
// partition by finalizer set, then either prove every state distinct with
// the topology pre-refinement or run Hopcroft, and rebuild the quotient with
// the start block first. minimize_owned_reachable does the same in place
// without pruning. The preserve variant keeps unreachable states (merged with
// their equivalents), numbers output states by smallest member, and for
// acyclic one-group DFAs classifies bottom-up in one pass instead of running
// Hopcroft; both of its paths give the same DFA and state map.
//
// DFAs with epsilon edges are never merged: their states are not determined
// by their byte rows alone. Possible-future sets never influence merging;
// they are cleared first and recomputed (or derived from liveness) after.
#include <algorithm>
#include <chrono>
#include <deque>

#include <absl/container/flat_hash_map.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "checked.h"
#include "kestrix/lexer/automata/lexer/minimize.h"

namespace kestrix::lexer {

using StateMap = std::vector<std::uint32_t>;

namespace {

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

StateMap identity_map(std::size_t n) {
  StateMap m(n);
  for (std::uint32_t i = 0; i < n; ++i) m[i] = i;
  return m;
}

void clear_possible_futures_for_minimization(std::vector<DFAState>& states) {
  for (DFAState& st : states) st.possible_future_group_ids.clear_all();
}

// Drops empty blocks, moves the block holding state 0 to the front and maps
// every member to its block's position.
StateMap order_blocks(Blocks& blocks, std::size_t n) {
  blocks.erase(std::remove_if(blocks.begin(), blocks.end(), [](const auto& b) { return b.empty(); }), blocks.end());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (std::find(blocks[i].begin(), blocks[i].end(), 0u) != blocks[i].end()) {
      std::swap(blocks[0], blocks[i]);
      break;
    }
  }
  StateMap map(n, kDeadTarget);
  for (std::uint32_t b = 0; b < blocks.size(); ++b) {
    for (std::uint32_t s : blocks[b]) detail::checked(map, s) = b;
  }
  return map;
}

Transitions::Entries mapped_row(const Transitions& row, const StateMap& map) {
  Transitions::Entries out;
  out.reserve(row.size());
  for (const auto& [b, t] : row) out.emplace_back(b, detail::checked(map, t));
  return out;
}

std::vector<std::uint32_t> mapped_list(const std::vector<std::uint32_t>& xs, const StateMap& map) {
  std::vector<std::uint32_t> out;
  out.reserve(xs.size());
  for (std::uint32_t t : xs) out.push_back(detail::checked(map, t));
  return out;
}

}  // namespace

// Quotient of a DFA that is only read; representatives are each block's
// first member.
class MinimizeAccess {
 public:
  static std::pair<DFA, StateMap> rebuild_from_blocks_with_mapping(const DFA& dfa, Blocks blocks) {
    StateMap map = order_blocks(blocks, dfa.num_states());
    DFA out(0);
    out.ensure_group_capacity(dfa.num_groups());
    out.group_id_to_u8set_ = dfa.group_id_to_u8set_;
    for (const auto& block : blocks) {
      const DFAState& rep = dfa.states_[block[0]];
      const std::uint32_t s = out.add_state();
      DFAState& st = out.states_[s];
      st.finalizers = rep.finalizers;
      st.possible_future_group_ids = BitSet(rep.finalizers.len());
      st.transitions = Transitions(mapped_row(rep.transitions, map));
      st.epsilon_targets = mapped_list(rep.epsilon_targets, map);
    }
    out.reset_cells();
    out.recompute_possible_futures();
    return {std::move(out), std::move(map)};
  }

  // Quotient reusing the input's states: the smallest member of each block is
  // moved into its slot. With live flags (one group) the futures are derived
  // from liveness of row targets instead of recomputed.
  static std::pair<DFA, StateMap> rebuild_owned(DFA dfa, Blocks blocks, const std::vector<char>* live) {
    StateMap map = order_blocks(blocks, dfa.num_states());
    dfa.reset_cells();
    std::vector<DFAState> old = std::move(dfa.states_);
    std::vector<DFAState> slots(blocks.size());
    std::vector<char> filled(blocks.size(), 0);
    for (std::uint32_t s = 0; s < old.size(); ++s) {
      const std::uint32_t b = map[s];
      if (b == kDeadTarget || filled[b]) continue;
      filled[b] = 1;
      DFAState st = std::move(old[s]);
      if (live != nullptr) {
        BitSet f(1);
        for (const auto& [byte, t] : st.transitions) {
          if ((*live)[t]) {
            f.set(0);
            break;
          }
        }
        st.possible_future_group_ids = std::move(f);
      }
      st.transitions = Transitions(mapped_row(st.transitions, map));
      st.epsilon_targets = mapped_list(st.epsilon_targets, map);
      slots[b] = std::move(st);
    }
    dfa.states_ = std::move(slots);
    if (live == nullptr) dfa.recompute_possible_futures();
    return {std::move(dfa), std::move(map)};
  }

  static std::pair<DFA, StateMap> minimize_impl(const DFA& dfa) {
    const std::size_t n = dfa.num_states();
    if (n == 0) return {dfa, {}};
    // Prune states unreachable from 0.
    std::vector<char> seen(n, 0);
    std::vector<std::uint32_t> stack{0};
    seen[0] = 1;
    while (!stack.empty()) {
      const std::uint32_t s = stack.back();
      stack.pop_back();
      for (const auto& [b, t] : dfa.states_[s].transitions) {
        if (!detail::checked(seen, t)) {
          seen[t] = 1;
          stack.push_back(t);
        }
      }
    }
    DFA work;
    StateMap prune;
    if (std::all_of(seen.begin(), seen.end(), [](char c) { return c != 0; })) {
      work = dfa;
      prune = identity_map(n);
    } else {
      prune.assign(n, kDeadTarget);
      std::uint32_t next = 0;
      for (std::uint32_t s = 0; s < n; ++s) {
        if (seen[s]) prune[s] = next++;
      }
      work.group_id_to_u8set_ = dfa.group_id_to_u8set_;
      for (std::uint32_t s = 0; s < n; ++s) {
        if (!seen[s]) continue;
        DFAState st = dfa.states_[s];
        st.transitions = Transitions(mapped_row(st.transitions, prune));
        st.epsilon_targets = mapped_list(st.epsilon_targets, prune);
        work.states_.push_back(std::move(st));
      }
    }
    work.reset_cells();
    clear_possible_futures_for_minimization(work.states_);
    if (work.num_states() < 2) {
      work.recompute_possible_futures();
      return {std::move(work), std::move(prune)};
    }
    Blocks blocks = refine(work);
    auto [out, block_map] = rebuild_from_blocks_with_mapping(work, std::move(blocks));
    return {std::move(out), compose_mappings(prune, block_map)};
  }

  // Steps shared by the pruning and the owned minimisation: finalizer
  // partition, then the pre-refinement shortcut or Hopcroft.
  static Blocks refine(const DFA& work) {
    Partition fin = partition_by_finalizers(work);
    if (!work.derived_stats().has_self_loop) {
      auto pre = topology_prerefine_partition(work, fin.block_of);
      if (auto* all = std::get_if<AllSingletons>(&pre)) return std::move(all->blocks);
    }
    const bool singletons =
        std::all_of(fin.blocks.begin(), fin.blocks.end(), [](const auto& b) { return b.size() == 1; });
    if (singletons) return std::move(fin.blocks);
    return hopcroft_refine_partition(work, std::move(fin.block_of), std::move(fin.blocks));
  }

  static DFA minimize_owned_reachable(DFA dfa) {
    if (dfa.has_epsilon_transitions() || dfa.num_states() < 2) {
      dfa.recompute_possible_futures();
      return dfa;
    }
    clear_possible_futures_for_minimization(dfa.states_);
    dfa.reset_hash();
    Blocks blocks = refine(dfa);
    return rebuild_owned(std::move(dfa), std::move(blocks), nullptr).first;
  }

  // Classifies an acyclic one-group DFA bottom-up; nothing on a cycle.
  static std::optional<std::pair<StateMap, std::vector<char>>> acyclic_classes(const DFA& dfa) {
    const auto& states = dfa.states_;
    const std::size_t n = states.size();
    std::vector<char> colour(n, 0);
    std::vector<std::uint32_t> post;
    std::vector<std::pair<std::uint32_t, std::size_t>> stack;
    for (std::uint32_t root = 0; root < n; ++root) {
      if (colour[root]) continue;
      colour[root] = 1;
      stack.emplace_back(root, 0);
      while (!stack.empty()) {
        auto& [v, i] = stack.back();
        const auto& row = states[v].transitions.entries;
        if (i < row.size()) {
          const std::uint32_t w = row[i++].second;
          if (detail::checked(colour, w) == 1) return std::nullopt;
          if (colour[w] == 0) {
            colour[w] = 1;
            stack.emplace_back(w, 0);
          }
          continue;
        }
        colour[v] = 2;
        post.push_back(v);
        stack.pop_back();
      }
    }
    std::vector<char> live(n, 0);
    StateMap cls(n, kDeadTarget);
    absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> index;
    std::vector<std::uint32_t> sig;
    for (std::uint32_t s : post) {
      const bool accepting = !states[s].finalizers.is_zero();
      bool l = accepting;
      sig.clear();
      sig.push_back(accepting ? 1 : 0);
      sig.push_back(static_cast<std::uint32_t>(states[s].transitions.size()));
      for (const auto& [b, t] : states[s].transitions) {
        sig.push_back(b);
        sig.push_back(cls[t]);
        l = l || live[t];
      }
      live[s] = l ? 1 : 0;
      cls[s] = index.try_emplace(sig, static_cast<std::uint32_t>(index.size())).first->second;
    }
    // Renumber classes by smallest member.
    StateMap renumber(index.size(), kDeadTarget);
    std::uint32_t next = 0;
    for (std::uint32_t s = 0; s < n; ++s) {
      if (renumber[cls[s]] == kDeadTarget) renumber[cls[s]] = next++;
      cls[s] = renumber[cls[s]];
    }
    return std::pair{std::move(cls), std::move(live)};
  }

  static std::pair<DFA, StateMap> preserve_unreachable(DFA dfa) {
    const bool profile = base::env_present("KESTRIX_PROFILE_TOKENIZER_TIMING");
    const auto start = Clock::now();
    const std::size_t n = dfa.num_states();
    if (dfa.has_epsilon_transitions()) return {std::move(dfa), identity_map(n)};
    if (n == 0) return {std::move(dfa), {}};
    clear_possible_futures_for_minimization(dfa.states_);
    dfa.reset_hash();
    if (n == 1) {
      dfa.recompute_possible_futures();
      return {std::move(dfa), StateMap{0}};
    }
    const auto partition_start = Clock::now();
    if (!base::env_present("KESTRIX_DISABLE_FINITE_MASK_ACYCLIC_MINIMIZE") && dfa.num_groups() == 1 &&
        !dfa.derived_stats().has_self_loop) {
      if (auto classes = acyclic_classes(dfa)) {
        const double partition_ms = ms_since(partition_start);
        auto& [cls, live] = *classes;
        dfa.reset_cells();
        std::vector<DFAState> kept;
        std::uint32_t next = 0;
        for (std::uint32_t s = 0; s < n; ++s) {
          if (cls[s] != next) continue;
          ++next;
          DFAState st = std::move(dfa.states_[s]);
          BitSet f(1);
          for (const auto& [b, t] : st.transitions) {
            if (live[t]) {
              f.set(0);
              break;
            }
          }
          st.possible_future_group_ids = std::move(f);
          st.transitions = Transitions(mapped_row(st.transitions, cls));
          kept.push_back(std::move(st));
        }
        dfa.states_ = std::move(kept);
        if (profile) {
          base::DiagLine(base::diag_prefix::kProfile, "lexer_minimize_preserve_acyclic")
              .kv("states", n)
              .ms("partition_ms", partition_ms)
              .ms("total_ms", ms_since(start))
              .to_stderr();
        }
        return {std::move(dfa), std::move(cls)};
      }
    }
    const auto t_partition = Clock::now();
    Partition fin = partition_by_finalizers(dfa);
    const double partition_ms = ms_since(t_partition);
    const auto t_hopcroft = Clock::now();
    const InverseTransitions inverse = InverseTransitions::build(dfa);
    Blocks blocks =
        hopcroft_refine_partition_impl_for_state_count<true>(n, std::move(fin.block_of), std::move(fin.blocks), inverse);
    const double hopcroft_ms = ms_since(t_hopcroft);
    const auto t_canon = Clock::now();
    canonicalize_partition_blocks(blocks);
    const double canonicalize_ms = ms_since(t_canon);
    const auto t_future = Clock::now();
    std::vector<char> live;
    if (dfa.num_groups() == 1) {
      live.assign(n, 0);
      std::deque<std::uint32_t> queue;
      for (std::uint32_t s = 0; s < n; ++s) {
        if (!dfa.states_[s].finalizers.is_zero()) {
          live[s] = 1;
          queue.push_back(s);
        }
      }
      while (!queue.empty()) {
        const std::uint32_t t = queue.front();
        queue.pop_front();
        inverse.for_each_incoming(t, [&](std::uint8_t, std::uint32_t p) {
          if (!live[p]) {
            live[p] = 1;
            queue.push_back(p);
          }
        });
      }
    }
    const double future_ms = ms_since(t_future);
    const auto t_rebuild = Clock::now();
    auto result = rebuild_owned(std::move(dfa), std::move(blocks), live.empty() ? nullptr : &live);
    const double rebuild_ms = ms_since(t_rebuild);
    if (profile) {
      base::DiagLine(base::diag_prefix::kProfile, "lexer_minimize_preserve")
          .kv("states", n)
          .ms("partition_ms", partition_ms)
          .ms("hopcroft_ms", hopcroft_ms)
          .ms("canonicalize_ms", canonicalize_ms)
          .ms("future_ms", future_ms)
          .ms("rebuild_ms", rebuild_ms)
          .ms("total_ms", ms_since(start))
          .to_stderr();
    }
    return result;
  }
};

DFA DFA::minimize() const { return minimize_with_state_mapping().first; }

std::pair<DFA, StateMap> DFA::minimize_with_state_mapping() const {
  if (has_epsilon_transitions()) return {*this, identity_map(num_states())};
  return MinimizeAccess::minimize_impl(*this);
}

DFA DFA::minimize_owned_reachable() && { return MinimizeAccess::minimize_owned_reachable(std::move(*this)); }

std::pair<DFA, StateMap> DFA::minimize_with_state_mapping_preserve_unreachable() && {
  return MinimizeAccess::preserve_unreachable(std::move(*this));
}

}  // namespace kestrix::lexer
