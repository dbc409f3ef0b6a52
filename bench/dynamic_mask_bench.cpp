// Dynamic mask speed on a real vocabulary.
//
// A JSON grammar bound to the real byte-level BPE vocabulary of the shared
// test data; a sample document cut greedily into tokens; at every prefix
// the whole mask is computed once with the result cache off (so every mask
// is a walk), then the token is committed. Printed: median and 99th
// percentile time per mask, the same for the commit of one token (the
// baseline measured in this run, since figures across runs on a shared
// machine are noise), their ratio, and the walk's work per mask: trie bytes
// entered (one op of the walk's pre-order stream each), token ends judged
// and parser nodes built.
//
// The work figures come from the walk's profile lines, which are switched
// on once per process and cost time to print; so they are gathered by a
// second run of this program with profiling on, never in the timed run.
//
// Each figure is printed per engine, all measured in this one run: the walk
// over lexer configurations (hot cell cache on, then off), the generic walk
// over the mask tokenizer's flat rows and the dense walk over the same rows
// (with its per-mask memory: parser-cache nodes and liveness-row bytes,
// compact and eager); the configuration, flat and dense walks and the
// automatic route also with every master off (KESTRIX_DISABLE_CONFIG_MASTER,
// KESTRIX_DISABLE_GENERIC_MASTER_PROOF and
// KESTRIX_EXPERIMENT_DISABLE_PRECOLLAPSE_MASTER): the masters prove whole
// slices of the vocabulary allowed inside strings and whitespace.
// Samples: the JSON grammar along a JSON document and along a pretty-printed
// document with long strings (where the safe-string and whitespace slices
// dominate the masks), and the C-like grammar of compile_bench along a small
// C program (a large grammar: many terminals, keywords against identifiers,
// several roots).
//
// A second section times a grammar given as an automaton (32 right-linear
// rules, which the Lark reader compresses into one) twice on the same
// sample: on the compiled table with action rows (the general parser path)
// and on the automaton itself with an empty table shell (the direct-regular
// run time), each with its own freshly prepared constraint.
//
// Run: kestrix_dynamic_mask_bench [path-to-shared-data] [repeats] [section]
// (section: a part of a section's name, e.g. "json" or "c-like", to run only
// that one)
// (the path defaults to $KESTRIX_SHARED_DATA, then ../shared/data).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench_grammars.h"
#include "kestrix/api/grammar.h"
#include "kestrix/compiler/dynamic_compile.h"
#include "kestrix/grammar/factor.h"
#include "kestrix/grammar/import/lark_normalize.h"
#include "kestrix/grammar/lower.h"
#include "kestrix/grammar/unproductive.h"
#include "kestrix/runtime/state/constraint_state.h"
#include "runtime/constraint/dynamic_mask_artifacts.h"
#include "runtime/dynamic_mask/engine_selection.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/dynamic_mask/full_walk_dense/lazy_union.h"
#include "runtime/dynamic_mask/full_walk_dense/union_routes.h"
#include "runtime/dynamic_mask/full_walk_dense/walk.h"
#include "runtime/dynamic_mask/hot_lane.h"
#include "runtime/dynamic_mask/master_proofs.h"
#include "runtime/dynamic_mask/seeding.h"
#include "tests/dynamic_mask/oracle_fixtures.h"

