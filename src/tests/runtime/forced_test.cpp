#include "kestrix/runtime/state/forced.h"

#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "kestrix/base/guards.h"

namespace kestrix::runtime {
namespace {

// A state over a finite language. Tokens with bytes add their bytes to the
// text; a special token (no bytes) adds its own marker character, so a
// sentence can demand it at a place. A token is allowed when some sentence
// continues the text with it.
struct LanguageState {
  const std::set<std::string>* sentences;
  const std::map<std::uint32_t, std::optional<std::string>>* vocab;  // nullopt: special
  std::string text;
  bool dead = false;

  static std::string marker(std::uint32_t id) { return std::string(1, static_cast<char>(0x01 + id)); }
  std::string piece(std::uint32_t id) const {
    const auto& b = vocab->at(id);
    return b ? *b : marker(id);
  }
  bool viable(const std::string& t) const {
    for (const auto& s : *sentences) {
      if (s.compare(0, t.size(), t) == 0) return true;
    }
    return false;
  }

  bool is_accepting() const { return !dead && sentences->count(text) != 0; }
  bool is_rejected() const { return dead; }
  std::vector<std::uint32_t> mask_for_forced() const {
    std::uint32_t max_id = 0;
    for (const auto& [id, b] : *vocab) max_id = std::max(max_id, id);
    std::vector<std::uint32_t> m(max_id / 32 + 1, 0);
    if (dead) return m;
    for (const auto& [id, b] : *vocab) {
      const std::string p = piece(id);
      if (!p.empty() && viable(text + p)) m[id / 32] |= 1u << (id % 32);
    }
    return m;
  }
  const std::string* forced_token_bytes(std::uint32_t id) const {
    auto it = vocab->find(id);
    return it == vocab->end() || !it->second ? nullptr : &*it->second;
  }
  std::vector<std::pair<std::uint32_t, const std::string*>> forced_token_bytes_iter() const {
    std::vector<std::pair<std::uint32_t, const std::string*>> out;
    for (const auto& [id, b] : *vocab) {
      if (b) out.emplace_back(id, &*b);
    }
    return out;
  }
  void forced_commit_bytes(std::string_view b) {
    text += b;
    dead = dead || !viable(text);
  }
  bool forced_commit_token(std::uint32_t id) {
    if (!vocab->count(id)) return false;
    text += piece(id);
    dead = dead || !viable(text);
    return true;
  }
};
static_assert(ForcedQueryState<LanguageState>);

using Vocab = std::map<std::uint32_t, std::optional<std::string>>;

TEST(Forced, AnswersFromBytesTokensOrSingleChoices) {
  struct Case {
    const char* name;
    std::set<std::string> sentences;
    Vocab vocab;
    std::string text;
    std::vector<std::uint32_t> forced;
  };
  const std::string special3 = LanguageState::marker(3);
  const Case cases[] = {
      {"forced bytes cut into the longest tokens", {"abcd"}, {{0, "a"}, {1, "ab"}, {2, "cd"}, {4, "b"}, {5, "d"}}, "",
       {1, 2}},
      {"a longer vocabulary token leaves the cut open",
       {"abx", "aby"},
       {{0, "a"}, {1, "ab"}, {2, "abc"}, {3, "b"}, {5, "x"}, {6, "y"}},
       "",
       {}},
      {"without the longer token the cut is made",
       {"abx", "aby"},
       {{0, "a"}, {1, "ab"}, {3, "b"}, {5, "x"}, {6, "y"}},
       "",
       {1}},
      {"equal bytes report the lower id", {"ab"}, {{0, "b"}, {4, "ab"}, {2, "ab"}}, "", {2}},
      {"a special token allowed next to a byte forces nothing",
       {"a", special3},
       {{0, "a"}, {3, std::nullopt}},
       "",
       {}},
      {"a single allowed special token is forced", {special3 + "b"}, {{0, "b"}, {3, std::nullopt}}, "", {3, 0}},
      {"an accepting state forces nothing", {"a", "ab"}, {{0, "a"}, {1, "b"}}, "a", {}},
      {"two different first bytes force nothing", {"ab", "b"}, {{0, "a"}, {1, "b"}}, "", {}},
  };
  for (const Case& k : cases) {
    LanguageState s{&k.sentences, &k.vocab, k.text};
    EXPECT_EQ(forced_tokens(s), k.forced) << k.name;
    EXPECT_EQ(s.text, k.text) << k.name << ": the queried state changed";
  }
}

TEST(Forced, ForcedBytesStopAtTheCap) {
  const std::set<std::string> sentences = {std::string(12000, 'a') + "!"};
  const Vocab vocab = {{0, std::string(1, 'a')}, {1, std::string("!")}};
  LanguageState s{&sentences, &vocab, ""};
  const auto ids = forced_tokens(s);
  EXPECT_EQ(ids.size(), kForcedMaxBytes);
}

TEST(Forced, SingleChoiceOutsideTheVocabularyIsABrokenInvariant) {
  struct Liar : LanguageState {
    bool forced_commit_token(std::uint32_t) { return false; }
  };
  const std::set<std::string> sentences = {LanguageState::marker(3)};
  const Vocab vocab = {{3, std::nullopt}};
  Liar s{{&sentences, &vocab, ""}};
  try {
    (void)forced_tokens(s);
    FAIL() << "no failure";
  } catch (const base::InternalInvariantViolation& e) {
    EXPECT_NE(e.message().find("forced token should be in vocabulary"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrix::runtime
