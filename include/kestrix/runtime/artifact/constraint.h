// Constraint: one grammar compiled for one vocabulary. Built by the compile
// pipeline or the artifact loader, completed by run-time preparation, and
// immutable from then on except for its once-cells and the one shared,
// mutex-guarded seed cache. One constraint serves many states and threads.
//
// The fields keep one fixed declaration order (the order of the debug form
// and of every field-by-field operation). Fields that belong to later stages
// (weights, DWAs, template parser, composition) exist and stay empty on the
// dynamic road.
//
// Copies. The defaulted copy is the field-by-field copy the rest of the
// system relies on: shared handles are shared (so the seed cache keeps
// filling one map for both), owned arrays and maps are duplicated, a filled
// once-cell is copied filled and an empty one stays empty. A copy that is
// about to be changed (binding a vocabulary, linking, composing) must not
// share a dynamic mask result cache whose masks can differ: such copies are
// made with clone_for_change, which drops the dynamic vocabulary handles so
// the changed copy gets its own on first use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "kestrix/base/once_cell.h"
#include "kestrix/base/result.h"
#include "kestrix/ds/bitset.h"
#include "kestrix/glr/table/glr_table.h"
// (after the table header, which names the bit sets for the GSS headers)
#include "kestrix/glr/parser/advance.h"
#include "kestrix/grammar/flat.h"
#include "kestrix/lexer/automata/lexer/expr.h"
#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"
#include "kestrix/runtime/artifact/fast_tokenizer_transitions.h"
#include "kestrix/runtime/artifact/runtime_tables.h"
#include "kestrix/vocab/vocab.h"

namespace kestrix::runtime {

// The dynamic engine's per-vocabulary data. Held only through a shared
// handle here; its own stage defines it.
struct DynamicMaskVocab;

enum class ConstraintRuntimeBackend : std::uint8_t { Static = 0, Dynamic = 1 };
const char* to_string(ConstraintRuntimeBackend b);

// The one stop every LR-only operation gives on a constraint without a table.
inline constexpr const char* kLrRuntimeAccessForbidden =
    "LR CONSTRAINT RUNTIME ACCESS IS FORBIDDEN: this parser has no retained LR table; route this operation "
    "through native parser programs";
[[noreturn]] void stop_lr_runtime_access_forbidden();

// The retained LR table of a constraint without a template parser.
struct ParserTableStorage {
  std::optional<glr::table::GLRTable> table;

  bool has_table() const { return table.has_value(); }
  // The table, or the LR access stop.
  const glr::table::GLRTable& require() const;
};

// Whether a dynamic compile keeps its LR table and builds no template parser.
// Reads KESTRIX_DYNAMIC_TEMPLATE_DFA at every call.
struct DynamicParserBackend {
  static bool ordinary_dynamic();
};

// Caller-chosen token ids (special, exact, end) set the mask width. A mask
// word index travels as u16 in the sparse mask entries, so ids at or above
// 65536 * 32 cannot be represented; refusing them also bounds a mask at
// 256 KiB whatever id a caller passes.
inline constexpr std::uint32_t kMaxMaskWords = 65536;
inline constexpr std::uint32_t kMaxMaskTokenId = kMaxMaskWords * 32 - 1;
// Ok, or "{role} token id {id} cannot be represented in a token mask (ids
// must be at most 2097151)".
base::Result<void> check_mask_token_id(std::uint32_t id, const char* role);

// The run-time fallback for seed dense sets: filled by any state or thread
// under its mutex, shared by a constraint and its copies.
struct SeedTerminalDenseFallback {
  struct PairHash {
    std::size_t operator()(const std::pair<std::uint32_t, std::uint32_t>& k) const {
      return std::hash<std::uint64_t>()((std::uint64_t{k.first} << 32) | k.second);
    }
  };
  using Map = absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>,
                                  std::shared_ptr<const std::vector<std::uint64_t>>, PairHash>;
  std::mutex mutex;
  Map map;
};

using SparseMaskEntry = std::pair<std::uint16_t, std::uint32_t>;
using U32Array = std::shared_ptr<const std::vector<std::uint32_t>>;
using U64Array = std::shared_ptr<const std::vector<std::uint64_t>>;

// One frontier's moves: (terminal, target frontier) pairs, terminals
// strictly ascending, each target list non-empty, ascending and unique.
using DirectRegularAdvanceList = std::shared_ptr<const std::vector<std::pair<std::uint32_t, U32Array>>>;
// A computed frontier as the dynamic vocabulary caches it.
struct DirectRegularDynamicFrontierCacheEntry;

class Constraint {
 public:
  using PairKeyHash = SeedTerminalDenseFallback::PairHash;

