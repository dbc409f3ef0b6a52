// KEST entry points: reading a text, binding its open slots, lowering it.
//
// Open slots are bound before lowering: extern tokens get their exact token
// ids (stored sorted), extern grammars either become inline sub-grammars built
// from a bound child grammar, or stay open and are given placeholder token
// ids that collide with no id the caller reserves or the text uses.
//
// Cost: linear in the text plus the lowering; placeholder allocation is
// logarithmic per id in the reserved set.
//
// Tricky points:
//  - Bindings are checked in a fixed order (caller order for repeats, then
//    byte order of names for unknown and missing ones), so the reported
//    failure does not depend on how the caller ordered its list.
//  - Placeholder ids may reach 4294967295 but never wrap past it.
//  - Inline sub-grammars nest at most 64 below the root; a bound child
//    grammar enters as a new scope one level below its declaration.
#include "kestrix/grammar/import/kest.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "kestrix/base/text.h"

namespace kestrix::grammar::kest {

namespace {

constexpr std::uint32_t kMaxTokenId = std::numeric_limits<std::uint32_t>::max();

std::string qualify(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : join_scope_name(prefix, name);
}

void collect_terminal_names_into(const ParsedKestScope& scope, const std::string& prefix,
                                 std::vector<std::string>& out) {
  for (const auto& ext : scope.external_terminals) out.push_back(qualify(prefix, ext.name));
  for (const auto& sub : scope.subgrammars) {
    if (sub.scope) collect_terminal_names_into(*sub.scope, qualify(prefix, sub.name), out);
  }
}

void collect_subgrammar_names_into(const ParsedKestScope& scope, const std::string& prefix,
                                   std::vector<std::string>& out) {
  for (const auto& sub : scope.subgrammars) {
    if (sub.scope) {
      collect_subgrammar_names_into(*sub.scope, qualify(prefix, sub.name), out);
    } else {
      out.push_back(qualify(prefix, sub.name));
    }
  }
}

void assign_token_ids(ParsedKestScope& scope, const std::string& prefix,
                      const std::map<std::string, std::vector<std::uint32_t>>& ids) {
  for (auto& ext : scope.external_terminals) {
    const auto it = ids.find(qualify(prefix, ext.name));
    if (it != ids.end()) ext.token_ids = it->second;
  }
  for (auto& sub : scope.subgrammars) {
    if (sub.scope) assign_token_ids(*sub.scope, qualify(prefix, sub.name), ids);
  }
}

}  // namespace

std::vector<std::string> collect_external_terminal_names(const ParsedKestScope& scope, const std::string& prefix) {
  std::vector<std::string> out;
  collect_terminal_names_into(scope, prefix, out);
  return out;
}

std::vector<std::string> collect_external_subgrammar_names(const ParsedKestScope& scope,
                                                           const std::string& prefix) {
  std::vector<std::string> out;
  collect_subgrammar_names_into(scope, prefix, out);
  return out;
}

bool contains_external_subgrammar(const ParsedSubgrammar& sub) {
  if (!sub.scope) return true;
  return std::any_of(sub.scope->subgrammars.begin(), sub.scope->subgrammars.end(),
                     [](const ParsedSubgrammar& child) { return contains_external_subgrammar(child); });
}

void collect_expr_special_token_ids(const GrammarExpr& e, std::set<std::uint32_t>& ids) {
  std::vector<const GrammarExpr*> stack{&e};
  while (!stack.empty()) {
    const GrammarExpr* cur = stack.back();
    stack.pop_back();
    if (const auto* t = cur->as<gx::SpecialToken>()) ids.insert(t->token_id);
    for_each_child(*cur, [&](const GrammarExpr* c) { stack.push_back(c); });
  }
}

void collect_scope_special_token_ids(const ParsedKestScope& scope, std::set<std::uint32_t>& ids) {
  for (const auto& rule : scope.rules) collect_expr_special_token_ids(rule.expr, ids);
  for (const auto& ext : scope.external_terminals) ids.insert(ext.token_ids.begin(), ext.token_ids.end());
  for (const auto& sub : scope.subgrammars) {
    if (sub.scope) collect_scope_special_token_ids(*sub.scope, ids);
  }
}

base::Result<void> validate_scope_for_v1_format(const ParsedKestScope& scope, const std::string& path) {
  if (auto kinds = scope_symbol_kinds(scope, path); !kinds.ok()) return base::err(std::move(kinds).error());
  for (const auto& sub : scope.subgrammars) {
    if (!sub.scope) continue;
    if (auto r = validate_scope_for_v1_format(*sub.scope, join_scope_name(path, sub.name)); !r.ok()) return r;
  }
  return {};
}

base::Result<std::uint32_t> next_free_token_id(const std::set<std::uint32_t>& reserved, std::uint32_t candidate) {
  for (auto it = reserved.lower_bound(candidate); it != reserved.end() && *it == candidate; ++it) {
    if (candidate == kMaxTokenId) return base::err("no token ID is available for an external subgrammar placeholder");
    ++candidate;
  }
  return candidate;
}

base::Result<void> bind_external_terminals(ParsedKestScope& root, const std::vector<ExactTokenBinding>& bindings) {
  const std::vector<std::string> declared_list = collect_external_terminal_names(root, "");
  std::set<std::string> declared;
  for (const auto& name : declared_list) {
    if (!declared.insert(name).second) {
      return base::err(fmt::format("external terminal {} is declared more than once", base::quote_debug(name)));
    }
  }
  std::map<std::string, std::vector<std::uint32_t>> bound;
  for (const auto& binding : bindings) {
    const std::string quoted = base::quote_debug(binding.name);
    if (bound.contains(binding.name)) {
      return base::err(fmt::format("external terminal binding {} was supplied more than once", quoted));
    }
    if (binding.token_ids.empty()) {
      return base::err(fmt::format("external terminal binding {} must contain at least one token ID", quoted));
    }
    std::vector<std::uint32_t> ids = binding.token_ids;
    std::sort(ids.begin(), ids.end());
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
      return base::err(fmt::format("external terminal binding {} contains a duplicate token ID", quoted));
    }
    bound.emplace(binding.name, std::move(ids));
  }
  for (const auto& [name, ids] : bound) {
    if (!declared.contains(name)) {
      return base::err(fmt::format("exact-token binding was supplied for unknown external terminal {}",
                                   base::quote_debug(name)));
    }
  }
  for (const auto& name : declared) {
    if (!bound.contains(name)) {
      return base::err(fmt::format("KEST declares external terminal {}, but no exact-token binding was supplied",
                                   base::quote_debug(name)));
    }
  }
  assign_token_ids(root, "", bound);
  return {};
}

