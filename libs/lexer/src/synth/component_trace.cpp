// Entry point of the zero-minimum repeat component trace. The lazy
// construction that recognises "prefix x{0,N} suffix" and keeps its states is
// not built yet, so every expression is declined and compiled the ordinary
// way by the caller; declining is always sound, only slower for such terminals.
#include "kestrix/lexer/automata/lexer/synth/component_trace.h"

namespace kestrix::lexer {

std::optional<std::shared_ptr<const ZeroMinRepeatSuffixComponentTrace>> zero_min_repeat_suffix_component_trace(
    const Expr& /*expr*/) {
  return std::nullopt;
}

}  // namespace kestrix::lexer
