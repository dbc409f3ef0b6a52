// Structural queries over constraints whose grammar is an automaton over
// terminals, asked by commits and walks before the general GLR path.
//
// What: whether the sparse automaton runtime applies, a frontier's terminal
// moves, its admissible terminals, its advance on one terminal (computed
// frontiers cached in the dynamic vocabulary by GSS node identity) and its
// acceptance. The wide and hot frontier queries answer none: no constraint
// carries those precomputed tables yet.
// When: on every commit and walk step, so a none answer must be cheap; it
// sends the caller down its general path.
// Cost: an advance walks the epsilon closure of the frontier once, pruned
// by the terminal support to the states that can read the terminal; the
// admissible terminals are an OR of the states' precomputed supports.
// Tricky: frontier values are one-based automaton states, and 0 is the
// table's start state standing for every automaton start state. Values out
// of range never index the automaton: the moves come back empty and the
// other queries none. An exact answer is always the one the general path
// would reach.
#include <algorithm>
#include <map>
#include <mutex>

#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/runtime/direct_regular_support.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"

namespace kestrix::runtime {

namespace {

namespace lg = glr::ds::leveled_gss;
using glr::accumulator::TerminalsDisallowed;
using glr::parser::Gss;

// The frontier cache empties itself before an insert once it holds this many.
constexpr std::size_t kFrontierCacheEntries = 1024;

// The vocabulary whose caches the queries use: the lazily built one once it
// exists (never forced here), else the constraint's own when initialised.
const DynamicMaskVocab* cache_vocab(const Constraint& c) {
  if (const auto* lazy = c.lazy_dynamic_mask_vocab.get(); lazy != nullptr && *lazy) return lazy->get();
  if (c.dynamic_mask_vocab && c.dynamic_mask_vocab->initialized) return c.dynamic_mask_vocab.get();
  return nullptr;
}

// The identity of a GSS's shared lower node; none unless the root is an
// interface node. Lower nodes are immutable and shared, so equal keys mean
// equal stacks while something holds the node.
std::optional<std::uint64_t> node_identity(const Gss& gss) {
  const auto& root = gss.root();
  if (!root->is_interface()) return std::nullopt;
  return reinterpret_cast<std::uint64_t>(root->interface().lower.get());
}

// The states a frontier's top values stand for, zero-based; 0 expands to
// every start state.
std::vector<std::uint32_t> start_set(const grammar::DirectRegularAutomaton& a, const Gss& gss) {
  std::vector<std::uint32_t> out;
  for (const std::uint32_t v : gss.top_values()) {
    if (v == 0) {
      out.insert(out.end(), a.start_states.begin(), a.start_states.end());
    } else {
      out.push_back(v - 1);
    }
  }
  return out;
}

Gss frontier_gss(std::span<const std::uint32_t> states, const TerminalsDisallowed& acc) {
  if (states.size() == 1) return lg::from_single_stack<TerminalsDisallowed>({states[0]}, acc);
  return lg::from_sorted_unique_single_value_stacks<TerminalsDisallowed>(states, acc);
}

}  // namespace

bool Constraint::uses_sparse_direct_regular_runtime() const {
  if (template_parser || !direct_regular_automaton) return false;
  const auto& t = table.require();
  return t.num_rules == 0 && t.action.empty();
}

DirectRegularAdvanceList Constraint::direct_regular_frontier_advances(const U32Array& frontier) const {
  using Pairs = std::vector<std::pair<std::uint32_t, U32Array>>;
  if (!direct_regular_automaton || !frontier) return std::make_shared<const Pairs>();
  const auto& states = direct_regular_automaton->states;
  std::vector<std::uint32_t> stack;
  stack.reserve(frontier->size());
  for (const std::uint32_t v : *frontier) {
    if (v == 0 || v > states.size()) return std::make_shared<const Pairs>();
    stack.push_back(v - 1);
  }
  std::vector<bool> visited(states.size(), false);
  std::map<std::uint32_t, std::vector<std::uint32_t>> by_terminal;
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    if (visited[s]) continue;
    visited[s] = true;
    // Targets and epsilons lie below the state count (the automaton's own
    // invariant), so they need no check here.
    for (const std::uint32_t e : states[s].epsilons) stack.push_back(e);
    for (const auto& [terminal, targets] : states[s].transitions) {
      auto& list = by_terminal[terminal];
      for (const std::uint32_t x : targets) list.push_back(x + 1);
    }
  }
  Pairs out;
  out.reserve(by_terminal.size());
  for (auto& [terminal, list] : by_terminal) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    // A self-loop frontier reuses the caller's array, so identity tests
    // downstream recognise "no change".
    if (list == *frontier) {
      out.emplace_back(terminal, frontier);
    } else {
      out.emplace_back(terminal, std::make_shared<const std::vector<std::uint32_t>>(std::move(list)));
    }
  }
  return std::make_shared<const Pairs>(std::move(out));
}

