// KEST writer: a NamedGrammar as unversioned KEST text.
//
// Expressions are written by four nested levels (expression, sequence,
// postfix, atom), each handing what it does not handle to the next one down
// and parenthesising where the reader would otherwise bind differently.
// Linear in the size of the grammar; recursion follows the expression depth,
// which every reader and the lowering bound.
//
// Tricky points:
//  - An exclusion whose right operand is a choice is written as a chain
//    "a - b - c", which the reader reads back as that same exclusion.
//  - The reader refuses an unparenthesised sequence after "-" (it would be
//    ambiguous with a sequence continuing after the exclusion), so a sequence
//    on the right of "-", alone or inside such a chain, is parenthesised.
//  - "@literals" is chosen only when every anonymous literal has a group; the
//    group it stands for is then written without listing those literals.
#include "kestrix/grammar/import/kest_writer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace kestrix::grammar::kest {

namespace {

void append_expr(std::string& out, const GrammarExpr& e);
void append_set_operand(std::string& out, const GrammarExpr& e);
void append_seq(std::string& out, const GrammarExpr& e);
void append_postfix(std::string& out, const GrammarExpr& e);
void append_atom(std::string& out, const GrammarExpr& e);

// A subtrahend: a set operand, with a sequence parenthesised so the text
// reads back.
void append_subtrahend(std::string& out, const GrammarExpr& e) {
  if (e.kind() == GrammarExpr::Kind::Sequence) {
    out += '(';
    append_expr(out, e);
    out += ')';
    return;
  }
  append_set_operand(out, e);
}

void append_exclude_operands(std::string& out, const gx::Subtract& s) {
  append_set_operand(out, *s.left);
  const auto* choice = s.right->as<gx::Choice>();
  if (choice != nullptr && !choice->items.empty()) {
    for (const auto& alt : choice->items) {
      out += " - ";
      append_subtrahend(out, alt);
    }
    return;
  }
  out += " - ";
  append_subtrahend(out, *s.right);
}

void append_intersect_operands(std::string& out, const gx::Intersect& s) {
  append_set_operand(out, *s.left);
  out += " & ";
  append_set_operand(out, *s.right);
}

void append_expr(std::string& out, const GrammarExpr& e) {
  if (const auto* c = e.as<gx::Choice>()) {
    for (std::size_t i = 0; i < c->items.size(); ++i) {
      if (i > 0) out += " | ";
      append_seq(out, c->items[i]);
    }
  } else if (const auto* s = e.as<gx::Subtract>()) {
    append_exclude_operands(out, *s);
  } else if (const auto* s = e.as<gx::Intersect>()) {
    append_intersect_operands(out, *s);
  } else {
    append_seq(out, e);
  }
}

void append_set_operand(std::string& out, const GrammarExpr& e) {
  switch (e.kind()) {
    case GrammarExpr::Kind::Choice:
    case GrammarExpr::Kind::Subtract:
    case GrammarExpr::Kind::Intersect:
      out += '(';
      append_expr(out, e);
      out += ')';
      return;
    default:
      append_expr(out, e);
  }
}

void append_seq(std::string& out, const GrammarExpr& e) {
  if (const auto* s = e.as<gx::Sequence>()) {
    for (std::size_t i = 0; i < s->items.size(); ++i) {
      if (i > 0) out += ' ';
      append_postfix(out, s->items[i]);
    }
    return;
  }
  append_postfix(out, e);
}

void append_postfix(std::string& out, const GrammarExpr& e) {
  if (const auto* q = e.as<gx::Quantified>()) {
    append_atom(out, *q->item);
    out += dump_quantifier(q->quantifier);
    return;
  }
  append_atom(out, e);
}

void append_atom(std::string& out, const GrammarExpr& e) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, gx::Ref>) {
          out += v.name;
        } else if constexpr (std::is_same_v<T, gx::Group>) {
          out += '(';
          append_expr(out, *v.inner);
          out += ')';
        } else if constexpr (std::is_same_v<T, gx::Sequence> || std::is_same_v<T, gx::Choice>) {
          out += '(';
          append_expr(out, e);
          out += ')';
        } else if constexpr (std::is_same_v<T, gx::Epsilon>) {
          out += "eps";
        } else if constexpr (std::is_same_v<T, gx::Subtract>) {
          out += '(';
          append_exclude_operands(out, v);
          out += ')';
        } else if constexpr (std::is_same_v<T, gx::Intersect>) {
          out += '(';
          append_intersect_operands(out, v);
          out += ')';
        } else if constexpr (std::is_same_v<T, gx::Quantified>) {
          out += '(';
          append_postfix(out, e);
          out += ')';
        } else if constexpr (std::is_same_v<T, gx::Literal>) {
          out += format_literal(v.bytes);
        } else if constexpr (std::is_same_v<T, gx::SpecialToken>) {
          out += fmt::format("@token({})", v.token_id);
        } else if constexpr (std::is_same_v<T, gx::CharClass>) {
          out += '[';
          if (v.negated) out += '^';
          out += v.body;
          out += ']';
          if (v.utf8) out += "/utf8";
        } else if constexpr (std::is_same_v<T, gx::Pattern>) {
          out += '/';
          for (const char c : v.pattern) {
            if (c == '/') out += '\\';
            out += c;
          }
          out += '/';
        } else if constexpr (std::is_same_v<T, gx::LexerDfa>) {
          out += "LexerDfa";
        } else if constexpr (std::is_same_v<T, gx::AnyByte>) {
          out += '.';
        } else if constexpr (std::is_same_v<T, gx::SeparatedSequence>) {
          append_atom(out, *v.separator);
          out += v.allow_empty ? " ~ ( " : " ~+ ( ";
          for (std::size_t i = 0; i < v.items.size(); ++i) {
            if (i > 0) out += ' ';
            append_atom(out, v.items[i].expr);
            if (v.items[i].quantifier) out += dump_quantifier(*v.items[i].quantifier);
          }
          out += " )";
        } else {
          static_assert(std::is_same_v<T, gx::Automaton>);
          out += fmt::format("ExprNFA(states={}, symbols={})", v.nfa->nfa.num_states(), v.nfa->symbols.size());
        }
      },
      e.variant());
}

