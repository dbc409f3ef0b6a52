// Common-atom pre-classes (sequential form).
//
// What it computes: for a terminal family prefix . atom{min,max} . suffix
// over one atom, a signature per token made of (1) the trace of its bytes
// through atom{0,} from every state of that machine, (2) the trace of its
// rest after each prefix byte it starts with, and (3) for every cut (a point
// where an atom run can end or stops at a suffix byte) a semantic id of how
// the rest of the token lexes from the start of a terminal. Equal signatures
// mean equal behaviour for every terminal of the family from every state:
// the trace decides where each terminal can end and what stays open, the
// semantic ids decide what follows.
//
// Cost: S traces (S <= 64 machine states) and a few prefix traces per token,
// plus one root observation per distinct token rest (memoised over the call
// by the rest's bytes, and per position within a token). The rests are
// resolved with an explicit stack, so a long token cannot overflow the
// machine stack.
//
// Tricky: a terminal can be live and completed at once; a suffix byte ends a
// run only at the root (the machine refuses suffix bytes that can start an
// atom); the empty rest is observed like any other.
#include "kestrix/terminal_dwa/equivalence_analysis/common_atom.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/lexer/assembly/driver.h"
#include "kestrix/terminal_dwa/equivalence_analysis/common_atom_suffix.h"

#include <oneapi/tbb/task_arena.h>

