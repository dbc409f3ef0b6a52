// Lexer partition classes of a lowered JSON grammar: one partition name per
// public terminal, from the class and pattern key the lowering noted for it.
//
// Terminals whose resolved expressions are equal always share a partition:
// classes are joined per expression (the largest wins) and, for pattern
// terminals, the byte-wise smallest family name among equal expressions is
// used. Families are numbered over every recorded key, including keys of
// terminals that pruning removed, so the numbers are stable whether or not a
// grammar was pruned. The expression maps hold pointers into `resolved`, so
// no expression is copied.
#include "kestrix/base/guards.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {

namespace {

struct ExprPtrHash {
  std::size_t operator()(const lexer::Expr* e) const { return static_cast<std::size_t>(e->hash()); }
};
struct ExprPtrEq {
  bool operator()(const lexer::Expr* a, const lexer::Expr* b) const { return *a == *b; }
};

}  // namespace

std::map<std::string, std::string> build_json_lexer_partition_classes(
    const std::vector<NamedRule>& rules, const std::map<std::string, lexer::Expr>& resolved,
    const std::map<std::string, JsonTerminalPartitionClass>& classes,
    const std::map<std::string, JsonPatternPartitionKey>& keys) {
  std::set<JsonPatternPartitionKey> distinct;
  for (const auto& [name, key] : keys) distinct.insert(key);
  std::map<JsonPatternPartitionKey, std::string> family_names;
  std::size_t index = 0;
  for (const auto& key : distinct) family_names.emplace(key, fmt::format("{}{}", kJsonPatternFamilyPrefix, index++));

  std::unordered_map<const lexer::Expr*, JsonTerminalPartitionClass, ExprPtrHash, ExprPtrEq> class_by_expr;
  std::unordered_map<const lexer::Expr*, std::string, ExprPtrHash, ExprPtrEq> family_by_expr;
  auto is_public = [](const NamedRule& rule) { return rule.is_terminal && !rule.is_internal; };

  for (const auto& rule : rules) {
    if (!is_public(rule)) continue;
    auto found = resolved.find(rule.name);
    if (found == resolved.end()) base::fail_internal_invariant("resolved emitting JSON terminal expression");
    const lexer::Expr* expr = &found->second;
    auto cls = classes.find(rule.name);
    const JsonTerminalPartitionClass own = cls == classes.end() ? JsonTerminalPartitionClass::Other : cls->second;
    auto [slot, inserted] = class_by_expr.emplace(expr, own);
    if (!inserted) slot->second = join(slot->second, own);
    if (auto key = keys.find(rule.name); key != keys.end()) {
      auto family = family_names.find(key->second);
      if (family == family_names.end()) base::fail_internal_invariant("pattern partition key must have an assigned family");
      auto [fslot, finserted] = family_by_expr.emplace(expr, family->second);
      if (!finserted && family->second < fslot->second) fslot->second = family->second;
    }
  }

  std::map<std::string, std::string> out;
  for (const auto& rule : rules) {
    if (!is_public(rule)) continue;
    const lexer::Expr* expr = &resolved.find(rule.name)->second;
    auto cls = class_by_expr.find(expr);
    if (cls == class_by_expr.end()) base::fail_internal_invariant("resolved JSON terminal has a partition class");
    std::string partition;
    switch (cls->second) {
      case JsonTerminalPartitionClass::Other:
        partition = kJsonOtherPartition;
        break;
      case JsonTerminalPartitionClass::Literal:
        partition = kJsonLiteralsPartition;
        break;
      case JsonTerminalPartitionClass::Pattern: {
        auto family = family_by_expr.find(expr);
        partition = family != family_by_expr.end() ? family->second : std::string(kJsonPatternsPartition);
        break;
      }
    }
    out.insert_or_assign(rule.name, std::move(partition));
  }
  return out;
}

}  // namespace kestrix::json_schema
