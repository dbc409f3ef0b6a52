// Partition refinement for lexer DFA minimisation.
//
// Hopcroft's algorithm over a flat inverse index: every block starts on the
// worklist; a splitter's predecessors are gathered per byte, touched blocks
// split into marked and unmarked members, and the smaller half (or the new
// half when the old one is still queued) is queued. O(m log n) for m edges.
// Scratch is allocated once per call and reused across splitters and bytes.
//
// The topology pre-refinement classifies states bottom-up over the
// component DAG: for an acyclic DFA the classes are exactly those of the
// minimal DFA, and when every state ends up alone (and no state loops to
// itself) Hopcroft can be skipped. Inside a component targets are described
// only by their finalizer block, which is why a DFA with cycles can be left
// unrefined there and only "all singletons" is trusted.
#include <algorithm>
#include <deque>
#include <limits>

#include <absl/container/flat_hash_map.h>

#include "checked.h"
#include "kestrix/lexer/automata/lexer/minimize.h"

namespace kestrix::lexer {

Partition partition_by_finalizers(const DFA& dfa) {
  Partition p;
  absl::flat_hash_map<BitSet, std::uint32_t> index;
  const auto& states = dfa.states();
  p.block_of.resize(states.size());
  for (std::uint32_t s = 0; s < states.size(); ++s) {
    auto [it, fresh] = index.try_emplace(states[s].finalizers, static_cast<std::uint32_t>(p.blocks.size()));
    if (fresh) p.blocks.emplace_back();
    p.block_of[s] = it->second;
    p.blocks[it->second].push_back(s);
  }
  return p;
}

template <class Row>
InverseTransitions InverseTransitions::build_impl(std::size_t n, const Row& row_of) {
  InverseTransitions inv;
  inv.packed_ = n <= kPackedLimit;
  inv.offsets_.assign(n + 1, 0);
  for (std::size_t s = 0; s < n; ++s) {
    for (const auto& [b, t] : row_of(s)) ++detail::checked(inv.offsets_, std::size_t{t} + 1);
  }
  for (std::size_t t = 0; t < n; ++t) inv.offsets_[t + 1] += inv.offsets_[t];
  std::vector<std::uint32_t> next(inv.offsets_.begin(), inv.offsets_.end() - 1);
  if (inv.packed_) {
    inv.packed_entries_.resize(inv.offsets_[n]);
  } else {
    inv.wide_entries_.resize(inv.offsets_[n]);
  }
  for (std::uint32_t s = 0; s < n; ++s) {
    for (const auto& [b, t] : row_of(s)) {
      const std::uint32_t slot = next[t]++;
      if (inv.packed_) {
        inv.packed_entries_[slot] = s | (std::uint32_t{b} << 24);
      } else {
        inv.wide_entries_[slot] = {b, s};
      }
    }
  }
  return inv;
}

InverseTransitions InverseTransitions::build(const DFA& dfa) {
  const auto& states = dfa.states();
  return build_impl(states.size(), [&](std::size_t s) -> const Transitions& { return states[s].transitions; });
}

InverseTransitions InverseTransitions::build_rows(const std::vector<Transitions::Entries>& rows) {
  return build_impl(rows.size(), [&](std::size_t s) -> const Transitions::Entries& { return rows[s]; });
}

template <bool track_positions>
Blocks hopcroft_refine_partition_impl_for_state_count(std::size_t n, std::vector<std::uint32_t> block_of,
                                                      Blocks blocks, const InverseTransitions& inverse) {
  // With position tracking every state knows its slot in its block, so
  // marked members leave a block by swapping in its last member instead of a
  // rebuild of the block; only the order of members inside blocks differs.
  std::vector<std::uint32_t> position;
  std::vector<char> scratch;
  if constexpr (track_positions) {
    position.assign(n, 0);
    scratch.assign(n, 0);
    for (const auto& block : blocks) {
      for (std::uint32_t i = 0; i < block.size(); ++i) position[block[i]] = i;
    }
  }
  std::deque<std::uint32_t> worklist;
  std::vector<char> in_worklist(blocks.size(), 1);
  for (std::uint32_t b = 0; b < blocks.size(); ++b) worklist.push_back(b);
  std::vector<char> marked(track_positions ? 0 : n, 0);
  std::vector<std::uint32_t> marked_list;
  marked_list.reserve(std::min<std::size_t>(n, 10000));
  std::vector<char> touched(blocks.size(), 0);
  std::vector<std::uint32_t> touched_list;
  touched_list.reserve(1024);
  std::vector<std::vector<std::uint32_t>> marked_members(blocks.size());
  std::vector<std::vector<std::uint32_t>> preds(256);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(64);
  std::vector<std::uint32_t> keep, split;

  while (!worklist.empty()) {
    const std::uint32_t splitter = worklist.front();
    worklist.pop_front();
    in_worklist[splitter] = 0;
    if (blocks[splitter].empty()) continue;
    for (std::uint32_t j : blocks[splitter]) {
      inverse.for_each_incoming(j, [&](std::uint8_t b, std::uint32_t p) {
        if (preds[b].empty()) bytes.push_back(b);
        preds[b].push_back(p);
      });
    }
    for (std::uint8_t b : bytes) {
      for (std::uint32_t p : preds[b]) {
        // In a deterministic DFA a source appears once per byte, so the
        // tracking variant needs no per-state mark.
        if constexpr (!track_positions) {
          if (marked[p]) continue;
          marked[p] = 1;
        }
        marked_list.push_back(p);
        const std::uint32_t blk = block_of[p];
        if (!touched[blk]) {
          touched[blk] = 1;
          touched_list.push_back(blk);
        }
        marked_members[blk].push_back(p);
      }
      preds[b].clear();
      for (std::uint32_t blk : touched_list) {
        const std::size_t size = blocks[blk].size();
        const std::size_t k = marked_members[blk].size();
        if (size < 2 || k == 0 || k >= size) continue;
        keep.clear();
        split.clear();
        const std::size_t r = size - k;
        if constexpr (track_positions) {
          if (r < k) {
            for (std::uint32_t x : marked_members[blk]) scratch[x] = 1;
            for (std::uint32_t x : blocks[blk]) {
              if (!scratch[x]) split.push_back(x);
            }
            for (std::uint32_t x : marked_members[blk]) scratch[x] = 0;
            keep = marked_members[blk];
          } else {
            auto& members = blocks[blk];
            for (std::uint32_t x : marked_members[blk]) {
              const std::uint32_t at = position[x];
              const std::uint32_t last = members.back();
              members[at] = last;
              position[last] = at;
              members.pop_back();
            }
            keep = members;
            split = marked_members[blk];
          }
          for (std::uint32_t i = 0; i < keep.size(); ++i) position[keep[i]] = i;
          for (std::uint32_t i = 0; i < split.size(); ++i) position[split[i]] = i;
        } else {
          std::vector<std::uint32_t> unmarked;
          for (std::uint32_t x : blocks[blk]) {
            if (!marked[x]) unmarked.push_back(x);
          }
          if (r < k) {
            split = std::move(unmarked);
            keep = marked_members[blk];
          } else {
            keep = std::move(unmarked);
            split = marked_members[blk];
          }
        }
        const auto fresh = static_cast<std::uint32_t>(blocks.size());
        for (std::uint32_t x : split) block_of[x] = fresh;
        blocks[blk] = keep;
        blocks.push_back(split);
        in_worklist.push_back(0);
        touched.push_back(0);
        marked_members.emplace_back();
        if (in_worklist[blk]) {
          worklist.push_back(fresh);
          in_worklist[fresh] = 1;
        } else if (blocks[fresh].size() < blocks[blk].size()) {
          worklist.push_back(fresh);
          in_worklist[fresh] = 1;
        } else {
          worklist.push_back(blk);
          in_worklist[blk] = 1;
        }
      }
      if constexpr (!track_positions) {
        for (std::uint32_t p : marked_list) marked[p] = 0;
      }
      marked_list.clear();
      for (std::uint32_t blk : touched_list) {
        touched[blk] = 0;
        marked_members[blk].clear();
      }
      touched_list.clear();
    }
    bytes.clear();
  }
  return blocks;
}

template Blocks hopcroft_refine_partition_impl_for_state_count<false>(std::size_t, std::vector<std::uint32_t>, Blocks,
                                                                      const InverseTransitions&);
template Blocks hopcroft_refine_partition_impl_for_state_count<true>(std::size_t, std::vector<std::uint32_t>, Blocks,
                                                                     const InverseTransitions&);

Blocks hopcroft_refine_partition(const DFA& dfa, std::vector<std::uint32_t> block_of, Blocks blocks) {
  return hopcroft_refine_partition_impl_for_state_count<false>(dfa.num_states(), std::move(block_of),
                                                               std::move(blocks), InverseTransitions::build(dfa));
}

TopologyPrerefinement topology_prerefine_partition(const DFA& dfa, const std::vector<std::uint32_t>& fin_block_of) {
  const auto& states = dfa.states();
  const std::size_t n = states.size();
  if (n == 0) return AllSingletons{};
  // Signatures tell classes from blocks by bit 31.
  if (n >= (std::size_t{1} << 31)) return Inconclusive{};
  std::vector<std::vector<std::uint32_t>> adj(n);
  for (std::size_t s = 0; s < n; ++s) {
    for (const auto& [b, t] : states[s].transitions) adj[s].push_back(t);
    std::sort(adj[s].begin(), adj[s].end());
    adj[s].erase(std::unique(adj[s].begin(), adj[s].end()), adj[s].end());
  }
  std::vector<std::uint32_t> post;
  post.reserve(n);
  std::vector<char> colour(n, 0);
  std::vector<std::pair<std::uint32_t, std::size_t>> stack;
  for (std::uint32_t root = 0; root < n; ++root) {
    if (colour[root]) continue;
    colour[root] = 1;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
      auto& [v, i] = stack.back();
      if (i < adj[v].size()) {
        const std::uint32_t w = adj[v][i++];
        if (!colour[w]) {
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
  std::vector<std::vector<std::uint32_t>> preds(n);
  for (std::uint32_t s = 0; s < n; ++s) {
    for (std::uint32_t t : adj[s]) preds[t].push_back(s);
  }
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> comp(n, kNone);
  std::uint32_t comps = 0;
  std::vector<std::uint32_t> work;
  for (auto it = post.rbegin(); it != post.rend(); ++it) {
    if (comp[*it] != kNone) continue;
    comp[*it] = comps;
    work.push_back(*it);
    while (!work.empty()) {
      const std::uint32_t v = work.back();
      work.pop_back();
      for (std::uint32_t p : preds[v]) {
        if (comp[p] == kNone) {
          comp[p] = comps;
          work.push_back(p);
        }
      }
    }
    ++comps;
  }
  absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t> classes;
  classes.reserve(std::min<std::size_t>(n, 200000));
  std::vector<std::uint32_t> cls(n, kNone);
  std::vector<std::uint32_t> sig;
  for (std::uint32_t s : post) {
    sig.clear();
    sig.push_back(detail::checked(fin_block_of, s));
    for (const auto& [b, t] : states[s].transitions) {
      sig.push_back(b);
      if (comp[t] == comp[s] || cls[t] == kNone) {
        sig.push_back(detail::checked(fin_block_of, t));
      } else {
        sig.push_back(cls[t] | (std::uint32_t{1} << 31));
      }
    }
    auto [it, fresh] = classes.try_emplace(sig, static_cast<std::uint32_t>(classes.size()));
    cls[s] = it->second;
  }
  Blocks blocks(classes.size());
  for (std::uint32_t s = 0; s < n; ++s) blocks[cls[s]].push_back(s);
  if (classes.size() == n) {
    if (dfa.derived_stats().has_self_loop) return Inconclusive{};
    return AllSingletons{std::move(blocks)};
  }
  return Refined{std::move(cls), std::move(blocks)};
}

std::vector<std::uint32_t> hopcroft_projected_observation_partition(const std::vector<Transitions::Entries>& rows,
                                                                    const std::vector<std::uint8_t>& observations) {
  const std::size_t n = rows.size();
  std::vector<std::uint32_t> block_of(n);
  Blocks blocks;
  absl::flat_hash_map<std::uint8_t, std::uint32_t> index;
  for (std::uint32_t s = 0; s < n; ++s) {
    auto [it, fresh] = index.try_emplace(detail::checked(observations, s), static_cast<std::uint32_t>(blocks.size()));
    if (fresh) blocks.emplace_back();
    block_of[s] = it->second;
    blocks[it->second].push_back(s);
  }
  const Blocks refined = hopcroft_refine_partition_impl_for_state_count<false>(
      n, block_of, std::move(blocks), InverseTransitions::build_rows(rows));
  std::vector<std::uint32_t> out(n, 0);
  for (std::uint32_t b = 0; b < refined.size(); ++b) {
    for (std::uint32_t s : refined[b]) out[s] = b + 1;
  }
  return out;
}

void canonicalize_partition_blocks(Blocks& blocks) {
  for (auto& b : blocks) std::sort(b.begin(), b.end());
  std::stable_sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) {
    const std::uint32_t x = a.empty() ? std::numeric_limits<std::uint32_t>::max() : a[0];
    const std::uint32_t y = b.empty() ? std::numeric_limits<std::uint32_t>::max() : b[0];
    return x < y;
  });
}

std::vector<std::uint32_t> compose_mappings(const std::vector<std::uint32_t>& first,
                                            const std::vector<std::uint32_t>& second) {
  std::vector<std::uint32_t> out;
  out.reserve(first.size());
  for (std::uint32_t x : first) out.push_back(x == kDeadTarget ? kDeadTarget : detail::checked(second, x));
  return out;
}

}  // namespace kestrix::lexer
