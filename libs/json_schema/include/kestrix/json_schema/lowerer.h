// The lowering state: one mutable record per document lowering that owns the
// grammar under construction, its rule namespace, the document context and
// the caches every lowering keeps between calls. Every lowering of a schema
// node (references, literals, arrays, numbers, strings, objects and
// combinators) is a method of `Lowerer` that appends rules here and returns
// the expression that stands for the node.
//
// Which source file defines which group of methods (one algorithm per file):
//   src/lowerer.cpp            state, fresh names, registration, partition
//                              class scopes, provenance, isolated fragment
//                              lowerers and their merge
//   src/builtins.cpp           install_json_builtins, item_separator_expr and
//                              the constructors of builtins.h
//   src/lower_schema.cpp       lower_schema dispatch, the structural memo and
//                              recursion guard, lower_for_type, value wrapping
//   src/lower_ref.cpp          local references
//   src/lower_document.cpp     the driver and Lowerer::new_with_name_provenance
//   src/lower_finish.cpp       finish_with_early_rule_pruning, pruning
//   src/lexer_partition_classes.cpp   build_json_lexer_partition_classes
//   src/single_byte_hazards.cpp       repeated single-byte terminal warnings
//   src/number.cpp             lower_number, lower_integer, shared integer
//                              atoms (numbers)
//   src/literal_satisfaction.cpp      json_literal_satisfies_* (numbers)
//   src/expr_measures.cpp      byte-length measures, match-end probing
//   src/terminal_simplify.cpp  simplify_terminal_expr, direct_terminal_ref
//   src/string_enum_terminals.cpp     large and factored string-enum terminals
//   src/raw_regex_hoist.cpp    raw-regex hoisting out of automaton symbols
//   src/document_scans.cpp     pattern-key counts, shared exclusions
//   src/array.cpp              lower_array and its terminals
//   src/array_string_items.cpp   the string item expressions of arrays
//   src/json_literal.cpp       lower_json_literal
//   src/pattern_reemit.cpp, src/class_reemit.cpp   pattern trees and
//                              classes re-emitted over the JSON string body
//   src/lower_string.cpp       lower_string: the road of a string schema
//   src/string_length_runs.cpp chunked length runs (pattern-free strings)
//   src/string_formats.cpp     formats, literal strings, literal characters
//   src/constrained_string_terminal.cpp  pattern ∩ length ∩ format terminal
//   src/lower_string_plans.cpp anchored-prefix, complex and unanchored roads
//   src/pattern_splitting.cpp  the split plans
//   src/string_pattern_split.cpp   branch parts and split terminals
//   src/anyof_closed.cpp, src/anyof_discriminator.cpp,
//   src/anyof_open_collect.cpp, src/anyof_open_automaton.cpp   anyOf over
//                              object variants (records in anyof_objects.h)
//   src/object_driver.cpp      lower_object_internal: the body form of an
//                              object; src/object_items.cpp (property items),
//                              src/object_dependencies.cpp,
//                              src/object_pattern_pairs.cpp,
//                              src/object_required.cpp
//   src/lower_combinators_stub.cpp   combinator lowerings
//                              (only the cases the builtins cover exactly)
// Files marked as placeholders inside hold the least behaviour that keeps
// the library linking until their owners replace them.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrix/base/result.h"
#include "kestrix/grammar/ast.h"
#include "kestrix/json_schema/anyof_objects.h"
#include "kestrix/json_schema/ast.h"
#include "kestrix/json_schema/config.h"
#include "kestrix/json_schema/error.h"
#include "kestrix/json_schema/json.h"
#include "kestrix/json_schema/literal_satisfaction.h"
#include "kestrix/json_schema/object_items.h"
#include "kestrix/json_schema/string_checks.h"
#include "kestrix/json_schema/partitions.h"
#include "kestrix/json_schema/pattern_splitting.h"
#include "kestrix/json_schema/pattern_tree.h"
#include "kestrix/json_schema/string_pattern_split.h"
#include "kestrix/lexer/automata/lexer/expr.h"

namespace kestrix::grammar {
class ExprNfaBuilder;
}  // namespace kestrix::grammar

namespace kestrix::json_schema {

// One lowered declared property (object_items.h).
struct ObjectItem;

using grammar::GrammarExpr;
using grammar::NamedRule;

// The string keywords of a string-pattern terminal. Terminals with equal keys
// belong to one pattern family and are built into one lexer partition.
// Ordered field by field; an absent value orders before a present one.
struct JsonPatternPartitionKey {
  std::uint64_t min_length = 0;
  std::optional<std::uint64_t> max_length;
  std::optional<std::string> pattern;
  std::optional<std::string> format;

  static JsonPatternPartitionKey from(const StringSchema& string);

  friend bool operator==(const JsonPatternPartitionKey&, const JsonPatternPartitionKey&) = default;
  friend std::strong_ordering operator<=>(const JsonPatternPartitionKey&, const JsonPatternPartitionKey&) = default;
};

// Collects the property-name provenance of one document lowering. Shared by
// a lowerer and its fragment lowerers, so every access holds `mutex`.
struct JsonNameProvenanceBuilder {
  std::mutex mutex;
  std::vector<JsonNamePredicateProvenance> predicates;  // position = id
  std::map<std::string, JsonNameRuleProvenance> rule_provenance;
  std::map<JsonNamePredicateProvenance, std::uint32_t> predicate_ids;
};

struct FixedObjectShapeProfile {
  std::uint64_t calls = 0;
  double symbols_ms = 0;
  double graph_ms = 0;
  double detmin_ms = 0;
  double total_ms = 0;
};

struct FixedObjectProfile {
  std::uint64_t calls = 0;
  std::uint64_t total_items = 0;
  std::uint64_t template_hits = 0;
  std::uint64_t template_misses = 0;
  std::map<std::pair<std::uint64_t, std::uint64_t>, FixedObjectShapeProfile> shapes;
};

// What two closed fixed objects must share to share one automaton: the
// required flag of each item (1 = required, item order) and, per item, five
// symbol labels (key and value written first; separator, key and value
// written after other members), labels numbered by first use of each
// distinct symbol. Equal keys give automata that differ only in their
// symbol lists.
struct FixedObjectTemplateKey {
  std::vector<std::uint8_t> required;
  std::vector<std::int32_t> labels;
  friend bool operator==(const FixedObjectTemplateKey&, const FixedObjectTemplateKey&) = default;
  friend std::strong_ordering operator<=>(const FixedObjectTemplateKey&, const FixedObjectTemplateKey&) = default;
};

// One piece of the integer line shared by every plain integer range of a
// document. Bounds inclusive; absent means unbounded on that side. The name
// is "JSON_INTEGER_ATOM_" and the atom's index.
struct SharedIntegerAtom {
  std::optional<std::int64_t> lower;
  std::optional<std::int64_t> upper;
  std::string name;
  friend bool operator==(const SharedIntegerAtom&, const SharedIntegerAtom&) = default;
};

// Whether a node is the value schema of "additionalProperties": the object
// lowering treats those differently, so they never share a memo entry with
// the same schema elsewhere.
enum class SchemaPositionKind : std::uint32_t { Ordinary = 0, AdditionalPropertiesValue = 1 };

// What makes two lowerings of an assertion node interchangeable: the node
// with its locations made relative to itself (so equal subschemas at
// different places compare equal), the terminal class in force, the
// position, and the references being expanded by variant collection.
struct StructuralSchemaCacheKey {
  Schema schema;
  JsonTerminalPartitionClass terminal_class = JsonTerminalPartitionClass::Other;
  SchemaPositionKind position = SchemaPositionKind::Ordinary;
  std::vector<std::string> active_ref_expansions;

