// The walk engines and their lanes against the brute-force oracle, bit for
// bit, at every prefix of the fixture samples: the configuration walk, the
// generic walk over flat tables and the dense walk, each under the settings
// that steer their lanes (prefix-probe budgets, the deferred finalizer, the
// physical first-match form, the hot cell cache, the work counters, the
// configuration master on, off and at several profitability shares; for the
// dense walk its output starts, compact liveness rows, guarded pairs, the
// 32-bit table, its masters (one root, several roots, off, at several
// profitability shares) and the scalar dispatch for the epsilon grammar),
// with one root and with several. Every one of them must give the oracle's
// mask.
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
#include "kestrix/compiler/tokenizer_build.h"
#include "kestrix/grammar/flat.h"
#include "kestrix/runtime/artifact/fast_tokenizer_transitions.h"
#include "kestrix/runtime/state/constraint_state.h"
#include "runtime/constraint/dynamic_mask_artifacts.h"
#include "runtime/dynamic_mask/engine_selection.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/dynamic_mask/full_walk.h"
#include "runtime/dynamic_mask/full_walk_dense/walk.h"
#include "runtime/dynamic_mask/full_walk_dense/lazy_union.h"
#include "runtime/dynamic_mask/full_walk_dense/union_routes.h"
#include "runtime/dynamic_mask/master_proofs.h"
#include "tests/dynamic_mask/oracle.h"
#include "tests/dynamic_mask/oracle_fixtures.h"
#include "tests/dynamic_mask/lock_holder.h"
#include "tests/dynamic_mask/oracle_walks.h"
#include "tests/dynamic_mask/residual_fixtures.h"
#include "tests/runtime/fixtures.h"

