// Building the fast tokenizer transition tables.
//
// What: flat 16- or 32-bit tables of n * 256 targets, optionally flagging
// targets that complete a terminal, plus the per-state finalizer codes the
// full vocabulary walk reads; dense per-state rows for large tokenizers.
// When: after compile or load (the constraint's table) and when the dynamic
// vocabulary is built (the mask tokenizer's table).
// Cost: 512 bytes per state (Flat16), 1 KiB per state (Flat32, Dense rows).
// Tricky: a 16-bit entry holds 15 bits of state; 0xFFFF is "no transition",
// never a flagged state 0x7FFF, because flagged forms stop at 32,767 states.
// Each row depends only on its own state, so rows fill in parallel on the
// pool (flat tables from 1,024 states, dense rows always) and give the same
// bytes as a fill in state order; with a one-thread pool they fill in order.
#include "kestrix/runtime/artifact/fast_tokenizer_transitions.h"

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <fmt/format.h>

#include "kestrix/base/guards.h"

namespace kestrix::runtime {

namespace {

using Tok = lexer::Tokenizer;

std::vector<std::unique_ptr<FastTokenizerTransitions::Row>> copy_rows(
    const std::vector<std::unique_ptr<FastTokenizerTransitions::Row>>& rows) {
  std::vector<std::unique_ptr<FastTokenizerTransitions::Row>> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(std::make_unique<FastTokenizerTransitions::Row>(*r));
  return out;
}

FastTokenizerTransitions::Form copy_form(const FastTokenizerTransitions::Form& f) {
  using F = FastTokenizerTransitions;
  if (const auto* d = std::get_if<F::Dense>(&f)) return F::Dense{copy_rows(d->rows)};
  if (const auto* h = std::get_if<F::Hybrid>(&f)) return F::Hybrid{h->state_to_dense_row, copy_rows(h->dense_rows)};
  if (const auto* x = std::get_if<F::Flat>(&f)) return *x;
  if (const auto* x = std::get_if<F::Flat16>(&f)) return *x;
  if (const auto* x = std::get_if<F::Flat32>(&f)) return *x;
  return std::get<F::Fallback>(f);
}

constexpr std::uint32_t kParallelFlatRowsMin = 1024;

bool pool_has_workers() { return oneapi::tbb::this_task_arena::max_concurrency() > 1; }

// Runs fill(s) for every state; the order does not matter to the result.
template <class F>
void for_each_state(std::uint32_t n, bool parallel, const F& fill) {
  if (parallel) {
    oneapi::tbb::parallel_for(std::uint32_t{0}, n, [&](std::uint32_t s) { fill(s); });
  } else {
    for (std::uint32_t s = 0; s < n; ++s) fill(s);
  }
}

std::unique_ptr<FastTokenizerTransitions::Row> row_of(const Tok& tok, std::uint32_t s) {
  auto row = std::make_unique<FastTokenizerTransitions::Row>();
  tok.fill_transition_row(s, *row);
  return row;
}

template <class T>
std::optional<FastTokenizerTransitions> flat_for(const Tok& tok, bool flagged) {
  constexpr bool kWide = sizeof(T) == 4;
  const std::uint32_t n = tok.num_states();
  const T none = kWide ? T(0xFFFFFFFFu) : T(0xFFFF);
  const std::uint32_t flag = kWide ? 0x80000000u : 0x8000u;
  const std::uint32_t coord_mask = kWide ? 0x7FFFFFFFu : 0x7FFFu;
  FastTokenizerTransitions::FlatN<T> out;
  if (flagged) {
    auto [codes, continues] = FastTokenizerTransitions::full_walk_finalizer_metadata(tok);
    out.finalizer_code = std::move(codes);
    out.single_finalizer_continues = std::move(continues);
  } else {
    out.finalizer_code = std::make_shared<const std::vector<std::uint32_t>>();
    out.single_finalizer_continues = std::make_shared<const std::vector<std::uint8_t>>();
  }
  std::vector<T> entries(static_cast<std::size_t>(n) * 256, none);
  for_each_state(n, n >= kParallelFlatRowsMin && pool_has_workers(), [&](std::uint32_t s) {
    auto it = tok.transitions_from(s);
    while (auto p = it.next()) {
      const std::uint32_t target = p->second;
      if (target > coord_mask) {
        base::fail_internal_invariant(kWide ? "flat32 tokenizer target exceeds 31-bit state coordinate"
                                            : "flat16 tokenizer target exceeds 15-bit state coordinate");
      }
      // The walks read rows without range checks: every target must be a
      // row of this table.
      if (target >= n) base::fail_internal_invariant("flat tokenizer target outside the tokenizer's states");
      std::uint32_t v = target;
      if (flagged && target < out.finalizer_code->size() &&
          (*out.finalizer_code)[target] != FastTokenizerTransitions::kNoFinalizer) {
        v |= flag;
      }
      entries[static_cast<std::size_t>(s) * 256 + p->first] = static_cast<T>(v);
    }
  });
  out.transitions = std::make_shared<const std::vector<T>>(std::move(entries));
  return FastTokenizerTransitions(FastTokenizerTransitions::Form(std::move(out)));
}

}  // namespace

FastTokenizerTransitions::FastTokenizerTransitions(const FastTokenizerTransitions& o) : form_(copy_form(o.form_)) {}

FastTokenizerTransitions& FastTokenizerTransitions::operator=(const FastTokenizerTransitions& o) {
  if (this != &o) form_ = copy_form(o.form_);
  return *this;
}

std::size_t FastTokenizerTransitions::state_count() const {
  if (const auto* d = std::get_if<Dense>(&form_)) return d->rows.size();
  if (const auto* h = std::get_if<Hybrid>(&form_)) return h->state_to_dense_row.size();
  if (const auto* f = std::get_if<Flat>(&form_)) return f->transitions ? f->transitions->size() / 256 : 0;
  if (const auto* f = std::get_if<Flat16>(&form_)) return f->transitions ? f->transitions->size() / 256 : 0;
  if (const auto* f = std::get_if<Flat32>(&form_)) return f->transitions ? f->transitions->size() / 256 : 0;
  return std::get<Fallback>(form_).num_states;
}

std::pair<std::shared_ptr<const std::vector<std::uint32_t>>, std::shared_ptr<const std::vector<std::uint8_t>>>
FastTokenizerTransitions::full_walk_finalizer_metadata(const Tok& tok) {
  const std::uint32_t n = tok.num_states();
  std::vector<std::uint32_t> codes(n, kNoFinalizer);
  std::vector<std::uint8_t> continues(n, 0);
  for (std::uint32_t s = 0; s < n; ++s) {
    const auto fin = tok.matched_terminals_slice(s);
    if (fin.size() == 1) {
      codes[s] = fin[0];
      continues[s] = tok.possible_future_terminals(s).get(fin[0]) ? 1 : 0;
    } else if (fin.size() > 1) {
      codes[s] = kManyFinalizers;
    }
  }
  return {std::make_shared<const std::vector<std::uint32_t>>(std::move(codes)),
          std::make_shared<const std::vector<std::uint8_t>>(std::move(continues))};
}

std::optional<FastTokenizerTransitions> FastTokenizerTransitions::flat16_for(const Tok& tok) {
  if (tok.num_states() > kFlat16MaxStates) return std::nullopt;
  return flat_for<std::uint16_t>(tok, true);
}

std::optional<FastTokenizerTransitions> FastTokenizerTransitions::flat32_for(const Tok& tok) {
  if (tok.num_states() > 0x7FFFFFFFu) return std::nullopt;
  return flat_for<std::uint32_t>(tok, true);
}

std::optional<FastTokenizerTransitions> FastTokenizerTransitions::flat16_transitions_only_for(const Tok& tok) {
  if (tok.num_states() > kFlat16MaxStates) return std::nullopt;
  return flat_for<std::uint16_t>(tok, false);
}

FastTokenizerTransitions FastTokenizerTransitions::for_constraint(const Tok& tok) {
  // Virtual runtimes step physical states into ids beyond the physical
  // ones, which no row of a table can hold: the tokenizer answers itself.
  // (This build has no packed transition storage, the other Fallback case.)
  const std::uint32_t n = tok.num_states();
  if (tok.has_virtual_runtimes()) return FastTokenizerTransitions(Form(Fallback{n}));
  if (n <= kFlat16TransitionsOnlyMaxStates) return *flat16_transitions_only_for(tok);
  std::vector<std::uint32_t> compressed;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (tok.has_compressed_transition_state(s)) compressed.push_back(s);
  }
  const bool parallel = pool_has_workers();
  if (!compressed.empty()) {
    Hybrid h;
    h.state_to_dense_row.assign(n, lexer::kNoTransition);
    h.dense_rows.resize(compressed.size());
    for (std::uint32_t i = 0; i < compressed.size(); ++i) h.state_to_dense_row[compressed[i]] = i;
    for_each_state(static_cast<std::uint32_t>(compressed.size()), parallel,
                   [&](std::uint32_t i) { h.dense_rows[i] = row_of(tok, compressed[i]); });
    return FastTokenizerTransitions(Form(std::move(h)));
  }
  Dense d;
  d.rows.resize(n);
  for_each_state(n, parallel, [&](std::uint32_t s) { d.rows[s] = row_of(tok, s); });
  return FastTokenizerTransitions(Form(std::move(d)));
}

