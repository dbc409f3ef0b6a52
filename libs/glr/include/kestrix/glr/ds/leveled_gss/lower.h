// Lower nodes of the leveled GSS: the accumulator-free level.
//
// A lower node stands for a set of stacks (read top first) and is shared by
// pointer between GSS values, between paths of one GSS and between threads.
// Two kinds:
//   General - children keyed by top state, then by the child's max depth,
//             plus a mark for the empty stack;
//   Segment - a run of states (bottom first) over one base node, so a long
//             linear stretch of a stack is one node.
// The bottom, the node holding only the empty stack, is a General node with no
// children and has_empty set.
//
// Nodes are immutable once built except the segment's rest cell, filled once.
// Destruction of a long chain of nodes runs iteratively (see the destructor),
// so no depth of structure can overflow the call stack.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <absl/container/inlined_vector.h>

#include "kestrix/base/arc.h"
#include "kestrix/glr/ds/leveled_gss/compact_map.h"
#include "kestrix/glr/ds/stack_vecs.h"

namespace kestrix::glr::ds::leveled_gss {

struct LowerNode;
using LowerPtr = base::Arc<LowerNode>;
using LowerDepthMap = CompactOrdMap<LowerPtr>;
using LowerChildren = CompactMap<LowerDepthMap>;

struct General {
  LowerChildren children;
  std::uint32_t max_depth = 0;
  bool has_empty = false;
};

// A once-filled pointer cell that the owning node can empty while it is being
// destroyed (to keep destruction iterative).
class RestCell {
 public:
  RestCell() = default;
  RestCell(RestCell&& o) noexcept : value_(std::move(o.value_)) { ready_.store(o.ready_.load()); }
  const LowerPtr* get() const { return ready_.load(std::memory_order_acquire) ? &value_ : nullptr; }
  template <class F>
  const LowerPtr& get_or_init(F&& init) {
    if (const LowerPtr* v = get()) return *v;
    std::lock_guard lock(mutex_);
    if (!ready_.load(std::memory_order_relaxed)) {
      value_ = init();
      ready_.store(true, std::memory_order_release);
    }
    return value_;
  }
  LowerPtr take() {
    ready_.store(false, std::memory_order_relaxed);
    return std::move(value_);
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> ready_{false};
  LowerPtr value_;
};

struct Segment {
  DynStackVec states;  // bottom first, never empty
  LowerPtr base;
  std::uint64_t run_len = 0;
  std::uint32_t max_depth = 0;
  RestCell rest;
};

struct LowerNode {
  explicit LowerNode(General g) : v(std::move(g)) {}
  explicit LowerNode(Segment s) : v(std::move(s)) {}
  LowerNode(const LowerNode&) = delete;
  LowerNode& operator=(const LowerNode&) = delete;
  ~LowerNode();

  bool is_segment() const { return std::holds_alternative<Segment>(v); }
  const General& general() const { return std::get<General>(v); }
  const Segment& segment() const { return std::get<Segment>(v); }
  std::uint32_t max_depth() const { return is_segment() ? segment().max_depth : general().max_depth; }
  // Whether the empty stack is a member (never for a segment).
  bool has_empty() const { return !is_segment() && general().has_empty; }

  // Moves every child pointer into out and leaves the node childless.
  void detach_children(absl::InlinedVector<LowerPtr, 8>& out);

  std::variant<General, Segment> v;
};

// Accessors.
LowerChildren lower_children(const LowerPtr& node);
bool lower_children_contains_key(const LowerPtr& node, std::uint32_t state);
std::uint32_t segment_top_value(const LowerPtr& node);
// The segment without its top state, built once and cached.
const LowerPtr& segment_rest_arc(const LowerPtr& node);
const LowerPtr& segment_next(const LowerPtr& node);
// The top state and the node right below it (base or rest) of a segment.
std::pair<std::uint32_t, LowerPtr> segment_top_step(const LowerPtr& node);
struct LowerParts {
  LowerChildren children;
  bool has_empty;
  std::uint32_t max_depth;
};
LowerParts into_parts(LowerPtr node);
// The number of key entries in the node's child map (1 for a segment).
std::size_t lower_key_count(const LowerPtr& node);

// Structural equality with a pointer shortcut at every shared pointer. Runs
// over an explicit work list with a memo of compared pairs, so it is linear in
// the number of distinct node pairs and never recurses.
bool lower_eq(const LowerPtr& a, const LowerPtr& b);
// A hash of a node's own fields (kind, depth, empty mark, run, keys and
// child depths): structurally equal nodes hash alike.
std::uint64_t lower_shape_hash(const LowerNode& n);

// Canonical constructors.
LowerPtr new_segment(DynStackVec states, LowerPtr base);
LowerPtr new_lower(LowerChildren children, bool has_empty);
LowerPtr new_lower_precanonicalized(LowerChildren children, bool has_empty);
LowerPtr new_bottom();
std::optional<std::pair<std::uint32_t, LowerPtr>> nonempty_deterministic_top_step(const LowerPtr& node);
struct SharedPrefix {
  absl::InlinedVector<std::uint32_t, 8> prefix;  // top first
  LowerPtr rest_a;
  LowerPtr rest_b;
};
SharedPrefix shared_nonempty_deterministic_prefix(const LowerPtr& a, const LowerPtr& b);

// Merging of lower nodes.
LowerPtr merge_lower(const LowerPtr& a, const LowerPtr& b);
LowerChildren merge_children(const LowerChildren& a, const LowerChildren& b);
std::optional<LowerPtr> find_equal_lower_child(const LowerChildren& children, std::uint32_t depth, const LowerPtr& candidate);
void insert_lower_child_shared(LowerChildren& children, std::uint32_t state, std::uint32_t depth, LowerPtr child);

}  // namespace kestrix::glr::ds::leveled_gss
