// Seeding a dynamic walk.
//
// What it computes: from the state's map (lexer state -> GSS whose stacks
// carry disallowed-terminal accumulators) the walk's roots. Each root starts
// from one lexer configuration on one accumulator-free GSS, and carries what
// the accumulator said as pending terminal triples (the walk's prune guard
// enforces them byte by byte).
//
// Phases: (1) entries, merging the lexer states of one GSS into one runtime
// state when the vocabulary knows their union; (2) regroup by GSS; (3) split
// each GSS by accumulator; (4) one branch per (part, lexer state), the plain
// initial root narrowed to the terminals its parser admits; (5) mark branches
// whose single useful completion is already covered by an initial branch.
//
// Cost: one accumulator partition per distinct GSS, one admission for the
// plain initial root (memoised for the walk), and phase 5 only for at most
// 16 branches. Nothing here walks the vocabulary.
//
// Tricky: GSS grouping is by identity (the same shared graph), never by
// equality: identity is what lets branches share one admission memo, and it
// is cheap. Narrowing a start configuration is only sound with an admitted
// set, so the ignore terminal (which the parser never sees) is added before.
#include "runtime/dynamic_mask/seeding.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/text.h"
#include "kestrix/glr/ds/leveled_gss/absorb.h"
#include "kestrix/glr/ds/leveled_gss/acc_map.h"
#include "kestrix/glr/ds/leveled_gss/walks.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/dynamic_mask/lexer_services.h"
#include "runtime/dynamic_mask/switches.h"

namespace kestrix::runtime::dynamic_mask {

namespace {

using Clock = std::chrono::steady_clock;
using glr::accumulator::TerminalsDisallowed;
namespace lg = glr::ds::leveled_gss;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A terminal's own residual coordinate at a lexer state, from the
// tokenizer's store: whether the terminal can still match longer. Compiled
// tokenizers carry no store yet, so no branch gets a covered first match
// until the assembly attaches one.
struct TerminalResidualCoordinate {
  bool has_future = false;
};
std::optional<TerminalResidualCoordinate> terminal_residual_direct_coordinate(const lexer::Tokenizer& tok,
                                                                             std::uint32_t state,
                                                                             std::uint32_t terminal) {
  const auto c = tok.terminal_residual_direct_coordinate(state, terminal);
  if (!c) return std::nullopt;
  return TerminalResidualCoordinate{tok.terminal_residual_direct_coordinate_has_future(*c) == true};
}

struct SeedEntry {
  std::uint32_t state = 0;
  std::uint32_t projected = 0;
  Gss gss;
};

std::string terminal_name(const Constraint& c, std::uint32_t t) {
  return t < c.terminal_display_names.size() ? c.terminal_display_names[t] : std::string("<unnamed>");
}

// [(id, "name"), ...] in debugging notation.
template <class Range>
std::string named_terminals(const Constraint& c, const Range& ids, std::size_t limit = SIZE_MAX) {
  std::string out = "[";
  std::size_t n = 0;
  for (auto id : ids) {
    if (n == limit) break;
    if (n++) out += ", ";
    out += fmt::format("({}, {})", id, base::quote_debug(terminal_name(c, static_cast<std::uint32_t>(id))));
  }
  return out + "]";
}

// FNV-1a over 64-bit words.
std::uint64_t fnv_words(std::span<const std::uint64_t> words) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint64_t w : words) h = (h ^ w) * 0x100000001b3ull;
  return h;
}

std::uint64_t relevant_signature(const ds::BitSet& admitted, const std::vector<std::uint32_t>& relevant) {
  std::uint64_t sig = 0;
  for (std::size_t i = 0; i < relevant.size() && i < 64; ++i) {
    if (admitted.contains(relevant[i])) sig |= std::uint64_t{1} << i;
  }
  return sig;
}

// Rotate, XOR and multiply over the top state and, per terminal, whether its
// row has an action.
std::uint64_t action_row_signature(const glr::table::GLRTable& table, std::uint32_t top) {
  std::uint64_t h = 0;
  auto add = [&](std::uint64_t w) { h = (((h << 5) | (h >> 59)) ^ w) * 0x517cc1b727220a95ull; };
  add(top);
  if (top < table.action.size()) {
    const ds::BitSet row = glr::table::action_presence_row(table.action[top], table.num_terminals);
    for (std::uint32_t t = 0; t < table.num_terminals; ++t) add(row.contains(t) ? 1 : 0);
  }
  return h;
}