  friend bool operator==(const StructuralSchemaCacheKey&, const StructuralSchemaCacheKey&) = default;
};
// The record the memo hashes: the schema's record, then the class and the
// position as u32, then the expansion list (u64 count, u64-length texts).
std::vector<std::uint8_t> structural_key_record(const StructuralSchemaCacheKey& key);
// The 64-bit multiply-rotate word hash of `bytes` from a zero state.
std::uint64_t structural_key_hash(const std::vector<std::uint8_t>& bytes);

struct StructuralSchemaCacheEntry {
  StructuralSchemaCacheKey key;
  GrammarExpr expr;
};

struct ActiveLoweringFrame {
  StructuralSchemaCacheKey key;
  std::uint64_t hash = 0;
  std::size_t ref_rule_count = 0;
  // The node's own location (the key holds it made relative), for messages
  // of lowerings that are handed only a keyword part.
  std::string location;
};

// Defined by the string lowering: a compiled "patternProperties" regex and
// the lowered key-colon form of one. Held through shared pointers so the
// caches can be declared before their owners land.
struct CompiledPropertyPattern;
// The key-colon regex of one pattern: a quote, the JSON string bodies whose
// decoded names the pattern accepts, a quote, ": ". The anchoring flags are
// false when the pattern was lowered whole; `role` is the string role.
struct PatternKeyColonLowered {
  std::string regex;
  bool all_start_anchored = false;
  bool all_end_anchored = false;
  std::uint8_t role = 1;
};
// Uncached, whole-pattern lowering (src/key_colon_pattern.cpp).
SchemaResult<PatternKeyColonLowered> pattern_key_colon_lowered(std::string_view pattern);

// A map guarded by its own mutex, shared between a lowerer and its fragment
// lowerers (which may run on several threads at once).
template <class V>
struct SharedPatternCache {
  std::mutex mutex;
  std::unordered_map<std::string, base::Result<std::shared_ptr<const V>, std::string>> entries;
};

// The pairs of schema nodes a subsumption test is comparing right now, keyed
// by node address rather than by location text: synthetic locations such as
// "<combinator-siblings>" are shared by unrelated nodes, and a collision there
// would assume a pair subsumed that was never compared.
using SchemaSubsumptionVisited = std::set<std::pair<const Schema*, const Schema*>>;

class Lowerer {
 public:
  // ---- state (field table of the lowering state) -------------------------
  std::vector<NamedRule> rules;
  std::set<std::string> used_rule_names;
  std::uint64_t next_rule_number = 0;
  std::map<std::string, JsonTerminalPartitionClass> terminal_classes;
  JsonTerminalPartitionClass current_terminal_class = JsonTerminalPartitionClass::Other;
  std::map<std::string, JsonPatternPartitionKey> pattern_partition_keys;
  std::set<JsonPatternPartitionKey> shared_pattern_partition_keys;
  JsonSchemaConfig config;
  // Borrowed: the document outlives the lowering, and the targets point into
  // it (never copied).
  const SchemaDocument* document = nullptr;
  std::map<std::string, const Schema*> ref_targets;
  std::map<std::string, std::string> ref_rules;
  std::set<std::string> active_ref_expansions;
  std::unordered_map<std::uint64_t, std::vector<StructuralSchemaCacheEntry>> structural_memo;
  std::vector<ActiveLoweringFrame> active_frames;
  bool structural_memo_enabled = true;
  std::uint64_t memo_hits = 0;
  std::uint64_t memo_misses = 0;
  std::vector<SharedIntegerAtom> shared_integer_atoms;
  bool shared_integer_atoms_installed = false;
  std::set<std::string> shared_ap_exclusion_set;
  std::vector<std::string> shared_ap_exclusion_list;
  std::shared_ptr<SharedPatternCache<CompiledPropertyPattern>> pattern_regex_cache;
  std::shared_ptr<SharedPatternCache<PatternKeyColonLowered>> pattern_key_colon_cache;
  std::shared_ptr<JsonNameProvenanceBuilder> name_provenance;  // null when not recorded
  std::map<std::uint64_t, std::string> string_char_exact_rules;
  std::map<std::uint64_t, std::string> string_char_upto_rules;
  std::map<std::uint64_t, std::string> string_char_upto_close_rules;
  std::map<std::uint64_t, std::string> string_char_exact_open_rules;
  // Keyed by (min, quotes): 0 none, 1 opening, 2 closing, 3 both.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> string_char_unbounded_rules;
  std::map<std::uint64_t, std::string> string_expr_rules;  // up-to-wrapped runs, by chunk size
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> string_expr_pair_rules;  // bounded-wrapped
  std::map<std::pair<std::vector<std::string>, std::vector<std::string>>, std::string>
      additional_key_colon_shared_rules;
  std::map<std::string, std::string> pattern_key_colon_rules;
  std::map<std::string, std::vector<std::string>> pattern_overlapping_literal_keys_cache;
  std::map<std::string, std::string> pattern_overlap_literal_rules;
  std::map<std::pair<std::string, std::vector<std::string>>, std::string> pattern_key_colon_appearance_rules;
  std::optional<std::string> shared_additional_key_colon_rule;
  std::optional<std::string> shared_additional_excluded_key_colon_rule;
  std::optional<FixedObjectProfile> fixed_object_profile;
  // Closed fixed-object automata by template key: the finished automaton of
  // the first object with that key (src/object_ungrouped.cpp).
  std::map<FixedObjectTemplateKey, grammar::ExprNFA> fixed_object_templates;
  // Nesting of lower_schema calls right now (capped by kMaxLoweringDepth).
  std::size_t lowering_depth = 0;

  // ---- construction (src/lower_document.cpp) ------------------------------
  Lowerer() = default;
  Lowerer(Lowerer&&) = default;
  Lowerer& operator=(Lowerer&&) = default;
  Lowerer(const Lowerer&) = delete;
  Lowerer& operator=(const Lowerer&) = delete;

  // Gathers the document-wide facts (shared exclusions, integer atoms,
  // reference targets, shared pattern keys) before anything is lowered. The
  // document must outlive the lowerer. Never fails.
  static Lowerer new_with_name_provenance(const SchemaDocument& document, const JsonSchemaConfig& config,
                                          bool record_name_provenance);

  // ---- rule registry (src/lowerer.cpp) ------------------------------------
  // "{prefix}_{n}" with one counter for all prefixes; skips taken names.
  std::string fresh_rule_name(std::string_view prefix);
  // A public terminal of class `current_terminal_class` (joined with an
  // earlier class of the same name).
  void add_terminal_rule(std::string name, GrammarExpr expr);
  // A terminal that is no token of its own; no class entry.
  void add_internal_terminal_rule(std::string name, GrammarExpr expr);
  // Automaton bodies get their raw regexes hoisted into terminals first.
  void add_nonterminal_rule(std::string name, GrammarExpr expr);
  void add_pattern_terminal_rule_with_partition_key(std::string name, GrammarExpr expr, JsonPatternPartitionKey key);

