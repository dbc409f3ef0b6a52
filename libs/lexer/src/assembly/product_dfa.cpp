// Product DFA construction: breadth-first product of all group components of
// one plan on byte classes shared by every component.
//
// A product state is a sparse tuple of (coordinate, component state) pairs:
// coordinates that fell into their explicit dead sink drop out, so products
// where most components die after a byte or two stay small. State ids follow
// discovery order (queue order, then first-touch order of classes within a
// state), which makes the result independent of hashing.
//
// With one visible group and group operations, the product applies the
// exclusions and intersections itself and keeps a single group; its futures
// need backward reachability because they depend on several coordinates.
//
// Cost: states times live coordinates times row length, charged against a
// work budget so that a small grammar cannot make the product exhaust
// memory (see kProductWorkBudget for the units). The dense binary intersection and
// the sparse virtual-repeat product are later constructions and are not
// tried here; the general product covers every input.
#include "kestrix/base/parallel_map.h"
#include "kestrix/lexer/assembly/product_dfa.h"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/text.h"
#include "kestrix/lexer/assembly/byte_classes.h"
#include "kestrix/lexer/limits.h"
#include "../compile/stopwatch.h"

namespace kestrix::lexer {

std::string expr_profile_summary(const Expr& expr) {
  std::string text = expr.debug();
  if (text.size() <= 80) return text;
  std::size_t cut = 77;
  // Back off to a character boundary: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "...";
  return text;
}

void ProductGrowthRecorder::record(std::size_t coordinates, const ProductTuple& tuple) {
  scratch.assign(coordinates, 0);
  if (counts.size() < coordinates) counts.resize(coordinates, 0);
  for (const auto& [c, s] : tuple) {
    if (c < coordinates) scratch[c] = s == UINT32_MAX ? UINT32_MAX : s + 1;
  }
  std::size_t node = 0;
  for (std::size_t i = 0; i < coordinates; ++i) {
    auto it = nodes[node].children.find(scratch[i]);
    if (it != nodes[node].children.end()) {
      node = it->second;
      continue;
    }
    nodes.emplace_back();
    const std::size_t created = nodes.size() - 1;
    nodes[node].children.emplace(scratch[i], created);
    node = created;
    ++counts[i];
  }
}

namespace {

// A whole preformatted line, written in one call like every profile line.
void write_line(const std::string& text) { base::DiagLine(text).to_stderr(); }

std::string label_suffix(const std::optional<std::vector<ProductComponentProfileLabel>>& labels,
                         const std::vector<Expr>& exprs, std::size_t index, bool with_expr) {
  if (labels && index < labels->size()) {
    const ProductComponentProfileLabel& l = (*labels)[index];
    std::string out = fmt::format(" name={} origin={} shared={}", base::quote_debug(l.label), l.kind, l.shared);
    if (with_expr) out += fmt::format(" expr={}", base::quote_debug(expr_profile_summary(exprs[index])));
    return out;
  }
  return fmt::format(" expr={}", base::quote_debug(expr_profile_summary(exprs[index])));
}

void print_component_ranks(const CompiledProductComponents& compiled,
                           const std::optional<std::vector<ProductComponentProfileLabel>>& labels,
                           const std::vector<Expr>& exprs, bool exhaustive) {
  const auto& profiles = *compiled.profiles;
  std::vector<std::size_t> order(profiles.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return profiles[a].compile_ms > profiles[b].compile_ms; });
  const std::size_t shown = exhaustive ? order.size() : std::min<std::size_t>(order.size(), 20);
  for (std::size_t r = 0; r < shown; ++r) {
    const ProductComponentCompileProfile& p = profiles[order[r]];
    write_line(fmt::format(
        "{}[tokenizer/component-rank] rank={} unique_index={} first_group_index={} uses={} states={} transitions={} "
        "compile_ms={:.3f}{}",
        base::diag_prefix::kProfile, r + 1, order[r], p.first_group_index, p.uses, p.states, p.transitions,
        p.compile_ms, label_suffix(labels, exprs, p.first_group_index, true)));
  }
  if (shown < order.size()) {
    write_line(fmt::format(
        "{}[tokenizer/component-rank] omitted={} set KESTRIX_PROFILE_TOKENIZER_TRACE=1 for exhaustive component output",
        base::diag_prefix::kProfile, order.size() - shown));
  }
}

}  // namespace

