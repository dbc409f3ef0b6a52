// Terminal resolution and terminal allocation.
//
// Resolution translates a grammar expression that describes bytes into a
// lexer expression, replacing each reference to a terminal rule by that
// rule's resolved expression, shared through a cache so a rule used by many
// terminal bodies is translated once. A visiting set on the current path
// refuses cycles between terminal rules; the walk depth is bounded.
//
// Allocation hands out terminal ids in order of first need and reuses one
// terminal per literal, per pattern text and flag, per special token and per
// structurally equal lexer expression (by 64-bit hash, confirmed by equality).
#include <mutex>

#include <fmt/format.h>

#include "kestrix/base/text.h"
#include "kestrix/lexer/automata/lexer/regex.h"
#include "lowerer.h"

#include "kestrix/lexer/compile/expression_graph.h"

namespace kestrix::grammar {

std::string depth_message() {
  return fmt::format("grammar nesting exceeds {} levels while lowering", kMaxLoweringDepth);
}

std::string char_class_pattern(const gx::CharClass& c) {
  return (c.negated ? "[^" : "[") + c.body + "]";
}

namespace {

lexer::Expr shared_of(const std::shared_ptr<const lexer::SharedExpr>& p) { return lexer::expr::Shared{p}; }

}  // namespace

base::Result<std::shared_ptr<const lexer::DFA>> compile_expression_labeled_nfa(
    const finite_automata::NFA& nfa, const std::vector<lexer::Expr>& symbols) {
  const std::size_t n = nfa.states.size();
  for (std::uint32_t s : nfa.start_states)
    if (s >= n) return base::err(fmt::format("NFA start state {} is out of range", s));
  for (const auto& st : nfa.states) {
    for (std::uint32_t t : st.epsilons)
      if (t >= n) return base::err(fmt::format("NFA epsilon target {} is out of range", t));
    for (const auto& [label, targets] : st.transitions) {
      if (label < 0) return base::err(fmt::format("NFA has invalid negative symbol label {}", label));
      if (static_cast<std::size_t>(label) >= symbols.size())
        return base::err(
            fmt::format("NFA symbol label {} is out of range for {} symbols", label, symbols.size()));
      for (std::uint32_t t : targets)
        if (t >= n) return base::err(fmt::format("NFA target state {} is out of range", t));
    }
  }
  auto dfa = lexer::compile_expression_labeled_nfa(nfa, symbols);
  if (!dfa.ok()) return base::Err{std::move(dfa).error()};
  return std::make_shared<const lexer::DFA>(std::move(dfa).value());
}

std::string regex_escape_byte(std::uint8_t b) {
  switch (b) {
    case '$': case '(': case ')': case '*': case '+': case '.': case '?': case '[': case ']': case '\\':
    case '^': case '{': case '}': case '|':
      return std::string("\\") + static_cast<char>(b);
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '"': return "\\\"";
    default: break;
  }
  if (b < 0x20 || b > 0x7e) return fmt::format("\\x{:02x}", b);
  return std::string(1, static_cast<char>(b));
}

std::string regex_escape_bytes(std::string_view bytes) {
  std::string out;
  for (char c : bytes) out += regex_escape_byte(static_cast<std::uint8_t>(c));
  return out;
}

GResult<lexer::Expr> grammar_expr_to_expr(const GrammarExpr& e, TerminalResolution& st) {
  DepthGuard guard(st.depth);
  if (guard.exceeded()) return gerr(depth_message());
  using lexer::Expr;
  auto sub = [&](const GrammarExpr& c) { return grammar_expr_to_expr(c, st); };
  auto list = [&](const std::vector<GrammarExpr>& items) -> GResult<std::vector<Expr>> {
    std::vector<Expr> out;
    for (const auto& c : items) {
      auto r = sub(c);
      if (!r.ok()) return base::Err{std::move(r).error()};
      out.push_back(std::move(r).value());
    }
    return out;
  };
  auto pair = [&](const GrammarExpr& a, const GrammarExpr& b, auto make) -> GResult<Expr> {
    auto l = sub(a);
    if (!l.ok()) return l;
    auto r = sub(b);
    if (!r.ok()) return r;
    return make(std::move(l).value(), std::move(r).value());
  };
  return std::visit(
      [&](const auto& v) -> GResult<Expr> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, gx::Group>) {
          return sub(*v.inner);
        } else if constexpr (std::is_same_v<T, gx::Sequence> || std::is_same_v<T, gx::Choice>) {
          if (v.items.size() == 1) return sub(v.items[0]);
          auto items = list(v.items);
          if (!items.ok()) return base::Err{std::move(items).error()};
          if constexpr (std::is_same_v<T, gx::Sequence>) return Expr::seq(std::move(items).value());
          else return Expr::choice(std::move(items).value());
        } else if constexpr (std::is_same_v<T, gx::Epsilon>) {
          return Expr::epsilon();
        } else if constexpr (std::is_same_v<T, gx::Subtract>) {
          return pair(*v.left, *v.right, [](Expr a, Expr b) { return Expr::exclude(std::move(a), std::move(b)); });
        } else if constexpr (std::is_same_v<T, gx::Intersect>) {
          return pair(*v.left, *v.right, [](Expr a, Expr b) { return Expr::intersect(std::move(a), std::move(b)); });
        } else if constexpr (std::is_same_v<T, gx::Quantified>) {
          auto item = sub(*v.item);
          if (!item.ok()) return item;
          const auto& q = v.quantifier;
          switch (q.kind) {
            case Quantifier::Kind::Optional: return Expr::repeat(std::move(item).value(), 0, 1);
            case Quantifier::Kind::ZeroOrMore: return Expr::repeat(std::move(item).value(), 0, std::nullopt);
            case Quantifier::Kind::OneOrMore: return Expr::repeat(std::move(item).value(), 1, std::nullopt);
            case Quantifier::Kind::Range: return Expr::repeat(std::move(item).value(), q.min, q.max);
          }
          return Expr::epsilon();
        } else if constexpr (std::is_same_v<T, gx::Literal>) {
          return Expr::literal(v.bytes);
        } else if constexpr (std::is_same_v<T, gx::SpecialToken>) {
          return gerr(fmt::format("@token({}) cannot be composed inside a byte terminal expression", v.token_id));
        } else if constexpr (std::is_same_v<T, gx::CharClass>) {
          return lexer::parse_regex(char_class_pattern(v), v.utf8);
        } else if constexpr (std::is_same_v<T, gx::Pattern>) {
          return lexer::parse_regex(v.pattern, true);
        } else if constexpr (std::is_same_v<T, gx::LexerDfa>) {
          return Expr::dfa(v.dfa);
        } else if constexpr (std::is_same_v<T, gx::AnyByte>) {
          return Expr::u8class(lexer::U8Set::full());
        } else if constexpr (std::is_same_v<T, gx::SeparatedSequence>) {
          return gerr("GrammarExpr::SeparatedSequence cannot appear inside a terminal rule");
        } else if constexpr (std::is_same_v<T, gx::Automaton>) {
          auto symbols = list(v.nfa->symbols);
          if (!symbols.ok()) return base::Err{std::move(symbols).error()};
          auto dfa = grammar::compile_expression_labeled_nfa(v.nfa->nfa, symbols.value());
          if (!dfa.ok()) return gerr(std::move(dfa).error());
          return Expr::dfa(std::move(dfa).value());
        } else {
          static_assert(std::is_same_v<T, gx::Ref>);
          if (auto it = st.cache.find(v.name); it != st.cache.end()) return shared_of(it->second);
          auto body = st.bodies.find(v.name);
          if (body == st.bodies.end())
            return gerr(fmt::format("unresolved Ref({}) in terminal body — not found in terminal rules", v.name));
          if (!st.visiting.insert(v.name).second)
            return gerr(fmt::format("cycle detected in terminal rule references: {}", v.name));
          auto r = sub(*body->second);
          if (!r.ok()) return r;
          auto node = std::make_shared<const lexer::SharedExpr>(std::move(r).value());
          st.cache[v.name] = node;
          st.visiting.erase(v.name);
          return shared_of(node);
        }
      },
      e.variant());
}

