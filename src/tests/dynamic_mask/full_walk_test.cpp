// The generic full walk against a brute-force run of the same pieces: every
// token's bytes stepped one at a time through the same table and parser
// cache operations, with no trie, no frames, no modes and no skipping. What
// the walk adds on top (depth frames, the scalar / pair / multi modes,
// dead-subtree jumps, prefix probes, the single-byte root walk and the three
// output forms) must not change a single bit.
#include "runtime/dynamic_mask/full_walk.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/dynamic_mask/fixtures.h"
#include "kestrix/runtime/artifact/fast_tokenizer_transitions.h"

namespace kestrix::runtime::dynamic_mask {
namespace {

// Terminals: 0 num, 1 id, 2 plus, 3 lp, 4 rp, 5 str, 6 ws (ignored when the
// fixture says so). E : E plus T | T ; T : num | id | str | lp E rp.
const std::vector<std::string> kTerminals = {"num", "id", "plus", "lp", "rp", "str", "ws"};
const std::vector<std::string> kPatterns = {"[0-7]+", "[a-z]+", "\\+", "\\(", "\\)", "\"[a-z]*\"", " +"};
const std::vector<std::string> kProductions = {"E : E plus T", "E : T",    "T : num",
                                               "T : id",       "T : str", "T : lp E rp"};

// Overlapping multi-byte tokens next to every single byte the grammar uses.
const std::vector<std::string> kTokens = {
    "0",  "1",   "7",   "8",   "a",   "b",    "z",   "+",    "(",    ")",   " ",   "\"",  "12",
    "123", "1a", "a1",  "ab",  "abc", "ab+",  "a+",  "+(",   "((",   "))",  ")+",  "(a",  "a)",
    " a", "a ",  "  ",  "1 ",  "\"a", "\"ab", "\"ab\"", "\"\"", "\"a\"+", "1+2", "(1)", "+1", "a+b"};

lexer::Tokenizer tokenizer_for(bool epsilon) {
  if (epsilon) {
    // Same languages, but the reset state dispatches by epsilon edges, so
    // coordinates are interned configurations.
    return testing::epsilon_tokenizer(kPatterns);
  }
  return runtime::testing::regex_tokenizer(kPatterns);
}

std::shared_ptr<const DynamicMaskTrie> trie_for(const std::vector<std::string>& tokens) {
  std::vector<vocab::VocabPrefixTree::OwnedPair> pairs;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    pairs.emplace_back(i, std::vector<std::uint8_t>(tokens[i].begin(), tokens[i].end()));
  }
  const auto tree = vocab::VocabPrefixTree::build_owned(std::move(pairs));
  return std::make_shared<const DynamicMaskTrie>(DynamicMaskTrie::from_vocab_prefix_tree(tree.root()));
}

std::shared_ptr<DynamicMaskVocab> vocab_for(const std::vector<std::string>& tokens, bool quotiented) {
  std::vector<std::uint32_t> offsets{0}, originals;
  for (std::uint32_t i = 0; i < tokens.size(); ++i) {
    originals.push_back(i);
    offsets.push_back(i + 1);
  }
  auto v = std::make_shared<DynamicMaskVocab>(DynamicMaskVocab::from_materialized_flat_ordered(
      trie_for(tokens), make_shared_u32(std::move(offsets)), make_shared_u32(std::move(originals))));
  v->grammar_quotiented = quotiented;
  return v;
}

struct World {
  std::vector<std::string> tokens;
  std::shared_ptr<const lexer::Tokenizer> tok;
  std::shared_ptr<Constraint> constraint;
  std::shared_ptr<DynamicMaskVocab> vocab;
  std::unique_ptr<DynamicNfaScanCache> scan;

  World(bool epsilon, bool ignore, bool quotiented, std::vector<std::string> token_list = kTokens)
      : tokens(std::move(token_list)),
        tok(std::make_shared<const lexer::Tokenizer>(tokenizer_for(epsilon))),
        constraint(testing::constraint_for(tok)),
        vocab(vocab_for(tokens, quotiented)) {
    constraint->runtime_backend = ConstraintRuntimeBackend::Dynamic;
    constraint->table.table = runtime::testing::grammar_table(kProductions, kTerminals);
    if (ignore) constraint->ignore_terminal = 6;
    scan = std::make_unique<DynamicNfaScanCache>(
        DynamicNfaScanCache::new_with_tokenizer(*constraint, tok, std::nullopt, true));
  }

  std::size_t words() const { return (tokens.size() + 31) / 32; }

  ConstraintState state_after(const std::string& text) const {
    ConstraintState s = ConstraintState::start_dynamic(constraint);
    EXPECT_TRUE(s.commit_bytes(text).ok()) << text;
    return s;
  }

  // One plain root per entry of the state's map, in map order; every root
  // on its own GSS object unless `shared` is given.
  DynamicBranches seeds_of(const ConstraintState& s) const {
    DynamicBranches out;
    for (const auto& [lexer_state, gss] : s.parser_states) out.push_back(seed(lexer_state, plain_gss(gss)));
    return out;
  }

