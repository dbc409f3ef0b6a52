// The dense parser cache: nodes, advances, admitted sets and liveness.
#include "runtime/dynamic_mask/full_walk_dense/parser_cache.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/glr/ds/leveled_gss/merge.h"
#include "kestrix/glr/ds/leveled_gss/upper.h"
#include "runtime/dynamic_mask/parser_cache.h"
#include "runtime/dynamic_mask/switches.h"

namespace kestrix::runtime::dynamic_mask::full_walk_dense {

namespace lg = glr::ds::leveled_gss;
using glr::accumulator::TerminalsDisallowed;

DenseParserCacheSettings DenseParserCacheSettings::from_environment() {
  static const DenseParserCacheSettings settings = [] {
    DenseParserCacheSettings s;
    s.compact_rows = !env_flag("KESTRIX_DISABLE_COMPACT_BOUNDARY_ROWS", false);
    s.row_liveness = !env_flag("KESTRIX_DISABLE_ROW_LIVENESS", false);
    s.acceleration = switches::full_walk_acceleration();
    return s;
  }();
  return settings;
}

bool dense_row_shortcut_permitted(const Constraint& c) {
  return !c.uses_sparse_direct_regular_runtime() && !c.parser_has_controls();
}

FullWalkParserCache FullWalkParserCache::from_roots(std::span<const DenseParserRoot> roots, std::uint32_t num_states,
                                                    bool profile, DenseParserCacheSettings settings) {
  FullWalkParserCache cache;
  cache.num_states_ = num_states;
  cache.profile_ = profile;
  cache.settings_ = settings;
  if (settings.compact_rows && num_states > settings.compact_above) cache.direct_.emplace(num_states);
  for (const DenseParserRoot& root : roots) {
    std::optional<std::uint32_t> shared;
    for (std::uint32_t i = 0; i < cache.nodes_.size(); ++i) {
      if (cache.nodes_[i].stacks.root().same_as(root.stacks.root())) {
        shared = i;
        break;
      }
    }
    cache.roots_.push_back(shared ? *shared : cache.append_node(root.stacks, root.memo));
  }
  cache.interning_ = settings.acceleration && roots.size() >= 2;
  return cache;
}

std::uint32_t FullWalkParserCache::append_node(PlainGss stacks, RootAdmissionMemoRef memo) {
  const auto id = static_cast<std::uint32_t>(nodes_.size());
  FullWalkParserNode n;
  n.stacks = std::move(stacks);
  n.root_memo = std::move(memo);
  nodes_.push_back(std::move(n));
  if (direct_) {
    rows_.emplace_back();
    direct_->push_row();
  } else {
    eager_bytes_ += num_states_;
    if (eager_bytes_ > kEagerRowBudgetBytes) {
      base::fail_compilation_resource_limit(
          fmt::format("dense walk liveness rows past {} bytes ({} parser nodes of {} lexer states)",
                      kEagerRowBudgetBytes, nodes_.size(), num_states_));
    }
    rows_.emplace_back(num_states_, kVerdictUnknown);
  }
  return id;
}

std::uint32_t FullWalkParserCache::push_parser_stacks(PlainGss stacks) {
  const std::uint32_t id = append_node(std::move(stacks), nullptr);
  if (settings_.acceleration && nodes_.size() >= kInternFromNodes) interning_ = true;
  return id;
}

std::uint32_t FullWalkParserCache::intern_parser_stacks(PlainGss stacks) {
  if (!settings_.acceleration || nodes_.size() < kInternFromNodes) return push_parser_stacks(std::move(stacks));
  if (!canonical_) {
    canonical_ = std::make_unique<Canonical>(
        Canonical{lg::GssSemanticKeyInterner<TerminalsDisallowed>::with_budget(16384, 8192, 16384), {}, 0});
    for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
      const lg::SemanticKey k = canonical_->interner.key(nodes_[i].stacks);
      if (canonical_->interner.exhausted()) break;
      canonical_->node_by_key.try_emplace(k.id, i);
    }
  }
  if (canonical_->interner.exhausted()) return push_parser_stacks(std::move(stacks));
  const lg::SemanticKey k = canonical_->interner.key(stacks);
  if (canonical_->interner.exhausted()) return push_parser_stacks(std::move(stacks));
  if (auto it = canonical_->node_by_key.find(k.id); it != canonical_->node_by_key.end()) {
    ++canonical_->hits;
    return it->second;
  }
  const std::uint32_t id = push_parser_stacks(std::move(stacks));
  canonical_->node_by_key.emplace(k.id, id);
  return id;
}

std::uint32_t FullWalkParserCache::join(std::span<const std::uint32_t> nodes) {
  std::vector<std::uint32_t> key(nodes.begin(), nodes.end());
  std::sort(key.begin(), key.end());
  key.erase(std::unique(key.begin(), key.end()), key.end());
  if (key.size() == 1) return key[0];
  if (const auto it = joins_.find(key); it != joins_.end()) return it->second;
  PlainGss stacks = nodes_[key[0]].stacks;
  for (std::size_t i = 1; i < key.size(); ++i) stacks = lg::merge(stacks, nodes_[key[i]].stacks);
  const std::uint32_t id = intern_parser_stacks(std::move(stacks));
  joins_.emplace(std::move(key), id);
  return id;
}

