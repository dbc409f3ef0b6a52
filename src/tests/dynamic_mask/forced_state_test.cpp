#include "kestrix/runtime/state/forced.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kestrix/runtime/state/constraint_state.h"
#include "tests/runtime/fixtures.h"

namespace kestrix::runtime {
namespace {

// One object with a fixed key and a number: { "key" : [0-9]+ }. After "{"
// the text up to the number's first digit is forced: `"key":1` (both number
// tokens begin with "1"). The tokens cut greedily are `"key` and `":`; the
// last "1" stays open since "12" is a longer token that also fits.
std::shared_ptr<Constraint> key_constraint() {
  auto c = std::make_shared<Constraint>();
  c->runtime_backend = ConstraintRuntimeBackend::Dynamic;
  c->tokenizer = std::make_shared<const lexer::Tokenizer>(
      testing::regex_tokenizer({"\\{", "\\}", "\"key\"", ":", "[0-9]+"}));
  c->table.table = testing::grammar_table({"O : lb key colon num rb"}, {"lb", "rb", "key", "colon", "num"});
  c->terminal_display_names = {"lb", "rb", "key", "colon", "num"};
  c->token_bytes = std::make_shared<const std::map<std::uint32_t, Bytes>>(std::map<std::uint32_t, Bytes>{
      {0, "{"}, {1, "}"}, {2, "\""}, {3, "k"}, {4, "e"}, {5, "y"}, {6, "\"key"}, {7, "\":"}, {8, ":"}, {9, "1"},
      {10, "12"}});
  return c;
}

ConstraintState after(const std::shared_ptr<Constraint>& c, const std::string& text) {
  ConstraintState s = ConstraintState::start_dynamic(c);
  EXPECT_TRUE(s.commit_bytes(text).ok()) << text;
  return s;
}

TEST(ForcedOnConstraintState, ForcedTokensFollowTheGrammar) {
  const auto c = key_constraint();
  struct Case {
    std::string prefix;
    std::vector<std::uint32_t> forced;
  };
  const std::vector<Case> cases = {
      {"{", {6, 7}},       // `"key` then `":`; the digit stays open
      {"{\"ke", {5, 7}},   // `y` then `":`
      {"{\"key\":", {}},   // "1" or "12": a choice at once
      {"{\"key\":1", {}},  // "}" or more digits
      {"{\"key\":12", {}},
  };
  for (const Case& k : cases) {
    const ConstraintState s = after(c, k.prefix);
    EXPECT_EQ(forced_tokens(s), k.forced) << "after " << k.prefix;
    // The query works on copies: the state itself is untouched.
    EXPECT_FALSE(s.is_rejected());
  }
}

TEST(ForcedOnConstraintState, AcceptingStateForcesNothing) {
  const ConstraintState done = after(key_constraint(), "{\"key\":12}");
  ASSERT_TRUE(done.is_accepting());
  EXPECT_TRUE(forced_tokens(done).empty());
}

}  // namespace
}  // namespace kestrix::runtime
