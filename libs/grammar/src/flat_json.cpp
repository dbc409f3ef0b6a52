// The JSON reader of the flat grammar.
//
// Field objects may be written as objects or as arrays of their fields in
// declaration order; variants are one-key objects; u32 maps have decimal
// string keys. Messages follow one style ("missing field `start`",
// "invalid type: string \"x\", expected u32") so callers can show them as
// they are. Duplicate keys and nesting depth are checked while parsing,
// because the parsed tree keeps only one value per key.
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kestrix/grammar/flat.h"
#include "kestrix/lexer/json_exact.h"

namespace kestrix::grammar {
namespace {

using J = nlohmann::json;
template <class T>
using R = base::Result<T>;

std::string describe(const J& j) {
  switch (j.type()) {
    case J::value_t::null: return "unit value";
    case J::value_t::object: return "map";
    case J::value_t::array: return "sequence";
    case J::value_t::string: return fmt::format("string {}", J(j.get<std::string>()).dump());
    case J::value_t::boolean: return fmt::format("boolean `{}`", j.get<bool>());
    case J::value_t::number_integer: return fmt::format("integer `{}`", j.get<std::int64_t>());
    case J::value_t::number_unsigned: return fmt::format("integer `{}`", j.get<std::uint64_t>());
    case J::value_t::number_float: return fmt::format("floating point `{}`", j.get<double>());
    default: return "value";
  }
}

base::Err<std::string> invalid_type(const J& j, std::string_view expected) {
  return base::err(fmt::format("invalid type: {}, expected {}", describe(j), expected));
}

template <class T>
R<T> read_uint(const J& j, std::string_view what, std::uint64_t max) {
  if (j.is_number_unsigned()) {
    const auto v = j.get<std::uint64_t>();
    if (v > max) return base::err(fmt::format("invalid value: integer `{}`, expected {}", v, what));
    return static_cast<T>(v);
  }
  if (j.is_number_integer()) return base::err(fmt::format("invalid value: integer `{}`, expected {}", j.get<std::int64_t>(), what));
  return invalid_type(j, what);
}
R<std::uint32_t> read_u32(const J& j) { return read_uint<std::uint32_t>(j, "u32", 0xFFFFFFFFu); }

R<bool> read_bool(const J& j) {
  if (!j.is_boolean()) return invalid_type(j, "a boolean");
  return j.get<bool>();
}
R<std::string> read_string(const J& j) {
  if (!j.is_string()) return invalid_type(j, "a string");
  return j.get<std::string>();
}

template <class F>
auto read_seq(const J& j, F f) -> R<std::vector<typename std::invoke_result_t<F, const J&>::value_type>> {
  using T = typename std::invoke_result_t<F, const J&>::value_type;
  if (!j.is_array()) return invalid_type(j, "a sequence");
  std::vector<T> out;
  out.reserve(j.size());
  for (const auto& e : j) {
    auto v = f(e);
    if (!v.ok()) return base::err(std::move(v).error());
    out.push_back(std::move(v).value());
  }
  return out;
}

template <class V, class F>
R<std::map<std::uint32_t, V>> read_u32_map(const J& j, F f) {
  if (!j.is_object()) return invalid_type(j, "a map");
  std::map<std::uint32_t, V> out;
  for (const auto& [k, v] : j.items()) {
    bool digits = !k.empty() && k.size() <= 10;
    for (char c : k) digits = digits && c >= '0' && c <= '9';
    const std::uint64_t id = digits ? std::stoull(k) : 0;
    if (!digits || id > 0xFFFFFFFFu)
      return base::err(fmt::format("invalid value: string {}, expected u32", J(k).dump()));
    auto val = f(v);
    if (!val.ok()) return base::err(std::move(val).error());
    out[static_cast<std::uint32_t>(id)] = std::move(val).value();
  }
  return out;
}

// The fields of a struct written as an object or an array, by declared name;
// null for optional fields left out.
R<std::vector<const J*>> struct_fields(const J& j, std::string_view what, std::vector<const char*> names,
                                       std::size_t required) {
  std::vector<const J*> out(names.size(), nullptr);
  if (j.is_object()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto it = j.find(names[i]);
      if (it != j.end()) out[i] = &*it;
      else if (i < required) return base::err(fmt::format("missing field `{}`", names[i]));
    }
    return out;
  }
  if (j.is_array()) {
    if (j.size() < required || j.size() > names.size())
      return base::err(fmt::format("invalid length {}, expected {} with {} elements", j.size(), what, names.size()));
    for (std::size_t i = 0; i < j.size(); ++i) out[i] = &j[i];
    return out;
  }
  return invalid_type(j, what);
}

#define KX_TRY(var, expr)                                       \
  auto var##_r = (expr);                                        \
  if (!var##_r.ok()) return base::err(std::move(var##_r).error()); \
  auto var = std::move(var##_r).value()

R<Symbol> read_symbol_json(const J& j) {
  if (j.is_string()) {
    const auto s = j.get<std::string>();
    if (s == "Terminal" || s == "Nonterminal") return base::err("invalid type: unit variant, expected newtype variant");
    return base::err(fmt::format("unknown variant `{}`, expected `Terminal` or `Nonterminal`", s));
  }
  if (!j.is_object() || j.size() != 1) return invalid_type(j, "variant identifier");
  const std::string k = j.begin().key();
  const J& v = j.begin().value();
  if (k != "Terminal" && k != "Nonterminal")
    return base::err(fmt::format("unknown variant `{}`, expected `Terminal` or `Nonterminal`", k));
  KX_TRY(id, read_u32(v));
  return k == "Terminal" ? Symbol::terminal(id) : Symbol::nonterminal(id);
}

R<Rule> read_rule(const J& j) {
  KX_TRY(f, struct_fields(j, "struct Rule", {"lhs", "rhs"}, 2));
  KX_TRY(lhs, read_u32(*f[0]));
  KX_TRY(rhs, read_seq(*f[1], read_symbol_json));
  return Rule{lhs, std::move(rhs)};
}

R<Terminal> read_terminal(const J& j) {
  static const char* kExpected = "one of `Literal`, `Pattern`, `Expr`, `SpecialToken`";
  if (j.is_string()) {
    const auto s = j.get<std::string>();
    if (s == "Literal" || s == "Pattern" || s == "Expr" || s == "SpecialToken")
      return base::err(fmt::format("invalid type: unit variant, expected struct variant Terminal::{}", s));
    return base::err(fmt::format("unknown variant `{}`, expected {}", s, kExpected));
  }
  if (!j.is_object() || j.size() != 1) return invalid_type(j, "variant identifier");
  const std::string k = j.begin().key();
  const J& v = j.begin().value();
  if (k == "Literal") {
    KX_TRY(f, struct_fields(v, "struct variant Terminal::Literal", {"id", "bytes"}, 2));
    KX_TRY(id, read_u32(*f[0]));
    KX_TRY(bytes, read_seq(*f[1], [](const J& e) { return read_uint<std::uint8_t>(e, "u8", 255); }));
    return Terminal(term::Literal{id, std::string(bytes.begin(), bytes.end())});
  }
  if (k == "Pattern") {
    KX_TRY(f, struct_fields(v, "struct variant Terminal::Pattern", {"id", "pattern", "utf8"}, 3));
    KX_TRY(id, read_u32(*f[0]));
    KX_TRY(pattern, read_string(*f[1]));
    KX_TRY(utf8, read_bool(*f[2]));
    return Terminal(term::Pattern{id, std::move(pattern), utf8});
  }
  if (k == "Expr") {
    KX_TRY(f, struct_fields(v, "struct variant Terminal::Expr", {"id", "expr"}, 2));
    KX_TRY(id, read_u32(*f[0]));
    KX_TRY(expr, lexer::Expr::from_json(*f[1]));
    return Terminal(term::Expr{id, std::move(expr)});
  }
  if (k == "SpecialToken") {
    KX_TRY(f, struct_fields(v, "struct variant Terminal::SpecialToken", {"id", "token_id"}, 2));
    KX_TRY(id, read_u32(*f[0]));
    KX_TRY(token, read_u32(*f[1]));
    return Terminal(term::SpecialToken{id, token});
  }
  return base::err(fmt::format("unknown variant `{}`, expected {}", k, kExpected));
}

R<DirectRegularState> read_state(const J& j) {
  KX_TRY(f, struct_fields(j, "struct DirectRegularState", {"is_accepting", "transitions", "epsilons"}, 3));
  KX_TRY(acc, read_bool(*f[0]));
  KX_TRY(trans, read_u32_map<std::vector<std::uint32_t>>(*f[1], [](const J& e) { return read_seq(e, read_u32); }));
  KX_TRY(eps, read_seq(*f[2], read_u32));
  return DirectRegularState{acc, std::move(trans), std::move(eps)};
}

R<DirectRegularAutomaton> read_automaton(const J& j) {
  KX_TRY(f, struct_fields(j, "struct DirectRegularAutomaton", {"states", "start_states"}, 2));
  KX_TRY(states, read_seq(*f[0], read_state));
  KX_TRY(starts, read_seq(*f[1], read_u32));
  return DirectRegularAutomaton{std::move(states), std::move(starts)};
}

R<GrammarDef> read_grammar_def(const J& j) {
  KX_TRY(f, struct_fields(j, "struct GrammarDef",
                          {"rules", "start", "terminals", "nonterminal_names", "terminal_names", "ignore_terminal",
                           "lexer_partitions", "residual_isolation_classes", "requires_global_terminal_observation",
                           "direct_regular_automaton"},
                          3));
  GrammarDef g;
  KX_TRY(rules, read_seq(*f[0], read_rule));
  g.rules = std::move(rules);
  KX_TRY(start, read_u32(*f[1]));
  g.start = start;
  KX_TRY(terminals, read_seq(*f[2], read_terminal));
  g.terminals = std::move(terminals);
  if (f[3]) {
    KX_TRY(m, read_u32_map<std::string>(*f[3], read_string));
    g.nonterminal_names = std::move(m);
  }
  if (f[4]) {
    KX_TRY(m, read_u32_map<std::string>(*f[4], read_string));
    g.terminal_names = std::move(m);
  }
  if (f[5] && !f[5]->is_null()) {
    KX_TRY(t, read_u32(*f[5]));
    g.ignore_terminal = t;
  }
  if (f[6]) {
    KX_TRY(m, read_u32_map<std::string>(*f[6], read_string));
    g.lexer_partitions = std::move(m);
  }
  if (f[7]) {
    KX_TRY(m, read_u32_map<std::uint32_t>(*f[7], read_u32));
    g.residual_isolation_classes = std::move(m);
  }
  if (f[8]) {
    KX_TRY(b, read_bool(*f[8]));
    g.requires_global_terminal_observation = b;
  }
  if (f[9] && !f[9]->is_null()) {
    KX_TRY(a, read_automaton(*f[9]));
    g.direct_regular_automaton = std::move(a);
  }
  return g;
}

}  // namespace

base::Result<GrammarDef> grammar_def_from_json(std::string_view text) {
  // Byte-class halves past 64 bits stay exact; duplicate keys are refused
  // anywhere in the document, id maps included.
  auto doc = lexer::parse_json_exact_document(text);
  if (!doc.ok()) return base::Err{std::move(doc).error()};
  if (doc->duplicate_key) return base::err(fmt::format("duplicate field `{}`", *doc->duplicate_key));
  return read_grammar_def(doc->root);
}

}  // namespace kestrix::grammar
