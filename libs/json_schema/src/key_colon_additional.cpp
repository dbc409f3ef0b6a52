// The key-colon of an additional property: any member name that is neither
// one of the object's fixed names nor matched by one of its own patterns.
//
// When it applies: every object that allows additional members, at each
// place such a member may start.
//
// How: the lexer keeps one terminal per document literal name and one per
// document pattern. The additional key-colon must never lex the same text as
// one of them, so it is built from ONE shared base terminal (any key-colon
// minus every document literal name and every document pattern), plus, per
// object, the excluded names that are additional for that object (the
// add-back). The base and the excluded sets are made once per lowerer and
// serve every object. The add-back is either spelled out in place (the
// expanded add-back) or a nonterminal over two shared rules cached per list
// of fixed names (the shared add-back), chosen by the add-back switch, the
// string mode and the number of document literal names.
//
// What is tricky: the excluded set is registered by whichever of the base and
// the excluded choice comes first and is never replaced; every caller asks
// for the base first. A pattern too large for the name matcher is tolerated
// only where the shared add-back can fall back to the expanded one.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/config.h"
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/json_schema/preflight.h"

namespace kestrix::json_schema {
namespace {

constexpr std::string_view kAdditionalKeyColonShared = "JSON_ADDITIONAL_KEY_COLON_SHARED";
constexpr std::string_view kAdditionalExcludedKeyColonShared = "JSON_ADDITIONAL_EXCLUDED_KEY_COLON_SHARED";
constexpr std::string_view kAdditionalExcludedChoice = "json_additional_excluded_key_colon_shared";
// Beyond this many document literal names an in-place add-back per object
// costs more than one cached rule per distinct list of fixed names.
constexpr std::size_t kLiteralNameThreshold = 256;

GrammarExpr choice_or_single(std::vector<GrammarExpr> items) {
  if (items.size() == 1) return std::move(items.front());
  return GrammarExpr::choice(std::move(items));
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

GrammarExpr Lowerer::any_key_colon() const {
  const std::string_view key =
      config.string_compat_mode == JsonStringCompatMode::Compat ? kJsonAdditionalKeyString : kJsonString;
  return GrammarExpr::sequence({GrammarExpr::ref(std::string(key)), GrammarExpr::ref(std::string(kJsonKeySeparator))});
}

bool Lowerer::has_rule(std::string_view name) const {
  return std::any_of(rules.begin(), rules.end(), [&](const NamedRule& rule) { return rule.name == name; });
}

SchemaResult<GrammarExpr> Lowerer::lower_additional_key_colon(const std::vector<std::string>& fixed_names,
                                                              const std::vector<std::string>& local_patterns) {
  const bool compat = config.string_compat_mode == JsonStringCompatMode::Compat;
  // Road 1: a local pattern matching every name leaves nothing additional.
  for (const std::string& local : local_patterns) {
    const std::string pre = preprocess_ascii_shorthand(local);
    if (pre.empty() || (!compat && pre == ".*")) return GrammarExpr::choice({});
  }
  const bool no_document_names = shared_ap_exclusion_set.empty() && shared_ap_exclusion_list.empty();
  if (fixed_names.empty() && local_patterns.empty() && no_document_names) return any_key_colon();

  auto expanded_then_exclude = [&](const std::vector<std::string>& locals) -> SchemaResult<GrammarExpr> {
    auto expanded = lower_additional_key_colon_expanded_addback(fixed_names, locals);
    if (!expanded.ok()) return expanded;
    return exclude_local_pattern_key_colons(std::move(expanded).value(), locals);
  };
  const bool sharing = share_additional_addback_choices_enabled();
  const bool many_names = shared_ap_exclusion_set.size() > kLiteralNameThreshold;

  if (!fixed_names.empty() && !local_patterns.empty()) return expanded_then_exclude(local_patterns);
  if (fixed_names.empty()) {
    if (sharing && !compat) {
      auto shared = lower_additional_key_colon_shared(fixed_names, local_patterns);
      if (!shared.ok()) return shared;
      return exclude_local_pattern_key_colons(std::move(shared).value(), local_patterns);
    }
    if (!many_names && shared_ap_exclusion_list.empty() && local_patterns.empty()) {
      auto base = shared_additional_key_colon_base();
      if (!base.ok()) return base;
      auto excluded = shared_additional_excluded_key_colon();
      if (!excluded.ok()) return excluded;
      return GrammarExpr::choice({std::move(base).value(), std::move(excluded).value()});
    }
    return expanded_then_exclude(local_patterns);
  }
  // Fixed names, no local patterns.
  if (compat) {
    std::vector<GrammarExpr> fixed;
    for (const std::string& name : fixed_names) fixed.push_back(lower_literal_key_colon_exact_with_prefix("", name));
    return GrammarExpr::subtract(any_key_colon(), choice_or_single(std::move(fixed)));
  }
  if (sharing && many_names) return lower_additional_key_colon_shared(fixed_names, {});
  return expanded_then_exclude({});
}

SchemaResult<GrammarExpr> Lowerer::shared_additional_key_colon_base() {
  if (shared_additional_key_colon_rule) return GrammarExpr::ref(*shared_additional_key_colon_rule);
  const std::string base_name(kAdditionalKeyColonShared);
  const std::string excluded_name(kAdditionalExcludedKeyColonShared);
  if (shared_ap_exclusion_list.empty()) {
    auto excluded = shared_additional_excluded_key_colon();  // registers the excluded set
    if (!excluded.ok()) return excluded;
    add_terminal_rule(base_name, GrammarExpr::subtract(any_key_colon(), GrammarExpr::ref(excluded_name)));
  } else {
    if (!has_rule(excluded_name)) {
      std::vector<GrammarExpr> items;
      for (const std::string& key : shared_ap_exclusion_set) {
        items.push_back(lower_literal_key_colon_exact_with_prefix("", key));
      }
      for (const std::string& pattern : shared_ap_exclusion_list) {
        auto regex = pattern_key_colon_regex_cached(pattern);
        if (!regex.ok()) return base::Err{regex.error()};
        items.push_back(GrammarExpr::pattern(regex.value()));
      }
      add_internal_terminal_rule(excluded_name, choice_or_single(std::move(items)));
    }
    // With document patterns the base competes with the pattern terminals,
    // so it lives in their lexer partition.
    TerminalClassScope scope(*this, JsonTerminalPartitionClass::Pattern);
    add_terminal_rule(base_name, GrammarExpr::subtract(any_key_colon(), GrammarExpr::ref(excluded_name)));
  }
  shared_additional_key_colon_rule = base_name;
  return GrammarExpr::ref(base_name);
}

SchemaResult<GrammarExpr> Lowerer::shared_additional_excluded_key_colon() {
  if (shared_additional_excluded_key_colon_rule) return GrammarExpr::ref(*shared_additional_excluded_key_colon_rule);
  std::vector<GrammarExpr> choice;
  std::vector<GrammarExpr> excluded;
  if (!share_additional_addback_choices_enabled()) {
    for (const std::string& key : shared_ap_exclusion_set) {
      GrammarExpr literal = lower_literal_key_colon_with_prefix("", key);
      choice.push_back(literal);
      excluded.push_back(std::move(literal));
    }
    for (const std::string& pattern : shared_ap_exclusion_list) {
      auto terminal = lower_pattern_key_colon_terminal(pattern);
      if (!terminal.ok()) return terminal;
      std::vector<GrammarExpr> parts{std::move(terminal).value()};
      auto overlap = shared_pattern_overlap_literal_rule(pattern);
      if (!overlap.ok()) return base::Err{overlap.error()};
      if (overlap.value()) parts.push_back(std::move(*overlap.value()));
      std::string full = fresh_rule_name("json_pattern_key_colon_full");
      add_nonterminal_rule(full, choice_or_single(std::move(parts)));
      choice.push_back(GrammarExpr::ref(std::move(full)));
      auto regex = pattern_key_colon_regex_cached(pattern);
      if (!regex.ok()) return base::Err{regex.error()};
      excluded.push_back(GrammarExpr::pattern(regex.value()));
    }
  } else {
    for (const std::string& key : shared_ap_exclusion_set) {
      choice.push_back(lower_literal_key_colon_with_prefix("", key));
      excluded.push_back(lower_literal_key_colon_exact_with_prefix("", key));
    }
    for (const std::string& pattern : shared_ap_exclusion_list) {
      auto regex = pattern_key_colon_regex_cached(pattern);
      if (!regex.ok()) return base::Err{regex.error()};
      GrammarExpr item = GrammarExpr::pattern(regex.value());
      auto overlap = pattern_overlapping_literal_keys(pattern);
      if (!overlap.ok()) return base::Err{overlap.error()};
      if (!overlap.value().empty()) {
        std::vector<GrammarExpr> literals;
        for (const std::string& key : overlap.value()) literals.push_back(lower_literal_key_colon_with_prefix("", key));
        item = GrammarExpr::subtract(std::move(item), choice_or_single(std::move(literals)));
      }
      choice.push_back(std::move(item));
      excluded.push_back(GrammarExpr::pattern(regex.value()));
    }
  }
  const std::string choice_name(kAdditionalExcludedChoice);
  add_nonterminal_rule(choice_name, GrammarExpr::choice(std::move(choice)));
  const std::string excluded_name(kAdditionalExcludedKeyColonShared);
  if (!has_rule(excluded_name)) add_internal_terminal_rule(excluded_name, GrammarExpr::choice(std::move(excluded)));
  shared_additional_excluded_key_colon_rule = choice_name;
  return GrammarExpr::ref(choice_name);
}

SchemaResult<GrammarExpr> Lowerer::lower_additional_key_colon_shared(const std::vector<std::string>& fixed_names,
                                                                     const std::vector<std::string>& local_patterns) {
  if (!local_patterns.empty()) return lower_additional_key_colon_expanded_addback(fixed_names, local_patterns);
  for (const std::string& name : fixed_names) {
    if (shared_ap_exclusion_set.contains(name)) continue;
    for (const std::string& pattern : shared_ap_exclusion_list) {
      auto hit = property_name_matches_pattern_cached(pattern, name);
      // A fixed name a document pattern covers must be taken out of that
      // pattern's add-back, which only the expanded form does. So does a
      // pattern the matcher cannot hold: its answer is unknown here, and the
      // expanded form subtracts through the lexer instead.
      if (!hit.ok() && hit.error().message.find("Compiled regex exceeds size limit") == std::string::npos) {
        return base::Err{hit.error()};
      }
      if (!hit.ok() || hit.value()) return lower_additional_key_colon_expanded_addback(fixed_names, {});
    }
  }
  const auto key = std::make_pair(fixed_names, std::vector<std::string>{});
  if (auto it = additional_key_colon_shared_rules.find(key); it != additional_key_colon_shared_rules.end()) {
    return GrammarExpr::ref(it->second);
  }
  auto base = shared_additional_key_colon_base();
  if (!base.ok()) return base;
  auto excluded = shared_additional_excluded_key_colon();
  if (!excluded.ok()) return excluded;
  std::vector<GrammarExpr> removed;
  for (const std::string& name : fixed_names) {
    if (!shared_ap_exclusion_set.contains(name)) continue;
    GrammarExpr literal = lower_literal_key_colon_with_prefix("", name);
    if (std::find(removed.begin(), removed.end(), literal) == removed.end()) removed.push_back(std::move(literal));
  }
  GrammarExpr second = std::move(excluded).value();
  if (!removed.empty()) second = GrammarExpr::subtract(std::move(second), choice_or_single(std::move(removed)));
  std::string name = fresh_rule_name("json_additional_key_colon_local");
  add_nonterminal_rule(name, GrammarExpr::choice({std::move(base).value(), std::move(second)}));
  additional_key_colon_shared_rules.emplace(key, name);
  return GrammarExpr::ref(std::move(name));
}

SchemaResult<GrammarExpr> Lowerer::lower_additional_key_colon_expanded_addback(
    const std::vector<std::string>& fixed_names, const std::vector<std::string>& local_patterns) {
  auto base = shared_additional_key_colon_base();
  if (!base.ok()) return base;
  std::vector<GrammarExpr> items{std::move(base).value()};
  for (const std::string& key : shared_ap_exclusion_set) {
    if (contains(fixed_names, key)) continue;
    bool covered = false;
    for (const std::string& local : local_patterns) {
      auto hit = property_name_matches_pattern_cached(local, key);
      if (!hit.ok()) return base::Err{hit.error()};
      if (hit.value()) {
        covered = true;
        break;
      }
    }
    if (!covered) items.push_back(lower_literal_key_colon_with_prefix("", key));
  }
  for (const std::string& pattern : shared_ap_exclusion_list) {
    if (contains(local_patterns, pattern)) continue;
    auto addback = lower_pattern_key_colon_addback(pattern, fixed_names, local_patterns);
    if (!addback.ok()) return addback;
    items.push_back(std::move(addback).value());
  }
  return choice_or_single(std::move(items));
}

}  // namespace kestrix::json_schema
