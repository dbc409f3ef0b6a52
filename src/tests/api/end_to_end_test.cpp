// Grammar text to a decoding loop, through the public entry only.
//
// Lark, KEST and EBNF grammars compile with FAST_BUILD for the synthetic
// vocabulary of the mask tests and for the real one (skipped without the
// shared data). Samples are cut into tokens greedily and decoded: at every
// step the mask holds the next token, agrees bit for bit with the
// brute-force oracle (on the real vocabulary only for the first steps: the
// oracle is slow there), the end-token bit is set exactly when the state
// accepts, and the commit succeeds; the state ends accepting. Bad sources
// and bad requests give their errors with the kind prefix, and deep nesting
// gives an error rather than a crash.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrix/api/grammar.h"
#include "kestrix/base/testing/scoped_env.h"
#include "kestrix/runtime/state/constraint_state.h"
#include "tests/dynamic_mask/oracle.h"
#include "tests/dynamic_mask/oracle_fixtures.h"

namespace kestrix {
namespace {

using runtime::Constraint;
using runtime::ConstraintState;
using runtime::dynamic_mask::testing::greedy_tokens;
using runtime::dynamic_mask::testing::MaskOracle;
using runtime::dynamic_mask::testing::OracleVocab;
using runtime::dynamic_mask::testing::SamplePiece;

vocab::Vocab to_vocab(const OracleVocab& v) {
  std::vector<vocab::Vocab::Pair> pairs;
  pairs.reserve(v.tokens->size());
  for (const auto& [id, bytes] : *v.tokens) pairs.push_back({id, vocab::TokenBytes(bytes.begin(), bytes.end())});
  return vocab::Vocab(std::move(pairs));
}

const OracleVocab& synthetic() {
  static const OracleVocab v = runtime::dynamic_mask::testing::synthetic_vocab();
  return v;
}
const vocab::Vocab& synthetic_vocab() {
  static const vocab::Vocab v = to_vocab(synthetic());
  return v;
}
// The real vocabulary, loaded once; null when the shared data is absent.
const OracleVocab* real(std::string* why) {
  static std::string reason;
  static const std::optional<OracleVocab> v = runtime::dynamic_mask::testing::real_vocab(&reason);
  *why = reason;
  return v ? &*v : nullptr;
}
const vocab::Vocab& real_vocab_of(const OracleVocab& v) {
  static const vocab::Vocab vocab = to_vocab(v);
  return vocab;
}

const char* kLarkJson = R"grammar(
?start: value
?value: object | array | STRING | NUMBER | "true" | "false" | "null"
array: "[" [value ("," value)*] "]"
object: "{" [pair ("," pair)*] "}"
pair: STRING ":" value
STRING: /"([^"\\]|\\["\\\/bnrt])*"/
NUMBER: /-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/
WS: /[ \t\n\r]+/
%ignore WS
)grammar";

const char* kKestArith =
    "kest 1;\n"
    "start prog;\n"
    "ignore ws;\n"
    "t ws = / +/;\n"
    "t id = /[a-z][a-z0-9]*/;\n"
    "t num = /[0-9]+/;\n"
    "nt prog = stmt+;\n"
    "nt stmt = 'let' id '=' expr ';' | 'print' expr ';' | 'if' expr 'then' stmt;\n"
    "nt expr = expr '+' term | expr '-' term | term;\n"
    "nt term = term '*' factor | factor;\n"
    "nt factor = id | num | '(' expr ')';\n";

const char* kEbnfArith =
    "expr ::= term (('+' | '-') term)*\n"
    "term ::= factor ('*' factor)*\n"
    "factor ::= NUM | IDENT | '(' expr ')'\n"
    "NUM ::= [0-9]+\n"
    "IDENT ::= [a-z] [a-z0-9]*\n";

struct Case {
  std::string name;
  Grammar grammar;
  std::vector<std::string> samples;
  // Text no sentence of the grammar starts with.
  std::string wrong_start;
};

std::vector<Case> cases() {
  return {
      {"lark_json",
       Grammar::lark(kLarkJson),
       {"{\"name\": \"x\\\"y\", \"n\": [1, -2.5e3, true, null], \"o\": {}}", "[[12],false]"},
       "}"},
      {"kest_arith", Grammar::kest(kKestArith),
       {"let x1 = (a + 42) * b; if x1 then print x1 - 3;", "print letter*(then1);"}, ")"},
      {"ebnf_arith", Grammar::ebnf(kEbnfArith), {"(a+42)*b-3", "x1*(y-12)"}, "+"},
  };
}

bool bit(const std::vector<std::uint32_t>& mask, std::uint32_t id) {
  return id / 32 < mask.size() && ((mask[id / 32] >> (id % 32)) & 1u) != 0;
}

std::shared_ptr<const Constraint> compile_ok(const Grammar& g, const vocab::Vocab& v, BuildOptions options) {
  options.optimization = Optimization::FAST_BUILD;
  auto c = g.compile_with(v, std::move(options));
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().display());
  if (!c.ok()) return nullptr;
  return std::make_shared<const Constraint>(std::move(c).value());
}

