// The constraint's fast step tables: the tokenizer's next-state table, the
// parser DWA's transition rows and the fast commit-template DFAs.
//
// What: the tables mask walks and commits read instead of the compact forms
// the tokenizer and the DWA keep.
// When: at every runtime rebuild, on the rebuilding thread or as one side of
// its fork-join; the builders only read the constraint.
// Cost: the tokenizer table is 512 bytes per state up to 16,384 states
// (Flat16), 1 KiB per dense row above. The other two tables are empty here.
// Tricky: the dynamic road keeps no parser DWA and no template parser, so
// the DWA table is the empty Direct form and no terminal has templates; a
// template seen here would mean a constraint from a backend this build does
// not prepare, which is a broken invariant rather than something to skip.
#include "kestrix/base/guards.h"
#include "kestrix/runtime/artifact/constraint.h"

namespace kestrix::runtime {

FastTokenizerTransitions Constraint::compute_tokenizer_fast_transitions() const {
  return FastTokenizerTransitions::for_constraint(*tokenizer);
}

FastDwaTransitions Constraint::compute_fast_transitions() const { return FastDwaTransitions{}; }

std::vector<std::shared_ptr<const FastCommitTemplateDfas>> Constraint::compute_fast_template_dfas() const {
  for (const auto& t : template_dfas_by_terminal) {
    if (t) base::fail_internal_invariant("commit-template DFAs reached a build without the template parser backend");
  }
  return std::vector<std::shared_ptr<const FastCommitTemplateDfas>>(template_dfas_by_terminal.size());
}

}  // namespace kestrix::runtime
