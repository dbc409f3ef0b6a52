// The dynamic compile's tokenizer lane: the tokenizer of one dynamic compile
// from the prepared grammar and its factored terminal expressions.
//
// Three kinds of tokenizer exist in principle: a virtual tokenizer (giant and
// bounded-code terminals served by lazily stepped runtimes), a quotient pair
// (the full tokenizer plus a smaller vocabulary-synthesized one) and a
// physical partitioned build in one of three layouts. Of the virtual
// runtimes this build has the repeat runtimes: a grammar whose only terminal
// is c{min,max} over one byte class becomes one root state, and giants with
// a repeat descriptor (a large bounded repeat X{a,b}, or an intersection of
// two zero-minimum bounded repeats) beside other terminals are installed
// into the physical build of the others (the hybrid repeat path). Residual
// runtimes and the synthetic tokenizer plan are not built yet: those paths
// answer none and the grammar gets a physical build, which materialises any
// other giant (slow for very large bounds, and bounded by the lexer's
// resource limits).
//
// Physical layouts: the ordinary layout when any lexer-shape switch is set;
// otherwise the hybrid layout, where every non-literal terminal and every
// literal of a small group gets a component of its own (small components
// keep products small), with a master-prover gate for grammars of 96 or more
// terminals. A tokenizer with epsilon transitions may then be determinised
// under tight limits (by default only a one-state source qualifies).
//
// Cost: the partitioned build dominates; the rest is linear in the number of
// terminals and the size of the expressions.
#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "kestrix/base/env.h"
#include "kestrix/base/stop.h"
#include "kestrix/compiler/tokenizer_build.h"
#include "kestrix/compiler/vocab_slices.h"
#include "kestrix/lexer/compile/repeat_shape.h"
#include "tokenizer_internal.h"

namespace kestrix::compiler {

namespace {

using clock = std::chrono::steady_clock;

constexpr std::size_t kHybridLayoutMaxTerminals = 95;
constexpr std::uint64_t kDefaultProjectionDenseStates = 1048576;
constexpr std::uint64_t kDefaultDeterminizationMaxStates = 8192;
constexpr std::uint64_t kDefaultMasterProverMinCandidates = 32;

bool summary_profiling() { return base::env_flag_enabled("KESTRIX_PROFILE_COMPILE_SUMMARY"); }

// Deferred dense runtimes are virtual lexer runtimes, which this build does
// not have: no expression qualifies, so the exact-runtime layout never applies.
bool expression_supports_deferred_dense_runtime(const lexer::Expr&) { return false; }
// Bounded-code residual runtimes are virtual too: no expression is a candidate.
bool expression_may_support_bounded_code_residual_runtime(const lexer::Expr&) { return false; }

// The quotient pair needs the synthetic tokenizer plan, which is not built:
// there is never a plan, so the lane goes on with a physical build.
std::optional<std::pair<lexer::Tokenizer, std::pair<lexer::Tokenizer, std::vector<std::uint32_t>>>>
try_mask_token_quotient_pair(const grammar::GrammarDef&, const vocab::Vocab&) {
  return std::nullopt;
}

// Full determinisation of a tokenizer is not available yet; none keeps the
// tokenizer as it is, exactly as a refused determinisation does.
std::optional<lexer::Tokenizer> try_full_determinization(const lexer::Tokenizer&, std::uint64_t, std::uint64_t) {
  return std::nullopt;
}

lexer::Tokenizer build_physical_tokenizer(const grammar::GrammarDef& grammar, const std::vector<lexer::Expr>& exprs,
                                          const vocab::Vocab& vocab) {
  std::vector<std::string> labels = terminal_labels(grammar);
  auto classes = lexer_residual_isolation_classes(grammar);

  if (base::env_present("KESTRIX_LEXER_SINGLETONS") || base::env_present("KESTRIX_LEXER_ADAPTIVE") ||
      base::env_present("KESTRIX_ADAPTIVE_LEXER_MAX_DEPTH")) {
    const bool singletons = base::env_flag("KESTRIX_LEXER_SINGLETONS", false);
    const auto ids = lexer_partition_ids_with_residual_classes(grammar, singletons, classes);
    return build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(exprs, std::move(labels), ids,
                                                                          std::move(classes), kAdaptiveDefault,
                                                                          /*product_trace_default_on=*/false,
                                                                          /*pass_through=*/true);
  }

  const bool hybrid = base::env_flag("KESTRIX_DYNAMIC_NONLITERAL_SINGLETONS", true);
  std::vector<std::size_t> deferred;
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    if (expression_supports_deferred_dense_runtime(exprs[i])) deferred.push_back(i);
  }
  assign_fresh_residual_classes(classes, deferred);
  // With deferred-dense terminals the exact partitioned runtime tokenizer
  // would be built here; none qualifies in this build (see above).