base::Result<void> bind_inline_subgrammars(ParsedKestScope& scope, const std::string& prefix,
                                           const std::map<std::string, const NamedGrammar*>& bindings,
                                           std::set<std::string>& used, std::size_t depth) {
  if (depth > kMaxInlineSubgrammarDepth) {
    return base::err("inline subgrammar nesting exceeded the maximum supported depth");
  }
  for (auto& sub : scope.subgrammars) {
    const std::string qualified = qualify(prefix, sub.name);
    if (sub.scope) {
      if (auto r = bind_inline_subgrammars(*sub.scope, qualified, bindings, used, depth + 1); !r.ok()) return r;
      continue;
    }
    const auto it = bindings.find(qualified);
    if (it == bindings.end()) {
      return base::err(fmt::format("external subgrammar {} has no inline binding", base::quote_debug(qualified)));
    }
    const NamedGrammar& child = *it->second;
    // The child's rule bodies are walked recursively by the lowering; a
    // caller's grammar gets the same depth bound as text would.
    if (auto deep = check_grammar_depth(child); !deep.ok()) return base::err(deep.error().message());
    auto bound = std::make_shared<ParsedKestScope>();
    bound->rules = child.rules;
    bound->start = child.start;
    bound->ignore = child.ignore_terminal;
    bound->catch_all_group = child.default_lexer_partition;
    bound->terminal_groups = child.terminal_lexer_partitions;
    bound->literal_groups = child.literal_lexer_partitions;
    used.insert(qualified);
    if (auto r = bind_inline_subgrammars(*bound, qualified, bindings, used, depth + 1); !r.ok()) return r;
    sub.scope = std::move(bound);
  }
  return {};
}

base::Result<NamedGrammar> from_kest(std::string_view text) { return from_kest_with_external_terminals(text, {}); }

