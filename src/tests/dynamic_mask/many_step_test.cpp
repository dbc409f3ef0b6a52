#include "runtime/dynamic_mask/many_step.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/base/testing/scoped_env.h"
#include "tests/dynamic_mask/walk_step_fixtures.h"

namespace kestrix::runtime::dynamic_mask {
namespace {

using testing::Sequence;
using testing::States;
using testing::StepFixture;

// a+ | ab | b | " +" (ignored) | ba? | "b a b"
const std::vector<std::string> kPatterns{"a+", "ab", "b", " +", "ba?", "b a b"};
constexpr std::uint32_t kAPlus = 0, kB = 2, kSpace = 3, kBA = 4, kBAB = 5;

// The parser: no "b" right after "b", and "ba?" never first.
bool toy_parser(const Sequence& seq, std::uint32_t t) {
  if (t == kB && !seq.empty() && seq.back() == kB) return false;
  if (t == kBA && seq.empty()) return false;
  return true;
}

using Key = std::pair<Sequence, States>;

// Every reading of `text` from the lexer states `start` on the root parser
// node: cut into tokens, each matched by a terminal the parser takes (the
// ignore terminal is not shifted), no token matched again, longer, by the
// bytes read so far (ignored tokens are exempt), and a live partial run at the
// end. A reading is (shifted terminals, states of the partial run).
void readings(const StepFixture& f, const std::string& text, std::size_t pos, const States& from, const Sequence& seq,
              std::set<Key>& out) {
  const auto run = [&](std::size_t end) {
    States s = from;
    for (std::size_t i = pos; i < end; ++i) s = testing::nfa_step(*f.tok, s, static_cast<std::uint8_t>(text[i]));
    return s;
  };
  if (const States partial = run(text.size()); !partial.empty()) out.emplace(seq, partial);
  for (std::size_t end = pos + 1; end <= text.size(); ++end) {
    for (std::uint32_t t : testing::matched_union(*f.tok, run(end))) {
      bool longer = false;
      for (std::size_t j = end + 1; j <= text.size() && t != kSpace; ++j) {
        for (std::uint32_t u : testing::matched_union(*f.tok, run(j))) longer |= u == t;
      }
      if (longer) continue;
      Sequence next = seq;
      if (t != kSpace) {
        if (!toy_parser(seq, t)) continue;
        next.push_back(t);
      }
      readings(f, text, end, testing::closure(*f.tok, 0), next, out);
    }
  }
}

std::set<Key> walk_keys(StepFixture& f, const testing::FakeParserCache& cache, const FullWalkBranches& branches) {
  std::set<Key> out;
  for (const FullWalkBranch& b : branches) out.emplace(cache.sequences.at(b.parser), f.members(b.lexer));
  return out;
}

bool normal_form_holds(const FullWalkManyState& s) {
  const FullWalkBranches list = s.expanded();
  const bool triple_shape = list.size() == 3 && list[0].unguarded() && list[1].unguarded() && list[2].unguarded() &&
                            list[0].parser == list[1].parser && list[1].parser == list[2].parser;
  return triple_shape == s.is_triple();
}

// Stepping a branch set byte by byte reaches exactly the readings a brute-force
// segmentation finds, after every prefix of every string over the alphabet,
// from one root branch and from a Triple of three coordinates; the many-state
// form steps to the same branches, always in normal form.
TEST(FullWalkStepMany, AgreesWithBruteForceReadings) {
  for (const char* hot : {"1", "0"}) {
    base::testing::ScopedEnv env("KESTRIX_EXPERIMENT_HOT_SCALAR_CACHE", hot);
    StepFixture f(kPatterns, kSpace);
    testing::FakeParserCache cache;
    cache.accepts = toy_parser;
    const std::vector<std::string> triple_start{"b ", "b", " "};
    std::size_t triples_seen = 0, guarded_seen = 0, max_branches = 0;
    for (int start_kind = 0; start_kind < 2; ++start_kind) {
      FullWalkManyState start_state;
      std::vector<States> starts;
      if (start_kind == 0) {
        start_state = FullWalkManyState{FullWalkBranches{FullWalkBranch{f.reset, 0, std::nullopt}}};
        starts.push_back(f.members(f.reset));
      } else {
        FullWalkTriple t{{}, 0};
        for (std::size_t i = 0; i < 3; ++i) {
          t.lexers[i] = *f.walk(triple_start[i]);
          starts.push_back(f.run(triple_start[i]));
        }
        start_state = FullWalkManyState{t};
      }
      for (const std::string& text : testing::all_strings("ab ", 6)) {
        FullWalkBranches list = start_state.expanded();
        FullWalkManyState state = start_state;
        for (std::size_t n = 1; n <= text.size(); ++n) {
          const auto byte = static_cast<std::uint8_t>(text[n - 1]);
          FullWalkBranches next;
          ASSERT_TRUE(full_walk_step_many(next, std::span<const FullWalkBranch>(list.data(), list.size()), byte,
                                          f.reset, f.table, cache, *f.constraint)
                          .ok());
          list = std::move(next);
          ASSERT_TRUE(full_walk_step_many_state(state, state, byte, f.reset, f.table, cache, *f.constraint).ok());
          ASSERT_EQ(state.expanded(), list) << text.substr(0, n);
          ASSERT_TRUE(normal_form_holds(state)) << text.substr(0, n);
          triples_seen += state.is_triple();
          max_branches = std::max(max_branches, list.size());
          for (const FullWalkBranch& b : list) guarded_seen += !b.unguarded();

          std::set<Key> want;
          for (const States& s : starts) readings(f, text.substr(0, n), 0, s, Sequence{}, want);
          ASSERT_EQ(walk_keys(f, cache, list), want) << "text '" << text.substr(0, n) << "' start " << start_kind;
        }
      }
    }
    EXPECT_GT(triples_seen, 0u);
    EXPECT_GT(guarded_seen, 0u);
    EXPECT_GE(max_branches, 4u);
    EXPECT_EQ(f.table.finish(), std::nullopt);
  }
}

FullWalkPruneMemory match(std::uint32_t state, std::uint32_t terminal) {
  return FullWalkPruneMemory{FullWalkPruneMemory::TerminalMatch{state, terminal}};
}

struct Stepper {
  StepFixture f;
  testing::FakeParserCache cache;
  explicit Stepper(const std::vector<std::string>& patterns = kPatterns) : f(patterns, kSpace) {
    cache.accepts = toy_parser;
  }

