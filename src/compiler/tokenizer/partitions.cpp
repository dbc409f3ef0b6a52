// Terminals to expressions and terminals to lexer partitions.
//
// Each partition id becomes one component of the partitioned tokenizer: the
// terminals in it are compiled together (their product), partitions never
// multiply with each other. The keys therefore decide component sizes:
// residual-isolated terminals, named partitions and singletons each get
// components of their own. Ids are dense and numbered in order of first
// appearance so the same grammar always gives the same ids.
//
// Cost: linear in the number of terminals. Environment switches are read on
// every call.
#include <map>
#include <string>

#include <fmt/format.h>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/compiler/tokenizer_build.h"
#include "kestrix/lexer/automata/lexer/regex.h"

namespace kestrix::compiler {

namespace {

constexpr std::uint64_t kDefaultLiteralGroupMinSize = 64;

void require_one_class_per_terminal(const grammar::GrammarDef& grammar,
                                    const std::vector<std::optional<std::uint32_t>>& classes) {
  if (classes.size() != grammar.terminals.size()) {
    base::fail_internal_invariant("one residual-isolation entry is required per terminal");
  }
}

// Dense ids in order of first appearance of each key.
class KeyNumbering {
 public:
  std::uint32_t id(std::string key) {
    auto [it, inserted] = ids_.try_emplace(std::move(key), next_);
    if (inserted) ++next_;
    return it->second;
  }

 private:
  std::map<std::string, std::uint32_t> ids_;
  std::uint32_t next_ = 0;
};

const std::string* partition_name(const grammar::GrammarDef& grammar, std::size_t terminal) {
  auto it = grammar.lexer_partitions.find(static_cast<std::uint32_t>(terminal));
  return it == grammar.lexer_partitions.end() ? nullptr : &it->second;
}

}  // namespace

lexer::Expr terminal_expr(const grammar::Terminal& terminal) {
  switch (terminal.kind()) {
    case grammar::Terminal::Kind::Literal: {
      const std::string& bytes = terminal.as<grammar::term::Literal>()->bytes;
      return lexer::Expr::u8seq(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }
    case grammar::Terminal::Kind::Pattern: {
      const auto* p = terminal.as<grammar::term::Pattern>();
      return lexer::parse_regex(p->pattern, p->utf8);
    }
    case grammar::Terminal::Kind::Expr:
      return terminal.as<grammar::term::Expr>()->expr;
    case grammar::Terminal::Kind::SpecialToken:
      return lexer::Expr::choice({});
  }
  return lexer::Expr::choice({});
}

std::vector<std::optional<std::uint32_t>> lexer_residual_isolation_classes(const grammar::GrammarDef& grammar) {
  std::vector<std::optional<std::uint32_t>> classes(grammar.terminals.size());
  for (const auto& [terminal, cls] : grammar.residual_isolation_classes) {
    if (terminal < classes.size()) classes[terminal] = cls;
  }
  return classes;
}

std::vector<std::uint32_t> lexer_partition_ids_with_residual_classes(
    const grammar::GrammarDef& grammar, bool singletons,
    const std::vector<std::optional<std::uint32_t>>& residual_classes) {
  require_one_class_per_terminal(grammar, residual_classes);
  KeyNumbering numbering;
  std::vector<std::uint32_t> ids;
  ids.reserve(grammar.terminals.size());
  for (std::size_t i = 0; i < grammar.terminals.size(); ++i) {
    std::string key;
    if (singletons) {
      key = fmt::format("terminal:{}", i);
    } else if (residual_classes[i]) {
      key = fmt::format("residual-isolation:{}", *residual_classes[i]);
    } else if (const std::string* name = partition_name(grammar, i)) {
      key = fmt::format("named:{}", *name);
    } else {
      key = "default";
    }
    ids.push_back(numbering.id(std::move(key)));
  }
  return ids;
}

std::uint64_t dynamic_literal_group_min_size() {
  const std::uint64_t n = base::env_u64("KESTRIX_DYNAMIC_LITERAL_GROUP_MIN_SIZE", kDefaultLiteralGroupMinSize);
  return n == 0 ? 1 : n;
}

std::vector<std::uint32_t> lexer_partition_ids_dynamic_hybrid(
    const grammar::GrammarDef& grammar, const std::vector<std::optional<std::uint32_t>>& residual_classes,
    bool hybrid) {
  const std::uint64_t min_size = dynamic_literal_group_min_size();
  require_one_class_per_terminal(grammar, residual_classes);
  if (!hybrid) return lexer_partition_ids_with_residual_classes(grammar, false, residual_classes);

  // Literal terminals without a residual class, per partition name (the
  // unnamed default being a name of its own).
  const auto is_literal = [&](std::size_t i) {
    return grammar.terminals[i].kind() == grammar::Terminal::Kind::Literal;
  };
  std::optional<std::map<std::optional<std::string>, std::uint64_t>> groups;
  if (!grammar.terminals.empty() && min_size > 1) {
    groups.emplace();
    for (std::size_t i = 0; i < grammar.terminals.size(); ++i) {
      if (!is_literal(i) || residual_classes[i]) continue;
      const std::string* name = partition_name(grammar, i);
      ++(*groups)[name ? std::optional<std::string>(*name) : std::nullopt];
    }
  }

  KeyNumbering numbering;
  std::vector<std::uint32_t> ids;
  ids.reserve(grammar.terminals.size());
  for (std::size_t i = 0; i < grammar.terminals.size(); ++i) {
    std::string key;
    if (residual_classes[i]) {
      key = fmt::format("residual-isolation:{}", *residual_classes[i]);
    } else if (!is_literal(i)) {
      key = fmt::format("dynamic-nonliteral:{}", i);
    } else {
      const std::string* name = partition_name(grammar, i);
      const std::optional<std::string> group_name = name ? std::optional<std::string>(*name) : std::nullopt;
      const bool small = groups && groups->count(group_name) != 0 && groups->at(group_name) < min_size;
      if (small) {
        key = fmt::format("dynamic-small-literal:{}", i);
      } else if (name) {
        key = fmt::format("named:{}", *name);
      } else {
        key = "default";
      }
    }
    ids.push_back(numbering.id(std::move(key)));
  }
  return ids;
}

bool lexer_adaptive_enabled() {
  if (base::env_present("KESTRIX_LEXER_ADAPTIVE")) return base::env_flag_enabled("KESTRIX_LEXER_ADAPTIVE");
  return base::env_present("KESTRIX_ADAPTIVE_LEXER_MAX_DEPTH");
}

namespace pm_profile {
bool profile_summary_enabled() { return base::env_flag_enabled("KESTRIX_PROFILE_COMPILE_SUMMARY"); }
}  // namespace pm_profile

}  // namespace kestrix::compiler
