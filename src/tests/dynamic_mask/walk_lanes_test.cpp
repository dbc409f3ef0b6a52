// The walk engines and their lanes against the brute-force oracle, bit for
// bit, at every prefix of the fixture samples: the configuration walk and
// the generic walk over flat tables, each under the settings that steer
// their lanes (prefix-probe budgets, the deferred finalizer, the physical
// first-match form, the hot cell cache, the work counters), with one root
// and with several. Every one of them must give the oracle's mask.
//
// Settings that the environment gives once per process are installed
// through the walk's settings override; per-use switches are set around
// each lane. The masks are taken through the additive entry, which never
// consults the result cache, so each lane really walks.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kestrix/base/testing/scoped_env.h"
#include "kestrix/runtime/artifact/fast_tokenizer_transitions.h"
#include "kestrix/runtime/state/constraint_state.h"
#include "runtime/dynamic_mask/engine_selection.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/dynamic_mask/full_walk.h"
#include "tests/dynamic_mask/oracle.h"
#include "tests/dynamic_mask/oracle_fixtures.h"
#include "tests/dynamic_mask/oracle_walks.h"

namespace kestrix::runtime::dynamic_mask::testing {
namespace {

struct Lane {
  std::string name;
  WalkEngineRoute route = WalkEngineRoute::Automatic;
  FullWalkOptions options;
  // Per-use switches set for the lane (name, value).
  std::vector<std::pair<const char*, const char*>> env;
};

std::vector<Lane> lanes() {
  std::vector<Lane> out;
  struct Budget {
    const char* name;
    std::optional<std::uint32_t> value;
  };
  const Budget budgets[] = {{"budget=4", 4}, {"budget=none", std::nullopt}, {"budget=2", 2}};
  const std::pair<const char*, WalkEngineRoute> routes[] = {{"config", WalkEngineRoute::ConfigWalk},
                                                            {"flat", WalkEngineRoute::FlatWalk}};
  for (const auto& [route_name, route] : routes) {
    for (const Budget& b : budgets) {
      for (const bool defer : {false, true}) {
        for (const bool physical : {false, true}) {
          Lane lane;
          lane.name = fmt::format("{} {}{}{}", route_name, b.name, defer ? " defer" : "", physical ? " physical" : "");
          lane.route = route;
          lane.options.budget = b.value;
          if (defer) lane.env.emplace_back("KESTRIX_EXPERIMENT_DIRECT_RESIDUAL_DEFER_FINALIZER", "");
          if (physical) lane.env.emplace_back("KESTRIX_EXPERIMENT_PHYSICAL_FIRST_MATCH_DIRECT", "");
          out.push_back(std::move(lane));
        }
      }
    }
    Lane dead_skip;
    dead_skip.name = fmt::format("{} conditioned dead-skip, no budget", route_name);
    dead_skip.route = route;
    dead_skip.options.budget = std::nullopt;
    dead_skip.options.dead_skip = true;
    out.push_back(dead_skip);
    Lane counted;
    counted.name = fmt::format("{} work counters, no single-byte root walk", route_name);
    counted.route = route;
    counted.options.profile = true;
    counted.options.single_byte_root_walk = false;
    out.push_back(counted);
  }
  Lane cold;
  cold.name = "config hot cell cache off";
  cold.route = WalkEngineRoute::ConfigWalk;
  cold.env.emplace_back("KESTRIX_EXPERIMENT_HOT_SCALAR_CACHE", "0");
  out.push_back(cold);
  return out;
}

// Restores the library's own routing and settings when a lane ends.
struct LaneScope {
  explicit LaneScope(const Lane& lane) {
    set_walk_engine_route(lane.route);
    set_full_walk_options_override(lane.options);
    for (const auto& [name, value] : lane.env) env.push_back(std::make_unique<base::testing::ScopedEnv>(name, value));
  }
  ~LaneScope() {
    set_walk_engine_route(WalkEngineRoute::Automatic);
    set_full_walk_options_override(std::nullopt);
  }
  std::vector<std::unique_ptr<base::testing::ScopedEnv>> env;
};

// Walks every sample under the lane; returns the disagreeing prefixes.
int compare_lane(const OracleGrammar& g, const OracleVocab& v, const std::shared_ptr<Constraint>& c,
                 const Lane& lane) {
  const auto& walks = oracle_walks(g, v);
  LaneScope scope(lane);
  int bad = 0;
  for (const OracleSampleWalk& w : walks) {
    ConstraintState s = ConstraintState::start_dynamic(c);
    for (std::size_t i = 0; i < w.masks.size(); ++i) {
      std::vector<std::uint32_t> got(c->mask_len(), 0);
      or_mask_dynamic_additions(s, got);
      if (got != w.masks[i]) {
        const auto want = tokens_of(w.masks[i]);
        const auto have = tokens_of(got);
        std::vector<std::uint32_t> missing, extra;
        std::set_difference(want.begin(), want.end(), have.begin(), have.end(), std::back_inserter(missing));
        std::set_difference(have.begin(), have.end(), want.begin(), want.end(), std::back_inserter(extra));
        if (missing.size() > 8) missing.resize(8);
        if (extra.size() > 8) extra.resize(8);
        ADD_FAILURE() << g.name << "/" << v.name << " [" << lane.name << "] after " << i
                      << " tokens: missing " << fmt::format("{}", fmt::join(missing, ",")) << " extra "
                      << fmt::format("{}", fmt::join(extra, ","));
        if (++bad >= 3) return bad;
      }
      if (i < w.tokens.size() && !s.commit_token(w.tokens[i]).ok()) {
        ADD_FAILURE() << g.name << ": sample token " << i << " refused";
        return bad + 1;
      }
    }
  }
  return bad;
}

// Every lane on every grammar; then checks that the flat walk really served
// requests, with one root and with several, and the configuration walk its
// own.
// `some`: on a large vocabulary, where a walk costs milliseconds, only each
// route's default lane, its lane without budget and its deferred
// first-match lane.
void every_lane(const OracleVocab& v, bool some = false) {
  const WalkEngineCounts before = walk_engine_counts();
  const HotLaneCounts lane_before = hot_lane_counts();
  std::vector<Lane> chosen;
  for (Lane& lane : lanes()) {
    const bool pick = lane.name.ends_with("budget=4") || lane.name.ends_with("budget=none") ||
                      lane.name.ends_with("budget=4 defer physical");
    if (!some || pick) chosen.push_back(std::move(lane));
  }
  for (const OracleGrammar& g : oracle_grammars()) {
    const auto c = oracle_constraint(g, v);
    for (const Lane& lane : chosen) compare_lane(g, v, c, lane);
  }
  const WalkEngineCounts& after = walk_engine_counts();
  const auto ran = [&](WalkEngine e, bool one) { return after.of(e, one) - before.of(e, one); };
  EXPECT_GT(ran(WalkEngine::Config, true), 0u);
  EXPECT_GT(ran(WalkEngine::Config, false), 0u);
  EXPECT_GT(ran(WalkEngine::Flat16, true), 0u);
  EXPECT_GT(ran(WalkEngine::Flat16, false), 0u);
  EXPECT_GT(hot_lane_counts().completed - lane_before.completed, 0u)
      << "declined " << hot_lane_counts().declined - lane_before.declined;
}

TEST(WalkLanes, SyntheticVocabularyEveryLaneMatchesTheOracle) { every_lane(synthetic_vocab()); }

TEST(WalkLanes, RealVocabularyEveryLaneMatchesTheOracle) {
  std::string why;
  const auto vocab = real_vocab(&why);
  if (!vocab) GTEST_SKIP() << "real vocabulary unavailable: " << why;
  every_lane(*vocab, /*some=*/true);
}

}  // namespace
}  // namespace kestrix::runtime::dynamic_mask::testing
