// Boolean operations on regular byte languages over complete byte-class DFAs.
//
// What it computes: a complete automaton for the group-0 language of a lexer
// DFA (a subset construction over epsilon closures, so embedded components
// with epsilon edges work too), complement (flip the accepting flags: only
// sound because every state has a target on every byte), intersection and
// union (the reachable part of the product), emptiness, the subset test (a
// product search that stops at the first counterexample) and minimisation.
//
// When it applies: questions that need "not" over byte strings, such as the
// partition languages "this rule and not any earlier rule".
//
// What it costs: a product has at most |a| x |b| states with one row of
// merged classes each; the caller's budget is charged one unit per cell
// built or visited and one per 64 bytes scanned while merging classes, and
// running out is an error value, never an unbounded product. Minimisation is
// Moore refinement, at most n rounds of n x classes work on an automaton the
// budget has already bounded.
//
// What is tricky: classes of two automata are merged by first occurrence in
// byte order, so class numbering (and with it state numbering and every saved
// byte downstream) is a pure function of the inputs. Lexer DFAs are partial:
// a missing transition goes to the dead state, which the subset construction
// represents as the empty subset.
#include "kestrix/lexer/automata/lexer/regex_algebra.h"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/base/stop.h"
#include "kestrix/lexer/automata/lexer/regex.h"
#include "kestrix/lexer/automata/lexer/intersection.h"
#include "kestrix/lexer/automata/lexer/nfa.h"
#include "kestrix/lexer/limits.h"

namespace kestrix::lexer {
namespace {

std::string budget_message(const AlgebraBudget& budget) {
  return fmt::format("regex work limit of {} exceeded", budget.limit);
}

// Merged classes of two class maps: bytes with the same pair of classes share
// a class, numbered by first occurrence in byte order.
struct MergedClasses {
  std::array<std::uint8_t, 256> byte_to_class{};
  std::uint32_t class_count = 0;
  // Per merged class, the class in a and in b.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
};

MergedClasses merge_classes(const ByteClassDfa& a, const ByteClassDfa& b) {
  MergedClasses m;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> seen;
  for (int byte = 0; byte < 256; ++byte) {
    const std::pair<std::uint32_t, std::uint32_t> key{a.byte_to_class[byte], b.byte_to_class[byte]};
    auto [it, inserted] = seen.emplace(key, m.class_count);
    if (inserted) {
      m.pairs.push_back(key);
      ++m.class_count;
    }
    m.byte_to_class[byte] = static_cast<std::uint8_t>(it->second);
  }
  return m;
}

// The reachable product; `accept` combines the two accepting flags.
template <class Accept>
base::Result<ByteClassDfa> product(const ByteClassDfa& a, const ByteClassDfa& b, AlgebraBudget& budget,
                                   Accept accept) {
  if (a.num_states() == 0 || b.num_states() == 0) base::fail_internal_invariant("regex algebra: automaton without states");
  if (!budget.charge(4)) return base::err(budget_message(budget));
  const MergedClasses m = merge_classes(a, b);
  ByteClassDfa out;
  out.byte_to_class = m.byte_to_class;
  out.class_count = m.class_count;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> ids;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> queue;
  ids.emplace(std::pair<std::uint32_t, std::uint32_t>{0, 0}, 0);
  queue.emplace_back(0, 0);
  for (std::size_t head = 0; head < queue.size(); ++head) {
    if (!budget.charge(m.class_count)) return base::err(budget_message(budget));
    const auto [sa, sb] = queue[head];
    out.accepting.push_back(accept(a.accepting[sa] != 0, b.accepting[sb] != 0) ? 1 : 0);
    for (const auto& [ca, cb] : m.pairs) {
      const std::pair<std::uint32_t, std::uint32_t> next{a.transitions[std::size_t{sa} * a.class_count + ca],
                                                          b.transitions[std::size_t{sb} * b.class_count + cb]};
      auto [it, inserted] = ids.emplace(next, static_cast<std::uint32_t>(queue.size()));
      if (inserted) queue.push_back(next);
      out.transitions.push_back(it->second);
    }
  }
  return out;
}

// Rewrites the dot-all group "(?s:" as a plain group: in this dialect "."
// already matches every byte (or every encoded scalar). Any other "(?" group
// other than "(?:" is refused by the dialect's validation afterwards.
std::string strip_dot_all_groups(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      out += c;
      out += p[++i];
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      // A ']' right after '[' or '[^' is a literal member.
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    if (c == '(' && p.substr(i, 4) == "(?s:") {
      out += "(?:";
      i += 3;
      continue;
    }
    out += c;
  }
  return out;
}

base::Result<ByteClassDfa> compile_term(const RegexTerm& term, bool utf8, AlgebraBudget& budget, std::size_t depth) {
  if (depth > kMaxRegexGroupDepth) {
    return base::err(fmt::format("regex term nesting exceeds {} levels", kMaxRegexGroupDepth));
  }
  switch (term.kind) {
    case RegexTerm::Kind::Pattern: {
      auto expr = parse_term_pattern(term.pattern, utf8);
      if (!expr.ok()) return base::err(expr.error());
      return expr_byte_dfa(expr.value(), budget);
    }
    case RegexTerm::Kind::And:
    case RegexTerm::Kind::Or: {
      const bool conj = term.kind == RegexTerm::Kind::And;
      ByteClassDfa acc = conj ? ByteClassDfa::everything() : ByteClassDfa::nothing();
      for (const RegexTerm& child : term.children) {
        auto c = compile_term(child, utf8, budget, depth + 1);
        if (!c.ok()) return c;
        auto next = conj ? intersect(acc, c.value(), budget) : unite(acc, c.value(), budget);
        if (!next.ok()) return next;
        acc = minimize_byte_dfa(next.value());
      }
      return acc;
    }
    case RegexTerm::Kind::Not: {
      if (term.children.size() != 1) return base::err("a negation term needs exactly one operand");
      auto c = compile_term(term.children.front(), utf8, budget, depth + 1);
      if (!c.ok()) return c;
      return complement(c.value());
    }
  }
  return base::err("unknown regex term kind");
}

}  // namespace