  // The root of the state's map entry at the start state (`in_lexeme`
  // false: the stacks after the last terminal) or inside a lexeme (true:
  // the stacks still waiting for it).
  DynamicBranch entry_seed(const ConstraintState& s, bool in_lexeme) const {
    for (const auto& [lexer_state, gss] : s.parser_states) {
      if ((lexer_state != 0) == in_lexeme) return seed(lexer_state, plain_gss(gss));
    }
    ADD_FAILURE() << "no such entry";
    return seed(0, plain_gss(s.parser_states.begin()->second));
  }

  DynamicBranch seed(std::uint32_t lexer_state, PlainGss gss) const {
    DynamicBranch b;
    b.exact = lexer_state;
    b.gss = std::move(gss);
    b.config = scan->config_for_raw_start(lexer_state).value();
    return b;
  }
};

// The end test of one branch, without the walk's memos: the reset
// coordinate or the node's initial lexer end a token; otherwise the narrow
// test, and the general test when that declines.
bool brute_end_allowed(FullWalkParserCache& cache, const Constraint& c, FullWalkConfigTransitions& table,
                       std::uint32_t reset, const FullWalkBranch& b) {
  if (b.lexer == reset || b.lexer == cache.initial_lexer(c, table, reset, b.parser)) return true;
  const std::uint8_t narrow = cache.narrow_boundary_allowed(c, table, b.lexer, b.parser);
  if (narrow != kNarrowDecline) return narrow == kNarrowYes;
  return cache.token_boundary_allowed_hot(c, table, b.lexer, b.parser);
}

// The mask by stepping every token on its own.
std::vector<std::uint32_t> brute_force_mask(const World& w, const ConstraintState& s,
                                            std::span<const DynamicBranch> seeds) {
  DynamicNfaScanCache scan = DynamicNfaScanCache::new_with_tokenizer(*w.constraint, w.tok, std::nullopt, true);
  FullWalkConfigTransitions table(scan, 16, s.generation);
  const std::uint32_t reset = full_walk_reset_coordinate(table, *w.vocab).value();
  std::vector<FullWalkParserRoot> roots;
  for (const DynamicBranch& b : seeds) roots.push_back(FullWalkParserRoot{b.gss, b.admission_memo});
  FullWalkParserCache cache = FullWalkParserCache::from_roots(roots);
  FullWalkBranches start;
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    FullWalkPruneGuard guard;
    if (seeds[i].memories) guard = full_walk_guard_from_initial(*seeds[i].memories, table).value();
    // Each walk interns configurations in its own scan cache: re-derive the
    // seed's coordinate there, as the walk under test does.
    const std::uint32_t config = scan.config_for_raw_start(*seeds[i].exact).value();
    full_walk_push_unique(start, FullWalkBranch{config, cache.roots()[i], std::move(guard)});
  }
  std::vector<std::uint32_t> mask(w.words(), 0);
  for (std::uint32_t t = 0; t < w.tokens.size(); ++t) {
    FullWalkBranches live = start;
    for (const char ch : w.tokens[t]) {
      FullWalkBranches next;
      EXPECT_TRUE(full_walk_step_many(next, std::span<const FullWalkBranch>(live.data(), live.size()),
                                      static_cast<std::uint8_t>(ch), reset, table, cache, *w.constraint)
                      .ok());
      live = std::move(next);
    }
    bool allowed = false;
    for (const FullWalkBranch& b : live) allowed = allowed || brute_end_allowed(cache, *w.constraint, table, reset, b);
    if (allowed) mask[t >> 5] |= std::uint32_t{1} << (t & 31);
  }
  return mask;
}

struct WalkRun {
  std::vector<std::uint32_t> mask;
  std::string profile;  // standard error of the walk, when profiling
};

WalkRun walk(const World& w, const ConstraintState& s, std::span<const DynamicBranch> seeds,
             const FullWalkOptions& options, const DynamicMaskTrie* trie = nullptr) {
  DynamicNfaScanCache scan = DynamicNfaScanCache::new_with_tokenizer(*w.constraint, w.tok, std::nullopt, true);
  FullWalkConfigTransitions table(scan, 16, s.generation);
  // Re-intern the seeds' raw starts in this walk's own cache, as seeding does.
  DynamicBranches own(seeds.begin(), seeds.end());
  for (DynamicBranch& b : own) b.config = scan.config_for_raw_start(*b.exact).value();
  WalkRun run;
  run.mask.assign(w.words(), 0xA5A5A5A5u);  // garbage the walk must overwrite
  if (options.profile) ::testing::internal::CaptureStderr();
  auto r = try_full_walk_mask_with_options<FullWalkConfigTransitions, false, false>(
      options, s, *w.vocab, trie ? *trie : *w.vocab->trie, std::span<const DynamicBranch>(own.data(), own.size()),
      run.mask, table);
  if (options.profile) run.profile = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  EXPECT_TRUE(r.ok() && r.value());
  EXPECT_FALSE(table.finish().has_value());
  return run;
}

