// Structural equality, hashing and the small queries of the grammar tree.
//
// Equality and hashing must agree (the lowering's memo and the automaton
// builder's symbol table rely on it): hashing feeds, per node, the variant
// index and then exactly the fields equality compares. A LexerDfa feeds the
// DFA's cached content hash, so large compiled automata cost no walk after
// their first hash. Groups are nodes of their own: equality never looks
// through them.
#include <fmt/format.h>

#include "kestrix/base/hash.h"
#include "kestrix/base/text.h"
#include "kestrix/grammar/ast.h"

namespace kestrix::grammar {

std::string Error::display() const { return "Grammar parse error: " + message_; }
std::string Error::debug() const { return "GrammarParse(" + base::quote_debug(message_) + ")"; }

const GrammarExpr& GrammarExpr::strip_groups() const {
  const GrammarExpr* e = this;
  while (const auto* g = e->as<gx::Group>()) e = &*g->inner;
  return *e;
}

namespace {

bool box_eq(const Box<GrammarExpr>& a, const Box<GrammarExpr>& b) { return *a == *b; }

struct EqVisitor {
  const GrammarExpr::Variant& other;
  template <class T>
  const T& o() const {
    return std::get<T>(other);
  }
  bool operator()(const gx::Ref& a) const { return a.name == o<gx::Ref>().name; }
  bool operator()(const gx::Group& a) const { return box_eq(a.inner, o<gx::Group>().inner); }
  bool operator()(const gx::Sequence& a) const { return a.items == o<gx::Sequence>().items; }
  bool operator()(const gx::Choice& a) const { return a.items == o<gx::Choice>().items; }
  bool operator()(const gx::Epsilon&) const { return true; }
  bool operator()(const gx::Subtract& a) const {
    const auto& b = o<gx::Subtract>();
    return box_eq(a.left, b.left) && box_eq(a.right, b.right);
  }
  bool operator()(const gx::Intersect& a) const {
    const auto& b = o<gx::Intersect>();
    return box_eq(a.left, b.left) && box_eq(a.right, b.right);
  }
  bool operator()(const gx::Quantified& a) const {
    const auto& b = o<gx::Quantified>();
    return a.quantifier == b.quantifier && box_eq(a.item, b.item);
  }
  bool operator()(const gx::Literal& a) const { return a.bytes == o<gx::Literal>().bytes; }
  bool operator()(const gx::SpecialToken& a) const { return a.token_id == o<gx::SpecialToken>().token_id; }
  bool operator()(const gx::CharClass& a) const {
    const auto& b = o<gx::CharClass>();
    return a.negated == b.negated && a.utf8 == b.utf8 && a.body == b.body;
  }
  bool operator()(const gx::Pattern& a) const { return a.pattern == o<gx::Pattern>().pattern; }
  bool operator()(const gx::LexerDfa& a) const {
    const auto& b = o<gx::LexerDfa>();
    if (a.dfa == b.dfa) return true;
    if (!a.dfa || !b.dfa) return false;
    return *a.dfa == *b.dfa;
  }
  bool operator()(const gx::AnyByte&) const { return true; }
  bool operator()(const gx::SeparatedSequence& a) const {
    const auto& b = o<gx::SeparatedSequence>();
    return a.allow_empty == b.allow_empty && a.items == b.items && box_eq(a.separator, b.separator);
  }
  bool operator()(const gx::Automaton& a) const { return *a.nfa == *o<gx::Automaton>().nfa; }
};

void feed_string(HashSink& s, std::string_view str) {
  s.bytes(str);
  s.u8(0xFF);
}

struct HashVisitor {
  HashSink& s;
  void operator()(const gx::Ref& a) const { feed_string(s, a.name); }
  void operator()(const gx::Group& a) const { hash_grammar_expr(*a.inner, s); }
  void operator()(const gx::Sequence& a) const { items(a.items); }
  void operator()(const gx::Choice& a) const { items(a.items); }
  void operator()(const gx::Epsilon&) const {}
  void operator()(const gx::Subtract& a) const {
    hash_grammar_expr(*a.left, s);
    hash_grammar_expr(*a.right, s);
  }
  void operator()(const gx::Intersect& a) const {
    hash_grammar_expr(*a.left, s);
    hash_grammar_expr(*a.right, s);
  }
  void operator()(const gx::Quantified& a) const {
    hash_grammar_expr(*a.item, s);
    hash_quantifier(a.quantifier, s);
  }
  void operator()(const gx::Literal& a) const {
    s.u64(a.bytes.size());
    s.bytes(a.bytes);
  }
  void operator()(const gx::SpecialToken& a) const { s.u32(a.token_id); }
  void operator()(const gx::CharClass& a) const {
    feed_string(s, a.body);
    s.u8(a.negated ? 1 : 0);
    s.u8(a.utf8 ? 1 : 0);
  }
  void operator()(const gx::Pattern& a) const { feed_string(s, a.pattern); }
  void operator()(const gx::LexerDfa& a) const { s.u64(a.dfa ? a.dfa->structural_hash() : 0); }
  void operator()(const gx::AnyByte&) const {}
  void operator()(const gx::SeparatedSequence& a) const {
    s.u64(a.items.size());
    for (const auto& it : a.items) {
      hash_grammar_expr(it.expr, s);
      s.u64(it.quantifier ? 1 : 0);
      if (it.quantifier) hash_quantifier(*it.quantifier, s);
    }
    hash_grammar_expr(*a.separator, s);
    s.u8(a.allow_empty ? 1 : 0);
  }
  void operator()(const gx::Automaton& a) const { hash_expr_nfa(*a.nfa, s); }
  void items(const std::vector<GrammarExpr>& v) const {
    s.u64(v.size());
    for (const auto& e : v) hash_grammar_expr(e, s);
  }
};

class WordSink final : public HashSink {
 public:
  void u64(std::uint64_t v) override { h_.add(v); }
  void u32(std::uint32_t v) override { h_.add(v); }
  void u8(std::uint8_t v) override { h_.add(v); }
  void bytes(std::string_view b) override {
    h_.add_bytes({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
  }
  std::uint64_t finish() const { return h_.finish(); }

 private:
  base::WordHasher h_;
};

void collect(const GrammarExpr& e, std::set<std::string>& out) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, gx::Group>) {
          collect(*v.inner, out);
        } else if constexpr (std::is_same_v<T, gx::Sequence> || std::is_same_v<T, gx::Choice>) {
          for (const auto& c : v.items) collect(c, out);
        } else if constexpr (std::is_same_v<T, gx::Quantified>) {
          collect(*v.item, out);
        } else if constexpr (std::is_same_v<T, gx::SeparatedSequence>) {
          collect(*v.separator, out);
          for (const auto& it : v.items) collect(it.expr, out);
        } else if constexpr (std::is_same_v<T, gx::Automaton>) {
          for (const auto& c : v.nfa->symbols) collect(c, out);
        } else if constexpr (std::is_same_v<T, gx::Literal>) {
          if (!v.bytes.empty()) out.insert(v.bytes);
        }
      },
      e.variant());
}

}  // namespace

