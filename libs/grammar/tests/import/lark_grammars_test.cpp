// The Lark reader against real grammars and against lark's own parser.
// Membership on our side is decided by brute force over the prepared flat
// grammar.
//
// Both tests need the Python interpreter named by KESTRIX_TEST_PYTHON with
// the lark package installed, and skip otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kestrix/grammar/import/lark_normalize.h"
#include "kestrix/grammar/lower.h"
#include "kestrix/grammar/prepare.h"
#include "tests/oracle.h"
#include "tests/support/flat_recognizer.h"

namespace kestrix::grammar::lark {
namespace {

namespace fs = std::filesystem;

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// Standard output of a shell command, or nothing when it fails.
std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

std::optional<std::string> python() {
  const char* p = std::getenv("KESTRIX_TEST_PYTHON");
  if (p == nullptr || *p == '\0') return std::nullopt;
  if (!run(shell_quote(p) + " -c 'import lark'")) return std::nullopt;
  return std::string(p);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LarkGrammars, ShippedGrammarsReadOrAreRefusedWithOurMessage) {
  const auto py = python();
  if (!py) GTEST_SKIP() << "KESTRIX_TEST_PYTHON is unset or cannot import lark";
  const auto dir = run(shell_quote(*py) + " -c 'import lark, os; print(os.path.dirname(lark.__file__))'");
  ASSERT_TRUE(dir.has_value());
  const fs::path grammars = fs::path(dir->substr(0, dir->find_last_not_of("\n") + 1)) / "grammars";
  ASSERT_TRUE(fs::is_directory(grammars)) << grammars;

  // What our reader makes of each grammar lark ships: "" when it reads,
  // otherwise its message. Imports are skipped as directives, so a grammar
  // that uses a name only an import would define is refused naming it.
  // Regexes with look-around are outside our dialect and refused when read.
  const std::map<std::string, std::string> expected = {
      {"common.lark",
       "invalid regex /(?<!\\\\)(\\\\\\\\)*?/: lookaround, conditionals, inline flags, and other special regex "
       "groups are not supported"},
      {"lark.lark",
       "invalid regex /[+*]|[?](?![a-z])/: lookaround, conditionals, inline flags, and other special regex groups are "
       "not supported"},
      {"python.lark", "unexpected character '{' at position 7411"},
      {"unicode.lark", ""},
  };
  std::vector<std::string> seen;
  for (const auto& entry : fs::directory_iterator(grammars))
    if (entry.path().extension() == ".lark") seen.push_back(entry.path().filename().string());
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> listed;
  for (const auto& [name, message] : expected) listed.push_back(name);
  EXPECT_EQ(seen, listed);

  for (const auto& name : seen) {
    auto r = parse_lark_to_named(read_file(grammars / name));
    const std::string got = r.ok() ? "" : r.error();
    auto it = expected.find(name);
    EXPECT_EQ(got, it == expected.end() ? "(not listed)" : it->second) << name;
    if (r.ok()) {
      // A grammar that reads is usable: it lowers.
      auto lowered = lower(r.value());
      EXPECT_TRUE(lowered.ok()) << name << ": " << lowered.error().message();
    }
  }
}

// Whether the flat grammar derives `s`, by the brute-force recogniser; an
// expression terminal matches a piece of `s` when the slow oracle lists the
// piece among its strings over the letters of `s`.
bool derives(const GrammarDef& g, const std::string& s) {
  std::string letters;
  for (char c : s)
    if (letters.find(c) == std::string::npos) letters.push_back(c);
  std::map<std::uint32_t, grammar::testing::Lang> strings;
  const auto matches = [&](const Terminal& t, const std::string& piece) {
    if (const auto* l = t.as<term::Literal>()) return l->bytes == piece;
    const auto* x = t.as<term::Expr>();
    if (x == nullptr) return false;
    auto it = strings.find(t.id());
    if (it == strings.end()) {
      it = strings.emplace(t.id(), grammar::testing::expr_lang(x->expr, letters, s.size())).first;
    }
    return it->second.count(piece) != 0;
  };
  return grammar::testing::brute_accepts(g, s, matches);
}

struct MembershipCase {
  std::string name;
  std::string grammar;
  std::vector<std::string> samples;
};

const MembershipCase kMembershipCases[] = {
    {"arithmetic",
     "start: expr\n"
     "expr: term ((\"+\" | \"-\") term)*\n"
     "term: NUMBER | \"(\" expr \")\"\n"
     "NUMBER: /[0-9]+/\n",
     {"1", "12", "1+2", "1-2+3", "(1)", "(1+2)-3", "", "+", "1+", "(1", "1)", "()", "1++2", "((2))"}},
    {"repeats and ranges",
     "start: item ~ 2..3 | \"x\" [item]\n"
     "?item: LETTER DIGIT? -> it\n"
     "LETTER: \"a\"..\"c\"\n"
     "DIGIT: \"0\"..\"1\"\n",
     {"ab", "a0b", "abc", "a1b1c1", "abca", "a", "x", "xa", "xa1", "xab", "d", "a2", ""}},
    {"nesting over lines",
     "start: \"a\" start \"b\"\n"
     "     | \"c\"\n"
     "     | W\n"
     "W: LOW ~ 2\n"
     "LOW: /[x-z]/\n",
     {"c", "acb", "aacbb", "xy", "axyb", "ab", "acbb", "x", "xyz", "aab"}},
    {"escapes and terminal repeats",
     "start: (\"\\u00e9\" | \"\\x41\" | \"q\" | \"\\t\")+ ENDS\n"
     "ENDS: \"z\"..\"z\" ~ 1..2\n",
     {"\xc3\xa9z", "Az", "qAzz", "\tz", "z", "\xc3\xa9" "Aqzzz", "Bz", "\\x41z"}},
    {"terminals of terminals",
     "start: WORD (\",\" WORD)*\n"
     "WORD: HEAD TAIL*\n"
     "HEAD: \"a\" | \"b\"\n"
     "TAIL: \"1\"\n",
     {"a", "b1", "a,b", "a11,b1,a", "", ",", "a,", "1", "ab", "a,,b"}},
};

TEST(LarkGrammars, MembershipAgreesWithLark) {
  const auto py = python();
  if (!py) GTEST_SKIP() << "KESTRIX_TEST_PYTHON is unset or cannot import lark";
  // Found through the source directory CTest passes in, not __FILE__, which a
  // compiler cache may make relative to the build directory.
  const char* root = std::getenv("KESTRIX_SOURCE_DIR");
  const fs::path script = fs::path(root != nullptr ? root : ".") / "libs/grammar/tests/import/lark_membership.py";
  ASSERT_TRUE(fs::exists(script)) << script;
  const fs::path tmp = fs::temp_directory_path() / ("kestrix_lark_membership_" + std::to_string(::getpid()));
  fs::create_directories(tmp);

  for (const auto& c : kMembershipCases) {
    SCOPED_TRACE(c.name);
    const fs::path grammar_file = tmp / "grammar.lark";
    const fs::path samples_file = tmp / "samples.json";
    std::ofstream(grammar_file, std::ios::binary) << c.grammar;
    std::ofstream(samples_file, std::ios::binary) << nlohmann::json(c.samples).dump();
    const auto out = run(shell_quote(*py) + " " + shell_quote(script.string()) + " " +
                         shell_quote(grammar_file.string()) + " " + shell_quote(samples_file.string()));
    ASSERT_TRUE(out.has_value()) << "lark could not read the grammar";
    std::vector<bool> lark_accepts;
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);) lark_accepts.push_back(line == "accept");
    ASSERT_EQ(lark_accepts.size(), c.samples.size());

    auto named = parse_lark_to_named(c.grammar);
    ASSERT_TRUE(named.ok()) << named.error();
    auto lowered = lower(named.value());
    ASSERT_TRUE(lowered.ok()) << lowered.error().message();
    const GrammarDef prepared = prepare_dynamic_glr_transforms_impl(std::move(lowered).value(), false);

    std::size_t accepted = 0;
    for (std::size_t i = 0; i < c.samples.size(); ++i) {
      EXPECT_EQ(derives(prepared, c.samples[i]), lark_accepts[i]) << '"' << c.samples[i] << '"';
      accepted += lark_accepts[i];
    }
    // Each case keeps samples on both sides of the language.
    EXPECT_GT(accepted, 0u);
    EXPECT_LT(accepted, c.samples.size());
  }
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace kestrix::grammar::lark
