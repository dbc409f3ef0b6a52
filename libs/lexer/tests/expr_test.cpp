#include <gtest/gtest.h>

#include "kestrix/base/guards.h"
#include "kestrix/base/stop.h"
#include "kestrix/lexer/automata/lexer/expr.h"
#include "tests/expr_oracle.h"

namespace kestrix::lexer {
namespace {

Expr lit(std::string_view s) { return Expr::literal(s); }
Expr cls(std::string_view bytes) { return Expr::u8class(U8Set::from_bytes(bytes)); }
// Opaque items that optimize leaves alone.
Expr P() { return Expr::repeat(lit("p"), 0, std::nullopt); }
Expr Q() { return Expr::repeat(lit("q"), 0, std::nullopt); }
Expr R() { return Expr::repeat(lit("r"), 0, std::nullopt); }
Expr S() { return Expr::repeat(lit("s"), 0, std::nullopt); }

TEST(ExprNormalise, MakeChoice) {
  EXPECT_EQ(make_choice({P(), Expr::choice({Q(), R()}), S()}), Expr::choice({S(), R(), Q(), P()}));
  EXPECT_EQ(optimize(Expr::choice({P(), Expr::choice({Q(), R()})})), Expr::choice({Q(), R(), P()}));
  EXPECT_EQ(make_choice({lit("a"), lit("b")}), cls("ab"));
  EXPECT_EQ(make_choice({lit("x"), lit("yz"), cls("ab")}), Expr::choice({lit("yz"), cls("abx")}));
  EXPECT_EQ(make_choice({}), Expr::choice({}));
  EXPECT_EQ(make_choice({cls("")}), cls(""));
  EXPECT_EQ(make_choice({cls(""), cls("")}), Expr::choice({}));
  EXPECT_EQ(make_choice({Expr::epsilon()}), Expr::epsilon());
  EXPECT_EQ(make_choice({lit(""), Expr::epsilon()}), Expr::choice({Expr::epsilon(), lit("")}));
}

TEST(ExprNormalise, MakeSeqAndOptimize) {
  EXPECT_EQ(make_seq({lit("ab"), Expr::epsilon(), cls("c"), lit("d")}), lit("abcd"));
  EXPECT_EQ(make_seq({}), Expr::epsilon());
  EXPECT_EQ(make_seq({Expr::epsilon(), Expr::epsilon()}), Expr::epsilon());
  EXPECT_EQ(make_seq({Expr::seq({P(), Expr::seq({Q()})}), R()}), Expr::seq({P(), Expr::seq({Q()}), R()}));
  EXPECT_EQ(optimize(Expr::repeat(Expr::seq({lit("a")}), 1, 1)), lit("a"));
  EXPECT_EQ(optimize(Expr::repeat(P(), 0, 0)), Expr::epsilon());
  EXPECT_EQ(optimize(Expr::repeat(P(), 0, std::nullopt)).kind(), Expr::Kind::Repeat);
  EXPECT_EQ(optimize(Expr::repeat(P(), 2, 2)).kind(), Expr::Kind::Repeat);
}

TEST(ExprNullable, Table) {
  const std::vector<std::pair<Expr, bool>> cases = {
      {Expr::epsilon(), true},
      {lit(""), true},
      {Expr::seq({}), true},
      {Expr::repeat(lit("a"), 0, std::nullopt), true},
      {Expr::exclude(Expr::epsilon(), lit("a")), true},
      {Expr::choice({}), false},
      {cls("a"), false},
      {Expr::exclude(Expr::epsilon(), Expr::epsilon()), false},
      {Expr::intersect(Expr::epsilon(), lit("a")), false},
      {Expr::exclude(Expr::epsilon(), Expr::exclude(lit("a"), lit("b"))), true},
      {Expr::shared(Expr::repeat(lit("a"), 0, 3)), true},
  };
  for (const auto& [e, want] : cases) EXPECT_EQ(e.is_nullable(), want) << e.debug();
  EXPECT_THROW((void)Expr::dfa(std::make_shared<const DFA>(0)).is_nullable(), base::Stop);
}

TEST(ExprIdentity, EqualityAndHash) {
  Expr a = Expr::shared(lit("ab"));
  Expr b = Expr::shared(lit("ab"));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_NE(Expr::epsilon(), lit(""));
  EXPECT_NE(Expr::repeat(P(), 1, std::nullopt), Expr::repeat(P(), 1, 1));
  EXPECT_EQ(Expr::shared(lit("x")).debug(), "Shared(U8Seq([120]))");
  EXPECT_EQ(Expr::repeat(Expr::epsilon(), 2, std::nullopt).debug(), "Repeat { expr: Epsilon, min: 2, max: None }");
}

// Each level refers twice to the previous one: 2^60 leaves as a tree.
std::pair<Expr, Expr> shared_chains() {
  Expr x = Expr::shared(lit("a"));
  Expr y = Expr::shared(lit("a"));
  for (int i = 0; i < 60; ++i) {
    x = Expr::shared(Expr::seq({x, x}));
    y = Expr::shared(Expr::seq({y, y}));
  }
  return {x, y};
}

TEST(ExprIdentity, SharedChainsCostLinearWork) {
  auto [x, y] = shared_chains();
  EXPECT_EQ(x, y);
  EXPECT_EQ(x.hash(), y.hash());
  EXPECT_FALSE(x.is_nullable());
  Expr o = optimize(x);
  EXPECT_EQ(o, optimize(y));
  // Cut at the limit; only the closing brackets of open nodes follow.
  EXPECT_LE(x.debug().size(), (1u << 16) + 1024);
  // The record would hold 2^60 copies: sized in linear time, then refused.
  EXPECT_GT(x.record_size().value(), std::size_t{1} << 60);
  base::RecordWriter w;
  auto r = base::catch_internal_invariant([&] { return x.write_record(w).ok(); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("resource limit exceeded: expression record of", 0), 0u) << r.error().message();
  EXPECT_EQ(w.size(), 0u);
}

TEST(ExprRecord, RoundTripAndLayout) {
  auto d = std::make_shared<DFA>(1);
  d->ensure_group_capacity(1);
  d->overwrite_state_metadata(0, BitSet::from_sparse_u32(1, std::vector<std::uint32_t>{0}), BitSet(1));
  Expr shared = Expr::shared(cls("xyz"));
  Expr e = Expr::seq({lit("ab"), cls("q"), Expr::dfa(d), Expr::intersect(Expr::epsilon(), shared),
                      Expr::choice({shared}), Expr::exclude(lit("a"), lit("b")), Expr::repeat(lit("c"), 2, 5),
                      Expr::repeat(lit("c"), 0, std::nullopt)});
  auto bytes = e.to_record_bytes().value();
  EXPECT_EQ(e.record_size().value(), bytes.size());
  auto back = Expr::from_record_bytes(bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), e);
  // The shared node comes back as two separate payloads.
  const auto& items = back->as<expr::Seq>()->items;
  EXPECT_NE(items[3].as<expr::Intersect>()->intersect->as<expr::Shared>()->node,
            items[4].as<expr::Choice>()->items[0].as<expr::Shared>()->node);
  EXPECT_EQ(lit("ab").to_record_bytes()->size(), 14u);
  EXPECT_EQ(cls("a").to_record_bytes()->size(), 36u);
  EXPECT_EQ(Expr::repeat(Expr::epsilon(), 1, 2).to_record_bytes()->size(), 4u + 4u + 17u);
}

TEST(ExprRecord, BadInputIsRefused) {
  base::RecordWriter w;
  w.u32(10);
  auto bad = Expr::from_record_bytes(w.data());
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("expected variant index 0 <= i < 10"), std::string::npos) << bad.error();

