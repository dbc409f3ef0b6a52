// Byte equivalence classes of a set of automata by partition refinement:
// every state's per-target byte sets (and every fixed-sequence position)
// split the blocks they cut. Identical splitters are applied once. Bytes
// without a transition in a state end up apart from those with one, because
// each target set is itself a splitter. Targets are taken in order of their
// first byte, so class numbering is the same on every run.
//
// Cost: splitters times blocks (at most 256), each step four-word set ops.
#include "kestrix/base/parallel_map.h"
#include "kestrix/lexer/assembly/byte_classes.h"

#include <algorithm>
#include <unordered_set>

#include "kestrix/base/guards.h"

namespace kestrix::lexer {
namespace {

struct Refiner {
  std::vector<U8Set> blocks{U8Set::full()};
  std::unordered_set<U8Set> used;
  void apply(const U8Set& s) {
    if (blocks.size() == 256 || !used.insert(s).second) return;
    blocks = refine_u8_partitions(std::move(blocks), s);
  }
  void apply_dfa(const DFA& dfa) {
    for (const DFAState& st : dfa.states()) {
      std::vector<std::pair<std::uint32_t, U8Set>> by_target;
      for (const auto& [b, t] : st.transitions) {
        auto it = std::find_if(by_target.begin(), by_target.end(), [&](const auto& p) { return p.first == t; });
        if (it == by_target.end()) {
          by_target.emplace_back(t, U8Set::from_byte(b));
        } else {
          it->second.insert(b);
        }
      }
      for (const auto& [t, s] : by_target) apply(s);
    }
  }
  ByteClassPartition finish() const {
    ByteClassPartition p;
    p.class_bytes.resize(blocks.size());
    for (std::size_t c = 0; c < blocks.size(); ++c) {
      for (std::uint8_t b : blocks[c]) {
        p.byte_to_class[b] = static_cast<std::uint8_t>(c);
        p.class_bytes[c].push_back(b);
      }
    }
    return p;
  }
};

}  // namespace

std::vector<U8Set> refine_u8_partitions(std::vector<U8Set> partition, const U8Set& splitter) {
  std::vector<U8Set> out;
  out.reserve(partition.size() * 2);
  for (const U8Set& p : partition) {
    const U8Set in = p & splitter;
    const U8Set rest = p - splitter;
    if (!in.is_empty()) out.push_back(in);
    if (!rest.is_empty()) out.push_back(rest);
  }
  return out;
}

ByteClassPartition compute_product_equivalence_classes(const std::vector<ProductComponent>& components) {
  Refiner r;
  for (const ProductComponent& c : components) {
    if (const auto* f = std::get_if<ProductComponent::FixedSequence>(&c.kind)) {
      for (const U8Set& s : *f->byte_sets) {
        if (!s.is_empty()) r.apply(s);
      }
    } else if (const auto* v = std::get_if<ProductComponent::VirtualRepeat>(&c.kind)) {
      r.apply_dfa(*v->body);
    } else {
      r.apply_dfa(*c.dfa_ptr());
    }
  }
  return r.finish();
}

ByteClassPartition compute_dfa_byte_equivalence_classes(const std::vector<const DFA*>& dfas) {
  Refiner r;
  for (const DFA* d : dfas) r.apply_dfa(*d);
  return r.finish();
}

std::vector<ClassRow> build_product_class_transitions_for_dfa(const DFA& dfa,
                                                              const std::array<std::uint8_t, 256>& byte_to_class) {
  const std::size_t k = static_cast<std::size_t>(*std::max_element(byte_to_class.begin(), byte_to_class.end())) + 1;
  return base::parallel_map(dfa.num_states(), dfa.num_states() >= 4096, [&](std::size_t s) {
    std::array<std::uint32_t, 256> table;
    table.fill(kDeadTarget);
    for (const auto& [b, t] : dfa.states()[s].transitions) {
      if (table[byte_to_class[b]] == kDeadTarget) table[byte_to_class[b]] = t;
    }
    ClassRow row;
    for (std::size_t c = 0; c < k; ++c) {
      if (table[c] != kDeadTarget) row.emplace_back(static_cast<std::uint8_t>(c), table[c]);
    }
    return row;
  });
}

std::vector<ProductComponentClassTransitions> build_product_class_transitions(
    const std::vector<ProductComponent>& components, const ByteClassPartition& partition) {
  std::vector<ProductComponentClassTransitions> out;
  for (const ProductComponent& c : components) {
    ProductComponentClassTransitions t;
    if (const auto* f = std::get_if<ProductComponent::FixedSequence>(&c.kind)) {
      t.kind = ProductComponentClassTransitions::Kind::FixedSequence;
      const std::size_t n = f->byte_sets->size();
      for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::uint8_t> classes;
        for (std::uint8_t b : (*f->byte_sets)[i]) classes.push_back(partition.byte_to_class[b]);
        std::sort(classes.begin(), classes.end());
        classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
        ClassRow row;
        for (std::uint8_t cl : classes) row.emplace_back(cl, static_cast<std::uint32_t>(i + 1));
        t.rows.push_back(std::move(row));
      }
      t.rows.emplace_back();
    } else if (const auto* v = std::get_if<ProductComponent::VirtualRepeat>(&c.kind)) {
      t.kind = ProductComponentClassTransitions::Kind::VirtualRepeat;
      t.rows = build_product_class_transitions_for_dfa(*v->body, partition.byte_to_class);
    } else {
      t.kind = ProductComponentClassTransitions::Kind::Dfa;
      t.rows = build_product_class_transitions_for_dfa(*c.dfa_ptr(), partition.byte_to_class);
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::optional<std::uint32_t> explicit_dead_sink_state(const DFA& dfa) {
  for (std::uint32_t s = 0; s < dfa.num_states(); ++s) {
    const DFAState& st = dfa.states()[s];
    if (!st.finalizers.is_zero() || st.transitions.size() != 256) continue;
    if (std::all_of(st.transitions.begin(), st.transitions.end(), [&](const auto& e) { return e.second == s; })) {
      return s;
    }
  }
  return std::nullopt;
}

}  // namespace kestrix::lexer
