// The document level of the loader: the feature scan, definitions, local
// id aliases and reference targets.
//
// What it computes: a SchemaDocument whose root is the document loaded at
// "#", plus every schema a local reference may name, each keyed by the text
// such a reference uses ("#/$defs/a", "#item", "#/properties/a"). The
// lowering resolves references by looking these keys up, so the loader
// never follows a reference itself and reference cycles cannot make it loop.
//
// When it applies: once per import, after the optional oneOf coercion and
// the preflight limits; the scan runs before both, on the original document.
//
// Cost: the scan and the walks are linear in the document. A schema reached
// twice (a definition that is also a reference target, a property that is
// both inline and aliased) is loaded once per entry; entries are independent
// trees. Definitions objects of 16 or more members load on the fork-join
// pool, member by member, and are appended in member order.
//
// Tricky:
//   - "$ref" strings inside "const", "enum", "default" and "examples" are
//     data. The scan does not collect them and the definitions walk does not
//     search those values, so `{"enum": [{"$ref": "#/enum"}]}` loads instead
//     of trying to load the enum array as a schema.
//   - Member names of "properties", "$defs" and similar maps are names, not
//     keywords: a property called "const" is a schema like any other.
//   - Depth: the document is measured (iteratively) before anything else
//     recurses over it, and refused past kMaxJsonNestingDepth.

#include <chrono>
#include <unordered_set>

#include <fmt/format.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/json_schema/load.h"
#include "load_internal.h"

namespace kestrix::json_schema {

namespace {

// Keywords whose values are JSON instances, never schemas.
bool is_data_keyword(std::string_view key) {
  return key == "const" || key == "enum" || key == "default" || key == "examples";
}

// Keywords whose object value maps arbitrary names to schemas.
bool is_schema_map_keyword(std::string_view key) {
  return key == "properties" || key == "patternProperties" || key == "$defs" || key == "definitions" ||
         key == "dependentSchemas" || key == "dependencies";
}

base::Err<SchemaImportError> pass(SchemaImportError e) { return base::Err<SchemaImportError>{std::move(e)}; }

// The id text of an object: "$id", or "id" only when there is no "$id" key
// (a non-string "$id" hides "id").
const Json* id_of(const Json& object) {
  auto it = object.find("$id");
  if (it == object.end()) it = object.find("id");
  return it == object.end() ? nullptr : &*it;
}

bool is_local_id(const Json* id, bool at_root) {
  if (!id || !id->is_string()) return false;
  const auto& text = id->get_ref<const std::string&>();
  return !text.empty() && (text.front() == '#' || (at_root && text.back() == '#'));
}

}  // namespace

void scan_document_features_inner(const Json& value, bool is_root, DocumentFeatures& features) {
  enum class Position { Schema, NameMap };
  struct Frame {
    const Json* value;
    bool is_root;
    Position position;
  };
  std::vector<Frame> stack{{&value, is_root, Position::Schema}};
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    const Json& v = *f.value;
    if (v.is_array()) {
      for (auto it = v.rbegin(); it != v.rend(); ++it) stack.push_back({&*it, false, Position::Schema});
      continue;
    }
    if (!v.is_object()) continue;
    if (f.position == Position::NameMap) {
      for (auto it = v.rbegin(); it != v.rend(); ++it) stack.push_back({&*it, false, Position::Schema});
      continue;
    }
    if (v.contains("oneOf")) features.has_one_of = true;
    if (v.contains("$defs") || v.contains("definitions")) features.has_definitions = true;
    const auto ref = v.find("$ref");
    if (ref != v.end() && ref->is_string()) features.refs.insert(ref->get<std::string>());
    if (is_local_id(id_of(v), f.is_root)) features.has_local_ids = true;
    for (auto it = v.rbegin(); it != v.rend(); ++it) {
      if (is_data_keyword(it.key())) continue;
      const bool map = is_schema_map_keyword(it.key()) && it.value().is_object();
      stack.push_back({&it.value(), false, map ? Position::NameMap : Position::Schema});
    }
  }
}