// The same walk over the tokenizer's flat rows (16- or 32-bit), in the
// form the seed count and `defer` pick. Deterministic tokenizers only.
template <class E>
std::vector<std::uint32_t> flat_walk_as(const World& w, const ConstraintState& s, std::span<const DynamicBranch> seeds,
                                        const FullWalkOptions& options, bool defer,
                                        const DynamicMaskTrie* trie = nullptr) {
  const auto rows = sizeof(E) == 2 ? FastTokenizerTransitions::flat16_for(*w.tok) : FastTokenizerTransitions::flat32_for(*w.tok);
  EXPECT_TRUE(rows.has_value());
  auto table = FullWalkFlat<E>::make(std::get<FastTokenizerTransitions::FlatN<E>>(rows->form()), *w.tok, *w.vocab);
  EXPECT_TRUE(table.has_value());
  DynamicBranches own(seeds.begin(), seeds.end());
  for (DynamicBranch& b : own) b.config = *b.exact;
  std::vector<std::uint32_t> mask(w.words(), 0xA5A5A5A5u);
  const DynamicMaskTrie& walked = trie ? *trie : *w.vocab->trie;
  const std::span<const DynamicBranch> own_seeds(own.data(), own.size());
  base::Result<bool> r = false;
  using T = FullWalkFlat<E>;
  if (own.size() == 1) {
    r = defer ? try_full_walk_mask_with_options<T, true, true>(options, s, *w.vocab, walked, own_seeds, mask, *table)
              : try_full_walk_mask_with_options<T, true, false>(options, s, *w.vocab, walked, own_seeds, mask, *table);
  } else {
    r = defer ? try_full_walk_mask_with_options<T, false, true>(options, s, *w.vocab, walked, own_seeds, mask, *table)
              : try_full_walk_mask_with_options<T, false, false>(options, s, *w.vocab, walked, own_seeds, mask, *table);
  }
  EXPECT_TRUE(r.ok() && r.value()) << (r.ok() ? "" : r.error());
  return mask;
}

// Every flat instance (both widths, the deferred finalizer on and off; the
// seed count picks the one-root form) gives `want`.
void expect_flat_walks(const World& w, const ConstraintState& s, std::span<const DynamicBranch> seeds,
                       const FullWalkOptions& options, const std::vector<std::uint32_t>& want,
                       const std::string& what, const DynamicMaskTrie* trie = nullptr) {
  for (const bool defer : {false, true}) {
    EXPECT_EQ(flat_walk_as<std::uint16_t>(w, s, seeds, options, defer, trie), want) << what << " flat16 defer=" << defer;
    EXPECT_EQ(flat_walk_as<std::uint32_t>(w, s, seeds, options, defer, trie), want) << what << " flat32 defer=" << defer;
  }
}

std::string allowed_tokens(const World& w, const std::vector<std::uint32_t>& mask) {
  std::string out;
  for (std::uint32_t t = 0; t < w.tokens.size(); ++t) {
    if ((mask[t >> 5] >> (t & 31)) & 1) out += "[" + w.tokens[t] + "]";
  }
  return out;
}

// The value of `key=` in a profile line, or -1.
long long counter(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(" " + key + "=");
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + key.size() + 2));
}

FullWalkOptions options_with(std::optional<std::uint32_t> budget, bool dead_skip, bool skip_probes, bool single_byte,
                             bool profile = false, bool conditioned = false) {
  FullWalkOptions o;
  o.conditioned = conditioned;
  o.budget = budget;
  o.dead_skip = dead_skip;
  o.skip_prefix_probes = skip_probes;
  o.single_byte_root_walk = single_byte;
  o.profile = profile;
  return o;
}

// Every switch of the walk that must not change a mask, one row each.
const FullWalkOptions kOptionRows[] = {
    options_with(4, false, false, true),              // defaults
    options_with(std::nullopt, false, false, true),   // no budget and no conditioning: no probe
    options_with(std::nullopt, false, false, true, false, true),  // conditioned, no budget: failed probes kill
    options_with(0, false, false, true),              // budget 0: no probe
    options_with(1, true, false, true),               // dead skip, tight budget
    options_with(4, false, true, true),               // probes skipped
    options_with(4, false, false, false),             // no single-byte root walk
    options_with(std::nullopt, true, false, false, true),  // profiling on
};

// After each prefix of the texts, for both tokenizer forms, with and
// without the ignore terminal and the adaptive output, the walk from the
// state's own roots matches the brute force under every option row.
TEST(FullWalk, MatchesBruteForceAfterEveryPrefix) {
  const std::vector<std::string> texts = {"(1 + ab) + \"ab\"", "((a)+12"};
  for (const bool epsilon : {false, true}) {
    for (const bool ignore : {true, false}) {
      for (const bool quotiented : {false, true}) {
        const World w(epsilon, ignore, quotiented);
        for (const std::string& text : texts) {
          for (std::size_t n = 0; n <= text.size(); ++n) {
            const std::string prefix = text.substr(0, n);
            if (!ignore && prefix.find(' ') != std::string::npos) break;
            const ConstraintState s = w.state_after(prefix);
            const DynamicBranches seeds = w.seeds_of(s);
            const std::vector<std::uint32_t> want = brute_force_mask(w, s, seeds);
            for (const FullWalkOptions& o : kOptionRows) {
              const WalkRun got = walk(w, s, seeds, o);
              ASSERT_EQ(allowed_tokens(w, got.mask), allowed_tokens(w, want))
                  << "epsilon=" << epsilon << " ignore=" << ignore << " quotiented=" << quotiented
                  << " prefix='" << prefix << "' budget=" << (o.budget ? std::to_string(*o.budget) : "none")
                  << " dead_skip=" << o.dead_skip << " skip=" << o.skip_prefix_probes
                  << " single_byte=" << o.single_byte_root_walk;
              ASSERT_EQ(got.mask, want);
              if (!epsilon) expect_flat_walks(w, s, seeds, o, want, "prefix '" + prefix + "'");
            }
          }
        }
      }
    }
  }
}

