// Key-colons of names known in advance: the text `prefix "key": ` that starts
// an object member, alone or fused with the start of the value (or with the
// whole value) so the tokenizer sees one terminal where the grammar would
// otherwise need several.
//
// When it applies: every declared property, every key of a const or enum
// object, every discriminator key; the additional and pattern key-colons
// subtract these texts, so they must be written exactly as the lexer sees
// them. Cost: linear in the key; a fused string property registers one
// pattern terminal per call (equal properties lowered twice give two).
//
// What is tricky: the key is written by the one JSON writer (the only
// spelling the grammar accepts for a known name), so a standard-mode regex
// must escape the written text, not the raw key. The prefix ", " is
// special: it becomes the item separator when literals are split and a
// plain comma-space in regex forms; any other prefix is escaped as text.
#include <string>
#include <utility>
#include <vector>

#include "kestrix/base/text.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/config.h"
#include "kestrix/json_schema/json.h"
#include "kestrix/json_schema/json_body_regex.h"
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/json_schema/string_lowering.h"

namespace kestrix::json_schema {
namespace {

constexpr std::string_view kItemPrefix = ", ";

std::string key_json_text(const std::string& key) { return write_json_string(key).value_or("\"\""); }

// Regex-escaped text of bytes read as UTF-8 (invalid sequences become U+FFFD).
std::string escaped_text(std::string_view bytes) { return regex_escape(base::utf8_lossy(bytes)); }

std::string key_colon_regex(std::string_view prefix, const std::string& key) {
  std::string out;
  if (prefix == kItemPrefix) {
    out = ", ";
  } else if (!prefix.empty()) {
    out = escaped_text(prefix);
  }
  return out + escaped_text(key_json_text(key)) + ": ";
}

std::string key_colon_text(std::string_view prefix, const std::string& key) {
  return std::string(prefix) + key_json_text(key) + ": ";
}

GrammarExpr seq_of(std::vector<GrammarExpr> items) {
  if (items.size() == 1) return std::move(items.front());
  return GrammarExpr::sequence(std::move(items));
}

bool has_fusable_value(const StringSchema& schema) {
  return schema.pattern.has_value() || recognized_string_format_body_regex_for_lowering(schema.format).has_value();
}

}  // namespace

GrammarExpr prepend_literal_prefix_to_expr(std::string prefix, GrammarExpr expr) {
  if (prefix.empty()) return expr;
  if (const auto* l = std::get_if<grammar::gx::Literal>(&expr.variant())) return lit(prefix + l->bytes);
  if (const auto* p = std::get_if<grammar::gx::Pattern>(&expr.variant())) {
    return GrammarExpr::pattern("(?:" + escaped_text(prefix) + ")(?:" + p->pattern + ")");
  }
  if (const auto* s = std::get_if<grammar::gx::Sequence>(&expr.variant())) {
    std::vector<GrammarExpr> items = s->items;
    if (items.empty()) return lit(std::move(prefix));
    if (const auto* first = std::get_if<grammar::gx::Literal>(&items.front().variant())) {
      items.front() = lit(prefix + first->bytes);
      return seq_of(std::move(items));
    }
    items.insert(items.begin(), lit(std::move(prefix)));
    return GrammarExpr::sequence(std::move(items));
  }
  if (const auto* i = std::get_if<grammar::gx::Intersect>(&expr.variant())) {
    return GrammarExpr::intersect(prepend_literal_prefix_to_expr(prefix, *i->left),
                                  prepend_literal_prefix_to_expr(prefix, *i->right));
  }
  return GrammarExpr::sequence({lit(std::move(prefix)), std::move(expr)});
}

GrammarExpr split_literal_key_colon_expr(const std::string& prefix, const std::string& key, bool merge_open,
                                         bool merge_close) {
  std::vector<GrammarExpr> parts;
  if (prefix == kItemPrefix) {
    parts.push_back(GrammarExpr::ref(std::string(kJsonItemSeparator)));
  } else if (!prefix.empty()) {
    parts.push_back(lit(prefix));
  }
  if (!merge_open) parts.push_back(GrammarExpr::ref(std::string(kJsonQuote)));
  std::string j = key_json_text(key);
  if (!merge_close) j.pop_back();
  if (!merge_open) j.erase(0, 1);
  if (!j.empty()) parts.push_back(lit(std::move(j)));
  parts.push_back(GrammarExpr::ref(std::string(merge_close ? kJsonKeySeparator : kJsonKeySuffix)));
  return seq_of(std::move(parts));
}

GrammarExpr Lowerer::lower_literal_key_colon_exact_with_prefix(const std::string& prefix, const std::string& key) {
  if (split_literal_terminals_enabled()) {
    return split_literal_key_colon_expr(prefix, key, config.literal_key_merge_open, config.literal_key_merge_close);
  }
  if (json_string_compat_mode() == JsonStringCompatMode::Compat) return lit(key_colon_text(prefix, key));
  return GrammarExpr::pattern(key_colon_regex(prefix, key));
}

GrammarExpr Lowerer::lower_literal_key_colon_with_prefix(const std::string& prefix, const std::string& key) {
  return lower_literal_key_colon_exact_with_prefix(prefix, key);
}

GrammarExpr Lowerer::lower_literal_key_colon_with_prefix_and_suffix(const std::string& prefix, const std::string& key,
                                                                    char byte) {
  if (split_literal_terminals_enabled()) {
    return GrammarExpr::sequence({lower_literal_key_colon_with_prefix(prefix, key), lit(std::string(1, byte))});
  }
  if (prefix.empty() || prefix == kItemPrefix) {
    return GrammarExpr::pattern(key_colon_regex(prefix, key) + escaped_text(std::string_view(&byte, 1)));
  }
  return GrammarExpr::sequence({lit(prefix), lower_literal_key_colon_with_prefix_and_suffix("", key, byte)});
}

GrammarExpr Lowerer::lower_literal_key_colon_with_prefix_and_json_string(const std::string& prefix,
                                                                         const std::string& key) {
  if (split_literal_terminals_enabled()) {
    return GrammarExpr::sequence(
        {lower_literal_key_colon_with_prefix(prefix, key), GrammarExpr::ref(std::string(kJsonString))});
  }
  if (prefix.empty() || prefix == kItemPrefix) {
    const std::string& ch = json_string_char_regex(json_string_compat_mode());
    return GrammarExpr::pattern(key_colon_regex(prefix, key) + "\"(?:" + ch + ")*\"");
  }
  return GrammarExpr::sequence({lit(prefix), lower_literal_key_colon_with_prefix_and_json_string("", key)});
}

GrammarExpr Lowerer::lower_literal_key_colon_with_prefix_and_literal_value(const std::string& prefix,
                                                                           const std::string& key,
                                                                           const std::string& value) {
  if (split_literal_terminals_enabled()) {
    return GrammarExpr::sequence({lower_literal_key_colon_with_prefix(prefix, key), lit(value)});
  }
  if (prefix.empty() || prefix == kItemPrefix) {
    return GrammarExpr::pattern(key_colon_regex(prefix, key) + escaped_text(value));
  }
  return GrammarExpr::sequence({lit(prefix), lower_literal_key_colon_with_prefix_and_literal_value("", key, value)});
}

SchemaResult<GrammarExpr> Lowerer::lower_literal_key_colon_with_prefix_and_string_schema(const std::string& prefix,
                                                                                         const std::string& key,
                                                                                         const StringSchema& schema) {
  auto unfused = [&](SchemaResult<GrammarExpr> value) -> SchemaResult<GrammarExpr> {
    if (!value.ok()) return base::Err{value.error()};
    return GrammarExpr::sequence({lower_literal_key_colon_with_prefix(prefix, key), std::move(value).value()});
  };
  // The anchored-prefix and complex plans lower the value as a whole; the
  // key-colon stays its own terminal in front of it.
  auto prefix_plan = anchored_prefix_any_suffix_bounded_pattern_plan(schema);
  if (!prefix_plan.ok()) return base::Err{prefix_plan.error()};
  if (prefix_plan.value().has_value()) return unfused(lower_string(schema));
  auto complex_plan = complex_anchored_pattern_plan(json_string_compat_mode(), config.split_complex_patterns, schema);
  if (!complex_plan.ok()) return base::Err{complex_plan.error()};
  if (complex_plan.value().has_value()) return unfused(lower_string(schema));

  bool fuse = has_fusable_value(schema);
  if (schema.pattern.has_value() && config.runtime_dynamic) {
    // A pattern value already shared through its partition key stays one
    // terminal; fusing the key into it would make a second copy per key.
    const JsonPatternPartitionKey wanted = JsonPatternPartitionKey::from(schema);
    for (const auto& [name, registered] : pattern_partition_keys) {
      if (registered == wanted) {
        fuse = false;
        break;
      }
    }
  }
  if (!fuse || split_literal_terminals_enabled()) return unfused(lower_string_property_value_expr(schema));

  auto value = lower_string_property_value_expr(schema);
  if (!value.ok()) return base::Err{value.error()};
  GrammarExpr fused = prepend_literal_prefix_to_expr(key_colon_text(prefix, key), std::move(value).value());
  std::string name =
      fresh_rule_name(schema.max_length.has_value() ? "json_property_string_value_bounded" : "json_property_string_value");
  add_pattern_terminal_rule_with_partition_key(name, std::move(fused), JsonPatternPartitionKey::from(schema));
  return GrammarExpr::ref(std::move(name));
}

SchemaResult<GrammarExpr> Lowerer::lower_string_property_value_expr(const StringSchema& schema) {
  auto prefix_plan = anchored_prefix_any_suffix_bounded_pattern_plan(schema);
  if (!prefix_plan.ok()) return base::Err{prefix_plan.error()};
  if (prefix_plan.value().has_value()) return lower_string(schema);
  auto complex_plan = complex_anchored_pattern_plan(json_string_compat_mode(), config.split_complex_patterns, schema);
  if (!complex_plan.ok()) return base::Err{complex_plan.error()};
  if (complex_plan.value().has_value()) return lower_string(schema);
  if (has_fusable_value(schema)) {
    TerminalClassScope scope(*this, JsonTerminalPartitionClass::Pattern);
    return lower_constrained_string_terminal_expr_with_pattern_split(schema, true);
  }
  return lower_string_expr(schema);
}

}  // namespace kestrix::json_schema
