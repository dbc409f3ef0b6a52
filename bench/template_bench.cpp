// Parser templates per grammar: the time to characterise every terminal
// from the LR table, to compile the template DFAs, and to specialise and
// split them into the commit engine's phase forms (completion included),
// with the sizes of what comes out.
//
// Grammars: the JSON and C-like grammars of the compile benchmark, read,
// lowered and normalised as the compile does before it builds its table.
// Each grammar runs twice: with the template fan-outs serial
// (KESTRIX_DISABLE_MACRO_PARALLELISM) and in parallel on the pool. A grammar
// whose reductions on one terminal chain without bound gets no templates;
// the line says why.
//
// Then the native road on the same tables: the table index, one
// characterisation per action group and one program per distinct
// characterisation (compile_selected), serial and in parallel, with the
// number of groups, programs and phase states.
//
// Run: kestrix_template_bench [runs]
// Figures across invocations on a shared machine are noise; compare the
// columns of one run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_grammars.h"
#include "kestrix/glr/analysis/analyzed_grammar.h"
#include "kestrix/glr/analysis/normalize.h"
#include "kestrix/glr/table/glr_table.h"
#include "kestrix/grammar/factor.h"
#include "kestrix/grammar/import/lark_normalize.h"
#include "kestrix/grammar/lower.h"
#include "kestrix/grammar/unproductive.h"
#include "kestrix/parser_dwa/templates/characterize.h"
#include "kestrix/parser_dwa/templates/commit_split.h"
#include "kestrix/parser_dwa/templates/compile_dfa.h"
#include "kestrix/parser_dwa/templates/completion.h"
#include "kestrix/parser_dwa/templates/native/compile_selected.h"
#include "kestrix/parser_dwa/templates/native/table_index.h"

