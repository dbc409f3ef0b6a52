#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrix/base/guards.h"
#include "kestrix/runtime/state/constraint_state.h"
#include "tests/runtime/fixtures.h"

namespace kestrix::runtime {
namespace {

using testing::same_map;

// A small JSON: objects, arrays, strings of a-z, digit numbers, blanks as
// the ignore terminal, and a `nul` value reachable only through the special
// token 60 (its pattern never occurs in any token's bytes).
enum : std::uint32_t { kLb, kRb, kLs, kRs, kComma, kColon, kStr, kNum, kWs, kNul };
constexpr std::uint32_t kSpecialNul = 60;
constexpr std::uint32_t kEnd = 70;

std::shared_ptr<Constraint> json_constraint() {
  auto c = std::make_shared<Constraint>();
  c->runtime_backend = ConstraintRuntimeBackend::Dynamic;
  c->tokenizer = std::make_shared<const lexer::Tokenizer>(testing::regex_tokenizer(
      {"\\{", "\\}", "\\[", "\\]", ",", ":", "\"[a-z]*\"", "[0-9]+", " +", "~nul~"}));
  c->table.table = testing::grammar_table(
      {"V : O", "V : A", "V : str", "V : num", "V : nul", "O : lb rb", "O : lb M rb", "M : P", "M : P comma M",
       "P : str colon V", "A : ls rs", "A : ls E rs", "E : V", "E : V comma E"},
      {"lb", "rb", "ls", "rs", "comma", "colon", "str", "num", "ws", "nul"});
  c->terminal_display_names = {"lb", "rb", "ls", "rs", "comma", "colon", "str", "num", "ws", "nul"};
  c->ignore_terminal = kWs;
  c->token_bytes = std::make_shared<const std::map<std::uint32_t, Bytes>>(std::map<std::uint32_t, Bytes>{
      {0, "{"}, {1, "}"}, {2, "["}, {3, "]"}, {4, ","}, {5, ":"}, {6, "\""}, {7, "a"}, {8, "b"}, {9, "1"},
      {10, "2"}, {11, " "}, {12, "\"a\""}, {13, "12"}, {14, "{\""}, {15, "\":"}, {16, "],"}, {17, "ab"},
      {18, "\": "}, {19, ", "}, {20, "}]"}, {21, ""}});
  c->special_token_terminals = {{kNul, kSpecialNul}};
  EXPECT_TRUE(c->with_end_tokens({kEnd}).ok());
  return c;
}

ConstraintState start(const std::shared_ptr<Constraint>& c) { return ConstraintState::start_dynamic(c); }


void commit_tokens(ConstraintState& s, const std::vector<std::uint32_t>& ids) {
  for (const std::uint32_t id : ids) {
    auto r = s.commit_token(id);
    ASSERT_TRUE(r.ok()) << "token " << id << ": " << r.error().display();
  }
}

void commit_chunks(ConstraintState& s, const std::vector<std::string>& chunks) {
  for (const auto& ch : chunks) {
    auto r = s.commit_bytes(ch);
    ASSERT_TRUE(r.ok()) << "bytes " << ch << ": " << r.error().display();
  }
}

// The document {"ab": [1, 12], "a": {}} cut into tokens three ways, into
// byte chunks at other places, and byte by byte: every road ends in the same
// map, accepting, and the end token terminates it.
TEST(CommitGeneration, TokensAndBytesSplitAnywhereReachTheSameState) {
  const auto c = json_constraint();
  const std::string doc = "{\"ab\": [1, 12], \"a\": {}}";
  const std::vector<std::vector<std::uint32_t>> token_roads = {
      {14, 17, 18, 2, 9, 19, 13, 3, 19, 12, 5, 11, 0, 1, 1},
      {0, 6, 7, 8, 6, 5, 11, 2, 9, 4, 11, 9, 10, 3, 4, 11, 6, 7, 6, 5, 11, 0, 1, 1},
      {14, 7, 8, 15, 11, 2, 9, 19, 9, 10, 16, 11, 12, 5, 11, 0, 1, 1},
  };
  ConstraintState by_bytes = start(c);
  commit_chunks(by_bytes, {doc});
  ASSERT_FALSE(by_bytes.is_rejected());
  EXPECT_TRUE(by_bytes.is_accepting());

  ConstraintState byte_by_byte = start(c);
  for (const char ch : doc) commit_chunks(byte_by_byte, {std::string(1, ch)});
  EXPECT_TRUE(same_map(byte_by_byte.parser_states, by_bytes.parser_states));
  EXPECT_EQ(byte_by_byte.generation, doc.size());

  ConstraintState chunked = start(c);
  commit_chunks(chunked, {"{\"a", "b\": [", "1, 1", "2], \"a\"", ": {}", "}"});
  EXPECT_TRUE(same_map(chunked.parser_states, by_bytes.parser_states));

  for (const auto& road : token_roads) {
    std::string text;
    for (const std::uint32_t id : road) text += *c->token_bytes_of(id);
    ASSERT_EQ(text, doc);
    ConstraintState s = start(c);
    commit_tokens(s, road);
    EXPECT_TRUE(same_map(s.parser_states, by_bytes.parser_states));
    EXPECT_TRUE(s.is_accepting());
    EXPECT_EQ(s.generation, road.size());
    ASSERT_TRUE(s.commit_token(kEnd).ok());
    EXPECT_TRUE(s.terminated);
    EXPECT_EQ(s.generation, road.size() + 1);
  }
}

TEST(CommitGeneration, SpecialTokenTakesItsTerminalAtATokenBoundary) {
  const auto c = json_constraint();
  ConstraintState by_special = start(c);
  commit_chunks(by_special, {"[1, "});
  ASSERT_TRUE(by_special.commit_token(kSpecialNul).ok());
  commit_chunks(by_special, {"]"});
  EXPECT_TRUE(by_special.is_accepting());

  // The same sentence with the terminal lexed from its pattern.
  ConstraintState by_bytes = start(c);
  commit_chunks(by_bytes, {"[1, ~nul~]"});
  EXPECT_TRUE(same_map(by_special.parser_states, by_bytes.parser_states));

  // A special token that also has bytes: where its bytes fail, the special
  // path alone carries the commit.
  auto both = std::make_shared<Constraint>(*c);
  auto bytes = *c->token_bytes;
  bytes[22] = "}";
  both->token_bytes = std::make_shared<const std::map<std::uint32_t, Bytes>>(bytes);
  both->special_token_terminals.push_back({kNul, 22});
  ConstraintState s = start(both);
  commit_chunks(s, {"[1, "});
  ASSERT_TRUE(s.commit_token(22).ok());
  ConstraintState expected = start(both);
  commit_chunks(expected, {"[1, ~nul~"});
  // Byte commits can leave the lexer inside a longer match; the special path
  // leaves only the token boundary.
  ASSERT_EQ(s.parser_states.size(), 1u);
  EXPECT_EQ(s.parser_states.entries()[0].first, 0u);
  const auto boundary = expected.parser_states.values_for(0);
  ASSERT_EQ(boundary.size(), 1u);
  EXPECT_TRUE(s.parser_states.entries()[0].second == boundary[0].second);
}

// A special token the grammar cannot take here fails and leaves the state,
// its generation and its cached mask exactly as they were.
TEST(CommitGeneration, FailingSpecialTokenLeavesTheStateAsItWas) {
  const auto c = json_constraint();
  const struct {
    const char* prefix;
  } cases[] = {{""}, {"{"}, {"[1"}, {"[\"a"}};
  for (const auto& k : cases) {
    ConstraintState s = start(c);
    commit_chunks(s, {k.prefix});
    if (std::string(k.prefix).empty()) {
      // At the start `nul` is a whole document: the special path succeeds.
      ConstraintState t(s);
      ASSERT_TRUE(t.commit_token(kSpecialNul).ok());
      EXPECT_TRUE(t.is_accepting());
      continue;
    }
    const ParserStateMap before = s.parser_states;
    const std::uint64_t g = s.generation;
    s.mask_cache = MaskCacheData{g, {7u}, {}};
    auto r = s.commit_token(kSpecialNul);
    ASSERT_FALSE(r.ok()) << k.prefix;
    EXPECT_EQ(r.error().display(), "Constraint state error: commit rejected: no valid parser states remain");
    EXPECT_TRUE(same_map(s.parser_states, before)) << k.prefix;
    EXPECT_EQ(s.generation, g);
    ASSERT_TRUE(s.mask_cache.has_value());
    EXPECT_EQ(s.mask_cache->generation, g);
  }
}

constexpr const char* kRejected = "commit rejected: no valid parser states remain";
constexpr const char* kTerminated = "sequence has already terminated";

// Every refusal of the commit road: its exact message, whether it moves the
// generation, and what it leaves behind.
TEST(CommitMessages, EachRefusalReportsItsMessageAndLeavesTheDocumentedState) {
  const auto c = json_constraint();
  auto late = std::make_shared<Constraint>(*c);
  late->late_grammar_slots = {{"late", kNul}};
  enum class After { Unchanged, Rejected };
  struct Case {
    const char* name;
    std::shared_ptr<Constraint> constraint;
    std::string prefix;
    bool end_first;  // commit the end token after the prefix
    bool by_bytes;
    std::uint32_t token;
    std::string bytes;
    std::string message;
    bool moves_generation;
    After after;
  };
  const Case cases[] = {
      {"unknown id", c, "[", false, false, 999, "",
       "commit_token: token_id 999 not in vocabulary or special-token terminals", false, After::Unchanged},
      {"special bound to a late slot", late, "[", false, false, kSpecialNul, "",
       "commit_token: token_id 60 not in vocabulary or special-token terminals", false, After::Unchanged},
      {"token the grammar refuses", c, "[", false, false, 1, "", kRejected, true, After::Rejected},
      {"empty token without a special path", c, "[", false, false, 21, "", kRejected, true, After::Rejected},
      {"bytes the grammar refuses", c, "{", false, true, 0, "]", kRejected, true, After::Rejected},
      {"token after termination", c, "1", true, false, 9, "", kTerminated, false, After::Unchanged},
      {"end token after termination", c, "1", true, false, kEnd, "", kTerminated, false, After::Unchanged},
      {"bytes after termination", c, "1", true, true, 0, "2", kTerminated, false, After::Unchanged},
      {"empty bytes after termination", c, "1", true, true, 0, "", kTerminated, false, After::Unchanged},
  };
  for (const Case& k : cases) {
    ConstraintState s = start(k.constraint);
    commit_chunks(s, {k.prefix});
    if (k.end_first) {
      ASSERT_TRUE(s.commit_token(kEnd).ok()) << k.name;
      ASSERT_TRUE(s.terminated) << k.name;
    }
    const ParserStateMap before = s.parser_states;
    const std::uint64_t g = s.generation;
    auto r = k.by_bytes ? s.commit_bytes(k.bytes) : s.commit_token(k.token);
    ASSERT_FALSE(r.ok()) << k.name;
    EXPECT_EQ(r.error().kind(), base::ErrorKind::State) << k.name;
    EXPECT_EQ(r.error().display(), "Constraint state error: " + k.message) << k.name;
    EXPECT_EQ(s.generation, g + (k.moves_generation ? 1 : 0)) << k.name;
    if (k.after == After::Rejected) {
      EXPECT_TRUE(s.is_rejected()) << k.name;
    } else {
      EXPECT_TRUE(same_map(s.parser_states, before)) << k.name;
    }
    // The raw forms give the bare message.
    ConstraintState again = start(k.constraint);
    commit_chunks(again, {k.prefix});
    if (k.end_first) {
      ASSERT_TRUE(again.commit_token(kEnd).ok());
    }
    auto raw = k.by_bytes ? again.commit_bytes_raw(k.bytes) : again.commit_token_raw(k.token);
    ASSERT_FALSE(raw.ok()) << k.name;
    EXPECT_EQ(raw.error(), k.message) << k.name;
  }
}

TEST(CommitMessages, RejectedStateRefusesEveryByteButCommitsNothing) {
  const auto c = json_constraint();
  ConstraintState s = start(c);
  ASSERT_FALSE(s.commit_token(1).ok());
  ASSERT_TRUE(s.is_rejected());
  auto r = s.commit_token(0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), std::string("Constraint state error: ") + kRejected);
  r = s.commit_bytes("{");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), std::string("Constraint state error: ") + kRejected);
  const std::uint64_t g = s.generation;
  EXPECT_TRUE(s.commit_bytes("").ok());
  EXPECT_EQ(s.generation, g + 1);
  EXPECT_TRUE(s.is_rejected());
}

