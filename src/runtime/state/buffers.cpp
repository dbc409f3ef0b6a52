// Creating and resetting the per-state scratch.
//
// Sizes fix the common case so that steady-state commits and masks allocate
// nothing: P ready single-stack GSSs with 64 entries of room, 128 frontier
// slots with 64-entry buffers, 8 match slots and 64-entry state lists.
// Mask-only shadows skip most of that.
#include "kestrix/runtime/state/buffers.h"

#include "kestrix/base/env.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/ds/leveled_gss/inplace.h"
#include "kestrix/runtime/artifact/constraint.h"

namespace kestrix::runtime {

namespace lg = glr::ds::leveled_gss;

FlatFrontierScratch FlatFrontierScratch::with_reservation_policy(std::size_t count, std::size_t slot_capacity) {
  FlatFrontierScratch f;
  f.ready.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Gss g = lg::from_single_stack<glr::accumulator::TerminalsDisallowed>({0}, {});
    lg::reserve_single_segment_capacity(g, 64);
    f.ready.push_back(std::move(g));
  }
  f.slots.resize(kSlots);
  if (slot_capacity > 0) {
    for (auto& s : f.slots) s.reserve(slot_capacity);
  }
  return f;
}

CommitBuffers CommitBuffers::with_flat_frontier_preallocation(std::size_t p) {
  CommitBuffers b;
  b.exec_result.matches.reserve(8);
  b.flat_frontier = FlatFrontierScratch::with_reservation_policy(p, 64);
  b.state_list.reserve(64);
  b.state_list_2.reserve(64);
  return b;
}

CommitBuffers CommitBuffers::for_mask_only_shadow() {
  // Unset means on; set, on for exactly "1" or "true".
  static const bool kLazy = base::env_once([] {
    const auto v = base::env_get("KESTRIX_LAZY_MASK_COMMIT_SCRATCH");
    return !v || *v == "1" || *v == "true";
  });
  CommitBuffers b;
  b.flat_frontier = FlatFrontierScratch::with_reservation_policy(0, kLazy ? 0 : 64);
  return b;
}

void CommitBuffers::clear_all() {
  gss_pair_memo.clear();
  gss_by_state.clear();
  visited_pairs.clear();
  gss_by_state_2.clear();
  exec_by_state.clear();
  exec_result.matches.clear();
  exec_result.end_states.clear();
  flat_frontier.work.clear();
  flat_frontier.work_2.clear();
  flat_frontier.counter = 0;
  flat_frontier.counter_2 = 0;
  state_list.clear();
  state_list_2.clear();
  for (auto& m : gss_maps) m.clear();
}

MaskScratch MaskScratch::for_constraint(const Constraint& c) {
  // Composed constraints build per-component scratch here; without an
  // overlay (the only case before composition lands) the arrays stay empty.
  MaskScratch m;
  const std::size_t w = c.internal_token_dense_words;
  const std::size_t words = c.body_mask_len();
  m.dense_buf.reserve(w);
  m.dense_buf_2.reserve(w);
  m.mask_word_buf.reserve(words);
  m.dense_zero.assign(w, 0);
  m.dense_zero_2.assign(w, 0);
  return m;
}

}  // namespace kestrix::runtime