  const auto ids = lexer_partition_ids_dynamic_hybrid(grammar, classes, hybrid);
  if (grammar.terminals.size() <= kHybridLayoutMaxTerminals) {
    return build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(exprs, std::move(labels), ids,
                                                                          std::move(classes), kAdaptiveDefault,
                                                                          /*product_trace_default_on=*/false,
                                                                          /*pass_through=*/true);
  }
  const bool selected = dynamic_direct_residual_master_prover_gate(exprs, vocab, hybrid);
  return build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(exprs, std::move(labels), ids,
                                                                        std::move(classes), /*adaptive=*/0, selected,
                                                                        /*pass_through=*/true);
}

}  // namespace

namespace lane_settings {

bool projection_switch_on(std::string_view name) {
  const auto value = base::env_get(name);
  if (!value) return true;
  std::string_view v = *value;
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  return !(v == "0" || v == "no" || v == "off" || v == "false");
}

std::uint64_t projection_dense_state_budget() {
  return base::env_u64("KESTRIX_DYNAMIC_VIRTUAL_RESIDUAL_MASK_PROJECTION_MAX_DENSE_STATES",
                       kDefaultProjectionDenseStates);
}

std::uint32_t determinization_source_state_limit() {
  const std::uint64_t v = base::env_u64("KESTRIX_DYNAMIC_LEXER_MAX_SOURCE_STATES", 1);
  if (v == 0 || v > std::numeric_limits<std::uint32_t>::max()) return 1;
  return static_cast<std::uint32_t>(v);
}

std::uint64_t determinization_max_states() {
  const std::uint64_t v = base::env_u64("KESTRIX_DYNAMIC_LEXER_MAX_STATES", kDefaultDeterminizationMaxStates);
  return v == 0 ? kDefaultDeterminizationMaxStates : v;
}

std::uint64_t master_prover_min_candidates() {
  return base::env_u64("KESTRIX_DYNAMIC_DIRECT_RESIDUAL_MASTER_PROVER_MIN_CANDIDATES",
                       kDefaultMasterProverMinCandidates);
}

}  // namespace lane_settings

void assign_fresh_residual_classes(std::vector<std::optional<std::uint32_t>>& classes,
                                   const std::vector<std::size_t>& terminals) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::optional<std::uint32_t> largest;
  for (const auto& c : classes) {
    if (c && (!largest || *c > *largest)) largest = *c;
  }
  std::uint32_t next = !largest ? 0 : (*largest == kMax ? kMax : *largest + 1);
  for (std::size_t t : terminals) {
    classes.at(t) = next;
    if (next == kMax) base::stop("residual isolation class id overflow");
    ++next;
  }
}

