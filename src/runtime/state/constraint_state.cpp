// Starting, copying and judging a constraint state.
//
// Start: one entry, the start lexer state s0 with the single stack [0]
// (nothing disallowed), closed under control terminals when the retained
// table has any. Acceptance looks only at entries with lexer state 0 or s0:
// a token ends exactly there, so a partial token pending in any other state
// can never be the end of a sentence.
//
// The template parser and composed starts belong to later stages; a
// constraint that needs its LR table and has none stops with the LR access
// stop, as every LR-only operation does.
#include "kestrix/runtime/state/constraint_state.h"

#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/ds/leveled_gss/inplace.h"
#include "kestrix/glr/parser/admission.h"

namespace kestrix::runtime {

namespace lg = glr::ds::leveled_gss;

std::size_t ConstraintState::flat_frontier_preallocation(const Constraint& c) {
  if (c.runtime_backend == ConstraintRuntimeBackend::Dynamic && !c.static_dynamic_overlay && !c.template_parser) {
    const auto& t = c.lr_table();
    if (!t.has_ambiguity() && !c.tokenizer_has_epsilon_transitions) return 32;
  }
  return 256;
}

ParserStateMap ConstraintState::initial_state_map(const Constraint& c) {
  Gss g0 = lg::from_single_stack<glr::accumulator::TerminalsDisallowed>({0}, {});
  const auto& t = c.lr_table();
  Gss g = t.control_terminals.empty() ? std::move(g0) : glr::parser::close_control_stacks(t, g0);
  ParserStateMap m;
  m.merge_insert(c.start_lexer_state(), std::move(g));
  return m;
}

ConstraintState::ConstraintState(std::shared_ptr<const Constraint> c)
    : mask_cache_lock(std::make_unique<std::mutex>()), constraint_(std::move(c)) {}

ConstraintState ConstraintState::start_dynamic(std::shared_ptr<const Constraint> constraint) {
  ConstraintState s(std::move(constraint));
  const Constraint& c = *s.constraint_;
  s.parser_states = initial_state_map(c);
  s.commit_buffers = CommitBuffers::with_flat_frontier_preallocation(flat_frontier_preallocation(c));
  s.mask_scratch = std::make_shared<LockedMaskScratch>();
  s.mask_scratch->scratch = MaskScratch::for_constraint(c);
  for (auto& [state, gss] : s.parser_states.entries_mut()) lg::reserve_single_segment_capacity(gss, 64);
  return s;
}

ConstraintState::ConstraintState(const ConstraintState& o)
    : parser_states(o.parser_states),
      commit_buffers(CommitBuffers::with_flat_frontier_preallocation(flat_frontier_preallocation(*o.constraint_))),
      mask_scratch(std::make_shared<LockedMaskScratch>()),
      generation(o.generation),
      mask_cache_lock(std::make_unique<std::mutex>()),
      terminated(o.terminated),
      constraint_(o.constraint_) {
  mask_scratch->scratch = MaskScratch::for_constraint(*constraint_);
}

bool ConstraintState::is_accepting() const {
  if (terminated) return true;
  const Constraint& c = *constraint_;
  const std::uint32_t s0 = c.start_lexer_state();
  const auto finished = [&](const Gss& g) {
    if (g.is_empty()) return false;
    // A grammar given as an automaton accepts when its frontier reaches an
    // accepting state; its table may have no rows to ask.
    if (const auto complete = c.sparse_direct_regular_gss_is_complete(g)) return *complete;
    const auto& t = c.lr_table();
    return t.control_terminals.empty() ? glr::parser::stacks_finished(t, g)
                                       : glr::parser::stacks_finished_control_closed(t, g);
  };
  for (const auto& e : parser_states.values_for(0)) {
    if (finished(e.second)) return true;
  }
  if (s0 != 0) {
    for (const auto& e : parser_states.values_for(s0)) {
      if (finished(e.second)) return true;
    }
  }
  return false;
}

}  // namespace kestrix::runtime
