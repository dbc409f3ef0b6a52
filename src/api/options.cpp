#include "kestrix/api/options.h"

#include "kestrix/base/stop.h"

namespace kestrix {

std::string_view to_string(Optimization o) {
  switch (o) {
    case Optimization::AUTO: return "AUTO";
    case Optimization::FAST_BUILD: return "FAST_BUILD";
    case Optimization::BALANCED: return "BALANCED";
    case Optimization::FAST_RUNTIME: return "FAST_RUNTIME";
  }
  return "UNKNOWN";
}

std::string_view to_string(ParserBackend b) {
  switch (b) {
    case ParserBackend::LR_TABLE: return "LR_TABLE";
    case ParserBackend::TEMPLATE_DFA: return "TEMPLATE_DFA";
  }
  return "UNKNOWN";
}

std::string_view to_string(BoundaryTriggerDetail d) {
  switch (d) {
    case BoundaryTriggerDetail::NONE: return "NONE";
    case BoundaryTriggerDetail::TOKENS: return "TOKENS";
    case BoundaryTriggerDetail::EXACT: return "EXACT";
  }
  return "UNKNOWN";
}

BuildOptions BuildOptions::with_parser_backend(ParserBackend backend) && {
  // Every road relies on the template backend; an LR-backed request is a
  // caller error that no option value may carry onward.
  if (backend != ParserBackend::TEMPLATE_DFA) base::stop(kLrBackedConstraintForbidden);
  parser_backend = backend;
  return std::move(*this);
}

BuildOptions BuildOptions::with_parser_backend(ParserBackend backend) const& {
  return BuildOptions(*this).with_parser_backend(backend);
}

}  // namespace kestrix