base::Result<NamedGrammar> from_kest_with_external_terminals(std::string_view text,
                                                             const std::vector<ExactTokenBinding>& bindings) {
  auto parsed = parse_kest_scope(text);
  if (!parsed.ok()) return base::err(std::move(parsed).error());
  ParsedKestScope root = std::move(parsed).value();
  if (std::any_of(root.subgrammars.begin(), root.subgrammars.end(),
                  [](const ParsedSubgrammar& sub) { return contains_external_subgrammar(sub); })) {
    return base::err("external subgrammars require from_kest_with_external_subgrammars and explicit bindings");
  }
  if (auto r = bind_external_terminals(root, bindings); !r.ok()) return base::err(std::move(r).error());
  auto lowered = lower_parsed_grammar(std::move(root), {});
  if (!lowered.ok()) return base::err(std::move(lowered).error());
  return std::move(lowered->grammar);
}

base::Result<NamedGrammar> from_kest_with_named_subgrammars_and_external_terminals(
    std::string_view text, const std::vector<NamedSubgrammarBinding>& subgrammars,
    const std::vector<ExactTokenBinding>& bindings) {
  std::map<std::string, const NamedGrammar*> by_name;
  for (const auto& binding : subgrammars) {
    if (!by_name.emplace(binding.name, &binding.grammar).second) {
      return base::err(fmt::format("inline subgrammar binding {} was supplied more than once",
                                   base::quote_debug(binding.name)));
    }
  }
  auto parsed = parse_kest_scope(text);
  if (!parsed.ok()) return base::err(std::move(parsed).error());
  ParsedKestScope root = std::move(parsed).value();
  std::set<std::string> used;
  if (auto r = bind_inline_subgrammars(root, "", by_name, used, 0); !r.ok()) return base::err(std::move(r).error());
  for (const auto& [name, grammar] : by_name) {
    if (!used.contains(name)) {
      return base::err(fmt::format("inline subgrammar binding {} did not match any external grammar occurrence",
                                   base::quote_debug(name)));
    }
  }
  if (auto r = bind_external_terminals(root, bindings); !r.ok()) return base::err(std::move(r).error());
  auto lowered = lower_parsed_grammar(std::move(root), {});
  if (!lowered.ok()) return base::err(std::move(lowered).error());
  if (!lowered->external_subgrammars.empty()) {
    return base::err("typed inline replacement left an unbound external placeholder");
  }
  return std::move(lowered->grammar);
}

base::Result<KestWithExternalSubgrammars> from_kest_with_bindings_and_external_subgrammars(
    std::string_view text, std::uint32_t first_candidate, std::span<const std::uint32_t> reserved,
    const std::vector<ExactTokenBinding>& bindings) {
  auto parsed = parse_kest_scope(text);
  if (!parsed.ok()) return base::err(std::move(parsed).error());
  ParsedKestScope root = std::move(parsed).value();
  if (auto r = bind_external_terminals(root, bindings); !r.ok()) return base::err(std::move(r).error());
  std::set<std::uint32_t> taken(reserved.begin(), reserved.end());
  collect_scope_special_token_ids(root, taken);
  const std::vector<std::string> names = collect_external_subgrammar_names(root, "");
  PlaceholderMap placeholders;
  std::uint32_t candidate = first_candidate;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto id = next_free_token_id(taken, candidate);
    if (!id.ok()) return base::err(std::move(id).error());
    taken.insert(*id);
    placeholders.emplace(names[i], *id);
    if (i + 1 < names.size()) {
      if (*id == kMaxTokenId) return base::err("no token ID is available for another external subgrammar placeholder");
      candidate = *id + 1;
    }
  }
  return lower_parsed_grammar(std::move(root), placeholders);
}

base::Result<KestExternalDeclarations> external_declarations(std::string_view text) {
  auto parsed = parse_kest_scope(text);
  if (!parsed.ok()) return base::err(std::move(parsed).error());
  const ParsedKestScope root = std::move(parsed).value();
  if (auto r = validate_scope_for_v1_format(root, std::string(kRootScopePath)); !r.ok()) {
    return base::err(std::move(r).error());
  }
  return KestExternalDeclarations{collect_external_terminal_names(root, ""),
                                  collect_external_subgrammar_names(root, "")};
}

base::Result<std::vector<std::uint32_t>> special_token_ids(std::string_view text) {
  auto parsed = parse_kest_scope(text);
  if (!parsed.ok()) return base::err(std::move(parsed).error());
  std::set<std::uint32_t> ids;
  collect_scope_special_token_ids(parsed.value(), ids);
  return std::vector<std::uint32_t>(ids.begin(), ids.end());
}

}  // namespace kestrix::grammar::kest
