// The simplifier of terminal rule bodies and the direct terminal reference
// test.
//
// What: finishing runs simplify_terminal_expr over every terminal rule before
// terminals are resolved to byte expressions. Lowerings build terminal bodies
// from small pieces (a quote literal, a body literal, a closing quote, empty
// parts from optional keywords); joining adjacent literals and dropping empty
// parts gives the lexer fewer, longer literals, and turning one-character
// raw patterns that are plain characters into literals lets them land in the
// literal partitions.
//
// Cost: one bottom-up pass, linear in the tree. Automaton symbols are not
// visited: an inline automaton keeps its symbols as built, and its cached
// determinised form stays valid.
//
// Tricky: a simplified sequence never holds the empty expression, a nested
// sequence or two adjacent literals, so a parent sequence splices a child
// sequence's items in one level deep and the result is flat. The single-byte
// rule only accepts characters that mean themselves in every position of the
// lexer's dialect: the fourteen metacharacters stay raw unescaped, and an
// escaped letter or digit is a class or a back-reference, never itself.
#include <cstring>

#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {
namespace {

using grammar::GrammarExpr;
namespace gx = grammar::gx;

bool plain_printable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

bool is_metachar(unsigned char c) { return c != 0 && std::strchr("$()*+.?[\\]^{|}", c) != nullptr; }

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

GrammarExpr simplify_pattern(gx::Pattern p) {
  const std::string& text = p.pattern;
  if (text.size() == 1) {
    const auto c = static_cast<unsigned char>(text[0]);
    if (plain_printable(c) && !is_metachar(c)) return GrammarExpr::literal(text);
  } else if (text.size() == 2 && text[0] == '\\') {
    const auto c = static_cast<unsigned char>(text[1]);
    if (plain_printable(c) && !is_ascii_alnum(c)) return GrammarExpr::literal(std::string(1, text[1]));
  }
  return GrammarExpr(std::move(p));
}

GrammarExpr simplify(GrammarExpr expr);

GrammarExpr simplify_sequence(std::vector<GrammarExpr> items) {
  std::vector<GrammarExpr> out;
  std::string pending;
  auto flush = [&] {
    if (!pending.empty()) out.push_back(GrammarExpr::literal(std::move(pending)));
    pending.clear();
  };
  auto place = [&](GrammarExpr item) {
    if (auto* lit = std::get_if<gx::Literal>(&item.variant_mut())) {
      pending += lit->bytes;
      return;
    }
    flush();
    out.push_back(std::move(item));
  };
  for (GrammarExpr& raw : items) {
    GrammarExpr item = simplify(std::move(raw));
    if (item.kind() == GrammarExpr::Kind::Epsilon) continue;
    if (auto* inner = std::get_if<gx::Sequence>(&item.variant_mut())) {
      for (GrammarExpr& part : inner->items) place(std::move(part));
      continue;
    }
    place(std::move(item));
  }
  flush();
  if (out.empty()) return GrammarExpr::epsilon();
  if (out.size() == 1) return std::move(out.front());
  return GrammarExpr::sequence(std::move(out));
}

GrammarExpr simplify(GrammarExpr expr) {
  auto& v = expr.variant_mut();
  if (auto* g = std::get_if<gx::Group>(&v)) return GrammarExpr::group(simplify(std::move(*g->inner)));
  if (auto* s = std::get_if<gx::Sequence>(&v)) return simplify_sequence(std::move(s->items));
  if (auto* c = std::get_if<gx::Choice>(&v)) {
    std::vector<GrammarExpr> alternatives;
    alternatives.reserve(c->items.size());
    for (GrammarExpr& alt : c->items) alternatives.push_back(simplify(std::move(alt)));
    return choice(std::move(alternatives));
  }
  if (auto* x = std::get_if<gx::Subtract>(&v)) {
    GrammarExpr left = simplify(std::move(*x->left));
    return GrammarExpr::subtract(std::move(left), simplify(std::move(*x->right)));
  }
  if (auto* x = std::get_if<gx::Intersect>(&v)) {
    GrammarExpr left = simplify(std::move(*x->left));
    return GrammarExpr::intersect(std::move(left), simplify(std::move(*x->right)));
  }
  if (auto* q = std::get_if<gx::Quantified>(&v)) {
    return GrammarExpr::quantified(simplify(std::move(*q->item)), q->quantifier);
  }
  if (auto* p = std::get_if<gx::Pattern>(&v)) return simplify_pattern(std::move(*p));
  if (auto* s = std::get_if<gx::SeparatedSequence>(&v)) {
    std::vector<gx::SepItem> items;
    items.reserve(s->items.size());
    for (gx::SepItem& item : s->items) items.push_back({simplify(std::move(item.expr)), item.quantifier});
    return GrammarExpr::separated_sequence(std::move(items), simplify(std::move(*s->separator)), s->allow_empty);
  }
  return expr;
}

}  // namespace

std::optional<std::string_view> direct_terminal_ref(const GrammarExpr& expr, const std::set<std::string>& terminals) {
  const auto* ref = expr.strip_groups().as<gx::Ref>();
  if (ref == nullptr || !terminals.contains(ref->name)) return std::nullopt;
  return std::string_view(ref->name);
}

GrammarExpr simplify_terminal_expr(GrammarExpr expr) { return simplify(std::move(expr)); }

}  // namespace kestrix::json_schema
