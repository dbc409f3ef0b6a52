// The brute-force oracle's masks along the fixture samples, computed once
// per grammar and vocabulary in a process and shared by every test that
// compares an engine with them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrix/runtime/state/constraint_state.h"
#include "tests/dynamic_mask/oracle.h"
#include "tests/dynamic_mask/oracle_fixtures.h"

namespace kestrix::runtime::dynamic_mask::testing {

// One sample: its tokens and the oracle's mask after every prefix (one more
// mask than tokens), end-token bits cleared.
struct OracleSampleWalk {
  std::vector<std::uint32_t> tokens;
  std::vector<std::vector<std::uint32_t>> masks;
};

// End-token bits belong to the caller, not to the engine.
inline std::vector<std::uint32_t> without_end_tokens(const Constraint& c, std::vector<std::uint32_t> m) {
  if (!c.end_tokens) return m;
  for (std::uint32_t id : *c.end_tokens) {
    if (id / 32 < m.size()) m[id / 32] &= ~(1u << (id % 32));
  }
  return m;
}

// `given`, when set, is the constraint the oracle runs on instead of the one
// built from the patterns (a grammar whose terminals only a tokenizer with
// repeat runtimes can hold); its tokenizer must match the same language.
inline const std::vector<OracleSampleWalk>& oracle_walks(const OracleGrammar& g, const OracleVocab& v,
                                                         std::shared_ptr<Constraint> given = nullptr) {
  static std::map<std::string, std::vector<OracleSampleWalk>> memo;
  const std::string key = g.name + "/" + v.name;
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  std::vector<OracleSampleWalk> walks;
  const auto c = given ? std::move(given) : oracle_constraint(g, v);
  MaskOracle oracle(c);
  // The oracle searches byte by byte; that matches token by token only when
  // each byte it tries is a token of its own.
  std::vector<bool> single(256, false);
  for (const auto& [id, b] : *v.tokens) {
    if (b.size() == 1) single[static_cast<std::uint8_t>(b[0])] = true;
  }
  for (std::uint8_t b : oracle.search_bytes()) EXPECT_TRUE(single[b]) << key << ": no token for byte " << int{b};
  for (const auto& sample : g.samples) {
    OracleSampleWalk w;
    const auto tokens = greedy_tokens(sample, v);
    EXPECT_TRUE(tokens.has_value()) << key;
    if (!tokens) continue;
    w.tokens = *tokens;
    ConstraintState s = ConstraintState::start_dynamic(c);
    for (std::size_t i = 0; i <= w.tokens.size(); ++i) {
      auto m = oracle.mask(s);
      EXPECT_TRUE(m.ok()) << key << ": " << (m.ok() ? "" : m.error());
      w.masks.push_back(m.ok() ? without_end_tokens(*c, m.value()) : std::vector<std::uint32_t>{});
      if (i < w.tokens.size()) {
        EXPECT_TRUE(s.commit_token(w.tokens[i]).ok()) << key;
      }
    }
    walks.push_back(std::move(w));
  }
  return memo.emplace(key, std::move(walks)).first->second;
}

}  // namespace kestrix::runtime::dynamic_mask::testing
