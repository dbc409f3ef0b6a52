// Bounded-code envelopes, oracle byte classes and DFA language tests.
#include "kestrix/lexer/automata/lexer/virtual/bounded_code.h"

#include <algorithm>
#include <deque>
#include <map>
#include <string>

#include "kestrix/base/stop.h"
#include "kestrix/lexer/compile/repeat_shape.h"

namespace kestrix::lexer {

namespace {

const Expr& peel(const Expr& e) {
  const Expr* p = &e;
  while (const auto* s = p->as<expr::Shared>()) p = &s->node->expr;
  return *p;
}

struct Split {
  Expr body;
  std::uint64_t min = 0;
  std::optional<std::uint64_t> max;
  std::vector<std::uint8_t> prefix, suffix;
};

// The operands around the first repeat that `wanted` accepts, all others
// non-empty literals and no repeat after it; both literal sides non-empty.
template <class Wanted>
std::optional<Split> split_code(const Expr& expr, Wanted wanted) {
  std::vector<Expr> ops;
  flatten_sequence_operands(expr, ops);
  if (ops.empty()) return std::nullopt;
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < ops.size() && !at; ++i) {
    if (const auto* r = peel(ops[i]).as<expr::Repeat>(); r != nullptr && wanted(*r)) at = i;
  }
  if (!at) return std::nullopt;
  const auto* repeat = peel(ops[*at]).as<expr::Repeat>();
  Split s{*repeat->expr, repeat->min, repeat->max, {}, {}};
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (i == *at) continue;
    const Expr& e = peel(ops[i]);
    if (i > *at && e.as<expr::Repeat>() != nullptr) return std::nullopt;
    const auto* lit = e.as<expr::U8Seq>();
    if (lit == nullptr || lit->bytes.empty()) return std::nullopt;
    auto& side = i < *at ? s.prefix : s.suffix;
    side.insert(side.end(), lit->bytes.begin(), lit->bytes.end());
  }
  if (s.prefix.empty() || s.suffix.empty()) return std::nullopt;
  return s;
}

}  // namespace

void flatten_sequence_operands(const Expr& expr, std::vector<Expr>& out) {
  const Expr& e = peel(expr);
  if (const auto* seq = e.as<expr::Seq>()) {
    for (const Expr& item : seq->items) flatten_sequence_operands(item, out);
    return;
  }
  out.push_back(e);
}

void flatten_intersection_operands(const Expr& expr, std::vector<Expr>& out) {
  const Expr& e = peel(expr);
  if (const auto* x = e.as<expr::Intersect>()) {
    flatten_intersection_operands(*x->expr, out);
    flatten_intersection_operands(*x->intersect, out);
    return;
  }
  out.push_back(e);
}

std::optional<BoundedCodeEnvelope> bounded_code_envelope(const Expr& expr) {
  auto s = split_code(expr, [](const expr::Repeat& r) { return r.max.has_value(); });
  if (!s || *s->max < s->min) return std::nullopt;
  return BoundedCodeEnvelope{std::move(s->body), std::move(s->prefix), s->min, *s->max, std::move(s->suffix)};
}

std::optional<UnboundedCodeEnvelope> unbounded_code_envelope(const Expr& expr) {
  auto s = split_code(expr, [](const expr::Repeat& r) { return r.min == 0 && !r.max.has_value(); });
  if (!s) return std::nullopt;
  return UnboundedCodeEnvelope{std::move(s->body), std::move(s->prefix), std::move(s->suffix)};
}

bool expression_may_support_bounded_code_liveness_oracle(const Expr& expr) {
  std::vector<Expr> ops;
  flatten_intersection_operands(expr, ops);
  if (ops.size() < 2) return false;
  std::optional<BoundedCodeEnvelope> env;
  std::vector<Expr> others;
  for (const Expr& op : ops) {
    auto e = bounded_code_envelope(op);
    if (e && !env) {
      env = std::move(e);
    } else if (e && e->prefix == env->prefix && e->body == env->body && e->suffix == env->suffix) {
      env->min = std::max(env->min, e->min);
      env->max = std::min(env->max, e->max);
    } else {
      others.push_back(op);
    }
  }
  if (!env || env->max == std::numeric_limits<std::uint64_t>::max() || others.empty()) return false;
  Expr folded = others.front();
  for (std::size_t i = 1; i < others.size(); ++i) folded = Expr::intersect(std::move(folded), others[i]);
  return !expression_contains_large_bounded_repeat(folded) && !expression_contains_large_bounded_repeat(env->body);
}

ByteClasses dfa_global_byte_classes(const std::vector<DFAState>& states) {
  std::map<std::vector<std::pair<std::uint32_t, std::uint32_t>>, std::vector<std::uint8_t>> by_column;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> columns(256);
  for (std::uint32_t s = 0; s < states.size(); ++s) {
    for (const auto& [b, t] : states[s].transitions.entries) columns[b].emplace_back(s, t);
  }
  for (unsigned b = 0; b < 256; ++b) by_column[columns[b]].push_back(static_cast<std::uint8_t>(b));
  ByteClasses out;
  for (auto& [col, bytes] : by_column) out.push_back(std::move(bytes));
  std::sort(out.begin(), out.end());
  return out;
}