  // Sets `current_terminal_class` for its lifetime and restores the old
  // value on every exit, error paths and exceptions included.
  class TerminalClassScope {
   public:
    TerminalClassScope(Lowerer& lowerer, JsonTerminalPartitionClass cls)
        : lowerer_(lowerer), saved_(lowerer.current_terminal_class) {
      lowerer.current_terminal_class = cls;
    }
    ~TerminalClassScope() { lowerer_.current_terminal_class = saved_; }
    TerminalClassScope(const TerminalClassScope&) = delete;
    TerminalClassScope& operator=(const TerminalClassScope&) = delete;

   private:
    Lowerer& lowerer_;
    JsonTerminalPartitionClass saved_;
  };
  TerminalClassScope terminal_class_scope(JsonTerminalPartitionClass cls) { return {*this, cls}; }

  static std::uint32_t intern_json_name_predicate(JsonNameProvenanceBuilder& builder,
                                                  const JsonNamePredicateProvenance& predicate);
  // Fails with "conflicting JSON name provenance for rule {name:?}".
  static base::Result<void, std::string> record_json_name_rule(JsonNameProvenanceBuilder& builder,
                                                               const std::string& rule_name,
                                                               const JsonNameRuleProvenance& provenance);

  // A child lowerer for one independent fragment, numbering its fresh rules
  // from `first_rule_number`; it shares the caches and the provenance
  // builder, copies the document context and holds its own builtins.
  Lowerer isolated_fragment_lowerer(std::uint64_t first_rule_number) const;
  // Merges a child's rules, classes and keys; rules equal to one already
  // present (the builtins, shared atoms) fold away.
  base::Result<void, std::string> append_isolated_rules(std::vector<NamedRule> incoming,
                                                        std::map<std::string, JsonTerminalPartitionClass> classes,
                                                        std::map<std::string, JsonPatternPartitionKey> keys);

  // ---- builtins (src/builtins.cpp) ----------------------------------------
  void install_json_builtins();
  GrammarExpr item_separator_expr() const;

  // ---- dispatch and memo (src/lower_schema.cpp) ---------------------------
  // Fails with "{location}: schema lowering nests deeper than 512 levels
  // (reference chains included)" past kMaxLoweringDepth.
  SchemaResult<GrammarExpr> lower_schema(const Schema& schema);
  SchemaResult<GrammarExpr> lower_schema_memoized(const Schema& schema);
  SchemaResult<GrammarExpr> lower_assertions(const Schema& schema, const SchemaAssertions& assertions);
  SchemaResult<GrammarExpr> lower_for_type(SchemaType type, const SchemaAssertions& assertions);
  static SchemaResult<std::vector<SchemaType>> selected_types(std::string_view location,
                                                             const SchemaAssertions& assertions);
  static std::vector<SchemaType> inferred_constrained_types(const SchemaAssertions& assertions);
  SchemaResult<GrammarExpr> lower_untyped_single_family_assertions(SchemaType family,
                                                                  const SchemaAssertions& assertions);
  SchemaResult<GrammarExpr> lower_value_schema(const Schema& schema);
  // The location of the innermost node being lowered ("#" outside any).
  const std::string& current_location() const;
  GrammarExpr wrap_programmatic_value_expr(GrammarExpr expr);

  // ---- references (src/lower_ref.cpp) -------------------------------------
  base::Result<const Schema*, std::string> resolve_ref_target(const std::string& text) const;
  SchemaResult<GrammarExpr> lower_ref(const std::string& text);

  // ---- numbers (src/number.cpp; errors are plain texts) -------------------
  base::Result<GrammarExpr, std::string> lower_number(const NumberSchema& number);

  // ---- literals (src/json_literal.cpp, src/literal_satisfaction.cpp) ------
  GrammarExpr lower_json_literal(const Json& value);
  // Resolves references for the literal checks through ref_targets.
  LiteralRefResolver literal_ref_resolver() const;
  SchemaResult<bool> json_literal_satisfies_assertions(const Json& value, const SchemaAssertions& assertions);
  SchemaResult<bool> json_literal_satisfies_assertions_without_enum_membership(const Json& value,
                                                                               const SchemaAssertions& assertions);

  // ---- arrays (src/array.cpp) ---------------------------------------------
  SchemaResult<GrammarExpr> lower_array(const ArraySchema& array);
  // One terminal "[" X (", " X){min-1,max-1} "]" (the items optional as a
  // whole when min is 0); max_items >= 1. Added under the current class.
  GrammarExpr bounded_homogeneous_array_terminal(const GrammarExpr& item_expr, std::uint64_t min_items,
                                                 std::uint64_t max_items);
  // One terminal "[" X (", " X)... "]" with at least min_items items.
  GrammarExpr unbounded_homogeneous_array_terminal(const GrammarExpr& item_expr, std::uint64_t min_items);
  // A first-item terminal "[" X and a next-item terminal ", " X, joined by a
  // nonterminal expression that counts the items and closes with "]".
  GrammarExpr contextualized_homogeneous_array_terminals(const GrammarExpr& item_expr, std::uint64_t min_items,
                                                         std::optional<std::uint64_t> max_items);
  // Each schema lowered and wrapped as a value, as separated-sequence items
  // without quantifier; the first error stops it.
  SchemaResult<std::vector<grammar::gx::SepItem>> fixed_array_items(std::span<const Schema> schemas);
  // The items after a tuple prefix: none when tail_max is 0, else the item
  // repeated {tail_min, tail_max}.
  static std::vector<grammar::gx::SepItem> tuple_tail_items(GrammarExpr item_expr, std::uint64_t tail_min,
                                                            std::optional<std::uint64_t> tail_max);
  // The separated-sequence body of an array without a prefix (no brackets).
  SchemaResult<GrammarExpr> array_body(const ArraySchema& array);

  // The string lowering's item expressions for whole-array terminals
  // (src/array_string_items_stub.cpp until the string lowering lands).
  struct IsolatedArrayStringItem {
    GrammarExpr expr;
    std::optional<std::uint64_t> repeat_complexity;
    bool forbids_whole_array_terminal = false;
  };
  struct InlineArrayStringItem {
    GrammarExpr expr;
    JsonTerminalPartitionClass terminal_class = JsonTerminalPartitionClass::Other;
  };
  // Called with `current_terminal_class` set to Pattern; nullopt when the
  // item schema is not a plain string schema that fits in a terminal.
  SchemaResult<std::optional<IsolatedArrayStringItem>> lower_isolated_array_string_item_expr(const Schema& items);
  SchemaResult<std::optional<InlineArrayStringItem>> lower_inline_bounded_array_string_item_expr(const Schema& items);

