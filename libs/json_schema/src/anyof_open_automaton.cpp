// Open anyOf object variants as one expression automaton: the body of an
// anyOf whose branches were collected as open object variants.
//
// What it computes. Each variant is read in a fixed order of sections: its
// declared properties in declaration order (optional ones may be skipped),
// then pattern-property members, then additional members. The exploration
// state says which variant's path this is, how far it has read, whether a
// member was written (the next needs ", ") and which section it is in. A
// key that one variant declares and another reads as an additional member
// is read on each path with that path's own symbols; determinisation merges
// what the paths share. A tagged union of two-property variants skips the
// automaton and becomes a plain choice of tagged pairs.
//
// Shadows. An all-optional open variant accepts almost everything its
// sibling with required properties (its owner) accepts, which would make
// the union ambiguous member after member. Such a variant tracks where the
// owner's own path would stand and refuses to close while the owner could
// close on the same text; as soon as the text leaves what the owner accepts
// (a value outside the owner's, a key the owner cannot read there), the
// shadow is released and the variant closes freely. Releasing is always
// safe: it only gives back the variant's own language.
//
// What it costs. At most kAnyOfObjectStateLimit exploration states, then
// determinisation and minimisation of the automaton.
//
// What is tricky. A tracking path may keep tracking only over members the
// owner's path reads too. Two cases in which the owner cannot follow are
// released here explicitly: an additional member whose key is one of the
// owner's declared names that the owner can no longer read, and a declared
// member of the variant whose value the owner does not accept (the owner's
// value is split from its residual, as for owner keys read as additional
// members). Otherwise a tracking path could refuse to close where no other
// path accepts, and a valid object would be rejected.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/grammar/expr_nfa.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/compat_mode.h"
#include "kestrix/json_schema/lowerer.h"
#include "anyof_support.h"

namespace kestrix::json_schema {

using anyof_detail::find_next_item;
using anyof_detail::Stopwatch;

std::optional<std::string> singleton_string_enum_value(const Schema& schema) {
  const SchemaAssertions* a = schema.as_assertions();
  if (!a || !a->enum_values || a->enum_values->size() != 1 || !a->enum_values->front().is_string()) {
    return std::nullopt;
  }
  return a->enum_values->front().get<std::string>();
}

namespace {

enum class Section : std::uint8_t { Fixed = 0, Pattern = 1, Additional = 2 };
enum class ShadowTag : std::uint8_t { Untracked = 0, Released = 1, Tracking = 2 };

// The owner fields are zero unless the tag is Tracking, so the derived
// order compares them only between tracking shadows.
struct Shadow {
  ShadowTag tag = ShadowTag::Untracked;
  std::uint16_t owner = 0;
  std::uint16_t owner_position = 0;
  Section owner_section = Section::Fixed;

