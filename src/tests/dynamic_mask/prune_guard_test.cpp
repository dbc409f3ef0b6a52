#include "runtime/dynamic_mask/prune_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrix/base/testing/scoped_env.h"
#include "tests/dynamic_mask/residual_fixtures.h"
#include "tests/dynamic_mask/walk_step_fixtures.h"
#include "tests/runtime/fixtures.h"

namespace kestrix::runtime::dynamic_mask {
namespace {

using testing::StepFixture;
using testing::tokenizer_with_coordinates;

// a+ | ab | b | " +" | ba? : "a" can grow into two terminals, "b" matches two
// at once, "ab" cannot grow.
const std::vector<std::string> kPatterns{"a+", "ab", "b", " +", "ba?"};
constexpr std::uint32_t kAPlus = 0, kAB = 1, kB = 2, kSpace = 3, kBA = 4;

FullWalkPruneMemory match(std::uint32_t state, std::uint32_t terminal) {
  return FullWalkPruneMemory{FullWalkPruneMemory::TerminalMatch{state, terminal}};
}

// Whether some extension of `text` by one to three bytes matches `terminal`:
// every pattern here that can still match does so within two more bytes.
bool can_match_longer(const StepFixture& f, const std::string& text, std::uint32_t terminal) {
  for (const std::string& more : testing::all_strings("ab ", 3)) {
    if (!more.empty() && f.matches(text + more, terminal)) return true;
  }
  return false;
}

// A terminal completed after `w` is remembered; reading `u` afterwards, the
// guard prunes at exactly the first byte at which w + (prefix of u) matches the
// terminal again, and while it does not, it holds a memory exactly when the
// terminal can still match longer. Checked for every w, u over the alphabet
// with the hot lane on and off.
TEST(FullWalkPruneGuard, PrunesExactlyWhenTheRememberedTerminalMatchesLonger) {
  for (const char* hot : {"1", "0"}) {
    base::testing::ScopedEnv env("KESTRIX_EXPERIMENT_HOT_SCALAR_CACHE", hot);
    StepFixture f(kPatterns);
    std::size_t prunes = 0, drops = 0;
    for (const std::string& w : testing::all_strings("ab ", 3)) {
      const auto s = f.walk(w);
      if (w.empty() || !s) continue;
      for (std::uint32_t t : testing::matched_union(*f.tok, f.run(w))) {
        const FullWalkPruneGuard remembered = full_walk_remember_terminal_match(FullWalkPruneGuard{}, f.table, *s, t);
        ASSERT_EQ(remembered.has_value(), can_match_longer(f, w, t)) << w << " " << t;
        if (!remembered) continue;
        for (const std::string& u : testing::all_strings("ab ", 4)) {
          if (u.empty()) continue;
          FullWalkPruneGuard g = remembered;
          std::size_t pruned_at = u.size() + 1;
          for (std::size_t j = 0; j < u.size() && g; ++j) {
            const FullWalkGuardAdvance adv = full_walk_advance_memories(*g, static_cast<std::uint8_t>(u[j]), f.table);
            if (adv.pruned) {
              pruned_at = j + 1;
              break;
            }
            g = adv.guard;
          }
          std::size_t want = u.size() + 1;
          for (std::size_t j = 1; j <= u.size(); ++j) {
            if (f.matches(w + u.substr(0, j), t)) {
              want = j;
              break;
            }
          }
          ASSERT_EQ(pruned_at, want) << "w=" << w << " t=" << t << " u=" << u;
          if (want <= u.size()) {
            ++prunes;
            continue;
          }
          ASSERT_EQ(g.has_value(), can_match_longer(f, w + u, t)) << "w=" << w << " t=" << t << " u=" << u;
          drops += !g;
        }
      }
    }
    EXPECT_GT(prunes, 0u);
    EXPECT_GT(drops, 0u);
    EXPECT_EQ(f.table.finish(), std::nullopt);
  }
}

TEST(FullWalkPruneGuard, RememberKeepsTheGuardWhenTheTerminalCannotGrow) {
  StepFixture f(kPatterns);
  const std::uint32_t ab = *f.walk("ab");
  const std::uint32_t a = *f.walk("a");
  const FullWalkPruneGuard present = guard_from({match(a, kAPlus)});
  // "ab" cannot be followed by more "ab".
  EXPECT_EQ(full_walk_remember_terminal_match(FullWalkPruneGuard{}, f.table, ab, kAB), std::nullopt);
  EXPECT_EQ(full_walk_remember_terminal_match(present, f.table, ab, kAB), present);
  // Remembering twice adds one memory; a new one goes last.
  const FullWalkPruneGuard once = full_walk_remember_terminal_match(present, f.table, a, kAPlus);
  EXPECT_EQ(once, present);
  const std::uint32_t b = *f.walk("b");
  const FullWalkPruneGuard two = full_walk_remember_terminal_match(present, f.table, b, kBA);
  EXPECT_EQ(two, guard_from({match(a, kAPlus), match(b, kBA)}));
}

// Advancing a guard: table of (memories, byte, pruned, memories after).
TEST(FullWalkPruneGuard, AdvanceCases) {
  StepFixture f(kPatterns);
  const std::uint32_t start = f.reset, a = *f.walk("a"), ab = *f.walk("ab");
  const std::uint32_t after_a = f.table.cell(start, 'a')->successor;
  struct Case {
    const char* name;
    FullWalkPruneMemories memories;
    char byte;
    bool pruned;
    FullWalkPruneGuard after;
  };
  const std::vector<Case> cases{
      {"survivor advances", {match(start, kAB)}, 'a', false, guard_from({match(after_a, kAB)})},
      {"a later prune discards the survivor", {match(start, kAB), match(a, kAPlus)}, 'a', true, std::nullopt},
      {"a prune also when the terminal could go on", {match(a, kAPlus)}, 'a', true, std::nullopt},
      {"terminal leaves the future: dropped", {match(start, kAB)}, ' ', false, std::nullopt},
      {"run dies: dropped", {match(ab, kAB)}, 'a', false, std::nullopt},
      {"one of two dropped", {match(ab, kAB), match(start, kAB)}, 'a', false, guard_from({match(after_a, kAB)})},
  };
  for (const Case& c : cases) {
    const FullWalkGuardAdvance adv = full_walk_advance_memories(c.memories, static_cast<std::uint8_t>(c.byte), f.table);
    EXPECT_EQ(adv.pruned, c.pruned) << c.name;
    EXPECT_EQ(adv.guard, c.after) << c.name;
  }
}

// Terminal-residual memories follow the tokenizer's coordinates: a step
// that completes the terminal again prunes, one that can still reach it
// keeps the memory, one the terminal cannot take drops it. Without
// coordinates the memory drops at its next byte.
TEST(FullWalkPruneGuard, TerminalResidualMemoriesFollowTheCoordinates) {
  const std::vector<std::string> patterns = {"[0-9]+", "\"[a-z]*\"", "[a-z]+"};
  const auto tok = tokenizer_with_coordinates(patterns);
  auto constraint = testing::constraint_for(tok);
  DynamicNfaScanCache scan = DynamicNfaScanCache::new_with_tokenizer(*constraint, tok, std::nullopt, true);
  FullWalkConfigTransitions table(scan, 16, 0);
  const auto at = [&](const char* text) {
    std::uint32_t st = 0;
    for (const char* c = text; *c; ++c) st = *tok->step(st, static_cast<std::uint8_t>(*c));
    return st;
  };
  const auto memory = [&](const char* text, std::uint32_t terminal) {
    const auto c = tok->terminal_residual_direct_coordinate(at(text), terminal);
    EXPECT_TRUE(c.has_value()) << text;
    return FullWalkPruneMemory{FullWalkPruneMemory::TerminalResidual{*c, terminal}};
  };
  struct Case {
    const char* name;
    const char* text;
    std::uint32_t terminal;
    char byte;
    bool pruned;
    const char* kept_at;  // the memory's state after the byte, or null when dropped
  };
  const Case cases[] = {
      {"the number matches again, longer: prune", "1", 0, '2', true, nullptr},
      {"inside a string: the memory moves on", "\"", 1, 'a', false, "\"a"},
      {"the string closes: prune", "\"a", 1, '"', true, nullptr},
      {"a byte the number cannot take: dropped", "1", 0, 'a', false, nullptr},
  };
  for (const Case& c : cases) {
    const FullWalkGuardAdvance adv =
        full_walk_advance_memories(FullWalkPruneMemories{memory(c.text, c.terminal)}, static_cast<std::uint8_t>(c.byte), table);
    EXPECT_EQ(adv.pruned, c.pruned) << c.name;
    if (c.kept_at) {
      EXPECT_EQ(adv.guard, guard_from({memory(c.kept_at, c.terminal)})) << c.name;
    } else {
      EXPECT_EQ(adv.guard, std::nullopt) << c.name;
    }
  }
  // The same memory on a tokenizer without coordinates: dropped.
  const auto bare = std::make_shared<const lexer::Tokenizer>(runtime::testing::regex_tokenizer(patterns));
  auto bare_constraint = testing::constraint_for(bare);
  DynamicNfaScanCache bare_scan = DynamicNfaScanCache::new_with_tokenizer(*bare_constraint, bare, std::nullopt, true);
  FullWalkConfigTransitions bare_table(bare_scan, 16, 0);
  const FullWalkGuardAdvance adv =
      full_walk_advance_memories(FullWalkPruneMemories{memory("1", 0)}, static_cast<std::uint8_t>('2'), bare_table);
  EXPECT_FALSE(adv.pruned);
  EXPECT_EQ(adv.guard, std::nullopt);
}

TEST(FullWalkPruneGuard, FromInitialTriples) {
  StepFixture f(kPatterns);
  const std::vector<PendingTerminalTriple> none;
  EXPECT_EQ(full_walk_guard_from_initial(none, f.table).value(), std::nullopt);

  // The mask state's configuration, one memory per distinct (state, terminal).
  // The state of "a+" after one 'a': the pending terminal can grow from it.
  std::uint32_t raw_a = 0;
  for (std::uint32_t s : f.members(*f.walk("a"))) {
    if (f.tok->matched_terminal_bitset(s).contains(kAPlus)) raw_a = s;
  }
  ASSERT_NE(raw_a, 0u);
  const std::vector<PendingTerminalTriple> pending{{0, 5, kAPlus}, {0, 9, kAPlus}, {raw_a, 1, kAPlus}};
  const auto guard = full_walk_guard_from_initial(pending, f.table);
  ASSERT_TRUE(guard.ok());
  const std::uint32_t raw_config = f.scan.config_for_raw_start(raw_a).value();
  EXPECT_EQ(guard.value(), guard_from({match(f.reset, kAPlus), match(raw_config, kAPlus)}));
  // The obligation is enforced from the root's first byte.
  EXPECT_TRUE(full_walk_advance_memories(*guard.value(), 'a', f.table).pruned);
  EXPECT_FALSE(full_walk_advance_memories(*guard.value(), 'b', f.table).pruned);
}

TEST(FullWalkPruneGuard, FromInitialReturnsTheScanCacheFailure) {
  auto tok = std::make_shared<const lexer::Tokenizer>(testing::epsilon_tokenizer(kPatterns));
  auto constraint = testing::constraint_for(tok);
  auto scan = DynamicNfaScanCache::new_with_tokenizer(*constraint, tok, ScanClock::now() - std::chrono::seconds(1),
                                                      true);
  FullWalkConfigTransitions table(scan, 16, 0);
  const std::vector<PendingTerminalTriple> pending{{0, 0, kAPlus}};
  const auto guard = full_walk_guard_from_initial(pending, table);
  ASSERT_FALSE(guard.ok());
  EXPECT_EQ(guard.error(), "kestrix_dynamic mask generation timed out");
}

}  // namespace
}  // namespace kestrix::runtime::dynamic_mask