  // ---- terminal expressions (src/expr_measures.cpp, src/raw_regex_hoist.cpp)
  // The literal texts of a large all-string enum that becomes one terminal,
  // or nothing when the enum stays a choice.
  SchemaResult<std::optional<std::vector<std::string>>> large_string_enum_literals(
      const SchemaAssertions& assertions, const std::vector<Json>& values);
  std::optional<GrammarExpr> factored_small_string_enum_expr(const std::vector<Json>& values);
  bool expr_contains_raw_regex(const GrammarExpr& expr) const;
  GrammarExpr hoist_raw_regexes_out_of_expr_nfa_symbol(GrammarExpr expr);

  // ---- pattern re-emission (src/pattern_reemit.cpp, src/class_reemit.cpp) --
  // A parsed pattern (anchors stripped) as a grammar expression over the
  // JSON string body; nothing when some class has no expression form. May
  // register the shared character terminals of pattern_reemit.h. Errors as
  // lower_decoded_regex_hir_to_json_body_regex_at_start.
  SchemaResult<std::optional<GrammarExpr>> lower_decoded_regex_hir_to_json_body_expr_at_start(
      const PatternNode& tree, bool at_start);
  // The same for large patterns in the standard mode: a class without an
  // expression form falls back to its regex text, so there is always one.
  SchemaResult<GrammarExpr> lower_large_ordinary_pattern_hir_expr(const PatternNode& tree, bool at_start);
  struct PatternBranchPart {
    GrammarExpr expr;
    bool start_anchored = false;
    bool end_anchored = false;
  };
  // One part per top-level alternative, each with its own anchors stripped.
  SchemaResult<std::vector<PatternBranchPart>> lower_large_ordinary_pattern_hir_branch_expr_parts(
      const PatternNode& tree);
  std::optional<GrammarExpr> lower_decoded_class_to_json_body_expr(const PatternClass& cls);
  GrammarExpr string_pattern_dot_char_ref();
  GrammarExpr string_pattern_digit_char_ref();
  GrammarExpr string_pattern_whitespace_char_ref();

 private:
  GrammarExpr register_string_pattern_terminal(std::string_view base, GrammarExpr body);
  GrammarExpr string_pattern_middle_terminal(GrammarExpr body_ref);
  GrammarExpr anchored_start_part_terminal(GrammarExpr body_ref, bool end_anchored);

 public:

  // ---- strings (src/lower_string.cpp and the files named below) ----------
  // The whole JSON string value of a string keyword group, by the road its
  // keywords pick (builtin, chunked runs, one constrained terminal, literal,
  // anchored prefix, complex plan or unanchored split).
  SchemaResult<GrammarExpr> lower_string(const StringSchema& string);
  // The pattern-free bounded string as "any string" intersected with the
  // bounded run, for the dynamic engine's lazy terminals.
  GrammarExpr lower_lazy_ordinary_bounded_string_terminal_expr(const StringSchema& string);
  // The pattern-or-format road (terminal class 2 set by the caller): literal
  // fast path, plans, split, else one constrained terminal.
  SchemaResult<GrammarExpr> lower_pattern_or_format_string(const StringSchema& string);
  // src/lower_string_plans.cpp: the anchored-prefix plan, the complex
  // anchored plan and the unanchored split, each registering `name` when it
  // applies; nullopt sends the caller on to the constrained terminal.
  SchemaResult<std::optional<GrammarExpr>> lower_planned_pattern_string(const StringSchema& string,
                                                                        const std::string& name);
  // src/string_formats.cpp: a const/enum string (quotes by the literal-value
  // merge settings) and a quote standing apart from a literal.
  GrammarExpr lower_string_literal(const std::string& text);
  GrammarExpr literal_quote_expr() const;

  // src/string_length_runs.cpp: pattern-free strings from the length
  // keywords, out of shared character-run terminals (one per length).
  GrammarExpr lower_string_expr(const StringSchema& string);
  GrammarExpr string_char_exact_ref(std::uint64_t n);
  GrammarExpr string_char_upto_ref(std::uint64_t n);
  GrammarExpr string_char_upto_close_ref(std::uint64_t n);
  GrammarExpr string_char_exact_open_ref(std::uint64_t n);
  GrammarExpr string_char_unbounded_ref(std::uint64_t min, bool open, bool close);
  GrammarExpr string_char_upto_wrapped_ref(std::uint64_t n);
  GrammarExpr string_char_bounded_wrapped_ref(std::uint64_t min, std::uint64_t max);
  GrammarExpr split_string_exact_expr(std::uint64_t n);
  GrammarExpr repeat_exact_string_char(std::uint64_t n);
  GrammarExpr split_string_exact_open_expr(std::uint64_t n);
  GrammarExpr split_string_upto_close_expr(std::uint64_t n);
  // max(KESTRIX_JSON_SCHEMA_STRING_REPEAT_CHUNK, 1) and
  // max(KESTRIX_JSON_SCHEMA_TERMINALIZE_BOUNDED_STRING_MAX, 64).
  std::uint64_t string_chunk_size() const;
  std::uint64_t small_string_threshold() const;

  // src/constrained_string_terminal.cpp: one terminal body for pattern ∩
  // length ∩ format; `split` lets the pattern become a choice of branches.
  SchemaResult<GrammarExpr> lower_constrained_string_terminal_expr_with_pattern_split(const StringSchema& string,
                                                                                     bool split);
  // src/pattern_splitting.cpp: the split plans (nullopt: no plan). Errors:
  // "invalid string pattern {}: {}" only.
  SchemaResult<std::optional<ComplexAnchoredPlan>> complex_anchored_pattern_plan(JsonStringCompatMode mode,
                                                                                 bool split_complex,
                                                                                 const StringSchema& string);
  SchemaResult<std::optional<AnchoredPrefixPlan>> anchored_prefix_any_suffix_bounded_pattern_plan(
      const StringSchema& string);
  // src/string_pattern_split.cpp: terminals that carry one pattern branch
  // inside a JSON string, registered anew per call under the string class;
  // each returns a reference to what it registered.
  GrammarExpr add_string_pattern_body_terminal(const std::string& regex);
  GrammarExpr add_string_pattern_body_expr_terminal(GrammarExpr expr);
  GrammarExpr add_string_pattern_end_terminal(bool end_anchored);
  GrammarExpr add_string_pattern_prefix_chunk_terminal();
  GrammarExpr add_string_pattern_middle_terminal(const std::string& regex);
  GrammarExpr add_string_pattern_open_middle_terminal(const std::string& regex);
  GrammarExpr add_string_pattern_anchored_start_terminal(const std::string& regex, bool end_anchored);
  // "json_string_complex_pattern_{label}", a pattern terminal with `key`.
  GrammarExpr add_complex_pattern_terminal(std::string_view label, GrammarExpr expr,
                                           const JsonPatternPartitionKey& key);
  // One regex-form branch as a whole JSON string (the unanchored split).
  GrammarExpr lower_string_pattern_split_expr_from_regex_branch(const StringPatternBranch& branch);
  // Expression-form branches; nothing when some branch has no expression.
  SchemaResult<std::optional<PatternBranchPart>> lower_string_pattern_branch_expr_parts(const PatternNode& node);
  SchemaResult<std::optional<std::vector<PatternBranchPart>>> lower_string_pattern_hir_branch_expr_parts(
      const PatternNode& node);
  GrammarExpr lower_string_pattern_split_expr_from_body_expr(GrammarExpr body, bool start_anchored,
                                                             bool end_anchored);
  GrammarExpr lower_string_pattern_split_expr_from_expr_branches(std::vector<PatternBranchPart> branches);
  // The unanchored split of a pattern without length keywords; nothing when
  // every branch is start-anchored.
  SchemaResult<std::optional<GrammarExpr>> lower_unanchored_pattern_string_split_expr(const StringSchema& string);
  // Steps of the pattern case: the base expression (nullopt: nothing can
  // match) and the quoted length regex appended to `extras` when one is due.
  SchemaResult<std::optional<GrammarExpr>> constrained_pattern_base(const StringSchema& string, bool split,
                                                                    std::vector<std::string>& extras);

