// The token-equivalence engine on the real byte-level BPE vocabulary (about
// 100k tokens), for the tokenizers of the JSON grammar and the C-like
// language of compile_bench.cpp (their terminals, transcribed): wall time,
// analysis-DFA build time, class counts, with one thread and with all of
// them, with the first-transition factorisation off, automatic and forced
// (the preliminary class count and the trie-walk counters of the last run
// are printed too). Every tokenizer state is analysed, as the possible-match analysis
// does. The engine is the first compile stage that sees the whole
// vocabulary, so its time is also printed as a share of the 50 ms
// time-to-first-mask goal.
//
// Run: kestrix_vocab_equivalence_bench [path-to-shared-data] [runs] [grammar/factor]
// (the last argument, e.g. c_like/auto, runs that row pair only, for profiling)
// (the path defaults to $KESTRIX_SHARED_DATA, then ../shared/data).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestrix/base/pool.h"
#include "kestrix/lexer/assembly/driver.h"
#include "kestrix/lexer/automata/lexer/regex.h"
#include "kestrix/terminal_dwa/equivalence_analysis/engine.h"

namespace {

namespace eq = kestrix::terminal_dwa::equivalence;

const std::vector<std::string> kJson = {
    R"("([^"\\\x00-\x1f]|\\["\\/bnrtf]|\\u[0-9a-fA-F]{4})*")", R"(-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)",
    R"([ \t\n\r]+)", R"(\[)", R"(\])", R"(\{)", R"(\})", ",", ":", "true", "false", "null"};

std::vector<std::string> c_like_terminals() {
  std::vector<std::string> t = {
      R"(/\*([^*]|\*+[^*/])*\*+/)",
      R"('([^'\\\n]|\\['"\\abfnrtv0]|\\x[0-9a-fA-F]{1,2})')",
      R"(([0-9]+\.[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?[fFlL]?|[0-9]+[eE][+-]?[0-9]+[fFlL]?)",
      R"(<[A-Za-z0-9_./]+>)",
      R"([A-Za-z_][A-Za-z0-9_]*)",
      R"((0[xX][0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*)([uU]?[lL]{0,2}|[lL]{1,2}[uU]?))",
      R"(//[^\n]*)",
      R"("([^"\\\n]|\\["'\\abfnrtv0]|\\x[0-9a-fA-F]{1,2})*")",
      R"([A-Z][A-Za-z0-9]*_t)",
      R"([ \t\r\n]+)"};
  for (const char* kw : {"NULL", "auto", "bool", "break", "case", "char", "const", "continue", "default", "do",
                         "double", "else", "enum", "extern", "false", "float", "for", "goto", "if", "inline", "int",
                         "long", "register", "restrict", "return", "short", "signed", "sizeof", "static", "struct",
                         "switch", "true", "typedef", "union", "unsigned", "void", "volatile", "while"}) {
    t.push_back(kw);
  }
  for (const char* op : {R"(\()", R"(\))", ",", ":", ";", R"(\[)", R"(\])", R"(\{)", R"(\})", R"(\+)", "-", R"(\*)",
                         "/", "%", "=", "==", "!=", "<", ">", "<=", ">=", "&&", R"(\|\|)", "!", "&", R"(\|)",
                         R"(\^)", "~", "<<", ">>", R"(\+\+)", "--", "->", R"(\.)", R"(\?)", R"(\+=)", "-=", R"(\*=)",
                         "/=", "#"}) {
    t.push_back(op);
  }
  return t;
}

std::string base64_decode(std::string_view in) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data = argc > 1 ? argv[1] : (std::getenv("KESTRIX_SHARED_DATA") ? std::getenv("KESTRIX_SHARED_DATA") : "../shared/data");
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string only = argc > 3 ? argv[3] : "";
  std::ifstream in(data + "/vocab/cl100k_base.tiktoken");
  if (!in) {
    std::fprintf(stderr, "vocab equivalence bench: %s/vocab/cl100k_base.tiktoken not found\n", data.c_str());
    return 1;
  }
  std::vector<std::string> vocab;
  for (std::string line; std::getline(in, line);) vocab.push_back(base64_decode(line.substr(0, line.find(' '))));
  std::vector<std::string_view> strings(vocab.begin(), vocab.end());
  // The lexical order belongs to the vocabulary; a compile keeps it with the
  // vocabulary, so it is timed once here and handed to every call.
  const auto sort_start = std::chrono::steady_clock::now();
  auto order = std::make_shared<const std::vector<std::size_t>>(eq::lexical_token_order(strings));
  std::printf("lexical order of the vocabulary: %.3f ms (once per vocabulary)\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sort_start).count());

  struct Grammar {
    const char* name;
    std::vector<std::string> terminals;
  };
  const Grammar grammars[] = {{"json", kJson}, {"c_like", c_like_terminals()}};
  const std::size_t all = std::max(1u, std::thread::hardware_concurrency());
  std::printf("token equivalence, %zu tokens, every tokenizer state analysed, median of %d runs\n", strings.size(), runs);
  std::printf("factor: off = ordinary path, auto = the factorisation where its work guard allows, forced = always\n");
  std::printf("%-8s %7s %7s %7s %8s %8s %9s %11s %10s %12s %12s %11s %11s\n", "grammar", "factor", "threads", "states",
              "classes", "prelim", "total_ms", "build_dfa_ms", "sig_ms", "share_of_50ms", "dfs_steps", "visited",
              "self_loops");
  for (const auto& g : grammars) {
    std::vector<kestrix::lexer::Expr> exprs;
    for (const auto& p : g.terminals) exprs.push_back(kestrix::lexer::parse_regex(p, false));
    const auto tokenizer =
        kestrix::lexer::build_regex(exprs).into_tokenizer(static_cast<std::uint32_t>(g.terminals.size()), nullptr);
    const auto view = eq::TokenizerView::from_tokenizer(tokenizer);
    std::vector<std::size_t> states(view.num_states());
    for (std::size_t s = 0; s < states.size(); ++s) states[s] = s;
    const std::pair<const char*, std::uint8_t> modes[] = {{"off", 0}, {"auto", 1}, {"forced", 2}};
    for (const auto& [mode_name, mode] : modes) {
      if (!only.empty() && only != std::string(g.name) + "/" + mode_name) continue;
      for (std::size_t threads : {std::size_t{1}, all}) {
        auto pool = kestrix::base::ThreadPool::create(threads);
        std::vector<double> total, build;
        std::size_t classes = 0;
        eq::VocabEquivalenceResult last;
        for (int r = 0; r < runs; ++r) {
          const auto t0 = std::chrono::steady_clock::now();
          eq::VocabEquivalenceOptions options;
          options.lexical_order = order;
          options.first_transition_factor = mode;
          last = pool->install([&] { return eq::find_vocab_equivalence_classes(view, strings, states, {}, options); });
          total.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
          build.push_back(last.build_dfa_ms);
          classes = last.classes.size();
        }
        std::sort(total.begin(), total.end());
        std::sort(build.begin(), build.end());
        const double t = total[total.size() / 2];
        const double b = build[build.size() / 2];
        std::printf("%-8s %7s %7zu %7zu %8zu %8zu %9.3f %11.3f %10.3f %11.1f%% %12llu %11llu %11llu\n", g.name,
                    mode_name, threads, states.size(), classes, last.preliminary_classes, t, b, t - b, t / 50.0 * 100.0,
                    static_cast<unsigned long long>(last.walk_stats.steps),
                    static_cast<unsigned long long>(last.walk_stats.positions_visited),
                    static_cast<unsigned long long>(last.walk_stats.noop_self_loops));
      }
    }
  }
  return 0;
}
