// Commit entry points of a constraint state: token ids, byte strings and end
// tokens, the per-state generation and the resource-limit guard.
//
// Generations. Every commit that reaches its bookkeeping, successful or
// not, every committed end token and every caught resource limit moves the
// generation by one; a cached mask is served only while its generation is
// the state's. Commits refused up front (a terminated state, an unknown id)
// leave the state, its generation and its cache exactly as they were. A
// successful commit keeps the cached mask only when the reuse decision says
// the new map allows the same tokens; today that decision knows one rule,
// identical maps, which is always sound.
//
// Token commits. An end token never reaches the lexer: in an accepting
// state it terminates the sequence, in any other it rejects the state and
// the commit fails with "commit rejected: no valid parser states remain". Any other token commits its bytes; a token
// bound to a special terminal also takes its special path, computed from
// the map before the byte commit and merged after it, so a failed byte path
// still lets the special path carry the commit. A special token that cannot
// be taken at all fails and leaves the state exactly as it was (map,
// generation and cached mask), never half-applied.
//
// Resource limits. Only a parser with control programs can run into the
// closure budget during a commit; such commits run under the guard and a
// caught limit rejects the state with fresh scratch. Every other failure
// travels back as an error value; broken invariants keep unwinding.
#include <algorithm>

#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/runtime/state/constraint_state.h"
#include "runtime/commit/dispatch.h"
#include "runtime/commit/general_commit.h"
#include "runtime/commit/special_tokens.h"
#include "runtime/commit/tokenizer_scan.h"

namespace kestrix::runtime {

namespace {

constexpr const char* kTerminated = "sequence has already terminated";

std::string unknown_token_message(std::uint32_t id) {
  return fmt::format("commit_token: token_id {} not in vocabulary or special-token terminals", id);
}

// The only reuse rule that needs nothing from the mask engine: the same
// entries with equal stacks allow the same tokens.
bool commit_keeps_cached_mask(const ParserStateMap& before, const ParserStateMap& after) {
  if (before.size() != after.size()) return false;
  for (std::size_t i = 0; i < before.size(); ++i) {
    const auto& a = before.entries()[i];
    const auto& b = after.entries()[i];
    if (a.first != b.first || !(a.second == b.second)) return false;
  }
  return true;
}

void drop_all_entries(ParserStateMap& map) { map.entries_mut().clear(); }

}  // namespace

// ----- token bytes -----

const Bytes* token_bytes_for_id(const Constraint& c, std::uint32_t token_id) {
  // The packed table joins the lookup with the artifact loader; the dense
  // table and the map are what a constraint carries today.
  return c.token_bytes_of(token_id);
}

std::string format_token_bytes(std::string_view bytes) {
  std::string out = "b\"";
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    switch (b) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (b >= 0x20 && b < 0x7F) {
          out += static_cast<char>(b);
        } else {
          out += fmt::format("\\x{:02x}", b);
        }
    }
  }
  out += '"';
  return out;
}

std::string format_optional_token_bytes(const Bytes* bytes) {
  return bytes ? format_token_bytes(*bytes) : std::string("<no vocabulary bytes>");
}

bool ConstraintState::knows_token_id(std::uint32_t token_id) const {
  return token_bytes_for_id(*constraint_, token_id) != nullptr ||
         commit::has_unbound_special_terminal(*constraint_, token_id);
}

// ----- commit bodies -----

base::Result<void> commit_bytes_impl(const Constraint& c, ParserStateMap& map, std::string_view bytes,
                                     CommitBuffers& buffers) {
  // Runtime product keys are expanded before and folded after here once
  // composition produces them; the future filter joins with virtual lexer
  // residuals. Plain lexer states need neither.
  if (auto r = commit::commit_bytes_impl_inner(c, map, bytes, buffers); !r.ok()) return r;
  return {};
}

base::Result<void> commit_token_impl(const Constraint& c, ParserStateMap& map, CommitBuffers& buffers,
                                     std::uint32_t token_id) {
  const Bytes* bytes = token_bytes_for_id(c, token_id);
  const bool special = commit::has_unbound_special_terminal(c, token_id);
  std::optional<Gss> special_path;
  if (special) special_path = commit::advance_special_token_paths(c, map, token_id);

  if (bytes == nullptr) {
    if (!special) return base::err(unknown_token_message(token_id));
    drop_all_entries(map);
  } else if (bytes->empty() && (c.template_parser || c.runtime_backend == ConstraintRuntimeBackend::Dynamic ||
                                 commit::has_recursive_overlay(c))) {
    // An empty token moves no lexer state; it advances only through its
    // special path, exactly as the mask treats it.
    drop_all_entries(map);
  } else if (auto r = commit_bytes_impl(c, map, *bytes, buffers); !r.ok()) {
    // The byte path is abandoned; its message is not the commit's outcome
    // while a special path may still carry the token.
    drop_all_entries(map);
    buffers.clear_all();
  }

  if (auto r = commit::merge_special_token_paths(c, map, special_path); !r.ok()) return r;
  if (map.empty()) return base::err(commit::kCommitRejected);
  return {};
}