namespace {
TerminalBodies bodies_of(const std::vector<NamedRule>& rules) {
  TerminalBodies bodies;
  for (const auto& r : rules)
    if (r.is_terminal) bodies[r.name] = &r.expr;
  return bodies;
}
}  // namespace

GResult<std::map<std::string, lexer::Expr>> resolved_named_terminal_exprs(const std::vector<NamedRule>& rules) {
  const TerminalBodies bodies = bodies_of(rules);
  ResolvedCache cache;
  std::map<std::string, lexer::Expr> out;
  for (const auto& r : rules) {
    if (!r.is_terminal || r.is_internal || r.expr.kind() == GrammarExpr::Kind::SpecialToken) continue;
    lexer::Expr e;
    if (auto it = cache.find(r.name); it != cache.end()) {
      e = it->second->expr;
    } else {
      TerminalResolution st{bodies, cache, {r.name}};
      auto t = grammar_expr_to_expr(r.expr, st);
      if (!t.ok()) return base::Err{std::move(t).error()};
      e = std::move(t).value();
      cache[r.name] = std::make_shared<const lexer::SharedExpr>(e);
    }
    out.insert_or_assign(r.name, std::move(e));
  }
  return out;
}

GResult<std::vector<lexer::Expr>> resolve_terminal_subexpressions(const std::vector<NamedRule>& rules,
                                                                  const std::vector<GrammarExpr>& exprs) {
  const TerminalBodies bodies = bodies_of(rules);
  ResolvedCache cache;
  std::vector<lexer::Expr> out;
  for (const auto& e : exprs) {
    TerminalResolution st{bodies, cache, {}};
    auto t = grammar_expr_to_expr(e, st);
    if (!t.ok()) return base::Err{std::move(t).error()};
    out.push_back(std::move(t).value());
  }
  return out;
}