std::string rule_kind_word(const NamedRule& rule) {
  if (!rule.is_terminal) return "nt";
  return rule.is_internal ? "internal t" : "t";
}

bool is_empty_symbol(const GrammarExpr& e) {
  const GrammarExpr& inner = e.strip_groups();
  if (inner.kind() == GrammarExpr::Kind::Epsilon) return true;
  const auto* s = inner.as<gx::Sequence>();
  return s != nullptr && s->items.empty();
}

}  // namespace

std::string dump_nt_expr(const GrammarExpr& e) {
  std::string out;
  append_expr(out, e);
  return out;
}

std::string dump_set_operand(const GrammarExpr& e) {
  std::string out;
  append_set_operand(out, e);
  return out;
}

std::string dump_nt_seq(const GrammarExpr& e) {
  std::string out;
  append_seq(out, e);
  return out;
}

std::string dump_nt_postfix(const GrammarExpr& e) {
  std::string out;
  append_postfix(out, e);
  return out;
}

std::string dump_nt_atom(const GrammarExpr& e) {
  std::string out;
  append_atom(out, e);
  return out;
}

std::string dump_quantifier(const Quantifier& q) {
  switch (q.kind) {
    case Quantifier::Kind::Optional:
      return "?";
    case Quantifier::Kind::ZeroOrMore:
      return "*";
    case Quantifier::Kind::OneOrMore:
      return "+";
    case Quantifier::Kind::Range:
      break;
  }
  if (!q.max) return fmt::format("{{{},}}", q.min);
  if (*q.max == q.min) return fmt::format("{{{}}}", q.min);
  return fmt::format("{{{},{}}}", q.min, *q.max);
}

std::string escape_bytes_for_delimiter(std::string_view bytes, char delimiter) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == delimiter) {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b > 0x7E) {
      out += fmt::format("\\x{:02X}", b);
    } else {
      out += c;
    }
  }
  return out;
}

std::string format_literal(std::string_view bytes) { return "\"" + escape_bytes_for_delimiter(bytes, '"') + "\""; }

