// Single-expression DFA compile: one expression without top-level group
// operations to a one-group lexer DFA, through a lexer NFA.
//
// The NFA is Thompson-style with two twists: the deterministic literal
// prefix of every item goes into a shared trie first (literal-heavy inputs
// start already deterministic), and bounded repeats are laid out in
// power-of-two blocks with memoised sub-automata, so 0..n copies cost
// O(log n) distinct blocks whose sizes still sum to O(n) states.
//
// Cost and limits: every NFA state is charged against a state budget, so a
// terminal such as a{0,1000000} stops with the resource-limit error in
// milliseconds instead of building millions of states; subset construction
// then has its own work budget. `Dfa` leaves are embedded by their group-0
// language, epsilon edges kept, because a leaf may come from a product whose
// other groups are not part of its language.
//
// The shape-specific direct constructions are tried by a later layer; until
// then every expression takes the NFA road.
#include "kestrix/lexer/compile/single_expr.h"

#include <bit>
#include <unordered_map>
#include <unordered_map>

#include <fmt/format.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/lexer/limits.h"
#include "stopwatch.h"

namespace kestrix::lexer {
namespace {

std::uint32_t new_state(NFA& nfa) {
  const std::uint64_t budget = base::env_u64("KESTRIX_LEXER_NFA_STATE_BUDGET", kCompileNfaStateBudget);
  if (nfa.states.size() >= budget) {
    base::fail_compilation_resource_limit(
        fmt::format("terminal expression NFA exceeded its budget of {} states", budget));
  }
  nfa.states.emplace_back();
  return static_cast<std::uint32_t>(nfa.states.size() - 1);
}

// Edges are charged too: choices of shared epsilon payloads add edges
// without states. The count lives per thread and per NFA under
// construction; a builder never interleaves two NFAs on one thread.
struct EdgeCount {
  const NFA* nfa = nullptr;
  std::size_t states_seen = 0;
  std::uint64_t edges = 0;
};
thread_local EdgeCount tl_edges;

void charge_edge(const NFA& nfa) {
  if (tl_edges.nfa != &nfa || nfa.states.size() < tl_edges.states_seen) tl_edges = EdgeCount{&nfa, 0, 0};
  tl_edges.states_seen = nfa.states.size();
  const std::uint64_t budget = 4 * base::env_u64("KESTRIX_LEXER_NFA_STATE_BUDGET", kCompileNfaStateBudget);
  if (++tl_edges.edges > budget) {
    base::fail_compilation_resource_limit(fmt::format("terminal expression NFA exceeded its budget of {} edges", budget));
  }
}

void add_epsilon(NFA& nfa, std::uint32_t from, std::uint32_t to) {
  charge_edge(nfa);
  nfa.states[from].epsilon_targets.push_back(to);
}

void add_byte_edge(NFA& nfa, std::uint32_t from, const U8Set& set, std::uint32_t to) {
  charge_edge(nfa);
  nfa.states[from].transitions.emplace_back(set, to);
}

std::uint64_t top_power(std::uint64_t n) { return std::bit_floor(n); }

struct AtomHash {
  std::size_t operator()(const std::pair<std::uint32_t, DeterministicPrefixAtom>& k) const {
    std::uint64_t h = k.first * 0x9E3779B97F4A7C15ULL;
    if (const auto* b = std::get_if<std::uint8_t>(&k.second.atom)) {
      h ^= *b + 1;
    } else {
      h ^= std::get<U8Set>(k.second.atom).hash() * 31 + 7;
    }
    return static_cast<std::size_t>(h);
  }
};

}  // namespace

namespace deterministic_prefix {
Expr collect(const Expr& expr, std::vector<DeterministicPrefixAtom>& atoms) {
  // A literal prefix unfolded from shared payloads can be exponentially long;
  // every atom becomes a trie state, so the state budget bounds it here too.
  const std::uint64_t budget = base::env_u64("KESTRIX_LEXER_NFA_STATE_BUDGET", kCompileNfaStateBudget);
  auto check = [&](std::size_t more) {
    if (atoms.size() + more > budget) {
      base::fail_compilation_resource_limit(
          fmt::format("terminal expression NFA exceeded its budget of {} states", budget));
    }
  };
  check(0);
  const Expr* e = &expr;
  while (const auto* sh = e->as<expr::Shared>()) e = &sh->node->expr;
  if (const auto* s = e->as<expr::U8Seq>()) {
    check(s->bytes.size());
    for (std::uint8_t b : s->bytes) atoms.push_back({b});
    return Expr::epsilon();
  }
  if (const auto* c = e->as<expr::U8Class>()) {
    atoms.push_back({c->set});
    return Expr::epsilon();
  }
  if (const auto* seq = e->as<expr::Seq>()) {
    for (std::size_t k = 0; k < seq->items.size(); ++k) {
      Expr rest = collect(seq->items[k], atoms);
      if (rest.kind() == Expr::Kind::Epsilon) continue;
      if (k + 1 == seq->items.size()) return rest;
      std::vector<Expr> items;
      items.push_back(std::move(rest));
      for (std::size_t j = k + 1; j < seq->items.size(); ++j) items.push_back(seq->items[j]);
      return Expr::seq(std::move(items));
    }
    return Expr::epsilon();
  }
  return *e;
}
}  // namespace deterministic_prefix

void append_prefix_shared_expressions(NFA& nfa, const std::vector<std::pair<std::uint32_t, Expr>>& items) {
  std::unordered_map<std::pair<std::uint32_t, DeterministicPrefixAtom>, std::uint32_t, AtomHash> trie;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> finals;
  std::vector<std::tuple<std::uint32_t, std::uint32_t, Expr>> pending;
  for (const auto& [g, e] : items) {
    std::vector<DeterministicPrefixAtom> atoms;
    Expr rest = deterministic_prefix::collect(e, atoms);
    std::uint32_t s = 0;
    for (const DeterministicPrefixAtom& a : atoms) {
      auto key = std::make_pair(s, a);
      if (auto it = trie.find(key); it != trie.end()) {
        s = it->second;
        continue;
      }
      const std::uint32_t t = new_state(nfa);
      if (const auto* b = std::get_if<std::uint8_t>(&a.atom)) {
        add_byte_edge(nfa, s, U8Set::from_byte(*b), t);
      } else {
        add_byte_edge(nfa, s, std::get<U8Set>(a.atom), t);
      }
      trie.emplace(std::move(key), t);
      s = t;
    }
    if (rest.kind() == Expr::Kind::Epsilon) {
      finals.emplace_back(s, g);
    } else {
      pending.emplace_back(s, g, std::move(rest));
    }
  }
  for (const auto& [s, g] : finals) nfa.states[s].finalizers.insert(g);
  for (const auto& [s, g, rest] : pending) {
    const std::uint32_t t = new_state(nfa);
    append_compiled_expr(rest, nfa, s, t);
    nfa.states[t].finalizers.insert(g);
  }
}

void append_dfa_expr(const DFA& dfa, NFA& nfa, std::uint32_t from, std::uint32_t to) {
  if (dfa.num_states() == 0) base::fail_internal_invariant("embedded lexer DFA has no start state");
  const std::uint32_t base_id = static_cast<std::uint32_t>(nfa.states.size());
  for (std::size_t i = 0; i < dfa.num_states(); ++i) new_state(nfa);
  add_epsilon(nfa, from, base_id);
  for (std::uint32_t i = 0; i < dfa.num_states(); ++i) {
    const DFAState& st = dfa.states()[i];
    for (const auto& [byte, target] : st.transitions) {
      if (target >= dfa.num_states()) base::fail_internal_invariant("embedded lexer DFA target is out of range");
      add_byte_edge(nfa, base_id + i, U8Set::from_byte(byte), base_id + target);
    }
    for (std::uint32_t t : st.epsilon_targets) {
      if (t < dfa.num_states()) add_epsilon(nfa, base_id + i, base_id + t);
    }
    if (st.finalizers.contains(0)) add_epsilon(nfa, base_id + i, to);
  }
}

std::uint32_t RepeatCompiler::compile_power(std::uint64_t count, std::uint32_t target) {
  const auto key = std::make_pair(count, target);
  if (auto it = power_cache_.find(key); it != power_cache_.end()) return it->second;
  std::uint32_t entry;
  if (count <= 1) {
    entry = new_state(nfa_);
    append_compiled_expr(body_, nfa_, entry, target);
  } else {
    const std::uint32_t p = compile_power(count / 2, target);
    entry = compile_power(count / 2, p);
  }
  power_cache_.emplace(key, entry);
  return entry;
}

std::uint32_t RepeatCompiler::compile_exact(std::uint64_t count, std::uint32_t target) {
  if (count == 0) return target;
  const std::uint64_t top = top_power(count);
  const std::uint32_t r = compile_exact(count - top, target);
  return compile_power(top, r);
}

std::uint32_t RepeatCompiler::compile_upto(std::uint64_t count, std::uint32_t target) {
  if (count == 0) return target;
  const auto key = std::make_pair(count, target);
  if (auto it = upto_cache_.find(key); it != upto_cache_.end()) return it->second;
  const std::uint32_t s = new_state(nfa_);
  const std::uint64_t e = top_power(count);
  const std::uint32_t lower = compile_upto(e - 1, target);
  add_epsilon(nfa_, s, lower);
  const std::uint32_t rest = compile_upto(count - e, target);
  const std::uint32_t block = compile_power(e, rest);
  add_epsilon(nfa_, s, block);
  upto_cache_.emplace(key, s);
  return s;
}

void append_compiled_expr(const Expr& e, NFA& nfa, std::uint32_t from, std::uint32_t to) {
  switch (e.kind()) {
    case Expr::Kind::U8Seq: {
      const auto& bytes = e.as<expr::U8Seq>()->bytes;
      if (bytes.empty()) {
        add_epsilon(nfa, from, to);
        return;
      }
      std::uint32_t cur = from;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint32_t next = i + 1 == bytes.size() ? to : new_state(nfa);
        add_byte_edge(nfa, cur, U8Set::from_byte(bytes[i]), next);
        cur = next;
      }
      return;
    }
    case Expr::Kind::U8Class:
      add_byte_edge(nfa, from, e.as<expr::U8Class>()->set, to);
      return;
    case Expr::Kind::Dfa:
      append_dfa_expr(*e.as<expr::Dfa>()->dfa, nfa, from, to);
      return;
    case Expr::Kind::Seq: {
      const auto& items = e.as<expr::Seq>()->items;
      if (items.empty()) {
        add_epsilon(nfa, from, to);
        return;
      }
      std::uint32_t cur = from;
      for (std::size_t i = 0; i < items.size(); ++i) {
        const std::uint32_t next = i + 1 == items.size() ? to : new_state(nfa);
        append_compiled_expr(items[i], nfa, cur, next);
        cur = next;
      }
      return;
    }
    case Expr::Kind::Choice: {
      // The empty choice matches nothing: it adds no path from `from` to `to`
      // (an empty sequence, by contrast, is the empty string).
      const auto& items = e.as<expr::Choice>()->items;
      for (const Expr& c : items) append_compiled_expr(c, nfa, from, to);
      return;
    }
    case Expr::Kind::Shared:
      append_compiled_expr(e.as<expr::Shared>()->node->expr, nfa, from, to);
      return;
    case Expr::Kind::Epsilon:
      add_epsilon(nfa, from, to);
      return;
    case Expr::Kind::Intersect:
      base::fail_internal_invariant("nested Expr::Intersect must be lowered before NFA compilation");
    case Expr::Kind::Exclude:
      base::fail_internal_invariant("nested Expr::Exclude must be lowered before NFA compilation");
    case Expr::Kind::Repeat: {
      const auto* r = e.as<expr::Repeat>();
      const Expr& body = *r->expr;
      if (r->max) {
        const std::uint64_t max = *r->max;
        if (max < r->min) return;
        // The chained base-DFA construction for max >= 32 is a later layer;
        // the block expansion below is always correct.
        RepeatCompiler rc(body, nfa);
        const std::uint32_t u = rc.compile_upto(max - r->min, to);
        const std::uint32_t x = rc.compile_exact(r->min, u);
        add_epsilon(nfa, from, x);
        return;
      }
      std::uint32_t h;
      if (r->min > 0) {
        std::uint32_t cur = from;
        for (std::uint64_t i = 0; i < r->min; ++i) {
          const std::uint32_t next = new_state(nfa);
          append_compiled_expr(body, nfa, cur, next);
          cur = next;
        }
        h = cur;
      } else {
        h = new_state(nfa);
        add_epsilon(nfa, from, h);
      }
      add_epsilon(nfa, h, to);
      const std::uint32_t t = new_state(nfa);
      append_compiled_expr(body, nfa, h, t);
      add_epsilon(nfa, t, h);
      if (expr_accepts_empty(body)) add_epsilon(nfa, t, to);
      return;
    }
  }
}

