// The rule registry of the lowering state: fresh names, the three kinds of
// rule registration, the partition notes of terminals, name provenance, and
// isolated fragment lowerers with their merge.
//
// Rules are only appended while a document is lowered; names come from one
// counter shared by every prefix, so a name never depends on which lowering
// asked first for which prefix, only on the order of requests. Fragments get
// disjoint number ranges from their caller and merge back in fragment index
// order on the parent's thread, so the rule list is the same however many
// threads lowered the fragments. Merging folds rules equal to one already
// present (the builtins every lowerer holds) and refuses a name reused with
// another body.
#include <fmt/format.h>

#include "kestrix/base/text.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {

JsonPatternPartitionKey JsonPatternPartitionKey::from(const StringSchema& string) {
  return {string.min_length, string.max_length, string.pattern, string.format};
}

std::string Lowerer::fresh_rule_name(std::string_view prefix) {
  for (;;) {
    std::string candidate = fmt::format("{}_{}", prefix, next_rule_number);
    ++next_rule_number;
    if (used_rule_names.insert(candidate).second) return candidate;
  }
}

void Lowerer::add_terminal_rule(std::string name, GrammarExpr expr) {
  used_rule_names.insert(name);
  auto [it, inserted] = terminal_classes.emplace(name, current_terminal_class);
  if (!inserted) it->second = join(it->second, current_terminal_class);
  rules.push_back(NamedRule{std::move(name), std::move(expr), true, false});
}

void Lowerer::add_internal_terminal_rule(std::string name, GrammarExpr expr) {
  used_rule_names.insert(name);
  rules.push_back(NamedRule{std::move(name), std::move(expr), true, true});
}

void Lowerer::add_nonterminal_rule(std::string name, GrammarExpr expr) {
  if (auto* automaton = std::get_if<grammar::gx::Automaton>(&expr.variant_mut())) {
    grammar::ExprNFA& nfa = *automaton->nfa;
    // The cached minimal automaton describes the symbols as they are; once a
    // raw regex is hoisted into a terminal the symbols change and the cache
    // would be stale.
    bool keep_minimized = nfa.is_minimized && nfa.minimized_dfa.has_value();
    if (keep_minimized) {
      for (const auto& symbol : nfa.symbols) {
        if (expr_contains_raw_regex(symbol)) {
          keep_minimized = false;
          break;
        }
      }
    }
    for (auto& symbol : nfa.symbols) symbol = hoist_raw_regexes_out_of_expr_nfa_symbol(std::move(symbol));
    if (!keep_minimized) {
      nfa.is_minimized = false;
      nfa.minimized_dfa.reset();
    }
  }
  used_rule_names.insert(name);
  rules.push_back(NamedRule{std::move(name), std::move(expr), false, false});
}

void Lowerer::add_pattern_terminal_rule_with_partition_key(std::string name, GrammarExpr expr,
                                                           JsonPatternPartitionKey key) {
  {
    TerminalClassScope scope(*this, JsonTerminalPartitionClass::Pattern);
    add_terminal_rule(name, std::move(expr));
  }
  pattern_partition_keys.insert_or_assign(std::move(name), std::move(key));
}

std::uint32_t Lowerer::intern_json_name_predicate(JsonNameProvenanceBuilder& builder,
                                                  const JsonNamePredicateProvenance& predicate) {
  std::lock_guard<std::mutex> lock(builder.mutex);
  auto it = builder.predicate_ids.find(predicate);
  if (it != builder.predicate_ids.end()) return it->second;
  auto id = static_cast<std::uint32_t>(builder.predicates.size());
  builder.predicates.push_back(predicate);
  builder.predicate_ids.emplace(predicate, id);
  return id;
}

base::Result<void, std::string> Lowerer::record_json_name_rule(JsonNameProvenanceBuilder& builder,
                                                               const std::string& rule_name,
                                                               const JsonNameRuleProvenance& provenance) {
  std::lock_guard<std::mutex> lock(builder.mutex);
  auto it = builder.rule_provenance.find(rule_name);
  if (it == builder.rule_provenance.end()) {
    builder.rule_provenance.emplace(rule_name, provenance);
    return {};
  }
  if (it->second == provenance) return {};
  return base::err(fmt::format("conflicting JSON name provenance for rule {}", base::quote_debug(rule_name)));
}

Lowerer Lowerer::isolated_fragment_lowerer(std::uint64_t first_rule_number) const {
  Lowerer child;
  child.next_rule_number = first_rule_number;
  child.shared_pattern_partition_keys = shared_pattern_partition_keys;
  child.config = config;
  child.document = document;
  child.ref_targets = ref_targets;
  child.structural_memo_enabled = structural_memo_enabled;
  child.shared_integer_atoms = shared_integer_atoms;
  child.shared_ap_exclusion_set = shared_ap_exclusion_set;
  child.shared_ap_exclusion_list = shared_ap_exclusion_list;
  child.pattern_regex_cache = pattern_regex_cache;
  child.pattern_key_colon_cache = pattern_key_colon_cache;
  child.name_provenance = name_provenance;
  child.install_json_builtins();
  return child;
}

base::Result<void, std::string> Lowerer::append_isolated_rules(
    std::vector<NamedRule> incoming, std::map<std::string, JsonTerminalPartitionClass> classes,
    std::map<std::string, JsonPatternPartitionKey> keys) {
  // Borrowed names would dangle as `rules` grows, so the index owns them.
  std::unordered_map<std::string, std::size_t> index;
  index.reserve(rules.size() + incoming.size());
  for (std::size_t i = 0; i < rules.size(); ++i) index.insert_or_assign(rules[i].name, i);
  for (auto& rule : incoming) {
    auto it = index.find(rule.name);
    if (it == index.end()) {
      used_rule_names.insert(rule.name);
      index.emplace(rule.name, rules.size());
      rules.push_back(std::move(rule));
      continue;
    }
    const NamedRule& existing = rules[it->second];
    if (existing.is_terminal == rule.is_terminal && existing.is_internal == rule.is_internal &&
        existing.expr == rule.expr) {
      continue;
    }
    return base::err(
        fmt::format("isolated JSON Schema lowering produced conflicting rule {}", base::quote_debug(rule.name)));
  }
  for (auto& [name, cls] : classes) {
    auto [it, inserted] = terminal_classes.emplace(name, cls);
    if (!inserted) it->second = join(it->second, cls);
  }
  for (auto& [name, key] : keys) {
    auto it = pattern_partition_keys.find(name);
    if (it == pattern_partition_keys.end()) {
      pattern_partition_keys.emplace(name, std::move(key));
    } else if (!(it->second == key)) {
      return base::err(fmt::format(
          "isolated JSON Schema lowering produced conflicting pattern partition key for terminal {}",
          base::quote_debug(name)));
    }
  }
  return {};
}

}  // namespace kestrix::json_schema