void print_seed_lines(const ConstraintState& state, const DynamicNfaScanCache& scan, const SeedEntry& e,
                      const Gss& part, const TerminalsDisallowed& acc) {
  const Constraint& c = state.constraint();
  const lexer::Tokenizer& tok = *c.tokenizer;
  const std::uint32_t s = e.state;
  const ds::BitSet admitted = exact_parser_admission_for_stacks(c, part);
  const std::vector<std::uint32_t> relevant = switches::profile_relevant_terminals();
  if (admitted.count_ones() <= 16) {
    base::DiagLine(base::diag_prefix::kProfile, "dynamic_seed_admitted")
        .kv("generation", state.generation)
        .kv("tokenizer_state", s)
        .kv("terminals", named_terminals(c, admitted.iter()))
        .to_stderr();
  }
  std::optional<std::uint64_t> top_action;
  std::optional<std::uint32_t> top = lg::single_top_value(part);
  const bool lr = !c.template_parser && c.table.has_table() && !uses_recursive_provider_coordinates(c);
  if (lr && top) top_action = action_row_signature(c.lr_table(), *top);
  std::string sole = "None";
  std::string post_first = "None";
  if (s < tok.num_states() && tok.possible_future_terminals(s).count_ones() == 1) {
    std::uint32_t t = 0;
    for (auto x : tok.possible_future_terminals(s).iter()) t = static_cast<std::uint32_t>(x);
    if (top_action) {
      const auto& table = c.lr_table();
      std::string action = "None";
      if (*top < table.action.size() &&
          glr::table::action_presence_row(table.action[*top], table.num_terminals).contains(t)) {
        action = "Some(present)";
      }
      sole = fmt::format("Some(({}, {}, {}))", t, *top, action);
    }
    if (auto child = parser_child(c, part, t)) {
      const ds::BitSet ca = exact_parser_admission_for_stacks(c, *child);
      const auto ctop = lg::single_top_value(*child);
      post_first = fmt::format("Some(({}, {:016x}, {}, {:016x}, {}, {}))",
                               ctop ? fmt::format("Some({})", *ctop) : std::string("None"), fnv_words(ca.words()),
                               ca.count_ones(), relevant_signature(ca, relevant), t,
                               ca.count_ones() <= 16 ? fmt::format("Some({})", named_terminals(c, ca.iter()))
                                                     : std::string("None"));
    }
  }
  base::DiagLine(base::diag_prefix::kProfile, "dynamic_seed_parser_signature")
      .kv("generation", state.generation)
      .kv("tokenizer_state", s)
      .kv("root_admissible", fmt::format("{:016x}", fnv_words(admitted.words())))
      .kv("root_admissible_count", admitted.count_ones())
      .kv("relevant_signature", fmt::format("{:016x}", relevant_signature(admitted, relevant)))
      .kv("top_action", top_action ? fmt::format("Some({:016x})", *top_action) : std::string("None"))
      .kv("sole_future_action", sole)
      .kv("post_first", post_first)
      .to_stderr();
  if (auto stacks = lg::to_stacks(part, 1); stacks && stacks->size() == 1 && stacks->front().first.size() <= 128) {
    const auto& bottom_first = stacks->front().first;
    base::DiagLine(base::diag_prefix::kProfile, "dynamic_seed_stack")
        .kv("tokenizer_state", s)
        .kv("depth", bottom_first.size())
        .kv("bottom_first", fmt::format("[{}]", fmt::join(bottom_first, ", ")))
        .to_stderr();
  }
  const bool in_range = s < tok.num_states();
  std::vector<std::uint32_t> matched, futures;
  if (in_range) {
    for (auto x : tok.matched_terminal_bitset(s).iter()) matched.push_back(static_cast<std::uint32_t>(x));
    for (auto x : tok.possible_future_terminals(s).iter()) futures.push_back(static_cast<std::uint32_t>(x));
  }
  base::DiagLine(base::diag_prefix::kProfile, "dynamic_seed_lexical_sets")
      .kv("generation", state.generation)
      .kv("tokenizer_state", s)
      .kv("matched", named_terminals(c, matched))
      .kv("futures_first16", named_terminals(c, futures, 16))
      .to_stderr();
  std::size_t exclusions = 0;
  acc.for_each_group([&](std::uint32_t, const glr::accumulator::TerminalSetRef& ts) { exclusions += ts.terminals().size(); });
  std::size_t transitions = 0;
  const lexer::Tokenizer& walk = scan.tokenizer();
  if (e.projected < walk.num_states()) {
    for (int b = 0; b < 256; ++b) {
      if (walk.get_transition(e.projected, static_cast<std::uint8_t>(b)) != lexer::kNoTransition) ++transitions;
    }
  }
  base::DiagLine(base::diag_prefix::kProfile, "dynamic_seed")
      .kv("generation", state.generation)
      .kv("tokenizer_state", s)
      .kv("initial", s == 0)
      .kv("stack_paths", lg::path_count_at_most(part, 1'000'000))
      .kv("exclusions", exclusions)
      .kv("transitions", transitions)
      .kv("matched", matched.size())
      .kv("futures", futures.size())
      .to_stderr();
}