DFA compile_expr_to_dfa(const Expr& expr) {
  NFA nfa;
  nfa.states = build_states(1);
  append_prefix_shared_expressions(nfa, {{0, expr}});
  nfa.condense_epsilon_sccs();
  return nfa.to_minimized_dfa();
}

DFA compile_single_expr_dfa(const Expr& expr) {
  const bool profile = base::env_present("KESTRIX_PROFILE_TOKENIZER_TIMING");
  detail::Stopwatch total(profile);
  const double direct_attempt_ms = total.ms();
  NFA nfa;
  nfa.states = build_states(1);
  detail::Stopwatch nfa_clock(profile);
  append_prefix_shared_expressions(nfa, {{0, expr}});
  const double nfa_ms = nfa_clock.ms();
  detail::Stopwatch condense_clock(profile);
  nfa.condense_epsilon_sccs();
  const double condense_ms = condense_clock.ms();
  detail::Stopwatch det_clock(profile);
  DFA dfa = nfa.to_minimized_dfa();
  if (profile) {
    base::DiagLine(base::diag_prefix::kProfile, "tokenizer")
        .kv("single_expr_path path", "nfa_dfa")
        .kv("states", dfa.num_states())
        .kv("transitions", dfa.transition_count())
        .ms("direct_attempt_ms", direct_attempt_ms)
        .ms("nfa_ms", nfa_ms)
        .ms("condense_ms", condense_ms)
        .ms("determinize_ms", det_clock.ms())
        .to_stderr();
  }
  return dfa;
}

