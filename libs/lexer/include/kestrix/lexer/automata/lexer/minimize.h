// Partition refinement behind lexer DFA minimisation: the initial partition
// by finalizer set, the inverse-transition index, Hopcroft refinement, the
// topology pre-refinement that can prove every state distinct without
// Hopcroft, and a refinement seeded by per-state observation bytes.
//
// Block order and member order are significant: minimisation numbers its
// output states from them.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "kestrix/lexer/automata/lexer/dfa.h"

namespace kestrix::lexer {

using Blocks = std::vector<std::vector<std::uint32_t>>;

struct Partition {
  std::vector<std::uint32_t> block_of;
  Blocks blocks;
};

// Blocks numbered by first appearance of each finalizer set, members ascending.
Partition partition_by_finalizers(const DFA& dfa);

// Incoming byte edges per state: within one target by source ascending, then
// in the source row's order. Packed as source | byte << 24 while state ids fit
// 24 bits, else as (byte, source) pairs.
class InverseTransitions {
 public:
  static constexpr std::uint32_t kPackedLimit = 0xFFFFFF;
  static InverseTransitions build(const DFA& dfa);
  static InverseTransitions build_rows(const std::vector<Transitions::Entries>& rows);
  bool packed() const { return packed_; }
  std::size_t state_count() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  // Calls f(byte, source) for each incoming edge of `target`, in index order.
  template <class F>
  void for_each_incoming(std::uint32_t target, F&& f) const {
    for (std::uint32_t i = offsets_[target]; i < offsets_[target + 1]; ++i) {
      if (packed_) {
        f(static_cast<std::uint8_t>(packed_entries_[i] >> 24), packed_entries_[i] & kPackedLimit);
      } else {
        f(wide_entries_[i].first, wide_entries_[i].second);
      }
    }
  }

 private:
  template <class Row>
  static InverseTransitions build_impl(std::size_t n, const Row& row_of);
  bool packed_ = true;
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint32_t> packed_entries_;
  std::vector<std::pair<std::uint8_t, std::uint32_t>> wide_entries_;
};

// Refines `blocks` until every block is a congruence class; block_of is
// consumed. Only the order of members inside blocks depends on
// `track_positions`; the partition itself does not.
template <bool track_positions>
Blocks hopcroft_refine_partition_impl_for_state_count(std::size_t state_count, std::vector<std::uint32_t> block_of,
                                                      Blocks blocks, const InverseTransitions& inverse);
Blocks hopcroft_refine_partition(const DFA& dfa, std::vector<std::uint32_t> block_of, Blocks blocks);

struct Refined {
  std::vector<std::uint32_t> block_of;
  Blocks blocks;
};
struct AllSingletons {
  Blocks blocks;
};
struct Inconclusive {};
using TopologyPrerefinement = std::variant<Refined, AllSingletons, Inconclusive>;
TopologyPrerefinement topology_prerefine_partition(const DFA& dfa, const std::vector<std::uint32_t>& finalizer_block_of);

// The class of every state, numbered from 1 (0 is left to the caller).
std::vector<std::uint32_t> hopcroft_projected_observation_partition(const std::vector<Transitions::Entries>& rows,
                                                                    const std::vector<std::uint8_t>& observations);

// Sorts each block's members, then the blocks by first member (empty last).
void canonicalize_partition_blocks(Blocks& blocks);
// first[x] through second, keeping the removed marker.
std::vector<std::uint32_t> compose_mappings(const std::vector<std::uint32_t>& first,
                                            const std::vector<std::uint32_t>& second);

}  // namespace kestrix::lexer
