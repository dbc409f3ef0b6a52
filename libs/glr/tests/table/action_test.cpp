#include "kestrix/glr/table/action.h"

#include <gtest/gtest.h>

namespace kestrix::glr::table {
namespace {

std::vector<std::uint8_t> encode(const Action& a) {
  base::RecordWriter w;
  a.write_record(w);
  EXPECT_EQ(w.size(), a.encoded_size()) << a.debug();
  return std::move(w).take();
}

Action decode_ok(const std::vector<std::uint8_t>& bytes) {
  base::RecordReader r(bytes);
  Action a = Action::read_record(r);
  EXPECT_TRUE(r.finish().ok()) << r.error();
  return a;
}

TEST(Action, ExactBytesOfSmallVariants) {
  EXPECT_EQ(encode(Action::accept()), (std::vector<std::uint8_t>{5, 0, 0, 0}));
  EXPECT_EQ(encode(Action::skip()), (std::vector<std::uint8_t>{7, 0, 0, 0}));
  EXPECT_EQ(encode(Action::shift(5, true)), (std::vector<std::uint8_t>{0, 0, 0, 0, 5, 0, 0, 0, 1}));
  // Split without a shift and without reduces: tag, option byte 0, u64 zero, accept byte.
  EXPECT_EQ(encode(Action::split(std::nullopt, {}, false)).size(), 14u);
  EXPECT_EQ(encode(Action::stack_shifts({StackShift{2, {}}})).size(), 24u);
}

TEST(Action, EveryVariantRoundTrips) {
  const std::vector<Action> cases = {
      Action::shift(7, false),
      Action::stack_shifts({StackShift{1, {7}}, StackShift{0, {}}}),
      Action::guarded_stack_shifts({GuardedStackShift{{StackShiftGuard{0, {1, 3}}}, 2, {4, 5}}}),
      Action::reduce(2, 3),
      Action::split(ShiftTarget{4, false}, {{2, 1}, {3, 0}}, true),
      Action::accept(),
      Action::replace_shifts({4, 9}),
      Action::skip(),
  };
  for (const Action& a : cases) EXPECT_EQ(decode_ok(encode(a)), a) << a.debug();
}

TEST(Action, DebugText) {
  EXPECT_EQ(Action::shift(5, false).debug(), "Shift(5, false)");
  EXPECT_EQ(Action::reduce(2, 3).debug(), "Reduce(2, 3)");
  EXPECT_EQ(Action::replace_shifts({4, 9}).debug(), "ReplaceShifts([4, 9])");
  EXPECT_EQ(Action::stack_shifts({StackShift{1, {7}}}).debug(), "StackShifts([StackShift { pop: 1, pushes: [7] }])");
  EXPECT_EQ(Action::split(ShiftTarget{4, false}, {{2, 1}}, true).debug(),
            "Split { shift: Some((4, false)), reduces: [(2, 1)], accept: true }");
  EXPECT_EQ(Action::accept().debug(), "Accept");
}

TEST(Action, BadRecordsAreRefused) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {{8, 0, 0, 0}, "variant index 0 <= i < 8"},
      {{0, 0, 0, 0, 5, 0, 0, 0, 2}, "expected a boolean"},
      {{4, 0, 0, 0, 2}, "option tag"},
      {{0, 0, 0, 0, 5}, "unexpected end of input"},
      // A count of 2^40 reduces with nothing behind it must not allocate.
      {{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, "invalid length"},
  };
  for (const auto& c : cases) {
    base::RecordReader r(c.bytes);
    (void)Action::read_record(r);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.message_part), std::string::npos) << r.error();
  }
}

TEST(Action, ReplaceShiftsShareAndCompareByContents) {
  const Action a = Action::replace_shifts({1, 2});
  const Action b = Action::replace_shifts({1, 2});
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  const Action c = a;
  EXPECT_EQ(c.as<act::ReplaceShifts>()->states.get(), a.as<act::ReplaceShifts>()->states.get());
}

TEST(Action, SplitReduceOrderMatters) {
  EXPECT_FALSE(Action::split(std::nullopt, {{1, 1}, {2, 1}}, false) ==
               Action::split(std::nullopt, {{2, 1}, {1, 1}}, false));
}

}  // namespace
}  // namespace kestrix::glr::table