void prime_initial_commits(const Constraint& c, const ParserStateMap& map, CommitBuffers& buffers,
                           std::span<const std::uint32_t> token_ids) {
  for (const std::uint32_t id : token_ids) {
    ParserStateMap copy = map;
    (void)commit_token_impl(c, copy, buffers, id);
  }
}

// ----- end tokens and generations -----

base::Result<EndTokenOutcome> ConstraintState::commit_end_token(std::uint32_t token_id) {
  if (terminated) return base::err(kTerminated);
  const auto& ends = constraint_->end_tokens;
  if (!ends || !std::binary_search(ends->begin(), ends->end(), token_id)) return EndTokenOutcome::NotEndToken;
  // Ending a sequence the grammar has not finished rejects the state, and
  // the caller hears of it: a success here would let a decoding loop stop
  // on output the grammar does not accept.
  const bool accepting = is_accepting();
  if (accepting) {
    terminated = true;
  } else {
    drop_all_entries(parser_states);
  }
  ++generation;
  {
    std::lock_guard<std::mutex> lock(*mask_cache_lock);
    mask_cache.reset();
  }
  if (!accepting) return base::err(std::string(commit::kCommitRejected));
  return EndTokenOutcome::Handled;
}

std::optional<CommitMaskSnapshot> ConstraintState::snapshot_current_mask_state() const {
  std::lock_guard<std::mutex> lock(*mask_cache_lock);
  if (mask_cache && mask_cache->generation == generation) return CommitMaskSnapshot{parser_states};
  return std::nullopt;
}

void ConstraintState::finish_commit_generation(std::optional<CommitMaskSnapshot> snapshot, bool committed) {
  const std::uint64_t g = generation;
  generation = g + 1;
  if (committed && snapshot && commit_keeps_cached_mask(snapshot->map, parser_states)) {
    std::lock_guard<std::mutex> lock(*mask_cache_lock);
    if (mask_cache && mask_cache->generation == g) mask_cache->generation = g + 1;
  }
}

std::string ConstraintState::reject_control_resource_limit(const std::string& message) {
  drop_all_entries(parser_states);
  commit_buffers = CommitBuffers::with_flat_frontier_preallocation(256);
  ++generation;
  mask_cache_lock = std::make_unique<std::mutex>();
  mask_cache.reset();
  mask_scratch = std::make_shared<LockedMaskScratch>();
  mask_scratch->scratch = MaskScratch::for_constraint(*constraint_);
  return fmt::format("parser resource limit: {}", message);
}

// ----- entry points -----

base::Result<void> ConstraintState::commit_token_raw_inner(std::uint32_t token_id) {
  auto end = commit_end_token(token_id);
  if (!end.ok()) return base::err(end.error());
  if (end.value() == EndTokenOutcome::Handled) return {};
  if (!knows_token_id(token_id)) return base::err(unknown_token_message(token_id));
  // A special token that cannot be taken leaves the state as it was: the
  // caller may offer it speculatively, and half of a special commit (the
  // byte path dropped, the special path refused) is no state anyone asked
  // for. The copy shares every GSS node.
  std::optional<ParserStateMap> before;
  if (commit::has_unbound_special_terminal(*constraint_, token_id)) before = parser_states;
  auto snapshot = snapshot_current_mask_state();
  auto r = commit_token_impl(*constraint_, parser_states, commit_buffers, token_id);
  if (!r.ok() && before) {
    parser_states = std::move(*before);
    return r;
  }
  finish_commit_generation(std::move(snapshot), r.ok());
  return r;
}

base::Result<void> ConstraintState::commit_bytes_raw_inner(std::string_view bytes) {
  if (terminated) return base::err(kTerminated);
  auto snapshot = snapshot_current_mask_state();
  auto r = commit_bytes_impl(*constraint_, parser_states, bytes, commit_buffers);
  if (!r.ok()) drop_all_entries(parser_states);
  finish_commit_generation(std::move(snapshot), r.ok());
  return r;
}

template <class F>
base::Result<void> ConstraintState::guarded_commit(F&& body) {
  if (!constraint_->parser_has_controls()) return body();
  auto guarded = base::catch_compilation_resource_limit(std::forward<F>(body));
  if (!guarded.ok()) return base::err(reject_control_resource_limit(guarded.error()));
  return std::move(guarded).value();
}

base::Result<void> ConstraintState::commit_token_raw(std::uint32_t token_id) {
  return guarded_commit([&] { return commit_token_raw_inner(token_id); });
}

base::Result<void> ConstraintState::commit_bytes_raw(std::string_view bytes) {
  return guarded_commit([&] { return commit_bytes_raw_inner(bytes); });
}

base::Fallible<void> ConstraintState::commit_token(std::uint32_t token_id) {
  auto r = commit_token_raw(token_id);
  if (!r.ok()) return base::Err<base::Error>{base::Error::state(r.error())};
  return {};
}

base::Fallible<void> ConstraintState::commit_bytes(std::string_view bytes) {
  auto r = commit_bytes_raw(bytes);
  if (!r.ok()) return base::Err<base::Error>{base::Error::state(r.error())};
  return {};
}

}  // namespace kestrix::runtime