bool AlgebraBudget::charge(std::uint64_t n) {
  spent = n > UINT64_MAX - spent ? UINT64_MAX : spent + n;
  return spent <= limit;
}

bool ByteClassDfa::accepts(std::span<const std::uint8_t> bytes) const {
  if (accepting.empty()) return false;
  std::uint32_t s = 0;
  for (std::uint8_t b : bytes) s = next(s, b);
  return accepting[s] != 0;
}

bool ByteClassDfa::accepts(std::string_view bytes) const {
  return accepts(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

ByteClassDfa ByteClassDfa::nothing() {
  ByteClassDfa d;
  d.class_count = 1;
  d.transitions = {0};
  d.accepting = {0};
  return d;
}

ByteClassDfa ByteClassDfa::everything() {
  ByteClassDfa d = nothing();
  d.accepting = {1};
  return d;
}


namespace {

// Stores the byte classes in `out` and returns the smallest byte of each
// class, the byte the subset construction steps by.
std::vector<std::uint8_t> install_byte_classes(ByteClassDfa& out, const std::array<std::uint32_t, 256>& cls,
                                               std::uint32_t count) {
  out.class_count = count;
  std::vector<std::uint8_t> representative(count, 0);
  std::vector<bool> seen_class(count, false);
  for (int byte = 0; byte < 256; ++byte) {
    out.byte_to_class[byte] = static_cast<std::uint8_t>(cls[byte]);
    if (!seen_class[cls[byte]]) {
      seen_class[cls[byte]] = true;
      representative[cls[byte]] = static_cast<std::uint8_t>(byte);
    }
  }
  return representative;
}

}  // namespace

base::Result<ByteClassDfa> complete_byte_dfa(const DFA& dfa, std::uint32_t group, AlgebraBudget& budget) {
  const std::size_t n = dfa.num_states();
  if (n == 0) return ByteClassDfa::nothing();
  // Byte classes: bytes that every state sends to the same place.
  if (!budget.charge(n * 4 + 4)) return base::err(budget_message(budget));
  std::array<std::uint32_t, 256> cls{};
  std::uint32_t count = 1;
  for (std::size_t s = 0; s < n && count < 256; ++s) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> split;
    std::array<std::uint32_t, 256> next_cls{};
    for (int byte = 0; byte < 256; ++byte) {
      const std::uint32_t* t = dfa.states()[s].transitions.get(static_cast<std::uint8_t>(byte));
      const std::pair<std::uint32_t, std::uint32_t> key{cls[byte], t != nullptr ? *t : kDeadTarget};
      next_cls[byte] = split.emplace(key, static_cast<std::uint32_t>(split.size())).first->second;
    }
    cls = next_cls;
    count = static_cast<std::uint32_t>(split.size());
  }
  ByteClassDfa out;
  const std::vector<std::uint8_t> representative = install_byte_classes(out, cls, count);
  // Subset construction over epsilon closures; the empty subset is the dead state.
  std::map<std::vector<std::uint32_t>, std::uint32_t> ids;
  std::vector<std::vector<std::uint32_t>> queue;
  const std::uint32_t start_seed = 0;
  const StateList start = dfa.epsilon_closure(std::span<const std::uint32_t>(&start_seed, 1));
  queue.emplace_back(start.begin(), start.end());
  ids.emplace(queue.back(), 0);
  for (std::size_t head = 0; head < queue.size(); ++head) {
    if (!budget.charge(count + queue[head].size())) return base::err(budget_message(budget));
    const std::vector<std::uint32_t> subset = queue[head];
    bool accept = false;
    for (std::uint32_t s : subset) accept = accept || dfa.states()[s].finalizers.contains(group);
    out.accepting.push_back(accept ? 1 : 0);
    for (std::uint32_t c = 0; c < count; ++c) {
      const StateList next = dfa.step_all(subset, representative[c]);
      std::vector<std::uint32_t> key(next.begin(), next.end());
      auto [it, inserted] = ids.emplace(key, static_cast<std::uint32_t>(queue.size()));
      if (inserted) queue.push_back(std::move(key));
      out.transitions.push_back(it->second);
    }
  }
  return out;
}

base::Result<ByteClassDfa> nfa_byte_dfa(const NFA& nfa, AlgebraBudget& budget) {
  const std::size_t n = nfa.states.size();
  if (n == 0 || nfa.start >= n) return ByteClassDfa::nothing();
  // Byte classes: split by every label, so bytes of one class move every
  // state alike.
  std::array<std::uint32_t, 256> cls{};
  std::uint32_t count = 1;
  for (const NFAState& st : nfa.states) {
    if (!budget.charge(1 + st.transitions.size() * 4)) return base::err(budget_message(budget));
    for (const auto& [label, target] : st.transitions) {
      (void)target;
      // (old class, in label) -> new class, numbered by first occurrence.
      std::array<std::uint32_t, 512> split;
      split.fill(UINT32_MAX);
      std::uint32_t next = 0;
      for (int byte = 0; byte < 256; ++byte) {
        const std::size_t key = cls[byte] * 2 + (label.contains(static_cast<std::uint8_t>(byte)) ? 1 : 0);
        if (split[key] == UINT32_MAX) split[key] = next++;
        cls[byte] = split[key];
      }
      count = next;
    }
  }
  ByteClassDfa out;
  const std::vector<std::uint8_t> representative = install_byte_classes(out, cls, count);
  // Subset construction; subsets are epsilon-closed, sorted state lists and
  // the empty subset is the dead state.
  std::vector<std::uint32_t> mark(n, 0);
  std::uint32_t generation = 0;
  auto close = [&](std::vector<std::uint32_t> seeds) {
    ++generation;
    std::vector<std::uint32_t> members;
    while (!seeds.empty()) {
      const std::uint32_t s = seeds.back();
      seeds.pop_back();
      if (s >= n || mark[s] == generation) continue;
      mark[s] = generation;
      members.push_back(s);
      for (std::uint32_t t : nfa.states[s].epsilon_targets) seeds.push_back(t);
    }
    std::sort(members.begin(), members.end());
    return members;
  };
  std::map<std::vector<std::uint32_t>, std::uint32_t> ids;
  std::vector<std::vector<std::uint32_t>> queue{close({nfa.start})};
  ids.emplace(queue.back(), 0);
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::vector<std::uint32_t> subset = queue[head];
    std::uint64_t edges = 0;
    bool accept = false;
    for (std::uint32_t s : subset) {
      edges += nfa.states[s].transitions.size();
      accept = accept || !nfa.states[s].finalizers.empty();
    }
    if (!budget.charge(count + subset.size() + edges * count / 8)) return base::err(budget_message(budget));
    out.accepting.push_back(accept ? 1 : 0);
    for (std::uint32_t c = 0; c < count; ++c) {
      std::vector<std::uint32_t> seeds;
      for (std::uint32_t s : subset) {
        for (const auto& [label, target] : nfa.states[s].transitions) {
          if (label.contains(representative[c])) seeds.push_back(target);
        }
      }
      std::vector<std::uint32_t> next = close(std::move(seeds));
      auto [it, inserted] = ids.emplace(next, static_cast<std::uint32_t>(queue.size()));
      if (inserted) queue.push_back(std::move(next));
      out.transitions.push_back(it->second);
    }
  }
  return out;
}