namespace kestrix::runtime::dynamic_mask::testing {
namespace {

struct Lane {
  std::string name;
  WalkEngineRoute route = WalkEngineRoute::Automatic;
  FullWalkOptions options;
  // Per-use switches set for the lane (name, value).
  std::vector<std::pair<const char*, const char*>> env;
  std::optional<full_walk_dense::DenseWalkOverrides> dense;
  // The lazy-union route switched off: root sets take subset tables.
  bool lazy_union = true;
};

// The dense walk under each forced output start, with compact liveness rows
// forced on every tokenizer and switched off, over 16- and 32-bit tables.
std::vector<Lane> dense_lanes() {
  using full_walk_dense::OutputMode;
  std::vector<Lane> out;
  const std::pair<const char*, std::optional<OutputMode>> modes[] = {{"own start", std::nullopt},
                                                                    {"negative", OutputMode::Negative},
                                                                    {"positive", OutputMode::Positive},
                                                                    {"deferred", OutputMode::Deferred}};
  for (const bool flat32 : {false, true}) {
    for (const auto& [mode_name, mode] : modes) {
      for (const bool compact : {true, false}) {
        Lane lane;
        lane.name = fmt::format("dense{} {} {}", flat32 ? "32" : "16", mode_name,
                                compact ? "compact rows" : "byte rows");
        lane.route = WalkEngineRoute::DenseWalk;
        full_walk_dense::DenseWalkOverrides o;
        o.output_mode = mode;
        o.compact_rows = compact;
        if (compact) o.compact_above = 0;
        o.force_flat32 = flat32;
        lane.dense = o;
        out.push_back(std::move(lane));
      }
    }
  }
  return out;
}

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
    Lane counted_direct = counted;
    counted_direct.name = fmt::format("{} work counters, defer physical", route_name);
    counted_direct.env.emplace_back("KESTRIX_EXPERIMENT_DIRECT_RESIDUAL_DEFER_FINALIZER", "");
    counted_direct.env.emplace_back("KESTRIX_EXPERIMENT_PHYSICAL_FIRST_MATCH_DIRECT", "");
    out.push_back(counted_direct);
    // The configuration master is on in every lane above; these switch it
    // off (presence, the digit zero included) or change what it accepts.
    const std::pair<const char*, std::pair<const char*, const char*>> masters[] = {
        {"master off", {"KESTRIX_DISABLE_CONFIG_MASTER", "0"}},
        {"master permille=0", {"KESTRIX_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE", "0"}},
        {"master permille=+250", {"KESTRIX_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE", "+250"}},
        {"master permille=unparsable", {"KESTRIX_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE", "1e3"}},
    };
    for (const auto& [name, env] : masters) {
      Lane m;
      m.name = fmt::format("{} {}", route_name, name);
      m.route = route;
      m.env.emplace_back(env.first, env.second);
      out.push_back(m);
    }
  }
  Lane cold;
  cold.name = "config hot cell cache off";
  cold.route = WalkEngineRoute::ConfigWalk;
  cold.env.emplace_back("KESTRIX_EXPERIMENT_HOT_SCALAR_CACHE", "0");
  out.push_back(cold);
  for (Lane& lane : dense_lanes()) out.push_back(std::move(lane));
  for (const bool flat32 : {false, true}) {
    Lane many;
    many.name = fmt::format("dense{} own start, guarded pairs off", flat32 ? "32" : "16");
    many.route = WalkEngineRoute::DenseWalk;
    full_walk_dense::DenseWalkOverrides o;
    o.guarded_pairs = false;
    o.force_flat32 = flat32;
    many.dense = o;
    out.push_back(std::move(many));
  }
  for (const bool flat32 : {false, true}) {
    Lane slow;
    slow.name = fmt::format("dense{} own start, acceleration off", flat32 ? "32" : "16");
    slow.route = WalkEngineRoute::DenseWalk;
    full_walk_dense::DenseWalkOverrides o;
    o.acceleration = false;
    o.force_flat32 = flat32;
    slow.dense = o;
    out.push_back(std::move(slow));
  }
  Lane no_witness;
  no_witness.name = "dense16 own start, live-branch witness off";
  no_witness.route = WalkEngineRoute::DenseWalk;
  full_walk_dense::DenseWalkOverrides nw;
  nw.live_branch_witness = false;
  no_witness.dense = nw;
  out.push_back(std::move(no_witness));
  // The dense walk's masters are on in every dense lane above; these switch
  // the one-root proof and the several-root decision off (presence, the
  // digit zero included), one of them, or change what a verdict must save.
  struct DenseMaster {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::optional<full_walk_dense::OutputMode> mode;
  };
  const std::vector<std::pair<const char*, const char*>> dense_off = {
      {"KESTRIX_DISABLE_GENERIC_MASTER_PROOF", "0"}, {"KESTRIX_EXPERIMENT_DISABLE_PRECOLLAPSE_MASTER", ""}};
  const DenseMaster dense_masters[] = {
      {"master off", dense_off, std::nullopt},
      {"negative, master off", dense_off, full_walk_dense::OutputMode::Negative},
      {"deferred, master off", dense_off, full_walk_dense::OutputMode::Deferred},
      {"one-root proof off", {{"KESTRIX_DISABLE_GENERIC_MASTER_PROOF", ""}}, std::nullopt},
      {"precollapse off", {{"KESTRIX_EXPERIMENT_DISABLE_PRECOLLAPSE_MASTER", "1"}}, std::nullopt},
      {"master permille=0", {{"KESTRIX_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE", "0"}}, std::nullopt},
      {"master permille=+250", {{"KESTRIX_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE", "+250"}}, std::nullopt},
      {"master permille=unparsable", {{"KESTRIX_EXPERIMENT_CONFIG_MASTER_MAX_RESIDUAL_PERMILLE", "1e3"}}, std::nullopt},
  };
  for (const bool flat32 : {false, true}) {
    for (const DenseMaster& m : dense_masters) {
      Lane lane;
      lane.name = fmt::format("dense{} {}", flat32 ? "32" : "16", m.name);
      lane.route = WalkEngineRoute::DenseWalk;
      lane.env = m.env;
      full_walk_dense::DenseWalkOverrides o;
      o.output_mode = m.mode;
      o.force_flat32 = flat32;
      lane.dense = o;
      out.push_back(std::move(lane));
    }
  }
  Lane dense_counted;
  dense_counted.name = "dense16 own start, profile lines";
  dense_counted.route = WalkEngineRoute::DenseWalk;
  dense_counted.env.emplace_back("KESTRIX_PROFILE_DYNAMIC_KERNEL_GENERATION", "0");
  out.push_back(dense_counted);
  // Last: these store subset tables in the vocabulary, which every later
  // walk of the same root sets would take instead of the lazy-union table.
  Lane subset;
  subset.name = "dense16 own start, lazy union off";
  subset.route = WalkEngineRoute::DenseWalk;
  subset.lazy_union = false;
  out.push_back(subset);
  Lane cached;
  cached.name = "dense16 own start, subset tables cached";
  cached.route = WalkEngineRoute::DenseWalk;
  out.push_back(cached);
  return out;
}

// Restores the library's own routing and settings when a lane ends.
struct LaneScope {
  explicit LaneScope(const Lane& lane) {
    set_walk_engine_route(lane.route);
    set_full_walk_options_override(lane.options);
    full_walk_dense::set_dense_walk_overrides(lane.dense);
    for (const auto& [name, value] : lane.env) env.push_back(std::make_unique<base::testing::ScopedEnv>(name, value));
    if (!lane.lazy_union) full_walk_dense::set_lazy_union_route_override(false);
  }
  ~LaneScope() {
    set_walk_engine_route(WalkEngineRoute::Automatic);
    set_full_walk_options_override(std::nullopt);
    full_walk_dense::set_dense_walk_overrides(std::nullopt);
    full_walk_dense::set_lazy_union_route_override(std::nullopt);
  }
  std::vector<std::unique_ptr<base::testing::ScopedEnv>> env;
};