namespace {

// Moves the children of one node onto `out`, leaving the node shallow.
void steal_children(GrammarExpr::Variant& v, std::vector<GrammarExpr>& out) {
  auto take = [&](Box<GrammarExpr>& b) {
    if (b.get() != nullptr) out.push_back(std::move(*b));
  };
  std::visit(
      [&](auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, gx::Group>) {
          take(x.inner);
        } else if constexpr (std::is_same_v<T, gx::Sequence> || std::is_same_v<T, gx::Choice>) {
          for (auto& c : x.items) out.push_back(std::move(c));
          x.items.clear();
        } else if constexpr (std::is_same_v<T, gx::Subtract> || std::is_same_v<T, gx::Intersect>) {
          take(x.left);
          take(x.right);
        } else if constexpr (std::is_same_v<T, gx::Quantified>) {
          take(x.item);
        } else if constexpr (std::is_same_v<T, gx::SeparatedSequence>) {
          for (auto& it : x.items) out.push_back(std::move(it.expr));
          x.items.clear();
          take(x.separator);
        } else if constexpr (std::is_same_v<T, gx::Automaton>) {
          if (x.nfa.get() != nullptr) {
            for (auto& c : x.nfa->symbols) out.push_back(std::move(c));
            x.nfa->symbols.clear();
          }
        }
      },
      v);
}

bool has_children(const GrammarExpr::Variant& v) {
  switch (static_cast<GrammarExpr::Kind>(v.index())) {
    case GrammarExpr::Kind::Group:
    case GrammarExpr::Kind::Sequence:
    case GrammarExpr::Kind::Choice:
    case GrammarExpr::Kind::Subtract:
    case GrammarExpr::Kind::Intersect:
    case GrammarExpr::Kind::Quantified:
    case GrammarExpr::Kind::SeparatedSequence:
    case GrammarExpr::Kind::ExprNFA:
      return true;
    default:
      return false;
  }
}

}  // namespace

GrammarExpr::~GrammarExpr() {
  if (!has_children(v_)) return;
  std::vector<GrammarExpr> stack;
  steal_children(v_, stack);
  while (!stack.empty()) {
    GrammarExpr e = std::move(stack.back());
    stack.pop_back();
    if (has_children(e.v_)) steal_children(e.v_, stack);
  }
}

