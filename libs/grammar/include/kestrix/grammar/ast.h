// The grammar tree: named rules whose bodies are expression trees, the form
// in which every grammar source reaches the compiler. Readers build it, the
// rewrites take one and return one, and the lowering turns it into the flat
// grammar (flat.h).
//
// Copy, equality and hashing recurse over the tree. Trees are bounded by
// kMaxGrammarDepth wherever they enter from outside (readers, the lowering's
// validation), so these walks stay within the stack.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <variant>
#include <vector>

#include "kestrix/finite_automata/dfa.h"
#include "kestrix/finite_automata/nfa.h"
#include "kestrix/grammar/error.h"
#include "kestrix/lexer/automata/lexer/dfa.h"

namespace kestrix::grammar {

// An owned heap child with deep copy.
template <class T>
class Box {
 public:
  Box() = default;
  explicit Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  const T& operator*() const { return *p_; }
  T& operator*() { return *p_; }
  const T* operator->() const { return p_.get(); }
  T* operator->() { return p_.get(); }
  const T* get() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

struct Quantifier {
  enum class Kind : std::uint8_t { Optional, ZeroOrMore, OneOrMore, Range };
  Kind kind = Kind::Optional;
  // Meaningful for Range only.
  std::uint64_t min = 0;
  std::optional<std::uint64_t> max;

  static Quantifier optional() { return {Kind::Optional, 0, std::nullopt}; }
  static Quantifier zero_or_more() { return {Kind::ZeroOrMore, 0, std::nullopt}; }
  static Quantifier one_or_more() { return {Kind::OneOrMore, 0, std::nullopt}; }
  static Quantifier range(std::uint64_t lo, std::optional<std::uint64_t> hi) { return {Kind::Range, lo, hi}; }

  friend bool operator==(const Quantifier& a, const Quantifier& b) {
    if (a.kind != b.kind) return false;
    return a.kind != Kind::Range || (a.min == b.min && a.max == b.max);
  }
};

class GrammarExpr;
struct ExprNFA;

namespace gx {
struct Ref {
  std::string name;
};
struct Group {
  Box<GrammarExpr> inner;
};
struct Sequence {
  std::vector<GrammarExpr> items;
};
struct Choice {
  std::vector<GrammarExpr> items;
};
struct Epsilon {};
struct Subtract {
  Box<GrammarExpr> left;
  Box<GrammarExpr> right;
};
struct Intersect {
  Box<GrammarExpr> left;
  Box<GrammarExpr> right;
};
struct Quantified {
  Box<GrammarExpr> item;
  Quantifier quantifier;
};
struct Literal {
  std::string bytes;  // a byte string, not necessarily UTF-8
};
struct SpecialToken {
  std::uint32_t token_id = 0;
};
struct CharClass {
  std::string body;
  bool negated = false;
  bool utf8 = false;
};
struct Pattern {
  std::string pattern;
};
struct LexerDfa {
  std::shared_ptr<const lexer::DFA> dfa;
};
struct AnyByte {};
struct SepItem;
struct SeparatedSequence {
  std::vector<SepItem> items;
  Box<GrammarExpr> separator;
  bool allow_empty = false;
};
struct Automaton {
  Box<ExprNFA> nfa;
};
}  // namespace gx

// An automaton over grammar symbols (see expr_nfa.h for its operations).
struct ExprNFA {
  finite_automata::NFA nfa;
  std::vector<GrammarExpr> symbols;
  std::optional<std::vector<std::string>> state_names;
  std::optional<finite_automata::DFA> minimized_dfa;
  bool is_minimized = false;
  bool emit_direct = false;
  bool emit_as_direct_regular = false;
};

class GrammarExpr {
 public:
  // Variant indices in declaration order; hashing feeds the index first.
  enum class Kind : std::uint8_t {
    Ref, Group, Sequence, Choice, Epsilon, Subtract, Intersect, Quantified, Literal, SpecialToken, CharClass,
    Pattern, LexerDfa, AnyByte, SeparatedSequence, ExprNFA
  };
  using Variant = std::variant<gx::Ref, gx::Group, gx::Sequence, gx::Choice, gx::Epsilon, gx::Subtract,
                               gx::Intersect, gx::Quantified, gx::Literal, gx::SpecialToken, gx::CharClass,
                               gx::Pattern, gx::LexerDfa, gx::AnyByte, gx::SeparatedSequence, gx::Automaton>;