// Every member of a is in b, whatever the two lengths.
bool subset_of(const ds::BitSet& a, const ds::BitSet& b) {
  for (auto x : a.iter()) {
    if (!b.contains(x)) return false;
  }
  return true;
}

// The configuration of the plain initial root, with its two flags.
struct RootConfig {
  std::uint32_t config = 0;
  bool filtered = false;
  bool transparent = false;
};

base::Result<RootConfig> plain_initial_config(const Constraint& c, DynamicNfaScanCache& scan, std::uint32_t start,
                                              const PlainGss& gss, const RootAdmissionMemo* memo) {
  std::optional<RowProjectionCandidates> row;
  if (scan.parser_lexer_projection()) row = parser_row_projection_candidates(c, gss);
  if (!row) row = RowProjectionCandidates{parser_admission_with_root_memo(c, gss, memo), true};
  ds::BitSet admitted = std::move(row->candidates);
  if (c.ignore_terminal) {
    // The parser never sees the ignore terminal, so its set never holds it;
    // the lexer may still read it here.
    if (*c.ignore_terminal >= admitted.len()) {
      ds::BitSet wider(*c.ignore_terminal + 1);
      for (auto x : admitted.iter()) wider.set(x);
      admitted = std::move(wider);
    }
    admitted.set(*c.ignore_terminal);
  }
  const auto raw = [&]() -> base::Result<RootConfig> {
    auto r = scan.config_for_raw_start(start);
    if (!r.ok()) return base::err(r.error());
    return RootConfig{r.value(), false, false};
  };
  if (admitted.count_ones() >= 17) return raw();
  auto narrowed = scan.config_for_parser_admitted(start, admitted);
  if (!narrowed.ok()) return base::err(narrowed.error());
  if (!narrowed.value()) return raw();
  RootConfig out{*narrowed.value(), false, false};
  if (!row->exact) return out;
  out.filtered = true;
  const std::uint32_t id = out.config;
  const lexer::Tokenizer& tok = scan.tokenizer();
  if (scan.epsilon_free() || is_raw_config(id)) {
    const std::uint32_t s = scan.epsilon_free() ? id : (id & ~kRawConfigTag);
    out.transparent = subset_of(tok.matched_terminal_bitset(s), admitted) &&
                      subset_of(tok.possible_future_terminals(s), admitted);
  } else {
    out.transparent = subset_of(scan.config_matched(id), admitted) && subset_of(scan.config_futures(id), admitted);
  }
  return out;
}

}  // namespace

std::shared_ptr<const lexer::Tokenizer> walk_tokenizer_for(const Constraint& constraint, const DynamicMaskVocab& vocab) {
  if (vocab.mask_determinized_tokenizer) return vocab.mask_determinized_tokenizer;
  if (vocab.mask_tokenizer) return vocab.mask_tokenizer;
  return constraint.tokenizer;
}

std::uint32_t projected_walk_state(const DynamicMaskVocab& vocab, std::uint32_t state) {
  const std::uint32_t m = vocab.mask_projection_state(state);
  if (vocab.mask_projection_to_determinized && m < vocab.mask_projection_to_determinized->size()) {
    return (*vocab.mask_projection_to_determinized)[m];
  }
  return m;
}