bool operator==(const GrammarExpr& a, const GrammarExpr& b) {
  if (a.kind() != b.kind()) return false;
  return std::visit(EqVisitor{b.variant()}, a.variant());
}

bool operator==(const ExprNFA& a, const ExprNFA& b) { return a.nfa == b.nfa && a.symbols == b.symbols; }

void hash_quantifier(const Quantifier& q, HashSink& s) {
  s.u64(static_cast<std::uint64_t>(q.kind));
  if (q.kind == Quantifier::Kind::Range) {
    s.u64(q.min);
    s.u64(q.max ? 1 : 0);
    if (q.max) s.u64(*q.max);
  }
}

void hash_grammar_expr(const GrammarExpr& e, HashSink& s) {
  s.u64(static_cast<std::uint64_t>(e.kind()));
  std::visit(HashVisitor{s}, e.variant());
}

void hash_expr_nfa(const ExprNFA& a, HashSink& s) {
  s.u64(a.nfa.states.size());
  for (const auto& st : a.nfa.states) {
    s.u8(st.is_accepting ? 1 : 0);
    s.u64(st.transitions.size());
    for (const auto& [label, targets] : st.transitions) {
      s.u32(static_cast<std::uint32_t>(label));
      s.u64(targets.size());
      for (std::uint32_t t : targets) s.u32(t);
    }
    s.u64(st.epsilons.size());
    for (std::uint32_t t : st.epsilons) s.u32(t);
  }
  s.u64(a.nfa.start_states.size());
  for (std::uint32_t t : a.nfa.start_states) s.u32(t);
  s.u64(a.symbols.size());
  for (const auto& sym : a.symbols) hash_grammar_expr(sym, s);
}

std::uint64_t hash_expr_nfa(const ExprNFA& a) {
  WordSink s;
  hash_expr_nfa(a, s);
  return s.finish();
}

std::uint64_t GrammarExpr::hash() const {
  WordSink s;
  hash_grammar_expr(*this, s);
  return s.finish();
}

std::unordered_set<std::string> terminal_names_set(const NamedGrammar& grammar) {
  std::unordered_set<std::string> out;
  for (const auto& r : grammar.rules)
    if (r.is_terminal) out.insert(r.name);
  return out;
}

void collect_anonymous_literals(const GrammarExpr& e, std::set<std::string>& out) { collect(e, out); }

std::set<std::string> emitted_anonymous_literals(const NamedGrammar& grammar) {
  std::set<std::string> out;
  for (const auto& r : grammar.rules)
    if (!r.is_terminal) collect(r.expr, out);
  return out;
}

void set_literal_lexer_partition(NamedGrammar& grammar, const std::string& partition,
                                 std::set<std::string> literals) {
  for (const auto& lit : literals) grammar.literal_lexer_partitions[lit] = partition;
}

std::size_t grammar_expr_depth(const GrammarExpr& root) {
  // Explicit stack of (node, depth): readers call this on untrusted trees.
  std::vector<std::pair<const GrammarExpr*, std::size_t>> stack{{&root, 1}};
  std::size_t deepest = 0;
  while (!stack.empty()) {
    auto [e, d] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, d);
    auto push = [&, d = d](const GrammarExpr& c) { stack.emplace_back(&c, d + 1); };
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, gx::Group>) {
            push(*v.inner);
          } else if constexpr (std::is_same_v<T, gx::Sequence> || std::is_same_v<T, gx::Choice>) {
            for (const auto& c : v.items) push(c);
          } else if constexpr (std::is_same_v<T, gx::Subtract> || std::is_same_v<T, gx::Intersect>) {
            push(*v.left);
            push(*v.right);
          } else if constexpr (std::is_same_v<T, gx::Quantified>) {
            push(*v.item);
          } else if constexpr (std::is_same_v<T, gx::SeparatedSequence>) {
            for (const auto& it : v.items) push(it.expr);
            push(*v.separator);
          } else if constexpr (std::is_same_v<T, gx::Automaton>) {
            for (const auto& c : v.nfa->symbols) push(c);
          }
        },
        e->variant());
  }
  return deepest;
}

GResult<void> check_grammar_depth(const NamedGrammar& grammar) {
  for (const auto& r : grammar.rules)
    if (grammar_expr_depth(r.expr) > kMaxGrammarDepth)
      return gerr(fmt::format("grammar expression nesting exceeds {} levels in rule {}", kMaxGrammarDepth, r.name));
  return {};
}

}  // namespace kestrix::grammar
