#include "kestrix/compiler/grammar_preparation.h"

#include "kestrix/glr/analysis/normalize.h"

namespace kestrix::compiler {

grammar::GrammarNormalizers available_grammar_normalizers() {
  grammar::GrammarNormalizers n;
  n.normalize_dynamic_glr_grammar = [](std::vector<grammar::Rule>& rules, std::uint32_t start) {
    glr::analysis::normalize_dynamic_glr_grammar(rules, start);
  };
  n.inline_null_productions = [](const std::vector<grammar::Rule>& rules, std::uint32_t count) {
    return glr::analysis::inline_null_productions(rules, count);
  };
  return n;
}

grammar::GrammarDef prepare_dynamic_grammar(grammar::GrammarDef grammar, bool use_dynamic_normaliser) {
  return grammar::prepare_dynamic_glr_transforms_impl(std::move(grammar), use_dynamic_normaliser,
                                                       available_grammar_normalizers());
}

}  // namespace kestrix::compiler