base::Result<ByteClassDfa> expr_byte_dfa(const Expr& expr, AlgebraBudget& budget) {
  auto nfa = base::catch_compilation_resource_limit([&] { return expr_to_nfa(expr); });
  if (!nfa.ok()) return base::err(nfa.error());
  auto complete = nfa_byte_dfa(nfa.value(), budget);
  if (!complete.ok()) return complete;
  return minimize_byte_dfa(complete.value());
}

ByteClassDfa complement(const ByteClassDfa& a) {
  ByteClassDfa out = a;
  for (auto& flag : out.accepting) flag = flag != 0 ? 0 : 1;
  return out;
}

base::Result<ByteClassDfa> intersect(const ByteClassDfa& a, const ByteClassDfa& b, AlgebraBudget& budget) {
  return product(a, b, budget, [](bool x, bool y) { return x && y; });
}

base::Result<ByteClassDfa> unite(const ByteClassDfa& a, const ByteClassDfa& b, AlgebraBudget& budget) {
  return product(a, b, budget, [](bool x, bool y) { return x || y; });
}

bool is_empty_language(const ByteClassDfa& a) {
  const std::size_t n = a.num_states();
  if (n == 0) return true;
  std::vector<bool> seen(n, false);
  std::vector<std::uint32_t> stack{0};
  seen[0] = true;
  while (!stack.empty()) {
    const std::uint32_t s = stack.back();
    stack.pop_back();
    if (a.accepting[s] != 0) return false;
    for (std::uint32_t c = 0; c < a.class_count; ++c) {
      const std::uint32_t t = a.transitions[std::size_t{s} * a.class_count + c];
      if (t < n && !seen[t]) {
        seen[t] = true;
        stack.push_back(t);
      }
    }
  }
  return true;
}

