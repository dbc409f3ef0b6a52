// LR table construction over a grammar corpus, with unit-reduction inlining
// on and off in the same run: build time (median of the runs), state count
// and the number of stack-effect cells inlining made, per grammar and road.
//
// Corpus: the fixture grammars of the dynamic mask oracle, the ambiguous
// S -> S S shape, and every *.lark file of a directory given on the command
// line (the lark package's grammars, for instance), read, lowered and
// normalised as the dynamic compile does before it builds its table.
//
// Run: kestrix_table_bench [lark-grammar-dir] [runs]
// Figures across invocations on a shared machine are noise; compare the
// columns of one run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kestrix/glr/analysis/analyzed_grammar.h"
#include "kestrix/glr/analysis/normalize.h"
#include "kestrix/glr/table/glr_table.h"
#include "kestrix/grammar/factor.h"
#include "kestrix/grammar/import/lark_normalize.h"
#include "kestrix/grammar/lower.h"
#include "kestrix/grammar/unproductive.h"
#include "tests/dynamic_mask/oracle_fixtures.h"
#include "tests/runtime/fixtures.h"

namespace {

namespace fx = kestrix::runtime::dynamic_mask::testing;
using kestrix::glr::table::Action;
using kestrix::glr::table::GlrTableConstruction;
using kestrix::glr::table::GLRTable;

struct Named {
  std::string name;
  kestrix::grammar::GrammarDef def;
};

std::vector<Named> corpus(const char* lark_dir) {
  std::vector<Named> out;
  for (const auto& g : fx::oracle_grammars()) {
    out.push_back({g.name, kestrix::runtime::testing::grammar_def(g.productions, g.terminals)});
  }
  out.push_back({"s_s", kestrix::runtime::testing::grammar_def({"S : S S", "S : lp S rp", "S : x"}, {"lp", "rp", "x"})});
  if (lark_dir == nullptr) return out;
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(lark_dir, ec)) {
    if (e.path().extension() == ".lark") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    auto named = kestrix::grammar::lark::parse_lark_to_named(text.str());
    if (!named.ok()) {
      std::fprintf(stderr, "table bench: %s skipped: %s\n", path.filename().c_str(), named.error().c_str());
      continue;
    }
    auto lowered = kestrix::grammar::lower(kestrix::grammar::factor_named_grammar(std::move(named).value()));
    if (!lowered.ok()) {
      std::fprintf(stderr, "table bench: %s skipped: %s\n", path.filename().c_str(), lowered.error().message().c_str());
      continue;
    }
    kestrix::grammar::GrammarDef def = std::move(lowered).value();
    if (def.direct_regular_automaton) continue;  // no LR table to build
    kestrix::grammar::drop_unproductive(def);
    kestrix::glr::analysis::normalize_dynamic_glr_grammar(def.rules, def.start);
    out.push_back({path.stem().string(), std::move(def)});
  }
  return out;
}

double elapsed_ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Figures {
  double ms = 0;
  std::uint32_t states = 0;
  std::size_t stack_effect_cells = 0;
};

Figures measure(const kestrix::glr::analysis::AnalyzedGrammar& g, GlrTableConstruction c, bool inlining, int runs) {
  if (inlining) {
    ::unsetenv("KESTRIX_DISABLE_UNIT_REDUCTION_INLINING");
  } else {
    ::setenv("KESTRIX_DISABLE_UNIT_REDUCTION_INLINING", "1", 1);
  }
  std::vector<double> times;
  Figures f;
  for (int r = 0; r < runs; ++r) {
    const auto a = std::chrono::steady_clock::now();
    const GLRTable t = GLRTable::build_with_default_construction(g, c);
    times.push_back(elapsed_ms(a, std::chrono::steady_clock::now()));
    f.states = t.num_states;
    f.stack_effect_cells = 0;
    for (const auto& row : t.action) {
      row.for_each([&](std::uint32_t, const Action& x) {
        f.stack_effect_cells +=
            x.kind() == Action::Kind::StackShifts || x.kind() == Action::Kind::GuardedStackShifts ? 1 : 0;
      });
    }
  }
  std::sort(times.begin(), times.end());
  f.ms = times[times.size() / 2];
  ::unsetenv("KESTRIX_DISABLE_UNIT_REDUCTION_INLINING");
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = argc > 1 ? argv[1] : nullptr;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::printf("LR table construction, median of %d runs: inlining on | off (ms, states, stack-effect cells)\n", runs);
  std::printf("  %-12s %-8s %10s %7s %6s | %10s %7s %6s\n", "grammar", "road", "ms", "states", "cells", "ms", "states",
              "cells");
  for (const Named& n : corpus(dir)) {
    const auto g = kestrix::glr::analysis::AnalyzedGrammar::from_grammar_def(n.def);
    for (const auto [c, road] : {std::pair{GlrTableConstruction::LegacyRowBisim, "canon"},
                                 std::pair{GlrTableConstruction::ExperimentalCoreMerged, "core"}}) {
      const Figures on = measure(g, c, true, runs);
      const Figures off = measure(g, c, false, runs);
      std::printf("  %-12s %-8s %10.3f %7u %6zu | %10.3f %7u %6zu\n", n.name.c_str(), road, on.ms, on.states,
                  on.stack_effect_cells, off.ms, off.states, off.stack_effect_cells);
    }
  }
  return 0;
}
