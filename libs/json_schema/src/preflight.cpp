// Preflight of a raw schema document: depth, size, and the order of checks.
//
// Every walk here uses an explicit stack, so even a document deeper than the
// depth limit is measured without recursion. Counting allocates only the
// stack; counters saturate, so any document can be counted.
#include "kestrix/json_schema/preflight.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kestrix/base/env.h"
#include "kestrix/base/text.h"
#include "kestrix/json_schema/limits.h"
#include "kestrix/json_schema/load.h"

namespace kestrix::json_schema {
namespace {

constexpr std::string_view kMaxNodesVar = "KESTRIX_JSON_SCHEMA_MAX_NODES";
constexpr std::string_view kAllowLargeVar = "KESTRIX_JSON_SCHEMA_ALLOW_LARGE";

void add(std::uint64_t& counter, std::uint64_t n) { counter = counter + n < counter ? UINT64_MAX : counter + n; }

}  // namespace

SchemaResult<void> check_schema_depth(const Json& document) { return check_document_depth(document); }

void collect_metrics(const Json& value, SchemaSizeMetrics& m) {
  std::vector<const Json*> stack{&value};
  while (!stack.empty()) {
    const Json* v = stack.back();
    stack.pop_back();
    add(m.nodes, 1);
    if (v->is_array()) {
      add(m.arrays, 1);
      for (const auto& e : *v) stack.push_back(&e);
    } else if (v->is_object()) {
      add(m.objects, 1);
      for (const auto& [key, member] : v->items()) {
        if (key == "definitions" || key == "$defs") {
          if (member.is_object()) add(m.definitions, member.size());
        } else if (key == "anyOf" || key == "oneOf" || key == "allOf") {
          if (member.is_array()) {
            add(key == "anyOf" ? m.any_of_branches : key == "oneOf" ? m.one_of_branches : m.all_of_branches,
                member.size());
          }
        } else if (key == "$ref") {
          add(m.refs, 1);
        }
        stack.push_back(&member);
      }
    }
  }
}

SchemaResult<std::uint64_t> parse_max_nodes_limit(std::string_view text) {
  const std::string_view t = base::trim_unicode_whitespace(text);
  if (t.empty()) return kDefaultMaxSchemaNodes;
  // parse_u64 takes exactly: optional "+", then digits, no overflow.
  auto n = base::parse_u64(t);
  if (!n || *n == 0)
    return schema_err(
        fmt::format("{} must be a positive integer node limit, got {}", kMaxNodesVar, base::quote_debug(text)));
  return *n;
}

SchemaResult<void> check_schema_size(const Json& document) {
  if (base::env_flag_enabled(kAllowLargeVar)) return {};
  std::uint64_t limit = kDefaultMaxSchemaNodes;
  if (auto v = base::env_get(kMaxNodesVar)) {
    auto parsed = parse_max_nodes_limit(*v);
    if (!parsed.ok()) return base::Err<SchemaImportError>{std::move(parsed).error()};
    limit = parsed.value();
  }
  SchemaSizeMetrics m;
  collect_metrics(document, m);
  if (m.nodes <= limit) return {};
  return schema_err(fmt::format(
      "schema too large: nodes={} limit={} objects={} arrays={} refs={} definitions={} anyOf_branches={} "
      "oneOf_branches={} allOf_branches={}. Set {}=1 to bypass or raise {}.",
      m.nodes, limit, m.objects, m.arrays, m.refs, m.definitions, m.any_of_branches, m.one_of_branches,
      m.all_of_branches, kAllowLargeVar, kMaxNodesVar));
}

bool contains_kubernetes_schema_props_pattern_overlap(const Json& value) {
  std::vector<const Json*> stack{&value};
  while (!stack.empty()) {
    const Json* v = stack.back();
    stack.pop_back();
    if (v->is_object()) {
      auto pp = v->find("patternProperties");
      if (pp != v->end() && pp->is_object() && pp->contains("additionalProperties") && pp->contains("type"))
        return true;
    }
    if (v->is_object() || v->is_array()) {
      for (const auto& child : *v) stack.push_back(&child);
    }
  }
  return false;
}

SchemaResult<void> preflight_schema(const Json& document, JsonStringCompatMode mode) {
  if (auto r = check_schema_depth(document); !r.ok()) return r;
  if (auto r = check_schema_size(document); !r.ok()) return r;
  if (mode == JsonStringCompatMode::Compat && !contains_kubernetes_schema_props_pattern_overlap(document))
    return walk_schema_for_pattern_properties(document);
  return {};
}

}  // namespace kestrix::json_schema
