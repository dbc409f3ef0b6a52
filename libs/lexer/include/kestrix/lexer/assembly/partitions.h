// The partitioned build: terminals that share a lexer partition id compile
// together into one component (their product); partitions compile
// independently and in parallel and are joined under one epsilon root, so no
// product is ever formed across partitions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/lexer/assembly/driver.h"

namespace kestrix::lexer {

struct LexerComponent {
  // Group k of `dfa` stands for terminal terminal_ids[k].
  std::vector<std::size_t> terminal_ids;
  DFA dfa;
  bool residual_protected = false;
};

using ResidualIsolation = std::vector<std::optional<std::uint32_t>>;

// Whether KESTRIX_LEXER_ADAPTIVE asks for adaptive determinisation.
bool adaptive_lexer_enabled();

Regex compile_terminal_partitions(const std::vector<Expr>& exprs, const std::optional<std::vector<std::string>>& labels,
                                  const std::vector<std::uint32_t>& partition_ids,
                                  const std::optional<ResidualIsolation>& residual_isolation, bool adaptive);
std::vector<LexerComponent> compile_partition_components(
    const std::vector<Expr>& exprs, const std::optional<std::vector<std::string>>& labels,
    const std::map<std::uint32_t, std::vector<std::size_t>>& partitions,
    const std::optional<ResidualIsolation>& residual_isolation,
    const std::shared_ptr<SharedDuplicateNestedGroupOpCache>& shared_cache);

Regex build_regex_partitioned(const std::vector<Expr>& exprs, const std::vector<std::uint32_t>& partition_ids);
Regex build_regex_partitioned_with_adaptive(const std::vector<Expr>& exprs,
                                            const std::vector<std::uint32_t>& partition_ids, bool adaptive);
Regex build_regex_partitioned_with_profile_labels(const std::vector<Expr>& exprs,
                                                  const std::vector<std::uint32_t>& partition_ids,
                                                  const std::vector<std::string>& labels);
Regex build_regex_partitioned_with_residual_isolation(const std::vector<Expr>& exprs,
                                                      const std::vector<std::uint32_t>& partition_ids,
                                                      const ResidualIsolation& residual_isolation);
Regex build_regex_partitioned_with_profile_labels_and_adaptive(const std::vector<Expr>& exprs,
                                                               const std::vector<std::uint32_t>& partition_ids,
                                                               const std::vector<std::string>& labels, bool adaptive);
Regex build_regex_partitioned_with_adaptive_and_residual_isolation(const std::vector<Expr>& exprs,
                                                                   const std::vector<std::uint32_t>& partition_ids,
                                                                   bool adaptive,
                                                                   const ResidualIsolation& residual_isolation);
Regex build_regex_partitioned_with_profile_labels_and_residual_isolation(
    const std::vector<Expr>& exprs, const std::vector<std::uint32_t>& partition_ids,
    const std::vector<std::string>& labels, const ResidualIsolation& residual_isolation);
Regex build_regex_partitioned_with_profile_labels_and_adaptive_and_residual_isolation(
    const std::vector<Expr>& exprs, const std::vector<std::uint32_t>& partition_ids,
    const std::vector<std::string>& labels, bool adaptive, const ResidualIsolation& residual_isolation);

}  // namespace kestrix::lexer
