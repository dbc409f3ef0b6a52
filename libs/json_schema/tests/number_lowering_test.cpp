// Number and integer lowering: the expression shapes, the error messages, the
// shared integer atoms of a document, and the lowered languages judged by the
// jsonschema package over a grid of number texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/grammar/lower.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/import.h"
#include "kestrix/json_schema/load.h"
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/lexer/compile/nested_group_ops.h"
#include "kestrix/lexer/compile/single_expr.h"
#include "support/grammar_matcher.h"
#include "support/pattern_match.h"
#include "support/expr_matcher.h"
#include "support/python_script.h"

namespace kestrix::json_schema {
namespace {

using grammar::GrammarExpr;
using testing::CompiledPattern;

// One loaded document with its lowerer, as the driver prepares them.
struct Fixture {
  explicit Fixture(const std::string& text, JsonStringCompatMode mode = JsonStringCompatMode::Standard)
      : doc(load_document(Json::parse(text)).value()),
        lowerer(Lowerer::new_with_name_provenance(doc, config_for(mode), false)) {
    lowerer.shared_integer_atoms = collect_shared_integer_atoms(doc);
  }
  static JsonSchemaConfig config_for(JsonStringCompatMode mode) {
    JsonSchemaConfig c;
    c.string_compat_mode = mode;
    return c;
  }
  // The number part of the keyword set at `pointer`, lowered as the type
  // dispatch does for its first number-like type.
  base::Result<GrammarExpr> lower(const Schema& node) {
    const SchemaAssertions& a = *node.as_assertions();
    NumberSchema n = a.number ? *a.number : NumberSchema{};
    if (a.types) {
      for (const SchemaType t : *a.types) {
        if (t == SchemaType::Integer) n.integer = true;
      }
    }
    return lowerer.lower_number(n);
  }
  base::Result<GrammarExpr> lower_root() { return lower(doc.root); }