  // The copies, moves and the destructor are defined in constraint.cpp: with
  // this many members they are large, and defined here they were compiled
  // again in every unit that copies or drops a constraint.
  Constraint();
  Constraint(const Constraint&);
  Constraint& operator=(const Constraint&);
  Constraint(Constraint&&) noexcept;
  Constraint& operator=(Constraint&&) noexcept;
  ~Constraint();

  // The copy for a change that can alter masks (binding, linking, composing):
  // every field as in the plain copy, except that the dynamic vocabulary and
  // its lazily built twin start empty, so no result cache is shared.
  Constraint clone_for_change() const;

  // ----- identity and backend -----
  U32Array end_tokens;  // 1, sorted ascending
  ConstraintRuntimeBackend runtime_backend = ConstraintRuntimeBackend::Dynamic;  // 2

  // ----- composition and late binding -----
  std::optional<StaticDynamicOverlayMetadata> static_dynamic_overlay;  // 3
  BoundaryTrigger boundary_trigger;  // 4
  base::OnceCell<BoundaryCandidateSummary> boundary_candidate_summary;  // 5
  std::vector<LateGrammarSlot> late_grammar_slots;  // 6
  base::OnceCell<vocab::Vocab> late_bind_vocab;  // 7
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> scoped_ignore_only_tokens;  // 8
  std::vector<std::pair<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>>>
      scoped_ignore_prefix_fusions;  // 9

  // ----- parser DWA and weights -----
  DWA parser_dwa;  // 10
  std::shared_ptr<const PackedRuntimeDwa> packed_parser_dwa;  // 11
  std::optional<Weight> parser_start_final_override;  // 12
  std::map<std::int32_t, Weight> parser_top_accept;  // 13
  std::map<std::int32_t, std::vector<Weight>> parser_top_accept_parts;  // 14
  std::map<std::uint32_t, Weight> direct_regular_l1_complete_by_terminal;  // 15
  std::shared_ptr<const PackedNonDwaWeights> packed_non_dwa_weights;  // 16

  // ----- direct-regular run time -----
  std::vector<DirectRegularWideFrontierAcceptance> direct_regular_wide_frontier_acceptance;  // 17
  std::vector<DirectRegularDynamicHotFrontier> direct_regular_dynamic_hot_frontiers;  // 18
  std::vector<DirectRegularParserStateAcceptance> direct_regular_parser_state_acceptance;  // 19
  std::optional<grammar::DirectRegularAutomaton> direct_regular_automaton;  // 20

  // ----- parser, lexer and special terminals -----
  ParserTableStorage table;  // 21
  std::vector<std::string> terminal_display_names;  // 22
  std::shared_ptr<const lexer::Tokenizer> tokenizer;  // 23
  std::shared_ptr<const PreparedCompletion> boundary_completion_index;  // 24
  bool tokenizer_has_epsilon_transitions = false;  // 25
  std::optional<std::uint32_t> ignore_terminal;  // 26
  std::vector<SpecialTokenTerminal> special_token_terminals;  // 27

  // ----- dynamic-mask vocabulary -----
  std::shared_ptr<const DynamicMaskVocab> dynamic_mask_vocab;  // 28
  base::OnceCell<std::shared_ptr<const DynamicMaskVocab>> lazy_dynamic_mask_vocab;  // 29

  // ----- token and state spaces -----
  U32Array empty_byte_token_ids;  // 30
  std::map<std::uint32_t, Weight> possible_matches;  // 31
  bool possible_matches_complete = false;  // 32
  std::vector<std::uint32_t> state_to_internal_tsid;  // 33
  std::vector<std::vector<std::uint32_t>> internal_tsid_to_states;  // 34
  base::OnceCell<std::vector<std::vector<std::uint32_t>>> deferred_internal_tsid_to_states;  // 35
  std::vector<std::vector<std::uint32_t>> composition_reset_tokens_by_terminal;  // 36
  std::map<std::string, std::uint32_t> unbound_grammar_placeholders;  // 37
  std::vector<std::optional<ParserTemplateDfa>> composition_parser_templates_by_terminal;  // 38
  std::vector<std::optional<TerminalCharacterization>> composition_parser_characterizations_by_terminal;  // 39
  std::optional<CompositionGrammarSummary> composition_grammar_summary;  // 40
  std::vector<std::vector<std::uint32_t>> terminal_live_states;  // 41
  std::vector<std::uint32_t> state_internal_tsid_offsets;  // 42
  std::vector<std::uint32_t> state_internal_tsids;  // 43
  std::optional<std::uint32_t> runtime_source_state_offset;  // 44
  std::vector<std::uint32_t> runtime_product_source_offsets;  // 45
  std::vector<std::uint32_t> runtime_product_source_states;  // 46
  std::vector<std::uint32_t> runtime_product_exact_source_states;  // 47
  std::map<std::vector<std::uint32_t>, std::uint32_t> runtime_product_state_by_source_subset;  // 48