std::string dump_expr_nfa(const ExprNFA& a) {
  const auto name = [&](std::uint32_t s) -> std::string {
    if (a.state_names && s < a.state_names->size()) return (*a.state_names)[s];
    return std::to_string(s);
  };
  const auto& states = a.nfa.states;
  std::string out = "  start ";
  for (std::size_t i = 0; i < a.nfa.start_states.size(); ++i) {
    if (i > 0) out += ", ";
    out += name(a.nfa.start_states[i]);
  }
  out += ";\n  accept ";
  bool first = true;
  for (std::uint32_t s = 0; s < states.size(); ++s) {
    if (!states[s].is_accepting) continue;
    if (!first) out += ", ";
    first = false;
    out += name(s);
  }
  out += ";\n\n";
  for (std::uint32_t s = 0; s < states.size(); ++s) {
    const std::string source = name(s);
    for (const std::uint32_t t : states[s].epsilons) out += fmt::format("  {} --> {};\n", source, name(t));
    for (const auto& [label, targets] : states[s].transitions) {
      for (const std::uint32_t t : targets) {
        if (label < 0 || static_cast<std::size_t>(label) >= a.symbols.size()) {
          out += fmt::format("  {} -- /*invalid-symbol-{}*/ eps --> {};\n", source, label, name(t));
        } else if (is_empty_symbol(a.symbols[label])) {
          out += fmt::format("  {} --> {};\n", source, name(t));
        } else {
          out += fmt::format("  {} -- {} --> {};\n", source, dump_nt_expr(a.symbols[label]), name(t));
        }
      }
    }
  }
  return out;
}

LexerGroupDump lexer_groups_for_dump(const NamedGrammar& grammar) {
  std::set<std::string> anonymous;
  for (const auto& rule : grammar.rules) {
    if (!rule.is_terminal) collect_anonymous_literals(rule.expr, anonymous);
  }
  const auto& literal_groups = grammar.literal_lexer_partitions;
  std::optional<std::string> chosen;
  const bool all_grouped = std::all_of(anonymous.begin(), anonymous.end(),
                                       [&](const std::string& lit) { return literal_groups.contains(lit); });
  if (!anonymous.empty() && all_grouped) {
    std::map<std::string, std::size_t> counts;
    for (const auto& lit : anonymous) ++counts[literal_groups.at(lit)];
    // Ascending names, so a later group must be strictly better to win a tie.
    std::size_t best_count = 0;
    bool best_literal = false;
    for (const auto& [group, count] : counts) {
      const bool literal = group.find("literal") != std::string::npos;
      if (!chosen || (literal && !best_literal) || (literal == best_literal && count > best_count)) {
        chosen = group;
        best_count = count;
        best_literal = literal;
      }
    }
  }

  std::map<std::string, std::vector<std::string>> members;
  for (const auto& [terminal, group] : grammar.terminal_lexer_partitions) members[group].push_back(terminal);
  for (const auto& [literal, group] : literal_groups) {
    if (chosen && group == *chosen && anonymous.contains(literal)) {
      members[group];
      continue;
    }
    members[group].push_back(format_literal(literal));
  }
  if (chosen) members[*chosen].push_back("@literals");
  if (grammar.default_lexer_partition) members[*grammar.default_lexer_partition].push_back("*");
  return LexerGroupDump(members.begin(), members.end());
}

std::string to_kest(const NamedGrammar& grammar) {
  std::string out = fmt::format("start {};\n", grammar.start);
  if (grammar.ignore_terminal) out += fmt::format("ignore {};\n", *grammar.ignore_terminal);
  for (const auto& [group, list] : lexer_groups_for_dump(grammar)) {
    out += fmt::format("lexer group {} ::= {};\n", group, fmt::join(list, ", "));
  }
  out += '\n';
  for (const auto& rule : grammar.rules) {
    if (const auto* a = rule.expr.as<gx::Automaton>()) {
      if (rule.is_terminal) {
        out += fmt::format("{} {} ::= fa {{\n", rule_kind_word(rule), rule.name);
      } else {
        out += fmt::format("fa {} ::= {{\n", rule.name);
      }
      out += dump_expr_nfa(*a->nfa);
      out += "};\n";
      continue;
    }
    out += fmt::format("{} {} ::= {};\n", rule_kind_word(rule), rule.name, dump_nt_expr(rule.expr));
  }
  return out;
}

}  // namespace kestrix::grammar::kest
