// The partition automaton: a compiled pattern turned into a flat table.
//
// What it computes: from a complete byte-class automaton, the same language
// renumbered breadth first from the start (classes in id order, each class
// stepped on its smallest byte), the per-state "can still accept" flags, and
// whether the language is finite.
//
// When it applies: every partition rule, every effective partition language,
// and the fixed patterns the run-time artifacts store.
//
// What it costs: one row per state, one step per (state, class); the table
// is capped at 65536 states so a pathological pattern fails instead of
// growing. Finiteness is a live-part cycle test, linear in the table.
//
// What is tricky: the numbering must be a pure function of the pattern so
// that saved bytes are stable across runs; the saved form checks only what
// its readers rely on (the 256-entry class map and the serialiser's own
// errors), so every user indexes through the bounds-checked helpers.
#include <algorithm>
#include <deque>
#include <map>

#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/terminal_dwa/classify.h"

namespace kestrix::terminal_dwa {

bool VocabPartitionDfa::accepts(std::span<const std::uint8_t> bytes) const {
  // A loaded table is checked only for its class map, so every step is
  // bounds-checked here; a class count no byte map can produce rejects.
  if (class_count == 0 || class_count > 256) return false;
  std::size_t s = 0;
  for (std::uint8_t b : bytes) {
    const std::size_t i = s * class_count + byte_to_class[b];
    if (i >= transitions.size()) return false;
    s = transitions[i];
  }
  return s < accepting.size() && accepting[s];
}

bool VocabPartitionDfa::accepts(std::string_view bytes) const {
  return accepts(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

base::Result<VocabPartitionDfa> VocabPartitionDfa::compile_byte_regex(std::string_view name, std::string_view regex) {
  auto expr = lexer::parse_term_pattern(regex, /*utf8=*/false);
  if (!expr.ok()) return base::err(fmt::format("invalid partition regex {}: {}", name, expr.error()));
  lexer::AlgebraBudget budget{kVocabPartitionRegexWorkLimit};
  auto compiled = lexer::expr_byte_dfa(expr.value(), budget);
  if (!compiled.ok()) return base::err(fmt::format("failed to compile partition regex {}: {}", name, compiled.error()));
  return compile_regex(name, std::move(compiled).value());
}

base::Result<VocabPartitionDfa> VocabPartitionDfa::compile_utf8_regex(std::string_view name, std::string_view regex) {
  auto expr = lexer::parse_term_pattern(regex, /*utf8=*/true);
  if (!expr.ok()) return base::err(fmt::format("invalid UTF-8 slice regex {}: {}", name, expr.error()));
  // These patterns are fixed texts of the system, not user input, so the
  // budget is generous rather than absent: nothing here runs unbounded.
  lexer::AlgebraBudget budget{kVocabPartitionRegexWorkLimit * 16};
  auto compiled = lexer::expr_byte_dfa(expr.value(), budget);
  if (!compiled.ok()) return base::err(fmt::format("invalid UTF-8 slice regex {}: {}", name, compiled.error()));
  return compile_regex(name, std::move(compiled).value());
}

base::Result<VocabPartitionDfa> VocabPartitionDfa::compile_regex(std::string_view name, lexer::ByteClassDfa compiled) {
  const std::uint64_t a = compiled.class_count;
  if (a < 1 || a > 256) return base::err(fmt::format("partition regex {} has invalid alphabet size {}", name, a));
  VocabPartitionDfa out;
  out.byte_to_class = compiled.byte_to_class;
  out.class_count = static_cast<std::size_t>(a);
  std::vector<int> representative(out.class_count, -1);
  for (int b = 255; b >= 0; --b) {
    const std::uint8_t c = compiled.byte_to_class[b];
    if (c >= a) return base::err(fmt::format("partition regex {} has invalid alphabet size {}", name, a));
    representative[c] = b;
  }
  for (std::size_t c = 0; c < out.class_count; ++c) {
    if (representative[c] < 0) return base::err(fmt::format("partition regex {} has empty byte class {}", name, c));
  }
  const std::size_t n_in = compiled.num_states();
  const bool consistent = n_in != 0 && compiled.transitions.size() == n_in * out.class_count &&
                          std::all_of(compiled.transitions.begin(), compiled.transitions.end(),
                                      [&](std::uint32_t t) { return t < n_in; });
  if (!consistent) base::fail_internal_invariant("partition regex automaton has an inconsistent table");
  std::vector<std::uint32_t> number(n_in, UINT32_MAX);
  std::vector<std::uint32_t> work{0};
  number[0] = 0;
  for (std::size_t head = 0; head < work.size(); ++head) {
    const std::uint32_t s = work[head];
    out.accepting.push_back(compiled.accepting[s] != 0);
    for (std::size_t c = 0; c < out.class_count; ++c) {
      const std::uint32_t t = compiled.next(s, static_cast<std::uint8_t>(representative[c]));
      if (number[t] == UINT32_MAX) {
        number[t] = static_cast<std::uint32_t>(work.size());
        work.push_back(t);
      }
      out.transitions.push_back(number[t]);
    }
    if (work.size() > kMaxVocabPartitionDfaStates) {
      return base::err(fmt::format("partition regex {} expanded beyond 65536 DFA states", name));
    }
  }
  // Backward search from the accepting states over one predecessor entry per
  // class edge.
  const std::size_t n = out.accepting.size();
  std::vector<std::vector<std::uint32_t>> preds(n);
  for (std::size_t s = 0; s < n; ++s) {
    for (std::size_t c = 0; c < out.class_count; ++c) preds[out.transitions[s * out.class_count + c]].push_back(static_cast<std::uint32_t>(s));
  }
  out.can_reach_accepting.assign(n, false);
  std::deque<std::uint32_t> queue;
  for (std::size_t s = 0; s < n; ++s) {
    if (out.accepting[s]) {
      out.can_reach_accepting[s] = true;
      queue.push_back(static_cast<std::uint32_t>(s));
    }
  }
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    for (std::uint32_t p : preds[s]) {
      if (!out.can_reach_accepting[p]) {
        out.can_reach_accepting[p] = true;
        queue.push_back(p);
      }
    }
  }
  return out;
}

bool VocabPartitionDfa::has_finite_language() const {
  const std::size_t n = accepting.size();
  if (n == 0 || can_reach_accepting.empty() || !can_reach_accepting[0]) return true;
  // A loaded table with a class count no byte map can produce has no
  // meaningful rows; treat it as accepting nothing rather than loop over it.
  if (class_count == 0 || class_count > 256) return true;
  const std::size_t live_len = can_reach_accepting.size();
  auto target = [&](std::size_t s, std::size_t c) -> std::optional<std::size_t> {
    const std::size_t i = s * class_count + c;
    if (i >= transitions.size()) return std::nullopt;
    const std::size_t t = transitions[i];
    if (t >= live_len || !can_reach_accepting[t]) return std::nullopt;
    return t;
  };
  // Live states reachable from the start, following live edges only.
  std::vector<bool> marked(live_len, false);
  std::vector<std::size_t> stack{0};
  marked[0] = true;
  while (!stack.empty()) {
    const std::size_t s = stack.back();
    stack.pop_back();
    for (std::size_t c = 0; c < class_count; ++c) {
      if (auto t = target(s, c); t && !marked[*t]) {
        marked[*t] = true;
        stack.push_back(*t);
      }
    }
  }
  // Kahn's removal: the live part is acyclic exactly when every marked state goes.
  std::vector<std::uint32_t> indegree(live_len, 0);
  std::size_t marked_count = 0;
  for (std::size_t s = 0; s < live_len; ++s) {
    if (!marked[s]) continue;
    ++marked_count;
    for (std::size_t c = 0; c < class_count; ++c) {
      if (auto t = target(s, c); t && marked[*t] && indegree[*t] != UINT32_MAX) ++indegree[*t];
    }
  }
  std::deque<std::size_t> queue;
  for (std::size_t s = 0; s < live_len; ++s) {
    if (marked[s] && indegree[s] == 0) queue.push_back(s);
  }
  std::size_t removed = 0;
  while (!queue.empty()) {
    const std::size_t s = queue.front();
    queue.pop_front();
    ++removed;
    for (std::size_t c = 0; c < class_count; ++c) {
      if (auto t = target(s, c); t && marked[*t] && --indegree[*t] == 0) queue.push_back(*t);
    }
  }
  return removed == marked_count;
}

void VocabPartitionDfa::write_record(base::RecordWriter& w) const {
  w.len(byte_to_class.size());
  w.raw(std::span<const std::uint8_t>(byte_to_class.data(), byte_to_class.size()));
  w.u64(class_count);
  w.len(transitions.size());
  for (std::uint32_t t : transitions) w.u32(t);
  w.len(accepting.size());
  for (bool f : accepting) w.boolean(f);
  w.len(can_reach_accepting.size());
  for (bool f : can_reach_accepting) w.boolean(f);
}

VocabPartitionDfa VocabPartitionDfa::read_record(base::RecordReader& r) {
  VocabPartitionDfa d;
  const std::uint64_t classes = r.u64();
  if (!r.ok()) return {};
  if (classes != 256) {
    r.fail(fmt::format("expected 256 byte classes, got {}", classes));
    return {};
  }
  const auto map = r.raw(256);
  if (!r.ok()) return {};
  std::copy(map.begin(), map.end(), d.byte_to_class.begin());
  d.class_count = static_cast<std::size_t>(r.u64());
  const std::size_t nt = r.count(4);
  for (std::size_t i = 0; i < nt && r.ok(); ++i) d.transitions.push_back(r.u32());
  const std::size_t na = r.count(1);
  for (std::size_t i = 0; i < na && r.ok(); ++i) d.accepting.push_back(r.boolean());
  const std::size_t nc = r.count(1);
  for (std::size_t i = 0; i < nc && r.ok(); ++i) d.can_reach_accepting.push_back(r.boolean());
  if (!r.ok()) return {};
  return d;
}

std::vector<std::uint8_t> VocabPartitionDfa::to_record_bytes() const {
  base::RecordWriter w;
  write_record(w);
  return std::move(w).take();
}

base::Result<VocabPartitionDfa> VocabPartitionDfa::from_record_bytes(std::span<const std::uint8_t> bytes) {
  base::RecordReader r(bytes);
  VocabPartitionDfa d = read_record(r);
  auto done = r.finish();
  if (!done.ok()) return base::err(done.error());
  return d;
}

}  // namespace kestrix::terminal_dwa
