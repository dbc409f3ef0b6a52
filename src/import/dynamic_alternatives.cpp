// Dynamic named alternatives: one grammar per alternative of the start
// choice when the grammar holds an embedded regular region, else the grammar
// itself.
//
// An embedded regular region (a nonterminal rule whose whole body is a
// directly emitted inline automaton) is what the right-linear compression
// leaves behind for one large regular alternative of the start rule. Compiled
// as part of one grammar it drags the region through the LR table; compiled
// as its own alternative, a region that is the whole of its alternative
// becomes that grammar's direct-regular automaton and needs no LR work. The
// other alternatives keep ordinary parsing.
//
// Cost: one copy of the grammar and one reachability walk per alternative of
// the start choice.
//
// Tricky: the split copies the start choice's alternatives before the
// copies are made, so every copy is built from the same original; each copy
// finds the start rule again by position, since names may be shared by a
// terminal and a nonterminal rule.
#include <chrono>
#include <optional>

#include "import/phase.h"
#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/grammar/factor.h"
#include "kestrix/grammar/right_linear.h"
#include "kestrix/import/dynamic_roads.h"

namespace kestrix::import {
namespace {

bool is_embedded_regular_region(const grammar::NamedRule& rule) {
  if (rule.is_terminal) return false;
  const auto* automaton = rule.expr.as<grammar::gx::Automaton>();
  return automaton != nullptr && automaton->nfa->emit_direct && !automaton->nfa->emit_as_direct_regular;
}

std::optional<std::size_t> start_rule_index(const grammar::NamedGrammar& grammar) {
  for (std::size_t i = 0; i < grammar.rules.size(); ++i)
    if (!grammar.rules[i].is_terminal && grammar.rules[i].name == grammar.start) return i;
  return std::nullopt;
}

// One alternative of the start choice as a grammar of its own.
grammar::NamedGrammar alternative_grammar(const grammar::NamedGrammar& grammar, std::size_t start_index,
                                          const grammar::GrammarExpr& alternative,
                                          const std::vector<std::uint32_t>& end_token_ids) {
  grammar::NamedGrammar copy = grammar;
  copy.rules[start_index].expr = alternative;
  if (const auto* ref = alternative.as<grammar::gx::Ref>()) {
    for (auto& rule : copy.rules) {
      if (rule.is_terminal || rule.name != ref->name) continue;
      if (auto* automaton = std::get_if<grammar::gx::Automaton>(&rule.expr.variant_mut());
          automaton != nullptr && automaton->nfa->emit_direct) {
        automaton->nfa->emit_as_direct_regular = true;
        copy.start = rule.name;
      }
      break;
    }
  }
  grammar::retain_reachable_rules(copy);
  append_end_token_choice(copy, end_token_ids);
  return copy;
}

void write_alternatives_line(double factor_ms, double transform_ms, double extract_ms, std::size_t alternatives,
                             bool embedded_region) {
  base::DiagLine(base::diag_prefix::kProfile, "dynamic_alternatives_top")
      .ms("factor_ms", factor_ms)
      .ms("transform_ms", transform_ms)
      .ms("extract_ms", extract_ms)
      .kv("alternatives", alternatives)
      .kv("embedded_region", embedded_region ? "true" : "false")
      .to_stderr();
}

}  // namespace

base::Fallible<std::vector<grammar::NamedGrammar>> dynamic_named_alternatives_from_named(
    grammar::NamedGrammar grammar, const Transform* transform, const std::vector<std::uint32_t>& end_token_ids) {
  const bool timing = base::env_present("KESTRIX_PROFILE_DYNAMIC_TOP");
  auto mark = std::chrono::steady_clock::now();

  grammar = grammar::factor_named_grammar(std::move(grammar));
  const double factor_ms = timing ? detail::elapsed_ms(mark) : 0.0;

  double transform_ms = 0.0;
  if (transform != nullptr && *transform) {
    mark = std::chrono::steady_clock::now();
    auto transformed = (*transform)(grammar);
    if (!transformed.ok()) return base::Err{transformed.error()};
    transform_ms = timing ? detail::elapsed_ms(mark) : 0.0;
  }
  mark = std::chrono::steady_clock::now();

  const auto start_index = start_rule_index(grammar);
  std::optional<std::vector<grammar::GrammarExpr>> start_choice;
  if (start_index) {
    if (const auto* choice = grammar.rules[*start_index].expr.as<grammar::gx::Choice>();
        choice != nullptr && choice->items.size() >= 2)
      start_choice = choice->items;
  }
  bool has_region = false;
  for (const auto& rule : grammar.rules) has_region = has_region || is_embedded_regular_region(rule);

  std::vector<grammar::NamedGrammar> alternatives;
  if (has_region && start_choice) {
    alternatives.reserve(start_choice->size());
    for (const auto& alternative : *start_choice)
      alternatives.push_back(alternative_grammar(grammar, *start_index, alternative, end_token_ids));
    if (timing) write_alternatives_line(factor_ms, transform_ms, detail::elapsed_ms(mark), alternatives.size(), true);
    return alternatives;
  }

  append_end_token_choice(grammar, end_token_ids);
  if (timing) write_alternatives_line(factor_ms, transform_ms, detail::elapsed_ms(mark), 1, false);
  alternatives.push_back(std::move(grammar));
  return alternatives;
}

base::Fallible<std::vector<grammar::NamedGrammar>> dynamic_named_alternatives(
    std::string_view source, const Reader& reader, const Transform* transform,
    const std::vector<std::uint32_t>& end_token_ids) {
  const bool timing = base::env_present("KESTRIX_PROFILE_DYNAMIC_TOP");
  auto mark = std::chrono::steady_clock::now();
  auto read = reader(source);
  if (!read.ok()) return base::Err{read.error()};
  const double parse_ms = timing ? detail::elapsed_ms(mark) : 0.0;
  mark = std::chrono::steady_clock::now();
  auto alternatives = dynamic_named_alternatives_from_named(std::move(read).value(), transform, end_token_ids);
  if (!alternatives.ok()) return base::Err{alternatives.error()};
  if (timing) {
    base::DiagLine(base::diag_prefix::kProfile, "dynamic_import_top")
        .ms("parse_named_ms", parse_ms)
        .ms("alternatives_ms", detail::elapsed_ms(mark))
        .to_stderr();
  }
  return alternatives;
}

}  // namespace kestrix::import