std::shared_ptr<const DirectRegularDynamicFrontierCacheEntry> Constraint::direct_regular_dynamic_frontier(
    const Gss& gss) const {
  if (!uses_sparse_direct_regular_runtime() || gss.max_depth() != 1) return nullptr;
  const DynamicMaskVocab* vocab = cache_vocab(*this);
  const auto key = node_identity(gss);
  if (key && vocab) {
    std::lock_guard lock(vocab->direct_regular_frontier_cache->mutex);
    const auto& map = vocab->direct_regular_frontier_cache->value;
    if (auto it = map.find(*key); it != map.end()) return it->second;
  }
  const auto& a = *direct_regular_automaton;
  const auto& states = a.states;
  const std::uint32_t terminals = table.require().num_terminals;
  std::vector<std::uint32_t> stack = start_set(a, gss);
  std::vector<bool> visited(states.size(), false);
  std::map<std::uint32_t, std::vector<std::uint32_t>> by_terminal;
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    if (s >= states.size()) return nullptr;
    if (visited[s]) continue;
    visited[s] = true;
    for (const std::uint32_t e : states[s].epsilons) stack.push_back(e);
    for (const auto& [terminal, targets] : states[s].transitions) {
      if (terminal >= terminals) continue;
      auto& list = by_terminal[terminal];
      for (const std::uint32_t x : targets) list.push_back(x + 1);
    }
  }
  auto entry = std::make_shared<DirectRegularDynamicFrontierCacheEntry>();
  entry->source = gss;
  entry->actionable_terminals = ds::BitSet(terminals);
  std::vector<std::pair<std::uint32_t, U32Array>> pairs;
  pairs.reserve(by_terminal.size());
  for (auto& [terminal, list] : by_terminal) {
    if (list.empty()) continue;  // a transition without targets moves nowhere
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    entry->actionable_terminals.set(terminal);
    pairs.emplace_back(terminal, std::make_shared<const std::vector<std::uint32_t>>(std::move(list)));
  }
  entry->advance_by_terminal =
      std::make_shared<const std::vector<std::pair<std::uint32_t, U32Array>>>(std::move(pairs));
  std::shared_ptr<const DirectRegularDynamicFrontierCacheEntry> out = std::move(entry);
  if (key && vocab) {
    std::lock_guard lock(vocab->direct_regular_frontier_cache->mutex);
    auto& map = vocab->direct_regular_frontier_cache->value;
    // Another thread may have computed the same frontier meanwhile: the
    // first insertion wins.
    if (auto it = map.find(*key); it != map.end()) return it->second;
    if (map.size() >= kFrontierCacheEntries) map.clear();
    map.emplace(*key, out);
  }
  return out;
}

