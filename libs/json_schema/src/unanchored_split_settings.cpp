// The two process-wide settings of the unanchored pattern split: whether an
// unanchored branch is reached through one open middle terminal or through
// fixed-size prefix chunks, and that chunk size. Read once on first use, so
// one process never lowers two documents with different split shapes.
#include "kestrix/base/env.h"
#include "kestrix/base/text.h"
#include "kestrix/json_schema/compat_mode.h"
#include "kestrix/json_schema/string_lowering.h"

namespace kestrix::json_schema {

std::optional<UnanchoredPatternSplitMode> parse_unanchored_pattern_split_mode(std::string_view text) {
  const std::string t = base::ascii_lower(base::trim_unicode_whitespace(text));
  if (t == "legacy" || t == "openmiddle" || t == "open_middle" || t == "open-middle") {
    return UnanchoredPatternSplitMode::OpenMiddle;
  }
  if (t == "chunk" || t == "chunked" || t == "chunked_prefix_middle" || t == "chunked-prefix-middle") {
    return UnanchoredPatternSplitMode::ChunkedPrefixMiddle;
  }
  return std::nullopt;
}

UnanchoredPatternSplitMode unanchored_pattern_split_mode_from_env() {
  if (auto v = base::env_get("KESTRIX_JSON_SCHEMA_UNANCHORED_PATTERN_SPLIT_MODE")) {
    if (auto mode = parse_unanchored_pattern_split_mode(*v)) return *mode;
  }
  if (auto v = base::env_get("KESTRIX_JSON_SCHEMA_UNANCHORED_PATTERN_CHUNK_PREFIX_MIDDLE")) {
    if (parse_env_bool(*v).value_or(false)) return UnanchoredPatternSplitMode::ChunkedPrefixMiddle;
  }
  return UnanchoredPatternSplitMode::OpenMiddle;
}

UnanchoredPatternSplitMode unanchored_pattern_split_mode() {
  return base::env_once([] { return unanchored_pattern_split_mode_from_env(); });
}

std::uint64_t unanchored_pattern_prefix_chunk_size_from_env() {
  const std::uint64_t k = base::env_u64("KESTRIX_JSON_SCHEMA_UNANCHORED_PATTERN_PREFIX_CHUNK_SIZE", 8);
  return k == 0 ? 8 : k;
}

std::uint64_t unanchored_pattern_prefix_chunk_size() {
  return base::env_once([] { return unanchored_pattern_prefix_chunk_size_from_env(); });
}

}  // namespace kestrix::json_schema