const ds::BitSet& FullWalkParserCache::admitted(const Constraint& c, std::uint32_t node) {
  FullWalkParserNode& n = nodes_[node];
  if (n.admitted) return *n.admitted;
  const auto t0 = std::chrono::steady_clock::now();
  ds::BitSet set = parser_admission_with_root_memo(c, n.stacks, n.root_memo.get());
  std::optional<std::uint32_t> sole;
  if (set.count_ones() == 1) {
    for (const auto x : set.iter()) sole = static_cast<std::uint32_t>(x);
  }
  FullWalkParserNode& m = nodes_[node];
  m.sole_admitted = sole;
  m.admitted = std::move(set);
  if (profile_) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    base::DiagLine(base::diag_prefix::kProfile, "parser_admitted")
        .kv("node", node)
        .kv("count", m.admitted->count_ones())
        .kv("elapsed_ms", fmt::format("{:.3f}", ms))
        .to_stderr();
  }
  return *m.admitted;
}

std::uint32_t FullWalkParserCache::advance(const Constraint& c, std::uint32_t node, std::uint32_t terminal) {
  const bool ignore = c.ignore_terminal && *c.ignore_terminal == terminal;
  FullWalkParserNode& n = nodes_[node];
  if (!ignore && n.admitted && !n.admitted->contains(terminal)) {
    if (profile_) ++inadmissible_finalizers;
    return kNowhere;
  }
  if (profile_) ++parser_advance_calls;
  if (n.last_terminal == terminal) return n.last_child;
  if (ignore) return node;
  for (const auto& [t, child] : n.advances) {
    if (t == terminal) {
      n.last_terminal = t;
      n.last_child = child;
      return child;
    }
  }
  std::uint32_t child = kNowhere;
  bool refused = false;
  if (dense_row_shortcut_permitted(c)) {
    if (const auto top = lg::single_child_key<TerminalsDisallowed>(n.stacks.root())) {
      refused = dynamic_mask::FullWalkParserCache::row_has_no_action(c, terminal, *top);
    }
  }
  if (!refused) {
    if (profile_) ++parser_advance_misses;
    const PlainGss stacks = n.stacks;  // interning may move the node vector
    if (auto next = parser_child(c, stacks, terminal)) child = intern_parser_stacks(std::move(*next));
  }
  FullWalkParserNode& m = nodes_[node];
  m.advances.emplace_back(terminal, child);
  m.last_terminal = terminal;
  m.last_child = child;
  return child;
}

std::uint8_t FullWalkParserCache::row_future_allowed(const Constraint& c, const lexer::Tokenizer& tok,
                                                     std::uint32_t node, std::uint32_t state) {
  return row_future_allowed_for(c, tok.possible_future_terminals(state), node);
}

std::uint8_t FullWalkParserCache::row_future_allowed_for(const Constraint& c, const ds::BitSet& futures,
                                                         std::uint32_t node) {
  const FullWalkParserNode& n = nodes_[node];
  if (!settings_.row_liveness || n.admitted || !dense_row_shortcut_permitted(c)) return 2;
  const auto& table = c.lr_table();
  // Skip terminals are taken beside the rows' actions: the rows alone do
  // not decide what the stacks admit.
  if (!table.skip_terminals.empty()) return 2;
  const std::optional<std::uint32_t> top = lg::single_child_key<TerminalsDisallowed>(n.stacks.root());
  if (!top) return 2;
  if (table.advance.size() != table.num_states || table.unconditional_advance.size() != table.num_states ||
      *top >= table.num_states) {
    return 2;
  }
  if (!futures.is_disjoint(table.unconditional_advance[*top])) return 1;
  if (!futures.is_disjoint(table.advance[*top])) return 2;
  return 0;
}

bool FullWalkParserCache::row_live_miss(const Constraint& c, const ds::BitSet& futures, std::uint32_t node,
                                        std::uint32_t state) {
  if (profile_) ++boundary_misses;
  bool live = false;
  const std::uint8_t v = row_future_allowed_for(c, futures, node);
  if (v == 2) {
    const ds::BitSet& admitted_set = admitted(c, node);
    const FullWalkParserNode& n = nodes_[node];
    live = n.sole_admitted ? futures.contains(*n.sole_admitted) : !futures.is_disjoint(admitted_set);
  } else {
    live = v == 1;
  }
  if (!live && c.ignore_terminal && futures.contains(*c.ignore_terminal)) live = true;
  store_verdict(node, state, live ? kVerdictLive : kVerdictDead);
  return live;
}

void FullWalkParserCache::store_verdict(std::uint32_t node, std::uint32_t state, std::uint8_t v) {
  if (direct_) {
    direct_->store(node, state, v);
    return;
  }
  std::vector<std::uint8_t>& row = rows_[node];
  if (state < row.size()) row[state] = v;
}

}  // namespace kestrix::runtime::dynamic_mask::full_walk_dense
