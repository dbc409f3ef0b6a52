// Local references as shared, possibly recursive rules.
//
// Each reference text gets one rule per lowerer however often it is used. The
// text is registered before its target is lowered, so a reference met again
// inside its own target becomes a reference to the rule under construction:
// recursive schemas become recursive rules, and a chain of references (a to
// b to a, or a to itself) ends at the first repeat instead of hanging.
// Texts are compared byte for byte: no decoding, no relative resolution.
#include <fmt/format.h>

#include "kestrix/base/text.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {

namespace {

std::string unresolved_message(const std::string& text) {
  return fmt::format("unsupported or unresolved local $ref {}", base::quote_debug(text));
}

}  // namespace

base::Result<std::string, std::string> normalize_local_ref(const std::string& text) {
  if (!text.empty()) {
    if (text.front() == '#') return text;
    // An absolute identifier with an empty fragment: how local "$id" aliases
    // of the root are written.
    if (text.find("://") != std::string::npos && text.back() == '#') return text;
  }
  return base::err(fmt::format("only local JSON pointer $ref values are supported, got {}", base::quote_debug(text)));
}

base::Result<const Schema*, std::string> Lowerer::resolve_ref_target(const std::string& text) const {
  auto normalized = normalize_local_ref(text);
  if (!normalized.ok()) return base::Err{normalized.error()};
  auto it = ref_targets.find(normalized.value());
  if (it == ref_targets.end()) return base::err(unresolved_message(text));
  return it->second;
}

SchemaResult<GrammarExpr> Lowerer::lower_ref(const std::string& text) {
  auto normalized = normalize_local_ref(text);
  if (!normalized.ok()) return schema_err(normalized.error());
  const std::string& key = normalized.value();
  if (auto rule = ref_rules.find(key); rule != ref_rules.end()) return r(rule->second);
  auto target = ref_targets.find(key);
  if (target == ref_targets.end()) return schema_err(unresolved_message(text));
  std::string name = fresh_rule_name("schema_ref");
  ref_rules.emplace(key, name);
  auto lowered = lower_schema(*target->second);
  if (!lowered.ok()) return lowered;
  add_nonterminal_rule(name, std::move(lowered).value());
  return r(std::move(name));
}

}  // namespace kestrix::json_schema
