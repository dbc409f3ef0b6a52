// Product components: one coordinate of a product automaton, compiled from
// one group expression. A component is a shared single-group DFA, a DFA that
// carries a zero-minimum-repeat trace, a fixed sequence of byte sets, or a
// bounded repeat kept virtual over its body DFA. Product tuples list the
// states of the live coordinates of one product state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "kestrix/lexer/automata/lexer/dfa.h"
#include "kestrix/lexer/automata/lexer/expr.h"

namespace kestrix::lexer {

// Built by the vocabulary-synthesized pair compiler; carried, never read here.
struct ZeroMinRepeatSuffixComponentTrace;

struct ProductComponent {
  struct Dfa {
    std::shared_ptr<const DFA> dfa;
  };
  struct ZeroMinRepeatSuffixDfa {
    std::shared_ptr<const DFA> dfa;
    std::shared_ptr<const ZeroMinRepeatSuffixComponentTrace> trace;
  };
  struct FixedSequence {
    std::shared_ptr<const std::vector<U8Set>> byte_sets;
    // n + 1 flags: position i can still reach the end.
    std::shared_ptr<const std::vector<bool>> live;
  };
  struct VirtualRepeat {
    std::uint32_t min = 0;
    std::uint32_t max = 0;
    std::shared_ptr<const DFA> body;
  };
  std::variant<Dfa, ZeroMinRepeatSuffixDfa, FixedSequence, VirtualRepeat> kind;

  // The first explicit sink (no finalizer, 256 self-loops) of the DFA.
  std::optional<std::uint32_t> dead_state() const;
  // The DFA a `Dfa` or `ZeroMinRepeatSuffixDfa` component holds; null otherwise.
  const DFA* dfa_ptr() const;
  std::shared_ptr<const DFA> terminal_residual_dfa_arc() const;

  static ProductComponent fixed_sequence(std::vector<U8Set> byte_sets);
};

using ProductTuplePair = std::pair<std::uint32_t, std::uint32_t>;
using ProductTuple = absl::InlinedVector<ProductTuplePair, 12>;

struct ProductTupleHash {
  std::size_t operator()(const ProductTuple& t) const;
};

// (accepting, live) of one component state.
std::pair<bool, bool> product_component_state_flags(const ProductComponent& component, std::uint32_t state);

// ----- component compile -----

struct ProductComponentCompileProfile {
  std::size_t first_group_index = 0;
  std::size_t uses = 0;
  double compile_ms = 0.0;
  std::size_t states = 0;
  std::size_t transitions = 0;
};

struct CompiledProductComponents {
  std::vector<ProductComponent> components;
  std::optional<std::vector<ProductComponentCompileProfile>> profiles;
  std::size_t cache_hits = 0;
  std::vector<std::size_t> unique_index_by_group;
};

using RepeatBaseCache = std::unordered_map<Expr, std::shared_ptr<const DFA>>;

CompiledProductComponents compile_product_components_profiled(const std::vector<Expr>& exprs, bool detail,
                                                              bool trace_components, bool local_small_product);
ProductComponent compile_product_component_with_options(const Expr& expr, bool trace_components,
                                                        bool allow_fixed_sequence, const RepeatBaseCache* cache);
DFA compile_product_component_materialized_dfa_with_options_and_cache(const Expr& expr, bool trace_components,
                                                                      const RepeatBaseCache* cache);
bool product_component_has_finite_language(const ProductComponent& component);
std::optional<DFA> product_component_mapping_dfa(const ProductComponent& component);
void count_bounded_repeat_base_uses(const Expr& expr, std::unordered_map<Expr, std::size_t>& counts);

}  // namespace kestrix::lexer