  FullWalkBranches many(const FullWalkBranches& in, char byte) {
    FullWalkBranches out;
    EXPECT_TRUE(full_walk_step_many(out, std::span<const FullWalkBranch>(in.data(), in.size()),
                                    static_cast<std::uint8_t>(byte), f.reset, f.table, cache, *f.constraint)
                    .ok());
    return out;
  }
  FullWalkManyState state(const FullWalkManyState& in, char byte) {
    FullWalkManyState out;
    EXPECT_TRUE(
        full_walk_step_many_state(out, in, static_cast<std::uint8_t>(byte), f.reset, f.table, cache, *f.constraint)
            .ok());
    return out;
  }
  std::uint32_t after(const std::string& text) { return *f.walk(text); }
  std::uint32_t cell(std::uint32_t c, char byte) { return f.table.cell(c, static_cast<std::uint8_t>(byte))->successor; }
};

TEST(FullWalkStepMany, SplitOrderAndGuards) {
  base::testing::ScopedEnv env("KESTRIX_EXPERIMENT_HOT_SCALAR_CACHE", "0");
  Stepper s;
  const std::uint32_t a = s.after("a"), b = s.after("b");
  // Empty in, empty out.
  EXPECT_TRUE(s.many({}, 'a').empty());
  // "a" completes a+ (which can grow): the restart on the child carries the
  // memory, the continuation after it carries none.
  const FullWalkBranches split = s.many({FullWalkBranch{s.f.reset, 0, std::nullopt}}, 'a');
  ASSERT_EQ(split.size(), 2u);
  const std::uint32_t child = s.cache.children.at({0, kAPlus}).value();
  EXPECT_EQ(split[0], (FullWalkBranch{s.f.reset, child, guard_from({match(a, kAPlus)})}));
  EXPECT_EQ(split[1], (FullWalkBranch{a, 0, std::nullopt}));
  // "b" completes b and ba? at once: the parser rejects ba? first, so only b's
  // restart comes before the continuation.
  const FullWalkBranches two = s.many({FullWalkBranch{s.f.reset, 0, std::nullopt}}, 'b');
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].parser, s.cache.children.at({0, kB}).value());
  EXPECT_EQ(two[1], (FullWalkBranch{b, 0, std::nullopt}));
  EXPECT_EQ(s.cache.children.at({0, kBA}), std::nullopt);
  // The ignore terminal restarts on the same node and adds no memory; the
  // branch's own advanced guard goes on with both branches.
  const std::uint32_t space = s.after(" ");
  const FullWalkBranches ignored = s.many({FullWalkBranch{s.f.reset, 0, guard_from({match(b, kBAB)})}}, ' ');
  const FullWalkPruneGuard advanced = guard_from({match(s.after("b "), kBAB)});
  ASSERT_EQ(ignored.size(), 2u);
  EXPECT_EQ(ignored[0], (FullWalkBranch{s.f.reset, 0, advanced}));
  EXPECT_EQ(ignored[1], (FullWalkBranch{space, 0, advanced}));
  // A pruned branch contributes nothing, although its successor completes a+.
  EXPECT_TRUE(s.many({FullWalkBranch{a, 0, guard_from({match(a, kAPlus)})}}, 'a').empty());
  // Duplicates keep the first: the second branch's restart and continuation
  // equal the first branch's.
  ASSERT_EQ(s.cell(space, ' '), space);
  const FullWalkBranches dup =
      s.many({FullWalkBranch{s.f.reset, 3, std::nullopt}, FullWalkBranch{space, 3, std::nullopt}}, ' ');
  EXPECT_EQ(dup, (FullWalkBranches{{s.f.reset, 3, std::nullopt}, {space, 3, std::nullopt}}));
}