ProductDfaResult build_product_dfa(const std::vector<Expr>& exprs,
                                   const std::optional<std::vector<ProductComponentProfileLabel>>& labels,
                                   std::uint32_t visible_groups, const GroupPlanMap& exclusions,
                                   const GroupPlanMap& intersections, bool record_product_trace,
                                   bool local_small_product, bool share_components_with_trace) {
  const bool trace_on = base::env_present("KESTRIX_PROFILE_TOKENIZER_TRACE");
  const bool detail = trace_on || base::env_present("KESTRIX_PROFILE_TOKENIZER_DETAIL");
  const bool timing = detail || base::env_present("KESTRIX_PROFILE_TOKENIZER_TIMING");
  detail::Stopwatch total(timing);
  const std::size_t g_count = exprs.size();
  if (g_count >= (std::size_t{1} << 32)) base::fail_internal_invariant("too many product DFA groups");

  detail::Stopwatch comp_clock(timing);
  CompiledProductComponents compiled = compile_product_components_profiled(
      exprs, detail, record_product_trace && !share_components_with_trace, local_small_product);
  const double component_compile_ms = comp_clock.ms();
  const std::size_t hits = compiled.cache_hits;
  if (timing) {
    base::DiagLine(base::diag_prefix::kProfile, "tokenizer")
        .kv("product_component_cache groups", g_count)
        .kv("unique_components", g_count - hits)
        .kv("cache_hits", hits)
        .to_stderr();
  }
  if (detail) {
    if (!compiled.profiles) base::fail_internal_invariant("detail profiling records unique component profiles");
    base::DiagLine(base::diag_prefix::kProfile, "tokenizer")
        .kv("product_components groups", g_count)
        .kv("unique_components", g_count - hits)
        .kv("cache_hits", hits)
        .ms("compile_components_ms", component_compile_ms)
        .to_stderr();
    print_component_ranks(compiled, labels, exprs, trace_on);
  }

  // Coordinate layout: identical components share one coordinate.
  std::vector<ProductComponent> components;
  CoordinateGroups coordinate_groups;
  const bool merge = !trace_on && (!record_product_trace || share_components_with_trace) && visible_groups >= 2 &&
                     hits > 0;
  if (merge) {
    std::size_t coords = 0;
    for (std::size_t u : compiled.unique_index_by_group) coords = std::max(coords, u + 1);
    components.resize(coords);
    coordinate_groups.resize(coords);
    for (std::size_t g = 0; g < g_count; ++g) {
      const std::size_t u = compiled.unique_index_by_group[g];
      if (coordinate_groups[u].empty()) components[u] = compiled.components[g];
      coordinate_groups[u].push_back(static_cast<std::uint32_t>(g));
    }
  } else {
    components = std::move(compiled.components);
    for (std::size_t g = 0; g < g_count; ++g) coordinate_groups.push_back({static_cast<std::uint32_t>(g)});
  }
  const std::size_t c_count = components.size();
  const bool direct = visible_groups == 1 && g_count >= 2 && (!exclusions.empty() || !intersections.empty());

  detail::Stopwatch class_clock(timing);
  std::vector<std::optional<std::uint32_t>> dead(c_count);
  for (std::size_t c = 0; c < c_count; ++c) dead[c] = components[c].dead_state();
  const ByteClassPartition partition = compute_product_equivalence_classes(components);
  const std::size_t k = partition.num_classes();
  const double equivalence_classes_ms = class_clock.ms();
  detail::Stopwatch rows_clock(timing);
  const std::vector<ProductComponentClassTransitions> class_rows = build_product_class_transitions(components, partition);
  const double class_transition_ms = rows_clock.ms();

  // General product.
  detail::Stopwatch expand_clock(timing);
  DFA dfa(1);
  dfa.ensure_group_capacity(direct ? 1 : g_count);
  auto metadata = [&](const ProductTuple& t) -> std::pair<BitSet, BitSet> {
    if (direct) {
      return {product_state_single_visible_finalizer_with_layout(components, coordinate_groups, g_count, t, exclusions,
                                                                 intersections),
              BitSet(1)};
    }
    return product_state_metadata_with_layout(components, coordinate_groups, g_count, t);
  };
  ProductTuple start;
  for (std::size_t c = 0; c < c_count; ++c) start.emplace_back(static_cast<std::uint32_t>(c), 0);
  {
    auto [fin, fut] = metadata(start);
    dfa.overwrite_state_metadata(0, std::move(fin), std::move(fut));
  }
  std::size_t row_entries_total = 0;
  for (const auto& r : class_rows) {
    for (const auto& row : r.rows) row_entries_total += row.size();
  }
  const bool fingerprint = record_product_trace && !base::env_present("KESTRIX_DISABLE_PRODUCT_STATE_FINGERPRINT") &&
                           (base::env_present("KESTRIX_EXPERIMENT_PRODUCT_STATE_FINGERPRINT") ||
                            row_entries_total >= 20000);
  ProductStateLookup lookup = fingerprint ? ProductStateLookup(ProductStateLookup::Fingerprint{})
                                          : ProductStateLookup(ProductStateLookup::Map{});
  lookup.insert(start, 0);
  std::optional<ProductGrowthRecorder> growth;
  if (trace_on) {
    growth.emplace();
    growth->counts.assign(c_count, 0);
    growth->record(c_count, start);
  }
  std::optional<ProductStateTuples> tuples;
  if (record_product_trace) {
    tuples.emplace();
    tuples->push(start);
  }

  const std::uint64_t budget = base::env_u64("KESTRIX_LEXER_PRODUCT_WORK_BUDGET", kProductWorkBudget);
  std::uint64_t work = 1;
  auto charge = [&](std::uint64_t units) {
    work += units;
    if (work > budget) {
      base::fail_compilation_resource_limit(
          fmt::format("lexer product construction exceeded its work budget of {} units", budget));
    }
  };

  std::vector<ProductTuple> succ(k);
  std::vector<std::uint64_t> fps(k, kProductFingerprintSeed);
  std::vector<bool> touched(k, false);
  std::vector<std::uint8_t> touched_list;
  std::vector<ClassRow> rows(1);
  std::deque<std::pair<std::uint32_t, ProductTuple>> queue;
  queue.emplace_back(0, start);
  auto append = [&](std::uint8_t cl, std::uint32_t c, std::uint32_t t, bool add) {
    if (!touched[cl]) {
      touched[cl] = true;
      succ[cl].clear();
      fps[cl] = kProductFingerprintSeed;
      touched_list.push_back(cl);
    }
    if (!add) return;
    succ[cl].emplace_back(c, t);
    if (fingerprint) fps[cl] = product_fingerprint_step(fps[cl], {c, t});
  };
  while (!queue.empty()) {
    auto [id, tuple] = std::move(queue.front());
    queue.pop_front();
    for (const auto& [c, s] : tuple) {
      const ProductComponentClassTransitions& ct = class_rows[c];
      const ProductComponent& comp = components[c];
      switch (ct.kind) {
        case ProductComponentClassTransitions::Kind::VirtualRepeat: {
          const auto* v = std::get_if<ProductComponent::VirtualRepeat>(&comp.kind);
          if (v == nullptr) base::fail_internal_invariant("component and class-transition kinds must match");
          const std::uint32_t b = static_cast<std::uint32_t>(v->body->num_states());
          const std::uint32_t count = s / b;
          const std::uint32_t inner = s % b;
          if (count >= v->max || v->body->states()[inner].finalizers.contains(0)) break;
          for (const auto& [cl, t] : ct.rows[inner]) {
            const bool is_dead = dead[c] && *dead[c] == t;
            const std::uint32_t next =
                v->body->states()[t].finalizers.contains(0) ? b * (count + 1) : b * count + t;
            append(cl, c, next, !is_dead);
          }
          break;
        }
        case ProductComponentClassTransitions::Kind::FixedSequence:
          if (!std::holds_alternative<ProductComponent::FixedSequence>(comp.kind)) {
            base::fail_internal_invariant("component and class-transition kinds must match");
          }
          if (s < ct.rows.size()) {
            for (const auto& [cl, t] : ct.rows[s]) append(cl, c, t, true);
          }
          break;
        case ProductComponentClassTransitions::Kind::Dfa:
          if (comp.dfa_ptr() == nullptr) base::fail_internal_invariant("component and class-transition kinds must match");
          for (const auto& [cl, t] : ct.rows[s]) append(cl, c, t, !(dead[c] && *dead[c] == t));
          break;
      }
    }
    ClassRow row;
    row.reserve(touched_list.size());
    std::uint64_t expanded_bytes = 0;
    for (std::uint8_t cl : touched_list) expanded_bytes += partition.class_bytes[cl].size();
    charge(expanded_bytes);
    for (std::uint8_t cl : touched_list) {
      const ProductTuple& t = succ[cl];
      std::optional<std::uint32_t> found = lookup.get_with_fingerprint(t, fps[cl]);
      std::uint32_t target;
      if (found) {
        target = *found;
      } else {
        charge(8 + t.size());
        if (dfa.num_states() >= UINT32_MAX - 1) base::fail_internal_invariant("lexer DFA state ID overflow");
        target = dfa.add_state();
        auto [fin, fut] = metadata(t);
        dfa.overwrite_state_metadata(target, std::move(fin), std::move(fut));
        lookup.insert_with_fingerprint(t, fps[cl], target);
        if (tuples) tuples->push(t);
        if (growth) growth->record(c_count, t);
        rows.emplace_back();
        queue.emplace_back(target, t);
      }
      row.emplace_back(cl, target);
      touched[cl] = false;
    }
    touched_list.clear();
    rows[id] = std::move(row);
  }
  const double product_state_expand_ms = expand_clock.ms();
  detail::Stopwatch future_clock(timing);
  if (direct) set_single_group_futures_from_class_graph(dfa, rows);
  const double direct_future_ms = future_clock.ms();

  if (trace_on) {
    for (std::size_t m = 0; m < c_count; ++m) {
      const std::uint64_t before = m == 0 ? 0 : growth->counts[m - 1];
      const std::uint64_t after = growth->counts[m];
      write_line(fmt::format("{}[tokenizer/product-growth] component_index={} states_before={} states_after={} "
                             "delta_states={}{}",
                             base::diag_prefix::kProfile, m, before, after, after > before ? after - before : 0,
                             label_suffix(labels, exprs, m, false)));
    }
    base::DiagLine(base::diag_prefix::kProfile, "tokenizer")
        .kv("product_reachable states", dfa.num_states())
        .kv("classes", k)
        .ms("construct_ms", total.ms())
        .to_stderr();
  }

  // Byte expansion: classes back to sorted byte rows.
  detail::Stopwatch byte_clock(timing);
  const bool sequential = local_small_product && c_count <= 32;
  std::vector<Transitions::Entries> expanded =
      base::parallel_map(rows.size(), !sequential && rows.size() >= 256, [&](std::size_t s) {
        const ClassRow& row = rows[s];
        std::size_t bytes = 0;
        for (const auto& [cl, t] : row) bytes += partition.class_bytes[cl].size();
        Transitions::Entries entries;
        entries.reserve(bytes);
        if (bytes >= 96) {
          std::array<std::uint32_t, 256> table;
          table.fill(kDeadTarget);
          for (const auto& [cl, t] : row) {
            for (std::uint8_t b : partition.class_bytes[cl]) table[b] = t;
          }
          for (unsigned b = 0; b < 256; ++b) {
            if (table[b] != kDeadTarget) entries.emplace_back(static_cast<std::uint8_t>(b), table[b]);
          }
        } else {
          for (const auto& [cl, t] : row) {
            for (std::uint8_t b : partition.class_bytes[cl]) entries.emplace_back(b, t);
          }
          std::sort(entries.begin(), entries.end());
        }
        return entries;
      });
  for (std::size_t s = 0; s < expanded.size(); ++s) {
    dfa.set_transitions_from_sorted_entries(static_cast<std::uint32_t>(s), std::move(expanded[s]));
  }
  if (timing) {
    base::DiagLine(base::diag_prefix::kProfile, "tokenizer")
        .kv("product_phases groups", g_count)
        .kv("coordinates", c_count)
        .kv("classes", k)
        .kv("direct_single_visible_group", direct)
        .ms("component_compile_ms", component_compile_ms)
        .ms("equivalence_classes_ms", equivalence_classes_ms)
        .ms("class_transition_ms", class_transition_ms)
        .ms("product_state_expand_ms", product_state_expand_ms)
        .ms("direct_future_ms", direct_future_ms)
        .ms("byte_expand_ms", byte_clock.ms())
        .to_stderr();
  }

  ProductDfaResult result{std::move(dfa), direct, std::nullopt};
  if (record_product_trace) {
    result.trace = ProductBuildTrace{std::move(*tuples), std::move(components), std::move(coordinate_groups),
                                     std::move(lookup), direct};
  }
  return result;
}

}  // namespace kestrix::lexer
