#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kestrix/json_schema/load.h"

namespace kestrix::json_schema {
namespace {

SchemaDocument load_doc(const std::string& text) {
  auto r = load_document(Json::parse(text));
  if (!r) {
    ADD_FAILURE() << text << ": " << r.error().message;
    return {};
  }
  return std::move(r).value();
}

std::vector<std::string> pointers(const std::vector<SchemaDefinition>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.pointer + " @ " + d.schema.location);
  return out;
}

using Strings = std::vector<std::string>;

TEST(FeatureScan, FindsWhatTheDocumentUses) {
  struct Case {
    const char* doc;
    DocumentFeatures expected;
  };
  const Case cases[] = {
      {R"({"type": "string"})", {}},
      {R"({"anyOf": [{"oneOf": []}]})", {{}, true, false, false}},
      {R"({"properties": {"a": {"definitions": 1}}})", {{}, false, true, false}},
      {R"({"items": {"$ref": "#/x"}, "not": {"$ref": 7}})", {{"#/x"}, false, false, false}},
      {R"({"properties": {"p": {"$id": "#item"}}})", {{}, false, false, true}},
      {R"({"$id": "schema.json#"})", {{}, false, false, true}},
      {R"({"properties": {"p": {"$id": "schema.json#"}}})", {}},
      {R"({"$id": "schema.json"})", {}},
      {R"({"$id": 5, "id": "#a"})", {}},
      {R"({"id": "#a"})", {{}, false, false, true}},
      // Data is data: nothing inside these values is a reference or a flag.
      {R"({"enum": [{"$ref": "#/enum"}], "const": {"oneOf": 1}, "default": {"$defs": {}},
          "examples": [{"$id": "#x"}]})",
       {}},
      // Names in maps are not keywords, and their values are schemas.
      {R"({"properties": {"const": {"$ref": "#/$defs/c"}, "$ref": {"type": "string"}}})",
       {{"#/$defs/c"}, false, false, false}},
  };
  for (const auto& c : cases) {
    DocumentFeatures f;
    scan_document_features_inner(Json::parse(c.doc), true, f);
    EXPECT_EQ(f, c.expected) << c.doc;
  }
}

TEST(DocumentLoad, NothingToCollect) {
  const SchemaDocument d = load_doc(R"({"type": "object", "properties": {"a": {"type": "string"}}})");
  EXPECT_TRUE(d.definitions.empty());
  EXPECT_TRUE(d.id_aliases.empty());
  EXPECT_EQ(d.root.location, "#");
}

TEST(DocumentLoad, DefinitionsInWalkOrder) {
  const SchemaDocument d = load_doc(R"({
    "$defs": {"a": {"$defs": {"b": true}}, "x/y~z": false},
    "definitions": {"old": {}},
    "anyOf": [{"$defs": {"hidden": true}}],
    "items": {"$defs": {"i": true}},
    "properties": {"p": {"$defs": {"q": true}}},
    "const": {"$defs": {"data": true}},
    "default": {"$defs": {"data": true}}})");
  EXPECT_EQ(pointers(d.definitions),
            (Strings{"#/$defs/a @ #/$defs/a", "#/$defs/a/$defs/b @ #/$defs/a/$defs/b",
                     "#/$defs/x~1y~0z @ #/$defs/x~1y~0z", "#/definitions/old @ #/definitions/old",
                     "#/items/$defs/i @ #/items/$defs/i", "#/properties/p/$defs/q @ #/properties/p/$defs/q"}));
}

TEST(DocumentLoad, AliasesAndReferenceTargets) {
  const SchemaDocument d = load_doc(R"({
    "$id": "root.json#",
    "properties": {
      "name": {"$id": "#item", "type": "string"},
      "dup": {"$id": "#item"},
      "other": {"$id": "other.json#", "type": "null"},
      "a": {"type": "integer"},
      "r": {"$ref": "#/properties/a"},
      "s": {"$ref": "#/$defs/d"},
      "t": {"$ref": "#/nope"},
      "u": {"$ref": "other.json#/x"},
      "v": {"$ref": "#item"}
    },
    "$defs": {"d": {"id": "#dee"}}})");
  EXPECT_EQ(pointers(d.definitions), (Strings{"#/$defs/d @ #/$defs/d"}));
  // Aliases in walk order (root first, then properties, then $defs), then
  // the reference targets nobody serves yet, in sorted order.
  EXPECT_EQ(pointers(d.id_aliases), (Strings{"root.json# @ #", "#item @ #/properties/name", "#item @ #/properties/dup", "#dee @ #/$defs/d",
                                              "#/properties/a @ #/properties/a"}));
}

TEST(DocumentLoad, ReferenceTargetsMustBeSchemas) {
  const auto r = load_document(Json::parse(R"({"properties": {"a": {"type": "integer"}, "w": {"$ref": "#/properties/a/type"}}})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "#/properties/a/type: schema must be a boolean or object");
}

TEST(DocumentLoad, ReferencesInsideDataAreNotLoaded) {
  for (const char* text : {R"({"enum": [{"$ref": "#/enum"}]})", R"({"const": {"$ref": "#/const"}})",
                           R"({"type": "object", "default": {"$ref": "#/default"}})"}) {
    const auto r = load_document(Json::parse(text));
    ASSERT_TRUE(r) << text << ": " << r.error().message;
    EXPECT_TRUE(r.value().id_aliases.empty());
  }
}

TEST(DocumentLoad, FailuresStopTheLoadBeforeTheRoot) {
  struct Case {
    const char* doc;
    const char* message;
  };
  const Case cases[] = {
      {R"({"$defs": {"a": {"properties": {"b": 1}}}})", "#/$defs/a/properties/b: schema must be a boolean or object"},
      {R"({"properties": {"p": {"$id": "#p", "type": 3}}})", "#/properties/p: type must be a string or string array"},
      {R"({"$defs": {"a": {"minimum": "x"}}, "type": 7})", "#/$defs/a: minimum must be a number"},
  };
  for (const auto& c : cases) {
    const auto r = load_document(Json::parse(c.doc));
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(r.error().message, c.message);
  }
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string many_definitions(int n, int bad = -1) {
  std::string text = R"({"$defs": {)";
  for (int i = 0; i < n; ++i) {
    text += std::string(i ? ", " : "") + "\"d" + std::to_string(i) + "\": ";
    if (i == bad) {
      text += "1";
    } else {
      text += R"({"minLength": )" + std::to_string(i) + R"(, "$defs": {"inner": {"const": )" + std::to_string(i) + "}}}";
    }
  }
  return text + "}}";
}

TEST(DocumentLoad, ParallelDefinitionsGiveTheSequentialResult) {
  for (const int n : {15, 16, 40}) {
    const Json doc = Json::parse(many_definitions(n));
    std::optional<SchemaDocument> reference;
    for (const char* setting : {static_cast<const char*>(nullptr), "true", "  OFF  ", "0"}) {
      ScopedEnv env("KESTRIX_JSON_SCHEMA_PARALLEL_DEFINITIONS", setting);
      auto r = load_document(doc);
      ASSERT_TRUE(r) << r.error().message;
      ASSERT_EQ(r.value().definitions.size(), static_cast<std::size_t>(2 * n));
      EXPECT_EQ(r.value().definitions[1].pointer, "#/$defs/d0/$defs/inner");
      if (!reference) {
        reference = std::move(r).value();
      } else {
        EXPECT_EQ(r.value(), *reference);
      }
    }
  }
  const Json bad = Json::parse(many_definitions(40, 21));
  for (int round = 0; round < 3; ++round) {
    const auto r = load_document(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "#/$defs/d21: schema must be a boolean or object");
  }
}

TEST(DocumentLoad, ProfileLine) {
  ScopedEnv env("KESTRIX_PROFILE_COMPILE", "");
  testing::internal::CaptureStderr();
  const auto r = load_document(Json::parse(R"({"type": "null"})"));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(err.rfind("[kestrix/profile][json_schema_load] definitions=0 ref_targets=0 definitions_ms=", 0), 0u) << err;
  for (const char* key : {" aliases_ms=", " refs_ms=", " root_ms=", " total_ms="}) {
    EXPECT_NE(err.find(key), std::string::npos) << err;
  }
  EXPECT_EQ(err.back(), '\n');
}

TEST(DocumentLoad, DeepNestingIsRefusedNotACrash) {
  struct Case {
    std::string doc;
    const char* message;
  };
  const auto nest = [](const char* open, const char* close, std::size_t n, const char* core) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += open;
    s += core;
    for (std::size_t i = 0; i < n; ++i) s += close;
    return s;
  };
  const Case cases[] = {
      {nest(R"({"not": )", "}", 100000, "true"), "#: JSON nesting exceeds the depth limit of 256"},
      {nest(R"({"items": )", "}", 300, "{}"), "#: JSON nesting exceeds the depth limit of 256"},
      {R"({"const": )" + nest("[", "]", 50000, "1") + "}", "#: JSON nesting exceeds the depth limit of 256"},
      {R"({"anyOf": [)" + nest(R"({"anyOf": [)", "]}", 150, "true") + "]}",
       "#: JSON nesting exceeds the depth limit of 256"},
  };
  for (const auto& c : cases) {
    const Json doc = Json::parse(c.doc);
    DocumentFeatures f;
    scan_document_features_inner(doc, true, f);  // iterative: any depth is fine
    const auto r = load_document_with_features(doc, f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    const auto single = load_schema_at(doc, "#/x");
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().message, "#/x: JSON nesting exceeds the depth limit of 256");
  }
  // Just inside the limit loads (one level of the limit is the root object).
  const auto fits = load_document(Json::parse(nest(R"({"not": )", "}", 255, "{}")));
  ASSERT_TRUE(fits) << fits.error().message;
  // Deep schemas inside a long schema array load on pool threads, whose
  // stacks are smaller than the main thread's.
  std::string wide = R"({"anyOf": [)";
  for (int i = 0; i < 16; ++i) wide += std::string(i ? ", " : "") + nest(R"({"not": )", "}", 253, "{}");
  wide += "]}";
  const auto parallel = load_document(Json::parse(wide));
  ASSERT_TRUE(parallel) << parallel.error().message;
  EXPECT_EQ(parallel.value().root.as_assertions()->any_of.size(), 16u);
}

}  // namespace
}  // namespace kestrix::json_schema