TEST(FullWalk, NoSeedAllowsNoTokenWithBytes) {
  const World w(false, true, false);
  const ConstraintState s = w.state_after("");
  for (const FullWalkOptions& o : kOptionRows) {
    const WalkRun got = walk(w, s, {}, o);
    EXPECT_EQ(got.mask, std::vector<std::uint32_t>(w.words(), 0));
  }
}

// Two roots on one parser node: configurations of the epsilon tokenizer
// unite, so the walk runs as one scalar branch; lexer states of the plain
// tokenizer do not, so it runs as a shared pair. Both match the brute force.
TEST(FullWalk, TwoSeedsOnOneNodeMergeOrStayAPair) {
  for (const bool epsilon : {true, false}) {
    // Strings that never complete, so no finalizer makes pairs of its own:
    // the only pair is the initial one, and only until the number root dies.
    const World w(epsilon, true, false, {"\"a", "\"ab", "\""});
    const ConstraintState s = w.state_after("1+");
    ASSERT_EQ(s.parser_states.size(), 1u);
    const PlainGss gss = plain_gss(s.parser_states.begin()->second);
    // The start state and the state inside a number, on the same stacks.
    DynamicBranches seeds;
    seeds.push_back(w.seed(0, gss));
    seeds.push_back(w.seed(*w.entry_seed(w.state_after("1"), true).exact, gss));
    const WalkRun got = walk(w, s, seeds, options_with(4, false, false, true, true));
    EXPECT_EQ(got.mask, brute_force_mask(w, s, seeds));
    EXPECT_EQ(allowed_tokens(w, got.mask), "[\"a][\"ab][\"]");
    EXPECT_EQ(counter(got.profile, "two_byte_ops"), epsilon ? 0 : 1) << got.profile;
    EXPECT_EQ(counter(got.profile, "scalar_byte_ops"), epsilon ? 3 : 2) << got.profile;
  }
}

// Two roots on two parser nodes (split pair), and a root with a pending
// terminal memory (multi mode with a guard), against the brute force.
TEST(FullWalk, SplitPairAndGuardedRootsMatchBruteForce) {
  for (const bool epsilon : {false, true}) {
    const World w(epsilon, true, false);
    const ConstraintState s = w.state_after("(12");
    DynamicBranches split;
    split.push_back(w.entry_seed(s, true));
    split.push_back(w.entry_seed(w.state_after("((a+"), false));
    EXPECT_EQ(walk(w, s, split, options_with(4, false, false, true)).mask, brute_force_mask(w, s, split));

    // Both roots at the start state: a string prefix lives on as a pair and
    // only the second root's parser takes a string, so its end is decided
    // by the second branch.
    DynamicBranches second_decides;
    second_decides.push_back(w.entry_seed(w.state_after("1 "), false));
    second_decides.push_back(w.entry_seed(w.state_after("("), false));
    const std::vector<std::uint32_t> pair_want = brute_force_mask(w, s, second_decides);
    EXPECT_NE(allowed_tokens(w, pair_want).find("[\"ab]"), std::string::npos);
    EXPECT_EQ(walk(w, s, second_decides, options_with(4, false, false, true)).mask, pair_want);

    // Reading on from inside the number, "num" must not complete next: the
    // digits that would lengthen it are pruned, the rest goes on.
    DynamicBranches guarded = split;
    guarded.resize(1);
    const std::uint32_t in_number = *split[0].exact;
    guarded[0].memories = std::make_shared<const std::vector<PendingTerminalTriple>>(
        std::vector<PendingTerminalTriple>{{in_number, in_number, 0}});
    const std::vector<std::uint32_t> want = brute_force_mask(w, s, guarded);
    EXPECT_EQ(walk(w, s, guarded, options_with(4, false, false, true)).mask, want);
    if (!epsilon) {
      expect_flat_walks(w, s, guarded, options_with(4, false, false, true), want, "guarded");
      expect_flat_walks(w, s, second_decides, options_with(4, false, false, true), pair_want, "pair");
      expect_flat_walks(w, s, split, options_with(4, false, false, true), brute_force_mask(w, s, split), "split");
    }
    EXPECT_NE(want, brute_force_mask(w, s, std::span<const DynamicBranch>(split.data(), 1)))
        << "the memory must change the mask, or this case tests nothing";
  }
}