TEST(FullWalkStepManyState, TripleStaysOnlyUnderItsRule) {
  base::testing::ScopedEnv env("KESTRIX_EXPERIMENT_HOT_SCALAR_CACHE", "0");
  Stepper s({"xaaa", "yaaa", "zaaa", "w"});
  const std::uint32_t x = s.after("x"), y = s.after("y"), z = s.after("z"), w = s.after("w");
  using State = FullWalkManyState;
  const auto triple = [](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t p) {
    return State{FullWalkTriple{{a, b, c}, p}};
  };
  const auto branches = [](std::initializer_list<FullWalkBranch> l) { return State{FullWalkBranches(l)}; };
  // Live, plain, distinct successors: the Triple steps as a Triple.
  EXPECT_EQ(s.state(triple(x, y, z, 5), 'a'), triple(s.after("xa"), s.after("ya"), s.after("za"), 5));
  // One run dies: two branches.
  EXPECT_EQ(s.state(triple(x, w, z, 5), 'a'),
            branches({{s.after("xa"), 5, std::nullopt}, {s.after("za"), 5, std::nullopt}}));
  // All die: an empty list.
  EXPECT_EQ(s.state(triple(x, y, z, 5), 'q'), branches({}));
  // Two successors coincide: the duplicate is dropped.
  const std::uint32_t xw = s.f.table.merge_states(std::vector<std::uint32_t>{x, w}).value();
  ASSERT_EQ(s.cell(xw, 'a'), s.cell(x, 'a'));
  EXPECT_EQ(s.state(triple(x, xw, z, 5), 'a'),
            branches({{s.after("xa"), 5, std::nullopt}, {s.after("za"), 5, std::nullopt}}));
  // One completes: the general path (restart on the child, then the three
  // continuations) gives four branches.
  const State finishing = s.state(triple(s.after("xaa"), y, z, 5), 'a');
  ASSERT_FALSE(finishing.is_triple());
  const FullWalkBranches& list = *finishing.branches();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0], (FullWalkBranch{s.f.reset, s.cache.children.at({5, 0}).value(), std::nullopt}));
  EXPECT_EQ(list[1], (FullWalkBranch{s.after("xaaa"), 5, std::nullopt}));
  // A list of three plain branches on one node comes out as a Triple; on two
  // nodes it stays a list.
  EXPECT_EQ(s.state(branches({{x, 5, std::nullopt}, {y, 5, std::nullopt}, {z, 5, std::nullopt}}), 'a'),
            triple(s.after("xa"), s.after("ya"), s.after("za"), 5));
  EXPECT_FALSE(s.state(branches({{x, 5, std::nullopt}, {y, 5, std::nullopt}, {z, 6, std::nullopt}}), 'a').is_triple());
}

TEST(FullWalkOwnedManySlot, GrowsWithAbsentSlotsAndStopsAtTheBound) {
  FullWalkOwnedManyStack stack;
  full_walk_owned_many_slot(stack, 2, 100) = FullWalkManyState{FullWalkTriple{{1, 2, 3}, 4}};
  ASSERT_EQ(stack.size(), 3u);
  EXPECT_FALSE(stack[0].has_value());
  EXPECT_FALSE(stack[1].has_value());
  EXPECT_TRUE(full_walk_owned_many_slot(stack, 2, 100)->is_triple());
  EXPECT_FALSE(full_walk_owned_many_slot(stack, 40, 100).has_value());
  EXPECT_EQ(stack.size(), 41u);
  EXPECT_TRUE(stack[2]->is_triple());
  try {
    full_walk_owned_many_slot(stack, 100, 100);
    FAIL() << "no stop";
  } catch (const base::InternalInvariantViolation& e) {
    EXPECT_EQ(e.message(), "owned DFS depth exceeds the trie bound");
  }
}

TEST(FullWalkStepMany, ParserFailureComesBackAsTheError) {
  Stepper s;
  s.cache.failure = "parser resource limit: 7";
  FullWalkBranches out;
  const FullWalkBranches in{FullWalkBranch{s.f.reset, 0, std::nullopt}};
  const auto r = full_walk_step_many(out, std::span<const FullWalkBranch>(in.data(), in.size()), 'a', s.f.reset,
                                     s.f.table, s.cache, *s.f.constraint);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "parser resource limit: 7");
}

}  // namespace
}  // namespace kestrix::runtime::dynamic_mask
