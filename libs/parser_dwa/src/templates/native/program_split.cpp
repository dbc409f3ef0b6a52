// The split of a signed template DFA into the phase form, over dense
// per-state tables, plus the checks the native compiler runs on its
// output.
//
// The split walks (state, phase) pairs breadth first: POP (the state's own
// POP copy), PUSH reached from the state's POP copy (its POP edges are
// expanded in the POP phase), and PUSH after a push or a read (where only
// PUSH edges may follow). A POP of s into a non-accepting state whose only
// edge is PUSH s reads s without consuming it, and becomes a READ edge; at
// a state with DEFAULT, that READ also gets a POP edge s into one shared
// blocking state, so s never falls through to the DEFAULT. States are
// created in the order the walk first needs them, which is the order the
// map-based commit split uses, so the two give identical programs.
#include "kestrix/parser_dwa/templates/native/program_split.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/parser_dwa/stack_labels.h"
#include "kestrix/parser_dwa/templates/mismatch.h"

namespace kestrix::parser_dwa::templates::native {

using finite_automata::DFA;

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

enum Phase : std::uint8_t { kPop = 0, kPopToPush = 1, kPush = 2 };

class DenseSplitter {
 public:
  explicit DenseSplitter(const DFA& t)
      : t_(t),
        pop_copy_(t.states.size(), kNone),
        push_copy_(t.states.size(), kNone),
        read_entry_(t.states.size(), kNone),
        read_exit_(t.states.size(), kNone),
        done_(t.states.size(), 0) {}

  base::Result<artifact::CommitTemplateDfas, std::string> run() {
    pop_state(t_.start_state);
    queue_.emplace_back(t_.start_state, kPop);
    while (!queue_.empty()) {
      const auto [s, phase] = queue_.front();
      queue_.pop_front();
      const std::uint8_t bit = static_cast<std::uint8_t>(1u << phase);
      if (done_[s] & bit) continue;
      done_[s] |= bit;
      if (phase == kPop) {
        expand_pop(s);
      } else if (!expand_push(s, phase)) {
        return base::err("template violates POP/READ/PUSH phase discipline");
      }
    }
    return std::move(out_);
  }

 private:
  std::uint32_t new_pop_state(bool accept) {
    const std::uint32_t id = out_.pop.add_state();
    out_.pop.states[id].is_accepting = accept;
    out_.pop_to_read.emplace_back();
    out_.pop_to_push.emplace_back();
    return id;
  }
  std::uint32_t pop_state(std::uint32_t s) {
    if (pop_copy_[s] == kNone) pop_copy_[s] = new_pop_state(t_.states[s].is_accepting);
    return pop_copy_[s];
  }
  std::uint32_t push_state(std::uint32_t s) {
    if (push_copy_[s] == kNone) {
      push_copy_[s] = out_.push.add_state();
      out_.push.states[push_copy_[s]].is_accepting = t_.states[s].is_accepting;
    }
    return push_copy_[s];
  }
  std::uint32_t read_state(std::vector<std::uint32_t>& states, std::uint32_t s) {
    if (states[s] == kNone) {
      states[s] = out_.read.add_state();
      out_.read_to_push.emplace_back();
    }
    return states[s];
  }

  void expand_pop(std::uint32_t s) {
    const std::uint32_t p = pop_state(s);
    const auto& edges = t_.states[s].transitions;
    const bool has_default = edges.contains(kDefaultLabel);
    for (const auto& [x, t] : edges) {
      if (x < 0) {
        out_.pop_to_push[p] = push_state(s);
        queue_.emplace_back(s, kPopToPush);
        continue;
      }
      const auto& target = t_.states[t];
      if (x != kDefaultLabel && !target.is_accepting && target.transitions.size() == 1 &&
          target.transitions.begin()->first == push_label(static_cast<std::uint32_t>(x))) {
        const std::uint32_t w = target.transitions.begin()->second;
        const std::uint32_t c = read_state(read_entry_, s);
        out_.pop_to_read[p] = c;
        const std::uint32_t r = read_state(read_exit_, w);
        out_.read.add_transition(c, x, r);
        if (has_default) {
          if (blocking_ == kNone) blocking_ = new_pop_state(false);
          out_.pop.add_transition(p, x, blocking_);
        }
        out_.read_to_push[r] = push_state(w);
        queue_.emplace_back(w, kPush);
        continue;
      }
      const std::uint32_t q = pop_state(t);
      out_.pop.add_transition(p, x, q);
      queue_.emplace_back(t, kPop);
    }
  }

  bool expand_push(std::uint32_t s, Phase phase) {
    const std::uint32_t u = push_state(s);
    for (const auto& [x, t] : t_.states[s].transitions) {
      if (x < 0) {
        const std::uint32_t q = push_state(t);
        out_.push.add_transition(u, x, q);
        queue_.emplace_back(t, kPush);
      } else if (phase == kPush) {
        return false;
      }
    }
    return true;
  }