// Tries whose deepest parent depth is 254 keep their frames inline; 255
// allocates them. A guarded root keeps the walk in multi mode down to the
// deepest token, so the owned many-state stack grows to the bound as well.
TEST(FullWalk, DepthFramesInlineAndAllocated) {
  for (const std::size_t longest : {255u, 256u}) {
    std::vector<std::string> tokens;
    for (std::size_t k = 1; k <= longest; ++k) tokens.push_back(std::string(k, 'a'));
    tokens.push_back("a+");
    const World w(false, true, false, tokens);
    ASSERT_EQ(w.vocab->trie->full_walk_max_parent_depth, longest - 1);
    const ConstraintState s = w.state_after("(");
    DynamicBranches seeds = w.seeds_of(s);
    ASSERT_EQ(seeds.size(), 1u);
    const std::vector<std::uint32_t> plain_want = brute_force_mask(w, s, seeds);
    EXPECT_EQ(walk(w, s, seeds, options_with(4, false, false, true)).mask, plain_want);
    expect_flat_walks(w, s, seeds, options_with(4, false, false, true), plain_want, "depth");
    // "id" must not complete next from the start state: pending on every
    // token, which the guard then drops once the run is past it.
    seeds[0].memories = std::make_shared<const std::vector<PendingTerminalTriple>>(
        std::vector<PendingTerminalTriple>{{0, 0, 1}});
    const std::vector<std::uint32_t> guarded_want = brute_force_mask(w, s, seeds);
    EXPECT_EQ(walk(w, s, seeds, options_with(4, false, false, true)).mask, guarded_want);
    expect_flat_walks(w, s, seeds, options_with(4, false, false, true), guarded_want, "depth, guarded");
  }
}

// Budget "0" (no budget) makes a failed probe kill its branch, so the rest
// of the edge is read in dead mode; budget "00" (a budget of zero) never
// probes; dead skip jumps over the subtree. The masks are equal.
TEST(FullWalk, ProbeBudgetsChangeWorkNotMasks) {
  // After a number only plus or rp may follow: a string's first byte fails
  // its probe with three bytes of the edge still to read.
  const World w(false, true, false, {"1", "+", "\"zz\"", "+1", "12"});
  const ConstraintState s = w.state_after("1 ");
  DynamicBranches seeds;
  seeds.push_back(w.entry_seed(s, false));
  const std::vector<std::uint32_t> want = brute_force_mask(w, s, seeds);
  const WalkRun kill = walk(w, s, seeds, options_with(std::nullopt, false, false, false, true, true));
  const WalkRun zero = walk(w, s, seeds, options_with(0, false, false, false, true));
  const WalkRun skip = walk(w, s, seeds, options_with(std::nullopt, true, false, false, true));
  EXPECT_EQ(kill.mask, want);
  EXPECT_EQ(zero.mask, want);
  EXPECT_EQ(skip.mask, want);
  EXPECT_GT(counter(kill.profile, "dead_byte_ops"), 0) << kill.profile;
  EXPECT_EQ(counter(zero.profile, "dead_byte_ops"), 0) << zero.profile;
  EXPECT_EQ(counter(skip.profile, "dead_byte_ops"), 0) << skip.profile;
  EXPECT_GT(counter(skip.profile, "dead_subtree_original_tokens"),
            counter(zero.profile, "dead_subtree_original_tokens"))
      << skip.profile << zero.profile;
}

// A root inside a number can only go on with 8 digits: the walk visits just
// those root subtrees (fewer byte ops) and writes the same mask.
TEST(FullWalk, SingleByteRootWalkVisitsFewerOpsForTheSameMask) {
  const World w(false, true, false);
  const ConstraintState s = w.state_after("(1");
  DynamicBranches seeds;
  seeds.push_back(w.entry_seed(s, true));
  const WalkRun on = walk(w, s, seeds, options_with(4, false, false, true, true));
  const WalkRun off = walk(w, s, seeds, options_with(4, false, false, false, true));
  EXPECT_EQ(on.mask, off.mask);
  EXPECT_EQ(on.mask, brute_force_mask(w, s, seeds));
  EXPECT_LT(counter(on.profile, "byte_ops"), counter(off.profile, "byte_ops")) << on.profile << off.profile;
  EXPECT_NE(allowed_tokens(w, on.mask).find("[12]"), std::string::npos);
}

// A transparent root lets tokens ending on root edges pass without the
// boundary test; deeper ends are still tested.
TEST(FullWalk, TransparentRootWaivesTestsOnRootEdgesOnly) {
  // A string's first bytes complete nothing, so the flag lasts along the
  // root edge; its closing quote completes the string and clears it.
  const World w(false, true, false, {"\"a", "\"a\"", "1"});
  // After a number only plus or rp may follow.
  const ConstraintState s = w.state_after("1 ");
  DynamicBranches seeds;
  seeds.push_back(w.entry_seed(s, false));
  const FullWalkOptions o = options_with(std::nullopt, false, true, true);
  EXPECT_EQ(allowed_tokens(w, walk(w, s, seeds, o).mask), "");
  seeds[0].transparent = true;
  EXPECT_EQ(allowed_tokens(w, walk(w, s, seeds, o).mask), "[\"a]");
}

// A trie whose root carries a token (the empty byte string): the walk never
// judges it, the token cursor leaves it out when jumping over dead subtrees,
// and whichever side the adaptive form writes, the token is set again.
TEST(FullWalk, RootTokenStaysAllowedAndShiftsNoMarker) {
  std::vector<std::string> tokens = kTokens;
  tokens.push_back("");
  const std::uint32_t root_token = static_cast<std::uint32_t>(tokens.size() - 1);
  for (const bool quotiented : {false, true}) {
    const World w(false, false, quotiented, tokens);
    ASSERT_TRUE(w.vocab->trie->nodes[0].token_id.has_value());
    for (const std::string prefix : {"", "(", "1", "(a+", "\"a"}) {
      const ConstraintState s = w.state_after(prefix);
      const DynamicBranches seeds = w.seeds_of(s);
      std::vector<std::uint32_t> want = brute_force_mask(w, s, seeds);
      want[root_token >> 5] |= std::uint32_t{1} << (root_token & 31);
      for (const FullWalkOptions& o : kOptionRows) {
        EXPECT_EQ(walk(w, s, seeds, o).mask, want) << "quotiented=" << quotiented << " prefix='" << prefix << "'";
      }
    }
  }
}