  // ----- templates and the parser backend -----
  std::vector<std::shared_ptr<const CommitTemplateDfas>> template_dfas_by_terminal;  // 49
  std::vector<std::shared_ptr<const FastCommitTemplateDfas>> fast_template_dfas_by_terminal;  // 50
  std::shared_ptr<const TemplateParser> template_parser;  // 51

  // ----- token maps and token bytes -----
  std::vector<std::uint32_t> original_token_to_internal;  // 52
  std::shared_ptr<const PackedOriginalTokenMap> packed_original_token_to_internal;  // 53
  base::OnceCell<std::vector<std::uint32_t>> deferred_original_token_to_internal;  // 54
  std::vector<std::vector<std::uint32_t>> internal_token_to_tokens;  // 55
  base::OnceCell<std::vector<std::vector<std::uint32_t>>> deferred_internal_token_to_tokens;  // 56
  std::shared_ptr<const std::map<std::uint32_t, Bytes>> token_bytes;  // 57
  std::shared_ptr<const PackedTokenBytes> packed_token_bytes;  // 58
  std::map<std::uint32_t, Bytes> internal_token_bytes;  // 59
  std::vector<std::optional<Bytes>> token_bytes_dense;  // 60

  // ----- token-mask caches -----
  std::vector<std::vector<SparseMaskEntry>> internal_token_buf_masks;  // 61
  std::vector<std::vector<std::uint32_t>> word_group_buf_masks;  // 62
  DenseBufMaskRows pair_word_group_buf_masks;  // 63
  DenseBufMaskRows quad_word_group_buf_masks;  // 64
  DenseBufMaskRows super_word_group_buf_masks;  // 65
  DenseBufMaskRows mega_word_group_buf_masks;  // 66
  DenseBufMaskRows giga_word_group_buf_masks;  // 67
  std::vector<std::vector<SparseMaskEntry>> word_group_sparse_masks;  // 68
  DenseBufMaskRows word_group_prefix_buf_masks;  // 69
  std::vector<std::size_t> word_group_sparse_prefix_entries;  // 70
  std::vector<std::vector<SparseMaskEntry>> quad_group_sparse_masks;  // 71
  std::vector<std::optional<std::vector<std::uint32_t>>> quad_group_dense_masks;  // 72
  std::vector<std::vector<SparseMaskEntry>> byte_group_sparse_masks;  // 73
  std::vector<std::optional<std::vector<std::uint32_t>>> byte_group_dense_masks;  // 74
  std::size_t word_group_sparse_total_entries = 0;  // 75
  std::size_t word_group_sparse_max_entries = 0;  // 76
  std::vector<std::uint32_t> all_tokens_buf_mask;  // 77
  std::size_t internal_token_dense_words = 0;  // 78
  absl::flat_hash_map<std::size_t, U64Array> weight_token_dense_masks;  // 79
  PackedDwaDenseWeightMaskCache packed_dwa_token_dense_masks;  // 80
  absl::flat_hash_map<std::size_t, std::vector<std::uint32_t>> weight_token_buf_masks;  // 81
  absl::flat_hash_map<std::size_t, std::vector<SparseMaskEntry>> weight_token_sparse_buf_masks;  // 82
  absl::flat_hash_set<std::size_t> direct_sparse_weight_token_sets;  // 83
  absl::flat_hash_map<std::pair<std::uint32_t, std::uint32_t>, U64Array, PairKeyHash> seed_terminal_dense;  // 84
  std::shared_ptr<SeedTerminalDenseFallback> seed_terminal_dense_fallback;  // 85
  U64Array seed_universe_dense;  // 86

