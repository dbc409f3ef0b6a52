// Translation of JSON Schema patterns (ECMAScript regular expressions, read
// as Unicode text) into the lexer's byte expressions with search meaning: the
// result matches a UTF-8 name exactly when the pattern matches somewhere
// inside it. Private to the importer.
#pragma once

#include <string>
#include <string_view>

#include "kestrix/base/result.h"
#include "kestrix/lexer/automata/lexer/expr.h"

namespace kestrix::json_schema {

struct EcmaPatternError {
  enum class Kind {
    // The text is not a regular expression at all.
    Invalid,
    // A valid pattern that uses what byte expressions cannot express
    // (look-around, back-references, word boundaries, inner anchors,
    // property classes) or that is too large to analyse.
    Unsupported,
  };
  Kind kind = Kind::Invalid;
  std::string message;
};

base::Result<lexer::Expr, EcmaPatternError> ecma_search_pattern_expr(std::string_view pattern);

}  // namespace kestrix::json_schema