namespace kestrix::terminal_dwa::equivalence {

namespace {

const lexer::Expr& look_through(const lexer::Expr& e) {
  const lexer::Expr* cur = &e;
  while (const auto* shared = cur->as<lexer::expr::Shared>()) cur = &shared->node->expr;
  return *cur;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::optional<lexer::Tokenizer> compile_single(const lexer::Expr& e) {
  auto exprs = std::make_shared<const std::vector<lexer::Expr>>(std::vector<lexer::Expr>{e});
  return lexer::build_regex_monolithic(*exprs).into_tokenizer(1, exprs);
}

}  // namespace

void collect_outer_repeat_atoms(const lexer::Expr& e, std::unordered_map<lexer::Expr, std::size_t>& counts,
                                std::vector<lexer::Expr>& atoms) {
  const lexer::Expr& x = look_through(e);
  if (const auto* seq = x.as<lexer::expr::Seq>()) {
    for (const auto& item : seq->items) collect_outer_repeat_atoms(item, counts, atoms);
    return;
  }
  if (const auto* rep = x.as<lexer::expr::Repeat>()) {
    const lexer::Expr& atom = look_through(*rep->expr);
    auto [it, inserted] = counts.try_emplace(atom, 0);
    if (inserted) atoms.push_back(atom);
    ++it->second;
  }
}

std::optional<TerminalShape> terminal_shape(std::uint32_t terminal, const lexer::Expr& expr, const lexer::Expr& atom) {
  const lexer::Expr& e = look_through(expr);
  TerminalShape shape;
  shape.terminal = terminal;
  if (e == atom) {
    shape.min = 1;
    shape.max = 1;
    return shape;
  }
  if (const auto* rep = e.as<lexer::expr::Repeat>()) {
    if (!(look_through(*rep->expr) == atom)) return std::nullopt;
    shape.min = rep->min;
    shape.max = rep->max;
    return shape;
  }
  const auto* seq = e.as<lexer::expr::Seq>();
  if (seq == nullptr) return std::nullopt;
  std::vector<std::uint8_t> before, after;
  bool repeat_seen = false;
  for (const auto& raw : seq->items) {
    const lexer::Expr& item = look_through(raw);
    std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> part;
    if (item == atom) {
      part = {1, 1};
    } else if (const auto* rep = item.as<lexer::expr::Repeat>(); rep != nullptr && look_through(*rep->expr) == atom) {
      part = {rep->min, rep->max};
    }
    if (part) {
      if (repeat_seen) return std::nullopt;
      repeat_seen = true;
      shape.min = part->first;
      shape.max = part->second;
      continue;
    }
    if (item.as<lexer::expr::Epsilon>() != nullptr) continue;
    if (const auto* bytes = item.as<lexer::expr::U8Seq>()) {
      auto& buffer = repeat_seen ? after : before;
      buffer.insert(buffer.end(), bytes->bytes.begin(), bytes->bytes.end());
      if (buffer.size() >= 2) return std::nullopt;
      continue;
    }
    return std::nullopt;
  }
  if (!repeat_seen) return std::nullopt;
  if (!before.empty()) shape.prefix = before[0];
  if (!after.empty()) shape.suffix = after[0];
  return shape;
}

std::optional<CommonAtomFamily> find_common_atom_family(
    const std::vector<std::pair<std::uint32_t, lexer::Expr>>& terminals) {
  std::unordered_map<lexer::Expr, std::size_t> counts;
  std::vector<lexer::Expr> atoms;
  for (const auto& [id, e] : terminals) collect_outer_repeat_atoms(e, counts, atoms);
  std::vector<std::pair<std::size_t, std::size_t>> order;  // (count, first-seen index)
  for (std::size_t k = 0; k < atoms.size(); ++k) {
    const auto it = counts.find(atoms[k]);
    if (it == counts.end()) base::fail_internal_invariant("common atom without a count");
    order.emplace_back(it->second, k);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [count, k] : order) {
    if (count < 2) return std::nullopt;
    CommonAtomFamily family{atoms[k], {}};
    bool all = true;
    for (const auto& [id, e] : terminals) {
      auto shape = terminal_shape(id, e, atoms[k]);
      if (!shape) {
        all = false;
        break;
      }
      family.shapes.push_back(*shape);
    }
    if (all) return family;
  }
  return std::nullopt;
}

std::optional<TraceMachine> build_trace_machine(lexer::Expr atom, std::vector<TerminalShape> shapes) {
  {
    const auto alone = compile_single(atom);
    if (alone->has_epsilon_transitions() || alone->state_finalizers(0).get(0)) return std::nullopt;
    for (std::uint32_t s = 0; s < alone->num_states(); ++s) {
      if (alone->state_finalizers(s).get(0) && alone->state_futures(s).get(0)) return std::nullopt;
    }
  }
  if (std::any_of(shapes.begin(), shapes.end(), [](const TerminalShape& s) { return !s.max; })) return std::nullopt;
  auto repeated = compile_single(lexer::Expr::repeat(atom, 0, std::nullopt));
  if (repeated->has_epsilon_transitions() || repeated->num_states() > 64) return std::nullopt;
  for (std::uint32_t s = 0; s < repeated->num_states(); ++s) {
    if (repeated->state_finalizers(s).get(0) != (s == 0)) return std::nullopt;
  }
  TraceMachine m;
  m.tokenizer = std::move(*repeated);
  m.root = 0;
  for (const auto& s : shapes)
    if (s.prefix) m.prefix_bytes.push_back(*s.prefix);
  std::sort(m.prefix_bytes.begin(), m.prefix_bytes.end());
  m.prefix_bytes.erase(std::unique(m.prefix_bytes.begin(), m.prefix_bytes.end()), m.prefix_bytes.end());
  std::vector<std::uint8_t> suffixes;
  for (const auto& s : shapes)
    if (s.suffix) suffixes.push_back(*s.suffix);
  std::sort(suffixes.begin(), suffixes.end());
  suffixes.erase(std::unique(suffixes.begin(), suffixes.end()), suffixes.end());
  m.suffix_index.fill(kNoSuffix);
  for (std::size_t j = 0; j < suffixes.size(); ++j) {
    if (m.tokenizer.step(m.root, suffixes[j])) return std::nullopt;
    m.suffix_index[suffixes[j]] = static_cast<std::uint16_t>(j);
  }
  m.shapes = std::move(shapes);
  return m;
}

AtomRun scan_atom_run(const TraceMachine& machine, std::span<const std::uint8_t> w) {
  AtomRun run;
  std::uint32_t s = machine.root;
  for (std::size_t p = 1; p <= w.size(); ++p) {
    const std::uint8_t b = w[p - 1];
    const auto t = machine.tokenizer.step(s, b);
    if (!t) {
      run.end = (s == machine.root && machine.suffix_index[b] != kNoSuffix) ? AtomRun::End::SuffixStop : AtomRun::End::Dead;
      run.byte = b;
      run.position = p;
      return run;
    }
    s = *t;
    if (s == machine.root) run.boundaries.push_back(p);
  }
  run.end = AtomRun::End::Complete;
  run.at_root = s == machine.root;
  return run;
}

RootObservation root_observation(const TraceMachine& machine, std::span<const std::uint8_t> w) {
  RootObservation out;
  const AtomRun run0 = scan_atom_run(machine, w);
  std::optional<AtomRun> run1;
  if (!w.empty() && std::binary_search(machine.prefix_bytes.begin(), machine.prefix_bytes.end(), w[0])) {
    run1 = scan_atom_run(machine, w.subspan(1));
  }
  for (const auto& shape : machine.shapes) {
    const std::uint32_t t = shape.terminal;
    const AtomRun* run = &run0;
    std::size_t offset = 0;
    if (shape.prefix) {
      if (w.empty()) {
        out.live.push_back(t);
        continue;
      }
      if (w[0] != *shape.prefix) continue;
      if (!run1) base::fail_internal_invariant("matching prefix run must be available");
      run = &*run1;
      offset = 1;
    }
    const std::size_t c = run->boundaries.size();
    const std::uint64_t max = *shape.max;
    if (!shape.suffix) {
      bool complete = shape.prefix.has_value() && shape.min == 0;
      std::size_t end = 1;
      for (std::size_t k = 0; k < c; ++k) {
        if (shape.min <= k + 1 && k + 1 <= max) {
          complete = true;
          end = run->boundaries[k] + offset;
        }
      }
      if (run->end == AtomRun::End::Complete && c < max) out.live.push_back(t);
      if (complete) out.completions.emplace_back(t, end);
      continue;
    }
    switch (run->end) {
      case AtomRun::End::SuffixStop:
        if (run->byte == *shape.suffix && shape.min <= c && c <= max) out.completions.emplace_back(t, run->position + offset);
        break;
      case AtomRun::End::Dead:
        break;
      case AtomRun::End::Complete:
        if (c < max || (run->at_root && c == max && c >= shape.min)) out.live.push_back(t);
        break;
    }
  }
  return out;
}

namespace {

// Interns what the lexer sees from the start of a terminal on a token's rest.
class SemanticIds {
 public:
  explicit SemanticIds(const TraceMachine& machine) : machine_(machine) {}