// An end token terminates an accepting state; any other it rejects and
// reports as a failed commit. Both move the generation and drop the cached
// mask.
TEST(CommitEndToken, AcceptingTerminatesAndNonAcceptingRejects) {
  const auto c = json_constraint();
  const struct {
    const char* prefix;
    bool accepting;
  } cases[] = {{"", false}, {"[1", false}, {"[1]", true}, {"12", true}, {"\"ab\"", true}, {"\"ab", false}};
  for (const auto& k : cases) {
    ConstraintState s = start(c);
    commit_chunks(s, {k.prefix});
    ASSERT_EQ(s.is_accepting(), k.accepting) << k.prefix;
    const ParserStateMap before = s.parser_states;
    const std::uint64_t g = s.generation;
    s.mask_cache = MaskCacheData{g, {1u}, {}};
    auto end = s.commit_end_token(kEnd);
    if (k.accepting) {
      ASSERT_TRUE(end.ok()) << k.prefix;
      EXPECT_EQ(end.value(), EndTokenOutcome::Handled);
    } else {
      ASSERT_FALSE(end.ok()) << k.prefix;
      EXPECT_EQ(end.error(), "commit rejected: no valid parser states remain");
    }
    EXPECT_EQ(s.terminated, k.accepting) << k.prefix;
    EXPECT_EQ(s.is_rejected(), !k.accepting) << k.prefix;
    if (k.accepting) {
      EXPECT_TRUE(same_map(s.parser_states, before)) << k.prefix;
    }
    EXPECT_EQ(s.generation, g + 1);
    EXPECT_FALSE(s.mask_cache.has_value());
    // A terminated state still reads as accepting.
    EXPECT_EQ(s.is_accepting(), k.accepting);
  }
  ConstraintState s = start(c);
  auto not_end = s.commit_end_token(0);
  ASSERT_TRUE(not_end.ok());
  EXPECT_EQ(not_end.value(), EndTokenOutcome::NotEndToken);
  EXPECT_EQ(s.generation, 0u);
}