// The adaptive form is chosen for a quotiented vocabulary without an ignore
// terminal and reports which side it wrote; the work line is written only
// while profiling.
TEST(FullWalk, ProfileLinesFollowTheOutputForm) {
  const World adaptive(false, false, true);
  const ConstraintState s = adaptive.state_after("(");
  const DynamicBranches seeds = adaptive.seeds_of(s);
  const WalkRun on = walk(adaptive, s, seeds, options_with(4, false, false, true, true));
  EXPECT_NE(on.profile.find("[kestrix/profile][generic_adaptive_output] generation=" +
                            std::to_string(s.generation) + " positive_work="),
            std::string::npos)
      << on.profile;
  EXPECT_NE(on.profile.find("[kestrix/profile][generic_walk_work] byte_ops="), std::string::npos);
  EXPECT_EQ(on.mask, brute_force_mask(adaptive, s, seeds));

  const World full(false, true, true);
  const ConstraintState fs = full.state_after("(");
  const WalkRun full_run = walk(full, fs, full.seeds_of(fs), options_with(4, false, false, true, true));
  EXPECT_EQ(full_run.profile.find("generic_adaptive_output"), std::string::npos) << full_run.profile;
}


// ----- the hot scalar lane -----

// One lane run from a single plain seed, on a fresh table as the walk makes
// it: the mask when the lane completes, none when it declines.
std::optional<std::vector<std::uint32_t>> lane_run(const World& w, const ConstraintState& s, const DynamicBranch& seed,
                                                   const HotLaneSettings& settings, const DynamicMaskTrie* trie = nullptr) {
  DynamicNfaScanCache scan = DynamicNfaScanCache::new_with_tokenizer(*w.constraint, w.tok, std::nullopt, true);
  FullWalkConfigTransitions table(scan, 16, s.generation);
  const std::uint32_t reset = full_walk_reset_coordinate(table, *w.vocab).value();
  const std::vector<FullWalkParserRoot> roots{FullWalkParserRoot{seed.gss, seed.admission_memo}};
  FullWalkParserCache cache = FullWalkParserCache::from_roots(roots);
  const DynamicMaskTrie& walked = trie ? *trie : *w.vocab->trie;
  std::vector<std::uint32_t> mask(w.words(), 0xA5A5A5A5u);
  FullWalkOutput out(*w.vocab, walked, FullWalkTrieTables::resolve(*w.vocab, walked), mask, false);
  out.begin(FullWalkOutputForm::Full);
  FullWalkPairUnionMemo unions;
  HotLaneContext<FullWalkConfigTransitions> x{reset, table, cache, *w.constraint, unions};
  const std::uint32_t root = scan.config_for_raw_start(*seed.exact).value();
  const HotLaneOutcome outcome = try_full_walk_hot_scalar_edges(settings, walked, root, cache.roots()[0], x, out);
  EXPECT_FALSE(table.finish().has_value());
  if (outcome == HotLaneOutcome::Declined) return std::nullopt;
  return mask;
}

HotLaneSettings lane_settings(std::optional<std::uint32_t> budget, bool dead_skip, bool conditioned) {
  HotLaneSettings l;
  l.budget = budget;
  l.dead_skip = dead_skip;
  l.conditioned = conditioned;
  return l;
}

// The lane's settings rows: the default budget 4 (dead-skip and check on),
// budget 2, budget 32 (the text "1"), budget 0 (never checks), no budget
// with no check, and a check without dead-skip (a failed check leaves a
// dead branch that the edge's next byte skips, or declines at its end).
const HotLaneSettings kLaneRows[] = {
    lane_settings(4, true, true),           lane_settings(2, true, true),
    lane_settings(32, true, true),          lane_settings(0, true, true),
    lane_settings(std::nullopt, false, false), lane_settings(std::nullopt, false, true),
};

