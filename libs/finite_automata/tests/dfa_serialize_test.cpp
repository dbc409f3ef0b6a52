#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kestrix/finite_automata/dfa.h"
#include "kestrix/finite_automata/dfa_json.h"

namespace kestrix::finite_automata {
namespace {

using Bytes = std::vector<std::uint8_t>;

void append_u64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void append_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One accepting state looping on label -1, start 0.
DFA single_loop() {
  DFA dfa;
  dfa.states[0].is_accepting = true;
  dfa.add_transition(0, -1, 0);
  return dfa;
}

TEST(DfaRecordTest, SingleLoopIsTwentyNineExactBytes) {
  const Bytes expected = {
      1, 0, 0, 0, 0, 0, 0, 0,  // one state
      1,                       // accepting
      1, 0, 0, 0, 0, 0, 0, 0,  // one transition
      0xff, 0xff, 0xff, 0xff,  // label -1
      0, 0, 0, 0,              // to state 0
      0, 0, 0, 0,              // start 0
  };
  const Bytes bytes = dfa_to_bytes(single_loop());
  EXPECT_EQ(bytes.size(), 29u);
  EXPECT_EQ(bytes, expected);
  auto back = dfa_from_bytes(bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, single_loop());
}

TEST(DfaRecordTest, RoundTripKeepsLabelOrder) {
  DFA dfa;
  dfa.add_state();
  dfa.add_state();
  dfa.states[2].is_accepting = true;
  dfa.add_transition(0, 5, 1);
  dfa.add_transition(0, -2, 2);
  dfa.add_transition(0, 0, 1);
  dfa.add_transition(1, 7, 2);
  dfa.start_state = 0;
  const Bytes bytes = dfa_to_bytes(dfa);
  // Labels of state 0 follow its flag and count, ascending: -2, 0, 5.
  ASSERT_GE(bytes.size(), 17u + 24u);
  EXPECT_EQ(bytes[17], 0xfe);
  EXPECT_EQ(bytes[25], 0);
  EXPECT_EQ(bytes[33], 5);
  auto back = dfa_from_bytes(bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, dfa);
}

TEST(DfaRecordTest, ReaderRefusesMalformedRecords) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string message;
  };
  Bytes good = dfa_to_bytes(single_loop());
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes bad_flag = good;
  bad_flag[8] = 2;
  Bytes huge_states;
  append_u64(huge_states, 1'000'000'000'000ULL);
  Bytes huge_transitions;
  append_u64(huge_transitions, 1);
  huge_transitions.push_back(0);
  append_u64(huge_transitions, 5);
  append_u32(huge_transitions, 0);
  Bytes bad_target = good;
  bad_target[21] = 1;
  Bytes bad_start = good;
  bad_start[25] = 1;
  Bytes no_states;
  append_u64(no_states, 0);
  append_u32(no_states, 0);
  // State 0 lists label 3 twice.
  Bytes repeated_label;
  append_u64(repeated_label, 1);
  repeated_label.push_back(0);
  append_u64(repeated_label, 2);
  append_u32(repeated_label, 3);
  append_u32(repeated_label, 0);
  append_u32(repeated_label, 3);
  append_u32(repeated_label, 0);
  append_u32(repeated_label, 0);
  Bytes descending = repeated_label;
  descending[25] = 2;

  const Case cases[] = {
      {"empty input", {}, "unexpected end of input: u64 needs 8 bytes at offset 0, 0 remain"},
      {"truncated start", truncated, "unexpected end of input: u32 needs 4 bytes at offset 25, 3 remain"},
      {"trailing byte", trailing, "trailing bytes: 1 unread after offset 29"},
      {"flag not 0 or 1", bad_flag, "invalid value: integer `2`, expected a boolean (0 or 1) at offset 8"},
      {"state count past the input", huge_states, "invalid length 1000000000000 at offset 0: only 0 bytes remain"},
      {"transition count past the input", huge_transitions, "invalid length 5 at offset 9: only 4 bytes remain"},
      {"target past the states", bad_target,
       "DFA state 0 has a transition on label -1 to state 1, but the DFA has 1 states"},
      {"start past the states", bad_start, "DFA start state 1 is out of range for 1 states"},
      {"no states", no_states, "DFA start state 0 is out of range for 0 states"},
      {"repeated label", repeated_label,
       "DFA state 0 lists label 3 after label 3; labels must be strictly ascending"},
      {"descending labels", descending,
       "DFA state 0 lists label 2 after label 3; labels must be strictly ascending"},
  };
  for (const Case& c : cases) {
    auto result = dfa_from_bytes(c.bytes);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.message) << c.name;
  }
}

TEST(DfaJsonTest, WritesLabelsAsAscendingDecimalStrings) {
  DFA dfa;
  dfa.add_state();
  dfa.states[1].is_accepting = true;
  dfa.add_transition(0, 5, 1);
  dfa.add_transition(0, -2, 1);
  dfa.add_transition(0, 0, 0);
  const auto json = dfa_to_json(dfa);
  EXPECT_EQ(json.dump(),
            R"({"states":[{"is_accepting":false,"transitions":{"-2":1,"0":0,"5":1}},)"
            R"({"is_accepting":true,"transitions":{}}],"start_state":0})");
  auto back = dfa_from_json(json);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, dfa);
}

TEST(DfaJsonTest, ReaderRefusesMalformedJson) {
  struct Case {
    std::string json;
    std::string message;
  };
  const Case cases[] = {
      {R"([])", R"(DFA JSON must be an object with the keys "states" and "start_state")"},
      {R"({"states":{},"start_state":0})", R"(DFA JSON "states" must be an array)"},
      {R"({"states":[{"is_accepting":1,"transitions":{}}],"start_state":0})",
       R"(DFA JSON state 0 must be an object with a boolean "is_accepting" and an object "transitions")"},
      {R"({"states":[{"is_accepting":true,"transitions":{"01":0}}],"start_state":0})",
       R"(DFA JSON state 0 has label "01", which is not a decimal i32)"},
      {R"({"states":[{"is_accepting":true,"transitions":{"2147483648":0}}],"start_state":0})",
       R"(DFA JSON state 0 has label "2147483648", which is not a decimal i32)"},
      {R"({"states":[{"is_accepting":true,"transitions":{"-1":-1}}],"start_state":0})",
       "DFA JSON state 0 label -1 has a target that is not a u32"},
      {R"({"states":[{"is_accepting":true,"transitions":{"-1":1}}],"start_state":0})",
       "DFA state 0 has a transition on label -1 to state 1, but the DFA has 1 states"},
      {R"({"states":[{"is_accepting":true,"transitions":{}}],"start_state":4294967296})",
       R"(DFA JSON "start_state" must be a u32)"},
      {R"({"states":[],"start_state":0})", "DFA start state 0 is out of range for 0 states"},
  };
  for (const Case& c : cases) {
    auto result = dfa_from_json(nlohmann::ordered_json::parse(c.json));
    ASSERT_FALSE(result.ok()) << c.json;
    EXPECT_EQ(result.error(), c.message) << c.json;
  }
}

}  // namespace
}  // namespace kestrix::finite_automata
