// A JSON reader that keeps unsigned integers past 64 bits exact.
//
// nlohmann's tree parser turns such integers into doubles and loses bits, yet
// byte sets are written as two 128-bit numbers (in lexer DFAs, expressions
// and the flat grammars that embed them). This reader builds the same tree
// but stores every unsigned integer that does not fit 64 bits as a binary
// value holding its decimal digits; JSON text can never produce a binary
// value, so the marker cannot be forged, and the lexer's readers take it.
// Nesting is capped so that a deep document fails cleanly instead of
// exhausting the stack later, and the first key given twice in one object is
// reported for readers that refuse duplicates.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrix/base/result.h"

namespace kestrix::lexer {

inline constexpr std::size_t kMaxJsonDepth = 512;

struct ExactJson {
  nlohmann::json root;
  // The first key that appeared twice in one object (the later value wins
  // in `root`).
  std::optional<std::string> duplicate_key;
};

base::Result<ExactJson> parse_json_exact_document(std::string_view text);

}  // namespace kestrix::lexer