// Decodes one sample. The oracle is asked at the first `oracle_steps` steps
// (and at the end when every step was checked).
void decode(const std::shared_ptr<const Constraint>& c, const OracleVocab& ov, const std::string& sample,
            std::size_t oracle_steps, const std::string& label) {
  const auto tokens = greedy_tokens({SamplePiece(sample)}, ov);
  ASSERT_TRUE(tokens.has_value()) << label;
  MaskOracle oracle(c);
  ConstraintState s = ConstraintState::start_dynamic(c);
  const std::uint32_t end = ov.end_id;
  for (std::size_t step = 0; step <= tokens->size(); ++step) {
    const std::string where = label + " step " + std::to_string(step);
    const std::vector<std::uint32_t> mask = s.mask();
    ASSERT_EQ(mask.size(), c->mask_len()) << where;
    EXPECT_EQ(bit(mask, end), s.is_accepting()) << where;
    if (step < oracle_steps) {
      auto expected = oracle.mask(s);
      ASSERT_TRUE(expected.ok()) << where << ": " << expected.error();
      EXPECT_EQ(mask, expected.value()) << where;
    }
    if (step == tokens->size()) break;
    const std::uint32_t t = (*tokens)[step];
    ASSERT_TRUE(bit(mask, t)) << where << ": token " << t << " is masked out";
    auto committed = s.commit_token(t);
    ASSERT_TRUE(committed.ok()) << where << ": " << committed.error().display();
  }
  EXPECT_TRUE(s.is_accepting()) << label;
  // The end token finishes the sequence.
  EXPECT_TRUE(s.commit_token(end).ok()) << label;
}

void run_cases(const OracleVocab& ov, const vocab::Vocab& v, std::size_t oracle_steps) {
  for (const Case& k : cases()) {
    BuildOptions options;
    options.end_tokens = {ov.end_id};
    auto c = compile_ok(k.grammar, v, options);
    ASSERT_NE(c, nullptr) << k.name;
    EXPECT_EQ(*c->end_tokens, std::vector<std::uint32_t>{ov.end_id});
    for (const std::string& sample : k.samples) decode(c, ov, sample, oracle_steps, k.name + " on " + ov.name);

    // A token the grammar cannot start with is masked out and refused.
    const auto wrong = greedy_tokens({SamplePiece(k.wrong_start)}, ov);
    ASSERT_TRUE(wrong.has_value() && wrong->size() == 1) << k.name;
    ConstraintState s = ConstraintState::start_dynamic(c);
    EXPECT_FALSE(bit(s.mask(), wrong->front())) << k.name;
    EXPECT_FALSE(s.commit_token(wrong->front()).ok()) << k.name;
    // Nothing was committed: the end token cannot end an empty sentence.
    EXPECT_FALSE(s.is_accepting()) << k.name;
  }
}

TEST(EndToEnd, SyntheticVocabularyMatchesOracleAtEveryStep) {
  run_cases(synthetic(), synthetic_vocab(), static_cast<std::size_t>(-1));
}

TEST(EndToEnd, RealVocabulary) {
  std::string why;
  const OracleVocab* ov = real(&why);
  if (ov == nullptr) GTEST_SKIP() << "real vocabulary unavailable: " << why;
  run_cases(*ov, real_vocab_of(*ov), 2);
}