std::string depth_limit_message() {
  return fmt::format("JSON nesting exceeds the depth limit of {}", kMaxJsonNestingDepth);
}

SchemaResult<void> check_document_depth(const Json& root) {
  if (json_nesting_depth(root) > kMaxJsonNestingDepth) {
    return base::Err<SchemaImportError>{SchemaImportError::at("#", depth_limit_message())};
  }
  return {};
}

namespace detail {
namespace {

SchemaResult<void> collect_definitions(const Json& value, const std::string& location,
                                       std::vector<SchemaDefinition>& out);

// One member of a definitions object: its entry, then the definitions
// nested inside it, so nested ones follow their parent directly.
SchemaResult<std::vector<SchemaDefinition>> load_definition_member(const Json& sub, std::string pointer) {
  std::vector<SchemaDefinition> group;
  auto s = load_schema_unchecked(sub, pointer);
  if (!s) return pass(std::move(s).error());
  group.push_back({pointer, std::move(s).value()});
  auto nested = collect_definitions(sub, pointer, group);
  if (!nested) return pass(std::move(nested).error());
  return group;
}

SchemaResult<void> collect_definitions(const Json& value, const std::string& location,
                                       std::vector<SchemaDefinition>& out) {
  if (!value.is_object()) return {};
  for (const std::string_view keyword : {"$defs", "definitions"}) {
    const auto defs = value.find(keyword);
    if (defs == value.end() || !defs->is_object()) continue;
    std::vector<std::pair<const std::string*, const Json*>> members;
    members.reserve(defs->size());
    for (auto it = defs->begin(); it != defs->end(); ++it) members.emplace_back(&it.key(), &it.value());
    const bool parallel = members.size() >= kParallelLoadThreshold &&
                          base::env_switch("KESTRIX_JSON_SCHEMA_PARALLEL_DEFINITIONS", true);
    auto groups = load_indexed_definition_groups(members.size(), parallel, [&](std::size_t i) {
      return load_definition_member(*members[i].second, fmt::format("{}/{}/{}", location, escape_pointer_segment(keyword),
                                                                    escape_pointer_segment(*members[i].first)));
    });
    if (!groups) return pass(std::move(groups).error());
    for (auto& group : groups.value()) {
      for (auto& d : group) out.push_back(std::move(d));
    }
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (key == "$defs" || key == "definitions" || is_data_keyword(key)) continue;
    const std::string key_location = child_location(location, key);
    if ((key == "properties" || key == "patternProperties") && it.value().is_object()) {
      for (auto m = it.value().begin(); m != it.value().end(); ++m) {
        auto r = collect_definitions(m.value(), child_location(key_location, m.key()), out);
        if (!r) return r;
      }
      continue;
    }
    auto r = collect_definitions(it.value(), key_location, out);
    if (!r) return r;
  }
  return {};
}

SchemaResult<void> collect_local_id_aliases(const Json& value, const std::string& location,
                                            std::vector<SchemaDefinition>& out) {
  if (!value.is_object()) return {};
  const Json* id = id_of(value);
  if (is_local_id(id, location == "#")) {
    auto s = load_schema_unchecked(value, location);
    if (!s) return pass(std::move(s).error());
    out.push_back({id->get<std::string>(), std::move(s).value()});
  }
  const auto walk = [&](const Json& v, const std::string& at) { return collect_local_id_aliases(v, at, out); };
  for (const std::string_view keyword : {"properties", "patternProperties", "$defs", "definitions"}) {
    const auto map = value.find(keyword);
    if (map == value.end() || !map->is_object()) continue;
    const std::string map_location = fmt::format("{}/{}", location, keyword);
    for (auto m = map->begin(); m != map->end(); ++m) {
      auto r = walk(m.value(), child_location(map_location, m.key()));
      if (!r) return r;
    }
  }
  for (const std::string_view keyword :
       {"additionalProperties", "not", "if", "then", "else", "contains", "propertyNames"}) {
    const auto v = value.find(keyword);
    if (v == value.end()) continue;
    auto r = walk(*v, fmt::format("{}/{}", location, keyword));
    if (!r) return r;
  }
  if (const auto items = value.find("items"); items != value.end()) {
    if (items->is_array()) {
      for (std::size_t i = 0; i < items->size(); ++i) {
        auto r = walk((*items)[i], fmt::format("{}/items/{}", location, i));
        if (!r) return r;
      }
    } else {
      auto r = walk(*items, fmt::format("{}/items", location));
      if (!r) return r;
    }
  }
  for (const std::string_view keyword : {"prefixItems", "anyOf", "oneOf", "allOf"}) {
    const auto list = value.find(keyword);
    if (list == value.end() || !list->is_array()) continue;
    for (std::size_t i = 0; i < list->size(); ++i) {
      auto r = walk((*list)[i], fmt::format("{}/{}/{}", location, keyword, i));
      if (!r) return r;
    }
  }
  return {};
}

}  // namespace
}  // namespace detail

