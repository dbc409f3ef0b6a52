// Loop steps shared by the string and object lowerings: each builds a list in
// the middle of its operation. The steps that need the string or object
// lowering's own operations take them as a callable or as the type that
// provides them, so the loop (its order, selection and error handling) is
// written once and the operations plug in. Private to the importer.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/base/guards.h"
#include "kestrix/base/pool.h"
#include "kestrix/json_schema/compat_mode.h"
#include "kestrix/json_schema/lowerer.h"

namespace kestrix::json_schema {

// The key-colon expression of every name of `names` (ascending) that
// `skip` does not hold, each the key as a JSON string and ": ".
std::vector<GrammarExpr> named_key_colon_alternatives(Lowerer& lowerer, const std::set<std::string>& names,
                                                      const std::set<std::string>& skip);

// One JSON-body expression per Unicode character of `decoded` (valid
// UTF-8, checked by the caller), `char_expr(character, mode)` giving it with
// the mode read from the calling thread for every character.
template <class CharExpr>
std::vector<GrammarExpr> literal_chars_at_string_start(std::string_view decoded, CharExpr&& char_expr) {
  std::vector<GrammarExpr> out;
  std::size_t i = 0;
  while (i < decoded.size()) {
    const auto lead = static_cast<unsigned char>(decoded[i]);
    const std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::size_t n = std::min(width, decoded.size() - i);
    out.push_back(char_expr(decoded.substr(i, n), json_string_compat_mode()));
    i += n;
  }
  return out;
}

// One split part of a pattern.
struct SplitPatternPart {
  std::string pattern;
  bool anchored_start = false;
  bool anchored_end = false;
};

// One expression per part, appended to `out`, the terminals added by
// `terminals` (the string lowering's terminal adders) in the order written:
// anchored at the start, one terminal; otherwise the open-middle terminal and
// the end terminal, or, chunked, a quote, any number of prefix chunks, the
// middle and the end terminal.
template <class Terminals>
void append_split_pattern_part_exprs(std::vector<SplitPatternPart> parts, bool chunked_prefix_middle,
                                     Terminals& terminals, std::vector<GrammarExpr>& out) {
  for (SplitPatternPart& part : parts) {
    if (part.anchored_start) {
      out.push_back(terminals.add_string_pattern_anchored_start_terminal(std::move(part.pattern), part.anchored_end));
    } else if (!chunked_prefix_middle) {
      std::vector<GrammarExpr> items;
      items.push_back(terminals.add_string_pattern_open_middle_terminal(std::move(part.pattern)));
      items.push_back(terminals.add_string_pattern_end_terminal(part.anchored_end));
      out.push_back(GrammarExpr::sequence(std::move(items)));
    } else {
      std::vector<GrammarExpr> items;
      items.push_back(GrammarExpr::literal("\""));
      items.push_back(GrammarExpr::quantified(terminals.add_string_pattern_prefix_chunk_terminal(),
                                              grammar::Quantifier::zero_or_more()));
      items.push_back(terminals.add_string_pattern_middle_terminal(std::move(part.pattern)));
      items.push_back(terminals.add_string_pattern_end_terminal(part.anchored_end));
      out.push_back(GrammarExpr::sequence(std::move(items)));
    }
  }
}

// The items of an object's fixed properties in document order.
// With `only_required`, properties outside "required" are not taken. A
// property's switch is on when its name is in the matching name set (when
// that set is given), else when it is optional and the flag is set.
// `lower_item(property, pattern_properties, required, first, second)` gives
// the item or an error; the first error ends the loop.
template <class Item, class LowerItem>
SchemaResult<std::vector<Item>> fixed_property_items(const ObjectSchema& object, bool only_required,
                                                     bool first_flag, bool second_flag,
                                                     const std::set<std::string>* first_names,
                                                     const std::set<std::string>* second_names,
                                                     LowerItem&& lower_item) {
  std::vector<Item> items;
  for (const PropertySchema& property : object.properties) {
    const bool required = object.required.contains(property.name);
    if (only_required && !required) continue;
    const bool first = first_names ? first_names->contains(property.name) : !required && first_flag;
    const bool second = second_names ? second_names->contains(property.name) : !required && second_flag;
    SchemaResult<Item> item = lower_item(property, object.pattern_properties, required, first, second);
    if (!item.ok()) return base::Err{std::move(item).error()};
    items.push_back(std::move(item).value());
  }
  return items;
}

// What one chunk of discriminated payloads gives back.
struct PayloadChunkResult {
  std::vector<GrammarExpr> alternatives;
  std::vector<NamedRule> rules;
  std::map<std::string, JsonTerminalPartitionClass> terminal_classes;
  std::map<std::string, JsonPatternPartitionKey> pattern_keys;
};

// The first fresh rule number of chunk `index`'s fragment lowerer: each chunk
// has a range of a million names of its own, far above the parent's.
inline std::uint64_t payload_chunk_first_rule_number(std::size_t index) {
  return 1'000'000'000ull + 1'000'000ull * static_cast<std::uint64_t>(index);
}

// Runs `work(index, fragment)` for every chunk index below
// `chunk_count` on the fork-join pool, each in its own isolated fragment
// lowerer of `parent`, and returns the chunks' results in index order.
// `work` gives the chunk's alternatives or an error; the fragment's rules,
// classes and keys are moved out with them.
//
// Errors are deterministic: the step fails with the error of the failing
// chunk of lowest index. A chunk is skipped once a chunk of lower index has
// failed (its result could not matter), so the lowest failing chunk always
// runs whatever the thread timing.
template <class Work>
SchemaResult<std::vector<PayloadChunkResult>> lower_payload_chunks(const Lowerer& parent, std::size_t chunk_count,
                                                                   Work&& work) {
  std::vector<std::optional<PayloadChunkResult>> results(chunk_count);
  std::mutex error_mutex;
  std::optional<std::pair<std::size_t, SchemaImportError>> first_error;
  std::atomic<std::size_t> lowest_failed{chunk_count};

  auto run_chunk = [&](std::size_t index) {
    if (lowest_failed.load(std::memory_order_acquire) < index) return;
    Lowerer fragment = parent.isolated_fragment_lowerer(payload_chunk_first_rule_number(index));
    SchemaResult<std::vector<GrammarExpr>> alternatives = work(index, fragment);
    if (!alternatives.ok()) {
      std::lock_guard<std::mutex> lock(error_mutex);
      if (!first_error || index < first_error->first) {
        first_error.emplace(index, std::move(alternatives).error());
        lowest_failed.store(index, std::memory_order_release);
      }
      return;
    }
    results[index] = PayloadChunkResult{std::move(alternatives).value(), std::move(fragment.rules),
                                        std::move(fragment.terminal_classes),
                                        std::move(fragment.pattern_partition_keys)};
  };
  // Halves the index range with fork-join until single chunks remain.
  auto run_range = [&](auto& self, std::size_t lo, std::size_t hi) -> void {
    if (hi - lo == 1) {
      run_chunk(lo);
      return;
    }
    const std::size_t mid = lo + (hi - lo) / 2;
    base::join([&] { self(self, lo, mid); }, [&] { self(self, mid, hi); });
  };
  if (chunk_count > 0) run_range(run_range, 0, chunk_count);

  if (first_error) return base::Err{std::move(first_error->second)};
  std::vector<PayloadChunkResult> out;
  out.reserve(chunk_count);
  for (auto& result : results) {
    if (!result) base::fail_internal_invariant("payload chunk finished without a result");
    out.push_back(std::move(*result));
  }
  return out;
}

}  // namespace kestrix::json_schema
