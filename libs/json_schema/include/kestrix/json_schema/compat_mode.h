// The JSON string compatibility mode: which written forms of a string
// character the lowered grammars accept. The standard mode accepts every form
// JSON allows; the compatibility mode accepts only the canonical one (raw
// characters, "\u" escapes only for controls and DEL) and also makes the
// preflight insist on disjoint pattern-property patterns.
//
// The mode is fixed per thread on its first read, so one import never sees it
// change halfway; a thread that starts later follows the environment of that
// moment.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrix::json_schema {

enum class JsonStringCompatMode : std::uint8_t { Standard = 0, Compat = 1 };

// The calling thread's mode; its first call in a thread fixes it from
// initial_compat_mode().
JsonStringCompatMode json_string_compat_mode();

// KESTRIX_JSON_STRING_COMPAT, neither trimmed nor case-folded: set to "" or
// exactly "0" gives the standard mode, any other value (a value that is not
// UTF-8 included) the compatibility mode. Unset: the standard mode when the
// executable's file name contains "test" or "integration" (ASCII case folded),
// otherwise the process default, computed once (compatibility while the
// variable stays unset).
JsonStringCompatMode initial_compat_mode();

// Unset: true; set: false for "" or exactly "0", true otherwise.
bool compat_mode_enabled_from_env();

// Trimmed and ASCII-folded: "1", "on", "yes", "true" give true; "0", "no",
// "off", "false" and the empty text give false; anything else no value.
std::optional<bool> parse_env_bool(std::string_view text);

}  // namespace kestrix::json_schema