// Walks every sample under the lane; returns the disagreeing prefixes.
// `oracle_on_c`: the oracle runs on `c` itself, for grammars whose
// terminals the plain pattern tokenizer cannot hold.
int compare_lane(const OracleGrammar& g, const OracleVocab& v, const std::shared_ptr<Constraint>& c,
                 const Lane& lane, bool oracle_on_c = false) {
  const auto& walks = oracle_walks(g, v, oracle_on_c ? c : nullptr);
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

// A grammar without an ignore terminal whose parser, at most positions,
// takes exactly one terminal, several of them longer than a byte and some
// able to grow after they first match: where the single-root walk follows
// that terminal's own residual (direct first-match mode).
OracleGrammar pairs_grammar() {
  return OracleGrammar{
      "pairs",
      {"lb", "rb", "str", "colon", "num", "comma"},
      {"\\{", "\\}", "\"[a-z ]*\"", ":", "-?[0-9]+(\\.[0-9]+)?(e[0-9]+)?", ","},
      {"O : lb M rb", "M : P", "M : P comma M", "P : str colon num"},
      std::nullopt,
      std::nullopt,
      false,
      {{std::string("{\"ab c\":12.5e3,\"x\":-7,\"\":0}")}, {std::string("{\"name\":123,\"a\":2.5}")}},
  };
}

// The pairs grammar with strings of at most five characters (UTF-8
// sequences, written byte by byte) of anything a JSON string may hold
// unescaped: inside a string the master can prove only a radius (the
// characters left), not the whole safe-string slice.
OracleGrammar bounded_string_grammar() {
  OracleGrammar g = pairs_grammar();
  g.name = "bounded-string";
  g.patterns[2] =
      "\"([\\x20\\x21\\x23-\\x5B\\x5D-\\x7F]|[\\xC2-\\xDF][\\x80-\\xBF]|[\\xE0-\\xEF][\\x80-\\xBF]{2}|"
      "[\\xF0-\\xF4][\\x80-\\xBF]{3}){0,5}\"";
  g.samples = {{std::string("{\"ab c\":12,\"x\":-7,\"\":0}")}, {std::string("{\"name\":123,\"a-b.\":2.5}")}};
  return g;
}

// Quoted runs of anything a JSON string may hold unescaped, read as a
// terminal of their own between quote terminals: after a run's first
// character the lexer both continues the run and, having completed it,
// restarts before the closing quote. The two roots walk together, and the
// continuing one contains the whole safe-string slice.
OracleGrammar quoted_runs_grammar() {
  return OracleGrammar{
      "quoted-runs",
      {"q", "run", "semi"},
      {"\"", "[^\"\\\\\\x00-\\x1F]+", ";"},
      {"L : I", "L : I L", "I : q run q semi"},
      std::nullopt,
      std::nullopt,
      false,
      {{std::string("\"ab c\";\"x\";")}, {std::string("\"name: 1, 2\";")}},
  };
}

// A keyword and a run that starts like it: after "ab" the keyword has
// completed (and cannot grow) while the run goes on, so the walk has two
// roots without pending guards, and only the run's contains the whole
// safe-string slice: the masters decide over both roots at once.
OracleGrammar keyword_runs_grammar() {
  return OracleGrammar{
      "keyword-runs",
      {"kw", "run", "nl"},
      {"ab", "ab[^\"\\\\\\x00-\\x1F]+", "\n"},
      {"L : W", "L : W nl L", "W : kw", "W : run"},
      std::nullopt,
      std::nullopt,
      false,
      {{std::string("ab\nabc d\nab")}, {std::string("abx, y: z\nab")}},
  };
}

std::vector<OracleGrammar> lane_grammars() {
  std::vector<OracleGrammar> out = oracle_grammars();
  out.push_back(pairs_grammar());
  out.push_back(quoted_runs_grammar());
  out.push_back(keyword_runs_grammar());
  return out;
}

// The grammar's constraint with terminal residual coordinates attached to
// its tokenizer (deterministic lexers only), which the first-match mode
// reads; they change no mask.
std::shared_ptr<Constraint> lane_constraint(const OracleGrammar& g, const OracleVocab& v) {
  if (g.epsilon_lexer) return oracle_constraint(g, v);
  return oracle_constraint(g, v, tokenizer_with_coordinates(g.patterns));
}

FirstMatchCounts first_match_delta(const FirstMatchCounts& before) {
  const FirstMatchCounts& now = first_match_counts();
  return FirstMatchCounts{now.walks - before.walks, now.first_matches - before.first_matches,
                          now.handed_over - before.handed_over};
}

// Every lane on every grammar; then checks that the flat walk really served
// requests, with one root and with several, and the configuration walk its
// own, and that direct first-match mode ran exactly where it may: under the
// physical switch, on the grammar without an ignore terminal, with its
// deferred branches taking over under the deferred finalizer.
// `some`: on a large vocabulary, where a walk costs milliseconds, only each
// route's default lane, its lane without budget and its first-match lanes.
void every_lane(const OracleVocab& v, bool some = false) {
  const full_walk_dense::UnionRouteCounts routes_before = full_walk_dense::union_route_counts();
  const full_walk_dense::DenseAccelerationCounts accel_before = full_walk_dense::dense_acceleration_counts();
  const WalkEngineCounts before = walk_engine_counts();
  const HotLaneCounts lane_before = hot_lane_counts();
  std::vector<Lane> chosen;
  for (Lane& lane : lanes()) {
    const bool pick = lane.name.ends_with("budget=4") || lane.name.ends_with("budget=none") ||
                      lane.name.ends_with("master off") || lane.name == "dense16 master permille=+250" ||
                      lane.name.ends_with("budget=4 physical") || lane.name.ends_with("budget=4 defer physical") ||
                      lane.name.starts_with("dense16 own start") || lane.name == "dense32 deferred compact rows" ||
                      lane.name == "dense16 positive byte rows" || lane.name == "dense16 negative compact rows" ||
                      lane.name == "dense16 own start, guarded pairs off";
    if (!some || pick) chosen.push_back(std::move(lane));
  }
  std::size_t prepared_grammars = 0;
  for (const OracleGrammar& g : lane_grammars()) {
    const auto c = lane_constraint(g, v);
    // With residual coordinates attached, the rebuild prepares the master
    // provers the walks read first.
    const auto& ids = dynamic_mask_vocab_for_runtime(*c)->prepared_master_prover_row_ids;
    if (ids && !ids->empty()) ++prepared_grammars;
    for (const Lane& lane : chosen) {
      const FirstMatchCounts direct_before = first_match_counts();
      const MasterCounts master_before = master_counts();
      compare_lane(g, v, c, lane);
      const std::uint64_t verdicts = master_counts().verdicts - master_before.verdicts;
      const std::uint64_t skipped = master_counts().skipped_partitions - master_before.skipped_partitions;
      const std::uint64_t several = master_counts().several_root_verdicts - master_before.several_root_verdicts;
      // Several roots are decided together by the dense walk alone: never
      // with that decision off; only they remain with the one-root proof
      // off; and the keyword runs give such walks wherever masters are on.
      if (lane.name.ends_with("precollapse off") || lane.route != WalkEngineRoute::DenseWalk) {
        EXPECT_EQ(several, 0u) << g.name << " [" << lane.name << "]";
      }
      if (lane.name.ends_with("one-root proof off")) EXPECT_EQ(verdicts, several) << g.name << " [" << lane.name << "]";
      if (g.name == "keyword-runs" && lane.route == WalkEngineRoute::DenseWalk &&
          (lane.name.ends_with(" rows") || lane.name.ends_with("proof off"))) {
        EXPECT_GT(several, 0u) << g.name << " [" << lane.name << "]";
      }
      // Inside JSON strings the safe-string slice stays in the string
      // terminal: the master proves it (and pays) on every route unless it
      // is off or may cost nothing.
      if (lane.name.ends_with("master off") || lane.name.ends_with("permille=0")) {
        EXPECT_EQ(verdicts, 0u) << g.name << " [" << lane.name << "]";
      } else if (g.name == "json" && (lane.name.ends_with("budget=4") || lane.name.starts_with("dense16 own start") ||
                                      lane.name == "dense32 precollapse off")) {
        EXPECT_GT(verdicts, 0u) << g.name << " [" << lane.name << "]";
        EXPECT_GT(skipped, 0u) << g.name << " [" << lane.name << "]";
      }
      const FirstMatchCounts direct = first_match_delta(direct_before);
      const bool physical = lane.name.ends_with("physical");
      if (!physical || g.ignore) {
        EXPECT_EQ(direct.walks, 0u) << g.name << " [" << lane.name << "]";
      }
      if (physical && g.name == "pairs") {
        EXPECT_GT(direct.walks, 0u) << g.name << " [" << lane.name << "]";
        EXPECT_GT(direct.first_matches, 0u) << g.name << " [" << lane.name << "]";
        if (lane.name.ends_with("defer physical")) {
          EXPECT_GT(direct.handed_over, 0u) << g.name << " [" << lane.name << "]";
        } else {
          EXPECT_EQ(direct.handed_over, 0u) << g.name << " [" << lane.name << "]";
        }
      }
    }
  }
  EXPECT_GT(prepared_grammars, 0u);
  const WalkEngineCounts& after = walk_engine_counts();
  const auto ran = [&](WalkEngine e, bool one) { return after.of(e, one) - before.of(e, one); };
  EXPECT_GT(ran(WalkEngine::Config, true), 0u);
  EXPECT_GT(ran(WalkEngine::Config, false), 0u);
  EXPECT_GT(ran(WalkEngine::Flat16, true), 0u);
  EXPECT_GT(ran(WalkEngine::Flat16, false), 0u);
  EXPECT_GT(ran(WalkEngine::DenseFlat16, true), 0u);
  EXPECT_GT(ran(WalkEngine::DenseFlat16, false), 0u);
  EXPECT_GT(ran(WalkEngine::DenseFlat32, true), 0u);
  EXPECT_GT(ran(WalkEngine::DenseFlat32, false), 0u);
  // The epsilon grammar's tokenizer starts over dispatch roots: the dense
  // lanes reach it through the scalar dispatch.
  EXPECT_GT(ran(WalkEngine::ScalarDispatch, true) + ran(WalkEngine::ScalarDispatch, false), 0u);
  // It walks the lazy-union table until a lane stores a subset table.
  EXPECT_GT(full_walk_dense::union_route_counts().lazy_walks - routes_before.lazy_walks, 0u);
  // Acceleration ran: many-branch steps were read from held states' rows
  // and, on the real vocabulary's long tokens, whole subtrees were answered
  // from identity bytes.
  {
    const full_walk_dense::DenseAccelerationCounts& a = full_walk_dense::dense_acceleration_counts();
    EXPECT_GT(a.walks - accel_before.walks, 0u);
    EXPECT_GT(a.memo_hits - accel_before.memo_hits, 0u);
    if (some) {
      EXPECT_GT(a.identity_subtrees - accel_before.identity_subtrees, 0u);
      EXPECT_GT(a.witness_subtrees - accel_before.witness_subtrees, 0u);
    }
  }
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

// Without the terminal's residual coordinates in the tokenizer no root
// enters first-match mode, whatever the switches say, and the masks stay
// the oracle's.
TEST(WalkLanes, FirstMatchModeNeedsTheTokenizersCoordinates) {
  const OracleGrammar g = pairs_grammar();
  const OracleVocab v = synthetic_vocab();
  const auto bare = oracle_constraint(g, v);
  for (const Lane& lane : lanes()) {
    if (!lane.name.ends_with("budget=4 defer physical") && !lane.name.ends_with("budget=4 physical")) continue;
    const FirstMatchCounts before = first_match_counts();
    EXPECT_EQ(compare_lane(g, v, bare, lane), 0) << lane.name;
    EXPECT_EQ(first_match_delta(before).walks, 0u) << lane.name;
  }
}

// Grammars with bounded repeats too large to materialise, beside ordinary
// terminals: the dynamic lane serves them with repeat runtimes (a unit
// repeat, repeat intersections), and the walks run over the runtimes' mask
// tokenizer. Samples cross the repeats' minimums and mix the repeat
// terminals with the others, so masks after a repeat token has matched and
// while it may still grow are both compared.
std::vector<OracleGrammar> virtual_lane_grammars() {
  const std::vector<std::string> list = {"L : I", "L : I comma L", "I : w", "I : n"};
  return {
      OracleGrammar{"words_beside_numbers",
                    {"w", "comma", "n", "ws"},
                    {"[a-z]{1,100000}", ",", "[0-9]+", " +"},
                    list,
                    3,
                    std::nullopt,
                    false,
                    {{std::string("print, 12,abc ,then")}, {std::string("x,1")}}},
      OracleGrammar{"repeat_intersection",
                    {"w", "comma", "n"},
                    {"(ab|c){0,5000}", ",", "[0-9]+"},
                    list,
                    std::nullopt,
                    std::nullopt,
                    false,
                    {{std::string("abcab,12,cccab")}, {std::string("ab,c")}}},
      // "beef" is both a word and a hex run: the parser takes either, so the
      // walk carries two terminals' repeats at once.
      OracleGrammar{"two_repeats",
                    {"w", "comma", "n"},
                    {"[a-z]{1,100000}", ",", "[0-9a-f]{4,9000}"},
                    list,
                    std::nullopt,
                    std::nullopt,
                    false,
                    {{std::string("beef,12345,abc,then")}, {std::string("deadbeef,x")}}},
  };
}

// The tokenizer the dynamic lane builds for the grammar's patterns (the
// path a compile takes for terminals with large repeats).
std::shared_ptr<const lexer::Tokenizer> virtual_lane_tokenizer(const OracleGrammar& g) {
  grammar::GrammarDef def;
  for (std::uint32_t t = 0; t < g.patterns.size(); ++t) {
    def.terminals.push_back(grammar::term::Pattern{t, g.patterns[t], false});
  }
  const auto exprs = compiler::prepare_factored_terminal_expressions(def);
  auto built = compiler::build_dynamic_virtual_tokenizer_from_exprs(def, exprs, /*preserve_coordinates=*/false);
  if (!built.ok() || !*built) return nullptr;
  return std::make_shared<const lexer::Tokenizer>(std::move(**built));
}

// Every lane on the repeat-runtime grammars. No root enters first-match
// mode there (the walk runs on a mask tokenizer, and the repeat runtimes
// keep no residual coordinates), whatever the switches say.
void every_virtual_lane(const OracleVocab& v, bool some = false) {
  std::uint64_t busy = 0, dropped = 0;
  const WalkEngineCounts before = walk_engine_counts();
  const HotLaneCounts lane_before = hot_lane_counts();
  const full_walk_dense::UnionRouteCounts routes_before = full_walk_dense::union_route_counts();
  for (const OracleGrammar& g : virtual_lane_grammars()) {
    const auto tok = virtual_lane_tokenizer(g);
    ASSERT_TRUE(tok) << g.name;
    ASSERT_TRUE(tok->has_virtual_runtimes()) << g.name;
    const auto c = oracle_constraint(g, v, tok);
    const auto mv = dynamic_mask_vocab_for_runtime(*c);
    ASSERT_TRUE(mv->mask_tokenizer) << g.name;
    // The lazy-union route's faults, on a constraint of its own (the
    // subset tables they leave would serve the lanes below). A busy lock
    // sends the root set to the plain walk; a cache that cannot take the
    // roots' union sets the flag, and the dispatch empties the cache and
    // takes a subset table. The masks stay the oracle's.
    {
      const auto c2 = oracle_constraint(g, v, tok);
      const auto mv2 = dynamic_mask_vocab_for_runtime(*c2);
      ASSERT_NE(mv2.get(), mv.get()) << g.name;
      Lane dense;
      dense.name = "dense16 own start";
      dense.route = WalkEngineRoute::DenseWalk;
      const full_walk_dense::UnionRouteCounts fault_before = full_walk_dense::union_route_counts();
      {
        LazyUnionLockHolder holder(*mv2);
        EXPECT_EQ(compare_lane(g, v, c2, dense, /*oracle_on_c=*/true), 0) << g.name << " [lock held]";
      }
      full_walk_dense::set_lazy_union_capacity_override(0);
      EXPECT_EQ(compare_lane(g, v, c2, dense, /*oracle_on_c=*/true), 0) << g.name << " [no union fits]";
      full_walk_dense::set_lazy_union_capacity_override(std::nullopt);
      const full_walk_dense::UnionRouteCounts& fault_after = full_walk_dense::union_route_counts();
      busy += fault_after.busy - fault_before.busy;
      dropped += fault_after.invalid_walks - fault_before.invalid_walks;
    }
    for (const Lane& lane : lanes()) {
      const bool pick = lane.name.ends_with("budget=4") || lane.name.ends_with("budget=none") ||
                        lane.name.ends_with("budget=4 defer physical") || lane.name.starts_with("dense16 own start");
      if (some && !pick) continue;
      const FirstMatchCounts direct_before = first_match_counts();
      compare_lane(g, v, c, lane, /*oracle_on_c=*/true);
      EXPECT_EQ(first_match_delta(direct_before).walks, 0u) << g.name << " [" << lane.name << "]";
    }
  }
  const WalkEngineCounts& after = walk_engine_counts();
  const auto ran = [&](WalkEngine e, bool one) { return after.of(e, one) - before.of(e, one); };
  EXPECT_GT(ran(WalkEngine::Config, true), 0u);
  EXPECT_GT(ran(WalkEngine::Config, false), 0u);
  EXPECT_GT(ran(WalkEngine::Flat16, true), 0u);
  EXPECT_GT(ran(WalkEngine::Flat16, false), 0u);
  EXPECT_GT(busy, 0u);
  EXPECT_GT(dropped, 0u);
  // Overlapping repeat terminals (hex words beside words) leave several
  // lexer states on one parser stack set that the vocabulary has no
  // projection for: the dense lanes walk them as one root, over the
  // lazy-union table and, with it off, over a subset table.
  const full_walk_dense::UnionRouteCounts& routes = full_walk_dense::union_route_counts();
  EXPECT_GT(routes.lazy_walks - routes_before.lazy_walks, 0u);
  EXPECT_GT(routes.subset_walks - routes_before.subset_walks, 0u);
  // On the real vocabulary every walk meets a word token that completes a
  // repeat terminal able to grow, which needs a prune memory the hot lane
  // does not hold: there it declines, and only the masks are compared.
  if (!some) {
    EXPECT_GT(hot_lane_counts().completed - lane_before.completed, 0u)
        << "declined " << hot_lane_counts().declined - lane_before.declined;
  }
}

TEST(WalkLanes, RepeatRuntimesSyntheticVocabularyEveryLaneMatchesTheOracle) {
  every_virtual_lane(synthetic_vocab());
}

TEST(WalkLanes, RepeatRuntimesRealVocabularyEveryLaneMatchesTheOracle) {
  std::string why;
  const auto vocab = real_vocab(&why);
  if (!vocab) GTEST_SKIP() << "real vocabulary unavailable: " << why;
  every_virtual_lane(*vocab, /*some=*/true);
}

// Expressions where every '-' may end a minus sign or begin a decrement:
// after k dashes the parser holds about Fibonacci(k) distinct stack sets,
// one per split of the run, and a token of many dashes reads them all. The
// walks fold the branches that share a lexer coordinate over the union of
// their stacks, so each mask stays exact and its work linear in the run.
// The vocabulary has every byte and runs of up to 48 dashes, alone and
// around operands.
OracleGrammar minus_runs_grammar() {
  return OracleGrammar{
      "minus-runs",
      {"minus", "dec", "x", "semi"},
      {"-", "--", "x", ";"},
      {"P : T", "P : T P", "T : E semi", "E : U", "E : E minus U", "U : V", "U : minus U", "U : dec U", "V : x",
       "V : V dec"},
      std::nullopt,
      std::nullopt,
      false,
      {{std::string("x;------x;x----------x;")},
       {std::string(std::string(47, '-') + "x--;x" + std::string(30, '-') + "x;")}},
  };
}

OracleVocab minus_runs_vocab() {
  TokenBytes t;
  for (std::uint32_t b = 0; b < 256; ++b) t[b] = Bytes(1, static_cast<char>(b));
  std::uint32_t id = 256;
  for (const std::size_t n : {2, 3, 4, 5, 7, 8, 12, 16, 24, 32, 48}) {
    t[id++] = std::string(n, '-');
    t[id++] = std::string(n, '-') + "x";
    t[id++] = "x" + std::string(n, '-');
    t[id++] = ";" + std::string(n, '-');
  }
  return OracleVocab{"minus-runs", std::make_shared<const TokenBytes>(std::move(t)), 400, 401};
}

TEST(WalkLanes, AmbiguousMinusRunsEveryLaneMatchesTheOracle) {
  const OracleGrammar g = minus_runs_grammar();
  const OracleVocab v = minus_runs_vocab();
  const auto c = lane_constraint(g, v);
  for (const Lane& lane : lanes()) EXPECT_EQ(compare_lane(g, v, c, lane), 0) << lane.name;
}

// The mask of `state` under a forced route, through the uncached entry.
std::vector<std::uint32_t> routed_mask(const ConstraintState& state, WalkEngineRoute route) {
  set_walk_engine_route(route);
  std::vector<std::uint32_t> got(state.constraint().mask_len(), 0);
  or_mask_dynamic_additions(state, got);
  set_walk_engine_route(WalkEngineRoute::Automatic);
  return got;
}

// Tries as deep as 254 and 255 (nested whitespace tokens of up to 255 and
// 256 bytes) are walked over the flat rows, with the oracle's mask at every
// prefix, and the configuration walk agrees: the dense walk takes the
// shallower one (its depth slots hold parent depth 254 and its child), the
// generic flat walk the deeper one.
TEST(WalkLanes, TrieDepthsAroundTheDenseBoundPickTheFlatEngine) {
  const OracleGrammar json = oracle_grammars().front();
  const auto vocab_with_spaces = [](std::size_t longest) {
    OracleVocab v = synthetic_vocab();
    TokenBytes tokens = *v.tokens;
    std::uint32_t id = 1000;
    for (std::size_t k = 2; k <= longest; ++k) tokens[id++] = std::string(k, ' ');
    v.tokens = std::make_shared<const TokenBytes>(std::move(tokens));
    v.name = fmt::format("spaces{}", longest);
    v.special_id = 2000;
    v.end_id = 2001;
    return v;
  };
  const auto depth_of = [&](std::size_t longest) {
    const auto c = oracle_constraint(json, vocab_with_spaces(longest));
    return std::size_t{dynamic_mask_vocab_for_runtime(*c)->trie->full_walk_max_parent_depth};
  };
  // The vocabulary's trie groups tokens below the root, so its depth is not
  // the byte length: find the lengths that give parent depths 254 and 255.
  const std::size_t at254 = 255 + (254 - depth_of(255));
  for (const std::size_t longest : {at254, at254 + 1}) {
    const OracleVocab v = vocab_with_spaces(longest);
    const auto c = oracle_constraint(json, v);
    ASSERT_EQ(dynamic_mask_vocab_for_runtime(*c)->trie->full_walk_max_parent_depth, 254 + (longest - at254));
    MaskOracle oracle(c);
    const WalkEngineCounts before = walk_engine_counts();
    ConstraintState s = ConstraintState::start_dynamic(c);
    for (const std::string piece : {"", "[", "1", ",", " ", " ", "{", "\"a\"", ":"}) {
      if (!piece.empty()) ASSERT_TRUE(s.commit_bytes(piece).ok()) << piece;
      const auto want = oracle.mask(s);
      ASSERT_TRUE(want.ok()) << want.error();
      const auto flat = routed_mask(s, WalkEngineRoute::Automatic);
      EXPECT_EQ(tokens_of(flat), tokens_of(without_end_tokens(*c, want.value()))) << v.name << " after '" << piece << "'";
      EXPECT_EQ(routed_mask(s, WalkEngineRoute::ConfigWalk), flat) << v.name << " after '" << piece << "'";
      EXPECT_EQ(routed_mask(s, WalkEngineRoute::FlatWalk), flat) << v.name << " after '" << piece << "'";
    }
    const WalkEngineCounts& after = walk_engine_counts();
    const WalkEngine engine = longest == at254 ? WalkEngine::DenseFlat16 : WalkEngine::Flat16;
    EXPECT_GT(after.of(engine, true) + after.of(engine, false), before.of(engine, true) + before.of(engine, false))
        << v.name;
  }
}

// The walk tokenizer's state count picks the table: 16-bit rows up to
// 32,767 states, 32-bit rows up to 65,536 (the dense walk over either), the
// configuration walk beyond; every engine gives the same mask.
TEST(WalkLanes, StateCountPicksTheFlatWidth) {
  const std::uint32_t offset = runtime::testing::regex_tokenizer({"aaaa"}).num_states() - 4;
  struct Row {
    std::uint32_t states;
    WalkEngine engine;
  };
  const Row rows[] = {{32767, WalkEngine::DenseFlat16},
                      {32768, WalkEngine::DenseFlat32},
                      {65536, WalkEngine::DenseFlat32},
                      {65537, WalkEngine::Config}};
  for (const Row& row : rows) {
    // Terminals: a literal run of a's and "b" (one state more), so the
    // tokenizer has exactly the row's count.
    const std::string run(row.states - 1 - offset, 'a');
    auto c = std::make_shared<Constraint>();
    c->runtime_backend = ConstraintRuntimeBackend::Dynamic;
    c->tokenizer = std::make_shared<const lexer::Tokenizer>(runtime::testing::regex_tokenizer({run, "b"}));
    const std::uint32_t states = c->tokenizer->num_states();
    ASSERT_EQ(states, row.states);
    c->table.table = runtime::testing::grammar_table({"S : a b"}, {"a", "b"});
    c->token_bytes = std::make_shared<const TokenBytes>(TokenBytes{{0, "a"}, {1, "b"}, {2, "aa"}, {3, "ab"}, {4, "ba"}});
    c->empty_byte_token_ids = std::make_shared<const std::vector<std::uint32_t>>();
    c->rebuild_dynamic_runtime_caches();
    const WalkEngineCounts before = walk_engine_counts();
    ConstraintState s = ConstraintState::start_dynamic(c);
    const auto automatic = routed_mask(s, WalkEngineRoute::Automatic);
    const WalkEngineCounts after = walk_engine_counts();
    EXPECT_EQ(after.of(row.engine, true), before.of(row.engine, true) + 1) << states << " states";
    EXPECT_EQ(routed_mask(s, WalkEngineRoute::ConfigWalk), automatic) << states << " states";
    EXPECT_EQ(routed_mask(s, WalkEngineRoute::FlatWalk), automatic) << states << " states";
    EXPECT_EQ(tokens_of(automatic), (std::vector<std::uint32_t>{0, 2})) << states << " states";
  }
}

// Radius verdicts, from the prepared rows (coordinates attached) and from
// the search over the walk's table (without them), on both routes: every
// mask is the oracle's, and bounded verdicts really happened.
TEST(WalkLanes, BoundedStringsTakeRadiusVerdicts) {
  const OracleGrammar g = bounded_string_grammar();
  const OracleVocab v = synthetic_vocab();
  for (const bool coordinates : {true, false}) {
    const auto c = coordinates ? lane_constraint(g, v) : oracle_constraint(g, v);
    for (const Lane& lane : lanes()) {
      // The dense walk starts such a verdict from the row of its radius.
      if (!lane.name.ends_with("budget=4") && lane.name != "dense16 own start compact rows" &&
          lane.name != "dense32 precollapse off") {
        continue;
      }
      const MasterCounts before = master_counts();
      EXPECT_EQ(compare_lane(g, v, c, lane), 0) << lane.name << (coordinates ? " with coordinates" : "");
      EXPECT_GT(master_counts().bounded_verdicts - before.bounded_verdicts, 0u)
          << lane.name << (coordinates ? " with coordinates" : "");
    }
  }
}

}  // namespace
}  // namespace kestrix::runtime::dynamic_mask::testing