BuildOptions fast_with(std::vector<std::uint32_t> end_tokens, std::optional<BoundaryTriggerDetail> trigger = {});

// A KEST parent with a bound child grammar and bound exact tokens compiles as
// one merged grammar; the bound token is decoded as itself.
TEST(EndToEnd, KestBindingsMergeIntoOneGrammar) {
  const vocab::Vocab& v = synthetic_vocab();
  const OracleVocab& ov = synthetic();
  const Grammar parent = Grammar::kest(
      "kest 1; start s; ignore ws; t ws = / +/; extern token sep; extern grammar item;"
      "nt s = '[' item (sep item)* ']';");
  auto bound = parent.bind("item", Grammar::lark("start: NUM\nNUM: /[0-9]+/\n"));
  ASSERT_TRUE(bound.ok()) << bound.error().display();
  // Token 44 is ","; token 400 has no bytes here, so it is an exact-only id
  // for this grammar.
  auto with_sep = bound->bind("sep", v.tokens({44}).value());
  ASSERT_TRUE(with_sep.ok()) << with_sep.error().display();
  auto c = compile_ok(*with_sep, v, fast_with({ov.end_id}));
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->late_grammar_slots.empty());
  decode(c, ov, "[1,23,4]", static_cast<std::size_t>(-1), "kest bindings");

  // A JSON Schema child is factored and prepared on its way in.
  auto schema_child = parent.bind("item", Grammar::json_schema(R"({"type": "boolean"})"));
  ASSERT_TRUE(schema_child.ok()) << schema_child.error().display();
  auto schema_bound = schema_child->bind("sep", v.token(44).value());
  ASSERT_TRUE(schema_bound.ok()) << schema_bound.error().display();
  auto sc = compile_ok(*schema_bound, v, fast_with({ov.end_id}));
  ASSERT_NE(sc, nullptr);
  decode(sc, ov, "[true,false]", static_cast<std::size_t>(-1), "kest schema child");
}

std::string error_of(const Grammar& g, BuildOptions options, const vocab::Vocab& v = synthetic_vocab()) {
  auto c = g.compile_with(v, std::move(options));
  return c.ok() ? "<ok>" : c.error().display();
}

BuildOptions fast() {
  BuildOptions o;
  o.optimization = Optimization::FAST_BUILD;
  return o;
}
BuildOptions fast_with(std::vector<std::uint32_t> end_tokens, std::optional<BoundaryTriggerDetail> trigger) {
  BuildOptions o = fast();
  o.end_tokens = std::move(end_tokens);
  o.boundary_trigger = trigger;
  return o;
}
BuildOptions with_optimization(Optimization opt) {
  BuildOptions o;
  o.optimization = opt;
  return o;
}

