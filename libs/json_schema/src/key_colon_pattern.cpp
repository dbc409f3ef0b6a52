// Key-colons of names given by a "patternProperties" pattern, the name
// matcher behind them, and the pieces the additional key-colon is built from.
//
// When it applies: every pattern property and every `propertyNames` pattern.
// A pattern terminal subtracts the document's literal names it matches, so
// the lexer never sees it and a literal key-colon terminal match the same
// text; an object in which such a name is no fixed property gets it back by
// reference (the overlap rule). Cost: one name-matcher compile and one body
// regex per pattern text, shared with fragment lowerers; one walk over the
// document's literal names per pattern.
//
// What is tricky: a pattern too large for the name matcher cannot be asked
// which names it matches. Treating it as matching none would let a pattern
// member repeat a fixed name without that name's schema, so every walk that
// needs the answer refuses the schema with the matcher's error instead.
#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestrix/base/text.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/error.h"
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/json_schema/name_matcher.h"
#include "kestrix/json_schema/preflight.h"
#include "kestrix/json_schema/string_pattern_split.h"

namespace kestrix::json_schema {
namespace {

std::string key_colon_regex_around(std::string_view body) { return "\"" + std::string(body) + "\": "; }

GrammarExpr choice_or_single(std::vector<GrammarExpr> items) {
  if (items.size() == 1) return std::move(items.front());
  return GrammarExpr::choice(std::move(items));
}

}  // namespace

SchemaResult<PatternKeyColonLowered> pattern_key_colon_lowered(std::string_view pattern) {
  const StringRole role =
      preprocess_ascii_shorthand(pattern).empty() ? kStringRoleEmptyPatternName : kStringRolePatternName;
  auto body = string_pattern_as_body_regex(pattern, role);
  if (!body.ok()) return base::Err{body.error()};
  return PatternKeyColonLowered{key_colon_regex_around(body.value()), false, false, role};
}

SchemaResult<bool> Lowerer::property_name_matches_pattern_cached(const std::string& pattern, std::string_view name) {
  std::lock_guard<std::mutex> lock(pattern_regex_cache->mutex);
  auto it = pattern_regex_cache->entries.find(pattern);
  if (it == pattern_regex_cache->entries.end()) {
    it = pattern_regex_cache->entries.emplace(pattern, compile_property_pattern(preprocess_ascii_shorthand(pattern)))
             .first;
  }
  if (!it->second.ok()) {
    return schema_err(
        fmt::format("invalid patternProperties regex {}: {}", base::quote_debug(pattern), it->second.error()));
  }
  return it->second.value()->matches(name);
}

SchemaResult<std::string> Lowerer::pattern_key_colon_regex_cached(const std::string& pattern) {
  std::lock_guard<std::mutex> lock(pattern_key_colon_cache->mutex);
  auto it = pattern_key_colon_cache->entries.find(pattern);
  if (it == pattern_key_colon_cache->entries.end()) {
    auto lowered = pattern_key_colon_lowered(pattern);
    base::Result<std::shared_ptr<const PatternKeyColonLowered>, std::string> entry =
        lowered.ok() ? base::Result<std::shared_ptr<const PatternKeyColonLowered>, std::string>(
                           std::make_shared<const PatternKeyColonLowered>(std::move(lowered).value()))
                     : base::Err{lowered.error().message};
    it = pattern_key_colon_cache->entries.emplace(pattern, std::move(entry)).first;
  }
  if (!it->second.ok()) return schema_err(it->second.error());
  return it->second.value()->regex;
}

SchemaResult<std::vector<std::string>> Lowerer::pattern_overlapping_literal_keys(const std::string& pattern) {
  if (auto it = pattern_overlapping_literal_keys_cache.find(pattern); it != pattern_overlapping_literal_keys_cache.end()) {
    return it->second;
  }
  std::vector<std::string> keys;
  for (const std::string& key : shared_ap_exclusion_set) {
    // A size-limit failure is refused like any other: without the answer the
    // pattern terminal would also match literal names.
    auto hit = property_name_matches_pattern_cached(pattern, key);
    if (!hit.ok()) return base::Err{hit.error()};
    if (hit.value()) keys.push_back(key);
  }
  pattern_overlapping_literal_keys_cache.emplace(pattern, keys);
  return keys;
}

SchemaResult<GrammarExpr> Lowerer::lower_pattern_key_colon_terminal(const std::string& pattern) {
  if (auto it = pattern_key_colon_rules.find(pattern); it != pattern_key_colon_rules.end()) {
    return GrammarExpr::ref(it->second);
  }
  auto overlap = pattern_overlapping_literal_keys(pattern);
  if (!overlap.ok()) return base::Err{overlap.error()};
  const std::string pre = preprocess_ascii_shorthand(pattern);
  std::string name = fresh_rule_name("json_pattern_key_colon");
  if (json_string_compat_mode() == JsonStringCompatMode::Compat && (pre.empty() || pre == ".*")) {
    // Every name matches: the builtin key string, less the literal names.
    GrammarExpr body = GrammarExpr::sequence(
        {GrammarExpr::ref(std::string(pre.empty() ? kJsonAdditionalKeyString : kJsonKeyString)),
         GrammarExpr::ref(std::string(kJsonKeySeparator))});
    if (!overlap.value().empty()) {
      std::vector<GrammarExpr> literals;
      for (const std::string& key : overlap.value()) literals.push_back(lower_literal_key_colon_exact_with_prefix("", key));
      body = GrammarExpr::subtract(std::move(body), choice_or_single(std::move(literals)));
    }
    add_nonterminal_rule(name, std::move(body));
  } else {
    auto regex = pattern_key_colon_regex_cached(pattern);
    if (!regex.ok()) return base::Err{regex.error()};
    GrammarExpr body = GrammarExpr::pattern(regex.value());
    if (!overlap.value().empty()) {
      std::vector<GrammarExpr> literals;
      for (const std::string& key : overlap.value()) literals.push_back(lower_literal_key_colon_with_prefix("", key));
      body = GrammarExpr::subtract(std::move(body), choice_or_single(std::move(literals)));
    }
    TerminalClassScope scope(*this, JsonTerminalPartitionClass::Pattern);
    add_terminal_rule(name, std::move(body));
  }
  pattern_key_colon_rules.emplace(pattern, name);
  return GrammarExpr::ref(std::move(name));
}

SchemaResult<std::optional<GrammarExpr>> Lowerer::shared_pattern_overlap_literal_rule(const std::string& pattern) {
  auto overlap = pattern_overlapping_literal_keys(pattern);
  if (!overlap.ok()) return base::Err{overlap.error()};
  if (overlap.value().empty()) return std::optional<GrammarExpr>();
  if (auto it = pattern_overlap_literal_rules.find(pattern); it != pattern_overlap_literal_rules.end()) {
    return std::optional<GrammarExpr>(GrammarExpr::ref(it->second));
  }
  std::vector<GrammarExpr> literals;
  for (const std::string& key : overlap.value()) literals.push_back(lower_literal_key_colon_with_prefix("", key));
  std::string name = fresh_rule_name("json_pattern_key_colon_overlap_literals");
  {
    TerminalClassScope scope(*this, JsonTerminalPartitionClass::Literal);
    add_terminal_rule(name, choice_or_single(std::move(literals)));
  }
  pattern_overlap_literal_rules.emplace(pattern, name);
  return std::optional<GrammarExpr>(GrammarExpr::ref(std::move(name)));
}

SchemaResult<GrammarExpr> Lowerer::lower_pattern_key_colon_appearance(const std::string& pattern,
                                                                      const std::vector<std::string>& own_names) {
  auto overlap = pattern_overlapping_literal_keys(pattern);
  if (!overlap.ok()) return base::Err{overlap.error()};
  std::vector<std::string> matching;
  for (const std::string& name : own_names) {
    // Refused on a size-limit failure too: a member under this pattern must
    // never repeat a fixed name without the fixed name's own schema.
    auto hit = property_name_matches_pattern_cached(pattern, name);
    if (!hit.ok()) return base::Err{hit.error()};
    if (hit.value()) matching.push_back(name);
  }
  auto key = std::make_pair(pattern, matching);
  if (auto it = pattern_key_colon_appearance_rules.find(key); it != pattern_key_colon_appearance_rules.end()) {
    return GrammarExpr::ref(it->second);
  }
  auto terminal = lower_pattern_key_colon_terminal(pattern);
  if (!terminal.ok()) return terminal;
  std::vector<GrammarExpr> alternatives{std::move(terminal).value()};
  auto overlap_rule = shared_pattern_overlap_literal_rule(pattern);
  if (!overlap_rule.ok()) return base::Err{overlap_rule.error()};
  if (overlap_rule.value().has_value()) {
    if (matching.empty()) {
      alternatives.push_back(*overlap_rule.value());
    } else {
      std::vector<GrammarExpr> rest;
      for (const std::string& k : overlap.value()) {
        if (std::find(matching.begin(), matching.end(), k) == matching.end()) {
          rest.push_back(lower_literal_key_colon_with_prefix("", k));
        }
      }
      if (!rest.empty()) alternatives.push_back(choice_or_single(std::move(rest)));
    }
  }
  std::string name = fresh_rule_name("json_pattern_key_colon_appearance");
  add_nonterminal_rule(name, choice_or_single(std::move(alternatives)));
  pattern_key_colon_appearance_rules.emplace(std::move(key), name);
  return GrammarExpr::ref(std::move(name));
}

SchemaResult<GrammarExpr> Lowerer::lower_pattern_key_colon_addback(const std::string& pattern,
                                                                   const std::vector<std::string>& fixed_names,
                                                                   const std::vector<std::string>& local_patterns) {
  auto regex = pattern_key_colon_regex_cached(pattern);
  if (!regex.ok()) return base::Err{regex.error()};
  GrammarExpr expr = GrammarExpr::pattern(regex.value());
  for (const std::string& name : fixed_names) {
    auto hit = property_name_matches_pattern_cached(pattern, name);
    if (!hit.ok()) return base::Err{hit.error()};
    if (hit.value()) expr = GrammarExpr::subtract(std::move(expr), lower_literal_key_colon_exact_with_prefix("", name));
  }
  for (const std::string& local : local_patterns) {
    auto local_regex = pattern_key_colon_regex_cached(local);
    if (!local_regex.ok()) return base::Err{local_regex.error()};
    expr = GrammarExpr::subtract(std::move(expr), GrammarExpr::pattern(local_regex.value()));
  }
  return expr;
}

SchemaResult<GrammarExpr> Lowerer::exclude_local_pattern_key_colons(GrammarExpr expr,
                                                                    const std::vector<std::string>& local_patterns) {
  for (const std::string& local : local_patterns) {
    if (config.string_compat_mode == JsonStringCompatMode::Compat && preprocess_ascii_shorthand(local) == ".*") {
      continue;
    }
    auto regex = pattern_key_colon_regex_cached(local);
    if (!regex.ok()) return base::Err{regex.error()};
    expr = GrammarExpr::subtract(std::move(expr), GrammarExpr::pattern(regex.value()));
  }
  return expr;
}

}  // namespace kestrix::json_schema