ds::U8Set expression_byte_support(const lexer::Expr& expr) {
  absl::flat_hash_map<const lexer::SharedExpr*, ds::U8Set> memo;
  const auto support = [&](const auto& self, const lexer::Expr& e) -> ds::U8Set {
    using K = lexer::Expr::Kind;
    switch (e.kind()) {
      case K::U8Seq:
        return ds::U8Set::from_bytes(std::span<const std::uint8_t>(e.as<lexer::expr::U8Seq>()->bytes));
      case K::U8Class:
        return e.as<lexer::expr::U8Class>()->set;
      case K::Dfa: {
        ds::U8Set out;
        if (const auto& dfa = e.as<lexer::expr::Dfa>()->dfa) {
          for (const auto& st : dfa->states()) {
            for (const auto& [byte, target] : st.transitions.entries) out.insert(byte);
          }
        }
        return out;
      }
      case K::Intersect: {
        const auto* x = e.as<lexer::expr::Intersect>();
        return self(self, *x->expr).intersection(self(self, *x->intersect));
      }
      case K::Seq:
      case K::Choice: {
        const auto& items = e.kind() == K::Seq ? e.as<lexer::expr::Seq>()->items : e.as<lexer::expr::Choice>()->items;
        ds::U8Set out;
        for (const lexer::Expr& item : items) out = out.union_(self(self, item));
        return out;
      }
      case K::Exclude:
        return self(self, *e.as<lexer::expr::Exclude>()->expr);
      case K::Repeat:
        return self(self, *e.as<lexer::expr::Repeat>()->expr);
      case K::Shared: {
        const lexer::SharedExpr* node = e.as<lexer::expr::Shared>()->node.get();
        if (auto it = memo.find(node); it != memo.end()) return it->second;
        const ds::U8Set s = self(self, node->expr);
        memo.emplace(node, s);
        return s;
      }
      case K::Epsilon:
        return ds::U8Set();
    }
    return ds::U8Set();
  };
  return support(support, expr);
}

std::size_t dynamic_direct_residual_master_prover_candidate_count(const std::vector<lexer::Expr>& exprs,
                                                                  const ds::U8Set& bytes) {
  std::size_t count = 0;
  for (const lexer::Expr& e : exprs) count += bytes.is_subset_of(expression_byte_support(e)) ? 1 : 0;
  return count;
}

bool dynamic_direct_residual_master_prover_gate(const std::vector<lexer::Expr>& exprs, const vocab::Vocab& vocab,
                                                bool hybrid) {
  const bool force = base::env_flag_enabled("KESTRIX_EXPERIMENT_DIRECT_RESIDUAL_MASTER_PROVERS");
  const bool automatic = base::env_flag_enabled_by_default("KESTRIX_DYNAMIC_DIRECT_RESIDUAL_MASTER_PROVERS");
  const std::uint64_t min = lane_settings::master_prover_min_candidates();
  const ds::U8Set safe = safe_slice_token_bytes_for_vocab(vocab);
  const std::size_t candidates = dynamic_direct_residual_master_prover_candidate_count(exprs, safe);
  const bool selected = force || (automatic && !hybrid && candidates >= min);
  if (summary_profiling() || base::env_present("KESTRIX_PROFILE_DIRECT_RESIDUAL_MASTER_PROVERS")) {
    print_profile_line(fmt::format(
        "[kestrix/profile][direct_residual_master_gate] terminals={} candidates={} min_candidates={} force={} "
        "auto={} selected={}",
        exprs.size(), candidates, min, force, automatic, selected));
  }
  return selected;
}