std::optional<FastTokenizerTransitions> FastTokenizerTransitions::for_full_walk(const Tok& tok) {
  if (tok.has_epsilon_transitions()) {
    // Epsilon edges only at a start over deterministic dispatch roots: every
    // state the walk steps through is deterministic, and the dense walk
    // starts from the roots as one state of a subset table over these rows.
    if (tok.has_scalar_deterministic_dispatch() && tok.num_states() <= kFlat16MaxStates) return flat16_for(tok);
    return std::nullopt;
  }
  const std::uint32_t n = tok.num_states();
  if (n <= kFlat16MaxStates) return flat16_for(tok);
  if (n <= kFlat32MaxStates) return flat32_for(tok);
  return std::nullopt;
}

std::string FastTokenizerTransitions::debug() const {
  switch (form_.index()) {
    case 0:
      return fmt::format("Dense({} rows)", std::get<Dense>(form_).rows.size());
    case 1:
      return fmt::format("Flat({} states)", state_count());
    case 2:
    case 3: {
      const bool wide = form_.index() == 3;
      const std::size_t codes = wide ? std::get<Flat32>(form_).finalizer_code->size()
                                     : std::get<Flat16>(form_).finalizer_code->size();
      const std::size_t cont = wide ? std::get<Flat32>(form_).single_finalizer_continues->size()
                                    : std::get<Flat16>(form_).single_finalizer_continues->size();
      return fmt::format("{} {{ transitions: {} states, finalizer_code: {} entries, single_finalizer_continues: {} "
                         "entries }}",
                         wide ? "Flat32" : "Flat16", state_count(), codes, cont);
    }
    case 4:
      return fmt::format("Fallback({})", std::get<Fallback>(form_).num_states);
    default: {
      const auto& h = std::get<Hybrid>(form_);
      return fmt::format("Hybrid {{ state_to_dense_row: {} entries, dense_rows: {} rows }}",
                         h.state_to_dense_row.size(), h.dense_rows.size());
    }
  }
}

}  // namespace kestrix::runtime
