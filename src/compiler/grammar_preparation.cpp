#include "kestrix/compiler/grammar_preparation.h"

#include "kestrix/glr/analysis/normalization.h"

namespace kestrix::compiler {

grammar::GrammarNormalizers available_grammar_normalizers() {
  grammar::GrammarNormalizers n;
  n.normalize_grammar = [](std::vector<grammar::Rule>& rules, std::uint32_t start) {
    glr::analysis::normalize_grammar(rules, start);
  };
  n.normalize_dynamic_glr_grammar = [](std::vector<grammar::Rule>& rules, std::uint32_t start) {
    glr::analysis::normalize_dynamic_glr_grammar(rules, start);
  };
  n.has_indirect_left_recursion = [](const std::vector<grammar::Rule>& rules) {
    return glr::analysis::has_indirect_left_recursion(rules);
  };
  n.inline_null_productions = [](const std::vector<grammar::Rule>& rules, std::uint32_t count) {
    return glr::analysis::inline_null_productions(rules, count);
  };
  n.merge_identical_nonterminals = [](const std::vector<grammar::Rule>& rules, std::uint32_t start) {
    return glr::analysis::merge_identical_nonterminals(rules, start);
  };
  // The preparation pipeline ignores whether the cycle breaking finished: a
  // grammar left with right-end cycles is normalised again or refused by
  // the table's normal-form check.
  n.eliminate_right_recursion = [](std::vector<grammar::Rule>& rules, const std::function<std::uint32_t()>& fresh) {
    glr::analysis::eliminate_right_recursion(rules, fresh);
  };
  return n;
}

grammar::GrammarDef prepare_dynamic_grammar(grammar::GrammarDef grammar, bool use_dynamic_normaliser) {
  return grammar::prepare_dynamic_glr_transforms_impl(std::move(grammar), use_dynamic_normaliser,
                                                       available_grammar_normalizers());
}

}  // namespace kestrix::compiler