  GrammarExpr() : v_(gx::Epsilon{}) {}
  GrammarExpr(const GrammarExpr&) = default;
  GrammarExpr(GrammarExpr&&) noexcept = default;
  GrammarExpr& operator=(const GrammarExpr&) = default;
  GrammarExpr& operator=(GrammarExpr&&) noexcept = default;
  // Dismantles the tree without recursion, so dropping a deep tree (one a
  // reader or the lowering is about to refuse) cannot exhaust the stack.
  ~GrammarExpr();
  template <class V, class = std::enable_if_t<std::is_constructible_v<Variant, V&&> &&
                                              !std::is_same_v<std::decay_t<V>, GrammarExpr>>>
  GrammarExpr(V&& v) : v_(std::forward<V>(v)) {}

  static GrammarExpr ref(std::string name) { return gx::Ref{std::move(name)}; }
  static GrammarExpr group(GrammarExpr e) { return gx::Group{Box<GrammarExpr>(std::move(e))}; }
  static GrammarExpr sequence(std::vector<GrammarExpr> items) { return gx::Sequence{std::move(items)}; }
  static GrammarExpr choice(std::vector<GrammarExpr> items) { return gx::Choice{std::move(items)}; }
  static GrammarExpr epsilon() { return gx::Epsilon{}; }
  static GrammarExpr subtract(GrammarExpr a, GrammarExpr b) {
    return gx::Subtract{Box<GrammarExpr>(std::move(a)), Box<GrammarExpr>(std::move(b))};
  }
  static GrammarExpr intersect(GrammarExpr a, GrammarExpr b) {
    return gx::Intersect{Box<GrammarExpr>(std::move(a)), Box<GrammarExpr>(std::move(b))};
  }
  static GrammarExpr quantified(GrammarExpr item, Quantifier q) {
    return gx::Quantified{Box<GrammarExpr>(std::move(item)), q};
  }
  static GrammarExpr literal(std::string bytes) { return gx::Literal{std::move(bytes)}; }
  static GrammarExpr special_token(std::uint32_t id) { return gx::SpecialToken{id}; }
  static GrammarExpr char_class(std::string body, bool negated, bool utf8) {
    return gx::CharClass{std::move(body), negated, utf8};
  }
  static GrammarExpr pattern(std::string p) { return gx::Pattern{std::move(p)}; }
  static GrammarExpr lexer_dfa(std::shared_ptr<const lexer::DFA> d) { return gx::LexerDfa{std::move(d)}; }
  static GrammarExpr any_byte() { return gx::AnyByte{}; }
  static GrammarExpr separated_sequence(std::vector<gx::SepItem> items, GrammarExpr separator, bool allow_empty);
  static GrammarExpr expr_nfa(ExprNFA nfa) { return gx::Automaton{Box<ExprNFA>(std::move(nfa))}; }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }
  Variant& variant_mut() { return v_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&v_);
  }
  // Looks through any number of Groups.
  const GrammarExpr& strip_groups() const;

  friend bool operator==(const GrammarExpr& a, const GrammarExpr& b);
  // The structural hash (equal values hash equally), from a zero start.
  std::uint64_t hash() const;

 private:
  Variant v_;
};

namespace gx {
struct SepItem {
  GrammarExpr expr;
  std::optional<Quantifier> quantifier;
  friend bool operator==(const SepItem&, const SepItem&) = default;
};
}  // namespace gx

