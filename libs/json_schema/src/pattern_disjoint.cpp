// Pairwise disjointness of the property-name patterns of patternProperties
// objects (compatibility-mode preflight).
//
// What: for one object, every pattern is read first (a pattern that is not a
// regular expression fails the object before any pair is tested); then every
// pair i < j, in member order, is decided by product emptiness of the two
// search automata. A pattern the translation cannot express fails its first
// pair with the reason; a pair whose product outgrows its budget fails as
// undecidable.
//
// Cost: each pattern becomes an automaton once per object (its size is
// capped by the translation). The product of one pair may spend at most
// kPatternPairWorkBudget units, and all pairs of a document share
// kPatternDocumentWorkBudget, so an object with many patterns costs bounded
// work: once the shared budget is spent every further pair is undecidable
// and the walk stops there.
#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "ecma_pattern.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/text.h"
#include "kestrix/json_schema/limits.h"
#include "kestrix/json_schema/preflight.h"
#include "kestrix/lexer/automata/lexer/intersection.h"

namespace kestrix::json_schema {
namespace {

// One pattern ready for pairing: its automaton, or why it cannot be analysed.
using Analysed = std::variant<lexer::NFA, std::string>;

SchemaResult<void> check_object(const Json& value, std::uint64_t& document_budget) {
  if (!value.is_object() || value.size() < 2) return {};
  std::vector<std::string> names;
  std::vector<Analysed> analysed;
  for (const auto& [name, member] : value.items()) {
    (void)member;
    auto translated = ecma_search_pattern_expr(preprocess_ascii_shorthand(name));
    if (!translated.ok()) {
      const EcmaPatternError& e = translated.error();
      if (e.kind == EcmaPatternError::Kind::Invalid)
        return schema_err(fmt::format("invalid patternProperties regex {}: {}", base::quote_debug(name), e.message));
      names.push_back(name);
      analysed.emplace_back(e.message);
      continue;
    }
    auto nfa = base::catch_compilation_resource_limit([&] { return lexer::expr_to_nfa(translated.value()); });
    names.push_back(name);
    if (nfa.ok()) analysed.emplace_back(std::move(nfa).value());
    else analysed.emplace_back(std::move(nfa).error());
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = i + 1; j < names.size(); ++j) {
      const std::string* refused = std::get_if<std::string>(&analysed[i]);
      if (!refused) refused = std::get_if<std::string>(&analysed[j]);
      if (refused) {
        return schema_err(fmt::format("can't determine if patternProperty regexes /{}/ and /{}/ are disjoint: {}",
                                      names[i], names[j], *refused));
      }
      const std::uint64_t budget = std::min(kPatternPairWorkBudget, document_budget);
      const auto check =
          lexer::nfa_intersection_outcome(std::get<lexer::NFA>(analysed[i]), std::get<lexer::NFA>(analysed[j]), budget);
      document_budget -= std::min(document_budget, check.spent);
      const auto outcome = check.outcome;
      if (outcome == lexer::IntersectionOutcome::BudgetExceeded)
        return schema_err(
            fmt::format("can't determine if patternProperty regexes /{}/ and /{}/ are disjoint", names[i], names[j]));
      if (outcome == lexer::IntersectionOutcome::NonEmpty)
        return schema_err(fmt::format("patternProperty regexes /{}/ and /{}/ are not disjoint", names[i], names[j]));
    }
  }
  return {};
}

}  // namespace

SchemaResult<void> check_pattern_properties_object(const Json& value) {
  std::uint64_t budget = kPatternDocumentWorkBudget;
  return check_object(value, budget);
}

SchemaResult<void> walk_schema_for_pattern_properties(const Json& value) {
  std::uint64_t budget = kPatternDocumentWorkBudget;
  std::vector<const Json*> stack{&value};
  while (!stack.empty()) {
    const Json* v = stack.back();
    stack.pop_back();
    if (v->is_object()) {
      auto pp = v->find("patternProperties");
      if (pp != v->end()) {
        if (auto r = check_object(*pp, budget); !r.ok()) return r;
      }
    }
    if (v->is_object() || v->is_array()) {
      // Reverse push keeps document order on the way down.
      const std::size_t mark = stack.size();
      for (const auto& child : *v) stack.push_back(&child);
      std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
    }
  }
  return {};
}

}  // namespace kestrix::json_schema
