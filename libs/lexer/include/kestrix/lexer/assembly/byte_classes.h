// Byte equivalence classes for products: two bytes share a class when every
// state of every automaton involved sends them to the same place. Products
// run on classes, so a state's row has one entry per class instead of per byte.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kestrix/lexer/assembly/product_component.h"
#include "kestrix/lexer/automata/lexer/dfa.h"

namespace kestrix::lexer {

struct ByteClassPartition {
  std::array<std::uint8_t, 256> byte_to_class{};
  std::vector<std::vector<std::uint8_t>> class_bytes;
  std::size_t num_classes() const { return class_bytes.size(); }
};

// (class, target) ascending by class, one entry per class at most.
using ClassRow = std::vector<std::pair<std::uint8_t, std::uint32_t>>;

struct ProductComponentClassTransitions {
  enum class Kind { Dfa, FixedSequence, VirtualRepeat };
  Kind kind = Kind::Dfa;
  std::vector<ClassRow> rows;
};

std::vector<U8Set> refine_u8_partitions(std::vector<U8Set> partition, const U8Set& splitter);
ByteClassPartition compute_product_equivalence_classes(const std::vector<ProductComponent>& components);
ByteClassPartition compute_dfa_byte_equivalence_classes(const std::vector<const DFA*>& dfas);
std::vector<ProductComponentClassTransitions> build_product_class_transitions(
    const std::vector<ProductComponent>& components, const ByteClassPartition& partition);
std::vector<ClassRow> build_product_class_transitions_for_dfa(const DFA& dfa,
                                                              const std::array<std::uint8_t, 256>& byte_to_class);
std::optional<std::uint32_t> explicit_dead_sink_state(const DFA& dfa);

}  // namespace kestrix::lexer
