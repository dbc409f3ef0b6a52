// Test doubles for the walk's stepping: a parser cache whose nodes are the
// terminal sequences shifted so far (so a branch's parser side can be read
// back and compared), a configuration table over a small epsilon tokenizer,
// and a brute-force lexer run to judge longest matches by.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrix/base/result.h"
#include "runtime/dynamic_mask/config_transitions.h"
#include "tests/dynamic_mask/fixtures.h"

namespace kestrix::runtime::dynamic_mask::testing {

using Sequence = std::vector<std::uint32_t>;

// A parser whose language is given by `accepts(sequence so far, terminal)`.
// Node 0 is the root; every first (node, terminal) question makes a new node,
// later ones are answered from the memo, as the walk's parser cache does.
struct FakeParserCache {
  std::function<bool(const Sequence&, std::uint32_t)> accepts = [](const Sequence&, std::uint32_t) { return true; };
  std::vector<Sequence> sequences{Sequence{}};
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::optional<std::uint32_t>> children;
  // Per node, the lexer a token starts from after a reset there (absent: the
  // reset coordinate itself).
  std::map<std::uint32_t, std::uint32_t> initial;
  std::optional<std::string> failure;  // every advance fails with this when set
  std::uint32_t advance_calls = 0;
  std::uint32_t parser_work = 0;  // questions not answered from the memo

  base::Result<std::optional<std::uint32_t>> advance(const Constraint&, std::uint32_t node, std::uint32_t terminal) {
    ++advance_calls;
    if (failure) return base::err(*failure);
    const auto key = std::make_pair(node, terminal);
    if (const auto it = children.find(key); it != children.end()) return it->second;
    ++parser_work;
    if (node >= sequences.size()) sequences.resize(node + 1);  // nodes a test names directly
    std::optional<std::uint32_t> child;
    if (accepts(sequences.at(node), terminal)) {
      Sequence next = sequences.at(node);
      next.push_back(terminal);
      child = static_cast<std::uint32_t>(sequences.size());
      sequences.push_back(std::move(next));
    }
    children.emplace(key, child);
    return child;
  }

  std::uint32_t initial_lexer(const Constraint&, FullWalkConfigTransitions&, std::uint32_t reset, std::uint32_t node) {
    const auto it = initial.find(node);
    return it == initial.end() ? reset : it->second;
  }
};

// A configuration table over an epsilon tokenizer (one component per
// pattern, terminal i = pattern i) and the constraint around it.
struct StepFixture {
  std::shared_ptr<const lexer::Tokenizer> tok;
  std::shared_ptr<Constraint> constraint;
  DynamicNfaScanCache scan;
  FullWalkConfigTransitions table;
  std::uint32_t reset;

  explicit StepFixture(const std::vector<std::string>& patterns, std::optional<std::uint32_t> ignore = std::nullopt)
      : tok(std::make_shared<const lexer::Tokenizer>(epsilon_tokenizer(patterns))),
        constraint(with_ignore(constraint_for(tok), ignore)),
        scan(DynamicNfaScanCache::new_with_tokenizer(*constraint, tok, std::nullopt, true)),
        table(scan, 16, 0),
        reset(scan.config_for_raw_start(0).value()) {}

  static std::shared_ptr<Constraint> with_ignore(std::shared_ptr<Constraint> c, std::optional<std::uint32_t> t) {
    c->ignore_terminal = t;
    return c;
  }

  States members(std::uint32_t coordinate) {
    PhysicalStates out;
    const auto r = scan.physical_states_for_config(table.translate(coordinate), out);
    if (!r.ok()) return {};
    return States(out.begin(), out.end());
  }

  // The lexer's states after reading `text` from the reset state.
  States run(std::string_view text) const {
    States s = closure(*tok, 0);
    for (char c : text) s = nfa_step(*tok, s, static_cast<std::uint8_t>(c));
    return s;
  }
  bool matches(std::string_view text, std::uint32_t terminal) const {
    for (std::uint32_t t : matched_union(*tok, run(text))) {
      if (t == terminal) return true;
    }
    return false;
  }

  // The coordinate the table reaches from the reset coordinate by `text`
  // (none when the run dies).
  std::optional<std::uint32_t> walk(std::string_view text) {
    std::uint32_t c = reset;
    for (char ch : text) {
      const auto step = table.cell(c, static_cast<std::uint8_t>(ch));
      if (!step) return std::nullopt;
      c = step->successor;
    }
    return c;
  }
};

// Every string over `alphabet` of length at most `max_len`, shortest first.
inline std::vector<std::string> all_strings(std::string_view alphabet, std::size_t max_len) {
  std::vector<std::string> out{""};
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i].size() == max_len) continue;
    for (char c : alphabet) out.push_back(out[i] + c);
  }
  return out;
}

}  // namespace kestrix::runtime::dynamic_mask::testing