  static Shadow released() { return {ShadowTag::Released, 0, 0, Section::Fixed}; }
  static Shadow tracking(std::size_t owner, std::size_t position, Section section) {
    return {ShadowTag::Tracking, static_cast<std::uint16_t>(owner), static_cast<std::uint16_t>(position), section};
  }
  bool is_tracking() const { return tag == ShadowTag::Tracking; }
  friend auto operator<=>(const Shadow&, const Shadow&) = default;
};

struct AnyOfObjectState {
  std::uint16_t variant = 0;
  std::uint16_t position = 0;
  bool has_members = false;
  Section section = Section::Fixed;
  Shadow shadow;
  friend auto operator<=>(const AnyOfObjectState&, const AnyOfObjectState&) = default;
};

bool is_json_value_ref(const GrammarExpr& e) {
  const auto* ref = e.as<grammar::gx::Ref>();
  return ref && ref->name == kJsonValue;
}

bool additional_is_any_value(const AnyOfObjectVariant& v) {
  return v.additional_value && is_json_value_ref(*v.additional_value);
}

}  // namespace

SchemaResult<std::optional<GrammarExpr>> Lowerer::try_lower_discriminator_value_open_any_of_objects(
    const std::vector<AnyOfObjectVariant>& variants, bool untyped) {
  using Out = std::optional<GrammarExpr>;
  if (untyped || variants.size() < 2 || base::env_present(anyof_detail::kDisableDiscriminatorFastPath)) return Out{};
  const auto& first = variants.front();
  for (const auto& v : variants) {
    if (!v.pattern_pairs.empty() || !v.patterns.empty() || !additional_is_any_value(v) || v.fixed_items.size() != 2 ||
        !v.fixed_items[0].required || !v.fixed_items[1].required || v.fixed_items[0].name != first.fixed_items[0].name ||
        v.fixed_items[1].name != first.fixed_items[1].name) {
      return Out{};
    }
  }
  auto qualifies = [&](std::size_t p) {
    std::set<std::string> tags;
    for (const auto& v : variants) {
      auto tag = singleton_string_enum_value(v.fixed_items[p].schema);
      if (!tag || !tags.insert(*tag).second) return false;
    }
    return true;
  };
  if (!qualifies(0) || qualifies(1)) return Out{};

  const std::string& tag_name = first.fixed_items[0].name;
  const std::string& payload_name = first.fixed_items[1].name;
  std::vector<GrammarExpr> alternatives;
  for (const auto& v : variants) {
    alternatives.push_back(seq({lower_literal_key_colon_with_prefix("", tag_name),
                                lower_string_literal(*singleton_string_enum_value(v.fixed_items[0].schema)),
                                r(std::string(kJsonItemSeparator)), lower_literal_key_colon_with_prefix("", payload_name),
                                v.fixed_items[1].value}));
  }
  auto key = lower_additional_key_colon(std::vector<std::string>(first.property_names.begin(), first.property_names.end()),
                                        {});
  if (!key.ok()) return base::Err{key.error()};
  GrammarExpr tail = seq({item_separator_expr(), std::move(key).value(), r(std::string(kJsonValue))});
  GrammarExpr body = seq({choice(std::move(alternatives)),
                          GrammarExpr::quantified(std::move(tail), grammar::Quantifier::zero_or_more())});
  std::string name = fresh_rule_name("json_discriminator_anyof_object_body");
  add_nonterminal_rule(name, std::move(body));
  return Out(seq({lit("{"), r(std::move(name)), lit("}")}));
}

SchemaResult<std::optional<GrammarExpr>> Lowerer::lower_open_any_of_object_variants_expr_nfa(
    const std::vector<AnyOfObjectVariant>& variants, bool untyped) {
  using Out = std::optional<GrammarExpr>;
  if (variants.empty() || variants.size() > anyof_detail::kMaxSixteenBit) return Out{};
  for (const auto& v : variants) {
    if (v.fixed_items.size() >= anyof_detail::kMaxSixteenBit) return Out{};
  }
  auto fast = try_lower_discriminator_value_open_any_of_objects(variants, untyped);
  if (!fast.ok() || fast.value()) return fast;

  grammar::ExprNfaBuilder builder;
  const std::uint32_t accept = builder.add_state();
  builder.nfa.states[accept].is_accepting = true;
  std::vector<std::optional<std::size_t>> owners;
  for (std::size_t i = 0; i < variants.size(); ++i) owners.push_back(select_shadow_owner_for_variant(variants, i));

  const bool profiling = base::env_present(anyof_detail::kProfileCompile);
  Stopwatch graph_watch(profiling);

  std::map<AnyOfObjectState, std::uint32_t> ids;
  std::vector<AnyOfObjectState> queue;
  auto state_id = [&](const AnyOfObjectState& s) {
    auto it = ids.find(s);
    if (it != ids.end()) return it->second;
    const std::uint32_t id = builder.add_state();
    ids.emplace(s, id);
    queue.push_back(s);
    return id;
  };
  const GrammarExpr separator = r(std::string(kJsonItemSeparator));
  auto add_member = [&](std::uint32_t from, bool has_members, std::vector<GrammarExpr> key_symbols,
                        const GrammarExpr& value, std::uint32_t to) {
    std::vector<GrammarExpr> path;
    if (has_members) path.push_back(separator);
    for (auto& k : key_symbols) path.push_back(std::move(k));
    path.push_back(value);
    add_expr_nfa_symbol_path(builder, from, std::move(path), to);
  };
  auto literal_key = [&](const std::string& key) {
    return std::vector<GrammarExpr>{lower_literal_key_colon_with_prefix("", key)};
  };

  for (std::size_t i = 0; i < variants.size(); ++i) {
    AnyOfObjectState s;
    s.variant = static_cast<std::uint16_t>(i);
    if (owners[i]) s.shadow = Shadow::tracking(*owners[i], 0, Section::Fixed);
    const std::uint32_t id = state_id(s);
    builder.add_epsilon(0, id);
  }

  for (std::size_t head = 0; head < queue.size(); ++head) {
    if (ids.size() > kAnyOfObjectStateLimit) return Out{};
    const AnyOfObjectState state = queue[head];
    const std::uint32_t from = ids.at(state);
    const AnyOfObjectVariant& v = variants[state.variant];
    const std::uint16_t count = static_cast<std::uint16_t>(v.fixed_items.size());
    const Shadow& shadow = state.shadow;
    const AnyOfObjectVariant* owner = shadow.is_tracking() ? &variants[shadow.owner] : nullptr;
    const bool fixed_pending = state.section == Section::Fixed && !v.close_allowed(state.position);

    if (!fixed_pending) {
      // Closing: a tracking path may close only while its owner still lacks
      // a required property (otherwise the owner's path accepts the text).
      const bool refuse = owner && (shadow.owner_section != Section::Fixed || owner->close_allowed(shadow.owner_position));
      if (!refuse) builder.add_epsilon(from, accept);

      if (state.section != Section::Additional && !v.pattern_pairs.empty()) {
        const std::uint32_t to = state_id({state.variant, count, true, Section::Pattern, Shadow::released()});
        for (const GrammarExpr& pair : v.pattern_pairs) {
          for (auto& [key, value] : split_object_pair_symbol_paths(pair)) {
            add_member(from, state.has_members, split_literal_key_symbol(std::move(key)), value, to);
          }
        }
      }

      if (v.additional_value) {
        // Owner keys: the owner's names this variant reads as additional.
        std::vector<std::pair<std::string, bool>> owner_keys;
        std::vector<std::string> unreachable_owner_keys;
        if (owner) {
          if (shadow.owner_section == Section::Fixed) {
            std::set<std::string> next;
            for (const std::string& key : owner->legal_next_keys(shadow.owner_position)) {
              next.insert(key);
              if (v.property_names.contains(key)) continue;
              auto index = find_next_item(owner->fixed_items, shadow.owner_position, key);
              const bool residual = index && invalid_residual_value_for_owner(owner->fixed_items[*index].value);
              owner_keys.emplace_back(key, residual);
            }
            for (const std::string& key : owner->property_names) {
              if (!v.property_names.contains(key) && !next.contains(key)) unreachable_owner_keys.push_back(key);
            }
          } else {
            for (const std::string& key : owner->property_names) {
              if (!v.property_names.contains(key)) owner_keys.emplace_back(key, false);
            }
          }
        }
        Shadow target_shadow = shadow;
        if (owner) {
          if (!additional_is_any_value(*owner)) {
            target_shadow = Shadow::released();
          } else if (shadow.owner_section == Section::Fixed) {
            target_shadow = owner->close_allowed(shadow.owner_position)
                                ? Shadow::tracking(shadow.owner, owner->fixed_items.size(), Section::Additional)
                                : Shadow::released();
          } else {
            target_shadow = Shadow::tracking(shadow.owner, owner->fixed_items.size(), Section::Additional);
          }
        }
        const std::uint32_t to = state_id({state.variant, count, true, Section::Additional, target_shadow});
        const std::uint32_t released_to = state_id({state.variant, count, true, Section::Additional, Shadow::released()});

        std::vector<GrammarExpr> key_colons;
        if (!owner && config.string_compat_mode == JsonStringCompatMode::Compat && v.property_names.empty() &&
            v.patterns.empty()) {
          const std::string_view key_string =
              json_string_compat_mode() == JsonStringCompatMode::Compat ? kJsonKeyString : kJsonString;
          key_colons.push_back(seq({r(std::string(key_string)), r(std::string(kJsonKeySeparator))}));
        } else {
          // A tracking path reads the owner's declared names only through
          // the owner-key paths below: the owner cannot read them as
          // additional members, so tracking must not follow them here.
          std::set<std::string> excluded = v.property_names;
          if (owner && target_shadow.is_tracking()) excluded.insert(owner->property_names.begin(), owner->property_names.end());
          auto key = lower_additional_key_colon(std::vector<std::string>(excluded.begin(), excluded.end()), v.patterns);
          if (!key.ok()) return base::Err{key.error()};
          if (const auto* alternatives = key.value().as<grammar::gx::Choice>()) {
            key_colons = alternatives->items;
          } else {
            key_colons.push_back(std::move(key).value());
          }
        }
        for (auto& key : key_colons) {
          add_member(from, state.has_members, split_literal_key_symbol(std::move(key)), *v.additional_value, to);
        }
        if (target_shadow.is_tracking()) {
          for (const std::string& key : unreachable_owner_keys) {
            add_member(from, state.has_members, literal_key(key), *v.additional_value, released_to);
          }
        }

        for (const auto& [key, has_residual] : owner_keys) {
          if (shadow.owner_section != Section::Fixed || !has_residual) {
            add_member(from, state.has_members, literal_key(key), *v.additional_value, released_to);
            continue;
          }
          auto index = find_next_item(owner->fixed_items, shadow.owner_position, key);
          if (!index) continue;
          const GrammarExpr& owner_value = owner->fixed_items[*index].value;
          auto residual = invalid_residual_value_for_owner(owner_value);
          if (!residual) continue;
          const std::uint32_t tracking_to = state_id(
              {state.variant, count, true, Section::Additional, Shadow::tracking(shadow.owner, *index + 1, Section::Fixed)});
          add_member(from, state.has_members, literal_key(key), owner_value, tracking_to);
          add_member(from, state.has_members, literal_key(key), *residual, released_to);
        }
      }
    }
    if (state.section != Section::Fixed) continue;

    // Declared properties.
    for (const std::string& key : v.legal_next_keys(state.position)) {
      auto index = find_next_item(v.fixed_items, state.position, key);
      if (!index) continue;
      const AnyOfFixedObjectItem& item = v.fixed_items[*index];
      const auto next_position = static_cast<std::uint16_t>(*index + 1);
      Shadow next = shadow;
      if (owner) {
        std::optional<std::size_t> owner_index;
        if (shadow.owner_section == Section::Fixed) {
          owner_index = find_next_item(owner->fixed_items, shadow.owner_position, key);
        }
        if (!is_json_value_ref(item.value)) {
          next = Shadow::released();
        } else if (owner_index) {
          const GrammarExpr& owner_value = owner->fixed_items[*owner_index].value;
          if (!is_json_value_ref(owner_value)) {
            // The owner reads this key with a narrower value: tracking goes
            // on over the owner's value, the rest of the values release.
            const auto residual = invalid_residual_value_for_owner(owner_value);
            if (residual) {
              const std::uint32_t tracking_to =
                  state_id({state.variant, next_position, true, Section::Fixed,
                            Shadow::tracking(shadow.owner, *owner_index + 1, Section::Fixed)});
              const std::uint32_t released_to =
                  state_id({state.variant, next_position, true, Section::Fixed, Shadow::released()});
              add_member(from, state.has_members, literal_key(key), owner_value, tracking_to);
              add_member(from, state.has_members, literal_key(key), *residual, released_to);
              continue;
            }
            next = Shadow::released();
          } else {
            next = Shadow::tracking(shadow.owner, *owner_index + 1, Section::Fixed);
          }
        } else if (owner->property_names.contains(key) || !additional_is_any_value(*owner)) {
          next = Shadow::released();
        } else if (shadow.owner_section == Section::Fixed) {
          next = owner->close_allowed(shadow.owner_position)
                     ? Shadow::tracking(shadow.owner, owner->fixed_items.size(), Section::Additional)
                     : Shadow::released();
        } else {
          next = Shadow::tracking(shadow.owner, owner->fixed_items.size(), Section::Additional);
        }
      }
      const std::uint32_t to = state_id({state.variant, next_position, true, Section::Fixed, next});
      add_member(from, state.has_members, literal_key(key), item.value, to);
    }
  }
  const double graph_ms = graph_watch.ms();

  std::string name = fresh_rule_name(anyof_detail::kAnyOfObjectBodyBase);
  Stopwatch detmin_watch(profiling);
  grammar::ExprNFA automaton = grammar::into_determinized_and_minimized(std::move(builder).build());
  if (profiling) {
    base::DiagLine(base::diag_prefix::kProfile, "json_schema_open_anyof_build")
        .ms("graph_ms", graph_ms)
        .ms("determinize_minimize_ms", detmin_watch.ms())
        .to_stderr();
  }
  add_nonterminal_rule(name, GrammarExpr::expr_nfa(std::move(automaton)));
  GrammarExpr object = seq({lit("{"), r(std::move(name)), lit("}")});
  if (!untyped) return Out(std::move(object));
  return Out(choice({std::move(object), r(std::string(kJsonArray)), r(std::string(kJsonString)),
                     r(std::string(kJsonNumber)), r(std::string(kJsonBool)), r(std::string(kJsonNull))}));
}

}  // namespace kestrix::json_schema
