// The admission domain of a phase-form template: a small acyclic automaton
// over stack symbols read top first that tells, for a stack prefix, whether
// some run of the template completes on every stack starting with it
// (Admit), on none (Reject), or whether deeper symbols decide (Undecided).
// Equal POP behaviour shares one domain state, defaults absorb the explicit
// edges that agree with them, and unreachable states are trimmed.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "kestrix/artifact/commit_templates.h"
#include "kestrix/base/result.h"
#include "kestrix/parser_dwa/pop_classes.h"
#include "kestrix/parser_dwa/templates/validate.h"
#include "kestrix/weighted_automata/nwa.h"

namespace kestrix::parser_dwa::templates {

enum class TopAdmission : std::uint8_t { Admit, Reject, Undecided };

inline constexpr std::uint32_t kDomainReject = std::numeric_limits<std::uint32_t>::max();

struct DomainState {
  bool accepts_prefix = false;
  std::uint32_t default_target = kDomainReject;
  std::size_t first_edge = 0;
  std::size_t edge_count = 0;
  friend bool operator==(const DomainState&, const DomainState&) = default;
};

class TemplateDomain {
 public:
  static base::Result<TemplateDomain> from_validated(const ValidatedTemplate& v);
  // Validation first; its error comes back unchanged.
  static base::Result<TemplateDomain> compile(const artifact::CommitTemplateDfas& tmpl);

  TopAdmission classify_top(std::uint32_t top) const;
  // Reads symbols while undecided; the state reached is where reading would
  // continue when the symbols run out undecided.
  std::pair<TopAdmission, std::uint32_t> probe_top_first(std::span<const std::uint32_t> labels) const;
  // The outcome of a top without an explicit edge at the start, and every
  // explicit top whose outcome differs from it, ascending.
  std::pair<TopAdmission, std::vector<std::pair<std::uint32_t, TopAdmission>>> top_admission_partition() const;

  // The domain as a weighted stack automaton over the symbols [offset,
  // offset + width) of a shared alphabet, defaults as POP classes.
  base::Result<weighted_automata::NWA> scoped_prefix_program(std::uint32_t offset, std::uint32_t width,
                                                             bool require_top_symbol, PopLabelClasses& classes) const;

  std::uint32_t start() const { return start_; }
  const std::vector<DomainState>& states() const { return states_; }
  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges() const { return edges_; }

 private:
  std::uint32_t step(std::uint32_t state, std::uint32_t symbol) const;
  TopAdmission outcome(std::uint32_t state) const;

  std::uint32_t start_ = kDomainReject;
  std::vector<DomainState> states_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges_;
};

}  // namespace kestrix::parser_dwa::templates