  base::RecordWriter tag;
  tag.u32(7);
  tag.u32(9);
  tag.u64(1);
  tag.u8(2);
  EXPECT_NE(Expr::from_record_bytes(tag.data()).error().find("option tag"), std::string::npos);

  base::RecordWriter deep;
  for (int i = 0; i < 100000; ++i) deep.u32(8);
  deep.u32(9);
  EXPECT_NE(Expr::from_record_bytes(deep.data()).error().find("depth limit"), std::string::npos);

  base::RecordWriter huge;
  huge.u32(4);
  huge.u64(~std::uint64_t{0});
  EXPECT_FALSE(Expr::from_record_bytes(huge.data()).ok());

  // A DFA payload with an out-of-range target.
  base::RecordWriter dfa;
  dfa.u32(2);
  dfa.u64(1);
  dfa.u64(1);
  dfa.u8(0);
  dfa.u32(5);
  for (int k = 0; k < 2; ++k) {
    dfa.u64(0);
    dfa.u64(0);
  }
  dfa.u64(0);
  EXPECT_NE(Expr::from_record_bytes(dfa.data()).error().find("out of range"), std::string::npos);
}

TEST(ExprJson, Forms) {
  struct Case {
    const char* text;
    Expr want;
  };
  const std::vector<Case> ok = {
      {R"("Epsilon")", Expr::epsilon()},
      {R"({"Epsilon": null})", Expr::epsilon()},
      {R"({"U8Seq": [97, 98]})", lit("ab")},
      {R"({"U8Class": {"lo": 0, "hi": 340282366920938463463374607431768211455}})",
       Expr::u8class(U8Set::from_range(128, 255))},
      {R"({"Repeat": {"expr": "Epsilon", "min": 2}})", Expr::repeat(Expr::epsilon(), 2, std::nullopt)},
      {R"({"Repeat": ["Epsilon", 2, 3]})", Expr::repeat(Expr::epsilon(), 2, 3)},
      {R"({"Repeat": {"expr": "Epsilon", "min": 2, "max": null, "other": 1}})",
       Expr::repeat(Expr::epsilon(), 2, std::nullopt)},
      {R"({"Seq": [{"Choice": []}, {"Shared": "Epsilon"}]})", Expr::seq({Expr::choice({}), Expr::shared(Expr::epsilon())})},
      {R"({"Exclude": {"expr": "Epsilon", "exclude": {"U8Seq": []}}})", Expr::exclude(Expr::epsilon(), lit(""))},
      {R"({"Intersect": ["Epsilon", "Epsilon"]})", Expr::intersect(Expr::epsilon(), Expr::epsilon())},
  };
  for (const Case& c : ok) {
    auto got = Expr::from_json_text(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error();
    EXPECT_EQ(got.value(), c.want) << c.text;
  }
  const std::vector<std::pair<const char*, const char*>> bad = {
      {R"({"Star": []})",
       "unknown variant `Star`, expected one of `U8Seq`, `U8Class`, `Dfa`, `Intersect`, `Seq`, `Choice`, `Exclude`, "
       "`Repeat`, `Shared`, `Epsilon`"},
      {R"("Seq")", "invalid type: unit variant"},
      {R"({"Repeat": {"min": 1}})", "missing field `expr`"},
      {R"({"Exclude": {"expr": "Epsilon"}})", "missing field `exclude`"},
      {R"({"U8Seq": [256]})", "expected u8"},
  };
  for (const auto& [text, message] : bad) {
    auto got = Expr::from_json_text(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_NE(got.error().find(message), std::string::npos) << got.error();
  }
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += R"({"Shared": )";
  deep += R"("Epsilon")";
  for (int i = 0; i < 2000; ++i) deep += "}";
  EXPECT_NE(Expr::from_json_text(deep).error().find("depth limit"), std::string::npos);
}

}  // namespace
}  // namespace kestrix::lexer
