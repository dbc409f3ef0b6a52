// Product components: state meaning of the four kinds, and the compile of
// group expressions into components.
//
// The batch compile deduplicates equal group expressions (Shared layers
// peeled) and compiles each unique one once, in parallel unless a local
// small product asks for the calling thread. A fixed sequence of byte sets
// stays a list instead of a DFA. Zero-minimum repeat traces, virtual bounded
// repeats and the shape-specific direct DFAs are later constructions; until
// they land they decline and the general road (plan plus driver) compiles
// the component, which gives the same language.
#include "kestrix/base/parallel_map.h"
#include "kestrix/lexer/assembly/product_component.h"

#include <deque>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/lexer/assembly/driver.h"
#include "kestrix/lexer/assembly/product_metadata.h"
#include "kestrix/lexer/compile/plan.h"
#include "kestrix/lexer/compile/single_expr.h"
#include "kestrix/lexer/limits.h"
#include "../compile/stopwatch.h"

namespace kestrix::lexer {
namespace {

const Expr& peel(const Expr& e) {
  const Expr* p = &e;
  while (const auto* sh = p->as<expr::Shared>()) p = &sh->node->expr;
  return *p;
}

bool collect_fixed_sequence(const Expr& expr, std::vector<U8Set>& sets) {
  const Expr& e = peel(expr);
  // Shared payloads can unfold to an exponentially long sequence: past the
  // NFA state budget the shape declines and the general road's budget stops it.
  if (sets.size() > kCompileNfaStateBudget) return false;
  if (const auto* s = e.as<expr::U8Seq>()) {
    if (s->bytes.size() > kCompileNfaStateBudget) return false;
    for (std::uint8_t b : s->bytes) sets.push_back(U8Set::from_byte(b));
    return true;
  }
  if (const auto* c = e.as<expr::U8Class>()) {
    sets.push_back(c->set);
    return true;
  }
  if (const auto* seq = e.as<expr::Seq>()) {
    for (const Expr& p : seq->items) {
      if (!collect_fixed_sequence(p, sets)) return false;
    }
    return true;
  }
  return e.kind() == Expr::Kind::Epsilon;
}

const DFA& component_dfa(const ProductComponent& c) {
  if (const DFA* d = c.dfa_ptr()) return *d;
  if (const auto* v = std::get_if<ProductComponent::VirtualRepeat>(&c.kind)) return *v->body;
  base::fail_internal_invariant("component has no DFA");
}

}  // namespace

std::size_t ProductTupleHash::operator()(const ProductTuple& t) const {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL;
  for (const auto& [c, s] : t) h = (h ^ ((std::uint64_t{c} << 32) | s)) * 0x100000001b3ULL + (h >> 29);
  return static_cast<std::size_t>(h);
}

const DFA* ProductComponent::dfa_ptr() const {
  if (const auto* d = std::get_if<Dfa>(&kind)) return d->dfa.get();
  if (const auto* z = std::get_if<ZeroMinRepeatSuffixDfa>(&kind)) return z->dfa.get();
  return nullptr;
}

std::optional<std::uint32_t> ProductComponent::dead_state() const {
  if (std::holds_alternative<FixedSequence>(kind)) return std::nullopt;
  const DFA& d = component_dfa(*this);
  for (std::uint32_t s = 0; s < d.num_states(); ++s) {
    const DFAState& st = d.states()[s];
    if (!st.finalizers.is_zero() || st.transitions.size() != 256) continue;
    bool self = true;
    for (const auto& [b, t] : st.transitions) self = self && t == s;
    if (self) return s;
  }
  return std::nullopt;
}

ProductComponent ProductComponent::fixed_sequence(std::vector<U8Set> byte_sets) {
  const std::size_t n = byte_sets.size();
  std::vector<bool> live(n + 1, false);
  live[n] = true;
  for (std::size_t i = n; i-- > 0;) live[i] = live[i + 1] && !byte_sets[i].is_empty();
  return ProductComponent{FixedSequence{std::make_shared<const std::vector<U8Set>>(std::move(byte_sets)),
                                        std::make_shared<const std::vector<bool>>(std::move(live))}};
}

std::shared_ptr<const DFA> ProductComponent::terminal_residual_dfa_arc() const {
  if (const auto* d = std::get_if<Dfa>(&kind)) return d->dfa;
  if (const auto* z = std::get_if<ZeroMinRepeatSuffixDfa>(&kind)) return z->dfa;
  if (std::holds_alternative<VirtualRepeat>(kind)) return nullptr;
  const auto& f = std::get<FixedSequence>(kind);
  const std::size_t n = f.byte_sets->size();
  DFA dfa(n + 1);
  dfa.ensure_group_capacity(1);
  U8Set all;
  for (std::size_t i = 0; i < n; ++i) {
    Transitions::Entries entries;
    for (std::uint8_t b : (*f.byte_sets)[i]) entries.emplace_back(b, static_cast<std::uint32_t>(i + 1));
    dfa.set_transitions_from_sorted_entries(static_cast<std::uint32_t>(i), std::move(entries));
    all |= (*f.byte_sets)[i];
  }
  dfa.set_group_u8set(0, all);
  mark_state_accepting(dfa, static_cast<std::uint32_t>(n));
  dfa.recompute_possible_futures();
  return std::make_shared<const DFA>(std::move(dfa));
}

std::pair<bool, bool> product_component_state_flags(const ProductComponent& c, std::uint32_t state) {
  if (const auto* f = std::get_if<ProductComponent::FixedSequence>(&c.kind)) {
    const std::size_t n = f->byte_sets->size();
    const bool live = state < n && state < f->live->size() && (*f->live)[state];
    return {state == n, live};
  }
  if (const auto* v = std::get_if<ProductComponent::VirtualRepeat>(&c.kind)) {
    const std::uint32_t b = static_cast<std::uint32_t>(v->body->num_states());
    if (b == 0) base::fail_internal_invariant("virtual repeat body has no states");
    const std::uint32_t count = state / b;
    return {count >= v->min && state % b == 0, count < v->max};
  }
  const DFA& d = *c.dfa_ptr();
  if (state >= d.num_states()) base::fail_internal_invariant("product component state is out of range");
  const DFAState& st = d.states()[state];
  return {st.finalizers.contains(0), st.possible_future_group_ids.contains(0)};
}

void count_bounded_repeat_base_uses(const Expr& expr, std::unordered_map<Expr, std::size_t>& counts) {
  const Expr& e = peel(expr);
  switch (e.kind()) {
    case Expr::Kind::Shared:
      base::fail_internal_invariant("unwrap_shared removes Shared");
    case Expr::Kind::Intersect:
      count_bounded_repeat_base_uses(*e.as<expr::Intersect>()->expr, counts);
      count_bounded_repeat_base_uses(*e.as<expr::Intersect>()->intersect, counts);
      return;
    case Expr::Kind::Exclude:
      count_bounded_repeat_base_uses(*e.as<expr::Exclude>()->expr, counts);
      count_bounded_repeat_base_uses(*e.as<expr::Exclude>()->exclude, counts);
      return;
    case Expr::Kind::Seq:
      for (const Expr& c : e.as<expr::Seq>()->items) count_bounded_repeat_base_uses(c, counts);
      return;
    case Expr::Kind::Choice:
      for (const Expr& c : e.as<expr::Choice>()->items) count_bounded_repeat_base_uses(c, counts);
      return;
    case Expr::Kind::Repeat: {
      const auto* r = e.as<expr::Repeat>();
      if (r->max) ++counts[peel(*r->expr)];
      count_bounded_repeat_base_uses(peel(*r->expr), counts);
      return;
    }
    default:
      return;
  }
}

DFA compile_product_component_materialized_dfa_with_options_and_cache(const Expr& expr, bool /*trace_components*/,
                                                                      const RepeatBaseCache* /*cache*/) {
  const bool timing = base::env_present("KESTRIX_PROFILE_TOKENIZER_TIMING");
  detail::Stopwatch clock(timing);
  const double direct_attempt_ms = clock.ms();
  detail::Stopwatch fallback(timing);
  DFA dfa = compile_with_plan_internal_options(build_exclusion_compile_plan_with_labels({expr}, std::nullopt), false,
                                               false)
                .dfa;
  if (timing) {
    base::DiagLine(base::diag_prefix::kProfile, "tokenizer")
        .kv("product_component_path path", "fallback")
        .kv("states", dfa.num_states())
        .kv("transitions", dfa.transition_count())
        .ms("direct_attempt_ms", direct_attempt_ms)
        .ms("fallback_ms", fallback.ms())
        .to_stderr();
  }
  return dfa;
}

ProductComponent compile_product_component_with_options(const Expr& expr, bool trace_components,
                                                        bool allow_fixed_sequence, const RepeatBaseCache* cache) {
  if (!trace_components && allow_fixed_sequence) {
    std::vector<U8Set> sets;
    if (collect_fixed_sequence(expr, sets)) return ProductComponent::fixed_sequence(std::move(sets));
  }
  if (const auto* d = expr.as<expr::Dfa>()) {
    if (d->dfa->num_groups() == 1 && !d->dfa->has_epsilon_transitions()) return ProductComponent{ProductComponent::Dfa{d->dfa}};
  }
  if (const auto* sh = expr.as<expr::Shared>()) {
    return compile_product_component_with_options(sh->node->expr, trace_components, allow_fixed_sequence, cache);
  }
  return ProductComponent{ProductComponent::Dfa{std::make_shared<const DFA>(
      compile_product_component_materialized_dfa_with_options_and_cache(expr, trace_components, cache))}};
}

CompiledProductComponents compile_product_components_profiled(const std::vector<Expr>& exprs, bool detail,
                                                              bool trace_components, bool local_small_product) {
  CompiledProductComponents out;
  std::unordered_map<Expr, std::size_t> index;
  std::vector<const Expr*> unique;
  std::vector<std::size_t> first_position;
  for (std::size_t i = 0; i < exprs.size(); ++i) {
    const Expr& p = peel(exprs[i]);
    auto [it, inserted] = index.try_emplace(p, unique.size());
    if (inserted) {
      unique.push_back(&p);
      first_position.push_back(i);
    }
    out.unique_index_by_group.push_back(it->second);
  }
  // Repeat bodies shared by several bounded repeats feed the virtual repeat
  // construction, which is not built yet; the cache therefore stays empty.
  const bool sequential = local_small_product && unique.size() <= 32;
  struct Compiled {
    ProductComponent component;
    double ms;
  };
  auto compiled = base::parallel_map(unique.size(), !sequential, [&](std::size_t u) {
    detail::Stopwatch clock(detail);
    ProductComponent c = compile_product_component_with_options(*unique[u], trace_components, true, nullptr);
    return Compiled{std::move(c), clock.ms()};
  });
  if (detail) {
    std::vector<std::size_t> uses(unique.size(), 0);
    for (std::size_t u : out.unique_index_by_group) ++uses[u];
    out.profiles.emplace();
    for (std::size_t u = 0; u < unique.size(); ++u) {
      ProductComponentCompileProfile p{first_position[u], uses[u], compiled[u].ms, 0, 0};
      const ProductComponent& c = compiled[u].component;
      if (const auto* f = std::get_if<ProductComponent::FixedSequence>(&c.kind)) {
        p.states = f->byte_sets->size() + 1;
        for (const U8Set& s : *f->byte_sets) p.transitions += s.count();
      } else {
        const DFA& d = component_dfa(c);
        p.states = d.num_states();
        p.transitions = static_cast<std::size_t>(d.transition_count());
      }
      out.profiles->push_back(p);
    }
  }
  for (std::size_t u : out.unique_index_by_group) out.components.push_back(compiled[u].component);
  out.cache_hits = exprs.size() - unique.size();
  return out;
}

bool product_component_has_finite_language(const ProductComponent& c) {
  if (std::holds_alternative<ProductComponent::FixedSequence>(c.kind)) return true;
  if (std::holds_alternative<ProductComponent::VirtualRepeat>(c.kind)) return false;
  const DFA& d = *c.dfa_ptr();
  auto live = [&](std::uint32_t s) {
    const DFAState& st = d.states()[s];
    return st.finalizers.contains(0) || st.possible_future_group_ids.contains(0);
  };
  if (d.num_states() == 0 || !live(0)) return true;
  std::vector<bool> marked(d.num_states(), false);
  std::vector<std::uint32_t> stack{0};
  marked[0] = true;
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    for (const auto& [b, t] : d.states()[s].transitions) {
      if (t < d.num_states() && !marked[t] && live(t)) {
        marked[t] = true;
        stack.push_back(t);
      }
    }
  }
  std::vector<std::uint32_t> indegree(d.num_states(), 0);
  std::size_t marked_count = 0;
  for (std::uint32_t s = 0; s < d.num_states(); ++s) {
    if (!marked[s]) continue;
    ++marked_count;
    for (const auto& [b, t] : d.states()[s].transitions) {
      if (t < d.num_states() && marked[t] && indegree[t] != UINT32_MAX) ++indegree[t];
    }
  }
  std::deque<std::uint32_t> queue;
  for (std::uint32_t s = 0; s < d.num_states(); ++s) {
    if (marked[s] && indegree[s] == 0) queue.push_back(s);
  }
  std::size_t removed = 0;
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    ++removed;
    for (const auto& [b, t] : d.states()[s].transitions) {
      if (t < d.num_states() && marked[t] && --indegree[t] == 0) queue.push_back(t);
    }
  }
  return removed == marked_count;
}

std::optional<DFA> product_component_mapping_dfa(const ProductComponent& c) {
  if (const DFA* d = c.dfa_ptr()) return *d;
  // Unrolling a virtual repeat belongs to the bounded-repeat construction.
  return std::nullopt;
}

}  // namespace kestrix::lexer
