// Masks of constraints whose tokenizer carries repeat runtimes (a unit
// repeat, or repeat intersections), against
// the brute-force oracle bit for bit after every prefix of the samples, on
// the synthetic vocabulary. The walk runs on the runtime's mask tokenizer,
// so these catch a wrong layout of its counts (a token crossing the
// minimum, the maximum or the shared interior state) as well as a wrong
// projection of the constraint's lexer states onto it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kestrix/lexer/compile/repeat_shape.h"
#include "kestrix/lexer/compile/single_expr.h"
#include "kestrix/runtime/state/constraint_state.h"
#include "runtime/constraint/dynamic_mask_artifacts.h"
#include "runtime/dynamic_mask/entry.h"
#include "tests/dynamic_mask/oracle.h"
#include "tests/dynamic_mask/oracle_fixtures.h"

namespace kestrix::runtime::dynamic_mask::testing {
namespace {

struct RepeatGrammar {
  const char* name;
  std::vector<std::string> terminals;
  std::vector<std::string> patterns;
  std::vector<std::string> productions;
  std::uint32_t repeat;  // the terminal served by the runtime
  std::vector<std::string> samples;
  // Serve it by a repeat-intersection runtime instead: the pattern alone
  // (a repeat as its intersection with itself) or intersected with this one.
  bool intersection = false;
  std::optional<std::string> intersect_with;
};

lexer::VirtualBinaryRepeatIntersectionDescriptor intersection_descriptor(const RepeatGrammar& g) {
  const lexer::Expr a = lexer::parse_regex(g.patterns[g.repeat], false);
  const auto left = lexer::virtual_bounded_repeat_spec_with_minimum(a, 0);
  EXPECT_TRUE(left);
  if (!g.intersect_with) return {*left, *left, lexer::expr_u8set(a)};
  const lexer::Expr b = lexer::parse_regex(*g.intersect_with, false);
  const auto right = lexer::virtual_bounded_repeat_spec_with_minimum(b, 0);
  EXPECT_TRUE(right);
  return {*left, *right, lexer::expr_u8set(a).intersection(lexer::expr_u8set(b))};
}

// The other terminals as components under state 0 and the repeat installed
// beside them; a one-terminal grammar gets the whole-tokenizer form.
lexer::Tokenizer repeat_tokenizer(const RepeatGrammar& g) {
  const lexer::Expr e = lexer::parse_regex(g.patterns[g.repeat], false);
  if (g.patterns.size() == 1 && !g.intersection) return *lexer::build_virtual_unit_repeat_tokenizer({e});
  std::vector<std::string> blanked = g.patterns;
  blanked[g.repeat] = "[^\\x00-\\xff]";
  lexer::Tokenizer t = epsilon_tokenizer(blanked);
  if (g.intersection) {
    EXPECT_TRUE(t.install_virtual_binary_repeat_intersection_component(intersection_descriptor(g), g.repeat));
    return t;
  }
  const auto d = lexer::virtual_unit_repeat_descriptor(e);
  EXPECT_TRUE(d);
  EXPECT_TRUE(t.install_virtual_unit_repeat_component(d->bytes, d->min, d->max, g.repeat));
  return t;
}

std::shared_ptr<Constraint> repeat_constraint(const RepeatGrammar& g, const OracleVocab& v) {
  auto c = std::make_shared<Constraint>();
  c->runtime_backend = ConstraintRuntimeBackend::Dynamic;
  c->tokenizer = std::make_shared<const lexer::Tokenizer>(repeat_tokenizer(g));
  c->table.table = runtime::testing::grammar_table(g.productions, g.terminals);
  c->terminal_display_names = g.terminals;
  c->token_bytes = v.tokens;
  std::vector<std::uint32_t> empty;
  for (const auto& [id, b] : *v.tokens) {
    if (b.empty()) empty.push_back(id);
  }
  c->empty_byte_token_ids = std::make_shared<const std::vector<std::uint32_t>>(std::move(empty));
  c->rebuild_dynamic_runtime_caches();
  return c;
}

std::vector<RepeatGrammar> repeat_grammars() {
  const std::vector<std::string> list = {"S : w", "S : w comma S", "S : n", "S : n comma S"};
  return {
      {"whole_bounded", {"w"}, {"[a-z]{3,12}"}, {"S : w"}, 0, {"abcdefghijkl", "printthe", "abc"}},
      {"whole_large", {"w"}, {"[a-z]{0,1000000}"}, {"S : w"}, 0, {"printletthenintprint", "a"}},
      {"beside_others_small",
       {"w", "comma", "n"},
       {"[a-z]{2,9}", ",", "[0-9]+"},
       list,
       0,
       {"print,let,12,abcdefghi", "ab,then,theprinti,123", "le,12,am"}},
      {"beside_others_large",
       {"w", "comma", "n"},
       {"[a-z]{6,5000}", ",", "[0-9]+"},
       list,
       0,
       {"printlet,12,thenprintintthe", "abcdef,42"}},
      {"intersection_single_large",
       {"w", "comma", "n"},
       {"(ab|c){0,5000}", ",", "[0-9]+"},
       list,
       0,
       {"abcab,12,cccab", "ab,cab", "c"},
       true},
      {"intersection_lockstep",
       {"w", "comma", "n"},
       {"(ab|c){2,7}", ",", "[0-9]+"},
       list,
       0,
       {"abcab,12,cccabab", "abab,cab", "cc"},
       true},
      {"intersection_of_two",
       {"w", "comma", "n"},
       {"(ab|c){0,6}", ",", "[0-9]+"},
       list,
       0,
       {"abcab,12,ccab", "ab,cab"},
       true,
       "[a-c]{0,9}"},
  };
}

TEST(VirtualRepeatMasks, EqualTheOracleOnTheSyntheticVocabulary) {
  const auto v = synthetic_vocab();
  for (const auto& g : repeat_grammars()) {
    SCOPED_TRACE(g.name);
    const auto c = repeat_constraint(g, v);
    ASSERT_TRUE(c->tokenizer->has_virtual_runtimes());
    const auto vocab = dynamic_mask_vocab_for_runtime(*c);
    EXPECT_EQ(vocab->virtual_unit_repeat_projection.has_value(), !g.intersection);
    EXPECT_EQ(vocab->virtual_repeat_intersection_projections.size(), g.intersection ? 1u : 0u);
    ASSERT_TRUE(vocab->mask_tokenizer);
    EXPECT_FALSE(vocab->mask_tokenizer->has_virtual_runtimes());
    // The mask tokenizer stays small whatever the repeat's maximum.
    EXPECT_LT(vocab->mask_tokenizer->num_states(), c->tokenizer->num_states() + 2000);
    MaskOracle oracle(c);
    for (const auto& text : g.samples) {
      const auto tokens = greedy_tokens({text}, v);
      ASSERT_TRUE(tokens);
      ConstraintState s = ConstraintState::start_dynamic(c);
      for (std::size_t i = 0; i <= tokens->size(); ++i) {
        auto want = oracle.mask(s);
        ASSERT_TRUE(want.ok()) << want.error();
        std::vector<std::uint32_t> got(c->mask_len(), 0xA5A5A5A5u);
        fill_mask_dynamic(s, got);
        EXPECT_EQ(tokens_of(got), tokens_of(want.value())) << text << " after " << i << " tokens";
        if (i < tokens->size()) ASSERT_TRUE(s.commit_token((*tokens)[i]).ok()) << text << " token " << i;
      }
    }
  }
}

// A lexer state the runtime owns but no mask state stands for breaks an
// invariant; the message names the state.
TEST(VirtualRepeatMasks, ProjectionOfCountStates) {
  const auto v = synthetic_vocab();
  const RepeatGrammar g{"whole", {"w"}, {"[a-z]{3,12}"}, {"S : w"}, 0, {}};
  const auto c = repeat_constraint(g, v);
  const auto vocab = dynamic_mask_vocab_for_runtime(*c);
  const auto& u = *vocab->virtual_unit_repeat_projection;
  EXPECT_EQ(vocab->mask_projection_state(0), 0u);
  EXPECT_EQ(vocab->mask_projection_state(u.full_physical_state_count), u.mask_state_of_count(1));
  EXPECT_EQ(runtime::testing::stop_message([&] { vocab->mask_projection_state(u.full_physical_state_count + 12); }),
            "exact arithmetic tokenizer state 13 has no owning finite-mask projection");
}

}  // namespace
}  // namespace kestrix::runtime::dynamic_mask::testing