inline GrammarExpr GrammarExpr::separated_sequence(std::vector<gx::SepItem> items, GrammarExpr separator,
                                                   bool allow_empty) {
  return gx::SeparatedSequence{std::move(items), Box<GrammarExpr>(std::move(separator)), allow_empty};
}

bool operator==(const ExprNFA& a, const ExprNFA& b);

// What hashing feeds: words, then bytes. Any hasher fits behind it.
class HashSink {
 public:
  virtual ~HashSink() = default;
  virtual void u64(std::uint64_t v) = 0;
  virtual void u32(std::uint32_t v) = 0;
  virtual void u8(std::uint8_t v) = 0;
  virtual void bytes(std::string_view b) = 0;
};
void hash_grammar_expr(const GrammarExpr& e, HashSink& sink);
void hash_quantifier(const Quantifier& q, HashSink& sink);
void hash_expr_nfa(const ExprNFA& a, HashSink& sink);
std::uint64_t hash_expr_nfa(const ExprNFA& a);

struct NamedRule {
  std::string name;
  GrammarExpr expr;
  bool is_terminal = false;
  bool is_internal = false;
};

struct NamedGrammar {
  std::vector<NamedRule> rules;
  std::string start;
  std::optional<std::string> ignore_terminal;
  std::map<std::string, std::string> terminal_lexer_partitions;
  std::map<std::string, std::string> literal_lexer_partitions;
  std::optional<std::string> default_lexer_partition;
};

std::unordered_set<std::string> terminal_names_set(const NamedGrammar& grammar);
// The non-empty literals of one expression, as emitted_anonymous_literals
// collects them (readers use it on single rule bodies).
void collect_anonymous_literals(const GrammarExpr& e, std::set<std::string>& out);
std::set<std::string> emitted_anonymous_literals(const NamedGrammar& grammar);
void set_literal_lexer_partition(NamedGrammar& grammar, const std::string& partition, std::set<std::string> literals);

// The deepest nesting of one expression (a leaf is 1), counted without
// recursion; symbols of an automaton count one level below it.
std::size_t grammar_expr_depth(const GrammarExpr& e);
// Fails with "grammar expression nesting exceeds {} levels in rule {}" when
// a rule body is deeper than kMaxGrammarDepth.
GResult<void> check_grammar_depth(const NamedGrammar& grammar);

}  // namespace kestrix::grammar

namespace kestrix::grammar {

// Calls visit(const GrammarExpr*) for each direct child of e: group and
// quantifier items, sequence and choice members, both operands of a
// subtraction or intersection, separated-sequence items and separator, and
// automaton symbols. Walks over grammar trees use it with an explicit stack
// so that deep input never recurses.
template <class F>
void for_each_child(const GrammarExpr& e, F&& visit) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, gx::Group>) {
          visit(v.inner.get());
        } else if constexpr (std::is_same_v<T, gx::Sequence> || std::is_same_v<T, gx::Choice>) {
          for (const auto& c : v.items) visit(&c);
        } else if constexpr (std::is_same_v<T, gx::Subtract> || std::is_same_v<T, gx::Intersect>) {
          visit(v.left.get());
          visit(v.right.get());
        } else if constexpr (std::is_same_v<T, gx::Quantified>) {
          visit(v.item.get());
        } else if constexpr (std::is_same_v<T, gx::SeparatedSequence>) {
          for (const auto& item : v.items) visit(&item.expr);
          visit(v.separator.get());
        } else if constexpr (std::is_same_v<T, gx::Automaton>) {
          for (const auto& sym : v.nfa->symbols) visit(&sym);
        }
      },
      e.variant());
}

}  // namespace kestrix::grammar

template <>
struct std::hash<kestrix::grammar::GrammarExpr> {
  std::size_t operator()(const kestrix::grammar::GrammarExpr& e) const { return static_cast<std::size_t>(e.hash()); }
};
