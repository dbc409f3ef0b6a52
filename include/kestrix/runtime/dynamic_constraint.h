// DynamicConstraint: an ordered, never empty union of alternative
// constraints compiled for one vocabulary and run by the dynamic mask
// engine, and DynamicConstraintState, one decoding sequence over it.
//
// Alternatives are numbered 0..n-1 in the order first, then further in
// order; states, profile lines and saved forms use that numbering. The mask
// of a union is the bitwise OR of its live alternatives' masks; a commit
// advances every live alternative and drops each one whose commit fails; the
// sequence is rejected once no alternative is left.
//
// Alternatives are held behind shared handles so a state can keep its
// alternative alive. The mutating operations (constraints_mut,
// set_composition_grammar, attach_late_grammar_placeholders) belong to the
// compile and load roads, before the constraint is handed out; an
// alternative that is still shared (a state exists) is copied before it is
// changed, so no running state ever sees a change.
//
// This header also holds the assembly of one dynamic alternative from
// run-time parts and the vocabulary's shared token-byte inventory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/base/error.h"
#include "kestrix/base/result.h"
#include "kestrix/glr/table/glr_table.h"
#include "kestrix/grammar/flat.h"
#include "kestrix/lexer/automata/lexer/expr.h"
#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"
#include "kestrix/runtime/state/constraint_state.h"
#include "kestrix/vocab/vocab.h"

namespace kestrix::runtime {

class DynamicConstraintState;

// ----- the vocabulary's byte inventory -----

using TokenByteMap = std::map<std::uint32_t, Bytes>;

// The vocabulary's entries as the constraint's token-byte map. Built once
// per vocabulary and kept in its derived-data cache, so every compile for
// one vocabulary shares the very same map object (the assembly checks that
// identity).
std::shared_ptr<const TokenByteMap> vocab_token_bytes(const vocab::Vocab& vocab);
// The ids of the vocabulary's entries with an empty byte string, ascending;
// built once per vocabulary and shared through its derived-data cache.
U32Array vocab_empty_byte_token_ids(const vocab::Vocab& vocab);

// ----- assembling one alternative -----

// Records whether the source grammar's start symbol is nullable on the
// parser: the retained LR table's embedded flag. Stops with "source
// nullability cannot be set: constraint has neither a template parser nor a
// retained LR table" without a table (the template parser backend does not
// exist yet, so a constraint with one stops the same way).
void set_composition_start_nullable(Constraint& constraint, bool nullable);

// What the assembler consumes: the parts of one dynamic alternative.
struct DynamicRuntimeParts {
  std::optional<lexer::Expr> ignore_expr;
  std::optional<glr::table::GLRTable> table;
  std::optional<grammar::DirectRegularAutomaton> direct_regular_automaton;
  std::vector<std::string> terminal_display_names;
  lexer::Tokenizer tokenizer;
  std::optional<std::vector<lexer::Expr>> terminal_exprs;
  std::optional<std::uint32_t> ignore_terminal;
  std::shared_ptr<const TokenByteMap> token_bytes;
  std::vector<SpecialTokenTerminal> special_token_terminals;
};

// The one assembler of a Dynamic constraint, unfinalised (its run-time
// tables are not built: rebuild_dynamic_runtime_caches comes before start).
// With a vocabulary, its token-byte map must be the very object in `parts`
// (else stops with "compiled dynamic payload must retain its source
// vocabulary byte inventory") and the empty-byte ids are the vocabulary's;
// without one they are scanned from the map. A terminal-expression list that
// does not fit the tokenizer stops with "dynamic payload terminal
// expressions must match tokenizer terminal count" and the tokenizer's
// message.
Constraint constraint_from_runtime_parts(DynamicRuntimeParts parts, DynamicMaskVocab dynamic_mask_vocab,
                                         const vocab::Vocab* vocab);

// ----- the union -----

// The timing record of a profiled commit.
struct DynamicCommitProfile {
  std::uint64_t total_ns = 0;
};

class DynamicConstraint {
 public:
  // Element 0 first, the rest in order; one absent composition grammar per
  // element. Stops with "dynamic union requires at least one alternative"
  // on an empty list.
  static DynamicConstraint from_constraints(std::vector<Constraint> constraints);
  // Flattens the inputs into one union: input 0's alternatives, then input
  // 1's, and so on. Cached artifact bytes survive only from a single input.
  // Stops with "dynamic union requires at least one alternative" on an empty
  // list.
  static DynamicConstraint from_alternatives(std::vector<DynamicConstraint> alternatives);

  // The alternative assembled by the dynamic compile, unfinalised. With
  // `retain_lr` the LR table stays the parser. Without it a template parser
  // would replace the table; that backend does not exist yet, so the call
  // fails with the Compilation error "the template parser backend is not
  // available yet".
  static base::Fallible<DynamicConstraint> from_parts_with_dynamic_vocab_backend_unfinalized(
      bool retain_lr, glr::table::GLRTable table, std::vector<std::string> terminal_display_names,
      lexer::Tokenizer tokenizer, std::optional<grammar::DirectRegularAutomaton> direct_regular_automaton,
      std::optional<std::uint32_t> ignore_terminal, std::vector<SpecialTokenTerminal> special_token_terminals,
      const vocab::Vocab& vocab, DynamicMaskVocab dynamic_mask_vocab);

