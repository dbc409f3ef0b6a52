// Mask projection states: translating lexer states into the states of the
// tokenizer the dynamic mask walk runs on, and installing that tokenizer.
//
// What: the projection of one tokenizer state, the mask-runtime state of a
// set of source states or of merged walk branches, the horizon
// determinisation that removes epsilon transitions from the walk's
// tokenizer, the preparation of the walk's tokenizer, and taking over
// another record's lexer-dependent data.
// When: the lookups on every mask request (hot, allocation-free for usual
// sets: the work lists are inline vectors); the installers once, before the
// record is shared.
// Cost: one array read per projection; a sort of a small list per merge. The
// determinisation is a subset construction bounded by 65,536 states and
// 16,777,216 successor transitions; its depth bound (the longest token) keeps
// it far below that for usual tokenizers.
// Tricky: a set that is no mask-runtime state answers none and the caller
// walks without merging; none is never an error. The determinised tokenizer
// is exact only for strings of at most `horizon` bytes: states at the horizon
// keep their metadata but have no transitions, which is harmless because no
// token is longer. Of the virtual-runtime projections only the unit
// repeat's exists; its count states map by arithmetic onto the mask
// tokenizer, every other state is physical here.
#include <algorithm>
#include <deque>
#include <limits>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"
#include "kestrix/runtime/artifact/fast_tokenizer_transitions.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"

