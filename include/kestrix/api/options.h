// The choices of one compile call: the option enums and BuildOptions.
//
// The enums keep fixed numeric values: the Python module's option classes
// compare equal to these integers, so a value never changes once published.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kestrix {

// Engine choice. Only FAST_BUILD (the dynamic engine) is built so far; the
// others end in a Compilation error that names them and points at FAST_BUILD.
enum class Optimization : std::uint8_t { AUTO = 0, FAST_BUILD = 1, BALANCED = 2, FAST_RUNTIME = 3 };

// Parser backend of a built constraint. Only TEMPLATE_DFA can be requested.
enum class ParserBackend : std::uint8_t { LR_TABLE = 0, TEMPLATE_DFA = 1 };

// Boundary-query metadata built on the finished constraint.
enum class BoundaryTriggerDetail : std::uint8_t { NONE = 0, TOKENS = 1, EXACT = 2 };

// The member names as written in code and messages ("FAST_BUILD", ...).
std::string_view to_string(Optimization o);
std::string_view to_string(ParserBackend b);
std::string_view to_string(BoundaryTriggerDetail d);

// The stop a request for an LR-table backend ends in.
inline constexpr const char* kLrBackedConstraintForbidden =
    "LR-BACKED CONSTRAINT REQUEST IS FORBIDDEN: only native template Constraints may be materialized";

struct BuildOptions {
  // End-token ids of the finished constraint; stored sorted, a repeated id is
  // refused when they are applied.
  std::vector<std::uint32_t> end_tokens;
  // Always TEMPLATE_DFA (see with_parser_backend), so every road may rely on it.
  ParserBackend parser_backend = ParserBackend::TEMPLATE_DFA;
  Optimization optimization = Optimization::AUTO;
  // Absent behaves as NONE.
  std::optional<BoundaryTriggerDetail> boundary_trigger;

  // The options with the backend set. LR_TABLE is refused with the stop
  // kLrBackedConstraintForbidden (base::Stop): no options value comes back.
  BuildOptions with_parser_backend(ParserBackend backend) &&;
  BuildOptions with_parser_backend(ParserBackend backend) const&;
};

}  // namespace kestrix
