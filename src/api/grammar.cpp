// Grammar values and bindings: building a Grammar, binding a value to one of
// the open slots a KEST source declares, and the placeholder-id rule for
// external sub-grammars.
//
// Binding reads the KEST declarations again on every call rather than caching
// them in the Grammar: a Grammar stays a plain value (kind, shared text,
// bindings) and a bind is rare next to a compile, which re-reads the text
// anyway.
#include "kestrix/api/grammar.h"

#include <algorithm>

#include "kestrix/base/text.h"
#include "kestrix/grammar/import/kest.h"

namespace kestrix {

std::string_view to_string(GrammarSourceKind kind) {
  switch (kind) {
    case GrammarSourceKind::Ebnf: return "Ebnf";
    case GrammarSourceKind::Lark: return "Lark";
    case GrammarSourceKind::JsonSchema: return "JsonSchema";
    case GrammarSourceKind::Kest: return "Kest";
  }
  return "Unknown";
}

// ----- GrammarValue -----

GrammarValue::GrammarValue(Grammar grammar) : value_(std::make_shared<const Grammar>(std::move(grammar))) {}
GrammarValue::GrammarValue(vocab::ExactToken token) : value_(std::move(token)) {}
GrammarValue::GrammarValue(vocab::ExactTokens tokens) : value_(std::move(tokens)) {}

std::string_view GrammarValue::slot_kind() const { return grammar() != nullptr ? "grammar" : "token"; }

const Grammar* GrammarValue::grammar() const {
  const auto* g = std::get_if<std::shared_ptr<const Grammar>>(&value_);
  return g != nullptr ? g->get() : nullptr;
}
const vocab::ExactToken* GrammarValue::exact_token() const { return std::get_if<vocab::ExactToken>(&value_); }
const vocab::ExactTokens* GrammarValue::exact_tokens() const { return std::get_if<vocab::ExactTokens>(&value_); }

// ----- Grammar -----

Grammar::Grammar(GrammarSourceKind kind, std::string source)
    : kind_(kind), source_(std::make_shared<const std::string>(std::move(source))) {}

Grammar::Grammar(GrammarSourceKind kind, std::shared_ptr<const std::string> source)
    : kind_(kind), source_(source ? std::move(source) : std::make_shared<const std::string>()) {}

base::Fallible<Grammar> Grammar::bind(std::string_view name, GrammarValue value) const {
  // The kind is checked before the name is looked at: no other source format
  // has slots, so any name is wrong there.
  if (kind_ != GrammarSourceKind::Kest) {
    return base::Err{base::Error::compilation("external bindings require a KEST parent grammar")};
  }
  auto declarations = grammar::kest::external_declarations(*source_);
  if (!declarations.ok()) return base::Err{base::Error::grammar_parse(std::move(declarations).error())};

  const bool is_grammar = value.grammar() != nullptr;
  const std::string_view kind = value.slot_kind();
  const std::string_view other = is_grammar ? "token" : "grammar";
  const auto& same_names =
      is_grammar ? declarations->external_subgrammars : declarations->external_terminals;
  const auto& other_names =
      is_grammar ? declarations->external_terminals : declarations->external_subgrammars;
  const auto declared = [&](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  const std::string quoted = base::quote_debug(name);
  // A name declared under both kinds takes a value of either kind.
  if (!declared(same_names)) {
    if (declared(other_names)) {
      return base::Err{base::Error::compilation("external " + quoted + " has kind " + std::string(other) + ", not " +
                                                std::string(kind))};
    }
    return base::Err{
        base::Error::compilation("no external " + std::string(kind) + " named " + quoted + " is declared")};
  }
  if (bindings_.contains(std::string(name))) {
    return base::Err{base::Error::compilation("external " + quoted + " was bound more than once")};
  }
  Grammar bound(kind_, source_);
  bound.bindings_ = bindings_;
  bound.bindings_.emplace(std::string(name), std::move(value));
  return bound;
}

}  // namespace kestrix
