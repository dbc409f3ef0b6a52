// The source readers of the import front door as function values, and the
// JSON Schema transform.
//
// Each reader wraps one grammar-library reader and turns its message into a
// GrammarParse error, unchanged. The JSON Schema readers parse the text
// themselves (object key order kept, as the lowered grammars emit members in
// document order) and then run one of the schema conversions. The JSON
// parser is iterative, and the schema conversion checks nesting before it
// recurses, so deep documents fail cleanly.
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "import/phase.h"
#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/grammar/import/ebnf.h"
#include "kestrix/grammar/import/kest.h"
#include "kestrix/grammar/import/lark_normalize.h"
#include "kestrix/import/front_door.h"
#include "kestrix/json_schema/finish.h"
#include "kestrix/json_schema/import.h"
#include "kestrix/json_schema/json.h"

namespace kestrix::import {
namespace {

base::Fallible<grammar::NamedGrammar> as_grammar_parse(base::Result<grammar::NamedGrammar> read) {
  if (!read.ok()) return base::Err{base::Error::grammar_parse(read.error())};
  return std::move(read).value();
}

enum class SchemaConversion { Static, Dynamic, DynamicVocabPartition };

// The JSON text parse as its own phase; on failure no end line is written.
base::Fallible<json_schema::Json> parse_json_text(std::string_view source, bool phase_lines) {
  detail::ImportPhase phase(phase_lines, "json_text_parse");
  try {
    json_schema::Json value = json_schema::parse_json_keeping_order(source);
    phase.end();
    return value;
  } catch (const nlohmann::json::exception& e) {
    return base::Err{base::Error::grammar_parse(fmt::format("invalid JSON: {}", e.what()))};
  }
}

base::Fallible<grammar::NamedGrammar> read_json_schema(std::string_view source, SchemaConversion conversion) {
  // Only the static reader writes the json_parse_top line.
  const bool top = conversion == SchemaConversion::Static && base::env_present("KESTRIX_PROFILE_DYNAMIC_TOP");
  const bool phase_lines = detail::import_phase_lines_enabled();
  const auto parse_start = std::chrono::steady_clock::now();
  auto value = parse_json_text(source, phase_lines);
  if (!value.ok()) return base::Err{value.error()};
  const double parse_ms = top ? detail::elapsed_ms(parse_start) : 0.0;
  const auto convert_start = std::chrono::steady_clock::now();

  detail::ImportPhase phase(phase_lines, "schema_to_named_grammar");
  auto converted = [&] {
    switch (conversion) {
      case SchemaConversion::Dynamic:
        return json_schema::schema_to_named_grammar_for_runtime_dynamic(*value, false);
      case SchemaConversion::DynamicVocabPartition:
        return json_schema::schema_to_named_grammar_for_runtime_dynamic(*value, true);
      case SchemaConversion::Static:
        break;
    }
    return json_schema::schema_to_named_grammar(*value);
  }();
  phase.end();
  if (top) {
    base::DiagLine(base::diag_prefix::kProfile, "json_parse_top")
        .ms("json_parse_ms", parse_ms)
        .ms("schema_to_named_ms", detail::elapsed_ms(convert_start))
        .to_stderr();
  }
  if (!converted.ok()) return base::Err{base::Error::grammar_parse(converted.error().message)};
  return std::move(converted).value();
}

}  // namespace

base::Fallible<grammar::NamedGrammar> parse_ebnf_to_named(std::string_view source) {
  return as_grammar_parse(grammar::ebnf::parse_ebnf_to_named(source));
}

base::Fallible<grammar::NamedGrammar> parse_lark_to_named(std::string_view source) {
  return as_grammar_parse(grammar::lark::parse_lark_to_named(source));
}

base::Fallible<grammar::NamedGrammar> parse_kest_to_named(std::string_view source) {
  return as_grammar_parse(grammar::kest::from_kest(source));
}

base::Fallible<grammar::NamedGrammar> parse_json_schema_to_named(std::string_view source) {
  return read_json_schema(source, SchemaConversion::Static);
}

base::Fallible<grammar::NamedGrammar> parse_json_schema_to_named_dynamic(std::string_view source) {
  return read_json_schema(source, SchemaConversion::Dynamic);
}

base::Fallible<grammar::NamedGrammar> parse_json_schema_to_named_dynamic_vocab_partition(std::string_view source) {
  return read_json_schema(source, SchemaConversion::DynamicVocabPartition);
}

base::Fallible<void> prepare_json_schema_named(grammar::NamedGrammar& grammar) {
  auto prepared = json_schema::prepare_named_grammar(grammar);
  if (!prepared.ok()) return base::Err{base::Error::grammar_parse(prepared.error().message())};
  return {};
}

}  // namespace kestrix::import