namespace {

using kestrix::runtime::ConstraintState;
namespace dm = kestrix::runtime::dynamic_mask;
namespace fx = kestrix::runtime::dynamic_mask::testing;

std::string sample_document() {
  std::string doc = "{\"items\": [";
  for (int i = 0; i < 12; ++i) {
    if (i) doc += ", ";
    doc += "{\"id\": " + std::to_string(1000 + i * 37) + ", \"name\": \"widget number " + std::to_string(i) +
           "\", \"price\": " + std::to_string(i) + ".25, \"tags\": [\"blue\", \"small\"], \"active\": " +
           (i % 2 ? "true" : "false") + ", \"note\": null}";
  }
  doc += "], \"total\": 12, \"comment\": \"escaped \\\"quotes\\\" and a \\\\ backslash\"}";
  return doc;
}

std::string sample_c_program() {
  return "#include <stdio.h>\n"
         "struct point { int x; int y; };\n"
         "static int add(int a, int b) { return a + b; }\n"
         "int main(void) {\n"
         "  int total = 0;\n"
         "  for (int i = 0; i < 10; i++) { total += add(i, 2 * i); }\n"
         "  if (total > 5) { total = total - 1; } else { total = 0; }\n"
         "  return total;\n"
         "}\n";
}

// Indented lines and long prose values: where the safe-string and
// whitespace slices dominate the masks.
std::string long_string_document() {
  const std::string prose =
      "The quick brown fox jumps over the lazy dog while seventeen zebras, quietly grazing near the river bank, "
      "watch a pair of herons fish for breakfast; nobody expects the weather to change before noon, but it might.";
  std::string doc = "{\n";
  for (int i = 0; i < 6; ++i) {
    doc += "    \"entry" + std::to_string(i) + "\": {\n        \"title\": \"Chapter " + std::to_string(i) +
           "\",\n        \"text\": \"" + prose + "\",\n        \"pages\": " + std::to_string(12 + i) +
           "\n    }" + (i < 5 ? ",\n" : "\n");
  }
  doc += "}";
  return doc;
}

struct Figures {
  double median_us = 0;
  double p99_us = 0;
  double mean_us = 0;
};

Figures figures(std::vector<double> us) {
  Figures f;
  if (us.empty()) return f;
  std::sort(us.begin(), us.end());
  f.median_us = us[us.size() / 2];
  f.p99_us = us[std::min(us.size() - 1, (us.size() * 99) / 100)];
  double sum = 0;
  for (double u : us) sum += u;
  f.mean_us = sum / static_cast<double>(us.size());
  return f;
}

// The value of " key=" in a profile line, or none.
std::optional<double> field(const std::string& line, const std::string& key) {
  const auto at = line.find(" " + key + "=");
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(line.c_str() + at + key.size() + 2, nullptr);
}

// Runs this program again in count mode with the walk's profile lines on and
// collects, per walk, the op count, token ends and parser nodes.
constexpr const char* kMaskDone = "[bench] mask done\n";

struct Work {
  std::size_t walks = 0;
  std::vector<double> byte_ops;
  std::vector<double> endpoints;
  std::vector<double> parser_nodes;
};

Work count_pass(const char* self, const std::string& engine) {
  Work w;
  const std::string cmd = std::string("KESTRIX_PROFILE_DYNAMIC_CONFIG_TRANSITIONS=1 KESTRIX_PROFILE_DYNAMIC_MASK=1 '") +
                          self + "' --count-pass '" + engine + "' 2>&1 >/dev/null";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return w;
  std::string line;
  char buf[4096];
  double ops = 0, ends = 0, nodes = 0;
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
    line += buf;
    if (line.empty() || line.back() != '\n') continue;
    if (line.find("[generic_walk_work]") != std::string::npos || line.find("[full_walk_volume]") != std::string::npos) {
      ops += field(line, "byte_ops").value_or(0);
      ends += field(line, "token_endpoints").value_or(0);
      nodes += field(line, "parser_nodes").value_or(0);
      ++w.walks;
    } else if (line == kMaskDone) {
      // A mask may take more than one walk (leftover slices); figures are
      // per mask.
      w.byte_ops.push_back(ops);
      w.endpoints.push_back(ends);
      w.parser_nodes.push_back(nodes);
      ops = ends = nodes = 0;
    }
    line.clear();
  }
  ::pclose(pipe);
  return w;
}

