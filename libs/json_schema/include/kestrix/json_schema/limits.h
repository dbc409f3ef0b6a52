// The caps of the JSON Schema importer, each with its reason.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrix::json_schema {

// The node limit of the size check when KESTRIX_JSON_SCHEMA_MAX_NODES is
// unset or empty.
inline constexpr std::uint64_t kDefaultMaxSchemaNodes = 100000;

// Work the disjointness test may spend on one pair of pattern-property
// patterns (product states explored).
inline constexpr std::uint64_t kPatternPairWorkBudget = 10000;

// Work all pairs of one document may spend together. An object with n
// patterns has n(n-1)/2 pairs; without a shared cap a few hundred patterns
// would cost billions of steps before the import even loads.
inline constexpr std::uint64_t kPatternDocumentWorkBudget = 2000000;

// Size a pattern may reach once translated (an estimate of automaton states
// after counted repetitions are unrolled); past it the pattern is not
// analysed.
inline constexpr std::uint64_t kMaxPatternAutomatonSize = 20000;

// How deeply lower_schema calls may nest. The loader bounds the nesting of
// one schema, but a chain of definitions each referring to the next lowers
// one target inside the other, so without this cap a document of a few
// thousand one-line definitions would exhaust the stack. Real schemas nest a
// few dozen levels; each level costs a few stack frames of some hundred
// bytes (several times that under sanitizers).
inline constexpr std::size_t kMaxLoweringDepth = 512;

}  // namespace kestrix::json_schema