TEST(CommitGeneration, CachedMaskSurvivesOnlyCommitsThatKeepTheMap) {
  const auto c = json_constraint();
  ConstraintState s = start(c);
  commit_chunks(s, {"["});
  // Unknown ids are refused up front: the cache stays valid.
  s.mask_cache = MaskCacheData{s.generation, {5u}, {}};
  ASSERT_FALSE(s.commit_token(999).ok());
  EXPECT_EQ(s.mask_cache->generation, s.generation);
  // No bytes, same map: the mask is carried to the new generation.
  ASSERT_TRUE(s.commit_bytes("").ok());
  EXPECT_EQ(s.generation, 2u);
  EXPECT_EQ(s.mask_cache->generation, s.generation);
  // A commit that moves the parser leaves the mask behind.
  ASSERT_TRUE(s.commit_token(9).ok());
  EXPECT_EQ(s.generation, 3u);
  EXPECT_EQ(s.mask_cache->generation, 2u);
  // A failed commit moves the generation too.
  ASSERT_FALSE(s.commit_token(0).ok());
  EXPECT_EQ(s.generation, 4u);
}

TEST(CommitResourceLimit, RejectionGivesFreshScratchAndTheLimitMessage) {
  const auto c = json_constraint();
  ConstraintState s = start(c);
  commit_chunks(s, {"["});
  s.mask_cache = MaskCacheData{s.generation, {1u}, {}};
  const auto old_scratch = s.mask_scratch;
  const std::mutex* old_lock = s.mask_cache_lock.get();
  const std::uint64_t g = s.generation;
  EXPECT_EQ(s.reject_control_resource_limit("closure budget"), "parser resource limit: closure budget");
  EXPECT_TRUE(s.is_rejected());
  EXPECT_EQ(s.generation, g + 1);
  EXPECT_FALSE(s.mask_cache.has_value());
  EXPECT_NE(s.mask_scratch, old_scratch);
  EXPECT_NE(s.mask_cache_lock.get(), old_lock);
  EXPECT_FALSE(s.terminated);
}

