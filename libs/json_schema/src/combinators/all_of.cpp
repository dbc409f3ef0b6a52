// allOf lowering.
//
// A grammar cannot intersect arbitrary languages, so an allOf is first
// worked on as schemas: its branch list is normalised (references inlined,
// nested bare allOfs flattened, one-element choices collapsed, branches that
// cannot constrain anything under the branches' common types dropped, the
// common types pushed into every branch), then a fixed sequence of merges
// tries to rewrite the whole allOf as one ordinary schema (string literals,
// strings, objects, arrays, choices of objects). Only when none applies are
// the branches lowered one by one: intersected when every lowered branch is
// regular at terminal level, otherwise joined in an alternation. That last
// resort is a deliberate widening: the grammar then admits every value that
// any one branch admits.
//
// The node's own anyOf, oneOf and not take no part here; its other keywords
// travel along as one more branch.
#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/lowerer.h"
#include "combinators/discriminator.h"
#include "combinators/distribute.h"
#include "combinators/lowering.h"
#include "combinators/merge.h"
#include "combinators/shape.h"

namespace kestrix::json_schema::combinators {
namespace {

using TypeSet = std::set<SchemaType>;

// The types both sides admit. An integer is a number, so "number" on one
// side and "integer" on the other meet in "integer" rather than in nothing.
TypeSet meet_types(const TypeSet& left, const std::vector<SchemaType>& right_list) {
  const TypeSet right(right_list.begin(), right_list.end());
  TypeSet out;
  std::set_intersection(left.begin(), left.end(), right.begin(), right.end(), std::inserter(out, out.end()));
  const bool integer_from_left = left.contains(SchemaType::Integer) && right.contains(SchemaType::Number);
  const bool integer_from_right = left.contains(SchemaType::Number) && right.contains(SchemaType::Integer);
  if (integer_from_left || integer_from_right) out.insert(SchemaType::Integer);
  return out;
}

// Whether the keyword group of one family can matter under `types`.
bool admits_object(const TypeSet& types) { return types.contains(SchemaType::Object); }
bool admits_array(const TypeSet& types) { return types.contains(SchemaType::Array); }
bool admits_string(const TypeSet& types) { return types.contains(SchemaType::String); }
bool admits_number(const TypeSet& types) {
  return types.contains(SchemaType::Number) || types.contains(SchemaType::Integer);
}

// Narrows one branch to the common types `types` of the allOf. Only keyword
// sets are touched: references and boolean schemas keep their meaning.
void apply_types(Schema& branch, const TypeSet& types) {
  SchemaAssertions* k = branch.as_assertions();
  if (k == nullptr) return;
  if (!k->types) {
    k->types = std::vector<SchemaType>(types.begin(), types.end());
  } else {
    std::vector<SchemaType> kept;
    for (SchemaType t : *k->types) {
      SchemaType narrowed = t;
      if (!types.contains(t)) {
        // "number" where only integers are common keeps the integers (and
        // the branch's number keywords) instead of refusing every value.
        if (t != SchemaType::Number || !types.contains(SchemaType::Integer)) continue;
        narrowed = SchemaType::Integer;
      }
      if (std::find(kept.begin(), kept.end(), narrowed) == kept.end()) kept.push_back(narrowed);
    }
    k->types = std::move(kept);
  }
  prune_assertion_families_to_types(*k);
}

bool lists_only_object(const std::vector<SchemaType>& types) {
  return std::all_of(types.begin(), types.end(), [](SchemaType t) { return t == SchemaType::Object; });
}

bool no_combinators(const SchemaAssertions& k) { return k.any_of.empty() && k.one_of.empty() && k.all_of.empty(); }

// The builtin terminals an intersection may always reach.
constexpr std::string_view kSafeBuiltinTerminals[] = {
    "JSON_BOOL",           "JSON_NULL",           "JSON_NUMBER",
    "JSON_STRING",         "JSON_INTEGER",        "JSON_KEY_STRING",
    "JSON_STRING_CHAR",    "JSON_KEY_SEPARATOR",  "JSON_ITEM_SEPARATOR",
    "JSON_ADDITIONAL_KEY_COLON_SHARED", "JSON_ADDITIONAL_EXCLUDED_KEY_COLON_SHARED"};

bool is_safe_builtin_terminal(std::string_view name) {
  return std::find(std::begin(kSafeBuiltinTerminals), std::end(kSafeBuiltinTerminals), name) !=
         std::end(kSafeBuiltinTerminals);
}

}  // namespace

std::optional<std::set<SchemaType>> explicit_all_of_type_intersection(std::span<const Schema> branches) {
  std::optional<TypeSet> out;
  for (const Schema& branch : branches) {
    const SchemaAssertions* k = branch.as_assertions();
    if (k == nullptr || !k->types) continue;
    if (!out) {
      out = TypeSet(k->types->begin(), k->types->end());
    } else {
      out = meet_types(*out, *k->types);
    }
  }
  return out;
}

void prune_assertion_families_to_types(SchemaAssertions& keywords) {
  if (!keywords.types) return;
  const TypeSet types(keywords.types->begin(), keywords.types->end());
  if (!admits_object(types)) keywords.object.reset();
  if (!admits_array(types)) keywords.array.reset();
  if (!admits_string(types)) keywords.string.reset();
  if (!admits_number(types)) keywords.number.reset();
}

std::optional<std::vector<Schema>> drop_vacuous_untyped_family_branches(std::vector<Schema> branches) {
  const std::optional<TypeSet> types = explicit_all_of_type_intersection(branches);
  if (!types) return branches;
  if (types->empty()) return std::nullopt;
  // An untyped branch holding one keyword group constrains only values of
  // that family and admits every other value; when the common types exclude
  // the family, it says nothing here.
  std::erase_if(branches, [&](const Schema& branch) {
    const SchemaAssertions* k = branch.as_assertions();
    if (k == nullptr || k->types || k->const_value || k->enum_values || !no_combinators(*k)) return false;
    const int groups = int{k->object.has_value()} + int{k->array.has_value()} + int{k->string.has_value()} +
                       int{k->number.has_value()};
    if (groups != 1) return false;
    if (k->object) return !admits_object(*types);
    if (k->array) return !admits_array(*types);
    if (k->string) return !admits_string(*types);
    return !admits_number(*types);
  });
  return branches;
}

std::vector<Schema> drop_vacuous_string_branches(std::vector<Schema> branches) {
  const bool constrained = std::any_of(branches.begin(), branches.end(), [](const Schema& branch) {
    const SchemaAssertions* k = branch.as_assertions();
    if (k == nullptr || is_vacuous_string_schema(branch)) return false;
    if (k->string) return true;
    return k->types && std::find(k->types->begin(), k->types->end(), SchemaType::String) != k->types->end();
  });
  if (constrained) std::erase_if(branches, [](const Schema& branch) { return is_vacuous_string_schema(branch); });
  return branches;
}

bool all_of_intersection_terminal_safe(const grammar::GrammarExpr& expr, std::span<const grammar::NamedRule> rules) {
  namespace gx = grammar::gx;
  using K = grammar::GrammarExpr::Kind;
  // The first terminal rule of each name, built when a reference needs it.
  std::optional<std::map<std::string_view, const grammar::NamedRule*>> terminals;
  // Rules whose whole body was found safe: a rule safe once is safe in any
  // context (a body that led back to a rule under examination would have
  // led back to itself too), so repeated references are decided once.
  std::set<std::string_view> proven;
  std::set<std::string_view> examining;
  // An explicit stack so that deep expressions never recurse; a rule's name
  // leaves `examining` when its marker is popped, after its whole body.
  struct Work {
    const grammar::GrammarExpr* expr;
    const grammar::NamedRule* leaving;
  };
  std::vector<Work> stack{{&expr, nullptr}};
  while (!stack.empty()) {
    const Work work = stack.back();
    stack.pop_back();
    if (work.leaving != nullptr) {
      examining.erase(work.leaving->name);
      proven.insert(work.leaving->name);
      continue;
    }
    const grammar::GrammarExpr& e = *work.expr;
    switch (e.kind()) {
      case K::Ref: {
        const std::string& name = e.as<gx::Ref>()->name;
        if (is_safe_builtin_terminal(name) || proven.contains(name)) break;
        if (!terminals) {
          terminals.emplace();
          for (const grammar::NamedRule& rule : rules) {
            if (rule.is_terminal) terminals->emplace(rule.name, &rule);
          }
        }
        auto found = terminals->find(name);
        if (found == terminals->end() || examining.contains(name)) return false;
        examining.insert(found->second->name);
        stack.push_back({nullptr, found->second});
        stack.push_back({&found->second->expr, nullptr});
        break;
      }
      case K::Group:
      case K::Quantified:
      case K::Sequence:
      case K::Choice:
      case K::Subtract:
      case K::Intersect:
        grammar::for_each_child(e, [&](const grammar::GrammarExpr* child) { stack.push_back({child, nullptr}); });
        break;
      case K::SpecialToken:
      case K::SeparatedSequence:
      case K::ExprNFA:
        return false;
      case K::Epsilon:
      case K::Literal:
      case K::CharClass:
      case K::Pattern:
      case K::LexerDfa:
      case K::AnyByte:
        break;
    }
  }
  return true;
}

}  // namespace kestrix::json_schema::combinators


