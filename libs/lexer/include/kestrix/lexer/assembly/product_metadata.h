// Finalizer and possible-future sets of product states, from the flags of
// their component states, and one-group futures by backward reachability
// when a single finalizer depends on several components.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kestrix/lexer/assembly/byte_classes.h"
#include "kestrix/lexer/assembly/product_component.h"
#include "kestrix/lexer/automata/lexer/dfa.h"

namespace kestrix::lexer {

using CoordinateGroups = std::vector<std::vector<std::uint32_t>>;

std::pair<BitSet, BitSet> product_state_metadata_with_layout(const std::vector<ProductComponent>& components,
                                                             const CoordinateGroups& coordinate_groups,
                                                             std::size_t group_count, const ProductTuple& tuple);
BitSet product_state_single_visible_finalizer_with_layout(const std::vector<ProductComponent>& components,
                                                          const CoordinateGroups& coordinate_groups,
                                                          std::size_t group_count, const ProductTuple& tuple,
                                                          const GroupPlanMap& exclusions,
                                                          const GroupPlanMap& intersections);
void set_single_group_futures_from_class_graph(DFA& dfa, const std::vector<ClassRow>& rows);
// `yield_interval` is accepted for the deferred builds; this build does not
// yield (see the report of the pool's cooperative yield).
std::vector<bool> compute_single_group_futures_from_class_graph_csr(std::span<const bool> accepting,
                                                                    std::span<const std::uint32_t> offsets,
                                                                    std::span<const std::uint32_t> targets,
                                                                    std::uint64_t yield_interval);
void mark_state_accepting(DFA& dfa, std::uint32_t state);

}  // namespace kestrix::lexer