  // ---- literal key-colons (src/key_colon_literal.cpp) ----------------------
  // `prefix "key": ` with the key written by the JSON writer; the prefix ""
  // and ", " are the usual ones, any other is taken as text. Split literal
  // terminals give a sequence with the separator builtins; otherwise a
  // literal (compatibility mode) or a regex terminal (standard mode).
  GrammarExpr lower_literal_key_colon_exact_with_prefix(const std::string& prefix, const std::string& key);
  GrammarExpr lower_literal_key_colon_with_prefix(const std::string& prefix, const std::string& key);
  // Fused forms: the key-colon followed by one byte, by any JSON string, or
  // by a fixed value text.
  GrammarExpr lower_literal_key_colon_with_prefix_and_suffix(const std::string& prefix, const std::string& key,
                                                             char byte);
  GrammarExpr lower_literal_key_colon_with_prefix_and_json_string(const std::string& prefix, const std::string& key);
  GrammarExpr lower_literal_key_colon_with_prefix_and_literal_value(const std::string& prefix, const std::string& key,
                                                                    const std::string& value);
  // A string property: fused into one pattern terminal
  // "json_property_string_value[_bounded]_{n}" when the value has a pattern
  // or a format body; errors only from the string lowering.
  SchemaResult<GrammarExpr> lower_literal_key_colon_with_prefix_and_string_schema(const std::string& prefix,
                                                                                  const std::string& key,
                                                                                  const StringSchema& schema);
  SchemaResult<GrammarExpr> lower_string_property_value_expr(const StringSchema& schema);

  // ---- pattern key-colons (src/key_colon_pattern.cpp) ----------------------
  // Errors: "invalid patternProperties regex {pattern:?}: {reason}" (cached
  // per pattern; a pattern over the matcher's size limit included) and the
  // pattern lowering's "invalid string pattern {}: {}".
  SchemaResult<bool> property_name_matches_pattern_cached(const std::string& pattern, std::string_view name);
  SchemaResult<std::string> pattern_key_colon_regex_cached(const std::string& pattern);
  // The document literal names the pattern matches, in name order.
  SchemaResult<std::vector<std::string>> pattern_overlapping_literal_keys(const std::string& pattern);
  // One rule per pattern: its key-colons less the document literal names.
  SchemaResult<GrammarExpr> lower_pattern_key_colon_terminal(const std::string& pattern);
  // The literal key-colons the pattern terminal leaves out; nothing when none.
  SchemaResult<std::optional<GrammarExpr>> shared_pattern_overlap_literal_rule(const std::string& pattern);
  // The pattern's key-colons in an object whose fixed names are `own_names`:
  // every name it matches except those fixed names.
  SchemaResult<GrammarExpr> lower_pattern_key_colon_appearance(const std::string& pattern,
                                                               const std::vector<std::string>& own_names);
  // (pattern minus the fixed names it matches) minus every local pattern.
  SchemaResult<GrammarExpr> lower_pattern_key_colon_addback(const std::string& pattern,
                                                            const std::vector<std::string>& fixed_names,
                                                            const std::vector<std::string>& local_patterns);
  SchemaResult<GrammarExpr> exclude_local_pattern_key_colons(GrammarExpr expr,
                                                             const std::vector<std::string>& local_patterns);

  // ---- additional-property key-colons (src/key_colon_additional.cpp) -------
  // The key-colon of a member that is none of `fixed_names` and matched by
  // none of `local_patterns` (the object's own patterns, in schema order).
  // Lexically disjoint from every literal and pattern key-colon terminal.
  SchemaResult<GrammarExpr> lower_additional_key_colon(const std::vector<std::string>& fixed_names,
                                                       const std::vector<std::string>& local_patterns);
  // "JSON_ADDITIONAL_KEY_COLON_SHARED": any key-colon less every document
  // literal name and pattern; made once.
  SchemaResult<GrammarExpr> shared_additional_key_colon_base();
  // "json_additional_excluded_key_colon_shared": the parser-side choice of
  // every excluded name's key-colon; made once.
  SchemaResult<GrammarExpr> shared_additional_excluded_key_colon();
  // The add-back as one cached rule per list of fixed names.
  SchemaResult<GrammarExpr> lower_additional_key_colon_shared(const std::vector<std::string>& fixed_names,
                                                              const std::vector<std::string>& local_patterns);
  // The add-back spelled out in place.
  SchemaResult<GrammarExpr> lower_additional_key_colon_expanded_addback(const std::vector<std::string>& fixed_names,
                                                                        const std::vector<std::string>& local_patterns);
  // Any key string followed by the key separator, in the lowerer's string mode.
  GrammarExpr any_key_colon() const;
  bool has_rule(std::string_view name) const;

  // ---- anyOf over object variants (src/anyof_*.cpp; records in anyof_objects.h)
  // Every road returns an error, nothing (declined: the caller goes on to its
  // next road) or the expression of the whole anyOf. A decline keeps the
  // rules that value and key-colon lowering registered before it; the body
  // rule itself is registered only with an expression.
  //
  // src/anyof_closed.cpp: branches that are all closed objects. The body is
  // one automaton whose states say which variants are still possible and how
  // far each has read; `objects_only` (the caller knows the instance is an
  // object) keeps untyped branches from admitting non-objects.
  SchemaResult<std::optional<GrammarExpr>> try_lower_closed_object_any_of_variants(const std::vector<Schema>& branches,
                                                                                   bool objects_only);
  // One branch (references followed up to four hops, cycles declined);
  // `timings` is filled only when given.
  SchemaResult<std::optional<CollectedClosedAnyOfVariant>> collect_closed_any_of_object_variant_inner(
      const Schema& branch, std::uint32_t depth, ClosedAnyOfTimings* timings);
  // The object keywords of an allOf, references resolved once; declines on
  // a member that is not a plain object keyword set.
  SchemaResult<std::optional<ObjectSchema>> try_merge_all_of_objects_resolving_refs(const std::vector<Schema>& all_of);
  // Merged construction when some property is shared, else per variant;
  // declines past kAnyOfObjectStateLimit states.
  std::optional<GrammarExpr> lower_closed_any_of_object_variants_expr_nfa(
      const std::vector<AnyOfFixedObjectVariant>& variants, bool untyped);

