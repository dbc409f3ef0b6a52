// Weight slots of the automata, and the same-map test.
#include "kestrix/artifact/mapped_artifact.h"

#include <optional>

namespace kestrix::artifact {

void append_weight_refs(const DWA& d, std::vector<const Weight*>& out) {
  for (const weighted_automata::DWAState& s : d.states) {
    if (s.final_weight) out.push_back(&*s.final_weight);
    for (const weighted_automata::DwaTransition& t : s.transitions.read()) out.push_back(&t.weight);
  }
}

void append_weight_refs_mut(DWA& d, std::vector<Weight*>& out) {
  d.invalidate_graph_caches();
  for (weighted_automata::DWAState& s : d.states) {
    if (s.final_weight) out.push_back(&*s.final_weight);
    for (weighted_automata::DwaTransition& t : s.transitions.write().entries_mut()) out.push_back(&t.weight);
  }
}

void append_weight_refs(const NWA& n, std::vector<const Weight*>& out) {
  for (const weighted_automata::NWAState& s : n.states) {
    if (s.final_weight) out.push_back(&*s.final_weight);
    for (const auto& [label, edges] : s.transitions) {
      for (const auto& [target, w] : edges) out.push_back(&w);
    }
    for (const auto& [target, w] : s.epsilons) out.push_back(&w);
  }
}

void append_weight_refs_mut(NWA& n, std::vector<Weight*>& out) {
  n.transition_count_cache = base::OnceCell<std::size_t>();
  n.acyclic_cache = base::OnceCell<bool>();
  for (weighted_automata::NWAState& s : n.states) {
    if (s.final_weight) out.push_back(&*s.final_weight);
    for (auto& [label, edges] : s.transitions) {
      for (auto& [target, w] : edges) out.push_back(&w);
    }
    for (auto& [target, w] : s.epsilons) out.push_back(&w);
  }
}

void append_weight_refs(const TerminalAutomaton& t, std::vector<const Weight*>& out) {
  if (const DWA* d = t.as_dwa()) append_weight_refs(*d, out);
  if (const NWA* n = t.as_nwa()) append_weight_refs(*n, out);
}

void append_weight_refs_mut(TerminalAutomaton& t, std::vector<Weight*>& out) {
  if (DWA* d = t.as_dwa_mut()) append_weight_refs_mut(*d, out);
  if (NWA* n = t.as_nwa_mut()) append_weight_refs_mut(*n, out);
}

bool same_id_map(const InternalIdMap& a, const InternalIdMap& b) {
  if (a.tokenizer_states.original_to_internal != b.tokenizer_states.original_to_internal) return false;
  std::optional<InternalIdMap> as;
  std::optional<InternalIdMap> bs;
  const InternalIdMap* x = &a;
  const InternalIdMap* y = &b;
  if (a.deferred_vocab_singleton_original_ids) {
    as = a;
    as->materialize_deferred_vocab_singletons();
    x = &*as;
  }
  if (b.deferred_vocab_singleton_original_ids) {
    bs = b;
    bs->materialize_deferred_vocab_singletons();
    y = &*bs;
  }
  return x->vocab_tokens.original_to_internal == y->vocab_tokens.original_to_internal;
}

}  // namespace kestrix::artifact
