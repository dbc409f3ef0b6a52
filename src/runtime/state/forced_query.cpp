// The constraint state's side of the forced-token query: trial masks come
// from the dynamic engine, trial commits are the ordinary commits, and a
// refused trial commit rejects the trial copy, which is how the query learns
// that a byte cannot follow.
#include "kestrix/runtime/state/constraint_state.h"
#include "kestrix/runtime/state/forced.h"
#include "runtime/dynamic_mask/entry.h"

namespace kestrix::runtime {

static_assert(ForcedQueryState<ConstraintState>);

std::vector<std::uint32_t> ConstraintState::mask_for_forced() const {
  return dynamic_mask::dynamic_mask_for_forced(*this);
}

const std::string* ConstraintState::forced_token_bytes(std::uint32_t token_id) const {
  return constraint().token_bytes_of(token_id);
}

std::vector<std::pair<std::uint32_t, const std::string*>> ConstraintState::forced_token_bytes_iter() const {
  return constraint().token_bytes_iter();
}

void ConstraintState::forced_commit_bytes(std::string_view bytes) {
  if (!commit_bytes(bytes).ok()) parser_states = ParserStateMap();
}

bool ConstraintState::forced_commit_token(std::uint32_t token_id) {
  if (!knows_token_id(token_id)) return false;
  if (!commit_token(token_id).ok()) parser_states = ParserStateMap();
  return true;
}

}  // namespace kestrix::runtime