TEST(EndToEnd, ErrorTexts) {
  const Grammar lark = Grammar::lark("start: \"a\"\n");
  const vocab::Vocab other({{0, {'q'}}});
  auto foreign = Grammar::kest("kest 1; start s; extern token t; nt s = t;").bind("t", other.token(0).value());
  ASSERT_TRUE(foreign.ok());
  struct Row {
    std::string name;
    Grammar grammar;
    BuildOptions options;
    std::string display;
  } rows[] = {
      {"auto", lark, with_optimization(Optimization::AUTO),
       "Compilation error: optimization AUTO is not available yet; use FAST_BUILD"},
      {"balanced", lark, with_optimization(Optimization::BALANCED),
       "Compilation error: optimization BALANCED is not available yet; use FAST_BUILD"},
      {"fast runtime", *foreign, with_optimization(Optimization::FAST_RUNTIME),
       "Compilation error: optimization FAST_RUNTIME is not available yet; use FAST_BUILD"},
      {"repeated end token", lark, fast_with({7, 3, 7}), "Compilation error: duplicate end-token ID"},
      {"end token too large", lark, fast_with({3000000}),
       "Compilation error: end token id 3000000 cannot be represented in a token mask (ids must be at most "
       "2097151)"},
      {"tokens trigger", lark, fast_with({}, BoundaryTriggerDetail::TOKENS),
       "Compilation error: boundary triggers are not available yet"},
      {"exact trigger", lark, fast_with({}, BoundaryTriggerDetail::EXACT),
       "Compilation error: Exact boundary triggers require native template components; retained-LR Dynamic is "
       "unsupported"},
      {"foreign exact token", *foreign, fast(),
       "Compilation error: external token \"t\" was built for an incompatible vocabulary"},
      {"lark syntax", Grammar::lark("start: (\"a\"\n"), fast(), "Grammar parse error: expected RParen, got Newline"},
      {"ebnf syntax", Grammar::ebnf("a = b\n"), fast(), "Grammar parse error: unexpected character '='"},
      {"kest header", Grammar::kest("kest 2; start s; nt s = 'a';"), fast(),
       "Grammar parse error: unsupported or malformed KEST version header: kest 2; only kest 1; is supported"},
      {"kest unbound extern token", Grammar::kest("kest 1; start s; extern token t; nt s = t;"), fast(),
       "Grammar parse error: KEST declares external terminal \"t\", but no exact-token binding was supplied"},
      {"kest unbound extern grammar", Grammar::kest("kest 1; start s; extern grammar g; nt s = g;"), fast(),
       "Grammar parse error: external subgrammar \"g\" has no inline binding"},
      {"json schema", Grammar::json_schema("{"), fast(),
       "Grammar parse error: invalid JSON: [json.exception.parse_error.101] parse error at line 1, column 2: syntax "
       "error while parsing object key - unexpected end of input; expected string literal"},
  };
  for (const auto& row : rows) EXPECT_EQ(error_of(row.grammar, row.options), row.display) << row.name;

  // A failed end-token step leaves nothing behind: the same grammar compiles.
  EXPECT_EQ(error_of(lark, fast_with({7, 3})), "<ok>");
}

TEST(EndToEnd, EndTokensStoredSorted) {
  auto c = compile_ok(Grammar::lark("start: \"a\"\n"), synthetic_vocab(), fast_with({401, 3}));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(*c->end_tokens, (std::vector<std::uint32_t>{3, 401}));
  ASSERT_NE(c->late_bind_vocab.get(), nullptr);
  EXPECT_TRUE(c->late_bind_vocab.get()->same_model_vocab(synthetic_vocab()));
}

TEST(EndToEnd, InvalidStrictSwitchIsACompilationError) {
  base::testing::ScopedEnv env("KESTRIX_LEXER_ADAPTIVE", "maybe");
  EXPECT_EQ(error_of(Grammar::lark("start: \"a\"\n"), fast()),
            "Compilation error: invalid KESTRIX_LEXER_ADAPTIVE=\"maybe\"; expected one of 1/0, true/false, yes/no, or "
            "on/off");
}

TEST(EndToEnd, TemplateParserRequestIsACompilationError) {
  base::testing::ScopedEnv env("KESTRIX_DYNAMIC_TEMPLATE_DFA", "on");
  EXPECT_EQ(error_of(Grammar::lark("start: \"a\"\n"), fast()),
            "Compilation error: the template parser backend is not available yet");
}

TEST(EndToEnd, DeepNestingIsAnErrorNotACrash) {
  const std::size_t n = 100000;
  const std::string open(n, '('), close(n, ')');
  const Grammar rows[] = {
      Grammar::lark("start: " + open + "\"a\"" + close + "\n"),
      Grammar::ebnf("s ::= " + open + "'a'" + close + "\n"),
      Grammar::kest("kest 1; start s; nt s = " + open + "'a'" + close + ";"),
      Grammar::json_schema(std::string(n, '[') + std::string(n, ']')),
  };
  for (const Grammar& g : rows) {
    const std::string e = error_of(g, fast());
    EXPECT_EQ(e.rfind("Grammar parse error: ", 0), 0u) << to_string(g.kind()) << ": " << e;
  }
}