std::optional<Gss> Constraint::direct_regular_cached_advance(const Gss& gss, std::uint32_t terminal) const {
  // The hot and wide frontier roads need their precomputed tables, which no
  // constraint carries yet, and so does the general road's wide-frontier
  // lookup of an action's origin: only the sparse road answers.
  if (template_parser || !uses_sparse_direct_regular_runtime()) return std::nullopt;
  if (gss.max_depth() != 1) return std::nullopt;
  const auto acc = lg::uniform_accumulator(gss);
  if (!acc) return std::nullopt;
  const auto& a = *direct_regular_automaton;
  const auto& states = a.states;
  const DirectRegularTerminalSupport* support =
      dynamic_mask_vocab && dynamic_mask_vocab->direct_regular_terminal_support &&
              !dynamic_mask_vocab->direct_regular_terminal_support->empty()
          ? dynamic_mask_vocab->direct_regular_terminal_support.get()
          : nullptr;
  if (support == nullptr) {
    const auto entry = direct_regular_dynamic_frontier(gss);
    if (!entry) return std::nullopt;
    const auto& pairs = *entry->advance_by_terminal;
    const auto it = std::lower_bound(pairs.begin(), pairs.end(), terminal,
                                     [](const auto& p, std::uint32_t t) { return p.first < t; });
    if (it == pairs.end() || it->first != terminal) return Gss();
    return frontier_gss(*it->second, *acc);
  }
  // Only states whose support holds the terminal can reach a move on it, and
  // a state's support contains its epsilon successors' supports.
  std::vector<std::uint32_t> stack;
  for (const std::uint32_t s : start_set(a, gss)) {
    if (s >= states.size()) return std::nullopt;
    if (support->contains(s, terminal)) stack.push_back(s);
  }
  std::vector<bool> visited(states.size(), false);
  std::vector<std::uint32_t> targets;
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    if (s >= states.size()) return std::nullopt;
    if (visited[s]) continue;
    visited[s] = true;
    if (auto it = states[s].transitions.find(terminal); it != states[s].transitions.end()) {
      for (const std::uint32_t x : it->second) targets.push_back(x + 1);
    }
    for (const std::uint32_t e : states[s].epsilons) {
      if (support->contains(e, terminal)) stack.push_back(e);
    }
  }
  if (targets.empty()) return Gss();
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  if (targets.size() > 1) {
    // Back to the same frontier: the same GSS, accumulators untouched.
    const auto tops = gss.top_values();
    if (tops.size() == targets.size() &&
        std::all_of(tops.begin(), tops.end(),
                    [&](std::uint32_t v) { return std::binary_search(targets.begin(), targets.end(), v); })) {
      return gss;
    }
  }
  return frontier_gss(targets, *acc);
}

std::optional<ds::BitSet> Constraint::direct_regular_admissible_terminals(const Gss& gss) const {
  if (!uses_sparse_direct_regular_runtime() || gss.max_depth() != 1) return std::nullopt;
  const DirectRegularTerminalSupport* support =
      dynamic_mask_vocab && dynamic_mask_vocab->direct_regular_terminal_support &&
              !dynamic_mask_vocab->direct_regular_terminal_support->empty()
          ? dynamic_mask_vocab->direct_regular_terminal_support.get()
          : nullptr;
  if (support == nullptr) {
    const auto entry = direct_regular_dynamic_frontier(gss);
    if (!entry) return std::nullopt;
    return entry->actionable_terminals;
  }
  const auto& a = *direct_regular_automaton;
  ds::BitSet out(table.require().num_terminals);
  for (const std::uint32_t s : start_set(a, gss)) {
    if (s >= a.states.size()) return std::nullopt;
    const std::uint32_t root = s < support->roots.size() ? support->roots[s] : 0;
    const DirectRegularSmallSupport& small = support->node_small_support[root];
    if (s < support->roots.size() && small.len != DirectRegularSmallSupport::kNotSmall) {
      for (std::uint8_t i = 0; i < small.len; ++i) {
        if (small.terminals[i] < support->num_terminals) out.set(small.terminals[i]);
      }
    } else {
      support->or_state_into(s, out.words_mut());
    }
  }
  // Supports cover the table's terminals, but clear any tail bit anyway so
  // the set compares equal to one built bit by bit.
  out.truncate(out.len());
  return out;
}

std::optional<bool> Constraint::sparse_direct_regular_gss_is_complete(const glr::parser::Gss& gss) const {
  if (!uses_sparse_direct_regular_runtime() || gss.max_depth() != 1) return std::nullopt;
  const auto& states = direct_regular_automaton->states;
  std::vector<std::uint32_t> stack;
  for (const std::uint32_t v : gss.top_values()) {
    if (v == 0) {
      stack.insert(stack.end(), direct_regular_automaton->start_states.begin(),
                   direct_regular_automaton->start_states.end());
    } else {
      stack.push_back(v - 1);
    }
  }
  std::vector<bool> visited(states.size(), false);
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    if (s >= states.size()) return std::nullopt;
    if (visited[s]) continue;
    visited[s] = true;
    if (states[s].is_accepting) return true;
    for (const std::uint32_t e : states[s].epsilons) stack.push_back(e);
  }
  return false;
}

std::optional<std::size_t> Constraint::direct_regular_wide_frontier_index_for_gss(const glr::parser::Gss&) const {
  return std::nullopt;
}

const DirectRegularWideFrontierAcceptance* Constraint::direct_regular_wide_frontier_for_gss(
    const glr::parser::Gss&) const {
  return nullptr;
}

const DirectRegularDynamicHotFrontier* Constraint::direct_regular_dynamic_hot_frontier_for_gss(
    const glr::parser::Gss&) const {
  return nullptr;
}

}  // namespace kestrix::runtime
