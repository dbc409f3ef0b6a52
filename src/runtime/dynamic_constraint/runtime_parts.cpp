// Assembling one Dynamic constraint from its run-time parts, and the
// vocabulary's shared byte inventory the assembly requires.
//
// What it computes: a Constraint whose every field is either one of the
// parts or the empty value of the Dynamic backend; it is unfinalised (the
// caller rebuilds the run-time tables after its own settings).
//
// When it applies: every road that makes a dynamic alternative (the dynamic
// compile today; linking and the loaders later).
//
// Costs: no copy of the token bytes. The vocabulary's map and empty-byte ids
// are built once per vocabulary and then shared by every constraint
// compiled for it; the assembly compares handles, never contents.
//
// Tricky: the identity check. A map with equal content but another identity
// means the compile lost track of the vocabulary it was given, which would
// make every later identity-based reuse (caches keyed by the map) wrong.
#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/base/stop.h"
#include "kestrix/runtime/dynamic_constraint.h"

namespace kestrix::runtime {

namespace {

// The cache items: distinct types so each has its own slot.
struct VocabTokenByteMapItem {
  std::shared_ptr<const TokenByteMap> map;
};
struct VocabEmptyByteTokenIdsItem {
  U32Array ids;
};

// Get, else compute and store, then read back: two threads that miss at once
// end up with the first stored item, so both hold the same object.
template <class Item, class F>
std::shared_ptr<const Item> cached_item(const vocab::Vocab& vocab, F&& compute) {
  if (auto hit = vocab.vocab_derived_cache_get_internal<Item>()) return hit;
  auto item = std::make_shared<const Item>(compute());
  vocab.vocab_derived_cache_set_internal<Item>(item);
  if (auto stored = vocab.vocab_derived_cache_get_internal<Item>()) return stored;
  return item;
}

}  // namespace

std::shared_ptr<const TokenByteMap> vocab_token_bytes(const vocab::Vocab& vocab) {
  return cached_item<VocabTokenByteMapItem>(vocab, [&] {
           TokenByteMap map;
           for (const auto entry : vocab.iter()) {
             map.emplace_hint(map.end(), entry.id, Bytes(entry.bytes.begin(), entry.bytes.end()));
           }
           return VocabTokenByteMapItem{std::make_shared<const TokenByteMap>(std::move(map))};
         })
      ->map;
}

U32Array vocab_empty_byte_token_ids(const vocab::Vocab& vocab) {
  return cached_item<VocabEmptyByteTokenIdsItem>(vocab, [&] {
           std::vector<std::uint32_t> ids;
           for (const auto entry : vocab.iter()) {
             if (entry.bytes.empty()) ids.push_back(entry.id);
           }
           return VocabEmptyByteTokenIdsItem{std::make_shared<const std::vector<std::uint32_t>>(std::move(ids))};
         })
      ->ids;
}

void set_composition_start_nullable(Constraint& constraint, bool nullable) {
  if (constraint.template_parser || !constraint.table.has_table()) {
    base::stop("source nullability cannot be set: constraint has neither a template parser nor a retained LR table");
  }
  constraint.table.table->set_embedded_start_nullable(nullable);
}

Constraint constraint_from_runtime_parts(DynamicRuntimeParts parts, DynamicMaskVocab dynamic_mask_vocab,
                                         const vocab::Vocab* vocab) {
  // The tokenizer keeps one expression per terminal; a list from elsewhere
  // must describe the same terminals. (The compile hands over the
  // tokenizer's own list, so there is nothing to replace.)
  if (parts.terminal_exprs && parts.terminal_exprs->size() != parts.tokenizer.num_terminals()) {
    base::fail_internal_invariant(fmt::format(
        "dynamic payload terminal expressions must match tokenizer terminal count: {} expressions for {} terminals",
        parts.terminal_exprs->size(), parts.tokenizer.num_terminals()));
  }
  U32Array empty_ids;
  if (vocab) {
    if (vocab_token_bytes(*vocab) != parts.token_bytes) {
      base::fail_internal_invariant("compiled dynamic payload must retain its source vocabulary byte inventory");
    }
    empty_ids = vocab_empty_byte_token_ids(*vocab);
  } else {
    std::vector<std::uint32_t> ids;
    if (parts.token_bytes) {
      for (const auto& [id, bytes] : *parts.token_bytes) {
        if (bytes.empty()) ids.push_back(id);
      }
    }
    empty_ids = std::make_shared<const std::vector<std::uint32_t>>(std::move(ids));
  }

  // Every field not set here keeps the empty value of a new constraint:
  // empty lists and maps, absent optionals, unfilled once-cells, zero
  // counters and false flags, no end tokens, the empty parser automaton and
  // no boundary trigger.
  Constraint c;
  c.runtime_backend = ConstraintRuntimeBackend::Dynamic;
  c.tokenizer = std::make_shared<const lexer::Tokenizer>(std::move(parts.tokenizer));
  c.table.table = std::move(parts.table);
  c.direct_regular_automaton = std::move(parts.direct_regular_automaton);
  c.terminal_display_names = std::move(parts.terminal_display_names);
  c.ignore_terminal = parts.ignore_terminal;
  c.ignore_expr = std::move(parts.ignore_expr);
  c.special_token_terminals = std::move(parts.special_token_terminals);
  if (parts.token_bytes) c.token_bytes = std::move(parts.token_bytes);
  c.empty_byte_token_ids = std::move(empty_ids);
  c.dynamic_mask_vocab = std::make_shared<const DynamicMaskVocab>(std::move(dynamic_mask_vocab));
  c.composition_link_metadata_materialized = true;
  return c;
}

}  // namespace kestrix::runtime
