// The process-wide push mode of the single-path view, read once.
#include "kestrix/base/env.h"
#include "kestrix/glr/ds/leveled_gss/build.h"

namespace kestrix::glr::ds::leveled_gss {

PushMode push_mode_from_value(const std::optional<std::string>& value) {
  if (value && (*value == "harder" || *value == "eager")) return PushMode::Harder;
  return PushMode::Split;
}

PushMode push_mode() {
  static const PushMode kMode = push_mode_from_value(base::env_get("PUSH_MODE"));
  return kMode;
}

}  // namespace kestrix::glr::ds::leveled_gss
