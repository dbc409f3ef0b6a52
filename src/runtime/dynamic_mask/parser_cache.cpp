// The walk's parser cache and its many-branch transition cache.
//
// What it computes: per-walk nodes for the sets of parser stacks the walk's
// branches reach, with memos of their admitted terminals, their children by
// terminal and their token-boundary answers; and handles for recurring
// multi-branch states with a row of byte transitions each.
// When it applies: every generic walk builds one parser cache from its roots;
// the recursive walks also build a many-state cache.
// Cost: a child lookup is one compare against the last-child memo, then a
// scan of at most a few (terminal, child) pairs; only a miss asks the parser,
// and a terminal the single top state's row has no action for is refused
// without building any stacks. Boundary answers cost one byte read for
// hot-lane ids and flat states, a hash lookup otherwise.
// What is tricky: roots are shared by GSS object identity, not structure
// (an equal GSS in another object is another node, so a root's admission
// memo, also keyed by identity, always applies to its node); a node
// reference must not be held across `push_stacks`, which may move the node
// vector; the row test is only a quick rejection, valid when no runtime
// other than the table's rows decides (no sparse direct-regular runtime, no
// compact segmented parser, no control terminals).
#include "runtime/dynamic_mask/parser_cache.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "kestrix/glr/ds/leveled_gss/merge.h"
#include "kestrix/glr/ds/leveled_gss/upper.h"
#include "runtime/commit/parser_advance.h"
#include "runtime/commit/parser_backends.h"
#include "runtime/dynamic_mask/switches.h"