  // src/anyof_discriminator.cpp: closed two-property branches whose first
  // property is a distinct plain string tag.
  SchemaResult<std::optional<GrammarExpr>> try_lower_ordered_string_discriminator_closed_anyof(
      const std::vector<Schema>& branches);
  // The payload values in entry order; from kDiscriminatorParallelPayloads
  // entries without references, in up to four isolated fragment lowerers on
  // the caller's pool, merged back in chunk order.
  SchemaResult<std::vector<GrammarExpr>> lower_discriminator_payloads(const std::vector<DiscriminatorEntry>& entries);

  // src/anyof_open_collect.cpp: branches that are all open objects.
  SchemaResult<std::optional<GrammarExpr>> try_lower_open_object_any_of_variants(const std::vector<Schema>& branches);
  SchemaResult<std::optional<CollectedOpenAnyOfVariant>> collect_open_any_of_object_variant_inner(const Schema& branch,
                                                                                                  std::uint32_t depth);
  // Two branches that are the same reference to a definition that refers
  // back to itself: lowering them as variants would expand it forever.
  SchemaResult<bool> has_duplicate_recursive_ref_branches(const std::vector<Schema>& branches);
  // Whether `schema` reaches the normalised `pointer` through references in
  // its properties, patternProperties, additionalProperties, items,
  // prefixItems, combinators and not (propertyNames is not searched); every
  // reference followed is added to `visited` and followed once. Resolution
  // errors are returned. Defined with the allOf reference inlining
  // (src/combinators/refs.cpp), its main user.
  SchemaResult<bool> schema_transitively_refs_pointer(const Schema& schema, const std::string& pointer,
                                                      std::set<std::string>& visited);
  // The one open variant with required properties whose values all have a
  // residual, for an all-optional open variant `index`; nothing otherwise.
  std::optional<std::size_t> select_shadow_owner_for_variant(const std::vector<AnyOfObjectVariant>& variants,
                                                             std::size_t index) const;
  // The JSON values `value` does not accept, when that is easy to state
  // (any string value, or a constrained string rule); nothing otherwise.
  std::optional<GrammarExpr> invalid_residual_value_for_owner(const GrammarExpr& value) const;
  // null, a boolean, a number, an object or an array.
  GrammarExpr non_string_json_value_expr() const;

  // src/anyof_open_automaton.cpp: the body over collected open variants.
  SchemaResult<std::optional<GrammarExpr>> lower_open_any_of_object_variants_expr_nfa(
      const std::vector<AnyOfObjectVariant>& variants, bool untyped);
  // Two required properties, the first a distinct one-string enum in every
  // variant: a plain choice of the tagged pairs, then any further members.
  SchemaResult<std::optional<GrammarExpr>> try_lower_discriminator_value_open_any_of_objects(
      const std::vector<AnyOfObjectVariant>& variants, bool untyped);
  // ---- object driver, property items, dependencies, pair lists, required
  // ---- names (src/object_driver.cpp, src/object_items.cpp,
  // ---- src/object_dependencies.cpp, src/object_pattern_pairs.cpp,
  // ---- src/object_required.cpp) -----------------------------------------
  // The object expression of one object keyword group, "{" ... "}". The two
  // group parameters come only from the anyOf factoring (a grouped call):
  // `at_least_one_names`, of which at least one must appear, and
  // `at_most_one_group`. The one-argument form is the ungrouped call.
  SchemaResult<GrammarExpr> lower_object_internal(const ObjectSchema& object,
                                                  const std::optional<std::set<std::string>>& at_least_one_names,
                                                  const std::optional<AtMostOneGroup>& at_most_one_group);
  // The key-colon of an additional member: with a propertyNames pattern, the
  // pattern's key-colon less the fixed names; otherwise the additional
  // key-colon less the fixed names and `pattern_texts`.
  SchemaResult<GrammarExpr> lower_object_additional_key_colon(
      const std::set<std::string>& fixed_names, const std::vector<std::string>& pattern_texts,
      const std::optional<std::string>& property_names_pattern);
  // One declared property as a first and a later member, key and value
  // fused into as few terminals as the value allows. The value schema is
  // joined (allOf) with every matching pattern property's schema. The flags
  // are copied into the item uninterpreted.
  SchemaResult<ObjectItem> lower_property_item(const PropertySchema& property,
                                               const std::vector<PatternPropertySchema>& pattern_properties,
                                               bool required, bool at_least_one_member, bool at_most_one_member);
  // A closed object (no free members) with property dependencies: one
  // automaton over the set of written properties. Fails with "property
  // dependencies support at most 12 fixed properties" past 12 items.
  SchemaResult<GrammarExpr> lower_fixed_object_body_exprnfa_with_property_dependencies(
      const std::vector<ObjectItem>& items, const std::map<std::string, std::set<std::string>>& dependencies);
  // A closed object whose one pattern property's value is an anyOf of open
  // object variants, as a list of member rules; nothing when the object does
  // not have that shape (the caller takes its other roads).
  SchemaResult<std::optional<GrammarExpr>> try_lower_pattern_map_pair_list_object(const ObjectSchema& object);
  // The body (no braces) of `min`..`max` members `pair` separated by
  // "JSON_ITEM_SEPARATOR". The caller guarantees min <= max.
  GrammarExpr dynamic_pair_list_body(GrammarExpr pair, std::uint64_t min, std::optional<std::uint64_t> max);
  // Every required name without a declared property becomes a declared
  // property (appended) whose schema is what the name would get as a
  // pattern or additional member. Nothing when every required name is
  // declared (use the object as given).
  SchemaResult<std::optional<ObjectSchema>> object_with_required_synthetic_properties(const ObjectSchema& object);

  // ---- object automata (src/object_automaton.cpp, src/object_ungrouped.cpp,
  // src/object_prefix_chains.cpp) --------------------------------------------
  // Member symbol paths: a member ("pair", normally the sequence of a
  // key-colon and a value) is cut into edge symbols, and paths are laid
  // between automaton states. None of these can fail.
  //
  // (key, value): a sequence of two or more items gives its first item and
  // the rest (one item alone, else the sequence of the rest); anything else
  // is the key with the empty expression as value.
  static std::pair<GrammarExpr, GrammarExpr> split_object_pair_symbols(const GrammarExpr& pair);
  // One (key, value) per alternative of a choice (none for the empty
  // choice); any other pair gives one.
  static std::vector<std::pair<GrammarExpr, GrammarExpr>> split_object_pair_symbol_paths(const GrammarExpr& pair);
  // The key as symbols: the flattened pieces of a split literal key (quote,
  // body, key suffix), a literal of two or more bytes as its first byte and
  // the rest, else the parallel labels of `split_additional_key_colon_transition`
  // (normally the key alone).
  static std::vector<GrammarExpr> split_literal_key_symbol(GrammarExpr key);
  // The key path followed by the value as one symbol.
  static std::vector<GrammarExpr> object_pair_path_symbols(GrammarExpr key, GrammarExpr value);
  // Every spelling of a symbol that holds a split literal key (a reference
  // to JSON_QUOTE somewhere inside): sequences multiply out, choices
  // concatenate. Nothing when the symbol holds no such key.
  static std::optional<std::vector<std::vector<GrammarExpr>>> structured_literal_key_symbol_paths(GrammarExpr symbol);
  static void flatten_structured_literal_key_parts(GrammarExpr symbol, std::vector<GrammarExpr>& out);
  // The labels of one edge: a choice holding a shared additional key-colon
  // becomes its alternatives as parallel edges (up to 32 of them, else one
  // label); the empty choice gives no label; anything else itself.
  static std::vector<GrammarExpr> split_additional_key_colon_transition(GrammarExpr symbol);
  // Lays `path` from `from` to `to` with fresh intermediate states (never
  // shared); the empty path is one epsilon edge. With split literal
  // terminals on, every spelling of the path is laid.
  static void add_expr_nfa_symbol_path(grammar::ExprNfaBuilder& builder, std::uint32_t from,
                                       std::vector<GrammarExpr> path, std::uint32_t to);