base::Fallible<std::optional<lexer::Tokenizer>> build_dynamic_virtual_tokenizer_from_exprs(
    const grammar::GrammarDef& grammar, const std::vector<lexer::Expr>& exprs, bool preserve_coordinates) {
  std::vector<std::uint32_t> giants;
  std::vector<std::uint32_t> bounded;
  for (std::uint32_t i = 0; i < exprs.size(); ++i) {
    if (lexer::expression_contains_large_bounded_repeat(exprs[i])) giants.push_back(i);
    if (expression_may_support_bounded_code_residual_runtime(exprs[i])) bounded.push_back(i);
  }
  const bool prefer_general_bounded =
      !bounded.empty() && std::all_of(giants.begin(), giants.end(), [&](std::uint32_t g) {
        return std::binary_search(bounded.begin(), bounded.end(), g);
      });
  if (giants.empty() && bounded.empty()) return std::optional<lexer::Tokenizer>();

  // A grammar whose only terminal is a unit repeat is one root state.
  if (!giants.empty() && !prefer_general_bounded) {
    if (auto whole = lexer::build_virtual_unit_repeat_tokenizer(exprs)) {
      if (summary_profiling()) {
        print_profile_line(fmt::format("[kestrix/profile][dynamic_tokenizer] path=virtual_unit_repeat states={}",
                                       whole->num_states()));
      }
      return std::optional<lexer::Tokenizer>(std::move(*whole));
    }
  }

  struct UnitCandidate {
    std::uint32_t id;
    lexer::VirtualUnitRepeatDescriptor d;
  };
  std::vector<UnitCandidate> units;
  std::vector<std::pair<std::uint32_t, lexer::VirtualBinaryRepeatIntersectionDescriptor>> descriptors;
  for (std::uint32_t i = 0; i < exprs.size(); ++i) {
    if (auto u = lexer::virtual_unit_repeat_descriptor(exprs[i]); u && u->max >= lexer::kLargeRepeatBound) {
      units.push_back({i, *u});
    }
    auto d = lexer::virtual_binary_bounded_repeat_intersection_descriptor(exprs[i]);
    if (!d) d = lexer::virtual_large_bounded_repeat_descriptor(exprs[i]);
    if (d) descriptors.emplace_back(i, std::move(*d));
  }
  std::vector<std::uint32_t> specialized;
  for (const auto& [id, d] : descriptors) specialized.push_back(id);
  const bool all_giants_specialized = std::all_of(giants.begin(), giants.end(), [&](std::uint32_t g) {
    return std::binary_search(specialized.begin(), specialized.end(), g);
  });
  if (base::env_present("KESTRIX_PROFILE_DYNAMIC_VIRTUAL_SELECTION")) {
    const auto names = [&](const std::vector<std::uint32_t>& ids) {
      std::string out;
      for (std::uint32_t id : ids) {
        if (!out.empty()) out += ',';
        out += fmt::format("{}:{}", id, grammar::terminal_display_name(grammar, id));
      }
      return out;
    };
    print_profile_line(fmt::format(
        "[kestrix/profile][dynamic_virtual_selection] preserve_coordinates={} giants=[{}] bounded=[{}] "
        "specialized=[{}] prefer_general_bounded={} all_giants_specialized={}",
        preserve_coordinates, names(giants), names(bounded), names(specialized), prefer_general_bounded,
        all_giants_specialized));
  }

  // The general residual path serves bounded candidates and giants without a
  // repeat descriptor with residual runtimes. Those runtimes are not part of
  // this build: the path answers none and the caller builds the physical
  // tokenizer (a giant there keeps its materialised build and its limits).
  const auto general_residual_path = [] { return std::optional<lexer::Tokenizer>(); };
  if (prefer_general_bounded || giants.empty() || !all_giants_specialized) return general_residual_path();

  // Hybrid repeat path: every other terminal is built physically (the
  // specialised ones blanked to the empty class), then the runtime is
  // installed beside them.
  std::vector<lexer::Expr> blanked = exprs;
  for (std::uint32_t id : specialized) blanked[id] = lexer::Expr::u8class(ds::U8Set());
  const bool has_exclude = std::any_of(blanked.begin(), blanked.end(),
                                       [](const lexer::Expr& e) { return e.kind() == lexer::Expr::Kind::Exclude; });
  auto classes = lexer_residual_isolation_classes(grammar);
  const auto ids = lexer_partition_ids_with_residual_classes(
      grammar, base::env_flag("KESTRIX_LEXER_SINGLETONS", false), classes);
  lexer::Tokenizer tokenizer = build_tokenizer_from_exprs_partitioned_impl_with_trace_policy(
      blanked, terminal_labels(grammar), ids, std::move(classes), kAdaptiveDefault, has_exclude,
      /*pass_through=*/false);
  tokenizer.isolate_start_state_and_drain_nullable_terminals();

  if (descriptors.empty()) {
    return base::Err{base::Error::compilation(
        "validated protected tokenizer component could not stay on its exact virtual runtime path (virtual candidate "
        "set unexpectedly became empty); refusing eager materialization")};
  }
  std::string path;
  std::uint64_t bound = 0;
  bool installed = false;
  const std::uint64_t s = tokenizer.num_states();
  if (descriptors.size() == 1 && !units.empty()) {
    const UnitCandidate& u = units.front();
    const bool fits = u.d.max <= std::numeric_limits<std::uint32_t>::max() && s <= 2147483646u &&
                      s + 1 + u.d.max <= 2147483648ull;
    if (fits) {
      installed = tokenizer.install_virtual_unit_repeat_component(u.d.bytes, u.d.min, u.d.max, u.id);
      path = "hybrid_virtual_unit_repeat";
      bound = u.d.max;
    } else {
      auto d = lexer::virtual_large_bounded_repeat_descriptor(exprs[u.id]);
      if (!d) return general_residual_path();
      bound = d->left.max;
      installed = tokenizer.install_virtual_binary_repeat_intersection_component(std::move(*d), u.id);
      path = "hybrid_virtual_bounded_repeat";
    }
  } else {
    std::vector<std::pair<lexer::VirtualBinaryRepeatIntersectionDescriptor, std::uint32_t>> list;
    for (auto& [id, d] : descriptors) {
      bound = std::max<std::uint64_t>({bound, d.left.max, d.right.max});
      list.emplace_back(std::move(d), id);
    }
    installed = tokenizer.install_virtual_binary_repeat_intersection_components(std::move(list));
    path = "hybrid_virtual_repeat_components";
  }
  if (!installed) return general_residual_path();
  tokenizer.restore_terminal_exprs(std::make_shared<const std::vector<lexer::Expr>>(exprs));
  if (summary_profiling()) {
    print_profile_line(fmt::format("[kestrix/profile][dynamic_tokenizer] path={} physical_states={} bound={}", path,
                                   tokenizer.num_states(), bound));
  }
  return std::optional<lexer::Tokenizer>(std::move(tokenizer));
}

