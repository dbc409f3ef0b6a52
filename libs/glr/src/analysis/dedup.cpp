// Rule deduplication on plain lists: a later rule is dropped when it says the
// same as an earlier rule of the same left side, comparing right sides after
// replacing every nonterminal that has exactly one distinct production (and
// whose expansion terminates) by that expansion. Each nonterminal is
// expanded at most once per call and an expansion stops at
// kMaxDedupExpansion symbols.
#include "kestrix/glr/analysis/normalization.h"

namespace kestrix::glr::analysis {

std::uint32_t nonterminal_id_bound(const std::vector<Rule>& rules) {
  bool any = false;
  std::uint32_t max = 0;
  for (const Rule& r : rules) {
    any = true;
    max = std::max(max, r.lhs);
    for (const Symbol& s : r.rhs)
      if (s.is_nonterminal()) max = std::max(max, s.id);
  }
  // Saturates: ids are u32, so a rule naming 0xFFFFFFFF leaves no room above.
  if (!any) return 1;
  return max == 0xFFFFFFFFu ? max : max + 1;
}

void dedup_rules(std::vector<Rule>& rules) {
  // The normaliser's frame-based deduplication decides the same way and
  // flattens on an explicit stack, so deep single-production chains are
  // compared in full.
  Edit edit(std::move(rules));
  dedup_edit(edit);
  rules = std::move(edit).publish();
}

}  // namespace kestrix::glr::analysis