SchemaResult<SchemaDocument> load_document_with_features(const Json& root, const DocumentFeatures& features) {
  using Clock = std::chrono::steady_clock;
  const bool profiling = base::env_present("KESTRIX_PROFILE_COMPILE");
  const auto ms_since = [](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  const auto start = Clock::now();

  auto depth = check_document_depth(root);
  if (!depth) return pass(std::move(depth).error());

  SchemaDocument doc;
  auto phase = Clock::now();
  if (features.has_definitions) {
    auto r = detail::collect_definitions(root, "#", doc.definitions);
    if (!r) return pass(std::move(r).error());
  }
  const double definitions_ms = ms_since(phase);

  phase = Clock::now();
  if (features.has_local_ids) {
    auto r = detail::collect_local_id_aliases(root, "#", doc.id_aliases);
    if (!r) return pass(std::move(r).error());
  }
  const double aliases_ms = ms_since(phase);

  // A reference already served by a definition or alias (or by an earlier
  // reference) needs no entry of its own. A set gives the same answer as
  // comparing against every entry, in time linear in the entries.
  phase = Clock::now();
  std::unordered_set<std::string> known;
  for (const auto& d : doc.definitions) known.insert(d.pointer);
  for (const auto& d : doc.id_aliases) known.insert(d.pointer);
  for (const std::string& r : features.refs) {
    if (r.size() < 2 || r.compare(0, 2, "#/") != 0 || known.contains(r)) continue;
    const Json* target = resolve_json_pointer(root, std::string_view(r).substr(1));
    if (!target) continue;
    auto s = detail::load_schema_unchecked(*target, r);
    if (!s) return pass(std::move(s).error());
    doc.id_aliases.push_back({r, std::move(s).value()});
    known.insert(r);
  }
  const double refs_ms = ms_since(phase);

  phase = Clock::now();
  auto root_schema = detail::load_schema_unchecked(root, "#");
  if (!root_schema) return pass(std::move(root_schema).error());
  doc.root = std::move(root_schema).value();
  const double root_ms = ms_since(phase);

  if (profiling) {
    base::DiagLine(base::diag_prefix::kProfile, "json_schema_load")
        .kv("definitions", doc.definitions.size())
        .kv("ref_targets", doc.id_aliases.size())
        .ms("definitions_ms", definitions_ms)
        .ms("aliases_ms", aliases_ms)
        .ms("refs_ms", refs_ms)
        .ms("root_ms", root_ms)
        .ms("total_ms", ms_since(start))
        .to_stderr();
  }
  return doc;
}

SchemaResult<SchemaDocument> load_document(const Json& root) {
  DocumentFeatures features;
  scan_document_features_inner(root, true, features);
  return load_document_with_features(root, features);
}

}  // namespace kestrix::json_schema
