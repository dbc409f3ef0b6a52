// The commit path dispatcher: advances a parser state map by a byte string
// through the first commit path that takes the input, ending with the
// general road that takes every input.
#pragma once

#include <string_view>

#include "kestrix/base/result.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/runtime/state/buffers.h"
#include "kestrix/runtime/state/parser_state_map.h"
#include "runtime/commit/general_commit.h"

namespace kestrix::runtime::commit {

// Whether the map may hold several entries for one lexer state: the parser
// has control programs (or, later, the constraint is a recursive overlay).
bool duplicate_key_flag(const Constraint& c);

// Replaces the map with the states reached after `bytes`, or fails with a
// message (the caller clears the map). Empty bytes succeed at once.
base::Result<void> commit_bytes_impl_inner(const Constraint& c, ParserStateMap& map, std::string_view bytes,
                                           CommitBuffers& buffers);

}  // namespace kestrix::runtime::commit
