#include "kestrix/base/error.h"

#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/base/text.h"

namespace kestrix::base {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::GrammarParse: return "GrammarParse";
    case ErrorKind::Compilation: return "Compilation";
    case ErrorKind::InternalInvariant: return "InternalInvariant";
    case ErrorKind::Serialization: return "Serialization";
    case ErrorKind::State: return "State";
  }
  return "Unknown";
}

std::string Error::display() const {
  switch (kind_) {
    case ErrorKind::GrammarParse: return "Grammar parse error: " + message_;
    case ErrorKind::Compilation: return "Compilation error: " + message_;
    case ErrorKind::InternalInvariant: return "Internal compiler invariant violated: " + message_;
    case ErrorKind::Serialization: return "Serialization error: " + message_;
    case ErrorKind::State: return "Constraint state error: " + message_;
  }
  return message_;
}

std::string Error::debug() const {
  return fmt::format("{}({})", error_kind_name(kind_), quote_debug(message_));
}

void stop(std::string message) { throw Stop(std::move(message)); }

void fail_internal_invariant(std::string message) {
  throw InternalInvariantViolation(std::move(message));
}

void fail_compilation_resource_limit(std::string message) {
  throw CompilationResourceLimit(std::move(message));
}

}  // namespace kestrix::base
