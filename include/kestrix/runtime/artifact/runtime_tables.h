// The types the compiled constraint names for data that later stages fill:
// weights and weighted automata of the static engine, the template parser,
// composition metadata, packed artifact views and the token-mask caches.
//
// On the dynamic road none of them is filled, so each not yet built is
// declared with the least its holder needs: a record that copies, compares
// nothing and holds nothing, or a forward declaration when the constraint
// only keeps a shared handle. The stage that owns a type replaces its shell
// here with an alias of the real type, without changing the constraint's
// fields.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/weight/weight.h"
#include "kestrix/weighted_automata/dwa.h"
#include "kestrix/weighted_automata/runtime_dwa.h"

namespace kestrix::artifact {
struct CommitTemplateDfas;
}  // namespace kestrix::artifact

namespace kestrix::runtime {

// Byte strings of tokens: may hold 0x00, always carried with their length.
using Bytes = std::string;

// ----- token-set weights and weighted automata -----

// The static engine's weights and automata; on the dynamic road the
// constraint's weight fields stay empty and its parser DWA has no states.
using Weight = weight::Weight;
using DwaState = weighted_automata::DWAState;
using DWA = weighted_automata::DWA;

using PackedRuntimeDwa = weighted_automata::PackedRuntimeDwa;
class PackedNonDwaWeights;

// ----- direct-regular run time -----

struct DirectRegularWideFrontierAcceptance {};
struct DirectRegularDynamicHotFrontier {};
struct DirectRegularParserStateAcceptance {};

// ----- composition, boundaries, templates -----

struct StaticDynamicOverlayMetadata {};
class PreparedCompletion;

// What ends a constraint that is a bound child.
struct BoundaryTrigger {
  enum class Kind : std::uint8_t { None, Tokens, Exact };
  Kind kind = Kind::None;
  std::shared_ptr<const std::vector<std::uint32_t>> tokens;  // Tokens
  std::shared_ptr<const DWA> exact;                          // Exact
};

struct BoundaryCandidateSummary {};

struct LateGrammarSlot {
  std::string name;
  std::uint32_t terminal_id = 0;
};

struct SpecialTokenTerminal {
  std::uint32_t terminal_id = 0;
  std::uint32_t token_id = 0;
};

struct ParserTemplateDfa {};
struct TerminalCharacterization {};
struct CompositionGrammarSummary {};
using CommitTemplateDfas = artifact::CommitTemplateDfas;  // kestrix/artifact/commit_templates.h
class FastCommitTemplateDfas;
class TemplateParser;

// ----- packed artifact views -----

class PackedOriginalTokenMap;
class PackedTokenBytes;
struct BackedInternalTokenBufMasks {};
struct DeferredTerminalExprBytes {};
struct DeferredCompositionMetadataBytes {};
struct DeferredRuleBytes {};

// ----- token-mask caches and fast tables -----

struct DenseBufMaskRows {};
struct PackedDwaDenseWeightMaskCache {};
struct FastDwaTransitions {};
struct IndexedDagDenseTransitionRow {};
struct IndexedDagDenseTransitionMasks {};
struct FinalMaskMapping {};

// One OR into the caller's mask: word `word_idx` |= `mask`.
struct PackedInternalTokenBufMask {
  std::uint32_t word_idx = 0;
  std::uint32_t mask = 0;
};

}  // namespace kestrix::runtime