PendingTerminalTriples pending_triples_for(const TerminalsDisallowed& acc, const DynamicMaskVocab& vocab) {
  if (acc.is_empty()) return nullptr;
  std::vector<PendingTerminalTriple> triples;
  acc.for_each_group([&](std::uint32_t k, const glr::accumulator::TerminalSetRef& ts) {
    const std::uint32_t m = projected_walk_state(vocab, k);
    ts.for_each([&](std::uint32_t t) { triples.push_back({m, k, t}); });
  });
  if (triples.empty()) return nullptr;
  std::sort(triples.begin(), triples.end());
  triples.erase(std::unique(triples.begin(), triples.end()), triples.end());
  return std::make_shared<const std::vector<PendingTerminalTriple>>(std::move(triples));
}

base::Result<DynamicWalkSeed> seed_dynamic_walk(const ConstraintState& state, const DynamicMaskVocab& vocab,
                                                bool profile) {
  const Constraint& c = state.constraint();
  const bool phases = switches::profile_prewalk_phases();
  const auto t_start = Clock::now();

  // ----- phase 0: setup -----
  const auto walk_tok = walk_tokenizer_for(c, vocab);
  const bool own = walk_tok.get() == c.tokenizer.get();
  DynamicWalkSeed seed;
  seed.scan = std::make_unique<DynamicNfaScanCache>(
      DynamicNfaScanCache::new_with_tokenizer(c, walk_tok, std::nullopt, own));
  DynamicNfaScanCache& scan = *seed.scan;
  const std::uint32_t initial_projection = projected_walk_state(vocab, 0);
  if (profile) {
    base::DiagLine(base::diag_prefix::kProfile, "dynamic_mask_config")
        .kv("tokenizer_states", walk_tok->num_states())
        .kv("epsilon", walk_tok->has_epsilon_transitions())
        .kv("exact_tokenizer_states", c.tokenizer->num_states())
        .kv("projected", !own)
        .to_stderr();
    if (switches::profile_relevant_terminals_set()) {
      fmt::print(stderr, "{}[dynamic_relevant_terminal_names] {}\n", base::diag_prefix::kProfile,
                 named_terminals(c, switches::profile_relevant_terminals()));
    }
  }

  // ----- phase 1: entries -----
  std::vector<SeedEntry> entries;
  bool fallback = false;
  if (vocab.mask_source_subset_to_state && !vocab.mask_source_subset_to_state->empty()) {
    std::vector<std::pair<const void*, std::vector<std::size_t>>> groups;
    for (std::size_t i = 0; i < state.parser_states.size(); ++i) {
      const void* id = gss_identity(state.parser_states.entries()[i].second);
      auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == id; });
      if (it == groups.end()) {
        groups.push_back({id, {i}});
      } else {
        it->second.push_back(i);
      }
    }
    for (const auto& [id, members] : groups) {
      const Gss& gss = state.parser_states.entries()[members.front()].second;
      std::vector<std::uint32_t> states;
      for (std::size_t i : members) states.push_back(state.parser_states.entries()[i].first);
      std::sort(states.begin(), states.end());
      states.erase(std::unique(states.begin(), states.end()), states.end());
      if (states.size() >= 2) {
        if (auto m = vocab.mask_runtime_state_for_source_states(*c.tokenizer, states)) {
          entries.push_back({states.front(), *m, gss});
          continue;
        }
        fallback = true;
      }
      for (std::uint32_t s : states) entries.push_back({s, projected_walk_state(vocab, s), gss});
    }
  } else {
    for (const auto& [s, gss] : state.parser_states) entries.push_back({s, projected_walk_state(vocab, s), gss});
  }
  if (fallback && scan.epsilon_free()) {
    if (vocab.mask_tokenizer_fast_transitions &&
        std::holds_alternative<FastTokenizerTransitions::Flat16>(vocab.mask_tokenizer_fast_transitions->form())) {
      scan.subset_union_mode = true;
    }
    if (profile) {
      base::DiagLine(base::diag_prefix::kProfile, "dynamic_mask_config").kv("subset_union_mode", "true").to_stderr();
    }
  }
  const double seed_ms = ms_since(t_start);

  // ----- phase 2: groups by GSS identity -----
  std::vector<std::pair<Gss, std::vector<const SeedEntry*>>> by_gss;
  for (const SeedEntry& e : entries) {
    auto it = std::find_if(by_gss.begin(), by_gss.end(),
                           [&](const auto& g) { return gss_identity(g.first) == gss_identity(e.gss); });
    if (it == by_gss.end()) {
      by_gss.push_back({e.gss, {&e}});
    } else {
      it->second.push_back(&e);
    }
  }

  // ----- phase 3: accumulator partition -----
  const auto t_partition = Clock::now();
  struct PartEntry {
    const SeedEntry* entry;
    PlainGss part;
    TerminalsDisallowed acc;
  };
  std::vector<PartEntry> parts;
  for (const auto& [gss, members] : by_gss) {
    auto split = lg::partition_by_accumulator_at_most(gss, std::numeric_limits<std::size_t>::max(),
                                                      std::numeric_limits<std::size_t>::max());
    if (!split) base::fail_internal_invariant("unbounded accumulator partition cannot exhaust its budget");
    for (const auto& p : *split) {
      // A GSS that is already plain keeps its identity (and so its memos).
      PlainGss plain = split->size() == 1 && p.acc.is_empty()
                           ? plain_gss(gss)
                           : lg::apply<TerminalsDisallowed>(p.gss, [](const glr::accumulator::NoAcc&) {
                               return TerminalsDisallowed();
                             });
      for (const SeedEntry* e : members) parts.push_back({e, plain, p.acc});
    }
  }
  const double partition_ms = ms_since(t_partition);

  // ----- phase 4: branches -----
  const auto t_root = Clock::now();
  const bool memo_on = !switches::disable_root_admission_memo();
  const bool no_mask_tokenizers = !vocab.mask_tokenizer && !vocab.mask_determinized_tokenizer;
  for (const PartEntry& pe : parts) {
    const SeedEntry& e = *pe.entry;
    DynamicBranch b;
    b.exact = e.state;
    b.gss = pe.part;
    b.memories = pending_triples_for(pe.acc, vocab);
    if (profile) print_seed_lines(state, scan, e, pe.part, pe.acc);
    if (memo_on) {
      for (const DynamicBranch& earlier : seed.branches) {
        if (earlier.admission_memo && gss_identity(earlier.gss) == gss_identity(b.gss)) {
          b.admission_memo = earlier.admission_memo;
          break;
        }
      }
      if (!b.admission_memo) b.admission_memo = std::make_shared<const RootAdmissionMemo>(c, b.gss);
    }
    const bool plain_initial = e.projected == initial_projection && e.state == 0 &&
                               (!b.memories || (scan.parser_lexer_projection() && !scan.epsilon_free())) &&
                               no_mask_tokenizers;
    if (plain_initial) {
      auto rc = plain_initial_config(c, scan, initial_projection, b.gss, b.admission_memo.get());
      if (!rc.ok()) return base::err(rc.error());
      b.config = rc.value().config;
      b.filtered = rc.value().filtered;
      b.transparent = rc.value().transparent;
    } else {
      auto r = scan.config_for_raw_start(e.projected);
      if (!r.ok()) return base::err(r.error());
      b.config = r.value();
    }
    seed.branches.push_back(std::move(b));
  }

  // ----- phase 5: covered first matches -----
  if (seed.branches.size() <= 16) {
    const lexer::Tokenizer& tok = *c.tokenizer;
    for (DynamicBranch& b : seed.branches) {
      if (!b.exact || *b.exact == 0 || b.memories || *b.exact >= tok.num_states()) continue;
      const std::uint32_t s = *b.exact;
      std::optional<std::uint32_t> found;
      bool ambiguous = false;
      for (auto x : tok.matched_terminal_bitset(s).iter()) {
        const auto t = static_cast<std::uint32_t>(x);
        if (c.ignore_terminal && *c.ignore_terminal == t) continue;
        const auto coord = terminal_residual_direct_coordinate(tok, s, t);
        if (!coord || !coord->has_future) continue;
        const auto child = parser_child(c, b.gss, t);
        if (!child) continue;
        const bool covered = std::any_of(seed.branches.begin(), seed.branches.end(), [&](const DynamicBranch& o) {
          return o.exact == 0u && o.gss == *child;
        });
        if (!covered) continue;
        if (found) {
          ambiguous = true;
          break;
        }
        found = t;
      }
      if (found && !ambiguous) b.first_match = found;
    }
  }
  const double root_ms = ms_since(t_root);

  // ----- phase 6: report -----
  if (phases) {
    base::DiagLine(base::diag_prefix::kProfile, "dynamic_prewalk_phases")
        .ms("seed_ms", seed_ms)
        .ms("partition_ms", partition_ms)
        .ms("root_ms", root_ms)
        .ms("total_ms", ms_since(t_start))
        .kv("roots", seed.branches.size())
        .to_stderr();
  }
  return seed;
}

}  // namespace kestrix::runtime::dynamic_mask
