// Fixtures of the mask entry tests: the nested-pairs constraint of the
// parser tests (a special token, a late-slot placeholder and a byteless
// token that is no special token) with an end token, and small helpers to
// run a mask entry under the invariant guard.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/base/guards.h"
#include "kestrix/runtime/state/constraint_state.h"
#include "tests/dynamic_mask/parser_fixtures.h"

namespace kestrix::runtime::mask::testing {

using dynamic_mask::testing::kEmptyPlain;
using dynamic_mask::testing::kSlotY;
using dynamic_mask::testing::kSpecialX;

// An end token past the body word (body: ids 0..31, mask: two words).
inline constexpr std::uint32_t kEndFar = 40;
// An end token inside the body word, so an engine or a cached entry could
// carry its bit.
inline constexpr std::uint32_t kEndNear = 10;

inline std::shared_ptr<Constraint> pairs_with_end(std::vector<std::uint32_t> ends = {kEndFar},
                                                  ConstraintRuntimeBackend backend = ConstraintRuntimeBackend::Dynamic) {
  auto c = dynamic_mask::testing::pairs_constraint();
  c->runtime_backend = backend;
  EXPECT_TRUE(c->with_end_tokens(std::move(ends)).ok());
  c->rebuild_dynamic_runtime_caches();
  return c;
}

inline ConstraintState state_after(const std::shared_ptr<const Constraint>& c, const std::string& text) {
  ConstraintState s = ConstraintState::start_dynamic(c);
  if (!text.empty()) {
    EXPECT_TRUE(s.commit_bytes(text).ok()) << text;
  }
  return s;
}

inline constexpr std::uint32_t bit(std::uint32_t t) { return std::uint32_t{1} << (t % 32); }

// The error a call ends with under the guard the public entries use; an
// empty string when it returned normally.
inline std::string invariant_failure(const std::function<void()>& f) {
  auto r = base::catch_internal_invariant(f);
  if (r.ok()) return "";
  EXPECT_EQ(r.error().kind(), base::ErrorKind::InternalInvariant) << r.error().message();
  return r.error().message();
}

}  // namespace kestrix::runtime::mask::testing
