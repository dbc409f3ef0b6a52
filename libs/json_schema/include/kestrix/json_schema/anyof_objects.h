// "anyOf" over object branches: the records the variant collectors build and
// the automaton builders read, and the small schema tests they share.
//
// An anyOf whose branches are all objects is lowered to one object body that
// remembers which branches can still match, instead of a choice of whole
// objects (which would make the parser carry every branch to the closing
// brace). Three roads exist, each declining (no expression) when its shape
// does not fit so the caller can try the next one:
//   src/anyof_discriminator.cpp   closed two-property branches tagged by a
//                                 distinct constant string first
//   src/anyof_closed.cpp          closed branches: one automaton whose states
//                                 are the cursors of the variants still alive
//   src/anyof_open_collect.cpp    open branches: collection of the variants,
//   src/anyof_open_automaton.cpp  and the automaton over them
// Methods of `Lowerer` for these roads are declared in lowerer.h; the free
// functions and records live here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <compare>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/grammar/ast.h"
#include "kestrix/json_schema/ast.h"

namespace kestrix::json_schema {

// One declared property of an object variant, in declaration order.
struct AnyOfFixedObjectItem {
  std::string name;
  // The effective value schema (the open road folds matching
  // patternProperties into it with allOf).
  Schema schema = Schema::make_true("<anyof-item>");
  // The exact-value identity of `schema` (exact_property_value_identity):
  // two items with equal identities accept the same single value, so the
  // closed road can read that member once for several variants.
  std::optional<std::string> identity;
  grammar::GrammarExpr value;
  bool required = false;
};

// One closed branch: its declared properties and nothing else.
struct AnyOfFixedObjectVariant {
  std::vector<AnyOfFixedObjectItem> items;

  // The names of the items from `position` on, up to and including the
  // first required one: an optional item may be skipped, a required one not.
  std::vector<std::string> legal_next_keys(std::size_t position) const;
};

// Where one closed variant's reading stands: the next item it may read.
// 16 bits like the automaton states it feeds; the builders decline larger
// inputs rather than wrap.
struct AnyOfFixedObjectCursor {
  std::uint16_t variant = 0;
  std::uint16_t position = 0;
  friend bool operator==(const AnyOfFixedObjectCursor&, const AnyOfFixedObjectCursor&) = default;
  friend auto operator<=>(const AnyOfFixedObjectCursor&, const AnyOfFixedObjectCursor&) = default;
};

// A state of the merged closed construction: every variant still possible
// with its cursor, and whether a member was written (the next needs ", ").
struct AnyOfFixedObjectMergedState {
  std::vector<AnyOfFixedObjectCursor> cursors;
  bool has_members = false;
  friend bool operator==(const AnyOfFixedObjectMergedState&, const AnyOfFixedObjectMergedState&) = default;
  friend auto operator<=>(const AnyOfFixedObjectMergedState&, const AnyOfFixedObjectMergedState&) = default;
};

// A state of the per-variant closed construction.
struct AnyOfFixedObjectState {
  std::uint16_t variant = 0;
  std::uint16_t position = 0;
  bool has_members = false;
  friend bool operator==(const AnyOfFixedObjectState&, const AnyOfFixedObjectState&) = default;
  friend auto operator<=>(const AnyOfFixedObjectState&, const AnyOfFixedObjectState&) = default;
};

// One open branch: declared properties first, then pattern members, then
// additional members, in that order within one object text.
struct AnyOfObjectVariant {
  std::vector<AnyOfFixedObjectItem> fixed_items;
  // One member expression per patternProperties entry: the pattern's
  // key-colon (less the declared names) followed by the lowered value.
  std::vector<grammar::GrammarExpr> pattern_pairs;
  std::vector<std::string> patterns;  // as written, in declaration order
  // A reference to "json_value" for additionalProperties absent or true,
  // nothing for false, the lowered schema otherwise.
  std::optional<grammar::GrammarExpr> additional_value;
  std::set<std::string> property_names;

  // No item at or after `position` is required.
  bool close_allowed(std::size_t position) const;
  // As AnyOfFixedObjectVariant::legal_next_keys.
  std::vector<std::string> legal_next_keys(std::size_t position) const;
};

// The result of collecting one branch: the variant and whether the branch
// leaves the instance type open (then the anyOf also admits non-objects).
struct CollectedClosedAnyOfVariant {
  AnyOfFixedObjectVariant variant;
  bool untyped = false;
};
struct CollectedOpenAnyOfVariant {
  AnyOfObjectVariant variant;
  bool untyped = false;
};

// Milliseconds spent in the three per-property steps of closed collection;
// filled only while profiling.
struct ClosedAnyOfTimings {
  double property_lower_ms = 0;
  double identity_ms = 0;
  double schema_clone_ms = 0;
};

// One branch of an ordered string discriminator: its tag and its payload
// schema (borrowed from the branch, which outlives the lowering call).
struct DiscriminatorEntry {
  std::string tag;
  const Schema* payload = nullptr;
};

// The states an anyOf automaton may explore before its road declines.
inline constexpr std::size_t kAnyOfObjectStateLimit = 4096;
// Payload count from which the discriminator lowers payloads in parallel,
// and the most chunks it splits them into.
inline constexpr std::size_t kDiscriminatorParallelPayloads = 64;
inline constexpr std::size_t kDiscriminatorMaxChunks = 4;
// Branch count from which the closed and discriminator roads profile.
inline constexpr std::size_t kAnyOfProfileMinBranches = 32;
// Reference hops a variant collector follows within one branch.
inline constexpr std::uint32_t kAnyOfMaxRefHops = 4;

// "ref:{text}" for a reference (text as written); "string:{json}" for a
// schema that pins one string (a one-member string enum, nothing else but
// an optional string-only type); nothing otherwise.
std::optional<std::string> exact_property_value_identity(const Schema& schema);

// Some member is a keyword set whose type is present and lists only
// "object" (an empty list counts), or whose own allOf passes this test.
// References are not followed.
bool all_of_has_explicit_object_only_type(const std::vector<Schema>& all_of);

// Equality of two schema trees, locations ignored; numeric bounds compare as
// numbers (NaN equals nothing).
bool schemas_structurally_equal(const Schema& a, const Schema& b);

// Some item of the first variant has, in every other variant, an item of the
// same name with an equal value (equal identities, else structurally equal
// schemas). False without variants or when the first has no items; true for
// one variant.
bool closed_any_of_variants_have_shareable_property(const std::vector<AnyOfFixedObjectVariant>& variants);

// The move of every cursor over `key` when they all can read it with one
// equal value: (that value, the cursors after it). Nothing when a cursor
// cannot read the key (only optional items may be skipped), when the values
// differ, or when fewer than two cursors would remain.
std::optional<std::pair<grammar::GrammarExpr, std::vector<AnyOfFixedObjectCursor>>> shared_closed_any_of_key_transition(
    const std::vector<AnyOfFixedObjectVariant>& variants, const std::vector<AnyOfFixedObjectCursor>& cursors,
    const std::string& key);

// The string of a keyword set whose enum has exactly one member, a string
// (other keywords are not looked at); nothing otherwise.
std::optional<std::string> singleton_string_enum_value(const Schema& schema);

// The string of a plain string tag: type exactly string, a one-string enum,
// no const, no object, array or number keywords, no not, no combinators,
// and no string keyword that narrows (maxLength, minLength > 0, pattern,
// format). Nothing otherwise.
std::optional<std::string> plain_singleton_string_enum_value(const Schema& schema);

// The schema is a reference or has one anywhere below it.
bool schema_contains_any_ref(const Schema& schema);

}  // namespace kestrix::json_schema