  // ----- fast run-time tables -----
  FastDwaTransitions dwa_fast_transitions;  // 87
  bool parser_runtime_caches_prebuilt = false;  // 88
  std::vector<IndexedDagDenseTransitionRow> indexed_dag_dense_transitions;  // 89
  std::vector<IndexedDagDenseTransitionMasks> indexed_dag_dense_finals;  // 90
  FastTokenizerTransitions tokenizer_fast_transitions;  // 91

  // ----- heavy tokens, flat buffers and costs -----
  std::vector<std::optional<std::vector<std::uint32_t>>> heavy_token_dense_masks;  // 92
  std::vector<PackedInternalTokenBufMask> internal_token_buf_flat;  // 93
  std::optional<BackedInternalTokenBufMasks> backed_internal_token_buf_flat;  // 94
  std::vector<std::uint32_t> internal_token_buf_offsets;  // 95
  std::size_t total_internal_buf_cost = 0;  // 96
  std::vector<std::size_t> heavy_token_indices;  // 97
  std::size_t heavy_total_cost = 0;  // 98
  std::size_t light_avg_cost_x256 = 0;  // 99
  std::vector<std::size_t> internal_token_buf_op_costs;  // 100
  std::vector<std::size_t> word_group_buf_op_costs;  // 101
  FinalMaskMapping final_mask_mapping;  // 102
  std::vector<std::int32_t> parser_state_domain_labels;  // 103

  // ----- artifact backing -----
  std::optional<lexer::Expr> ignore_expr;  // 104
  std::shared_ptr<const Bytes> serialized_artifact_cache;  // 105
  std::optional<DeferredTerminalExprBytes> deferred_terminal_exprs_blob;  // 106
  base::OnceCell<std::shared_ptr<const std::vector<lexer::Expr>>> deferred_terminal_exprs;  // 107
  std::optional<DeferredCompositionMetadataBytes> deferred_composition_metadata_blob;  // 108
  bool composition_link_metadata_materialized = false;  // 109
  std::optional<DeferredRuleBytes> deferred_table_rules_blob;  // 110
  base::OnceCell<std::shared_ptr<const std::vector<grammar::Rule>>> deferred_table_rules;  // 111

  // ----- operations over the fields -----

  // Installs a sorted, de-duplicated copy of the end tokens after checking
  // that a mask can hold each of them.
  base::Result<void> with_end_tokens(std::vector<std::uint32_t> ids);
  bool has_end_tokens() const { return end_tokens && !end_tokens->empty(); }
  // Appends a token that reaches the parser as a terminal of its own, after
  // checking that a mask can hold its id ("special token id {id} cannot be
  // represented in a token mask ...").
  base::Result<void> add_special_token_terminal(std::uint32_t terminal_id, std::uint32_t token_id);
  // Whether a terminal is the placeholder of a late-bound grammar slot. A
  // special token bound to such a terminal stands for no token yet.
  bool is_late_grammar_slot_terminal(std::uint32_t terminal_id) const;
  // Some special-token terminal carries this token id and is not a slot.
  bool has_special_token_id(std::uint32_t token) const;

  // Bytes of an original token: the dense form, then the map. None when the
  // token has no bytes (a special token, or an id past every table).
  const Bytes* token_bytes_of(std::uint32_t token) const;
  // (id, bytes) of every token with bytes, ascending by id, each id once.
  std::vector<std::pair<std::uint32_t, const Bytes*>> token_bytes_iter() const;
  // The largest original token id that can appear in a mask body: tokens
  // with bytes and the ids bound to special-token terminals that are not
  // late-grammar slots (a special token above the last byte token must still
  // be maskable). None without any.
  std::optional<std::uint32_t> body_max_original_token_id() const;
  // The larger of the body maximum and the last end token; none without both.
  std::optional<std::uint32_t> max_original_token_id() const;
  // Words of a full mask: max_original_token_id >> 5, plus 1; 0 when it is
  // none. The mask entry point refuses shorter caller buffers.
  std::size_t mask_len() const;
  // Words of a body-only mask (no end-token bits).
  std::size_t body_mask_len() const;
  // The longest token byte string; 0 without tokens.
  std::size_t max_token_byte_len() const;

  // ----- vocabulary binding -----
  // The constraint's token bytes equal the vocabulary's entries: the same
  // ids with the same bytes (exact-only ids play no part).
  bool token_bytes_match_vocab(const vocab::Vocab& vocab) const;
  // Attaches the caller's vocabulary after checking it is the one the
  // constraint was compiled for. Errors: "constraint was not compiled for
  // the supplied exact vocabulary" (a different vocabulary is already bound)
  // and "constraint was not compiled for the supplied vocabulary" (the token
  // bytes differ). Needs exclusive access.
  base::Result<void> bind_vocab_exact(const vocab::Vocab& vocab);

