// The import steps shared by every road: the end-token start choice, the
// read-factor-transform-lower sequence with its phase lines, and the first
// free token id for the hidden terminals of external sub-grammars.
//
// The end-token choice is how end tokens enter a grammar: the start is
// wrapped in a new rule "old start, then one of the end tokens". The new
// rule's name must not shadow any existing rule (terminal or not), so the
// name search restarts from the first rule after every clash; grammars are
// small enough in rule count that the quadratic worst case does not matter.
#include <set>
#include <string>

#include <fmt/format.h>

#include "import/phase.h"
#include "kestrix/grammar/factor.h"
#include "kestrix/grammar/lower.h"
#include "kestrix/import/front_door.h"

namespace kestrix::import {
namespace {

constexpr std::string_view kEndTokenStartBase = "__kestrix_start_with_end_token";

std::string free_end_token_start_name(const grammar::NamedGrammar& grammar) {
  std::string candidate(kEndTokenStartBase);
  std::uint64_t counter = 2;
  for (bool clash = true; clash;) {
    clash = false;
    for (const auto& rule : grammar.rules) {
      if (rule.name == candidate) {
        candidate = fmt::format("{}_{}", kEndTokenStartBase, counter++);
        clash = true;
        break;
      }
    }
  }
  return candidate;
}

}  // namespace

void append_end_token_choice(grammar::NamedGrammar& grammar, const std::vector<std::uint32_t>& end_token_ids) {
  const std::set<std::uint32_t> ids(end_token_ids.begin(), end_token_ids.end());
  if (ids.empty()) return;
  std::string name = free_end_token_start_name(grammar);

  std::vector<grammar::GrammarExpr> atoms;
  atoms.reserve(ids.size());
  for (std::uint32_t id : ids) atoms.push_back(grammar::GrammarExpr::special_token(id));
  grammar::GrammarExpr end = atoms.size() == 1 ? std::move(atoms.front()) : grammar::GrammarExpr::choice(std::move(atoms));

  std::vector<grammar::GrammarExpr> body;
  body.push_back(grammar::GrammarExpr::ref(grammar.start));
  body.push_back(std::move(end));
  grammar.rules.push_back(grammar::NamedRule{name, grammar::GrammarExpr::sequence(std::move(body)), false, false});
  grammar.start = std::move(name);
}

base::Fallible<grammar::GrammarDef> lower_factored_named_grammar(std::string_view source, const Reader& reader,
                                                                 const Transform* transform,
                                                                 const std::vector<std::uint32_t>& end_token_ids) {
  const bool lines = detail::import_phase_lines_enabled();
  detail::ImportPhase outer(lines, "lower_factored_named_grammar");

  detail::ImportPhase parse(lines, "parse_named");
  auto read = reader(source);
  if (!read.ok()) return base::Err{read.error()};
  parse.end();

  detail::ImportPhase factor(lines, "factor_named_grammar");
  grammar::NamedGrammar named = grammar::factor_named_grammar(std::move(read).value());
  factor.end();

  if (transform != nullptr && *transform) {
    detail::ImportPhase transform_phase(lines, "transform_named_grammar");
    auto transformed = (*transform)(named);
    if (!transformed.ok()) return base::Err{transformed.error()};
    transform_phase.end();
  }

  append_end_token_choice(named, end_token_ids);

  detail::ImportPhase lower(lines, "ast_lower");
  auto lowered = grammar::lower(named);
  lower.end();
  outer.end();
  if (!lowered.ok()) return base::Err{base::Error::grammar_parse(lowered.error().message())};
  return std::move(lowered).value();
}

base::Fallible<std::uint32_t> first_external_placeholder_token_id(const vocab::Vocab& vocab) {
  const auto ids = vocab.iter().ids();  // ascending, distinct
  if (ids.empty()) return 0u;
  constexpr std::uint32_t kLast = 0xFFFFFFFFu;
  if (ids.back() != kLast) return ids.back() + 1;
  // The largest id is taken: the first gap from 0 upward.
  std::uint32_t expected = 0;
  for (std::uint32_t id : ids) {
    if (id != expected) return expected;
    if (id == kLast) break;
    ++expected;
  }
  return base::Err{base::Error::compilation(
      "every u32 token ID is occupied; no external-subgrammar placeholder is available")};
}

}  // namespace kestrix::import