base::Result<bool> is_subset_language(const ByteClassDfa& a, const ByteClassDfa& b, AlgebraBudget& budget) {
  if (a.num_states() == 0) return true;
  if (b.num_states() == 0) return is_empty_language(a);
  const MergedClasses m = merge_classes(a, b);
  std::map<std::pair<std::uint32_t, std::uint32_t>, bool> seen;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{0, 0}};
  seen.emplace(stack.back(), true);
  while (!stack.empty()) {
    if (!budget.charge(m.class_count)) return base::err(budget_message(budget));
    const auto [sa, sb] = stack.back();
    stack.pop_back();
    if (a.accepting[sa] != 0 && b.accepting[sb] == 0) return false;
    for (const auto& [ca, cb] : m.pairs) {
      const std::pair<std::uint32_t, std::uint32_t> next{a.transitions[std::size_t{sa} * a.class_count + ca],
                                                          b.transitions[std::size_t{sb} * b.class_count + cb]};
      if (seen.emplace(next, true).second) stack.push_back(next);
    }
  }
  return true;
}

ByteClassDfa minimize_byte_dfa(const ByteClassDfa& a) {
  const std::size_t n = a.num_states();
  if (n == 0) return ByteClassDfa::nothing();
  const std::uint32_t k = a.class_count;
  // Reachable states first: unreachable ones would otherwise survive as blocks.
  std::vector<std::uint32_t> order{0};
  std::vector<bool> reach(n, false);
  reach[0] = true;
  for (std::size_t head = 0; head < order.size(); ++head) {
    for (std::uint32_t c = 0; c < k; ++c) {
      const std::uint32_t t = a.transitions[std::size_t{order[head]} * k + c];
      if (!reach[t]) {
        reach[t] = true;
        order.push_back(t);
      }
    }
  }
  // Moore refinement over the reachable states.
  std::vector<std::uint32_t> block(n, 0);
  for (std::uint32_t s : order) block[s] = a.accepting[s] != 0 ? 1 : 0;
  std::size_t blocks = 0;
  while (true) {
    std::map<std::vector<std::uint32_t>, std::uint32_t> sig_ids;
    std::vector<std::uint32_t> next_block(n, 0);
    for (std::uint32_t s : order) {
      std::vector<std::uint32_t> sig;
      sig.reserve(k + 1);
      sig.push_back(block[s]);
      for (std::uint32_t c = 0; c < k; ++c) sig.push_back(block[a.transitions[std::size_t{s} * k + c]]);
      next_block[s] = sig_ids.emplace(std::move(sig), static_cast<std::uint32_t>(sig_ids.size())).first->second;
    }
    const std::size_t now = sig_ids.size();
    block = std::move(next_block);
    if (now == blocks) break;
    blocks = now;
  }
  // Renumber blocks breadth first from the start and merge classes that now
  // behave alike, so equal languages give equal automata.
  std::vector<std::uint32_t> block_rep(blocks, kDeadTarget);
  for (std::uint32_t s : order) {
    if (block_rep[block[s]] == kDeadTarget) block_rep[block[s]] = s;
  }
  std::vector<std::uint32_t> new_id(blocks, kDeadTarget);
  std::vector<std::uint32_t> bfs{block[0]};
  new_id[block[0]] = 0;
  for (std::size_t head = 0; head < bfs.size(); ++head) {
    const std::uint32_t rep = block_rep[bfs[head]];
    for (std::uint32_t c = 0; c < k; ++c) {
      const std::uint32_t tb = block[a.transitions[std::size_t{rep} * k + c]];
      if (new_id[tb] == kDeadTarget) {
        new_id[tb] = static_cast<std::uint32_t>(bfs.size());
        bfs.push_back(tb);
      }
    }
  }
  // Column signatures (the target of every state on a class) decide which
  // classes merge; numbered by first occurrence in byte order.
  std::vector<std::uint32_t> class_id(k, kDeadTarget);
  std::map<std::vector<std::uint32_t>, std::uint32_t> col_ids;
  std::vector<std::uint32_t> kept_classes;
  ByteClassDfa out;
  for (int byte = 0; byte < 256; ++byte) {
    const std::uint32_t c = a.byte_to_class[byte];
    if (class_id[c] == kDeadTarget) {
      std::vector<std::uint32_t> col;
      col.reserve(bfs.size());
      for (std::uint32_t b : bfs) col.push_back(new_id[block[a.transitions[std::size_t{block_rep[b]} * k + c]]]);
      auto [it, inserted] = col_ids.emplace(std::move(col), static_cast<std::uint32_t>(kept_classes.size()));
      if (inserted) kept_classes.push_back(c);
      class_id[c] = it->second;
    }
    out.byte_to_class[byte] = static_cast<std::uint8_t>(class_id[c]);
  }
  out.class_count = static_cast<std::uint32_t>(kept_classes.size());
  out.accepting.reserve(bfs.size());
  out.transitions.reserve(bfs.size() * kept_classes.size());
  for (std::uint32_t b : bfs) {
    const std::uint32_t rep = block_rep[b];
    out.accepting.push_back(a.accepting[rep]);
    for (std::uint32_t c : kept_classes) out.transitions.push_back(new_id[block[a.transitions[std::size_t{rep} * k + c]]]);
  }
  return out;
}

RegexTerm RegexTerm::pattern_text(std::string text) {
  RegexTerm t;
  t.kind = Kind::Pattern;
  t.pattern = std::move(text);
  return t;
}

RegexTerm RegexTerm::all_of(std::vector<RegexTerm> items) {
  RegexTerm t;
  t.kind = Kind::And;
  t.children = std::move(items);
  return t;
}

RegexTerm RegexTerm::any_of(std::vector<RegexTerm> items) {
  RegexTerm t;
  t.kind = Kind::Or;
  t.children = std::move(items);
  return t;
}

RegexTerm RegexTerm::negation(RegexTerm item) {
  RegexTerm t;
  t.kind = Kind::Not;
  t.children.push_back(std::move(item));
  return t;
}

base::Result<Expr> parse_term_pattern(std::string_view pattern, bool utf8) {
  const std::string text = strip_dot_all_groups(pattern);
  auto valid = validate_regular_regex(text);
  if (!valid.ok()) return base::err(valid.error());
  return parse_regex(text, utf8);
}

base::Result<ByteClassDfa> compile_regex_term(const RegexTerm& term, bool utf8, AlgebraBudget& budget) {
  return compile_term(term, utf8, budget, 0);
}

}  // namespace kestrix::lexer