  // The id of `token`'s rest from position i; memo holds one entry per
  // position of this token.
  std::uint32_t at(std::span<const std::uint8_t> token, std::size_t i, std::vector<std::optional<std::uint32_t>>& memo) {
    std::vector<std::size_t> stack = {i};
    std::vector<std::optional<RootObservation>> seen(token.size() + 1);
    while (!stack.empty()) {
      const std::size_t p = stack.back();
      if (memo[p]) {
        stack.pop_back();
        continue;
      }
      const std::string rest(reinterpret_cast<const char*>(token.data()) + p, token.size() - p);
      if (const auto it = by_rest_.find(rest); it != by_rest_.end()) {
        memo[p] = it->second;
        stack.pop_back();
        continue;
      }
      if (!seen[p]) seen[p] = root_observation(machine_, token.subspan(p));
      bool ready = true;
      for (const auto& [u, r] : seen[p]->completions) {
        if (!memo[p + r]) {
          stack.push_back(p + r);
          ready = false;
        }
      }
      if (!ready) continue;
      std::vector<std::uint32_t> sig;
      const auto& obs = *seen[p];
      if (obs.live.empty()) {
        sig.push_back(10);
      } else {
        sig.push_back(11);
        sig.push_back(static_cast<std::uint32_t>(obs.live.size()));
        sig.insert(sig.end(), obs.live.begin(), obs.live.end());
      }
      sig.push_back(12);
      sig.push_back(static_cast<std::uint32_t>(obs.completions.size()));
      for (const auto& [u, r] : obs.completions) {
        sig.push_back(u);
        sig.push_back(static_cast<std::uint32_t>(r));
        sig.push_back(*memo[p + r]);
      }
      auto [it, inserted] = ids_.try_emplace(std::move(sig), static_cast<std::uint32_t>(ids_.size()));
      memo[p] = it->second;
      by_rest_.emplace(rest, it->second);
      stack.pop_back();
    }
    return *memo[i];
  }