  SchemaDocument doc;
  Lowerer lowerer;
};

std::string shape(const GrammarExpr& e) {
  if (const auto* p = e.as<grammar::gx::Pattern>()) return "rx:" + p->pattern;
  if (const auto* l = e.as<grammar::gx::Literal>()) return "lit:" + l->bytes;
  if (const auto* ref = e.as<grammar::gx::Ref>()) return "ref:" + ref->name;
  if (e.as<grammar::gx::LexerDfa>() != nullptr) return "dfa";
  if (const auto* c = e.as<grammar::gx::Choice>()) {
    std::string out = "choice(";
    for (std::size_t i = 0; i < c->items.size(); ++i) out += (i ? "," : "") + shape(c->items[i]);
    return out + ")";
  }
  if (const auto* x = e.as<grammar::gx::Intersect>()) return "and(" + shape(*x->left) + "," + shape(*x->right) + ")";
  return "?";
}

TEST(NumberLowering, ShapesAndMessages) {
  struct Case {
    const char* schema;
    const char* expected;  // shape, or "ERR " and the message
    JsonStringCompatMode mode = JsonStringCompatMode::Standard;
  };
  const Case cases[] = {
      {R"({"type": "number"})", "ref:JSON_NUMBER"},
      {R"({"type": "integer"})", "ref:JSON_INTEGER"},
      {R"({"type": "number", "exclusiveMinimum": 1, "maximum": 1.5})", "rx:(1\\.(0[0-9]*[1-9]|[1-4][0-9]*|5))"},
      {R"({"type": "integer", "minimum": 5, "maximum": 3})", "choice()"},
      {R"({"type": "integer", "minimum": 1, "maximum": 2, "multipleOf": 5})", "choice()"},
      {R"({"type": "integer", "minimum": 0, "maximum": 100, "multipleOf": 7})",
       "choice(lit:0,lit:7,lit:14,lit:21,lit:28,lit:35,lit:42,lit:49,lit:56,lit:63,lit:70,lit:77,lit:84,lit:91,"
       "lit:98)"},
      {R"({"type": "integer", "minimum": -3, "maximum": 3, "multipleOf": 0.5})",
       "choice(lit:-3,lit:-2,lit:-1,lit:0,lit:1,lit:2,lit:3)"},
      // Integers far below a fractional multiple are no multiples of it.
      {R"({"type": "integer", "minimum": -2, "maximum": 2, "multipleOf": 10000000000.5})", "lit:0"},
      {R"({"type": "integer", "multipleOf": 0.5})", "ERR integer multipleOf=0.5 is unsupported"},
      {R"({"type": "integer", "multipleOf": 100})", "rx:-?(0|[1-9][0-9]*00)"},
      {R"({"type": "integer", "multipleOf": 3, "minimum": 0})", "and(dfa,rx:(([0-9])|[1-9][0-9]{1,}))"},
      {R"({"type": "integer", "multipleOf": 5000})",
       "ERR integer multipleOf=5000 exceeds the exact remainder-state budget of 4096; supply finite bounds or a "
       "supported compact divisor"},
      {R"({"type": "number", "multipleOf": 0.3})",
       "ERR multipleOf=0.3 for non-integer numbers is unsupported in the simple importer"},
      {R"({"type": "number", "multipleOf": 0.5})", "rx:-?(?:0|[1-9][0-9]*)(?:\\.(?:0|5))?"},
      {R"({"type": "integer", "minimum": -10, "maximum": 10, "multipleOf": 3})",
       "choice(lit:-9,lit:-6,lit:-3,lit:0,lit:3,lit:6,lit:9)"},
      {R"({"type": "integer", "minimum": -10, "maximum": 10, "multipleOf": 3})", "choice(lit:0,lit:3,lit:6,lit:9)",
       JsonStringCompatMode::Compat},
      {R"({"type": "number", "minimum": 1.5, "exclusiveMaximum": 1.5})",
       "ERR Empty range when left equals right and not both inclusive"},
  };
  for (const Case& c : cases) {
    Fixture f(c.schema, c.mode);
    const auto e = f.lower_root();
    EXPECT_EQ(e.ok() ? shape(e.value()) : "ERR " + e.error(), c.expected) << c.schema;
  }
}

TEST(NumberLowering, CompatClampAppliesToAnyMultiple) {
  Fixture f(R"({"type": "integer", "minimum": -10, "maximum": 10, "multipleOf": 1})", JsonStringCompatMode::Compat);
  // "multipleOf": 1 still moves the lower bound to 0; the clamped range then
  // cuts across the document's atom [-10, 10] and lowers directly.
  ASSERT_EQ(f.lowerer.shared_integer_atoms.size(), 3u);
  EXPECT_EQ(f.lowerer.shared_integer_atoms[1].lower, -10);
  EXPECT_EQ(shape(f.lower_root().value()), "rx:(([0-9])|(10))");
}

TEST(NumberLowering, SharedIntegerAtomsTileTheDocument) {
  Fixture f(R"({"$defs": {"a": {"type": "integer", "minimum": 0, "maximum": 9},
                          "b": {"type": "integer", "minimum": 5, "maximum": 20},
                          "c": {"type": "integer"},
                          "d": {"type": ["integer"], "minimum": 3, "maximum": 7, "multipleOf": 2},
                          "e": {"type": ["integer", "number"], "minimum": 100}}})");
  struct Atom {
    std::optional<std::int64_t> lower, upper;
  };
  const std::vector<Atom> expected = {{std::nullopt, -1}, {0, 4}, {5, 9}, {10, 20}, {21, std::nullopt}};
  const auto& atoms = f.lowerer.shared_integer_atoms;
  ASSERT_EQ(atoms.size(), expected.size());
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    EXPECT_EQ(atoms[i].lower, expected[i].lower) << i;
    EXPECT_EQ(atoms[i].upper, expected[i].upper) << i;
    EXPECT_EQ(atoms[i].name, fmt::format("JSON_INTEGER_ATOM_{}", i));
  }
  auto def = [&](const char* name) -> const Schema& {
    for (const SchemaDefinition& d : f.doc.definitions) {
      if (d.pointer == fmt::format("#/$defs/{}", name)) return d.schema;
    }
    ADD_FAILURE() << name;
    return f.doc.root;
  };
  EXPECT_EQ(shape(f.lower(def("a")).value()), "choice(ref:JSON_INTEGER_ATOM_1,ref:JSON_INTEGER_ATOM_2)");
  EXPECT_EQ(f.lowerer.rules.size(), 5u);
  EXPECT_EQ(shape(f.lower(def("b")).value()), "choice(ref:JSON_INTEGER_ATOM_2,ref:JSON_INTEGER_ATOM_3)");
  EXPECT_EQ(shape(f.lower(def("c")).value()),
            "choice(ref:JSON_INTEGER_ATOM_0,ref:JSON_INTEGER_ATOM_1,ref:JSON_INTEGER_ATOM_2,ref:JSON_INTEGER_ATOM_3,"
            "ref:JSON_INTEGER_ATOM_4)");
  // Installed once, on the first use.
  ASSERT_EQ(f.lowerer.rules.size(), 5u);
  EXPECT_EQ(f.lowerer.rules[3].name, "JSON_INTEGER_ATOM_3");
  EXPECT_EQ(shape(f.lowerer.rules[3].expr), "rx:(2[0-0]|(1)[0-9])");
  // [3, 7] cuts across atoms 1 and 2: a direct pattern.
  NumberSchema cut_across;
  cut_across.integer = true;
  cut_across.minimum = 3;
  cut_across.maximum = 7;
  EXPECT_EQ(shape(f.lowerer.lower_number(cut_across).value()), "rx:([3-7])");
}