// A Lark grammar of 32 or more right-linear rules (and no %ignore) is turned
// into one automaton over terminals when it is read; its table is built from
// that automaton, with no CFG rules at all. Here: one to 31 letters a/b, then
// ";", where "b" may also jump back to the first rule (so longer words pass
// through it); the jump makes the automaton nondeterministic.
std::string right_linear_lark() {
  std::string text = "start: r0\n";
  const int n = 32;
  for (int i = 0; i < n; ++i) {
    text += "r" + std::to_string(i) + ": ";
    if (i + 1 < n) {
      text += "\"a\" r" + std::to_string(i + 1) + " | \"b\" r" + std::to_string(i + 1) + " | \"b\" r0 | ";
    }
    text += i == 0 ? "\"a\" \";\"\n" : "\";\"\n";
  }
  return text;
}

TEST(EndToEnd, RightLinearGrammarRunsOnItsAutomatonTable) {
  const OracleVocab& ov = synthetic();
  auto c = compile_ok(Grammar::lark(right_linear_lark()), synthetic_vocab(), fast_with({ov.end_id}));
  ASSERT_NE(c, nullptr);
  const auto& table = c->table.require();
  EXPECT_EQ(table.num_rules, 0u);
  EXPECT_FALSE(table.action.empty());
  for (const std::string sample : {"a;", "ab;", "abbaab;", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbba;"}) {
    decode(c, ov, sample, static_cast<std::size_t>(-1), "right-linear \"" + sample + "\"");
  }
  ConstraintState s = ConstraintState::start_dynamic(c);
  const auto semicolon = greedy_tokens({SamplePiece(std::string(";"))}, ov);
  ASSERT_TRUE(semicolon.has_value() && semicolon->size() == 1);
  // Nothing before ";": refused, and the empty sentence does not accept.
  EXPECT_FALSE(bit(s.mask(), semicolon->front()));
  EXPECT_FALSE(s.commit_token(semicolon->front()).ok());
  EXPECT_FALSE(s.is_accepting());
}

// The right-linear rules of right_linear_lark() as one alternative of a start
// that also has the bracketed alternative "(" inner ")". The whole grammar is
// not right-linear, and in the region the last rule (";" alone) is inlined as
// a macro, which leaves 31 rules: one too few to compress the region. The
// rules then go to the LR construction, whose item sets are the subsets of
// region rules a prefix can reach: about 2^32 of them.
std::string exponential_lr_lark() {
  std::string text = right_linear_lark();
  text.replace(0, text.find('\n'), "start: r0 | \"(\" inner \")\"");
  return text + "inner: start\n";
}

// That blow-up stops at the item-set memory budget with the compile
// resource-limit error (instead of exhausting memory), after a few hundred
// megabytes at most.
TEST(EndToEnd, ExponentialLrAutomatonIsAResourceLimitError) {
  EXPECT_EQ(error_of(Grammar::lark(exponential_lr_lark()), fast()),
            "Compilation error: resource limit exceeded: the canonical LR(1) construction needs more than 268435456 "
            "bytes of item sets (at 79924 states)");
}

// S : "a" X | "b" with X : X "b" never finishing: "a" can start nothing that
// ends, so no token beginning with "a" may be allowed.
TEST(EndToEnd, UnproductiveNonterminalNeverAllowsItsDeadStart) {
  std::string why;
  const OracleVocab* ov = real(&why);
  const bool have_real = ov != nullptr;
  const OracleVocab& use = have_real ? *ov : synthetic();
  const vocab::Vocab& v = have_real ? real_vocab_of(*ov) : synthetic_vocab();
  auto c = compile_ok(Grammar::lark("start: \"a\" x | \"b\"\nx: x \"b\"\n"), v, fast());
  ASSERT_NE(c, nullptr);
  ConstraintState s = ConstraintState::start_dynamic(c);
  const std::vector<std::uint32_t> mask = s.mask();
  for (const auto& [id, bytes] : *use.tokens) {
    if (!bytes.empty() && bytes[0] == 'a') {
      EXPECT_FALSE(bit(mask, id)) << "token " << id << " allowed";
    }
  }
  const auto b = greedy_tokens({SamplePiece(std::string("b"))}, use);
  ASSERT_TRUE(b.has_value() && b->size() == 1);
  EXPECT_TRUE(bit(mask, b->front()));
  MaskOracle oracle(c);
  auto expected = oracle.mask(s);
  ASSERT_TRUE(expected.ok()) << expected.error();
  EXPECT_EQ(mask, expected.value());
}

}  // namespace
}  // namespace kestrix