  // The body of an object whose members are the items (declaration order,
  // each at most once, required ones always) and, with `additional_pair`,
  // any number of free members after them: "{", a reference to a fresh
  // "json_closed_object_body" automaton rule, "}". When some item carries a
  // group flag, `at_least_one` demands one at-least-one member and
  // `exactly_one` one at-most-one member (two are never allowed); otherwise
  // the ungrouped road below is taken and both flags are ignored.
  SchemaResult<GrammarExpr> lower_fixed_object_body_exprnfa(const std::vector<ObjectItem>& items,
                                                            const std::optional<GrammarExpr>& additional_pair,
                                                            bool at_least_one, bool exactly_one);
  // The ungrouped road: closed objects through the template cache and the
  // skip construction; open objects (and closed ones with 64 or more
  // optional items under the no-partition dynamic flag) as a chain.
  SchemaResult<GrammarExpr> lower_fixed_object_body_exprnfa_without_group(
      const std::vector<ObjectItem>& items, const std::optional<GrammarExpr>& additional_pair);

  // Large objects, whose automata would grow too much, as families of
  // prefix rules. Each returns "{", a body, "}" and registers its rules.
  // A closed object: declared members only.
  GrammarExpr lower_large_closed_object_prefix_chain(const std::vector<ObjectItem>& items);
  // A closed object with pattern members (`free_pairs`, one per pattern):
  // one automaton whose determinisation shares key prefixes as a trie.
  SchemaResult<GrammarExpr> lower_large_closed_pattern_object_key_trie(const std::vector<ObjectItem>& items,
                                                                       const std::vector<GrammarExpr>& free_pairs);
  // An open object without required items: the declared chain, then any
  // number of free members (`free_pair`: one free member, no separator).
  GrammarExpr lower_large_optional_open_object_fused_prefix_chain(const std::vector<ObjectItem>& items,
                                                                  const GrammarExpr& free_pair);
  // An open object whose first `required_run` items are exactly its
  // required ones: those as a plain sequence, then a fused chain.
  GrammarExpr lower_required_prefix_large_optional_open_object_fused_prefix_chain(
      const std::vector<ObjectItem>& items, std::size_t required_run, const GrammarExpr& free_pair);

  // ---- objects -------------------------------------------------------------
  SchemaResult<GrammarExpr> lower_object_internal(const ObjectSchema& object);

  // ---- combinators (src/combinators/all_of.cpp, any_of.cpp, one_of.cpp) ----
  // The node `schema` with keyword set `assertions`. The dispatch calls
  // lower_all_of whenever allOf is non-empty (its anyOf/oneOf/not then take
  // no part), else lower_any_of for a non-empty anyOf, else lower_one_of.
  SchemaResult<GrammarExpr> lower_all_of(const Schema& schema, const SchemaAssertions& assertions);
  SchemaResult<GrammarExpr> lower_any_of(const Schema& schema, const SchemaAssertions& assertions);
  SchemaResult<GrammarExpr> lower_one_of(const Schema& schema, const SchemaAssertions& assertions);
  // Every schema lowered on its own, in order (src/combinators/branches.cpp);
  // the first error is returned.
  SchemaResult<std::vector<GrammarExpr>> lower_each(std::span<const Schema> schemas);
  // anyOf: the branches that no other object branch strictly subsumes (of
  // mutually subsuming ones the first), in their order; the "plain" form
  // (string compatibility mode) drops only plain open objects.
  SchemaResult<std::vector<Schema>> drop_subsumed_open_object_any_of_branches(std::vector<Schema> branches);
  SchemaResult<std::vector<Schema>> drop_plain_subsumed_open_object_any_of_branches(std::vector<Schema> branches);
  // anyOf: two or more closed object variants lowered together, beside
  // branches of other types lowered one by one.
  SchemaResult<std::optional<GrammarExpr>> try_lower_mixed_closed_object_any_of_variants(
      const std::vector<Schema>& branches, bool objects_only);
  // oneOf: true when no value of the primitive `family` can match `schema`
  // (a conservative proof). `path` holds the references being followed.
  SchemaResult<bool> schema_definitely_excludes_primitive_type(const Schema& schema, std::uint8_t family,
                                                               std::set<std::string>& path);

  // ---- allOf reference inlining (src/combinators/refs.cpp) -----------------
  // One pass over an allOf list: "$ref" branches (and the "$ref" entries of a
  // branch's own allOf) replaced by what they name, unless the definition
  // refers back to itself. Errors: those of resolving a reference.
  SchemaResult<std::vector<Schema>> inline_all_of_refs(std::span<const Schema> branches);
  SchemaResult<Schema> inline_refs_in_all_of_branch(const Schema& branch);
  // `reference`: the text of `branch`, a "$ref"; `branch` comes back
  // unchanged when the target is not inlined.
  SchemaResult<Schema> inline_all_of_ref_target(const std::string& reference, const Schema& branch);
  // A target that is a bare allOf of object-like parts, merged into one.
  SchemaResult<std::optional<Schema>> try_inline_object_like_all_of_target(const Schema& target);
  // allOf [A, B, anyOf [C1, C2]] as anyOf [A∧B∧C1, A∧B∧C2] (oneOf likewise).
  SchemaResult<std::optional<Schema>> try_rewrite_all_of_object_choice_target(const Schema& target);
  // An allOf of object branches of which exactly one is a "$ref", merged.
  SchemaResult<std::optional<ObjectSchema>> try_merge_all_of_single_ref_object_branches(
      std::span<const Schema> branches);
  // allOf [objects..., anyOf [{required: [a]}, {required: [b]}, ...]]: the
  // merged object and the names of which at least one must appear.
  SchemaResult<std::optional<std::pair<ObjectSchema, std::set<std::string>>>>
  try_factor_all_of_required_property_any_of(std::span<const Schema> branches);

  // ---- singleton string discriminators (src/combinators/discriminator.cpp)
  // A choice of objects that differ only in one required string literal,
  // merged into one object (see combinators/discriminator.h).
  SchemaResult<std::optional<ObjectSchema>> try_merge_singleton_string_discriminator_one_of_objects(
      std::span<const Schema> branches);
  // The same after merging each bare allOf branch of object-like parts.
  SchemaResult<std::optional<ObjectSchema>> try_merge_distributed_singleton_string_discriminator_one_of(
      std::span<const Schema> branches);

