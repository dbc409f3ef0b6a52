// Helpers of the anyOf/oneOf end-to-end tests: import a schema text with a
// chosen configuration, match documents against the whole grammar, and send
// texts sampled from the grammars to the jsonschema package for validation.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrix/json_schema/config.h"
#include "kestrix/json_schema/import.h"
#include "kestrix/json_schema/json.h"
#include "env_guard.h"
#include "grammar_matcher.h"
#include "grammar_sampler.h"
#include "python_script.h"

namespace kestrix::json_schema::testing {

struct ImportOptions {
  bool coerce_one_of = true;
  JsonStringCompatMode mode = JsonStringCompatMode::Standard;
};

// The string mode is fixed per thread on its first read and the builtin
// rules follow the thread's mode, so the compatibility mode is imported on a
// fresh thread started with the mode's environment.
inline SchemaResult<grammar::NamedGrammar> import_schema(const std::string& schema, ImportOptions options = {}) {
  JsonSchemaConfig config;
  config.coerce_one_of_to_any_of = options.coerce_one_of;
  config.string_compat_mode = options.mode;
  if (options.mode == JsonStringCompatMode::Standard) {
    return schema_to_named_grammar_with_config(Json::parse(schema), config);
  }
  ScopedEnv env("KESTRIX_JSON_STRING_COMPAT", "1");
  std::optional<SchemaResult<grammar::NamedGrammar>> out;
  std::thread([&] { out.emplace(schema_to_named_grammar_with_config(Json::parse(schema), config)); }).join();
  return std::move(*out);
}

// Whether a Python interpreter with the jsonschema package is at hand.
inline bool jsonschema_available() {
  const auto p = test_python();
  if (!p) return false;
  return std::system((shell_quote(*p) + " -c 'import jsonschema' >/dev/null 2>&1").c_str()) == 0;
}

// Samples `count` texts from each grammar and checks every one against its
// schema; each failure names the schema and the text.
inline void expect_sampled_texts_validate(const std::vector<std::pair<std::string, grammar::NamedGrammar>>& cases,
                                          int count = 20, std::uint32_t seed = 41) {
  std::string request;
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& [schema, named] : cases) {
    GrammarSampler sampler(named.rules, seed);
    ASSERT_TRUE(sampler.ok()) << schema;
    std::set<std::string> texts;
    for (int i = 0; i < count; ++i) {
      auto text = sampler.sample(grammar::GrammarExpr::ref(named.start));
      ASSERT_TRUE(text.has_value()) << "no sentence sampled for " << schema;
      texts.insert(*text);
    }
    nlohmann::ordered_json line;
    line["schema"] = nlohmann::ordered_json::parse(schema);
    line["texts"] = nlohmann::ordered_json::array();
    for (const std::string& text : texts) {
      line["texts"].push_back(text);
      sent.emplace_back(schema, text);
    }
    request += line.dump() + "\n";
  }
  const std::string out = run_test_script(test_script("jsonschema_check.py"), request).value_or("");
  std::istringstream lines(out);
  std::size_t i = 0;
  for (std::string verdict; std::getline(lines, verdict); ++i) {
    ASSERT_LT(i, sent.size());
    EXPECT_EQ(verdict, "ok") << sent[i].first << "\n  text: " << sent[i].second;
  }
  EXPECT_EQ(i, sent.size());
}

}  // namespace kestrix::json_schema::testing
