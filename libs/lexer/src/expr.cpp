// Terminal expressions: nullability, the normalising constructors, optimize,
// equality, hashing and the debug text.
//
// The last child of a node (second operand of Intersect/Exclude, the child of
// Repeat, the content of Shared) is followed in a loop, so long right-nested
// chains do not deepen the stack. Shared payloads cache their hash and
// nullability, and optimize and equality remember shared payloads by
// identity within one call: a chain of k shared nodes each referring twice to
// the previous one costs O(k), where a content walk would cost O(2^k).
#include "kestrix/lexer/automata/lexer/expr.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "kestrix/base/hash.h"
#include "kestrix/base/stop.h"

namespace kestrix::lexer {

Box::Box() : p_(std::make_unique<Expr>()) {}
Box::Box(Expr e) : p_(std::make_unique<Expr>(std::move(e))) {}
Box::Box(const Box& o) : p_(std::make_unique<Expr>(*o.p_)) {}
Box& Box::operator=(const Box& o) {
  if (this != &o) p_ = std::make_unique<Expr>(*o.p_);
  return *this;
}
Box::~Box() = default;
Expr Box::take() && { return std::move(*p_); }

// ----- nullability -----

bool is_nullable(const Expr& e) { return e.is_nullable(); }

bool Expr::is_nullable() const {
  const Expr* cur = this;
  bool negate = false;
  while (true) {
    switch (cur->kind()) {
      case Kind::U8Seq:
        return negate != cur->as<expr::U8Seq>()->bytes.empty();
      case Kind::U8Class:
        return negate;
      case Kind::Dfa: {
        const DFA& d = *cur->as<expr::Dfa>()->dfa;
        if (d.num_states() == 0) base::stop("index out of bounds: the len is 0 but the index is 0");
        return negate != !d.state(0).finalizers.is_zero();
      }
      case Kind::Intersect: {
        const auto* n = cur->as<expr::Intersect>();
        if (!n->expr->is_nullable()) return negate;
        cur = &*n->intersect;
        continue;
      }
      case Kind::Seq: {
        bool all = true;
        for (const Expr& x : cur->as<expr::Seq>()->items) {
          if (!x.is_nullable()) {
            all = false;
            break;
          }
        }
        return negate != all;
      }
      case Kind::Choice: {
        bool any = false;
        for (const Expr& x : cur->as<expr::Choice>()->items) {
          if (x.is_nullable()) {
            any = true;
            break;
          }
        }
        return negate != any;
      }
      case Kind::Exclude: {
        const auto* n = cur->as<expr::Exclude>();
        if (!n->expr->is_nullable()) return negate;
        cur = &*n->exclude;
        negate = !negate;
        continue;
      }
      case Kind::Repeat: {
        const auto* n = cur->as<expr::Repeat>();
        if (n->min == 0) return !negate;
        cur = &*n->expr;
        continue;
      }
      case Kind::Shared: {
        const SharedExpr& node = *cur->as<expr::Shared>()->node;
        return negate != node.nullable.get_or_init([&] { return node.expr.is_nullable(); });
      }
      case Kind::Epsilon:
        return !negate;
    }
  }
}

// ----- equality -----

namespace {

using PairMemo = absl::flat_hash_set<std::pair<const void*, const void*>>;

bool equal(const Expr* a, const Expr* b, PairMemo& memo) {
  while (true) {
    if (a->kind() != b->kind()) return false;
    switch (a->kind()) {
      case Expr::Kind::U8Seq:
        return a->as<expr::U8Seq>()->bytes == b->as<expr::U8Seq>()->bytes;
      case Expr::Kind::U8Class:
        return a->as<expr::U8Class>()->set == b->as<expr::U8Class>()->set;
      case Expr::Kind::Dfa: {
        const auto& x = a->as<expr::Dfa>()->dfa;
        const auto& y = b->as<expr::Dfa>()->dfa;
        return x == y || *x == *y;
      }
      case Expr::Kind::Intersect: {
        const auto *x = a->as<expr::Intersect>(), *y = b->as<expr::Intersect>();
        if (!equal(&*x->expr, &*y->expr, memo)) return false;
        a = &*x->intersect;
        b = &*y->intersect;
        continue;
      }
      case Expr::Kind::Exclude: {
        const auto *x = a->as<expr::Exclude>(), *y = b->as<expr::Exclude>();
        if (!equal(&*x->expr, &*y->expr, memo)) return false;
        a = &*x->exclude;
        b = &*y->exclude;
        continue;
      }
      case Expr::Kind::Seq:
      case Expr::Kind::Choice: {
        const auto& xs = a->kind() == Expr::Kind::Seq ? a->as<expr::Seq>()->items : a->as<expr::Choice>()->items;
        const auto& ys = b->kind() == Expr::Kind::Seq ? b->as<expr::Seq>()->items : b->as<expr::Choice>()->items;
        if (xs.size() != ys.size()) return false;
        for (std::size_t i = 0; i < xs.size(); ++i) {
          if (!equal(&xs[i], &ys[i], memo)) return false;
        }
        return true;
      }
      case Expr::Kind::Repeat: {
        const auto *x = a->as<expr::Repeat>(), *y = b->as<expr::Repeat>();
        if (x->min != y->min || x->max != y->max) return false;
        a = &*x->expr;
        b = &*y->expr;
        continue;
      }
      case Expr::Kind::Shared: {
        const SharedExpr* x = a->as<expr::Shared>()->node.get();
        const SharedExpr* y = b->as<expr::Shared>()->node.get();
        if (x == y) return true;
        // Cached hashes refute most unequal pairs at once; a pair already
        // found equal in this comparison is not compared again.
        if (a->hash() != b->hash()) return false;
        if (memo.contains({x, y})) return true;
        if (!equal(&x->expr, &y->expr, memo)) return false;
        memo.insert({x, y});
        return true;
      }
      case Expr::Kind::Epsilon:
        return true;
    }
    return false;
  }
}

void hash_into(base::WordHasher& h, const Expr* e) {
  while (true) {
    h.add(static_cast<std::uint64_t>(e->kind()));
    switch (e->kind()) {
      case Expr::Kind::U8Seq: {
        const auto& bytes = e->as<expr::U8Seq>()->bytes;
        h.add(bytes.size());
        h.add_bytes(bytes);
        return;
      }
      case Expr::Kind::U8Class: {
        const U8Set& s = e->as<expr::U8Class>()->set;
        h.add_words(s.words());
        return;
      }
      case Expr::Kind::Dfa:
        h.add(e->as<expr::Dfa>()->dfa->structural_hash());
        return;
      case Expr::Kind::Intersect:
        hash_into(h, &*e->as<expr::Intersect>()->expr);
        e = &*e->as<expr::Intersect>()->intersect;
        continue;
      case Expr::Kind::Exclude:
        hash_into(h, &*e->as<expr::Exclude>()->expr);
        e = &*e->as<expr::Exclude>()->exclude;
        continue;
      case Expr::Kind::Seq:
      case Expr::Kind::Choice: {
        const auto& xs = e->kind() == Expr::Kind::Seq ? e->as<expr::Seq>()->items : e->as<expr::Choice>()->items;
        h.add(xs.size());
        for (const Expr& x : xs) hash_into(h, &x);
        return;
      }
      case Expr::Kind::Repeat: {
        const auto* r = e->as<expr::Repeat>();
        // The child comes first in field order; it is hashed separately so the
        // bounds can follow it without recursion on the chain.
        base::WordHasher child;
        hash_into(child, &*r->expr);
        h.add(child.finish());
        h.add(r->min);
        h.add(r->max ? 1 : 0);
        if (r->max) h.add(*r->max);
        return;
      }
      case Expr::Kind::Shared: {
        // The content's hash, cached in the payload (never its identity).
        const SharedExpr& node = *e->as<expr::Shared>()->node;
        h.add(node.hash.get_or_init([&] {
          base::WordHasher inner;
          hash_into(inner, &node.expr);
          return inner.finish();
        }));
        return;
      }
      case Expr::Kind::Epsilon:
        return;
    }
  }
}

}  // namespace

bool operator==(const Expr& a, const Expr& b) {
  PairMemo memo;
  return equal(&a, &b, memo);
}

std::uint64_t Expr::hash() const {
  base::WordHasher h;
  hash_into(h, this);
  return h.finish();
}

// ----- debug text -----

namespace {
// Debug text is for diagnostic lines only; shared references can make the
// full text exponentially long, so it is cut at this length.
constexpr std::size_t kDebugTextLimit = 1 << 16;

void debug_into(std::string& out, const Expr& e) {
  if (out.size() >= kDebugTextLimit) {
    if (out.size() == kDebugTextLimit) out += "..";
    return;
  }
  switch (e.kind()) {
    case Expr::Kind::U8Seq:
      out += "U8Seq([";
      for (std::size_t i = 0; i < e.as<expr::U8Seq>()->bytes.size(); ++i) {
        out += fmt::format("{}{}", i ? ", " : "", e.as<expr::U8Seq>()->bytes[i]);
      }
      out += "])";
      return;
    default:
      break;
  }
  auto list = [&](const char* name, const std::vector<Expr>& xs) {
    out += name;
    out += "([";
    for (std::size_t i = 0; i < xs.size(); ++i) {
      if (i) out += ", ";
      debug_into(out, xs[i]);
    }
    out += "])";
  };
  switch (e.kind()) {
    case Expr::Kind::U8Class:
      out += "U8Class(" + e.as<expr::U8Class>()->set.debug() + ")";
      return;
    case Expr::Kind::Dfa:
      out += "Dfa(DFA { .. })";
      return;
    case Expr::Kind::Intersect:
      out += "Intersect { expr: ";
      debug_into(out, *e.as<expr::Intersect>()->expr);
      out += ", intersect: ";
      debug_into(out, *e.as<expr::Intersect>()->intersect);
      out += " }";
      return;
    case Expr::Kind::Exclude:
      out += "Exclude { expr: ";
      debug_into(out, *e.as<expr::Exclude>()->expr);
      out += ", exclude: ";
      debug_into(out, *e.as<expr::Exclude>()->exclude);
      out += " }";
      return;
    case Expr::Kind::Seq:
      list("Seq", e.as<expr::Seq>()->items);
      return;
    case Expr::Kind::Choice:
      list("Choice", e.as<expr::Choice>()->items);
      return;
    case Expr::Kind::Repeat: {
      const auto* r = e.as<expr::Repeat>();
      out += "Repeat { expr: ";
      debug_into(out, *r->expr);
      out += fmt::format(", min: {}, max: {} }}", r->min, r->max ? fmt::format("Some({})", *r->max) : "None");
      return;
    }
    case Expr::Kind::Shared:
      out += "Shared(";
      debug_into(out, e.as<expr::Shared>()->node->expr);
      out += ")";
      return;
    case Expr::Kind::Epsilon:
      out += "Epsilon";
      return;
    default:
      return;
  }
}
}  // namespace

std::string Expr::debug() const {
  std::string out;
  debug_into(out, *this);
  return out;
}

// ----- normalising constructors -----

Expr make_choice(std::vector<Expr> items) {
  std::vector<Expr> flat;
  std::vector<Expr> stack = std::move(items);
  while (!stack.empty()) {
    Expr top = std::move(stack.back());
    stack.pop_back();
    if (top.kind() == Expr::Kind::Choice) {
      auto inner = std::move(std::get<expr::Choice>(top.variant_mut()).items);
      for (Expr& x : inner) stack.push_back(std::move(x));
    } else {
      flat.push_back(std::move(top));
    }
  }
  if (flat.size() == 1) return std::move(flat[0]);
  if (flat.empty()) return Expr::choice({});
  U8Set acc;
  std::vector<Expr> rest;
  for (Expr& x : flat) {
    if (const auto* c = x.as<expr::U8Class>()) {
      acc |= c->set;
    } else if (const auto* s = x.as<expr::U8Seq>(); s != nullptr && s->bytes.size() == 1) {
      acc.insert(s->bytes[0]);
    } else {
      rest.push_back(std::move(x));
    }
  }
  if (!acc.is_empty()) rest.push_back(Expr::u8class(acc));
  if (rest.size() == 1) return std::move(rest[0]);
  return Expr::choice(std::move(rest));
}

Expr make_seq(std::vector<Expr> items) {
  std::vector<Expr> flat;
  for (Expr& x : items) {
    if (x.kind() == Expr::Kind::Seq) {
      for (const Expr& y : x.as<expr::Seq>()->items) flat.push_back(y);
    } else if (x.kind() != Expr::Kind::Epsilon) {
      flat.push_back(std::move(x));
    }
  }
  if (flat.empty()) return Expr::epsilon();
  std::vector<Expr> out;
  for (Expr& x : flat) {
    if (const auto* c = x.as<expr::U8Class>(); c != nullptr && c->set.count() == 1) {
      x = Expr::u8seq({*c->set.first()});
    }
    const auto* lit = x.as<expr::U8Seq>();
    if (lit != nullptr && !out.empty() && out.back().kind() == Expr::Kind::U8Seq) {
      std::vector<std::uint8_t> bytes = out.back().as<expr::U8Seq>()->bytes;
      bytes.insert(bytes.end(), lit->bytes.begin(), lit->bytes.end());
      out.back() = Expr::u8seq(std::move(bytes));
    } else {
      out.push_back(std::move(x));
    }
  }
  if (out.size() == 1) return std::move(out[0]);
  return Expr::seq(std::move(out));
}

namespace {

using SharedMemo = absl::flat_hash_map<const SharedExpr*, Expr>;

Expr optimize_impl(const Expr& e, SharedMemo& memo) {
  switch (e.kind()) {
    case Expr::Kind::U8Seq:
    case Expr::Kind::U8Class:
    case Expr::Kind::Dfa:
    case Expr::Kind::Epsilon:
      return e;
    case Expr::Kind::Intersect:
      return Expr::intersect(optimize_impl(*e.as<expr::Intersect>()->expr, memo),
                             optimize_impl(*e.as<expr::Intersect>()->intersect, memo));
    case Expr::Kind::Exclude:
      return Expr::exclude(optimize_impl(*e.as<expr::Exclude>()->expr, memo),
                           optimize_impl(*e.as<expr::Exclude>()->exclude, memo));
    case Expr::Kind::Seq:
    case Expr::Kind::Choice: {
      const bool is_seq = e.kind() == Expr::Kind::Seq;
      const auto& xs = is_seq ? e.as<expr::Seq>()->items : e.as<expr::Choice>()->items;
      std::vector<Expr> out;
      out.reserve(xs.size());
      for (const Expr& x : xs) out.push_back(optimize_impl(x, memo));
      return is_seq ? make_seq(std::move(out)) : make_choice(std::move(out));
    }
    case Expr::Kind::Repeat: {
      const auto* r = e.as<expr::Repeat>();
      Expr child = optimize_impl(*r->expr, memo);
      if (r->max && *r->max == 1 && r->min == 1) return child;
      if (r->max && *r->max == 0 && r->min == 0) return Expr::epsilon();
      return Expr::repeat(std::move(child), r->min, r->max);
    }
    case Expr::Kind::Shared: {
      // One new payload per old payload within this call: equal content to
      // what a fresh node per occurrence would give, at linear cost.
      const SharedExpr* node = e.as<expr::Shared>()->node.get();
      if (auto it = memo.find(node); it != memo.end()) return it->second;
      Expr fresh = Expr::shared(optimize_impl(node->expr, memo));
      memo.emplace(node, fresh);
      return fresh;
    }
  }
  return e;
}

}  // namespace

Expr optimize(Expr e) {
  SharedMemo memo;
  return optimize_impl(e, memo);
}

}  // namespace kestrix::lexer
