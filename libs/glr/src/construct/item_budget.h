// The memory budget of the LR automaton constructions (canonical LR(1) item
// sets and the LR(0) automaton of the LALR road).
//
// Both are subset constructions over grammar items, so a small grammar can
// make exponentially many states: a right-linear region of n rules where
// several rules share a first terminal gives about 2^n item sets, and at 32
// rules that is far more memory than any machine has. Every item set built
// is charged against this budget in estimated bytes; when it runs out the
// build raises the compile resource limit, so a hostile grammar costs bounded
// memory and time instead of taking the process down.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"

namespace kestrix::glr::table::item_budget {

// Estimated bytes of one LR(1) item held in an item set, apart from its
// lookahead words: the std::map node (colour and three pointers, 32 bytes),
// the item core (16), the lookahead set with its one inline word (32) and
// allocator overhead (16).
inline constexpr std::uint64_t kLr1BytesPerItem = 96;
// Estimated bytes per lookahead word beyond the inline one.
inline constexpr std::uint64_t kBytesPerLookaheadWord = 8;
// Estimated bytes of one LR(0) item: the item in the closure and, for kernel
// items, again in the shared kernel and in the kernel index (12 bytes each).
inline constexpr std::uint64_t kLr0BytesPerItem = 24;
// Estimated bytes of one state apart from its items: the item-set header,
// its transition map and its entries in the fingerprint indexes.
inline constexpr std::uint64_t kBytesPerState = 128;
// Estimated bytes of one transition: a std::map node with its key and value
// plus allocator overhead.
inline constexpr std::uint64_t kBytesPerTransition = 64;
// Default budget: 256 MiB of estimated bytes. A C-like grammar of some 50
// rules and 70 terminals builds 1,359 canonical item sets for about 4 MiB,
// so grammars some sixty times larger still fit. The exponential region
// above reaches the budget at about 80,000 canonical item sets (250,000
// LR(0) states), in one to two seconds with about 300 MB held, where it
// would otherwise run until memory is gone.
inline constexpr std::uint64_t kDefaultBudgetBytes = std::uint64_t{256} << 20;

// KESTRIX_LR_ITEM_SETS_MEMORY_BUDGET overrides it in bytes; 0 means no limit.
inline std::uint64_t budget_bytes() {
  const std::uint64_t v = base::env_u64("KESTRIX_LR_ITEM_SETS_MEMORY_BUDGET", kDefaultBudgetBytes);
  return v == 0 ? UINT64_MAX : v;
}

inline std::uint64_t lr1_item_bytes(std::uint64_t lookahead_words) {
  return kLr1BytesPerItem + kBytesPerLookaheadWord * (lookahead_words > 1 ? lookahead_words - 1 : 0);
}

// A shared running total. Charges may come from several tasks at once: each
// adds with one atomic step and the one that crosses the budget raises.
// Whether a construction stays within budget does not depend on the order of
// the charges, only on their sum.
class Meter {
 public:
  Meter(std::string_view construction, std::uint64_t budget) : construction_(construction), budget_(budget) {}

  // states: the states the construction had when the charged work began, for
  // the message (a figure that does not depend on task timing).
  void charge(std::uint64_t bytes, std::size_t states) {
    const std::uint64_t before = used_.fetch_add(bytes, std::memory_order_relaxed);
    if (before + bytes > budget_ || before + bytes < before) {
      base::fail_compilation_resource_limit(fmt::format("{} needs more than {} bytes of item sets (at {} states)",
                                                        construction_, budget_, states));
    }
  }
  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }

  // The profile line of a finished construction: how much of the budget it
  // used, to see how close real grammars come to it.
  void report(std::string_view automaton, std::size_t states) const {
    base::DiagLine(base::diag_prefix::kProfile, "lr_item_sets_budget")
        .kv("automaton", automaton)
        .kv("states", states)
        .kv("bytes_used", used())
        .kv("budget_bytes", budget_)
        .to_stderr();
  }

 private:
  std::string_view construction_;
  std::uint64_t budget_;
  std::atomic<std::uint64_t> used_{0};
};

}  // namespace kestrix::glr::table::item_budget