base::Fallible<DynamicTokenizerTriple> build_dynamic_tokenizer_lane(const grammar::GrammarDef& grammar,
                                                                    const std::vector<lexer::Expr>& exprs,
                                                                    bool has_large_repeat, const vocab::Vocab& vocab,
                                                                    bool finalize_runtime, bool profiling) {
  const auto start = clock::now();
  const bool quotient_wanted = base::env_present("KESTRIX_DYNAMIC_MASK_TOKEN_QUOTIENT") && !has_large_repeat;

  auto virtual_tokenizer = build_dynamic_virtual_tokenizer_from_exprs(grammar, exprs, false);
  if (!virtual_tokenizer.ok()) return base::Err{virtual_tokenizer.error()};

  DynamicTokenizerTriple out;
  bool is_virtual = false;
  if (virtual_tokenizer.value()) {
    out.tokenizer = std::move(*virtual_tokenizer.value());
    out.tokenizer.isolate_start_state_and_drain_nullable_terminals();
    is_virtual = true;
  } else {
    bool built = false;
    if (quotient_wanted) {
      if (auto pair = try_mask_token_quotient_pair(grammar, vocab)) {
        out.tokenizer = std::move(pair->first);
        out.mask_token_quotient = std::move(pair->second);
        built = true;
      }
    }
    if (!built) {
      out.tokenizer = build_physical_tokenizer(grammar, exprs, vocab);
      out.tokenizer.isolate_start_state_and_drain_nullable_terminals();
    }
  }

  // A virtual tokenizer of a non-finalizing compile could get a residual mask
  // projection here (both projection switches on, the dense-state work within
  // budget). Virtual tokenizers do not exist yet, so there is none.
  (void)finalize_runtime;

  if (!is_virtual && out.tokenizer.has_epsilon_transitions()) {
    const std::uint64_t source_states = out.tokenizer.num_states();
    const std::uint64_t source_transitions = out.tokenizer.transition_count();
    const std::uint32_t limit = lane_settings::determinization_source_state_limit();
    const bool attempted = source_states <= limit;
    if (attempted) {
      const std::uint64_t max_states = lane_settings::determinization_max_states();
      const std::uint64_t max_transitions = std::max<std::uint64_t>(6 * source_transitions, 1);
      if (auto determinized = try_full_determinization(out.tokenizer, max_states, max_transitions)) {
        out.tokenizer = std::move(*determinized);
      }
    }
    if (profiling) {
      print_profile_line(fmt::format(
          "[kestrix/profile][dynamic_lexer_determinization] source_states={} source_transitions={} "
          "source_state_limit={} attempted={} final_states={} final_transitions={}",
          source_states, source_transitions, limit, attempted, out.tokenizer.num_states(),
          out.tokenizer.transition_count()));
    }
  }

  out.tokenizer_ms = std::chrono::duration<double, std::milli>(clock::now() - start).count();
  return out;
}

}  // namespace kestrix::compiler
