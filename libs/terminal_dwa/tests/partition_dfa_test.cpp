#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrix/base/guards.h"
#include "kestrix/base/stop.h"
#include "kestrix/terminal_dwa/classify.h"

namespace kestrix::terminal_dwa {
namespace {

TEST(VocabPartitionDfa, CompilesPatternsInBothModes) {
  struct Case {
    const char* pattern;
    bool utf8;
    std::vector<std::string> accepted;
    std::vector<std::string> rejected;
    bool finite;
  };
  const Case cases[] = {
      {R"([\x00-\xFF]*)", false, {"", "\xff\xfe", "a\n"}, {}, false},
      {"(?s:.)*", false, {"", "\xff", "\n\n"}, {}, false},
      {"(?s:.)*", true, {"", "\xc3\xa9", "\n"}, {"\xff", "a\xc3"}, false},
      {" ?[0-9]+", false, {"7", " 42"}, {" ", "", "4 2"}, false},
      {"abc|de|f", false, {"abc", "de", "f"}, {"", "ab", "abcd"}, true},
      {"", false, {""}, {"a"}, true},
      {"a(?:b|c)*d", false, {"ad", "abcbd"}, {"a", "abc"}, false},
  };
  for (const auto& tc : cases) {
    auto dfa = tc.utf8 ? VocabPartitionDfa::compile_utf8_regex("t", tc.pattern)
                       : VocabPartitionDfa::compile_byte_regex("t", tc.pattern);
    ASSERT_TRUE(dfa.ok()) << tc.pattern << ": " << dfa.error();
    for (const auto& s : tc.accepted) EXPECT_TRUE(dfa->accepts(s)) << tc.pattern << " on " << s;
    for (const auto& s : tc.rejected) EXPECT_FALSE(dfa->accepts(s)) << tc.pattern << " on " << s;
    EXPECT_EQ(dfa->has_finite_language(), tc.finite) << tc.pattern;
    EXPECT_EQ(dfa->accepts(""), dfa->is_accepting(0));
    // Well formed: complete rows, reachability flags agree with accepting.
    EXPECT_EQ(dfa->transitions.size(), dfa->num_states() * dfa->class_count);
    EXPECT_EQ(dfa->can_reach_accepting.size(), dfa->num_states());
    for (std::size_t s = 0; s < dfa->num_states(); ++s) {
      if (dfa->accepting[s]) {
        EXPECT_TRUE(dfa->can_reach_accepting[s]);
      }
    }
  }
  // Everything: every state accepts.
  auto all = VocabPartitionDfa::compile_byte_regex("all", R"([\x00-\xFF]*)");
  for (bool a : all->accepting) EXPECT_TRUE(a);
  // The same language gives the same bytes, whatever the pattern text.
  EXPECT_EQ(all->to_record_bytes(), VocabPartitionDfa::compile_byte_regex("x", "(?s:.)*")->to_record_bytes());
}

TEST(VocabPartitionDfa, CompileErrorsNameThePattern) {
  const std::pair<const char*, const char*> bad[] = {
      {"(", "invalid partition regex n: unterminated '(' group in regex"},
      {"(?=a)", "invalid partition regex n: lookaround, conditionals, inline flags, and other special regex groups "
                "are not supported"},
  };
  for (const auto& [pattern, message] : bad) {
    auto r = VocabPartitionDfa::compile_byte_regex("n", pattern);
    ASSERT_FALSE(r.ok()) << pattern;
    EXPECT_EQ(r.error(), message);
  }
  auto utf8 = VocabPartitionDfa::compile_utf8_regex("u", "(");
  ASSERT_FALSE(utf8.ok());
  EXPECT_EQ(utf8.error(), "invalid UTF-8 slice regex u: unterminated '(' group in regex");
  // Past the work limit of the byte-mode compile.
  auto big = VocabPartitionDfa::compile_byte_regex("big", "[ab]*a[ab]{20}");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().rfind("failed to compile partition regex big: ", 0), 0u) << big.error();
}

lexer::ByteClassDfa chain(std::size_t states) {
  lexer::ByteClassDfa d;
  d.class_count = 1;
  for (std::size_t s = 0; s < states; ++s) {
    d.transitions.push_back(static_cast<std::uint32_t>(s + 1 < states ? s + 1 : s));
    d.accepting.push_back(s + 1 == states ? 1 : 0);
  }
  return d;
}

TEST(VocabPartitionDfa, CompiledAutomataAreChecked) {
  lexer::ByteClassDfa zero = lexer::ByteClassDfa::nothing();
  zero.class_count = 0;
  EXPECT_EQ(VocabPartitionDfa::compile_regex("z", zero).error(), "partition regex z has invalid alphabet size 0");
  lexer::ByteClassDfa gap = lexer::ByteClassDfa::nothing();
  gap.class_count = 2;
  gap.transitions = {0, 0};
  EXPECT_EQ(VocabPartitionDfa::compile_regex("g", gap).error(), "partition regex g has empty byte class 1");
  EXPECT_TRUE(VocabPartitionDfa::compile_regex("c", chain(65536)).ok());
  EXPECT_EQ(VocabPartitionDfa::compile_regex("c", chain(65537)).error(),
            "partition regex c expanded beyond 65536 DFA states");
  // A table pointing past its states is a broken invariant, not a read past the end.
  lexer::ByteClassDfa wild = lexer::ByteClassDfa::nothing();
  wild.transitions = {5};
  EXPECT_THROW((void)VocabPartitionDfa::compile_regex("w", wild), base::InternalInvariantViolation);
}

TEST(VocabPartitionDfa, FiniteLanguages) {
  const std::pair<const char*, bool> cases[] = {
      {"a", true},  {"a|bc|def", true}, {"a*", false}, {"(?:ab)+c", false}, {"a{0,40}", true},
      {"x?y?z?", true},
  };
  for (const auto& [pattern, finite] : cases) {
    EXPECT_EQ(VocabPartitionDfa::compile_byte_regex("f", pattern)->has_finite_language(), finite) << pattern;
  }
  // The empty language is finite.
  EXPECT_TRUE(VocabPartitionDfa::compile_regex("e", lexer::ByteClassDfa::nothing())->has_finite_language());
  // A default (stateless) automaton too, and it accepts nothing.
  EXPECT_TRUE(VocabPartitionDfa{}.has_finite_language());
  EXPECT_FALSE(VocabPartitionDfa{}.accepts(std::string("a")));
}

TEST(VocabPartitionDfa, SavedFormRoundTripsAndRefusesBadBytes) {
  const auto dfa = VocabPartitionDfa::compile_byte_regex("r", " ?[0-9]+").value();
  const auto bytes = dfa.to_record_bytes();
  auto back = VocabPartitionDfa::from_record_bytes(bytes);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), dfa);
  // Layout: 8 + 256 (class map), 8 (count), 8 + 4n, 8 + s, 8 + s.
  EXPECT_EQ(bytes.size(), 8 + 256 + 8 + 8 + 4 * dfa.transitions.size() + 2 * (8 + dfa.num_states()));

  auto short_map = bytes;
  short_map[0] = 255;
  short_map[1] = 0;
  EXPECT_EQ(VocabPartitionDfa::from_record_bytes(short_map).error(), "expected 256 byte classes, got 255");
  auto bad_bool = bytes;
  const std::size_t first_flag = 8 + 256 + 8 + 8 + 4 * dfa.transitions.size() + 8;
  bad_bool[first_flag] = 2;
  EXPECT_EQ(VocabPartitionDfa::from_record_bytes(bad_bool).error().rfind("invalid value: integer `2`, expected a boolean", 0),
            0u);
  for (std::size_t cut : {std::size_t{0}, std::size_t{7}, std::size_t{100}, bytes.size() - 1}) {
    auto r = VocabPartitionDfa::from_record_bytes(std::span<const std::uint8_t>(bytes.data(), cut));
    EXPECT_FALSE(r.ok()) << cut;
  }
  // A declared count the input cannot hold is refused before allocating.
  auto huge = bytes;
  for (int i = 0; i < 8; ++i) huge[8 + 256 + 8 + i] = 0xff;
  EXPECT_FALSE(VocabPartitionDfa::from_record_bytes(huge).ok());
  // A loaded table that does not cover its states rejects rather than reading past it.
  VocabPartitionDfa broken = dfa;
  broken.transitions.resize(1);
  EXPECT_FALSE(broken.accepts(std::string("12345")));
  (void)broken.has_finite_language();
}

}  // namespace
}  // namespace kestrix::terminal_dwa