namespace kestrix::json_schema {
namespace {

using combinators::TypeSet;

bool has_other_keywords(const SchemaAssertions& k) {
  return k.types || k.const_value || k.enum_values || k.object || k.array || k.string || k.number ||
         !k.any_of.empty() || !k.one_of.empty() || k.not_schema;
}

// A definition that a lone "$ref" in an allOf may stand for on its own: a
// plain object keyword set.
bool is_plain_object_target(const SchemaAssertions& target) {
  return !target.const_value && !target.enum_values && target.any_of.empty() && target.one_of.empty() &&
         target.all_of.empty() && combinators::type_absent_or_only(target, SchemaType::Object) && target.object;
}

bool additional_properties_allowed(const AdditionalProperties& additional) {
  if (std::holds_alternative<AdditionalAllowed>(additional)) return true;
  const auto* schema = std::get_if<Box<Schema>>(&additional);
  return schema != nullptr && (*schema)->is_true();
}

// Whether the node's own keywords add nothing to a plain object target: at
// most "type": "object" and an object group that constrains nothing. Any
// object keyword at all (counts, propertyNames and dependencies included)
// sends the node the long way, where the object merges carry it; lowering
// the reference alone would silently drop it.
bool siblings_add_nothing_to_object_target(const SchemaAssertions& node, const SchemaAssertions& target) {
  if (node.const_value || node.enum_values || node.array || node.string || node.number) return false;
  if (!combinators::type_absent_or_only(node, SchemaType::Object)) return false;
  // "type": "object" beside an untyped target excludes the non-objects the
  // target alone admits.
  if (node.types && !target.types) return false;
  if (!node.object) return true;
  const ObjectSchema& o = *node.object;
  return o.properties.empty() && o.required.empty() && o.pattern_properties.empty() &&
         additional_properties_allowed(o.additional_properties) && o.min_properties == 0 && !o.max_properties &&
         !o.property_names && o.dependent_required.empty();
}

bool is_typed_only_object(const Schema& branch) {
  const SchemaAssertions* k = branch.as_assertions();
  return k != nullptr && k->types && combinators::lists_only_object(*k->types);
}

}  // namespace

SchemaResult<GrammarExpr> Lowerer::lower_all_of(const Schema&, const SchemaAssertions& node) {
  using namespace combinators;

  // A bare allOf of a fixed pattern and a list of strings is one literal.
  if (!has_other_keywords(node)) {
    if (std::optional<Schema> merged = merge_finite_string_union_with_exact_pattern(node.all_of)) {
      return lower_schema(*merged);
    }
  }

  // A lone reference to an object definition, beside nothing that narrows
  // it, is that definition: its rule is shared with every other use.
  if (node.all_of.size() == 1) {
    if (const std::string* text = node.all_of.front().ref_text()) {
      auto target = resolve_ref_target(*text);
      // An unresolved reference fails below, where it is lowered.
      if (target.ok()) {
        const SchemaAssertions* t = target.value()->as_assertions();
        if (t != nullptr && is_plain_object_target(*t) && siblings_add_nothing_to_object_target(node, *t)) {
          return lower_ref(*text);
        }
      }
    }
  }

  std::vector<Schema> branches = node.all_of;
  {
    SchemaAssertions siblings = node.clone_without_combinators();
    if (siblings.types || siblings.const_value || siblings.enum_values || siblings.object || siblings.array ||
        siblings.string || siblings.number) {
      branches.push_back(Schema::assertions(kAllOfSiblingsLocation, std::move(siblings)));
    }
  }
  {
    auto inlined = inline_all_of_refs(branches);
    if (!inlined.ok()) return base::Err{inlined.error()};
    branches = std::move(inlined).value();
  }

  // "type": "object" and one object-like branch: that branch, typed.
  if (branches.size() == 2) {
    for (auto [vacuous, other] : {std::pair{0, 1}, std::pair{1, 0}}) {
      if (!is_vacuous_object_schema(branches[vacuous])) continue;
      if (std::optional<Schema> typed = push_object_only_type_into_branch(branches[other])) {
        return lower_schema(*typed);
      }
    }
  }

  const std::optional<TypeSet> first_types = explicit_all_of_type_intersection(branches);

  // Where some branch says "type": "object", the branches that say only
  // that add nothing beyond the common types.
  if (branches.size() >= 2 && std::any_of(branches.begin(), branches.end(), is_typed_only_object)) {
    std::erase_if(branches, [](const Schema& branch) { return is_vacuous_object_schema(branch); });
    if (branches.empty()) return r(std::string(kJsonObject));
    if (branches.size() == 1) {
      if (first_types) apply_types(branches.front(), *first_types);
      return lower_schema(branches.front());
    }
  }

  // Normalisation: one flat list of branches that each constrain something.
  branches = flatten_pure_all_of_branches(std::move(branches));
  {
    auto inlined = inline_all_of_refs(branches);
    if (!inlined.ok()) return base::Err{inlined.error()};
    branches = std::move(inlined).value();
  }
  branches = collapse_pure_single_choice_branches(std::move(branches));
  {
    auto inlined = inline_all_of_refs(branches);
    if (!inlined.ok()) return base::Err{inlined.error()};
    branches = std::move(inlined).value();
  }
  // A branch that admits nothing leaves nothing, and one that admits
  // everything constrains nothing. Kept, either would go on to the last
  // resort, whose alternation admits what the other branches admit alone.
  if (std::any_of(branches.begin(), branches.end(), [](const Schema& branch) { return branch.is_false(); })) {
    return choice({});
  }
  std::erase_if(branches, [](const Schema& branch) {
    return branch.is_true() || (branch.as_assertions() != nullptr && branch.as_assertions()->is_empty());
  });
  {
    std::optional<std::vector<Schema>> kept = drop_vacuous_untyped_family_branches(std::move(branches));
    // Explicit types that share nothing: no value satisfies every branch.
    if (!kept) return choice({});
    branches = std::move(*kept);
  }
  // The common types are taken before the bare "type": "string" branches go:
  // they carry that type, and dropping them first would lose it for a
  // branch that also admits other types.
  const std::optional<TypeSet> later_types = explicit_all_of_type_intersection(branches);
  branches = drop_vacuous_string_branches(std::move(branches));

  // Every keyword-set branch narrowed to the common types.
  if (const std::optional<TypeSet>& types = later_types ? later_types : first_types) {
    for (Schema& branch : branches) apply_types(branch, *types);
    branches = drop_vacuous_string_branches(std::move(branches));
  }

  if (branches.empty()) return r(std::string(kJsonValue));

  // Rewrites of the whole allOf into one ordinary schema.
  {
    auto literals = merge_all_of_finite_string_literals(branches);
    if (!literals.ok()) return base::Err{literals.error()};
    if (literals.value()) return lower_schema(*literals.value());
  }
  if (std::optional<Schema> merged = merge_all_of_string_like_schema(branches)) return lower_schema(*merged);
  if (std::optional<Schema> merged = merge_all_of_object_like_schema(branches)) return lower_schema(*merged);
  if (std::optional<Schema> merged = merge_all_of_array_like_schema(branches)) return lower_schema(*merged);

  if (std::optional<ObjectSchema> object = try_merge_all_of_objects(branches)) return lower_object_internal(*object);
  {
    auto object = try_merge_all_of_single_ref_object_branches(branches);
    if (!object.ok()) return base::Err{object.error()};
    if (object.value()) return lower_object_internal(*object.value());
  }

  // An object branch with one choice of objects beside its own keywords.
  {
    auto distributed = distribute_all_of_over_nested_object_choice(branches);
    if (!distributed.ok()) return base::Err{distributed.error()};
    if (distributed.value()) {
      const AllOfDistribution& d = *distributed.value();
      std::optional<GrammarExpr> lowered;
      if (d.is_one_of) {
        // Exactly one variant must match; that is what the open-object road
        // builds only when a discriminator tells the variants apart.
        if (object_choice_branches_have_singleton_discriminator(d.variants)) {
          auto open = try_lower_open_object_any_of_variants(d.variants);
          if (!open.ok()) return base::Err{open.error()};
          lowered = std::move(open).value();
        }
      } else {
        auto closed = try_lower_closed_object_any_of_variants(d.variants, true);
        if (!closed.ok()) return base::Err{closed.error()};
        lowered = std::move(closed).value();
        if (!lowered) {
          auto open = try_lower_open_object_any_of_variants(d.variants);
          if (!open.ok()) return base::Err{open.error()};
          lowered = std::move(open).value();
        }
      }
      if (lowered) return std::move(*lowered);
    }
  }

  {
    auto factored = try_factor_all_of_required_property_any_of(branches);
    if (!factored.ok()) return base::Err{factored.error()};
    if (factored.value()) {
      auto& [object, names] = *factored.value();
      return lower_object_internal(object, std::optional<std::set<std::string>>(std::move(names)), std::nullopt);
    }
  }

  // A choice of objects as a branch of its own: one variant per alternative.
  {
    auto distributed = distribute_all_of_over_single_object_choice(branches);
    if (!distributed.ok()) return base::Err{distributed.error()};
    if (distributed.value()) {
      const AllOfDistribution& d = *distributed.value();
      if (d.is_one_of) {
        auto merged = try_merge_distributed_singleton_string_discriminator_one_of(d.variants);
        if (!merged.ok()) return base::Err{merged.error()};
        if (merged.value()) return lower_object_internal(*merged.value());
      } else {
        auto closed = try_lower_closed_object_any_of_variants(d.variants, true);
        if (!closed.ok()) return base::Err{closed.error()};
        if (closed.value()) return std::move(*closed.value());
        auto open = try_lower_open_object_any_of_variants(d.variants);
        if (!open.ok()) return base::Err{open.error()};
        if (open.value()) return std::move(*open.value());
      }
      // The variants as a plain choice (a oneOf admits here what an anyOf
      // of the same variants would).
      auto alternatives = lower_each(d.variants);
      if (!alternatives.ok()) return base::Err{alternatives.error()};
      return choice(std::move(alternatives).value());
    }
  }

  // Last resort: the branches lowered one by one.
  auto each = lower_each(branches);
  if (!each.ok()) return base::Err{each.error()};
  std::vector<GrammarExpr> lowered = std::move(each).value();
  if (lowered.empty()) return r(std::string(kJsonValue));
  const bool safe = std::all_of(lowered.begin(), lowered.end(),
                                [&](const GrammarExpr& e) { return all_of_intersection_terminal_safe(e, rules); });
  if (!safe) {
    // Widened on purpose: a document matching any one branch is accepted.
    return choice(std::move(lowered));
  }
  GrammarExpr out = std::move(lowered.front());
  for (std::size_t i = 1; i < lowered.size(); ++i) out = GrammarExpr::intersect(std::move(out), std::move(lowered[i]));
  return out;
}

}  // namespace kestrix::json_schema
