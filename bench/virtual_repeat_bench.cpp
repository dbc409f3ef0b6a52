// Large bounded repeats: compile time, peak memory and mask time.
//
// A terminal such as a{0,1000000} would need a million lexer states; the
// unit-repeat runtime serves it by id arithmetic and the mask walk runs on a
// small mask tokenizer. This bench compiles, with FAST_BUILD through the
// public entry, a few grammars with large repeats (and, for comparison,
// a{0,4095}, the largest repeat still materialised) and a JSON Schema
// string with maxLength 32767, then times masks after committing tokens.
//
// Peak memory is per case: each case runs in a child process of its own and
// reports its maximum resident set size (getrusage), so one case's peak
// never hides another's. Printed per case: compile ms (to the first mask),
// peak RSS in MB, and the median mask time over the masks asked after each
// of the committed tokens.
//
// Run: kestrix_virtual_repeat_bench [path-to-shared-data | --synthetic]
// (the real vocabulary when the shared data is there, else, or with
// --synthetic, the synthetic vocabulary of the oracle tests).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kestrix/api/grammar.h"
#include "kestrix/runtime/state/constraint_state.h"
#include "tests/dynamic_mask/oracle_fixtures.h"

namespace {

namespace fx = kestrix::runtime::dynamic_mask::testing;

struct Case {
  const char* name;
  kestrix::GrammarSourceKind kind;
  const char* source;
  const char* text;  // committed token by token (greedy), a mask before each
};

const Case kCases[] = {
    // The fixed cost of a compile on this vocabulary, for scale.
    {"lark_literal_baseline", kestrix::GrammarSourceKind::Lark, "start: \"a\"+\n", "aaaaaaaa"},
    {"lark_a_0_4095_materialised", kestrix::GrammarSourceKind::Lark, "start: A\nA: /a{0,4095}/\n",
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    {"lark_a_0_4096_virtual", kestrix::GrammarSourceKind::Lark, "start: A\nA: /a{0,4096}/\n",
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    {"lark_a_0_1000000", kestrix::GrammarSourceKind::Lark, "start: A\nA: /a{0,1000000}/\n",
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    {"lark_hybrid_word_1_4000_materialised", kestrix::GrammarSourceKind::Lark,
     "start: item (\",\" item)*\n?item: WORD | NUMBER\nWORD: /[a-z]{1,4000}/\nNUMBER: /[0-9]+/\n",
     "hello,42,theprintletthenworld,7,abc"},
    {"lark_hybrid_word_1_1000000", kestrix::GrammarSourceKind::Lark,
     "start: item (\",\" item)*\n?item: WORD | NUMBER\nWORD: /[a-z]{1,1000000}/\nNUMBER: /[0-9]+/\n",
     "hello,42,theprintletthenworld,7,abc"},
    {"lark_repeat_of_ab_or_c_0_50000", kestrix::GrammarSourceKind::Lark,
     "start: item (\",\" item)*\n?item: WORD | NUMBER\nWORD: /(ab|c){0,50000}/\nNUMBER: /[0-9]+/\n",
     "abcab,12,cccab,ab"},
    {"json_schema_string_max_32767", kestrix::GrammarSourceKind::JsonSchema,
     R"({"type":"string","maxLength":32767})", "\"hello world, this is a string of some length\""},
};

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

kestrix::Grammar grammar_of(const Case& c) {
  switch (c.kind) {
    case kestrix::GrammarSourceKind::JsonSchema:
      return kestrix::Grammar::json_schema(c.source);
    default:
      return kestrix::Grammar::lark(c.source);
  }
}

int child(const Case& c) {
  std::string why;
  auto v = fx::real_vocab(&why);
  if (!v) v = fx::synthetic_vocab();
  std::vector<kestrix::vocab::Vocab::Pair> pairs;
  for (const auto& [id, bytes] : *v->tokens) {
    if (!bytes.empty()) pairs.push_back({id, kestrix::vocab::TokenBytes(bytes.begin(), bytes.end())});
  }
  const kestrix::vocab::Vocab vocab(pairs);
  kestrix::BuildOptions options;
  options.optimization = kestrix::Optimization::FAST_BUILD;
  const auto a = std::chrono::steady_clock::now();
  auto compiled = grammar_of(c).compile_with(vocab, options);
  if (!compiled.ok()) {
    std::printf("%s error %s\n", c.name, compiled.error().display().c_str());
    return 1;
  }
  auto shared = std::make_shared<const kestrix::runtime::Constraint>(std::move(compiled).value());
  auto state = kestrix::runtime::ConstraintState::start_dynamic(shared);
  (void)state.mask();
  const double compile_ms = ms_between(a, std::chrono::steady_clock::now());

  std::vector<double> mask_ms;
  const auto tokens = fx::greedy_tokens({std::string(c.text)}, *v);
  if (tokens) {
    for (std::uint32_t t : *tokens) {
      if (!state.commit_token(t).ok()) break;
      const auto m0 = std::chrono::steady_clock::now();
      (void)state.mask();
      mask_ms.push_back(ms_between(m0, std::chrono::steady_clock::now()));
    }
  }
  std::sort(mask_ms.begin(), mask_ms.end());
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("%s %s %.2f %.1f %.3f %zu\n", c.name, v->name.c_str(), compile_ms, ru.ru_maxrss / 1024.0,
              mask_ms.empty() ? 0.0 : mask_ms[mask_ms.size() / 2], mask_ms.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--child") {
    const int i = std::atoi(argv[2]);
    if (i < 0 || i >= static_cast<int>(std::size(kCases))) return 2;
    return child(kCases[i]);
  }
  if (argc > 1) ::setenv("KESTRIX_SHARED_DATA", std::string(argv[1]) == "--synthetic" ? "/nonexistent" : argv[1], 1);
  if (std::getenv("KESTRIX_SHARED_DATA") == nullptr) ::setenv("KESTRIX_SHARED_DATA", "../shared/data", 1);
  std::printf("large bounded repeats, FAST_BUILD, one process per case\n");
  std::printf("  %-30s %-9s %12s %10s %14s\n", "case", "vocab", "compile", "peak RSS", "median mask");
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const std::string cmd = "'" + std::string(argv[0]) + "' --child " + std::to_string(i);
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return 1;
    char line[4096] = {0};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    char name[128], vocab[32];
    double compile_ms = 0, rss = 0, mask = 0;
    std::size_t masks = 0;
    if (got && std::sscanf(line, "%127s %31s %lf %lf %lf %zu", name, vocab, &compile_ms, &rss, &mask, &masks) == 6) {
      std::printf("  %-30s %-9s %9.1f ms %7.1f MB %11.3f ms (%zu masks)\n", name, vocab, compile_ms, rss, mask, masks);
    } else {
      std::printf("  %-30s %s", kCases[i].name, got ? line : "child failed\n");
    }
  }
  return 0;
}