  const DFA& t_;
  artifact::CommitTemplateDfas out_;
  std::vector<std::uint32_t> pop_copy_, push_copy_, read_entry_, read_exit_;
  std::vector<std::uint8_t> done_;
  std::uint32_t blocking_ = kNone;
  std::deque<std::pair<std::uint32_t, Phase>> queue_;
};

}  // namespace

base::Result<artifact::CommitTemplateDfas, std::string> dense_split(const DFA& tmpl) {
  const std::size_t n = tmpl.states.size();
  for (const auto& st : tmpl.states) {
    for (const auto& [x, t] : st.transitions) {
      if (t >= n) return base::err("native split input has invalid state reference");
    }
  }
  if (n == 0) return artifact::CommitTemplateDfas{};
  if (tmpl.start_state >= n) return base::err("native split input has invalid state reference");
  return DenseSplitter(tmpl).run();
}

base::Result<std::vector<std::size_t>, std::string> topological(const DFA& tmpl) {
  const std::size_t n = tmpl.states.size();
  if (n == 0) {
    if (tmpl.start_state != 0) return base::err("empty native DFA has nonzero start");
    return std::vector<std::size_t>{};
  }
  if (tmpl.start_state >= n) return base::err("native DFA start lies outside its graph");
  std::vector<std::uint32_t> indegree(n, 0);
  for (const auto& st : tmpl.states) {
    for (const auto& [x, t] : st.transitions) {
      if (t >= n) return base::err("native DFA edge lies outside its graph");
      if (indegree[t] == std::numeric_limits<std::uint32_t>::max()) return base::err("native DFA indegree overflow");
      indegree[t] += 1;
    }
  }
  std::vector<std::size_t> order;
  order.reserve(n);
  for (std::size_t s = 0; s < n; ++s) {
    if (indegree[s] == 0) order.push_back(s);
  }
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (const auto& [x, t] : tmpl.states[order[i]].transitions) {
      if (--indegree[t] == 0) order.push_back(t);
    }
  }
  if (order.size() != n) return base::err("native template DFA is cyclic");
  return order;
}

std::optional<std::vector<std::int32_t>> fallback_mismatch(const DFA& a, const DFA& b) {
  using Opt = std::optional<std::uint32_t>;
  using Pair = std::pair<Opt, Opt>;
  const auto state = [](const DFA& d, Opt s) -> const finite_automata::DFAState* {
    return s && *s < d.states.size() ? &d.states[*s] : nullptr;
  };
  const auto step = [](const finite_automata::DFAState* st, std::int32_t label) -> Opt {
    if (st == nullptr) return std::nullopt;
    if (auto it = st->transitions.find(label); it != st->transitions.end()) return it->second;
    if (label >= 0) {
      if (auto d = st->transitions.find(kDefaultLabel); d != st->transitions.end()) return d->second;
    }
    return std::nullopt;
  };
  const Pair start{a.states.empty() ? Opt{} : Opt{a.start_state}, b.states.empty() ? Opt{} : Opt{b.start_state}};
  std::map<Pair, std::pair<Pair, std::int32_t>> parent;
  parent.emplace(start, std::pair{start, 0});
  std::deque<Pair> queue{start};
  while (!queue.empty()) {
    const Pair p = queue.front();
    queue.pop_front();
    const auto* sa = state(a, p.first);
    const auto* sb = state(b, p.second);
    if ((sa != nullptr && sa->is_accepting) != (sb != nullptr && sb->is_accepting)) {
      std::vector<std::int32_t> word;
      for (Pair q = p; q != start;) {
        const auto& [from, label] = parent.at(q);
        word.push_back(label);
        q = from;
      }
      std::reverse(word.begin(), word.end());
      return word;
    }
    std::set<std::int32_t> labels;
    for (const auto* st : {sa, sb}) {
      if (st == nullptr) continue;
      for (const auto& [x, t] : st->transitions) {
        if (x != kDefaultLabel) labels.insert(x);
      }
    }
    std::int32_t other = 0;
    while (labels.contains(other) || other == kDefaultLabel) {
      if (other == std::numeric_limits<std::int32_t>::max()) {
        base::fail_internal_invariant("finite graph leaves a concrete symbol available");
      }
      ++other;
    }
    labels.insert(other);
    for (std::int32_t x : labels) {
      const Pair next{step(sa, x), step(sb, x)};
      if (parent.emplace(next, std::pair{p, x}).second) queue.push_back(next);
    }
  }
  return std::nullopt;
}

void assert_same_split(const artifact::CommitTemplateDfas& x, const artifact::CommitTemplateDfas& y) {
  const auto differs = [](const char* what) {
    base::fail_internal_invariant(fmt::format("assertion failed: native split and established split differ in {}", what));
  };
  if (!(x.pop == y.pop)) differs("pop");
  if (!(x.read == y.read)) differs("read");
  if (!(x.push == y.push)) differs("push");
  if (x.pop_to_read != y.pop_to_read) differs("pop_to_read");
  if (x.pop_to_push != y.pop_to_push) differs("pop_to_push");
  if (x.read_to_push != y.read_to_push) differs("read_to_push");
}

}  // namespace kestrix::parser_dwa::templates::native