 private:
  const TraceMachine& machine_;
  std::map<std::vector<std::uint32_t>, std::uint32_t> ids_;
  std::unordered_map<std::string, std::uint32_t> by_rest_;
};

void append_trace(std::vector<std::uint32_t>& sig, std::vector<std::size_t>& cuts, const TraceMachine& machine,
                  std::span<const std::uint8_t> d, std::uint32_t s, std::size_t offset) {
  sig.push_back(1);
  sig.push_back(s);
  for (std::size_t i = 0; i < d.size(); ++i) {
    const std::size_t p = offset + i + 1;
    const auto t = machine.tokenizer.step(s, d[i]);
    if (!t) {
      if (s == machine.root && machine.suffix_index[d[i]] != kNoSuffix) {
        sig.push_back(i + 1 == d.size() ? 4 : 5);
        sig.push_back(machine.suffix_index[d[i]]);
        sig.push_back(static_cast<std::uint32_t>(p));
        cuts.push_back(p);
      } else {
        sig.push_back(3);
      }
      return;
    }
    s = *t;
    if (s == machine.root) {
      sig.push_back(2);
      sig.push_back(static_cast<std::uint32_t>(p));
      cuts.push_back(p);
    }
  }
  sig.push_back(6);
  sig.push_back(s);
}

}  // namespace

std::vector<bool> prefix_bytes_completing_alone(const TraceMachine& machine) {
  std::vector<bool> out(machine.prefix_bytes.size(), false);
  for (const auto& shape : machine.shapes) {
    if (!shape.prefix || shape.suffix || shape.min != 0) continue;
    const auto it = std::lower_bound(machine.prefix_bytes.begin(), machine.prefix_bytes.end(), *shape.prefix);
    out[static_cast<std::size_t>(it - machine.prefix_bytes.begin())] = true;
  }
  return out;
}

TokenClasses classify_common_atom_tokens_sequential(const TraceMachine& machine,
                                                    std::span<const std::string_view> tokens) {
  SemanticIds semantic(machine);
  std::map<std::vector<std::uint32_t>, std::vector<std::size_t>> groups;
  std::vector<std::uint32_t> sig;
  std::vector<std::size_t> cuts;
  std::vector<std::optional<std::uint32_t>> memo;
  const std::vector<bool> prefix_alone_completes = prefix_bytes_completing_alone(machine);
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const auto t = bytes_of(tokens[k]);
    sig.clear();
    cuts.clear();
    for (std::uint32_t s = 0; s < machine.num_states(); ++s) append_trace(sig, cuts, machine, t, s, 0);
    for (std::size_t j = 0; j < machine.prefix_bytes.size(); ++j) {
      sig.push_back(7);
      sig.push_back(static_cast<std::uint32_t>(j));
      if (!t.empty() && t[0] == machine.prefix_bytes[j]) {
        sig.push_back(8);
        append_trace(sig, cuts, machine, t.subspan(1), machine.root, 1);
        // The prefix byte alone ends a shape without atoms: what the rest
        // lexes to from there matters as much as after an atom boundary.
        if (prefix_alone_completes[j]) cuts.push_back(1);
      } else {
        sig.push_back(9);
      }
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    sig.push_back(13);
    sig.push_back(static_cast<std::uint32_t>(cuts.size()));
    memo.assign(t.size() + 1, std::nullopt);
    for (auto c : cuts) {
      sig.push_back(static_cast<std::uint32_t>(c));
      sig.push_back(semantic.at(t, c, memo));
    }
    groups[sig].push_back(k);
  }
  TokenClasses out;
  out.reserve(groups.size());
  for (auto& [key, members] : groups) out.push_back(std::move(members));
  std::sort(out.begin(), out.end());
  return out;
}

bool common_atom_phased_form_applies(std::span<const std::string_view> tokens) {
  if (base::env_get("KESTRIX_DISABLE_COMMON_ATOM_PARALLEL_PHASED")) return false;
  if (oneapi::tbb::this_task_arena::max_concurrency() < 2) return false;
  if (!base::env_get("KESTRIX_COMMON_ATOM_PARALLEL_PHASED") && tokens.size() < 32768) return false;
  return std::all_of(tokens.begin(), tokens.end(), [](std::string_view t) { return t.size() <= 64; });
}

TokenClasses classify_common_atom_tokens(const TraceMachine& machine, std::span<const std::string_view> tokens,
                                         const PreparedCommonAtomSuffixIndex* index,
                                         std::span<const std::size_t> positions) {
  if (common_atom_phased_form_applies(tokens)) {
    return classify_common_atom_tokens_phased(machine, tokens, index, positions);
  }
  return classify_common_atom_tokens_sequential(machine, tokens);
}

std::vector<std::string_view> CommonAtomPreclasses::representative_tokens(std::span<const std::string_view> tokens) const {
  return representative_tokens_for_vocab_classes(classes, tokens);
}

TokenClasses CommonAtomPreclasses::expand_exact_classes(const TokenClasses& classes_of_preclasses) const {
  TokenClasses out;
  out.reserve(classes_of_preclasses.size());
  for (const auto& ids : classes_of_preclasses) {
    std::vector<std::size_t> members;
    for (auto id : ids) {
      if (id >= classes.size()) {
        base::fail_internal_invariant(fmt::format("pre-class {} outside {} pre-classes", id, classes.size()));
      }
      members.insert(members.end(), classes[id].begin(), classes[id].end());
    }
    std::sort(members.begin(), members.end());
    out.push_back(std::move(members));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::size_t common_atom_max_tokens() {
  const auto raw = base::env_get("KESTRIX_L2P_COMMON_ATOM_MAX_TOKENS");
  if (!raw || raw->empty()) return 100000;
  std::string_view v = *raw;
  if (v.front() == '+') v.remove_prefix(1);
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return 100000;
  const auto n = base::parse_u64(v);
  if (!n || *n < 4096) return 100000;
  return static_cast<std::size_t>(*n);
}

std::optional<CommonAtomPreclasses> try_find_common_atom_preclasses_with_vocab(
    const lexer::Tokenizer& tokenizer, const std::optional<std::vector<bool>>& active,
    std::span<const std::string_view> tokens, const vocab::Vocab& vocab, std::span<const std::size_t> positions) {
  if (auto view = vocab.vocab_derived_cache_get_internal<PreparedCommonAtomSuffixView>()) {
    std::vector<std::size_t> mapped;
    mapped.reserve(positions.size());
    for (auto p : positions) {
      if (p >= view->positions.size()) base::fail_internal_invariant("token position outside the suffix view");
      mapped.push_back(view->positions[p]);
    }
    return try_find_common_atom_preclasses(tokenizer, active, tokens, view->index.get(), mapped);
  }
  if (auto index = vocab.vocab_derived_cache_get_internal<PreparedCommonAtomSuffixIndex>()) {
    return try_find_common_atom_preclasses(tokenizer, active, tokens, index.get(), positions);
  }
  return try_find_common_atom_preclasses(tokenizer, active, tokens);
}

std::optional<CommonAtomPreclasses> try_find_common_atom_preclasses(const lexer::Tokenizer& tokenizer,
                                                                    const std::optional<std::vector<bool>>& active,
                                                                    std::span<const std::string_view> tokens,
                                                                    const PreparedCommonAtomSuffixIndex* index,
                                                                    std::span<const std::size_t> positions) {
  if (base::env_get("KESTRIX_DISABLE_L2P_COMMON_ATOM_PRECLASS")) return std::nullopt;
  const std::size_t n = tokens.size();
  if (n < 4096 || n > common_atom_max_tokens()) return std::nullopt;
  for (auto t : tokens)
    if (t.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  if (!active || active->empty()) return std::nullopt;
  const std::size_t k = static_cast<std::size_t>(std::count(active->begin(), active->end(), true));
  if (k < 2 || k > 64) return std::nullopt;
  const auto& exprs = tokenizer.exprs();
  if (!exprs) return std::nullopt;
  std::vector<std::pair<std::uint32_t, lexer::Expr>> terminals;
  for (std::size_t id = 0; id < active->size(); ++id) {
    if (!(*active)[id]) continue;
    if (id >= exprs->size()) return std::nullopt;
    terminals.emplace_back(static_cast<std::uint32_t>(id), (*exprs)[id]);
  }
  const auto build_start = std::chrono::steady_clock::now();
  auto family = find_common_atom_family(terminals);
  if (!family) return std::nullopt;
  auto machine = build_trace_machine(std::move(family->atom), std::move(family->shapes));
  if (!machine) return std::nullopt;
  const double build_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - build_start).count();
  const auto classify_start = std::chrono::steady_clock::now();
  TokenClasses classes = classify_common_atom_tokens(*machine, tokens, index, positions);
  const double classify_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - classify_start).count();
  if (4 * classes.size() >= n) return std::nullopt;
  CommonAtomPreclasses out;
  out.classes = std::move(classes);
  out.active_terminals = k;
  out.atom_states = machine->num_states();
  out.build_ms = build_ms;
  out.classify_ms = classify_ms;
  return out;
}

}  // namespace kestrix::terminal_dwa::equivalence