ByteClasses bounded_code_byte_classes(const DFA& pattern, const DFA& body, const std::vector<std::uint8_t>& prefix,
                                      const std::vector<std::uint8_t>& suffix) {
  const auto class_of = [](const ByteClasses& classes) {
    std::vector<std::uint32_t> out(256);
    for (std::uint32_t i = 0; i < classes.size(); ++i) {
      for (std::uint8_t b : classes[i]) out[b] = i;
    }
    return out;
  };
  const auto p = class_of(dfa_global_byte_classes(pattern.states()));
  const auto q = class_of(dfa_global_byte_classes(body.states()));
  std::vector<bool> literal(256, false);
  for (std::uint8_t b : prefix) literal[b] = true;
  for (std::uint8_t b : suffix) literal[b] = true;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint8_t>> groups;
  ByteClasses out;
  for (unsigned b = 0; b < 256; ++b) {
    if (literal[b]) {
      out.push_back({static_cast<std::uint8_t>(b)});
    } else {
      groups[{p[b], q[b]}].push_back(static_cast<std::uint8_t>(b));
    }
  }
  for (auto& [k, bytes] : groups) out.push_back(std::move(bytes));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<bool> exact_productive_states(const DFA& dfa) { return productive_dfa_states(dfa); }

bool dfa_language_is_finite(const std::vector<DFAState>& states) {
  const std::size_t n = states.size();
  if (n == 0) return true;
  const auto live = [&](std::uint32_t s) {
    return s < n && (!states[s].finalizers.is_zero() || !states[s].possible_future_group_ids.is_zero());
  };
  if (!live(0)) return true;
  std::vector<bool> marked(n, false);
  std::vector<std::uint32_t> stack{0};
  marked[0] = true;
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    for (const auto& [b, t] : states[s].transitions.entries) {
      if (live(t) && !marked[t]) {
        marked[t] = true;
        stack.push_back(t);
      }
    }
  }
  std::vector<std::uint32_t> incoming(n, 0);
  for (std::uint32_t s = 0; s < n; ++s) {
    if (!marked[s]) continue;
    for (const auto& [b, t] : states[s].transitions.entries) {
      if (live(t) && marked[t]) ++incoming[t];
    }
  }
  std::vector<std::uint32_t> ready;
  std::size_t remaining = 0;
  for (std::uint32_t s = 0; s < n; ++s) {
    if (!marked[s]) continue;
    ++remaining;
    if (incoming[s] == 0) ready.push_back(s);
  }
  while (!ready.empty()) {
    const std::uint32_t s = ready.back();
    ready.pop_back();
    --remaining;
    for (const auto& [b, t] : states[s].transitions.entries) {
      if (live(t) && marked[t] && --incoming[t] == 0) ready.push_back(t);
    }
  }
  return remaining == 0;
}

bool dfa_language_is_prefix_free(const std::vector<DFAState>& states, const std::vector<bool>& productive) {
  for (const DFAState& st : states) {
    if (st.finalizers.is_zero()) continue;
    for (const auto& [b, t] : st.transitions.entries) {
      if (t >= productive.size()) {
        base::stop("index out of bounds: the len is " + std::to_string(productive.size()) + " but the index is " +
                   std::to_string(t));
      }
      if (productive[t]) return false;
    }
  }
  return true;
}

DFA canonicalize_bounded_code_oracle_dfa(DFA dfa) {
  DFA min = dfa.minimize_with_state_mapping().first;
  const std::size_t n = min.num_states();
  if (n <= 1) return min;
  constexpr std::uint32_t kUnset = 0xFFFFFFFFu;
  std::vector<std::uint32_t> number(n, kUnset);
  std::uint32_t next = 0;
  std::deque<std::uint32_t> queue{0};
  number[0] = next++;
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    for (const auto& [b, t] : min.states()[s].transitions.entries) {
      if (t < n && number[t] == kUnset) {
        number[t] = next++;
        queue.push_back(t);
      }
    }
  }
  for (std::uint32_t s = 0; s < n; ++s) {
    if (number[s] == kUnset) number[s] = next++;
  }
  DFA out(n);
  out.ensure_group_capacity(min.num_groups());
  for (std::size_t g = 0; g < min.num_groups(); ++g) out.set_group_u8set(g, min.group_id_to_u8set()[g]);
  for (std::uint32_t s = 0; s < n; ++s) {
    const DFAState& old = min.states()[s];
    Transitions::Entries entries;
    for (const auto& [b, t] : old.transitions.entries) entries.emplace_back(b, number[t]);
    out.set_transitions_from_sorted_entries(number[s], std::move(entries));
    out.overwrite_state_metadata(number[s], old.finalizers, BitSet(min.num_groups()));
  }
  out.recompute_possible_futures();
  return out;
}

}  // namespace kestrix::lexer