namespace {
using EmptyMemo = std::unordered_map<const SharedExpr*, bool>;
using SetMemo = std::unordered_map<const SharedExpr*, U8Set>;

bool accepts_empty(const Expr& e, EmptyMemo& memo) {
  switch (e.kind()) {
    case Expr::Kind::U8Seq:
      return e.as<expr::U8Seq>()->bytes.empty();
    case Expr::Kind::U8Class:
      return false;
    case Expr::Kind::Epsilon:
      return true;
    case Expr::Kind::Dfa: {
      const DFA& d = *e.as<expr::Dfa>()->dfa;
      return d.num_states() > 0 && !d.states()[0].finalizers.is_zero();
    }
    case Expr::Kind::Intersect: {
      const auto* x = e.as<expr::Intersect>();
      return accepts_empty(*x->expr, memo) && accepts_empty(*x->intersect, memo);
    }
    case Expr::Kind::Exclude: {
      const auto* x = e.as<expr::Exclude>();
      return accepts_empty(*x->expr, memo) && !accepts_empty(*x->exclude, memo);
    }
    case Expr::Kind::Seq:
      for (const Expr& c : e.as<expr::Seq>()->items) {
        if (!accepts_empty(c, memo)) return false;
      }
      return true;
    case Expr::Kind::Choice:
      for (const Expr& c : e.as<expr::Choice>()->items) {
        if (accepts_empty(c, memo)) return true;
      }
      return false;
    case Expr::Kind::Repeat:
      return e.as<expr::Repeat>()->min == 0;
    case Expr::Kind::Shared: {
      const SharedExpr* node = e.as<expr::Shared>()->node.get();
      if (auto it = memo.find(node); it != memo.end()) return it->second;
      const bool v = accepts_empty(node->expr, memo);
      memo.emplace(node, v);
      return v;
    }
  }
  return false;
}

U8Set u8set_of(const Expr& e, SetMemo& memo) {
  switch (e.kind()) {
    case Expr::Kind::U8Seq: {
      U8Set s;
      for (std::uint8_t b : e.as<expr::U8Seq>()->bytes) s.insert(b);
      return s;
    }
    case Expr::Kind::U8Class:
      return e.as<expr::U8Class>()->set;
    case Expr::Kind::Epsilon:
      return U8Set();
    case Expr::Kind::Dfa: {
      U8Set s;
      for (const DFAState& st : e.as<expr::Dfa>()->dfa->states()) {
        for (const auto& [b, t] : st.transitions) s.insert(b);
      }
      return s;
    }
    case Expr::Kind::Seq: {
      U8Set s;
      for (const Expr& c : e.as<expr::Seq>()->items) s |= u8set_of(c, memo);
      return s;
    }
    case Expr::Kind::Choice: {
      U8Set s;
      for (const Expr& c : e.as<expr::Choice>()->items) s |= u8set_of(c, memo);
      return s;
    }
    case Expr::Kind::Intersect: {
      const auto* x = e.as<expr::Intersect>();
      return u8set_of(*x->expr, memo) & u8set_of(*x->intersect, memo);
    }
    case Expr::Kind::Exclude:
      return u8set_of(*e.as<expr::Exclude>()->expr, memo);
    case Expr::Kind::Repeat:
      return u8set_of(*e.as<expr::Repeat>()->expr, memo);
    case Expr::Kind::Shared: {
      const SharedExpr* node = e.as<expr::Shared>()->node.get();
      if (auto it = memo.find(node); it != memo.end()) return it->second;
      const U8Set v = u8set_of(node->expr, memo);
      memo.emplace(node, v);
      return v;
    }
  }
  return U8Set();
}

}  // namespace

bool expr_accepts_empty(const Expr& e) {
  EmptyMemo memo;
  return accepts_empty(e, memo);
}

U8Set expr_u8set(const Expr& e) {
  SetMemo memo;
  return u8set_of(e, memo);
}

}  // namespace kestrix::lexer
