// Expr: the byte-level expression every terminal becomes before a lexer is
// built. It denotes a set of byte strings; a terminal matches a string
// exactly when the whole string is in that set (no anchors, no capture).
//
// A plain tree value except for `Dfa` and `Shared`, which hold immutable
// payloads through atomic reference counts and may appear many times in many
// expressions. Equality and hashing go by content; a shared payload caches its
// own hash and nullability so that chains of shared references, which form a
// DAG whose tree unfolding can be exponential, cost linear work.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kestrix/base/once_cell.h"
#include "kestrix/base/record.h"
#include "kestrix/base/result.h"
#include "kestrix/ds/u8set.h"
#include "kestrix/lexer/automata/lexer/dfa.h"
#include "kestrix/lexer/limits.h"

namespace kestrix::lexer {

class Expr;
struct SharedExpr;

// An owned child with deep copy.
class Box {
 public:
  Box();
  explicit Box(Expr e);
  Box(const Box& o);
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o);
  Box& operator=(Box&&) noexcept = default;
  ~Box();
  const Expr& operator*() const { return *p_; }
  const Expr* operator->() const { return p_.get(); }
  Expr take() &&;

 private:
  std::unique_ptr<Expr> p_;
};

namespace expr {
struct U8Seq {
  std::vector<std::uint8_t> bytes;
};
struct U8Class {
  U8Set set;
};
struct Dfa {
  std::shared_ptr<const DFA> dfa;
};
struct Intersect {
  Box expr;
  Box intersect;
};
struct Seq {
  std::vector<Expr> items;
};
struct Choice {
  std::vector<Expr> items;
};
struct Exclude {
  Box expr;
  Box exclude;
};
struct Repeat {
  Box expr;
  std::uint64_t min = 0;
  std::optional<std::uint64_t> max;
};
struct Shared {
  std::shared_ptr<const SharedExpr> node;
};
struct Epsilon {};
}  // namespace expr

class Expr {
 public:
  // Variant numbers of the record form, in declaration order.
  enum class Kind : std::uint32_t { U8Seq, U8Class, Dfa, Intersect, Seq, Choice, Exclude, Repeat, Shared, Epsilon };
  using Variant = std::variant<expr::U8Seq, expr::U8Class, expr::Dfa, expr::Intersect, expr::Seq, expr::Choice,
                               expr::Exclude, expr::Repeat, expr::Shared, expr::Epsilon>;

  Expr() : v_(expr::Epsilon{}) {}
  template <class V, class = std::enable_if_t<std::is_constructible_v<Variant, V&&> &&
                                              !std::is_same_v<std::decay_t<V>, Expr>>>
  Expr(V&& v) : v_(std::forward<V>(v)) {}

  // ----- constructors by variant -----
  static Expr u8seq(std::vector<std::uint8_t> bytes) { return expr::U8Seq{std::move(bytes)}; }
  static Expr literal(std::string_view s) { return u8seq(std::vector<std::uint8_t>(s.begin(), s.end())); }
  static Expr u8class(U8Set set) { return expr::U8Class{set}; }
  static Expr dfa(std::shared_ptr<const DFA> d) { return expr::Dfa{std::move(d)}; }
  static Expr intersect(Expr a, Expr b) { return expr::Intersect{Box(std::move(a)), Box(std::move(b))}; }
  static Expr seq(std::vector<Expr> items) { return expr::Seq{std::move(items)}; }
  static Expr choice(std::vector<Expr> items) { return expr::Choice{std::move(items)}; }
  static Expr exclude(Expr a, Expr b) { return expr::Exclude{Box(std::move(a)), Box(std::move(b))}; }
  static Expr repeat(Expr e, std::uint64_t min, std::optional<std::uint64_t> max) {
    return expr::Repeat{Box(std::move(e)), min, max};
  }
  static Expr shared(Expr e);
  static Expr epsilon() { return expr::Epsilon{}; }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }
  Variant& variant_mut() { return v_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&v_);
  }

  // Whether the empty string is in the language. Stops when a `Dfa` payload
  // has no state.
  bool is_nullable() const;

  friend bool operator==(const Expr& a, const Expr& b);
  std::uint64_t hash() const;
  std::string debug() const;

  // ----- record form -----
  // Fails when an embedded DFA holds the reserved dead target; a record past
  // kMaxExprRecordBytes stops with the resource-limit error.
  base::Result<void> write_record(base::RecordWriter& w) const;
  base::Result<std::size_t> record_size() const;
  base::Result<std::vector<std::uint8_t>> to_record_bytes() const;
  // Failures are recorded in `r` (sticky) and Epsilon returned.
  static Expr read_record(base::RecordReader& r);
  static base::Result<Expr> from_record_bytes(std::span<const std::uint8_t> bytes);

  // ----- JSON form (read only) -----
  static base::Result<Expr> from_json(const nlohmann::json& j);
  // Keeps byte-set halves past 64 bits exact.
  static base::Result<Expr> from_json_text(std::string_view text);

 private:
  Variant v_;
};

struct SharedExpr {
  explicit SharedExpr(Expr e) : expr(std::move(e)) {}
  Expr expr;
  mutable base::OnceCell<std::uint64_t> hash;
  mutable base::OnceCell<bool> nullable;
};

inline Expr Expr::shared(Expr e) { return expr::Shared{std::make_shared<const SharedExpr>(std::move(e))}; }

bool is_nullable(const Expr& e);
// Normalising constructor of a concatenation.
Expr make_seq(std::vector<Expr> items);
// Normalising constructor of a union.
Expr make_choice(std::vector<Expr> items);
// Rebuilds bottom-up through make_seq/make_choice and drops trivial repeats;
// the language never changes.
Expr optimize(Expr e);

}  // namespace kestrix::lexer

template <>
struct std::hash<kestrix::lexer::Expr> {
  std::size_t operator()(const kestrix::lexer::Expr& e) const { return static_cast<std::size_t>(e.hash()); }
};