namespace {

namespace tp = kestrix::parser_dwa::templates;
using kestrix::glr::table::GLRTable;

double elapsed_ms(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Sizes {
  std::size_t terminals = 0, classes = 0, dfa_states = 0, dfa_edges = 0, phase_states = 0, max_dfa_states = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::printf("Parser templates, table road, median of %d runs (ms)\n", runs);
  std::printf("  %-8s %-8s %6s %7s %9s %8s %8s %7s | %5s %7s %9s %9s %8s %8s\n", "grammar", "fan-out", "states",
              "chars", "dfas", "split", "complete", "total", "terms", "classes", "dfa_st", "dfa_edges", "max_st",
              "phase_st");
  const std::pair<const char*, const char*> grammars[] = {{"json", kestrix::bench::kJsonLark},
                                                          {"c_like", kestrix::bench::kCLikeLark}};
  std::vector<std::pair<std::string, GLRTable>> tables;
  for (const auto& [name, source] : grammars) {
    auto named = kestrix::grammar::lark::parse_lark_to_named(source);
    if (!named.ok()) {
      std::fprintf(stderr, "template bench: %s: %s\n", name, named.error().c_str());
      return 1;
    }
    auto lowered = kestrix::grammar::lower(kestrix::grammar::factor_named_grammar(std::move(named).value()));
    if (!lowered.ok()) {
      std::fprintf(stderr, "template bench: %s: %s\n", name, lowered.error().message().c_str());
      return 1;
    }
    kestrix::grammar::GrammarDef def = std::move(lowered).value();
    kestrix::grammar::drop_unproductive(def);
    kestrix::glr::analysis::normalize_dynamic_glr_grammar(def.rules, def.start);
    const auto g = kestrix::glr::analysis::AnalyzedGrammar::from_grammar_def(def);
    const GLRTable table =
        GLRTable::build_with_default_construction(g, kestrix::glr::table::GlrTableConstruction::LegacyRowBisim);
    tables.emplace_back(name, table);
    for (const bool serial : {true, false}) {
      if (serial) {
        ::setenv("KESTRIX_DISABLE_MACRO_PARALLELISM", "1", 1);
      } else {
        ::unsetenv("KESTRIX_DISABLE_MACRO_PARALLELISM");
      }
      const char* mode = serial ? "serial" : "parallel";
      std::vector<double> chars_ms, dfas_ms, split_ms, completion_ms, total_ms;
      Sizes sizes;
      for (int r = 0; r < runs; ++r) {
        const auto a = std::chrono::steady_clock::now();
        tp::CharacterizationStats stats;
        const auto chars = tp::try_characterize_terminals(table, &stats);
        const auto b = std::chrono::steady_clock::now();
        if (!chars.ok()) {
          std::printf("  %-8s %-8s no templates: %s\n", name, mode, chars.error().c_str());
          // Name the cycle's nonterminals: "... cycle: [a, b, a]".
          const std::string& e = chars.error();
          std::string names;
          for (std::size_t i = e.rfind('['); i != std::string::npos && i + 1 < e.size();) {
            const std::size_t j = e.find_first_of(",]", i + 1);
            const auto nt = static_cast<std::size_t>(std::strtoul(e.c_str() + i + 1, nullptr, 10));
            names += (names.empty() ? "" : " -> ") +
                     (nt < table.nonterminal_display_names.size() ? table.nonterminal_display_names[nt] : "?");
            i = e[j] == ']' ? std::string::npos : j + 1;
          }
          std::printf("  %-8s %-8s   the cycle: %s\n", name, mode, names.c_str());
          break;
        }
        const tp::Templates templates = tp::Templates::from_characterizations(chars.value());
        const auto c = std::chrono::steady_clock::now();
        std::size_t phase_states = 0;
        for (const auto& [t, dfa] : templates.dfas) {
          const auto split = tp::try_split_commit_template_dfas(tp::specialize_template_dfa_defaults_for_commit(dfa));
          if (split) phase_states += split->pop.states.size() + split->read.states.size() + split->push.states.size();
        }
        const auto d = std::chrono::steady_clock::now();
        const auto completion = tp::compile_completion_template(table);
        const auto e = std::chrono::steady_clock::now();
        chars_ms.push_back(elapsed_ms(a, b));
        dfas_ms.push_back(elapsed_ms(b, c));
        split_ms.push_back(elapsed_ms(c, d));
        completion_ms.push_back(elapsed_ms(d, e));
        total_ms.push_back(elapsed_ms(a, e));
        sizes = Sizes{stats.terminals, stats.action_signature_classes, 0, 0, phase_states, 0};
        for (const auto& [t, dfa] : templates.dfas) {
          sizes.dfa_states += dfa.num_states();
          sizes.dfa_edges += dfa.num_transitions();
          sizes.max_dfa_states = std::max(sizes.max_dfa_states, dfa.num_states());
        }
        if (!completion.ok()) std::printf("  %-8s completion: %s\n", name, completion.error().c_str());
      }
      if (total_ms.empty()) continue;
      std::printf("  %-8s %-8s %6u %7.3f %9.3f %8.3f %8.3f %7.3f | %5zu %7zu %9zu %9zu %8zu %8zu\n", name, mode,
                  table.num_states,
                  median(chars_ms), median(dfas_ms), median(split_ms), median(completion_ms), median(total_ms),
                  sizes.terminals, sizes.classes, sizes.dfa_states, sizes.dfa_edges, sizes.max_dfa_states,
                  sizes.phase_states);
    }
  }
  std::printf("\nParser templates, native road, median of %d runs (ms)\n", runs);
  std::printf("  %-8s %-8s %6s %7s %9s %7s | %6s %8s %8s\n", "grammar", "fan-out", "states", "index", "programs",
              "total", "groups", "distinct", "phase_st");
  namespace nv = tp::native;
  const auto keep = [](kestrix::artifact::CommitTemplateDfas p)
      -> kestrix::base::Result<kestrix::artifact::CommitTemplateDfas, std::string> { return p; };
  for (const auto& [name, table] : tables) {
    for (const bool serial : {true, false}) {
      if (serial) {
        ::setenv("KESTRIX_DISABLE_MACRO_PARALLELISM", "1", 1);
      } else {
        ::unsetenv("KESTRIX_DISABLE_MACRO_PARALLELISM");
      }
      const char* mode = serial ? "serial" : "parallel";
      std::vector<double> index_ms, programs_ms, total_ms;
      std::size_t groups = 0, distinct = 0, phase_states = 0;
      for (int r = 0; r < runs; ++r) {
        const auto a = std::chrono::steady_clock::now();
        const auto index = nv::NativeTableIndex::create(table, std::vector<bool>(table.num_terminals, true));
        const auto b = std::chrono::steady_clock::now();
        if (!index.ok()) {
          std::printf("  %-8s %-8s no index: %s\n", name.c_str(), mode, index.error().c_str());
          break;
        }
        const auto selection = nv::compile_selected<kestrix::artifact::CommitTemplateDfas>(
            index.value(), nv::ProgramCompiler::from_env(), keep);
        const auto c = std::chrono::steady_clock::now();
        if (!selection.ok()) {
          std::printf("  %-8s %-8s no programs: %s\n", name.c_str(), mode, selection.error().to_string().c_str());
          break;
        }
        index_ms.push_back(elapsed_ms(a, b));
        programs_ms.push_back(elapsed_ms(b, c));
        total_ms.push_back(elapsed_ms(a, c));
        groups = selection.value().action_groups;
        distinct = selection.value().compiled_groups;
        phase_states = 0;
        for (const auto& group : selection.value().groups) {
          const auto& p = *group.program;
          phase_states += p.pop.states.size() + p.read.states.size() + p.push.states.size();
        }
      }
      if (total_ms.empty()) continue;
      std::printf("  %-8s %-8s %6u %7.3f %9.3f %7.3f | %6zu %8zu %8zu\n", name.c_str(), mode, table.num_states,
                  median(index_ms), median(programs_ms), median(total_ms), groups, distinct, phase_states);
    }
  }
  ::unsetenv("KESTRIX_DISABLE_MACRO_PARALLELISM");
  return 0;
}
