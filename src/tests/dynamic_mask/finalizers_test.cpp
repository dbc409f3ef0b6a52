#include "runtime/dynamic_mask/finalizers.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "kestrix/base/testing/scoped_env.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "runtime/dynamic_mask/many_step.h"
#include "runtime/dynamic_mask/parser_cache.h"
#include "tests/runtime/fixtures.h"
#include "tests/dynamic_mask/walk_step_fixtures.h"

namespace kestrix::runtime::dynamic_mask {
namespace {

using testing::Sequence;

// a+ | ab | b | " +" (ignored) | ba?
const std::vector<std::string> kPatterns{"a+", "ab", "b", " +", "ba?"};
constexpr std::uint32_t kAPlus = 0, kAB = 1, kB = 2, kSpace = 3, kBA = 4;

FullWalkPruneMemory match(std::uint32_t state, std::uint32_t terminal) {
  return FullWalkPruneMemory{FullWalkPruneMemory::TerminalMatch{state, terminal}};
}
FullWalkBranch plain(std::uint32_t lexer, std::uint32_t parser) { return FullWalkBranch{lexer, parser, std::nullopt}; }

struct Split {
  testing::StepFixture f{kPatterns, kSpace};
  testing::FakeParserCache cache;
  Split() {
    // ab is never shifted; everything else is.
    cache.accepts = [](const Sequence&, std::uint32_t t) { return t != kAB; };
  }
  std::uint32_t after(const std::string& text) { return *f.walk(text); }
  std::uint32_t child(std::uint32_t node, std::uint32_t t) { return cache.children.at({node, t}).value(); }
  FinalizerBranches split(std::uint32_t lexer, std::uint32_t node) {
    auto r = full_walk_scalar_finalizer(lexer, node, f.reset, f.table, cache, *f.constraint);
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
};

FullWalkBranches listed(const FinalizerBranches& b) {
  if (const auto* one = std::get_if<FinalizerBranches::One>(&b.value)) return {one->branch};
  if (const auto* two = std::get_if<FinalizerBranches::Two>(&b.value)) return {two->first, two->second};
  return std::get<FinalizerBranches::Many>(b.value).list;
}

TEST(FullWalkTerminalResetBranches, IgnoreAcceptAndReject) {
  Split s;
  s.cache.initial[0] = 1000;  // the node's narrowed start
  const auto ignore = full_walk_terminal_reset_branches(kSpace, 0, s.f.reset, s.f.table, s.cache, *s.f.constraint);
  EXPECT_EQ(ignore.value(), (FullWalkResetBranches{{1000, 0}}));
  EXPECT_EQ(s.cache.advance_calls, 0u);  // the parser is not asked
  const auto shifted = full_walk_terminal_reset_branches(kB, 0, s.f.reset, s.f.table, s.cache, *s.f.constraint);
  EXPECT_EQ(shifted.value(), (FullWalkResetBranches{{s.f.reset, s.child(0, kB)}}));
  const auto rejected = full_walk_terminal_reset_branches(kAB, 0, s.f.reset, s.f.table, s.cache, *s.f.constraint);
  EXPECT_TRUE(rejected.value().empty());
  s.cache.failure = "parser resource limit: 3";
  const auto failed = full_walk_terminal_reset_branches(kB, 0, s.f.reset, s.f.table, s.cache, *s.f.constraint);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "parser resource limit: 3");
}

// The split of one branch: restarts in terminal order (with a memory when the
// terminal can match longer), then the unguarded continuation.
TEST(FullWalkScalarFinalizer, Splits) {
  for (const char* hot : {"1", "0"}) {
    base::testing::ScopedEnv env("KESTRIX_EXPERIMENT_HOT_SCALAR_CACHE", hot);
    Split s;
    const std::uint32_t a = s.after("a"), ab = s.after("ab"), b = s.after("b"), space = s.after(" ");
    // a+ can grow: the restart remembers it.
    const FullWalkBranches grows = listed(s.split(a, 0));
    EXPECT_EQ(grows,
              (FullWalkBranches{{s.f.reset, s.child(0, kAPlus), guard_from({match(a, kAPlus)})}, plain(a, 0)}));
    // The parser rejects ab: the continuation alone.
    const FinalizerBranches rejected = s.split(ab, 0);
    ASSERT_TRUE(std::holds_alternative<FinalizerBranches::One>(rejected.value));
    EXPECT_EQ(listed(rejected), FullWalkBranches{plain(ab, 0)});
    // The ignore terminal keeps the node and leaves no memory although " +"
    // can grow.
    EXPECT_EQ(listed(s.split(space, 4)), (FullWalkBranches{plain(s.f.reset, 4), plain(space, 4)}));
    // b and ba? at once: b cannot grow (no memory), ba? can.
    const FinalizerBranches two = s.split(b, 0);
    ASSERT_TRUE(std::holds_alternative<FinalizerBranches::Many>(two.value));
    EXPECT_EQ(listed(two), (FullWalkBranches{plain(s.f.reset, s.child(0, kB)),
                                             {s.f.reset, s.child(0, kBA), guard_from({match(b, kBA)})},
                                             plain(b, 0)}));
    // Two terminals, two distinct children.
    EXPECT_NE(s.child(0, kB), s.child(0, kBA));
    // A restart begins at the child's narrowed start.
    s.cache.initial[s.child(0, kAPlus)] = 777;
    EXPECT_EQ(listed(s.split(a, 0))[0].lexer, 777u);
    EXPECT_EQ(s.f.table.finish(), std::nullopt);
  }
}

TEST(FullWalkClassifyFinalizerBranches, ByLength) {
  const FullWalkBranch x = plain(1, 2), y = plain(3, 4), z = plain(5, 6);
  EXPECT_TRUE(std::holds_alternative<FinalizerBranches::One>(full_walk_classify_finalizer_branches({x}).value));
  const auto two = full_walk_classify_finalizer_branches({x, y});
  ASSERT_TRUE(std::holds_alternative<FinalizerBranches::Two>(two.value));
  EXPECT_EQ(listed(two), (FullWalkBranches{x, y}));
  EXPECT_EQ(listed(full_walk_classify_finalizer_branches({x, y, z})), (FullWalkBranches{x, y, z}));
  try {
    full_walk_classify_finalizer_branches({});
    FAIL() << "no stop";
  } catch (const base::InternalInvariantViolation& e) {
    EXPECT_EQ(e.message(),
              "internal error: entered unreachable code: finalizer classification requires a continuation branch");
  }
}

TEST(FullWalkStepTwoFinalizing, Outcomes) {
  base::testing::ScopedEnv env("KESTRIX_EXPERIMENT_HOT_SCALAR_CACHE", "0");
  Split s;
  const std::uint32_t a = s.after("a"), ab = s.after("ab");
  const std::uint32_t x = s.after("ba");  // completes ba?, cannot grow
  const auto step = [&](std::uint32_t p0, std::uint32_t p1, std::optional<CellStep> c0, std::optional<CellStep> c1) {
    return full_walk_step_two_finalizing({p0, p1}, c0, c1, s.f.reset, s.f.table, s.cache, *s.f.constraint).value();
  };
  using R = FullWalkTwoStep;
  const CellStep plain_b{s.after("b"), false};  // treated as a plain cell
  const CellStep finishing_a{a, true}, finishing_ab{ab, true}, finishing_x{x, true};

  EXPECT_TRUE(std::holds_alternative<R::Dead>(step(0, 1, std::nullopt, std::nullopt).value));
  const auto one = step(0, 1, std::nullopt, plain_b);
  ASSERT_TRUE(std::holds_alternative<R::Scalar>(one.value));
  EXPECT_EQ(std::get<R::Scalar>(one.value), (R::Scalar{plain_b.successor, 1}));
  // Two plain branches on one node are a pair; equal ones fold into one.
  const auto pair = step(2, 2, plain_b, CellStep{ab, false});
  ASSERT_TRUE(std::holds_alternative<R::Pair>(pair.value));
  EXPECT_EQ(std::get<R::Pair>(pair.value).second, (R::Scalar{ab, 2}));
  EXPECT_TRUE(std::holds_alternative<R::Scalar>(step(2, 2, plain_b, plain_b).value));
  // A rejected terminal leaves the continuation: scalar.
  EXPECT_EQ(std::get<R::Scalar>(step(0, 1, finishing_ab, std::nullopt).value), (R::Scalar{ab, 0}));
  // A split into two plain branches: a pair (restart first).
  const auto split = std::get<R::Pair>(step(1, 0, std::nullopt, finishing_x).value);
  EXPECT_EQ(split.first, (R::Scalar{s.f.reset, s.child(0, kBA)}));
  EXPECT_EQ(split.second, (R::Scalar{x, 0}));
  // A restart with a memory never leaves as scalar or pair.
  const auto guarded = step(0, 1, finishing_a, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<R::Many>(guarded.value));
  EXPECT_EQ(std::get<R::Many>(guarded.value).list,
            (FullWalkBranches{{s.f.reset, s.child(0, kAPlus), guard_from({match(a, kAPlus)})}, plain(a, 0)}));
  // Three or more branches: a list in order.
  const auto many = std::get<R::Many>(step(0, 1, finishing_x, plain_b).value).list;
  EXPECT_EQ(many, (FullWalkBranches{plain(s.f.reset, s.child(0, kBA)), plain(x, 0), plain(plain_b.successor, 1)}));
}

// With the walk's own parser cache over S : a S b | a b (spaces ignored): an
// accepted terminal restarts on a new node from that node's narrowed start, a
// rejected one leaves the continuation only, the ignore terminal stays on
// the node.
TEST(FullWalkStepMany, WithTheWalkParserCache) {
  auto tok = std::make_shared<const lexer::Tokenizer>(testing::epsilon_tokenizer({"a", "b", " +"}));
  auto c = testing::constraint_for(tok);
  c->runtime_backend = ConstraintRuntimeBackend::Dynamic;
  c->table.table = runtime::testing::grammar_table({"S : a S b", "S : a b"}, {"a", "b", "ws"});
  c->table.table->rebuild_unconditional_advance_rows();
  c->terminal_display_names = {"a", "b", "ws"};
  c->ignore_terminal = 2;
  auto scan = DynamicNfaScanCache::new_with_tokenizer(*c, tok, std::nullopt, true);
  FullWalkConfigTransitions table(scan, 16, 0);
  const std::uint32_t reset = scan.config_for_raw_start(0).value();
  const std::vector<FullWalkParserRoot> roots{
      {glr::ds::leveled_gss::from_single_stack<glr::accumulator::TerminalsDisallowed>({0}, {}), nullptr}};
  FullWalkParserCache cache = FullWalkParserCache::from_roots(roots);
  const auto step = [&](const FullWalkBranches& in, char byte) {
    FullWalkBranches out;
    EXPECT_TRUE(full_walk_step_many(out, std::span<const FullWalkBranch>(in.data(), in.size()),
                                    static_cast<std::uint8_t>(byte), reset, table, cache, *c)
                    .ok());
    return out;
  };
  const FullWalkBranches root{plain(reset, 0)};
  const std::uint32_t after_a = table.cell(reset, 'a')->successor;
  const FullWalkBranches a = step(root, 'a');
  ASSERT_EQ(a.size(), 2u);
  const std::uint32_t child = a[0].parser;
  EXPECT_NE(child, 0u);
  ASSERT_TRUE(cache.node(child).initial_lexer.has_value());
  EXPECT_EQ(a[0], plain(*cache.node(child).initial_lexer, child));
  EXPECT_EQ(a[1], plain(after_a, 0));
  // "b" cannot start the text.
  EXPECT_EQ(step(root, 'b'), FullWalkBranches{plain(table.cell(reset, 'b')->successor, 0)});
  // A space restarts on the root node.
  const FullWalkBranches space = step(root, ' ');
  ASSERT_EQ(space.size(), 2u);
  EXPECT_EQ(space[0].parser, 0u);
  // After "a", "b" is taken: "ab" restarts on a grandchild.
  const FullWalkBranches ab = step({a[0]}, 'b');
  ASSERT_EQ(ab.size(), 2u);
  EXPECT_NE(ab[0].parser, child);
  EXPECT_EQ(ab[1].parser, child);
  EXPECT_EQ(table.finish(), std::nullopt);
}

}  // namespace
}  // namespace kestrix::runtime::dynamic_mask