  // ---- schema subsumption (src/combinators/subsumption.cpp) ---------------
  // Whether every instance valid under `b` is valid under `a`, along a few
  // recognised routes only: false means "not shown", never "shown not to".
  // `visited` holds the pairs of nodes under comparison, by address; a pair
  // met again is assumed subsumed (recursive schemas through $ref). Start
  // each top-level comparison with an empty set; it is empty again after an
  // answer. The nodes must stay where they are for the whole call.
  // Errors: those of resolving a $ref met on the way.
  SchemaResult<bool> schema_subsumes(const Schema& a, const Schema& b, SchemaSubsumptionVisited& visited);
  // The same relation between two object keyword groups read as complete
  // schemas of objects; false whenever `a` is closed.
  SchemaResult<bool> object_schema_subsumes(const ObjectSchema& a, const ObjectSchema& b,
                                            SchemaSubsumptionVisited& visited);
  // The object keywords of `schema` after following its $ref chain; nullptr
  // when the node reached is no plain object branch or the chain loops.
  SchemaResult<const ObjectSchema*> object_branch_resolved(const Schema& schema) const;

  // ---- anyOf factoring into one object (src/combinators/factor.cpp) --------
  // A one-branch anyOf beside sibling keywords: the merge of the siblings and
  // the branch as one object group, when the branch (or the target of its
  // "$ref", followed once) is a keyword set typed only "object" and both are
  // plain object groups. nullopt when the shape does not match.
  // Errors: those of resolving the branch's $ref.
  SchemaResult<std::optional<ObjectSchema>> try_merge_single_object_any_of_with_siblings(
      const SchemaAssertions& node);

  // ---- allOf distribution over object choices (src/combinators/distribute.cpp)
  // The variants of an allOf distributed over its one choice of objects, in
  // the order of the choice's alternatives; each is a keyword set whose only
  // keyword is allOf. `is_one_of` is true when the choice was a oneOf.
  struct AllOfDistribution {
    std::vector<Schema> variants;
    bool is_one_of = false;
  };
  // `parts`: the allOf branches, one of them only an anyOf/oneOf whose
  // alternatives are object-like (through up to four $refs), all the others
  // object-like. Each variant is the branches with the choice replaced by one
  // alternative (the first object-like schema of its $ref chain); the other
  // branches are copied as written, $refs kept. nullopt for any other shape,
  // two choices included. Errors: those of resolving a $ref.
  SchemaResult<std::optional<AllOfDistribution>> distribute_all_of_over_single_object_choice(
      std::span<const Schema> parts);
  // `parts`: the allOf branches, one of them an object branch with one
  // anyOf/oneOf beside its object keywords, the others object-like. Each
  // variant lists the other branches resolved through their $refs, the
  // choice branch's own object keywords, then one resolved alternative.
  // nullopt for any other shape, or when a variant's properties conflict or
  // its branches do not merge as objects. Errors: those of resolving a $ref.
  SchemaResult<std::optional<AllOfDistribution>> distribute_all_of_over_nested_object_choice(
      std::span<const Schema> parts);
  // Whether `schema` has an object view, following $refs from reference
  // depth `depth` (callers pass 0) up to four references in a chain.
  SchemaResult<bool> schema_is_object_like_resolved_inner(const Schema& schema, std::size_t depth);
  // A copy of the first schema along the $ref chain of `schema` (itself
  // included, from depth `depth`; callers pass 0) that has an object view;
  // nullopt when none is met within four references.
  SchemaResult<std::optional<Schema>> object_like_distribution_schema_inner(const Schema& schema, std::size_t depth);

  // ---- finishing (src/lower_finish.cpp); consumes the lowerer -------------
 private:
  SchemaResult<GrammarExpr> lower_schema_at_depth(const Schema& schema);

 public:
  SchemaResult<JsonSchemaNamedGrammar> finish_with_early_rule_pruning(bool early_rule_prune) &&;
};

// ---- free functions ------------------------------------------------------

// src/lower_ref.cpp: "#..." and absolute ids ending in "#" pass unchanged;
// anything else fails with "only local JSON pointer $ref values are
// supported, got {text:?}".
base::Result<std::string, std::string> normalize_local_ref(const std::string& text);

// src/lower_finish.cpp
void prune_generated_rules_in_place(std::vector<NamedRule>& rules);
void references(const GrammarExpr& expr, std::vector<std::string>& out);

// src/lexer_partition_classes.cpp
std::map<std::string, std::string> build_json_lexer_partition_classes(
    const std::vector<NamedRule>& rules, const std::map<std::string, lexer::Expr>& resolved,
    const std::map<std::string, JsonTerminalPartitionClass>& classes,
    const std::map<std::string, JsonPatternPartitionKey>& keys);

// src/single_byte_hazards.cpp
struct RepeatedTerminalSite {
  grammar::Quantifier repeat;
  std::string nonterminal;
  std::string terminal;
};
struct RepeatedSingleByteTerminalHazard {
  grammar::Quantifier repeat;
  std::string nonterminal;
  std::string terminal;
  std::vector<std::uint8_t> alphanumeric_bytes;
  std::vector<std::uint8_t> problematic_bytes;
};
std::vector<RepeatedSingleByteTerminalHazard> find_repeated_single_byte_terminal_hazards(
    const grammar::NamedGrammar& grammar, const std::map<std::string, lexer::Expr>& resolved);
void collect_repeated_terminal_sites(const std::string& nonterminal, const GrammarExpr& body,
                                     const std::set<std::string>& public_terminals,
                                     std::vector<RepeatedTerminalSite>& sites);
std::string format_warning_bytes(const std::vector<std::uint8_t>& bytes);
// The whole "[kestrix/warn][json_schema_repeated_single_byte_terminal] ..."
// line, line feed included.
std::string repeated_single_byte_warning_line(const RepeatedSingleByteTerminalHazard& hazard);

// src/expr_measures.cpp, src/terminal_simplify.cpp (terminal expressions)
std::optional<std::size_t> expr_max_byte_len(const lexer::Expr& expr);
std::size_t expr_min_byte_len(const lexer::Expr& expr);
std::optional<std::vector<std::size_t>> expr_match_ends_small(const lexer::Expr& expr, std::string_view input,
                                                              std::size_t start);
std::optional<std::string_view> direct_terminal_ref(const GrammarExpr& expr, const std::set<std::string>& terminals);
GrammarExpr simplify_terminal_expr(GrammarExpr expr);

// src/document_scans.cpp
void collect_pattern_property_key_counts(const Schema& schema, std::map<JsonPatternPartitionKey, std::uint64_t>& counts);
void collect_shared_ap_exclusions_from_schema(const Schema& schema, std::set<std::string>& names,
                                              std::set<std::string>& patterns);

// src/number.cpp
std::vector<SharedIntegerAtom> collect_shared_integer_atoms(const SchemaDocument& document);
// Adds the cuts of one subtree (references are not followed); clears `ok`
// when a bound has no 64-bit cut.
void collect_plain_integer_range_cuts(const Schema& node, std::set<std::int64_t>& cuts, bool& ok);

}  // namespace kestrix::json_schema