namespace kestrix::runtime::dynamic_mask {

namespace lg = glr::ds::leveled_gss;
using glr::accumulator::TerminalsDisallowed;

namespace detail {
void set_growing(ds::BitSet& set, std::uint32_t i) {
  if (i >= set.len()) {
    ds::BitSet longer(std::uint64_t{i} + 1);
    longer.union_with(set);
    set = std::move(longer);
  }
  set.set(i);
}
}  // namespace detail

namespace {

// Whether the constraint carries a compact segmented parser runtime. None
// does yet (the commit engine's backend answers none for every advance);
// the one place to ask when it lands.
bool has_compact_segmented_parser(const Constraint&) { return false; }

}  // namespace

// ----- FullWalkParserCache -----

void FullWalkParserCache::node_out_of_range(std::uint32_t id) const {
  base::fail_internal_invariant(
      fmt::format("index out of bounds: the len is {} but the index is {}", nodes_.size(), id));
}

std::uint32_t FullWalkParserCache::append_node(PlainGss stacks, RootAdmissionMemoRef memo) {
  const auto id = static_cast<std::uint32_t>(nodes_.size());
  FullWalkParserNode n;
  n.stacks = std::move(stacks);
  n.root_memo = std::move(memo);
  if (rows_on_) n.state_bytes.assign(row_len_, kBoundaryUnknown);
  nodes_.push_back(std::move(n));
  boundary_maps_.emplace_back();
  hot_rows_.emplace_back();
  hot_rows_.back().fill(kBoundaryUnknown);
  return id;
}

FullWalkParserCache FullWalkParserCache::from_roots(std::span<const FullWalkParserRoot> roots, bool rows_on,
                                                    std::uint64_t row_len) {
  FullWalkParserCache cache;
  cache.rows_on_ = rows_on;
  cache.row_len_ = row_len;
  for (const FullWalkParserRoot& root : roots) {
    std::optional<std::uint32_t> shared;
    for (std::uint32_t i = 0; i < cache.nodes_.size(); ++i) {
      if (cache.nodes_[i].stacks.root().same_as(root.stacks.root())) {
        shared = i;
        break;
      }
    }
    cache.roots_.push_back(shared ? *shared : cache.append_node(root.stacks, root.memo));
  }
  cache.profile_ = switches::profile_config_transitions();
  return cache;
}

std::uint32_t FullWalkParserCache::push_stacks(PlainGss stacks) { return append_node(std::move(stacks), nullptr); }

std::uint32_t FullWalkParserCache::join(std::span<const std::uint32_t> nodes) {
  std::vector<std::uint32_t> key(nodes.begin(), nodes.end());
  std::sort(key.begin(), key.end());
  key.erase(std::unique(key.begin(), key.end()), key.end());
  for (const std::uint32_t id : key) checked(id);
  if (key.size() == 1) return key[0];
  if (const auto it = joins_.find(key); it != joins_.end()) return it->second;
  PlainGss stacks = nodes_[key[0]].stacks;
  for (std::size_t i = 1; i < key.size(); ++i) stacks = lg::merge(stacks, nodes_[key[i]].stacks);
  const std::uint32_t id = push_stacks(std::move(stacks));
  joins_.emplace(std::move(key), id);
  return id;
}

const ds::BitSet& FullWalkParserCache::admitted(const Constraint& c, std::uint32_t node) {
  FullWalkParserNode& n = nodes_[checked(node)];
  if (!n.admitted) {
    if (profile_) ++admitted_builds;
    n.admitted = parser_admission_with_root_memo(c, n.stacks, n.root_memo.get());
  }
  return *n.admitted;
}

std::optional<std::uint32_t> FullWalkParserCache::memo_child(FullWalkParserNode& n, std::uint32_t terminal) {
  if (n.last_terminal == terminal) return n.last_child;
  for (const auto& [t, child] : n.transitions) {
    if (t == terminal) {
      n.last_terminal = t;
      n.last_child = child;
      return child;
    }
  }
  return std::nullopt;
}

void FullWalkParserCache::record_child(std::uint32_t node, std::uint32_t terminal, std::uint32_t child) {
  FullWalkParserNode& n = nodes_[checked(node)];
  n.transitions.emplace_back(terminal, child);
  n.last_terminal = terminal;
  n.last_child = child;
}

std::optional<std::uint32_t> FullWalkParserCache::advance(const Constraint& c, std::uint32_t node,
                                                          std::uint32_t terminal) {
  FullWalkParserNode& n = nodes_[checked(node)];
  if (const auto known = memo_child(n, terminal)) {
    if (*known == kNoParserChild) return std::nullopt;
    return *known;
  }
  std::uint32_t child = kNoParserChild;
  if (c.ignore_terminal && *c.ignore_terminal == terminal) {
    child = node;
  } else {
    bool refused = false;
    if (!c.uses_sparse_direct_regular_runtime() && !has_compact_segmented_parser(c) && !c.parser_has_controls()) {
      if (const auto top = lg::single_child_key<TerminalsDisallowed>(n.stacks.root())) {
        refused = row_has_no_action(c, terminal, *top);
      }
    }
    if (!refused) {
      // Copy the handle: push_stacks may move the node vector.
      const PlainGss stacks = n.stacks;
      if (auto next = parser_child(c, stacks, terminal)) child = push_stacks(std::move(*next));
    }
  }
  record_child(node, terminal, child);
  if (child == kNoParserChild) return std::nullopt;
  return child;
}

bool FullWalkParserCache::row_has_no_action(const Constraint& c, std::uint32_t terminal, std::uint32_t state) {
  // A template parser answers from its admitted-terminal rows (any terminal
  // when composed) once that backend lands; the commit engine routes every
  // constraint to the table until then.
  const auto& table = c.lr_table();
  if (!table.advance.empty() && table.advance.size() == table.num_states) {
    std::uint32_t column = terminal;
    if (terminal == commit::kEndMarker) {
      column = table.num_terminals;
    } else if (terminal >= table.num_terminals) {
      return true;
    }
    if (state >= table.advance.size()) return true;
    return !table.advance[state].contains(column);
  }
  if (state >= table.action.size()) return true;
  return table.action[state].get(terminal) == nullptr;
}

std::uint8_t FullWalkParserCache::boundary_memo(std::uint32_t node, std::uint32_t coordinate) const {
  const std::size_t i = checked(node);
  if (coordinate >= kHotIdBase && coordinate - kHotIdBase < kHotBoundaryRowLen) {
    return hot_rows_[i][coordinate - kHotIdBase];
  }
  if (rows_on_ && coordinate < nodes_[i].state_bytes.size()) return nodes_[i].state_bytes[coordinate];
  const auto& map = boundary_maps_[i];
  const auto it = map.find(coordinate);
  return it == map.end() ? kBoundaryUnknown : it->second;
}

void FullWalkParserCache::set_boundary_memo(std::uint32_t node, std::uint32_t coordinate, std::uint8_t value) {
  const std::size_t i = checked(node);
  if (coordinate >= kHotIdBase && coordinate - kHotIdBase < kHotBoundaryRowLen) {
    hot_rows_[i][coordinate - kHotIdBase] = value;
  } else if (rows_on_ && coordinate < nodes_[i].state_bytes.size()) {
    nodes_[i].state_bytes[coordinate] = value;
  } else {
    boundary_maps_[i][coordinate] = value;
  }
}

// ----- FullWalkManyTransitionCache -----

FullWalkManyTransitionCache::FullWalkManyTransitionCache(std::uint64_t capacity, bool pair_option, bool single_option)
    : capacity_(capacity),
      pair_option_(pair_option),
      single_option_(single_option),
      profile_(switches::profile_config_transitions()) {}

FullWalkManyTransitionCache::~FullWalkManyTransitionCache() {
  if (!profile_ || capacity_ == 0) return;
  const std::string line =
      fmt::format("[kestrix/profile][many_product_cache] states={} calls={} hits={} misses={} exhausted={} "
                  "max_branches={}\n",
                  states_.size(), calls, hits, misses, exhausted, max_branches);
  std::fputs(line.c_str(), stderr);
}

std::size_t FullWalkManyTransitionCache::checked(std::uint32_t h) const {
  if (h >= states_.size()) {
    base::fail_internal_invariant(
        fmt::format("index out of bounds: the len is {} but the index is {}", states_.size(), h));
  }
  return h;
}

bool FullWalkManyTransitionCache::general_for(const FullWalkManyState& state) const {
  const FullWalkBranches* list = state.branches();
  if (list == nullptr) return false;  // a Triple: three unguarded branches on one node
  const std::size_t n = list->size();
  if (n == 1 && single_option_) return true;
  if (n == 2 && pair_option_) return true;
  for (const FullWalkBranch& b : *list) {
    if (!b.unguarded()) return true;
  }
  if (n >= 3) {
    for (const FullWalkBranch& b : *list) {
      if (b.parser != (*list)[0].parser) return true;
    }
  }
  return false;
}

std::optional<std::uint32_t> FullWalkManyTransitionCache::intern(const FullWalkManyState& state) {
  if (const auto it = map_.find(state); it != map_.end()) return it->second;
  if (states_.size() >= capacity_) return std::nullopt;
  const auto h = static_cast<std::uint32_t>(states_.size());
  states_.push_back(state);
  rows_.emplace_back();
  rows_.back().fill(kManyNotStepped);
  boundary_.push_back(2);
  self_bytes_.emplace_back();
  other_bytes_.emplace_back();
  self_loop_.push_back(0);
  general_.push_back(general_for(state) ? 1 : 0);
  map_.emplace(state, h);
  return h;
}

void FullWalkManyTransitionCache::record_transition(std::uint32_t handle, std::uint8_t byte, std::uint16_t target) {
  const std::size_t h = checked(handle);
  rows_[h][byte] = target;
  if (target == handle) {
    self_bytes_[h].insert(byte);
    self_loop_[h] = 1;
  } else {
    other_bytes_[h].insert(byte);
  }
}

}  // namespace kestrix::runtime::dynamic_mask