namespace kestrix::runtime {

std::uint32_t DynamicMaskVocab::mask_projection_state(std::uint32_t state) const {
  // Residual projections are not built yet. A repeat-intersection runtime's
  // state maps through its pair's capped key; the unit-repeat projection
  // answers for its count states by arithmetic.
  if (!virtual_repeat_intersection_projections.empty()) {
    for (const auto& e : virtual_repeat_intersection_projections) {
      if (state < e.runtime->physical_state_count()) return state;
      if (const auto m = e.project(state)) return *m;
    }
    base::fail_internal_invariant(fmt::format("exact virtual tokenizer state {} has no owning finite-mask projection", state));
  }
  if (const auto& u = virtual_unit_repeat_projection) {
    if (state < u->full_physical_state_count) return state;
    const std::uint64_t d = state - u->full_physical_state_count;
    const std::uint32_t m = d < u->full_max ? u->mask_state_of_count(d + 1) : 0xFFFFFFFFu;
    if (m == 0xFFFFFFFFu) {
      base::fail_internal_invariant(fmt::format("exact arithmetic tokenizer state {} has no owning finite-mask projection", state));
    }
    return m;
  }
  // Physical states go through the quotient map when it covers them.
  const auto& map = *full_to_mask_state;
  return state < map.size() ? map[state] : state;
}

std::uint32_t DynamicMaskVocab::mask_runtime_state() const {
  const std::uint32_t p = mask_projection_state(0);
  const auto& det = *mask_projection_to_determinized;
  return p < det.size() ? det[p] : p;
}

std::optional<std::uint32_t> DynamicMaskVocab::mask_projection_state_for_projection_states(
    std::span<const std::uint32_t> states) const {
  const auto& subsets = *mask_state_source_subsets;
  if (states.empty() || subsets.empty() || mask_source_subset_to_state->empty()) return std::nullopt;
  absl::InlinedVector<std::uint32_t, 32> work;
  for (auto s : states) {
    if (s >= subsets.size()) return std::nullopt;
    if (subsets[s]) work.insert(work.end(), subsets[s]->begin(), subsets[s]->end());
  }
  std::sort(work.begin(), work.end());
  work.erase(std::unique(work.begin(), work.end()), work.end());
  const auto it = mask_source_subset_to_state->find(std::vector<std::uint32_t>(work.begin(), work.end()));
  if (it == mask_source_subset_to_state->end()) return std::nullopt;
  return it->second;
}


std::optional<std::uint32_t> DynamicMaskVocab::mask_runtime_state_for_source_states(
    const lexer::Tokenizer& tokenizer, std::span<const std::uint32_t> states) const {
  if (states.empty() || mask_source_subset_to_state->empty()) return std::nullopt;
  absl::InlinedVector<std::uint32_t, 32> work;
  if (mask_tokenizer && mask_determinized_tokenizer) {
    for (auto s : states) {
      const auto closure = mask_tokenizer->singleton_epsilon_closure(mask_projection_state(s));
      work.insert(work.end(), closure.begin(), closure.end());
    }
  } else {
    for (auto s : states) {
      const auto closure = tokenizer.singleton_epsilon_closure(s);
      work.insert(work.end(), closure.begin(), closure.end());
    }
  }
  std::sort(work.begin(), work.end());
  work.erase(std::unique(work.begin(), work.end()), work.end());
  const auto it = mask_source_subset_to_state->find(std::vector<std::uint32_t>(work.begin(), work.end()));
  if (it == mask_source_subset_to_state->end()) return std::nullopt;
  return it->second;
}

std::optional<HorizonDeterminization> try_horizon_determinization_all_starts(const lexer::Tokenizer& tok,
                                                                             std::size_t horizon,
                                                                             std::size_t max_states,
                                                                             std::size_t max_transitions) {
  if (horizon == 0 || max_states == 0 || max_transitions == 0) return std::nullopt;
  if (!tok.has_epsilon_transitions()) return std::nullopt;
  const std::uint32_t n = tok.num_states();
  if (n == 0) return std::nullopt;
  const auto closures = tok.all_singleton_epsilon_closures();
  if (!closures || !closures->get(0)) return std::nullopt;
  const std::uint32_t terminals = tok.num_terminals();

  using Subset = std::vector<std::uint32_t>;
  lexer::DFA dfa;
  dfa.ensure_group_capacity(terminals);
  const auto& groups = tok.dfa().group_id_to_u8set();
  for (std::size_t g = 0; g < terminals && g < groups.size(); ++g) dfa.set_group_u8set(g, groups[g]);

  HorizonDeterminization out;
  absl::flat_hash_map<Subset, std::uint32_t> ids;
  std::deque<std::pair<std::uint32_t, std::size_t>> queue;
  // Finalizers and futures of a subset: the unions over its members, cut to
  // the terminal count.
  auto add_state = [&](const Subset& subset, std::size_t depth) {
    const std::uint32_t id = dfa.add_state();
    ds::BitSet fin(terminals), fut(terminals);
    for (std::uint32_t m : subset) {
      for (std::uint64_t t : tok.state_finalizers(m).iter()) {
        if (t < terminals) fin.set(t);
      }
      for (std::uint64_t t : tok.state_futures(m).iter()) {
        if (t < terminals) fut.set(t);
      }
    }
    dfa.overwrite_state_metadata(id, std::move(fin), std::move(fut));
    ids.emplace(subset, id);
    out.source_subsets.push_back(subset);
    queue.emplace_back(id, depth);
    return id;
  };
  auto closure_of = [&](std::uint32_t s) {
    const auto c = closures->index(s);
    return Subset(c.begin(), c.end());
  };

  out.start_map.assign(n, std::numeric_limits<std::uint32_t>::max());
  for (std::uint32_t s = 0; s < n; ++s) {
    const Subset c = closure_of(s);
    if (const auto it = ids.find(c); it != ids.end()) {
      out.start_map[s] = it->second;
      continue;
    }
    if (out.source_subsets.size() >= max_states) return std::nullopt;
    out.start_map[s] = add_state(c, 0);
  }

  std::vector<Subset> buckets(256);
  std::size_t transitions = 0;
  while (!queue.empty()) {
    const auto [d, depth] = queue.front();
    queue.pop_front();
    if (depth >= horizon) continue;
    const Subset members = out.source_subsets[d];
    for (std::uint32_t m : members) {
      auto it = tok.transitions_from(m);
      while (const auto pair = it.next()) {
        const auto c = closures->index(pair->second);
        buckets[pair->first].insert(buckets[pair->first].end(), c.begin(), c.end());
      }
    }
    lexer::Transitions::Entries row;
    for (std::size_t b = 0; b < 256; ++b) {
      Subset& t = buckets[b];
      if (t.empty()) continue;
      std::sort(t.begin(), t.end());
      t.erase(std::unique(t.begin(), t.end()), t.end());
      if (++transitions > max_transitions) return std::nullopt;
      std::uint32_t target;
      if (const auto found = ids.find(t); found != ids.end()) {
        target = found->second;
      } else {
        if (out.source_subsets.size() >= max_states) return std::nullopt;
        target = add_state(t, depth + 1);
      }
      row.emplace_back(static_cast<std::uint8_t>(b), target);
      t.clear();
    }
    dfa.set_transitions_from_sorted_entries(d, std::move(row));
  }

  // The first source state (state 0 ahead of the rest) whose closure a
  // determinised state stands for.
  absl::flat_hash_map<Subset, std::uint32_t> by_closure;
  for (std::uint32_t s = 0; s < n; ++s) by_closure.try_emplace(closure_of(s), s);
  out.source_states.reserve(out.source_subsets.size());
  for (const auto& subset : out.source_subsets) {
    const auto it = by_closure.find(subset);
    out.source_states.push_back(it == by_closure.end() ? std::numeric_limits<std::uint32_t>::max() : it->second);
  }
  out.tokenizer = std::make_shared<const lexer::Tokenizer>(
      lexer::Tokenizer::from_parts(std::move(dfa), terminals, tok.exprs()));
  return out;
}

std::shared_ptr<const FastTokenizerTransitions> DynamicMaskVocab::build_full_walk_fast_transitions(
    const lexer::Tokenizer& tokenizer) {
  auto table = FastTokenizerTransitions::for_full_walk(tokenizer);
  if (!table) return nullptr;
  return std::make_shared<const FastTokenizerTransitions>(std::move(*table));
}

void DynamicMaskVocab::prepare_mask_execution(const lexer::Tokenizer& tokenizer, std::size_t horizon) {
  const lexer::Tokenizer& source = mask_tokenizer ? *mask_tokenizer : tokenizer;
  if (!source.has_epsilon_transitions()) {
    mask_determinized_tokenizer.reset();
    mask_projection_to_determinized = make_shared_u32({});
    mask_tokenizer_fast_transitions = build_full_walk_fast_transitions(source);
    return;
  }
  auto det = try_horizon_determinization_all_starts(source, horizon, kHorizonMaxStates, kHorizonMaxTransitions);
  if (!det) return;
  auto fast = build_full_walk_fast_transitions(*det->tokenizer);
  if (!fast) return;
  if (mask_tokenizer) {
    mask_determinized_tokenizer = det->tokenizer;
    mask_projection_to_determinized = make_shared_u32(std::move(det->start_map));
    mask_tokenizer_fast_transitions = std::move(fast);
  } else {
    // The determinised tokenizer becomes the mask tokenizer itself, and its
    // subsets are sets of the constraint tokenizer's states.
    mask_tokenizer = det->tokenizer;
    mask_tokenizer_fast_transitions = std::move(fast);
    mask_determinized_tokenizer.reset();
    mask_projection_to_determinized = make_shared_u32({});
    full_to_mask_state = make_shared_u32(std::move(det->start_map));
  }
  set_mask_tokenizer_source_subsets(std::move(det->source_subsets));
}

void DynamicMaskVocab::set_mask_tokenizer_quotient(lexer::Tokenizer tokenizer, std::vector<std::uint32_t> full_to_mask) {
  mask_tokenizer_fast_transitions = build_full_walk_fast_transitions(tokenizer);
  mask_tokenizer = std::make_shared<const lexer::Tokenizer>(std::move(tokenizer));
  mask_determinized_tokenizer.reset();
  mask_projection_to_determinized = make_shared_u32({});
  full_to_mask_state = make_shared_u32(std::move(full_to_mask));
  mask_state_source_subsets = std::make_shared<const std::vector<SharedU32>>();
  mask_source_subset_to_state = std::make_shared<const std::map<std::vector<std::uint32_t>, std::uint32_t>>();
  virtual_unit_repeat_projection.reset();
  virtual_repeat_intersection_projections.clear();
}

void DynamicMaskVocab::set_mask_tokenizer_source_subsets(std::vector<std::vector<std::uint32_t>> subsets) {
  const lexer::Tokenizer* walked = mask_determinized_tokenizer ? mask_determinized_tokenizer.get()
                                                                : mask_tokenizer.get();
  if (walked == nullptr || subsets.size() != walked->num_states()) {
    mask_state_source_subsets = std::make_shared<const std::vector<SharedU32>>();
    mask_source_subset_to_state = std::make_shared<const std::map<std::vector<std::uint32_t>, std::uint32_t>>();
    return;
  }
  std::vector<SharedU32> shared;
  std::map<std::vector<std::uint32_t>, std::uint32_t> by_subset;
  shared.reserve(subsets.size());
  for (std::size_t i = 0; i < subsets.size(); ++i) {
    by_subset.insert_or_assign(subsets[i], static_cast<std::uint32_t>(i));
    shared.push_back(make_shared_u32(std::move(subsets[i])));
  }
  mask_state_source_subsets = std::make_shared<const std::vector<SharedU32>>(std::move(shared));
  mask_source_subset_to_state =
      std::make_shared<const std::map<std::vector<std::uint32_t>, std::uint32_t>>(std::move(by_subset));
}

void DynamicMaskVocab::inherit_dynamic_lexer_metadata_from(const DynamicMaskVocab& o) {
  mask_tokenizer = o.mask_tokenizer;
  mask_determinized_tokenizer = o.mask_determinized_tokenizer;
  mask_projection_to_determinized = o.mask_projection_to_determinized;
  mask_tokenizer_fast_transitions = o.mask_tokenizer_fast_transitions;
  full_to_mask_state = o.full_to_mask_state;
  mask_state_source_subsets = o.mask_state_source_subsets;
  mask_source_subset_to_state = o.mask_source_subset_to_state;
  virtual_unit_repeat_projection = o.virtual_unit_repeat_projection;
  virtual_repeat_intersection_projections = o.virtual_repeat_intersection_projections;
  terminal_observation_classes = o.terminal_observation_classes;
  projected_terminal_quotients = o.projected_terminal_quotients;
  runtime_projected_terminal_quotients = o.runtime_projected_terminal_quotients;
  runtime_projected_terminal_quotient_cache = o.runtime_projected_terminal_quotient_cache;
  projected_terminal_quotients_prepared = o.projected_terminal_quotients_prepared;
  prepared_master_prover_row_ids = o.prepared_master_prover_row_ids;
  prepared_master_prover_offsets = o.prepared_master_prover_offsets;
  prepared_master_prover_terminals = o.prepared_master_prover_terminals;
  prepared_master_coverage_row_ids = o.prepared_master_coverage_row_ids;
  prepared_master_coverage_offsets = o.prepared_master_coverage_offsets;
  prepared_master_coverage_terminals = o.prepared_master_coverage_terminals;
  prepared_safe_plus_complete_terminals = o.prepared_safe_plus_complete_terminals;
  prepared_safe_radius_row_ids = o.prepared_safe_radius_row_ids;
  prepared_safe_radius_offsets = o.prepared_safe_radius_offsets;
  prepared_safe_radius_entries = o.prepared_safe_radius_entries;
}

}  // namespace kestrix::runtime
