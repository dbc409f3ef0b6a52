// Compile time through the public entry: grammar text to the first mask.
//
// Two grammars on the real byte-level BPE vocabulary of the shared test
// data: a JSON grammar and a small C-like language (about a hundred rules,
// with keywords, operators at ten precedence levels, declarations,
// statements and comments). Each run builds a fresh Vocab from the same
// pairs (so no derived data cached by an earlier compile answers for this
// one), then times Grammar::compile_with (FAST_BUILD), the start state and
// its first mask.
//
// The compile pools read their size from the environment once per process,
// so the one-thread and all-thread figures come from two child processes of
// this program: one with KESTRIX_COMPILE_THREADS=1 and macro parallelism off,
// one with the defaults. Printed: the median of the runs per grammar and
// setting, side by side, and their ratio (the baseline is the one-thread run
// of this invocation; figures across invocations on a shared machine are
// noise).
//
// A third child runs on one thread with unit-reduction inlining switched
// off, so its cost shows against the one-thread column of the same run. A
// third grammar, ambiguous in the S -> S S way, is the shape whose
// stack-effect walks used to spend the whole inlining budget.
//
// Run: kestrix_compile_bench [path-to-shared-data] [runs]
// (the path defaults to $KESTRIX_SHARED_DATA, then ../shared/data).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrix/api/grammar.h"
#include "kestrix/runtime/state/constraint_state.h"
#include "compile_grammars.h"
#include "tests/dynamic_mask/oracle_fixtures.h"

namespace {

namespace fx = kestrix::runtime::dynamic_mask::testing;

using kestrix::bench::kCLike;
using kestrix::bench::kJson;

double elapsed_ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Entry {
  const char* name;
  const char* source;
};
const char* kAmbiguous = R"grammar(
start: s
s: s s | "(" s ")" | "[" s "]" | "x" | "y"
WS: /[ \t\n]+/
%ignore WS
)grammar";

const Entry kGrammars[] = {{"json", kJson}, {"c_like", kCLike}, {"s_s", kAmbiguous}};

// Child mode: prints "name ms" per run.
int child(int runs) {
  std::string why;
  const auto real = fx::real_vocab(&why);
  if (!real) {
    std::fprintf(stderr, "compile bench: real vocabulary unavailable: %s\n", why.c_str());
    return 1;
  }
  std::vector<kestrix::vocab::Vocab::Pair> pairs;
  for (const auto& [id, bytes] : *real->tokens) pairs.push_back({id, kestrix::vocab::TokenBytes(bytes.begin(), bytes.end())});
  for (const Entry& e : kGrammars) {
    const kestrix::Grammar g = kestrix::Grammar::lark(e.source);
    for (int r = 0; r < runs; ++r) {
      const kestrix::vocab::Vocab vocab(pairs);  // fresh derived-data cache
      kestrix::BuildOptions options;
      options.optimization = kestrix::Optimization::FAST_BUILD;
      const auto a = std::chrono::steady_clock::now();
      auto c = g.compile_with(vocab, options);
      if (!c.ok()) {
        std::fprintf(stderr, "compile bench: %s: %s\n", e.name, c.error().display().c_str());
        return 1;
      }
      auto shared = std::make_shared<const kestrix::runtime::Constraint>(std::move(c).value());
      const auto state = kestrix::runtime::ConstraintState::start_dynamic(shared);
      const std::vector<std::uint32_t> mask = state.mask();
      const auto b = std::chrono::steady_clock::now();
      std::printf("%s %.3f\n", e.name, elapsed_ms(a, b));
    }
  }
  return 0;
}

std::map<std::string, std::vector<double>> run_child(const char* self, const std::string& env, int runs) {
  std::map<std::string, std::vector<double>> out;
  const std::string cmd = env + " '" + self + "' --child " + std::to_string(runs);
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return out;
  char name[64];
  double ms = 0;
  while (std::fscanf(pipe, "%63s %lf", name, &ms) == 2) out[name].push_back(ms);
  ::pclose(pipe);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--child") return child(std::max(1, std::atoi(argv[2])));
  if (argc > 1) ::setenv("KESTRIX_SHARED_DATA", argv[1], 1);
  if (std::getenv("KESTRIX_SHARED_DATA") == nullptr) ::setenv("KESTRIX_SHARED_DATA", "../shared/data", 1);
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  const auto one = run_child(argv[0], "KESTRIX_COMPILE_THREADS=1 KESTRIX_DISABLE_MACRO_PARALLELISM=1", runs);
  const auto all = run_child(argv[0], "", runs);
  const auto plain = run_child(
      argv[0], "KESTRIX_COMPILE_THREADS=1 KESTRIX_DISABLE_MACRO_PARALLELISM=1 KESTRIX_DISABLE_UNIT_REDUCTION_INLINING=1",
      runs);
  if (one.empty() || all.empty() || plain.empty()) {
    std::fprintf(stderr, "compile bench: a child run failed\n");
    return 1;
  }
  std::printf("compile to first mask, FAST_BUILD, real vocabulary, median of %d runs (%u hardware threads)\n", runs,
              std::thread::hardware_concurrency());
  std::printf("  %-8s %12s %12s %10s %14s %12s\n", "grammar", "1 thread", "all threads", "speed-up",
              "1 t, no inline", "inline cost");
  const auto med = [](const std::map<std::string, std::vector<double>>& m, const char* name) {
    return median(m.count(name) ? m.at(name) : std::vector<double>{});
  };
  for (const Entry& e : kGrammars) {
    const double a = med(one, e.name);
    const double b = med(all, e.name);
    const double c = med(plain, e.name);
    std::printf("  %-8s %9.1f ms %9.1f ms %9.2fx %11.1f ms %11.2fx\n", e.name, a, b, b > 0 ? a / b : 0.0, c,
                c > 0 ? a / c : 0.0);
  }
  return 0;
}