TEST(NumberLowering, AtomsSwitchOffAtTheSixtyFourBitEnds) {
  for (const char* doc : {R"({"type": "integer", "minimum": -1e19})",
                          R"({"type": "integer", "minimum": -9223372036854775808})",
                          R"({"type": "integer", "maximum": 9223372036854775807})"}) {
    Fixture f(doc);
    EXPECT_TRUE(f.lowerer.shared_integer_atoms.empty()) << doc;
    EXPECT_TRUE(f.lower_root().ok()) << doc;
  }
  // Past 2^64 the bound is refused rather than clamped into a wrong range.
  Fixture huge(R"({"type": "integer", "minimum": 1e300, "maximum": 1e300})");
  EXPECT_EQ(huge.lower_root().error(),
            fmt::format("integer bound 1{} is beyond the supported range of magnitude 2^64", std::string(300, '0')));
  Fixture big(R"({"type": "integer", "minimum": 1000000000000000000})");
  EXPECT_EQ(big.lowerer.shared_integer_atoms.size(), 2u);
  ASSERT_TRUE(big.lower_root().ok()) << big.lower_root().error();
}

// ---- languages against the jsonschema package ----------------------------

using testing::Matcher;

std::string milli_text(std::int64_t k) {
  const bool negative = k < 0;
  const std::int64_t mag = negative ? -k : k;
  std::string frac = fmt::format("{:03}", mag % 1000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  std::string text = std::to_string(mag / 1000);
  if (!frac.empty()) text += "." + frac;
  return (negative ? "-" : "") + text;
}

// The validator's verdict on every text for every schema, or nullopt when
// the interpreter or the package is missing.
std::optional<std::vector<std::vector<bool>>> judge(const std::vector<std::string>& schemas,
                                                    const std::vector<std::string>& texts) {
  Json request;
  request["schemas"] = Json::array();
  for (const std::string& schema : schemas) request["schemas"].push_back(Json::parse(schema));
  request["texts"] = texts;
  const auto out = testing::run_test_script(testing::test_script("jsonschema_verdicts.py"),
                                            request.dump());
  if (!out) return std::nullopt;
  std::vector<std::vector<bool>> verdicts;
  for (const Json& row : Json::parse(*out)) {
    verdicts.emplace_back();
    for (const Json& v : row) verdicts.back().push_back(v.get<bool>());
  }
  return verdicts;
}

TEST(NumberLowering, LanguagesAgreeWithJsonschema) {
  const char* schemas[] = {
      R"({"type": "number", "minimum": -1.5, "exclusiveMaximum": 2.25})",
      R"({"type": "number", "exclusiveMinimum": 1, "maximum": 1.5})",
      R"({"type": "number", "exclusiveMaximum": -0.125})",
      R"({"type": "number", "multipleOf": 0.25, "minimum": -1})",
      R"({"type": "number", "multipleOf": 10, "maximum": 100})",
      R"({"type": "number", "minimum": 5, "exclusiveMinimum": 3})",
      R"({"type": "integer", "minimum": -20, "maximum": 123})",
      R"({"type": "integer", "exclusiveMinimum": -7.5, "maximum": 1000})",
      R"({"type": "integer", "exclusiveMinimum": 3, "exclusiveMaximum": 900})",
      R"({"type": "integer", "multipleOf": 7, "minimum": -1000, "maximum": 1000})",
      R"({"type": "integer", "multipleOf": 3, "minimum": 0})",
      R"({"type": "integer", "multipleOf": 12, "maximum": 50})",
      R"({"type": "integer", "multipleOf": 100})",
      R"({"type": "integer", "minimum": -9223372036854775808, "maximum": 9223372036854775807})",
      R"({"type": "integer", "minimum": 1000000000000000000})",
      R"({"type": "integer", "maximum": -1000000000000000000})",
  };
  std::vector<std::string> texts;
  for (std::int64_t k = -3000; k <= 3000; ++k) texts.push_back(milli_text(k));
  for (std::int64_t v = -1100; v <= 1100; ++v) texts.push_back(std::to_string(v));
  for (const char* s : {"9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
                        "999999999999999999", "1000000000000000000", "10000000000000000000", "-999999999999999999",
                        "-1000000000000000000", "-1000000000000000001"}) {
    texts.emplace_back(s);
  }
  const auto verdicts = judge(std::vector<std::string>(std::begin(schemas), std::end(schemas)), texts);
  if (!verdicts) GTEST_SKIP() << "KESTRIX_TEST_PYTHON unset or jsonschema missing";
  ASSERT_EQ(verdicts->size(), std::size(schemas));
  for (std::size_t s = 0; s < std::size(schemas); ++s) {
    const char* schema = schemas[s];
    SCOPED_TRACE(schema);
    Fixture f(schema);
    const auto e = f.lower_root();
    ASSERT_TRUE(e.ok()) << e.error();
    const Matcher m(e.value(), f.lowerer.rules);
    const std::vector<bool>& valid = (*verdicts)[s];
    ASSERT_EQ(valid.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Every canonical text of a valid value is accepted, and nothing
      // invalid is: the grammar and the validator agree on the whole grid.
      EXPECT_EQ(m.matches(texts[i]), valid[i]) << texts[i];
    }
  }
}

// Whole documents through the import: dispatch, references and the shared
// atoms end up in one grammar whose sentences the validator accepts.
TEST(NumberLowering, ImportedGrammarsAgreeWithJsonschema) {
  const std::vector<std::string> schemas = {
      R"({"type": "integer", "minimum": 0, "maximum": 100, "multipleOf": 7})",
      R"({"type": "number", "minimum": -2.5, "maximum": 12.75})",
      R"({"type": ["integer", "null"], "exclusiveMinimum": -3, "maximum": 50})",
      R"({"$defs": {"small": {"type": "integer", "minimum": 0, "maximum": 9},
                    "mid": {"type": "integer", "minimum": 5, "maximum": 20}}, "$ref": "#/$defs/mid"})",
      R"({"type": "integer", "multipleOf": 4, "minimum": -40})",
      R"({"type": "number", "multipleOf": 0.5, "exclusiveMaximum": 3})",
  };
  std::vector<std::string> texts = {"null", "1e2", "-0"};
  for (std::int64_t v = -60; v <= 130; ++v) texts.push_back(std::to_string(v));
  for (std::int64_t k = -5000; k <= 15000; k += 250) {
    if (k % 1000 != 0) texts.push_back(milli_text(k));
  }
  const auto verdicts = judge(schemas, texts);
  if (!verdicts) GTEST_SKIP() << "KESTRIX_TEST_PYTHON unset or jsonschema missing";
  for (std::size_t s = 0; s < schemas.size(); ++s) {
    SCOPED_TRACE(schemas[s]);
    auto g = schema_to_named_grammar(Json::parse(schemas[s]));
    ASSERT_TRUE(g.ok()) << g.error().message;
    testing::GrammarMatcher m(g.value());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Non-canonical spellings ("-0", exponents) may be refused, but what
      // the grammar accepts must be valid.
      if (texts[i] == "-0" || texts[i] == "1e2") {
        if (m.accepts(texts[i])) {
          EXPECT_TRUE((*verdicts)[s][i]) << texts[i];
        }
        continue;
      }
      EXPECT_EQ(m.accepts(texts[i]), (*verdicts)[s][i]) << texts[i];
    }
  }
}

}  // namespace
}  // namespace kestrix::json_schema