  // The start lexer state: offset + first exact source state of the run-time
  // product states when both exist (and the entry is not u32::MAX), else 0.
  std::uint32_t start_lexer_state() const;

  // ----- run-time preparation -----
  // Each builder only reads the constraint; the rebuild stores the result.

  // The next-lexer-state table of the tokenizer: Fallback with virtual
  // runtimes; transitions-only Flat16 up to 16,384 states; above that
  // Fallback for packed transitions, Hybrid when some state is compressed,
  // else Dense. Rows fill in parallel when the pool has more than one thread.
  FastTokenizerTransitions compute_tokenizer_fast_transitions() const;
  // The parser DWA's step table. This road keeps no parser DWA, so the table
  // is the empty one.
  FastDwaTransitions compute_fast_transitions() const;
  // Per terminal, the fast form of its commit-template DFAs; no terminal
  // carries templates on this road, so every entry is empty.
  std::vector<std::shared_ptr<const FastCommitTemplateDfas>> compute_fast_template_dfas() const;

  // Per tokenizer terminal, every state (ascending, once) from which it is
  // matched or still completable, directly or after epsilon moves. Empty
  // for a tokenizer without terminals; stops with "singleton epsilon closure
  // state out of range" when the tokenizer's closures miss a state.
  std::vector<std::vector<std::uint32_t>> compute_terminal_live_states() const;
  // Whether a run-time tokenizer state can still complete a terminal. The
  // reset state always can.
  base::Result<bool> exact_runtime_tokenizer_state_has_future(std::uint32_t state) const;

  // Brings every table the dynamic mask engine reads into a consistent state
  // after a dynamic compile, a link or a load; a second call recomputes the
  // same values. Needs exclusive access; reports no errors (a failure is a
  // broken invariant). Without a template parser it stops with the LR
  // access message when the retained table is missing.
  void rebuild_dynamic_runtime_caches();

  // ----- direct-regular queries -----
  // Asked by commits and walks before the general GLR path. Each answers
  // none (or false) for what it does not handle, and the caller then takes
  // its general path. Frontier lists are one-based automaton states (0 is
  // the table's start state, standing for every automaton start state).

  // No template parser, an automaton, and a retained table without rules or
  // action rows (stops with the LR access message when the table is missing).
  bool uses_sparse_direct_regular_runtime() const;
  // Every terminal move of a frontier, terminals ascending, each with its
  // sorted target frontier; a target list equal to the input shares its
  // array. Empty without an automaton or with an entry out of range.
  DirectRegularAdvanceList direct_regular_frontier_advances(const U32Array& frontier) const;
  std::shared_ptr<const DirectRegularDynamicFrontierCacheEntry> direct_regular_dynamic_frontier(
      const glr::parser::Gss& gss) const;
  std::optional<glr::parser::Gss> direct_regular_cached_advance(const glr::parser::Gss& gss,
                                                                std::uint32_t terminal) const;
  std::optional<ds::BitSet> direct_regular_admissible_terminals(const glr::parser::Gss& gss) const;
  std::optional<bool> sparse_direct_regular_gss_is_complete(const glr::parser::Gss& gss) const;
  std::optional<std::size_t> direct_regular_wide_frontier_index_for_gss(const glr::parser::Gss& gss) const;
  const DirectRegularWideFrontierAcceptance* direct_regular_wide_frontier_for_gss(const glr::parser::Gss& gss) const;
  const DirectRegularDynamicHotFrontier* direct_regular_dynamic_hot_frontier_for_gss(
      const glr::parser::Gss& gss) const;

  // ----- parser accessors (retained LR table branch) -----
  // Each asks the template parser first; the template backend is a later
  // stage, so a constraint that holds one answers the LR stop here too.
  bool parser_has_controls() const;
  std::optional<ds::BitSet> parser_advance_row(std::uint32_t state) const;
  bool parser_advance_row_intersects(std::uint32_t state, const ds::BitSet& terminals) const;
  std::set<std::uint32_t> parser_control_terminals() const;
  bool parser_is_control_terminal(std::uint32_t terminal) const;
  // The retained LR table, or the LR access stop.
  const glr::table::GLRTable& lr_table() const { return table.require(); }
};

}  // namespace kestrix::runtime