// From every single root of every prefix, for both tokenizer forms, the
// lane either declines or writes exactly the brute-force mask; it must
// complete on some roots and decline on others (a number or identifier
// that ends and could go on needs a prune memory, which the lane cannot
// hold), or the table tests nothing.
TEST(HotLane, CompletesWithTheBruteForceMaskOrDeclines) {
  const std::vector<std::string> texts = {"(1 + ab) + \"ab\"", "((a)+12", "\"ab"};
  std::size_t completed = 0, declined = 0;
  for (const bool epsilon : {false, true}) {
    for (const bool ignore : {true, false}) {
      const World w(epsilon, ignore, false);
      for (const std::string& text : texts) {
        for (std::size_t n = 0; n <= text.size(); ++n) {
          const std::string prefix = text.substr(0, n);
          if (!ignore && prefix.find(' ') != std::string::npos) break;
          const ConstraintState s = w.state_after(prefix);
          for (const DynamicBranch& seed : w.seeds_of(s)) {
            const std::vector<std::uint32_t> want = brute_force_mask(w, s, std::span<const DynamicBranch>(&seed, 1));
            for (const HotLaneSettings& row : kLaneRows) {
              const auto got = lane_run(w, s, seed, row);
              if (!got) {
                ++declined;
                continue;
              }
              ++completed;
              ASSERT_EQ(allowed_tokens(w, *got), allowed_tokens(w, want))
                  << "epsilon=" << epsilon << " ignore=" << ignore << " prefix='" << prefix
                  << "' budget=" << (row.budget ? std::to_string(*row.budget) : "none")
                  << " dead_skip=" << row.dead_skip << " conditioned=" << row.conditioned;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(completed, 0u);
  EXPECT_GT(declined, 0u);
}

// Through the walk's gate (one root, relaxed settings: no budget, no
// conditioning) the single-root form answers like the brute force whether
// the lane completes or hands back to the general walk.
TEST(HotLane, SingleRootWalkThroughTheGateMatchesBruteForce) {
  const World w(false, true, false);
  const HotLaneCounts before = hot_lane_counts();
  for (const std::string prefix : {"", "(", "(1 ", "\"a", "1+"}) {
    const ConstraintState s = w.state_after(prefix);
    for (const DynamicBranch& seed : w.seeds_of(s)) {
      DynamicNfaScanCache scan = DynamicNfaScanCache::new_with_tokenizer(*w.constraint, w.tok, std::nullopt, true);
      FullWalkConfigTransitions table(scan, 16, s.generation);
      DynamicBranch own = seed;
      own.config = scan.config_for_raw_start(*seed.exact).value();
      std::vector<std::uint32_t> mask(w.words(), 0xA5A5A5A5u);
      const FullWalkOptions relaxed = options_with(std::nullopt, false, false, true);
      auto r = try_full_walk_mask_with_options<FullWalkConfigTransitions, true, false>(
          relaxed, s, *w.vocab, *w.vocab->trie, std::span<const DynamicBranch>(&own, 1), mask, table);
      ASSERT_TRUE(r.ok() && r.value());
      EXPECT_EQ(allowed_tokens(w, mask), allowed_tokens(w, brute_force_mask(w, s, std::span<const DynamicBranch>(&seed, 1))))
          << "prefix '" << prefix << "'";
    }
  }
  EXPECT_GT(hot_lane_counts().completed, before.completed);
  EXPECT_GT(hot_lane_counts().declined, before.declined);
}

// A trie with an empty label below the root (which no builder makes, but a
// hand-built trie may) declines; root partitions (empty labels at the root)
// are walked, as the oracle tables show.
TEST(HotLane, EmptyLabelBelowTheRootDeclines) {
  const World w(false, true, false, {"a", "ab"});
  DynamicMaskTrie trie = *w.vocab->trie;
  const ConstraintState s = w.state_after("");
  DynamicBranch seed = w.seeds_of(s)[0];
  // Ops: 'a' (depth 0, reaching "a"), then 'b' (depth 1): make the second
  // one consume nothing.
  ASSERT_EQ(trie.full_walk_ops.size(), 2u);
  ASSERT_EQ((trie.full_walk_ops[1].meta >> 8) & 0xFFFFu, 1u);
  trie.full_walk_ops[1].meta &= ~(1u << 24);
  std::vector<std::uint32_t> mask(w.words(), 0);
  DynamicNfaScanCache scan = DynamicNfaScanCache::new_with_tokenizer(*w.constraint, w.tok, std::nullopt, true);
  FullWalkConfigTransitions table(scan, 16, s.generation);
  const std::uint32_t reset = full_walk_reset_coordinate(table, *w.vocab).value();
  const std::vector<FullWalkParserRoot> roots{FullWalkParserRoot{seed.gss, seed.admission_memo}};
  FullWalkParserCache cache = FullWalkParserCache::from_roots(roots);
  FullWalkOutput out(*w.vocab, trie, FullWalkTrieTables::resolve(*w.vocab, trie), mask, false);
  out.begin(FullWalkOutputForm::Full);
  const std::vector<std::uint32_t> before = mask;
  FullWalkPairUnionMemo unions;
  HotLaneContext<FullWalkConfigTransitions> x{reset, table, cache, *w.constraint, unions};
  EXPECT_EQ(try_full_walk_hot_scalar_edges(lane_settings(4, true, true), trie, reset, cache.roots()[0], x, out),
            HotLaneOutcome::Declined);
  EXPECT_EQ(mask, before);
}

// The escapes, one byte from a lexer state named by the text that reaches
// it from the start state, on the parser node of a committed prefix.
TEST(HotLane, EscapesReduceEveryStepToWhatTheLaneHolds) {
  using K = HotLaneStep::Kind;
  const World w(false, true, false);
  struct Row {
    const char* name;
    const char* committed;  // the parser node's prefix (ends at a token boundary)
    const char* lexed;      // the lexer state: bytes read from the start state
    char byte;
    K kind;
    bool same_node;  // the (first) branch stays on the given node
  };
  const Row rows[] = {
      {"no transition: dead, parser untouched", "", "", '#', K::Dead, true},
      {"plain step: checked scalar", "", "\"", 'a', K::Scalar, true},
      {"terminal the node refuses: the target goes on alone", "1+", "", ')', K::ScalarNoCheck, true},
      {"terminal that ends here: reset on the new node beside the target", "1+", "", '(', K::Pair, false},
      {"terminal that could go on needs a memory: decline", "1+", "", '1', K::Decline, true},
      {"ignored terminal: reset and target on the same node", "1", "", ' ', K::Pair, true},
  };
  for (const Row& row : rows) {
    const ConstraintState s = w.state_after(row.committed);
    DynamicNfaScanCache scan = DynamicNfaScanCache::new_with_tokenizer(*w.constraint, w.tok, std::nullopt, true);
    FullWalkConfigTransitions table(scan, 16, s.generation);
    const std::uint32_t reset = full_walk_reset_coordinate(table, *w.vocab).value();
    const DynamicBranch seed = w.entry_seed(s, false);
    const std::vector<FullWalkParserRoot> roots{FullWalkParserRoot{seed.gss, seed.admission_memo}};
    FullWalkParserCache cache = FullWalkParserCache::from_roots(roots);
    FullWalkPairUnionMemo unions;
    HotLaneContext<FullWalkConfigTransitions> x{reset, table, cache, *w.constraint, unions};
    std::uint32_t lexer = reset;
    for (const char* c = row.lexed; *c; ++c) lexer = table.cell(lexer, static_cast<std::uint8_t>(*c))->successor;
    const std::uint32_t node = cache.roots()[0];
    const std::uint32_t nodes_before = cache.node_count();
    const HotLaneStep step = full_walk_hot_lane_scalar_escape(x, lexer, static_cast<std::uint8_t>(row.byte), node);
    EXPECT_EQ(step.kind, row.kind) << row.name;
    if (row.kind == K::Dead) EXPECT_EQ(cache.node_count(), nodes_before) << row.name;
    if (row.kind == K::Scalar || row.kind == K::ScalarNoCheck) EXPECT_EQ(step.v[1], node) << row.name;
    if (row.kind == K::Pair) {
      EXPECT_EQ(step.v[1] == node, row.same_node) << row.name;
      EXPECT_EQ(table.translate(step.v[0]), table.translate(reset)) << row.name << ": the reset branch comes first";
      EXPECT_EQ(step.v[3], node) << row.name << ": the target stays on the old node";
    }
  }
}

// Two branches: stepping to one state on one node gives one branch; one
// dead side leaves the other; the same target on two nodes stays a pair
// without asking for a union; a step that leaves guarded branches declines.
TEST(HotLane, TwoEscapeCollapsesOrKeepsThePair) {
  const World w(false, true, false);
  const ConstraintState s = w.state_after("");
  DynamicNfaScanCache scan = DynamicNfaScanCache::new_with_tokenizer(*w.constraint, w.tok, std::nullopt, true);
  FullWalkConfigTransitions table(scan, 16, s.generation);
  const std::uint32_t reset = full_walk_reset_coordinate(table, *w.vocab).value();
  DynamicBranches two;
  two.push_back(w.entry_seed(s, false));
  two.push_back(w.entry_seed(w.state_after("1+"), false));
  const std::vector<FullWalkParserRoot> roots{FullWalkParserRoot{two[0].gss, two[0].admission_memo},
                                              FullWalkParserRoot{two[1].gss, two[1].admission_memo}};
  FullWalkParserCache cache = FullWalkParserCache::from_roots(roots);
  FullWalkPairUnionMemo unions;
  HotLaneContext<FullWalkConfigTransitions> x{reset, table, cache, *w.constraint, unions};
  const std::uint32_t p = cache.roots()[0];
  const std::uint32_t q = cache.roots()[1];
  ASSERT_NE(p, q);
  const auto at = [&](const char* text) {
    std::uint32_t l = reset;
    for (const char* c = text; *c; ++c) l = table.cell(l, static_cast<std::uint8_t>(*c))->successor;
    return l;
  };
  using K = HotLaneStep::Kind;
  const HotLaneStep same = full_walk_hot_lane_two_escape(x, at("\""), p, at("\"a"), p, 'b');
  EXPECT_EQ(same.kind, K::ScalarNoCheck);
  EXPECT_EQ(table.translate(same.v[0]), table.translate(at("\"ab")));
  const HotLaneStep survivor = full_walk_hot_lane_two_escape(x, at("1"), p, at(""), q, '"');
  EXPECT_EQ(survivor.kind, K::ScalarNoCheck);
  EXPECT_EQ(survivor.v[1], q);
  const HotLaneStep split = full_walk_hot_lane_two_escape(x, at("\""), p, at("\""), q, 'a');
  EXPECT_EQ(split.kind, K::Pair);
  EXPECT_EQ(split.v[1], p);
  EXPECT_EQ(split.v[3], q);
  EXPECT_TRUE(unions.empty());
  EXPECT_EQ(full_walk_hot_lane_two_escape(x, at("1"), p, at("a"), p, '#').kind, K::Dead);
  // "12" and "a2" both end a terminal that could go on: their reset
  // branches need prune memories.
  EXPECT_EQ(full_walk_hot_lane_two_escape(x, at("1"), p, at("a"), p, '2').kind, K::Decline);
}

}  // namespace
}  // namespace kestrix::runtime::dynamic_mask
