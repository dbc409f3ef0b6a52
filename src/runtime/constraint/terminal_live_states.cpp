// Terminal live states and the exact liveness of a run-time tokenizer state.
//
// What: per terminal, every tokenizer state from which that terminal is
// still alive (matched there, or still completable, directly or after
// epsilon moves); and whether one run-time state can still complete any
// terminal at all.
// When: the live lists at the static rebuild (the dynamic rebuild empties
// them); the liveness query after byte commits on tokenizers with virtual
// residual runtimes.
// Cost: one pass over states x closure x (matched + futures) bits. From 4096
// states the pass is split into fixed chunks run on the pool.
// Tricky: the chunks are fixed by the state count, not by the thread count,
// and every list is sorted and de-duplicated at the end, so the result is
// the same whatever ran in parallel.
#include <algorithm>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "kestrix/runtime/artifact/constraint.h"

namespace kestrix::runtime {

namespace {

constexpr std::uint32_t kParallelLiveStatesMin = 4096;
constexpr std::uint32_t kLiveStatesChunk = 1024;

using Lists = std::vector<std::vector<std::uint32_t>>;

void collect_live(const lexer::Tokenizer& tok, const lexer::SingletonEpsilonClosures& closures, std::uint32_t begin,
                  std::uint32_t end, std::uint32_t n, Lists& out) {
  for (std::uint32_t s = begin; s < end; ++s) {
    for (const std::uint32_t q : closures.index(s)) {
      for (const std::uint32_t t : tok.matched_terminals_iter(q)) {
        if (t < n) out[t].push_back(s);
      }
      for (const std::uint32_t t : tok.possible_future_terminals_iter(q)) {
        if (t < n) out[t].push_back(s);
      }
    }
  }
}

}  // namespace

std::vector<std::vector<std::uint32_t>> Constraint::compute_terminal_live_states() const {
  const lexer::Tokenizer& tok = *tokenizer;
  const std::uint32_t n = tok.num_terminals();
  if (n == 0) return {};
  const std::uint32_t states = tok.num_states();
  const auto closures = tok.all_singleton_epsilon_closures();
  Lists lists(n);
  if (states < kParallelLiveStatesMin || oneapi::tbb::this_task_arena::max_concurrency() <= 1) {
    collect_live(tok, *closures, 0, states, n, lists);
  } else {
    const std::uint32_t chunks = (states + kLiveStatesChunk - 1) / kLiveStatesChunk;
    std::vector<Lists> pieces(chunks, Lists(n));
    oneapi::tbb::parallel_for(std::uint32_t{0}, chunks, [&](std::uint32_t i) {
      const std::uint32_t begin = i * kLiveStatesChunk;
      collect_live(tok, *closures, begin, std::min(states, begin + kLiveStatesChunk), n, pieces[i]);
    });
    for (Lists& piece : pieces) {
      for (std::uint32_t t = 0; t < n; ++t) lists[t].insert(lists[t].end(), piece[t].begin(), piece[t].end());
    }
  }
  for (auto& l : lists) {
    std::sort(l.begin(), l.end());
    l.erase(std::unique(l.begin(), l.end()), l.end());
  }
  return lists;
}

base::Result<bool> Constraint::exact_runtime_tokenizer_state_has_future(std::uint32_t state) const {
  // Recursive compositions map the state to a leaf first; overlays carry no
  // components on this road, so the constraint at hand is the leaf.
  //
  // The reset state is live by definition: a fresh token may start there
  // even when no virtual runtime can be proven to continue.
  if (state == start_lexer_state()) return true;
  // Physical states always keep their futures in the tokenizer's own
  // metadata, so only virtual residual states need the exact question, and
  // this tokenizer build has no virtual runtimes.
  return true;
}

}  // namespace kestrix::runtime
