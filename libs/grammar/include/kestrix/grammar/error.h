// Error: the grammar library's one error value. Readers, the lowering and the
// rewrites report input faults through it; the public boundary carries it on
// as its own GrammarParse kind.
#pragma once

#include <string>

#include "kestrix/base/result.h"

namespace kestrix::grammar {

class Error {
 public:
  enum class Kind { GrammarParse };

  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  static Error grammar_parse(std::string message) { return Error(std::move(message)); }

  Kind kind() const { return Kind::GrammarParse; }
  const std::string& message() const { return message_; }
  // "Grammar parse error: {}".
  std::string display() const;
  // GrammarParse("escaped message").
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

template <class T>
using GResult = base::Result<T, Error>;

inline base::Err<Error> gerr(std::string message) { return base::Err<Error>{Error(std::move(message))}; }

// Nesting of grammar expressions the lowering and the rewrites accept. Every
// recursive walk over a tree (and over chains of rule references) counts
// against it, so hostile input fails cleanly instead of exhausting the stack.
inline constexpr std::size_t kMaxGrammarDepth = 512;

}  // namespace kestrix::grammar
