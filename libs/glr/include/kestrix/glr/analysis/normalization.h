// The grammar normaliser of the static compile: rewrites a flat grammar to a
// fixed point in which LR table construction accepts it. Null productions
// are inlined, right-end cycles through several nonterminals are broken and
// direct right recursion becomes left recursion, hidden and indirect left
// recursion is made direct, duplicate rules are dropped, and rules the start
// cannot reach are removed. Rule order is part of every result.
//
// The stages read and edit the grammar through one editing frame (`Edit`):
// an append-only store of rules and an ordered list of handles into it, so a
// stage drops, reorders and adds rules without copying rule bodies.
//
// A plain reference normaliser (namespace `reference`) states the same
// computation on rule lists; with KESTRIX_VALIDATE_COMPILER_NORMALIZATION or
// KESTRIX_VALIDATE_COMPILER_TEMPLATES set to a true word, `normalize_grammar`
// runs it on a copy and stops when the two results differ.
//
// Grammars are untrusted input: every loop that input could make long is
// bounded, and a grammar whose normalisation would not converge, or would
// grow past kMaxNormalizedRules rules, fails with a CompilationResourceLimit
// ("resource limit exceeded: ...").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "kestrix/glr/analysis/normalize.h"

namespace kestrix::glr::analysis {

// Hands out a fresh nonterminal id on every call.
using FreshId = std::function<std::uint32_t()>;

// Bounds of the normaliser (all deterministic).
inline constexpr std::size_t kMaxNormalizedRules = std::size_t{1} << 19;
// Right-side symbols the normaliser may add beyond its input (bounds memory
// when long right sides multiply).
inline constexpr std::size_t kMaxNormalizedSymbols = std::size_t{1} << 22;
inline constexpr std::size_t kMaxNormalizerIterations = 1000;
inline constexpr std::size_t kMaxHiddenLeftRecursionPasses = 1000;
// Right-end inlines per run of the right-recursion stage (the stage reports
// "not finished" when it reaches this; the driver then iterates again).
inline constexpr std::size_t kMaxRightEndInlines = 200;

// The rule editing frame.
class Edit {
 public:
  explicit Edit(std::vector<Rule> rules);

  // Appends a rule to the store and returns its handle; `order` is left
  // alone. Throws CompilationResourceLimit when the frame would grow by more
  // than kMaxNormalizedRules rules or kMaxNormalizedSymbols symbols.
  std::size_t push(Rule rule);
  // The current grammar as a rule list; consumes the frame.
  std::vector<Rule> publish() &&;
  // Drops every A -> A from the order.
  void retain_non_reflexive_units();

  const std::vector<Rule>& store() const { return rules_; }
  const Rule& at(std::size_t handle) const { return rules_[handle]; }

  std::vector<std::size_t> order;

 private:
  std::vector<Rule> rules_;
  std::size_t limit_ = 0;
  std::size_t pushed_symbols_ = 0;
};

// A read-only view of a store, with or without an order.
class View {
 public:
  explicit View(const Edit& edit) : rules_(&edit.store()), order_(&edit.order) {}
  explicit View(const std::vector<Rule>& rules) : rules_(&rules), order_(nullptr) {}

  std::size_t size() const { return order_ ? order_->size() : rules_->size(); }
  std::size_t handle(std::size_t i) const { return order_ ? (*order_)[i] : i; }
  const Rule& operator[](std::size_t i) const { return (*rules_)[handle(i)]; }
  // The largest nonterminal id among the view's rules; 0 for none.
  std::uint32_t max_nt() const;

 private:
  const std::vector<Rule>* rules_;
  const std::vector<std::size_t>* order_;
};

// The nullable nonterminals of a view. Empty (no entries at all) when the
// view has no empty right side; lookups past the end read as not nullable.
struct Nullable {
  std::vector<bool> nullable;
  std::size_t count = 0;

  static Nullable compute(const View& view);
  bool contains(std::uint32_t id) const { return id < nullable.size() && nullable[id]; }
};

// Links each nonterminal to the nonterminals that can stand at the left (or
// right) end of its right sides once the nullable ones beyond them derive
// nothing. Self edges never count as indirect cycles.
struct FrameBoundaryGraph {
  std::vector<std::vector<std::uint32_t>> edges;
  bool edges_normalized = false;

  static FrameBoundaryGraph build(const View& view, const Nullable& nullable, bool from_right);
  bool has_indirect_cycle() const;
  // The first cycle through two or more nodes met by a depth-first search
  // from the smallest ids; its first node has an edge to its second.
  std::optional<std::vector<std::uint32_t>> first_indirect_cycle();
  // Sorts every successor list and drops repeats, once.
  void normalize();
};

// Replaces, in place, each rule of `head` whose right end (past nullable
// nonterminals) is `target` by one rule per production of `target`.
void inline_right_end(Edit& edit, std::uint32_t head, std::uint32_t target, const Nullable& nullable);
// A -> a A | b becomes A -> b | A' b, A' -> a | A' a with A' = fresh().
void resolve_direct_right_recursion(Edit& edit, const FreshId& fresh);
// Breaks right-end cycles (at most kMaxRightEndInlines inlines), then
// resolves direct right recursion. True when the cycle breaking finished.
bool right_recursion_stage(Edit& edit, const FreshId& fresh);
// The right-recursion stage on a plain rule list; true when the cycle
// breaking finished within its limit (also when there was nothing to do).
bool eliminate_right_recursion(std::vector<Rule>& rules, const FreshId& fresh);
// True when the left-end boundary graph has a cycle through two or more
// nonterminals (hidden behind nullable ones included).
bool has_indirect_left_recursion(const std::vector<Rule>& rules);

// Makes every left-recursive path direct or leave its component; true when
// the grammar changed.
bool eliminate_hidden_left_recursion(Edit& edit);
// Drops every rule that says the same as an earlier rule of its left side
// (after writing out single-production nonterminals, up to
// kMaxDedupExpansion symbols). Changes only the order.
void dedup_edit(Edit& edit);

// Removes the rules whose left side the start cannot reach.
void remove_unreachable_owned(std::vector<Rule>& rules, std::uint32_t start);
// The fixed-point driver without the reference validation.
void normalize_impl(std::vector<Rule>& rules, std::uint32_t start);
// The normaliser's entry (validation included).
void normalize_grammar(std::vector<Rule>& rules, std::uint32_t start);

// Replaces nonterminals that derive the same right sides by one
// representative (the start always represents its class). Returns a copy of
// the input when nothing merges.
std::vector<Rule> merge_identical_nonterminals(const std::vector<Rule>& rules, std::uint32_t start);

namespace reference {

// Whether the plain right-recursion elimination stopped at its pass limit.
enum class CycleBreaking : std::uint8_t { Finished, PassLimitReached };

std::vector<bool> compute_nullable(const std::vector<Rule>& rules, std::uint32_t bound);
// Hidden and indirect left recursion made direct on a plain list; true when
// the list changed.
bool eliminate_hidden_left_recursion(std::vector<Rule>& rules, const std::vector<bool>& nullable);
CycleBreaking eliminate_right_recursion_reference(std::vector<Rule>& rules, const FreshId& fresh);
void normalize_grammar(std::vector<Rule>& rules, std::uint32_t start);

}  // namespace reference

}  // namespace kestrix::glr::analysis
