// Tokenizer compile time and run-time stepping speed.
//
// Compile: the terminals of a JSON grammar, and a few hundred keywords with
// an identifier terminal (the overlapping-literal case every keyword-heavy
// grammar has). Stepping: bytes per second through the run-time tokenizer
// over a JSON document, restarting at the root when no terminal continues,
// as a lexer loop does. Figures are printed by Google Benchmark; compare
// them within one run.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "kestrix/lexer/assembly/driver.h"
#include "kestrix/lexer/automata/lexer/regex.h"

namespace {

using kestrix::lexer::Expr;
using kestrix::lexer::Tokenizer;

std::vector<Expr> json_terminals() {
  return {
      kestrix::lexer::parse_regex(R"("([^"\\]|\\.)*")", true),
      kestrix::lexer::parse_regex(R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)", false),
      Expr::literal("true"),
      Expr::literal("false"),
      Expr::literal("null"),
      Expr::literal("{"),
      Expr::literal("}"),
      Expr::literal("["),
      Expr::literal("]"),
      Expr::literal(":"),
      Expr::literal(","),
      kestrix::lexer::parse_regex(R"([ \t\n\r]+)", false),
  };
}

std::vector<Expr> keyword_terminals(int keywords) {
  std::vector<Expr> out;
  static const char* kStems[] = {"select", "insert", "update", "delete", "from", "where", "join", "group", "order", "limit"};
  for (int i = 0; i < keywords; ++i) out.push_back(Expr::literal(std::string(kStems[i % 10]) + std::to_string(i / 10)));
  out.push_back(kestrix::lexer::parse_regex("[a-z_][a-z0-9_]*", false));
  out.push_back(kestrix::lexer::parse_regex("[ \\t\\n]+", false));
  return out;
}

Tokenizer compile(const std::vector<Expr>& exprs) {
  auto shared = std::make_shared<const std::vector<Expr>>(exprs);
  return kestrix::lexer::build_regex(exprs).into_tokenizer(static_cast<std::uint32_t>(exprs.size()), shared);
}

void BM_CompileJsonTerminals(benchmark::State& state) {
  const auto exprs = json_terminals();
  for (auto _ : state) benchmark::DoNotOptimize(compile(exprs));
}
BENCHMARK(BM_CompileJsonTerminals)->Unit(benchmark::kMillisecond);

void BM_CompileKeywords(benchmark::State& state) {
  const auto exprs = keyword_terminals(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(compile(exprs));
}
BENCHMARK(BM_CompileKeywords)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond);

std::string sample_json() {
  std::string doc = "[";
  for (int i = 0; i < 2000; ++i) {
    if (i) doc += ",\n ";
    doc += "{\"id\": " + std::to_string(i) + ", \"name\": \"item \\\"" + std::to_string(i) +
           "\\\"\", \"price\": -12.5e3, \"tags\": [true, false, null]}";
  }
  return doc + "]";
}

void BM_StepJsonBytes(benchmark::State& state) {
  const Tokenizer t = compile(json_terminals());
  const std::string doc = sample_json();
  std::size_t restarts = 0;
  for (auto _ : state) {
    std::uint32_t s = 0;
    for (char c : doc) {
      auto next = t.step(s, static_cast<std::uint8_t>(c));
      if (!next) {
        ++restarts;
        next = t.step(0, static_cast<std::uint8_t>(c));
      }
      s = next.value_or(0);
    }
    benchmark::DoNotOptimize(s);
  }
  benchmark::DoNotOptimize(restarts);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(doc.size()));
}
BENCHMARK(BM_StepJsonBytes);

}  // namespace

BENCHMARK_MAIN();
