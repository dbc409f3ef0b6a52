// The one road every set of terminal expressions takes to a lexer automaton:
// an exclusion compile plan, then the driver, which compiles one group
// directly or several through their product, applies the group operations,
// projects the internal groups away and minimises small plans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/lexer/assembly/product_trace.h"
#include "kestrix/lexer/compile/nested_group_ops.h"
#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"
#include "kestrix/lexer/compile/plan.h"

namespace kestrix::lexer {

// The compiled lexer: group i is terminal i of the caller's list.
struct Regex {
  DFA dfa;
  std::size_t num_transitions() const { return static_cast<std::size_t>(dfa.transition_count()); }
  // The run-time tokenizer over this DFA. Packed tables, virtual runtimes and
  // residual coordinates start empty; the runtime fills them.
  Tokenizer into_tokenizer(std::uint32_t num_terminals, Tokenizer::Exprs exprs) && {
    return Tokenizer::from_parts(std::move(dfa), num_terminals, std::move(exprs));
  }
};

struct DriverResult {
  DFA dfa;
  std::optional<ProductBuildTrace> trace;
};

DriverResult compile_with_plan_internal_options(ExclusionCompilePlan plan, bool record_product_trace,
                                                bool share_components_with_trace);

Regex build_regex(const std::vector<Expr>& exprs);
Regex build_regex_monolithic(const std::vector<Expr>& exprs);
Regex build_regex_local_small_product(const std::vector<Expr>& exprs);
Regex build_regex_with_profile_labels(const std::vector<Expr>& exprs,
                                      const std::optional<std::vector<std::string>>& labels);
DFA compile_terminal_expr_dfa(const Expr& expr);
// One expression, taken over, as a one-group Regex.
Regex expr_build(Expr expr);
DFA compile_terminal_ids_with_shared_duplicate_cache(
    const std::vector<Expr>& exprs, const std::optional<std::vector<std::string>>& labels,
    const std::vector<std::size_t>& ids, const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& shared_cache);

}  // namespace kestrix::lexer