double elapsed_us(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// The engines compared in one run: the walk over lexer configurations with
// its hot cell cache on and off, the generic walk over the flat rows and the
// dense walk.
struct Engine {
  const char* name;
  dm::WalkEngineRoute route;
  bool hot_cells;
  bool master = true;
  // The scalar dispatch (epsilon walk tokenizers over dispatch roots to the
  // dense walk); off sets KESTRIX_DISABLE_SCALAR_DISPATCH_FULL_WALK.
  bool dispatch = true;
  // The lazy-union route of the dense dispatch; off, root sets take subset
  // tables built for them (which every later engine then finds cached, so
  // such engines come last).
  bool lazy_union = true;
};
constexpr Engine kEngines[] = {
    {"config", dm::WalkEngineRoute::ConfigWalk, true},
    {"config-no-master", dm::WalkEngineRoute::ConfigWalk, true, false},
    {"config-cold", dm::WalkEngineRoute::ConfigWalk, false},
    {"flat", dm::WalkEngineRoute::FlatWalk, true},
    {"flat-no-master", dm::WalkEngineRoute::FlatWalk, true, false},
    {"dense", dm::WalkEngineRoute::DenseWalk, true},
    {"dense-no-master", dm::WalkEngineRoute::DenseWalk, true, false},
    {"auto", dm::WalkEngineRoute::Automatic, true},
    {"auto-no-master", dm::WalkEngineRoute::Automatic, true, false},
    {"auto-no-dispatch", dm::WalkEngineRoute::Automatic, true, true, false},
    {"dense-subset-tables", dm::WalkEngineRoute::DenseWalk, true, true, true, false},
};

// CPU time of the calling thread in microseconds: on a loaded machine the
// wall clock also counts the time the thread waited for a core.
double thread_cpu_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

struct Pass {
  std::vector<double> mask_cpu_us;
  std::vector<double> mask_us;
  std::vector<double> commit_us;
  std::vector<double> allowed;
  // The dense walk's per-mask memory (first pass only).
  std::vector<double> dense_nodes;
  std::vector<double> dense_row_bytes;
};

// Masks along the sample `repeats` times under the engine; false when the
// sample was refused.
bool run_engine(const Engine& e, const std::shared_ptr<const kestrix::runtime::Constraint>& constraint,
                const std::vector<std::uint32_t>& tokens, int repeats, bool counting, Pass& out) {
  dm::set_walk_engine_route(e.route);
  if (e.hot_cells) {
    ::unsetenv("KESTRIX_EXPERIMENT_HOT_SCALAR_CACHE");
  } else {
    ::setenv("KESTRIX_EXPERIMENT_HOT_SCALAR_CACHE", "0", 1);
  }
  if (e.dispatch) {
    ::unsetenv("KESTRIX_DISABLE_SCALAR_DISPATCH_FULL_WALK");
  } else {
    ::setenv("KESTRIX_DISABLE_SCALAR_DISPATCH_FULL_WALK", "", 1);
  }
  // Every master off: the generic walks' and the dense walk's (one root and
  // several).
  const char* const masters[] = {"KESTRIX_DISABLE_CONFIG_MASTER", "KESTRIX_DISABLE_GENERIC_MASTER_PROOF",
                                 "KESTRIX_EXPERIMENT_DISABLE_PRECOLLAPSE_MASTER"};
  for (const char* name : masters) {
    if (e.master) {
      ::unsetenv(name);
    } else {
      ::setenv(name, "1", 1);
    }
  }
  dm::full_walk_dense::set_lazy_union_route_override(e.lazy_union ? std::nullopt : std::optional<bool>(false));
  std::vector<std::uint32_t> words(constraint->mask_len());
  for (int r = 0; r < repeats; ++r) {
    ConstraintState state = ConstraintState::start_dynamic(constraint);
    for (std::size_t i = 0; i <= tokens.size(); ++i) {
      const double cpu = thread_cpu_us();
      const auto a = std::chrono::steady_clock::now();
      dm::fill_mask_dynamic(state, words);
      const auto b = std::chrono::steady_clock::now();
      out.mask_cpu_us.push_back(thread_cpu_us() - cpu);
      out.mask_us.push_back(elapsed_us(a, b));
      if (counting) std::fputs(kMaskDone, stderr);
      if (r == 0 && e.route == dm::WalkEngineRoute::DenseWalk) {
        const auto& report = dm::full_walk_dense::last_dense_walk_report();
        out.dense_nodes.push_back(static_cast<double>(report.parser_nodes));
        out.dense_row_bytes.push_back(static_cast<double>(report.compact_row_bytes + report.eager_row_bytes));
      }
      if (r == 0) {
        std::size_t n = 0;
        for (std::uint32_t w : words) n += static_cast<std::size_t>(__builtin_popcount(w));
        out.allowed.push_back(static_cast<double>(n));
      }
      if (i == tokens.size()) break;
      const auto c = std::chrono::steady_clock::now();
      if (!state.commit_token(tokens[i]).ok()) {
        std::fprintf(stderr, "dynamic mask bench: token %zu of the sample was refused\n", i);
        return false;
      }
      out.commit_us.push_back(elapsed_us(c, std::chrono::steady_clock::now()));
    }
  }
  dm::set_walk_engine_route(dm::WalkEngineRoute::Automatic);
  dm::full_walk_dense::set_lazy_union_route_override(std::nullopt);
  ::unsetenv("KESTRIX_EXPERIMENT_HOT_SCALAR_CACHE");
  for (const char* name : masters) ::unsetenv(name);
  ::unsetenv("KESTRIX_DISABLE_SCALAR_DISPATCH_FULL_WALK");
  return true;
}

// ----- a grammar given as an automaton -----

std::string right_linear_lark() {
  std::string text = "start: r0\n";
  const int n = 32;
  for (int i = 0; i < n; ++i) {
    text += "r" + std::to_string(i) + ": ";
    if (i + 1 < n) {
      text += "\"a\" r" + std::to_string(i + 1) + " | \"b\" r" + std::to_string(i + 1) + " | \"b\" r0 | ";
    }
    text += i == 0 ? "\"a\" \";\"\n" : "\";\"\n";
  }
  return text;
}

// The compiled constraint (table with action rows), or the same with the
// automaton as its parser and an empty table shell; null on failure.
std::shared_ptr<kestrix::runtime::Constraint> automaton_constraint(const kestrix::vocab::Vocab& v, bool direct) {
  namespace g = kestrix::grammar;
  auto named = g::lark::parse_lark_to_named(right_linear_lark());
  if (!named.ok()) return nullptr;
  auto def = g::lower(g::factor_named_grammar(std::move(named.value())));
  if (!def.ok() || !def.value().direct_regular_automaton) return nullptr;
  g::GrammarDef grammar = std::move(def.value());
  auto r = kestrix::compiler::compile_dynamic_owned_impl(
      grammar, v, kestrix::glr::table::GlrTableConstruction::ExperimentalCoreMerged, true, true);
  if (!r.ok()) return nullptr;
  auto c = std::make_shared<kestrix::runtime::Constraint>(r.value().alternative(0));
  if (!direct) return c;
  g::drop_unproductive(grammar);
  c->direct_regular_automaton = *grammar.direct_regular_automaton;
  kestrix::glr::table::GLRTable shell;
  shell.num_states = static_cast<std::uint32_t>(grammar.direct_regular_automaton->states.size() + 1);
  shell.num_terminals = c->table.require().num_terminals;
  c->table.table = std::move(shell);
  c->rebuild_dynamic_runtime_caches();
  return c->uses_sparse_direct_regular_runtime() ? c : nullptr;
}

void automaton_section(const fx::OracleVocab& ov, int repeats) {
  std::vector<kestrix::vocab::Vocab::Pair> pairs;
  for (const auto& [id, bytes] : *ov.tokens) pairs.push_back({id, kestrix::vocab::TokenBytes(bytes.begin(), bytes.end())});
  const kestrix::vocab::Vocab v(std::move(pairs));
  std::string sample;
  for (int i = 0; i < 40; ++i) sample += i % 3 == 0 ? "ab" : "bb";
  sample += "ba;";
  const auto tokens = fx::greedy_tokens({sample}, ov);
  if (!tokens) return;
  std::printf("grammar given as an automaton (32 right-linear rules), %zu tokens, %d passes\n", tokens->size(),
              repeats);
  for (const bool direct : {false, true}) {
    const auto constraint = automaton_constraint(v, direct);
    const char* road = direct ? "direct-regular run time" : "general parser path    ";
    if (!constraint) {
      std::printf("  %s  unavailable\n", road);
      continue;
    }
    std::vector<double> mask_us, commit_us;
    std::vector<std::uint32_t> words(constraint->mask_len());
    for (int r = 0; r < repeats; ++r) {
      ConstraintState state = ConstraintState::start_dynamic(constraint);
      for (std::size_t i = 0; i <= tokens->size(); ++i) {
        const auto a = std::chrono::steady_clock::now();
        dm::fill_mask_dynamic(state, words);
        mask_us.push_back(elapsed_us(a, std::chrono::steady_clock::now()));
        if (i == tokens->size()) break;
        const auto c = std::chrono::steady_clock::now();
        if (!state.commit_token((*tokens)[i]).ok()) return;
        commit_us.push_back(elapsed_us(c, std::chrono::steady_clock::now()));
      }
    }
    const Figures m = figures(mask_us);
    const Figures c = figures(commit_us);
    std::printf("  %s  mask median / p99 %8.1f / %.1f us, commit median / p99 %6.1f / %.1f us\n", road,
                m.median_us, m.p99_us, c.median_us, c.p99_us);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Every mask must be a walk: the result cache is read once per process,
  // so switch it off before anything asks.
  ::setenv("KESTRIX_DISABLE_DYNAMIC_MASK_CACHE", "1", 1);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool counting = argc > 2 && std::string(argv[1]) == "--count-pass";
  if (argc > 1 && !counting) ::setenv("KESTRIX_SHARED_DATA", argv[1], 1);
  if (std::getenv("KESTRIX_SHARED_DATA") == nullptr) ::setenv("KESTRIX_SHARED_DATA", "../shared/data", 1);
  const int repeats = counting ? 1 : argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

  std::string why;
  const auto vocab = fx::real_vocab(&why);
  if (!vocab) {
    std::fprintf(stderr, "dynamic mask bench: real vocabulary unavailable: %s\n", why.c_str());
    return 1;
  }
  const auto grammars = fx::oracle_grammars();
  const auto& json = grammars.front();
  const auto t_prep = std::chrono::steady_clock::now();
  const auto constraint = fx::oracle_constraint(json, *vocab);
  const double prep_ms = elapsed_us(t_prep, std::chrono::steady_clock::now()) / 1000.0;
  const auto tokens = fx::greedy_tokens({sample_document()}, *vocab);
  if (!tokens) {
    std::fprintf(stderr, "dynamic mask bench: the sample does not tokenise\n");
    return 1;
  }
  // The C-like grammar through the public entry, as an application builds
  // it (FAST_BUILD).
  std::vector<kestrix::vocab::Vocab::Pair> pairs;
  for (const auto& [id, bytes] : *vocab->tokens) {
    pairs.push_back({id, kestrix::vocab::TokenBytes(bytes.begin(), bytes.end())});
  }
  const kestrix::vocab::Vocab public_vocab(std::move(pairs));
  const auto compile_public = [&](const char* name, const char* lark) {
    std::shared_ptr<const kestrix::runtime::Constraint> c;
    kestrix::BuildOptions options;
    options.optimization = kestrix::Optimization::FAST_BUILD;
    auto compiled = kestrix::Grammar::lark(lark).compile_with(public_vocab, options);
    if (compiled.ok()) {
      c = std::make_shared<const kestrix::runtime::Constraint>(std::move(compiled).value());
    } else {
      std::fprintf(stderr, "dynamic mask bench: the %s grammar does not compile: %s\n", name,
                   compiled.error().display().c_str());
    }
    return c;
  };
  const auto c_like = compile_public("C-like", kestrix::bench::kCLikeLark);
  const auto json_public = compile_public("JSON", kestrix::bench::kJsonLark);
  const auto c_tokens = fx::greedy_tokens({sample_c_program()}, *vocab);

  // The C-like grammar reads runs of '-' where each dash may end a unary
  // minus or begin a decrement; the walks fold the branches that share a
  // lexer coordinate over the union of their parser stacks, so every engine
  // (the configuration walk included) is measured on it.
  struct Section {
    const char* name;
    std::shared_ptr<const kestrix::runtime::Constraint> constraint;
    std::vector<std::uint32_t> tokens;
    bool config;
  };
  std::vector<Section> sections;
  sections.push_back({"json grammar, json document", constraint, *tokens, true});
  const auto long_tokens = fx::greedy_tokens({long_string_document()}, *vocab);
  if (long_tokens) sections.push_back({"json grammar, pretty-printed document with long strings", constraint, *long_tokens, true});
  // A grammar with keywords against identifiers (several lexer roots after
  // every word), on its deterministic tokenizer.
  const auto arith = std::find_if(grammars.begin(), grammars.end(), [](const auto& g) { return g.name == "arith"; });
  if (arith != grammars.end()) {
    std::string program;
    for (int i = 0; i < 8; ++i) {
      program += "let x" + std::to_string(i) + " = (a" + std::to_string(i) + " + 42) * b; if x" + std::to_string(i) +
                 " then print x" + std::to_string(i) + " - 3; print letter*(then1); ";
    }
    const auto arith_tokens = fx::greedy_tokens({program}, *vocab);
    if (arith_tokens) {
      sections.push_back({"arith grammar (keywords and identifiers), program", fx::oracle_constraint(*arith, *vocab),
                          *arith_tokens, true});
    }
  }
  if (json_public) sections.push_back({"json grammar (public entry), json document", json_public, *tokens, true});
  if (c_like && c_tokens) sections.push_back({"c-like grammar, c program", c_like, *c_tokens, true});

  if (counting) {
    const std::string wanted = argv[2];
    for (const Section& sec : sections) {
      for (const Engine& e : kEngines) {
        if (wanted != std::string(e.name) + "@" + sec.name) continue;
        Pass pass;
        return run_engine(e, sec.constraint, sec.tokens, 1, true, pass) ? 0 : 1;
      }
    }
    return 1;
  }

  std::printf("dynamic mask, real vocabulary (%zu tokens with bytes)\n", vocab->tokens->size());
  std::printf("  json preparation       %10.1f ms\n", prep_ms);
  const std::string only = argc > 3 ? argv[3] : "";
  for (const Section& sec : sections) {
    if (!only.empty() && std::string(sec.name).find(only) == std::string::npos) continue;
    std::printf("== %s (%zu tokens)\n", sec.name, sec.tokens.size());
    bool flat = false;
    {
      const auto v = kestrix::runtime::dynamic_mask_vocab_for_runtime(*sec.constraint);
      const auto& fast = v->mask_tokenizer_fast_transitions;
      const auto tok = dm::walk_tokenizer_for(*sec.constraint, *v);
      std::printf("  walk table             %s (walk tokenizer: %u states, %s epsilon transitions)\n",
                  fast ? fast->debug().c_str() : "none (no flat rows)", tok->num_states(),
                  tok->has_epsilon_transitions() ? "with" : "without");
      // Flat rows of a tokenizer with an epsilon start serve only the scalar
      // dispatch, whose declines go to the configuration walk.
      flat = fast && !tok->has_epsilon_transitions() &&
             (std::holds_alternative<kestrix::runtime::FastTokenizerTransitions::Flat16>(fast->form()) ||
              std::holds_alternative<kestrix::runtime::FastTokenizerTransitions::Flat32>(fast->form()));
      if (!flat && !sec.config) {
        std::printf("  not measured: without flat rows only the configuration walk applies, and it is not run here\n");
        continue;
      }
    }
    double dense_median = 0, flat_median = 0, config_median = 0;
    if (!sec.config) std::printf("  (configuration walk not measured here: see the comment above)\n");
    if (!flat) std::printf("  (flat-table walks do not apply: measured over configurations only)\n");
    for (const Engine& e : kEngines) {
      if (!sec.config && e.route == dm::WalkEngineRoute::ConfigWalk) continue;
      // Without epsilon-free flat rows the flat and dense routes end in the
      // configuration walk (the dense route after trying the dispatch): the
      // dense and automatic routes are still measured where the
      // configuration walk is.
      if (!flat && e.route != dm::WalkEngineRoute::ConfigWalk &&
          !(sec.config && (e.route == dm::WalkEngineRoute::DenseWalk || e.route == dm::WalkEngineRoute::Automatic))) {
        continue;
      }
      Pass pass;
      const dm::HotLaneCounts lane_before = dm::hot_lane_counts();
      const dm::WalkEngineCounts engines_before = dm::walk_engine_counts();
      const dm::MasterCounts master_before = dm::master_counts();
      const dm::full_walk_dense::UnionRouteCounts routes_before = dm::full_walk_dense::union_route_counts();
      if (!run_engine(e, sec.constraint, sec.tokens, repeats, false, pass)) return 1;
      const dm::HotLaneCounts lane = dm::hot_lane_counts();
      const dm::WalkEngineCounts engines_after = dm::walk_engine_counts();
      const dm::MasterCounts master = dm::master_counts();
      const Work work = count_pass(argv[0], std::string(e.name) + "@" + sec.name);
      const Figures m = figures(pass.mask_us);
      const Figures c = figures(pass.commit_us);
      const Figures a = figures(pass.allowed);
      if (e.route == dm::WalkEngineRoute::DenseWalk) dense_median = m.median_us;
      if (e.route == dm::WalkEngineRoute::FlatWalk) flat_median = m.median_us;
      if (std::string(e.name) == "config") config_median = m.median_us;
      std::printf("engine %s\n", e.name);
      std::printf("  sample                 %10zu tokens, %d passes, %zu masks\n", sec.tokens.size(), repeats,
                  pass.mask_us.size());
      const Figures mc = figures(pass.mask_cpu_us);
      std::printf("  mask   median / p99    %10.1f / %.1f us (mean %.1f)\n", m.median_us, m.p99_us, m.mean_us);
      // The first mask of the run: with the scalar dispatch it includes the
      // subset table's build when no earlier engine built it.
      std::printf("  first mask             %10.1f us\n", pass.mask_us.empty() ? 0.0 : pass.mask_us.front());
      std::printf("  mask cpu median / p99  %10.1f / %.1f us (mean %.1f)\n", mc.median_us, mc.p99_us, mc.mean_us);
      std::printf("  commit median / p99    %10.1f / %.1f us (baseline)\n", c.median_us, c.p99_us);
      std::printf("  mask / commit (median) %10.1f x\n", c.median_us > 0 ? m.median_us / c.median_us : 0.0);
      std::printf("  allowed tokens median  %10.0f (p99 %.0f)\n", a.median_us, a.p99_us);
      const Figures ops = figures(work.byte_ops);
      const Figures ends = figures(work.endpoints);
      const Figures nodes = figures(work.parser_nodes);
      std::printf("  walks                  %10zu for %zu masks\n", work.walks, work.byte_ops.size());
      {
        const char* names[] = {"config", "flat16", "flat32", "dense16", "dense32", "dispatch16"};
        std::string by;
        for (std::size_t k = 0; k < 6; ++k) {
          const auto kind = static_cast<dm::WalkEngine>(k);
          const std::uint64_t n = engines_after.of(kind, true) + engines_after.of(kind, false) -
                                  engines_before.of(kind, true) - engines_before.of(kind, false);
          if (n) by += " " + std::string(names[k]) + "=" + std::to_string(n);
        }
        std::printf("  walks by engine        %s\n", by.c_str());
      }
      {
        const dm::full_walk_dense::UnionRouteCounts& r = dm::full_walk_dense::union_route_counts();
        std::printf("  union roots            %10llu lazy-union walks, %llu subset-table walks, %llu builds, "
                    "%llu busy, %llu dropped\n",
                    static_cast<unsigned long long>(r.lazy_walks - routes_before.lazy_walks),
                    static_cast<unsigned long long>(r.subset_walks - routes_before.subset_walks),
                    static_cast<unsigned long long>(r.subset_builds - routes_before.subset_builds),
                    static_cast<unsigned long long>(r.busy - routes_before.busy),
                    static_cast<unsigned long long>(r.invalid_walks - routes_before.invalid_walks));
      }
      std::printf("  hot lane               %10llu completed, %llu declined\n",
                  static_cast<unsigned long long>(lane.completed - lane_before.completed),
                  static_cast<unsigned long long>(lane.declined - lane_before.declined));
      std::printf("  master verdicts        %10llu, %llu partitions passed over\n",
                  static_cast<unsigned long long>(master.verdicts - master_before.verdicts),
                  static_cast<unsigned long long>(master.skipped_partitions - master_before.skipped_partitions));
      std::printf("  trie bytes entered     %10.0f median, %.0f p99, %.0f mean per mask\n", ops.median_us,
                  ops.p99_us, ops.mean_us);
      std::printf("  token ends judged      %10.0f median, %.0f p99 per mask\n", ends.median_us, ends.p99_us);
      std::printf("  parser nodes built     %10.0f median, %.0f p99 per mask\n", nodes.median_us, nodes.p99_us);
      if (!pass.dense_nodes.empty()) {
        const Figures dn = figures(pass.dense_nodes);
        const Figures db = figures(pass.dense_row_bytes);
        std::printf("  dense parser nodes     %10.0f median, %.0f p99 per mask\n", dn.median_us, dn.p99_us);
        std::printf("  dense liveness bytes   %10.0f median, %.0f p99 per mask (compact and eager rows)\n",
                    db.median_us, db.p99_us);
      }
    }
    if (dense_median > 0) {
      std::printf("  ratios (median)        dense / flat %.2f x, dense / config %.2f x\n",
                  flat_median > 0 ? dense_median / flat_median : 0.0,
                  config_median > 0 ? dense_median / config_median : 0.0);
    }
    {
      const auto v = kestrix::runtime::dynamic_mask_vocab_for_runtime(*sec.constraint);
      std::printf("  subset16 cache         %10zu bytes (bound %zu)\n", v->dense_subset16_cache_bytes(),
                  kestrix::runtime::DynamicMaskVocab::kDenseSubset16CacheBytes);
      std::lock_guard lock(v->lazy_union_cache->mutex);
      const auto& lazy = v->lazy_union_cache->value;
      std::printf("  lazy-union cache       %10zu bytes, %zu unions\n", dm::full_walk_dense::lazy_union_cache_bytes(lazy),
                  lazy.subsets.size());
    }
  }
  if (only.empty()) automaton_section(*vocab, repeats);
  return 0;
}