  DynamicConstraint(const DynamicConstraint&) = default;
  DynamicConstraint& operator=(const DynamicConstraint&) = default;
  DynamicConstraint(DynamicConstraint&&) = default;
  DynamicConstraint& operator=(DynamicConstraint&&) = default;

  // The single alternative; stops with "a union dynamic constraint cannot
  // be converted to one Constraint" for more than one.
  Constraint into_constraint() &&;
  // Every alternative in order; composition grammars and bytes are dropped.
  std::vector<Constraint> into_constraints() &&;

  // Every alternative, mutable, in order. Drops the cached artifact bytes
  // first; an alternative a state still shares is copied before it is
  // handed out.
  std::vector<std::reference_wrapper<Constraint>> constraints_mut();
  // The alternatives, read only, in order (handles a state can keep).
  std::vector<std::shared_ptr<const Constraint>> alternatives() const;
  std::size_t alternative_count() const { return 1 + further_alternatives_.size(); }
  const Constraint& alternative(std::size_t index) const;

  // Drops the cached bytes and replaces the one composition grammar; stops
  // (an assertion failure showing the expected count 1 and the actual count)
  // unless exactly one entry exists.
  void set_composition_grammar(grammar::GrammarDef grammar);
  const std::vector<std::optional<grammar::GrammarDef>>& composition_grammars() const {
    return composition_grammars_;
  }

  // Rebuilds every alternative's late-grammar slots from (linker token id,
  // subgrammar name) pairs. Error (Compilation): "compiled KEST external
  // subgrammar {:?} has multiple hidden linker terminals" when two
  // special-token terminals of one alternative carry a placeholder's id.
  base::Fallible<void> attach_late_grammar_placeholders(
      const std::vector<std::pair<std::uint32_t, std::string>>& placeholders);

  // One dynamic-engine state per alternative. Every alternative must be
  // finalised (rebuild_dynamic_runtime_caches).
  DynamicConstraintState start() const;
  // Words a mask buffer must hold: the largest Constraint::mask_len of the
  // alternatives.
  std::uint64_t mask_len() const;

  // The saved form prepared at compile time or kept from a load.
  const std::shared_ptr<const std::vector<std::uint8_t>>& cached_artifact_bytes() const {
    return cached_artifact_bytes_;
  }
  void set_cached_artifact_bytes(std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
    cached_artifact_bytes_ = std::move(bytes);
  }
  // Prepares the saved form so a later save returns it. The saved format
  // does not exist yet, so this leaves the cache empty.
  void cache_external_vocab_artifact_for_save() {}

 private:
  explicit DynamicConstraint(std::shared_ptr<Constraint> first);
  // The alternative, unshared so that changing it cannot reach a state.
  Constraint& unshared(std::shared_ptr<Constraint>& handle);

  std::shared_ptr<Constraint> first_alternative_;
  std::vector<std::shared_ptr<Constraint>> further_alternatives_;
  std::vector<std::optional<grammar::GrammarDef>> composition_grammars_;
  std::shared_ptr<const std::vector<std::uint8_t>> cached_artifact_bytes_;
};

class DynamicConstraintState {
 public:
  // Writes the union mask. Stops with "mask buffer is smaller than
  // constraint mask" when the buffer is shorter than mask_len(); a rejected
  // state writes zeros. Profiling lines follow the dynamic-mask profile
  // selector (KESTRIX_PROFILE_DYNAMIC_MASK, ..._GENERATION).
  void fill_mask(std::span<std::uint32_t> mask) const;
  // Errors (State): "commit rejected: no valid parser states remain" when no
  // alternative survives.
  base::Fallible<void> commit_bytes(std::string_view bytes);
  // Errors (State): "commit_token: token_id {} not in vocabulary or
  // special-token terminals" (nothing changes) and the message above.
  base::Fallible<void> commit_token(std::uint32_t token_id);
  // Only with exactly one live alternative; otherwise the message "profiled
  // dynamic commit requires exactly one alternative (have {})".
  base::Result<DynamicCommitProfile> commit_token_profiled(std::uint32_t token_id);
  bool is_accepting() const;
  // The tokens every live alternative forces, in the same order; else empty.
  std::vector<std::uint32_t> forced() const;

  bool is_rejected() const { return states_.empty(); }
  std::uint64_t mask_len() const { return mask_len_; }
  const std::vector<ConstraintState>& states() const { return states_; }

 private:
  friend class DynamicConstraint;
  DynamicConstraintState(std::vector<ConstraintState> states, std::uint64_t mask_len)
      : states_(std::move(states)), mask_len_(mask_len) {}

  std::vector<ConstraintState> states_;
  std::uint64_t mask_len_ = 0;
};

}  // namespace kestrix::runtime