// The ids a token commit accepts are the ids a mask can allow: token bytes,
// special tokens (widening the mask) and end tokens all lie inside mask_len,
// and an id past it is refused as unknown.
TEST(CommitMaskWidth, KnownIdsLieInsideTheMask) {
  const auto c = json_constraint();
  ASSERT_EQ(c->mask_len(), 3u);  // end token 70 is the widest
  ConstraintState s = start(c);
  for (std::uint32_t id = 0; id < 200; ++id) {
    const bool end = id == kEnd;
    if (s.knows_token_id(id) || end) {
      EXPECT_LT(id, 32 * c->mask_len()) << id;
    }
  }
  EXPECT_TRUE(s.knows_token_id(kSpecialNul));
  EXPECT_TRUE(s.knows_token_id(21));  // empty bytes are bytes
  EXPECT_FALSE(s.knows_token_id(22));

  auto wider = std::make_shared<Constraint>(*c);
  wider->special_token_terminals.push_back({kNul, 130});
  EXPECT_EQ(wider->mask_len(), 5u);
  EXPECT_TRUE(start(wider).knows_token_id(130));
}

TEST(CommitTokenBytes, FormatEscapesLikeAByteLiteral) {
  const struct {
    std::string bytes;
    const char* want;
  } cases[] = {
      {"ab", "b\"ab\""},
      {"\t\r\n", "b\"\\t\\r\\n\""},
      {"'\"\\", "b\"\\'\\\"\\\\\""},
      {std::string("\0\x7f\xe2", 3), "b\"\\x00\\x7f\\xe2\""},
      {"", "b\"\""},
  };
  for (const auto& k : cases) EXPECT_EQ(format_token_bytes(k.bytes), k.want);
  EXPECT_EQ(format_optional_token_bytes(nullptr), "<no vocabulary bytes>");
}

TEST(CommitPriming, LeavesTheGivenMapUntouched) {
  const auto c = json_constraint();
  ConstraintState s = start(c);
  const ParserStateMap before = s.parser_states;
  const std::uint32_t ids[] = {0, 1, 999, kSpecialNul, 13};
  prime_initial_commits(*c, s.parser_states, s.commit_buffers, ids);
  EXPECT_TRUE(same_map(s.parser_states, before));
  ConstraintState t = start(c);
  ASSERT_TRUE(t.commit_token(0).ok());
}

}  // namespace
}  // namespace kestrix::runtime