GResult<lexer::Expr> Lowerer::resolve_terminal_expr(const std::string* name, const GrammarExpr& e) {
  TerminalResolution st{terminal_bodies, resolved_terminal_exprs, {}};
  if (name) st.visiting.insert(*name);
  st.depth = walk_depth;
  return grammar_expr_to_expr(e, st);
}

std::uint32_t Lowerer::terminal_id(const std::string& name, const std::string& pattern, bool utf8) {
  std::string key = fmt::format("{}:{}", pattern, utf8);
  if (auto it = pattern_terminal_ids.find(key); it != pattern_terminal_ids.end()) {
    terminal_ids[name] = it->second;
    return it->second;
  }
  const auto id = static_cast<std::uint32_t>(terminals.size());
  pattern_terminal_ids.emplace(std::move(key), id);
  terminal_names[id] = name;
  terminal_ids[name] = id;
  if (!utf8 && regex_escape_bytes(name) == pattern) terminals.emplace_back(term::Literal{id, name});
  else terminals.emplace_back(term::Pattern{id, pattern, utf8});
  return id;
}

std::uint32_t Lowerer::literal_terminal_id(const std::string& bytes) {
  if (auto it = literal_terminal_ids.find(bytes); it != literal_terminal_ids.end()) {
    terminal_ids[it->second.second] = it->second.first;
    return it->second.first;
  }
  const std::string pattern = regex_escape_bytes(bytes);
  std::string name = base::utf8_lossy(std::string_view(bytes));
  const std::uint32_t id = terminal_id(name, pattern, false);
  literal_terminal_ids.emplace(bytes, std::make_pair(id, std::move(name)));
  return id;
}

std::uint32_t Lowerer::special_terminal_id(const std::string& name, std::uint32_t token) {
  if (auto it = special_terminal_ids.find(token); it != special_terminal_ids.end()) {
    terminal_ids[name] = it->second;
    return it->second;
  }
  const auto id = static_cast<std::uint32_t>(terminals.size());
  special_terminal_ids.emplace(token, id);
  terminal_names[id] = name;
  terminal_ids[name] = id;
  terminals.emplace_back(term::SpecialToken{id, token});
  return id;
}

std::uint32_t Lowerer::register_terminal_expr(const std::string& name, lexer::Expr e) {
  const std::uint64_t h = e.hash();
  auto& ids = expr_terminal_ids[h];
  // A terminal whose expression is one non-empty byte string is a literal:
  // the tokenizer groups literals into shared automata, while every other
  // expression terminal is lexed on its own, so a keyword written as a named
  // terminal would otherwise cost one lexer per keyword at every mask.
  const auto* bytes = e.as<lexer::expr::U8Seq>();
  std::optional<std::string> literal;
  if (bytes && !bytes->bytes.empty()) literal.emplace(bytes->bytes.begin(), bytes->bytes.end());
  for (std::uint32_t id : ids) {
    if (id >= terminals.size()) continue;
    const auto* t = terminals[id].as<term::Expr>();
    const auto* l = terminals[id].as<term::Literal>();
    if ((t && t->expr == e) || (l && literal && l->bytes == *literal)) {
      terminal_ids[name] = id;
      return id;
    }
  }
  const auto id = static_cast<std::uint32_t>(terminals.size());
  terminal_names[id] = name;
  terminal_ids[name] = id;
  if (literal) terminals.emplace_back(term::Literal{id, std::move(*literal)});
  else terminals.emplace_back(term::Expr{id, std::move(e)});
  ids.push_back(id);
  return id;
}

GResult<Symbol> Lowerer::anonymous_terminal_expr(const GrammarExpr& e) {
  auto x = resolve_terminal_expr(nullptr, e);
  if (!x.ok()) return base::Err{std::move(x).error()};
  return Symbol::terminal(
      register_terminal_expr(fmt::format("__terminal_expr_{}", anonymous_count), std::move(x).value()));
}

}  // namespace kestrix::grammar
