// The builtin JSON grammar and the expression constructors.
//
// Every lowerer (the document's and each fragment's) installs the same rules
// in the same order, so a fragment's copies fold away when it is merged. The
// string character regexes accept only well-formed UTF-8 (no surrogates, no
// overlong forms, nothing past U+10FFFF) and never a raw control byte; the
// compatibility mode narrows the escapes to the one spelling the writer
// produces. Two settings are read at installation time: the thread's string
// mode and whether quotes and key suffixes get literal terminals of their own.
#include "kestrix/json_schema/builtins.h"

#include "kestrix/json_schema/compat_mode.h"
#include "kestrix/json_schema/config.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {

using grammar::GrammarExpr;
using grammar::Quantifier;

std::string json_string_char_regex_with_escapes(std::string_view escape_tail) {
  std::string out(kJsonStringCharRawAlternatives);
  out += '"';
  out += escape_tail;
  return out;
}

const std::string kJsonStringCharRegex = json_string_char_regex_with_escapes(R"RX(/\\bfnrt]|\\u[0-9A-Fa-f]{4}))RX");
const std::string kJsonCompatStringCharRegex = json_string_char_regex_with_escapes(R"RX(\\bfnrt]|\\u00(?:[01][0-9A-Fa-f]|7[Ff])))RX");
const std::string kJsonAdditionalKeyCharRegex = json_string_char_regex_with_escapes(R"RX(/\\bfnrt]|\\u(?:[0-9A-Fa-f]{0,3})?$))RX");

GrammarExpr r(std::string name) { return GrammarExpr::ref(std::move(name)); }

GrammarExpr lit(std::string text) { return GrammarExpr::literal(std::move(text)); }

GrammarExpr seq(std::vector<GrammarExpr> items) {
  if (items.empty()) return GrammarExpr::epsilon();
  if (items.size() == 1) return std::move(items.front());
  return GrammarExpr::sequence(std::move(items));
}

GrammarExpr choice(std::vector<GrammarExpr> alternatives) {
  auto ref_name = [](const GrammarExpr& e) -> const std::string* {
    const auto* ref = e.as<grammar::gx::Ref>();
    return ref ? &ref->name : nullptr;
  };
  bool has_number = false;
  for (const auto& alt : alternatives) {
    const std::string* name = ref_name(alt);
    if (name && *name == kJsonNumber) {
      has_number = true;
      break;
    }
  }
  if (has_number) {
    std::vector<GrammarExpr> kept;
    kept.reserve(alternatives.size());
    for (auto& alt : alternatives) {
      const std::string* name = ref_name(alt);
      if (name && (*name == kJsonInteger || name->starts_with(kJsonIntegerAtomPrefix))) continue;
      kept.push_back(std::move(alt));
    }
    alternatives = std::move(kept);
  }
  if (alternatives.size() == 1) return std::move(alternatives.front());
  return GrammarExpr::choice(std::move(alternatives));
}

GrammarExpr quoted_repeated_char_rule_expr(std::string char_rule) {
  std::vector<GrammarExpr> items;
  items.push_back(lit("\""));
  items.push_back(GrammarExpr::quantified(r(std::move(char_rule)), Quantifier::zero_or_more()));
  items.push_back(lit("\""));
  return seq(std::move(items));
}

GrammarExpr Lowerer::item_separator_expr() const { return r(std::string(kJsonItemSeparator)); }

void Lowerer::install_json_builtins() {
  const bool compat = json_string_compat_mode() == JsonStringCompatMode::Compat;
  const bool split_literals = split_literal_terminals_enabled();
  auto name = [](std::string_view n) { return std::string(n); };
  auto optional = [](GrammarExpr e) { return GrammarExpr::quantified(std::move(e), Quantifier::optional()); };
  auto star = [](GrammarExpr e) { return GrammarExpr::quantified(std::move(e), Quantifier::zero_or_more()); };

  add_internal_terminal_rule(name(kJsonStringChar),
                             GrammarExpr::pattern(compat ? kJsonCompatStringCharRegex : kJsonStringCharRegex));
  if (split_literals) {
    TerminalClassScope scope(*this, JsonTerminalPartitionClass::Literal);
    add_terminal_rule(name(kJsonQuote), lit("\""));
  }
  add_terminal_rule(name(kJsonString), quoted_repeated_char_rule_expr(name(kJsonStringChar)));
  if (compat) {
    add_internal_terminal_rule(name(kJsonKeyStringChar), GrammarExpr::pattern(kJsonCompatStringCharRegex));
    add_terminal_rule(name(kJsonKeyString), quoted_repeated_char_rule_expr(name(kJsonKeyStringChar)));
    add_internal_terminal_rule(name(kJsonAdditionalKeyStringChar), GrammarExpr::pattern(kJsonAdditionalKeyCharRegex));
    add_terminal_rule(name(kJsonAdditionalKeyString),
                      GrammarExpr::pattern("\"(?:" + kJsonStringCharRegex + ")*\""));
  }
  {
    TerminalClassScope scope(*this, JsonTerminalPartitionClass::Literal);
    add_terminal_rule(name(kJsonItemSeparator), GrammarExpr::pattern("(?:, )"));
    add_terminal_rule(name(kJsonKeySeparator), GrammarExpr::pattern("(?:: )"));
    if (split_literals) add_terminal_rule(name(kJsonKeySuffix), lit("\": "));
  }
  add_terminal_rule(name(kJsonInteger), GrammarExpr::pattern(std::string(kJsonIntegerRegex)));
  add_terminal_rule(name(kJsonNumber), GrammarExpr::pattern(std::string(kJsonNumberRegex)));
  {
    TerminalClassScope scope(*this, JsonTerminalPartitionClass::Literal);
    add_terminal_rule(name(kJsonBool), choice({lit("true"), lit("false")}));
    add_terminal_rule(name(kJsonNull), lit("null"));
  }

  add_nonterminal_rule(
      name(kJsonArray),
      seq({lit("["),
           optional(seq({r(name(kJsonValue)), star(seq({r(name(kJsonItemSeparator)), r(name(kJsonValue))}))})),
           lit("]")}));
  GrammarExpr member = seq({r(name(compat ? kJsonKeyString : kJsonString)), r(name(kJsonKeySeparator)),
                            r(name(kJsonValue))});
  GrammarExpr member_copy = member;
  add_nonterminal_rule(
      name(kJsonObject),
      seq({lit("{"), optional(seq({std::move(member), star(seq({r(name(kJsonItemSeparator)), std::move(member_copy)}))})),
           lit("}")}));
  add_nonterminal_rule(name(kJsonValue), choice({r(name(kJsonNull)), r(name(kJsonBool)), r(name(kJsonNumber)),
                                                 r(name(kJsonString)), r(name(kJsonArray)), r(name(kJsonObject))}));
}

}  // namespace kestrix::json_schema
