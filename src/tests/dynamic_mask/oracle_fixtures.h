// Grammars, vocabularies and sample inputs the mask engines are checked on
// against the brute-force oracle.
//
// Each grammar is a Dynamic constraint built the way the runtime fixtures
// build theirs (one regex per terminal, an LR table from productions), bound
// to one of two vocabularies:
//   - a synthetic one: every single byte (id = byte value), then multi-byte
//     tokens that overlap each other and the grammars' terminals in every
//     way a walk can get wrong (tokens spanning terminal boundaries, ending
//     inside keywords, escapes, whitespace runs), and one empty token;
//   - the real byte-level BPE vocabulary of the shared test data.
// Sample inputs are cut into tokens greedily (longest token first), so
// every prefix the tests walk is one a decoder could produce.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestrix/runtime/artifact/constraint.h"
#include "tests/dynamic_mask/fixtures.h"
#include "tests/runtime/fixtures.h"

namespace kestrix::runtime::dynamic_mask::testing {

using TokenBytes = std::map<std::uint32_t, Bytes>;

// ----- vocabularies -----

struct OracleVocab {
  std::string name;
  std::shared_ptr<const TokenBytes> tokens;
  // Ids the fixtures give the special and end tokens: above every id with
  // bytes, as in real vocabularies.
  std::uint32_t special_id = 0;
  std::uint32_t end_id = 0;
};

inline OracleVocab synthetic_vocab() {
  TokenBytes t;
  for (std::uint32_t b = 0; b < 256; ++b) t[b] = Bytes(1, static_cast<char>(b));
  const std::vector<std::string> multi = {
      "{\"", "\":", "\": ", ", ", ",\"", "\"}", "}}", "]]", "[[", "[1", "1,", "12", "123", "2.5", "e3", "e+",
      "-2", ".5", "true", "tr", "ue", "rue", "null", "nu", "ll", "false", "fa", "lse", "  ", "\n ", "\"a\"",
      "\\\"", "\"x", "y\"", ", {", "}]", "let", "le", "et", "let ", " let", "print", "pr", "int", "if", "if ",
      "then", " then", "the", "x1", "ab", "a ", " +", "+ ", " * ", "42", "();", ");", "()", "((", "))", "([",
      "])", "<>", "<<", ">>", "[<", ">]", "# ", "one", " one\n", "two", "~nul~", "~n", "ul~", "\"n", "am",
      "e\"", "1]", " [", "\n#", "3]",
  };
  std::uint32_t id = 256;
  for (const auto& m : multi) t[id++] = m;
  t[id++] = "";
  return OracleVocab{"synthetic", std::make_shared<const TokenBytes>(std::move(t)), 400, 401};
}

inline std::optional<std::string> base64_decode(std::string_view text) {
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    const int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// The real vocabulary (ids 0..100255; 100257 and 100258 are its usual end
// and first special ids), or none with the reason in `why`.
inline std::optional<OracleVocab> real_vocab(std::string* why) {
  const char* root = std::getenv("KESTRIX_SHARED_DATA");
  if (root == nullptr) {
    *why = "KESTRIX_SHARED_DATA is not set";
    return std::nullopt;
  }
  const std::filesystem::path path = std::filesystem::path(root) / "vocab" / "cl100k_base.tiktoken";
  std::ifstream in(path);
  if (!in) {
    *why = "no vocabulary file at " + path.string();
    return std::nullopt;
  }
  TokenBytes t;
  std::string line;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    auto bytes = base64_decode(std::string_view(line).substr(0, space));
    if (!bytes) continue;
    t[static_cast<std::uint32_t>(std::stoul(line.substr(space + 1)))] = std::move(*bytes);
  }
  return OracleVocab{"real", std::make_shared<const TokenBytes>(std::move(t)), 100258, 100257};
}

// ----- grammars -----

// A sample: text pieces and special tokens, in order.
using SamplePiece = std::variant<std::string, std::uint32_t>;

struct OracleGrammar {
  std::string name;
  std::vector<std::string> terminals;  // names (lower case) ...
  std::vector<std::string> patterns;   // ... and their byte regexes
  std::vector<std::string> productions;
  std::optional<std::uint32_t> ignore;
  // The terminal a special token carries, when the grammar has one.
  std::optional<std::uint32_t> special_terminal;
  bool end_token = false;
  std::vector<std::vector<SamplePiece>> samples;
  // Build the lexer with one component per terminal behind epsilon edges
  // (so a text can end in several lexer states at once) instead of one
  // deterministic automaton.
  bool epsilon_lexer = false;
};

// kSpecial in a sample stands for the vocabulary's special id.
inline constexpr std::uint32_t kSpecial = 0xFFFFFFFFu;

inline std::vector<OracleGrammar> oracle_grammars() {
  std::vector<OracleGrammar> g;
  g.push_back(OracleGrammar{
      "json",
      {"lb", "rb", "ls", "rs", "comma", "colon", "str", "num", "true", "false", "null", "ws"},
      {"\\{", "\\}", "\\[", "\\]", ",", ":", "\"([^\"\\\\]|\\\\[\"\\\\/bnrt])*\"",
       "-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?", "true", "false", "null", "[ \\t\\n\\r]+"},
      {"V : O", "V : A", "V : str", "V : num", "V : true", "V : false", "V : null", "O : lb rb", "O : lb M rb",
       "M : P", "M : P comma M", "P : str colon V", "A : ls rs", "A : ls E rs", "E : V", "E : V comma E"},
      11,
      std::nullopt,
      false,
      {{std::string("{\"name\": \"x\\\"y\", \"n\": [1, -2.5e3, true, null], \"o\": {}}")}, {std::string("[[12],false]")}},
  });
  g.push_back(OracleGrammar{
      "arith",
      {"let", "print", "if", "then", "id", "num", "eq", "semi", "plus", "minus", "star", "lp", "rp", "ws"},
      {"let", "print", "if", "then", "[a-z][a-z0-9]*", "[0-9]+", "=", ";", "\\+", "-", "\\*", "\\(", "\\)", " +"},
      {"P : S", "P : S P", "S : let id eq X semi", "S : print X semi", "S : if X then S", "X : X plus T",
       "X : X minus T", "X : T", "T : T star F", "T : F", "F : id", "F : num", "F : lp X rp"},
      13,
      std::nullopt,
      false,
      {{std::string("let x1 = (a + 42) * b; if x1 then print x1 - 3;")}, {std::string("print letter*(then1);")}},
  });
  g.push_back(OracleGrammar{
      "brackets",
      {"lp", "rp", "ls", "rs", "la", "ra"},
      {"\\(", "\\)", "\\[", "\\]", "<", ">"},
      {"S : B", "S : B S", "B : lp rp", "B : lp S rp", "B : ls rs", "B : ls S rs", "B : la ra", "B : la S ra"},
      std::nullopt,
      std::nullopt,
      false,
      {{std::string("([<>]()[(<>)])")}, {std::string("((([[<<>>]])))")}},
  });
  g.push_back(OracleGrammar{
      "comments",
      {"ls", "rs", "comma", "num", "skip"},
      {"\\[", "\\]", ",", "[0-9]+", "([ \\n]|#[a-z ]*\\n)+"},
      {"L : ls rs", "L : ls I rs", "I : num", "I : num comma I"},
      4,
      std::nullopt,
      false,
      {{std::string("[1, # one\n 22 ,# two three\n3]")}},
  });
  g.push_back(OracleGrammar{
      "special",
      {"ls", "rs", "comma", "num", "nul", "ws"},
      {"\\[", "\\]", ",", "[0-9]+", "~nul~", " +"},
      {"V : A", "V : num", "V : nul", "A : ls rs", "A : ls E rs", "E : V", "E : V comma E"},
      5,
      4,
      true,
      {{std::string("[1, "), kSpecial, std::string(", [12, ~nul~]]")}, {std::string("[]")}},
  });
  g.push_back(OracleGrammar{
      "epsilon",
      {"kw", "id", "num", "comma", "ws"},
      {"ab", "a[a-z]*", "[0-9]+", ",", " +"},
      {"L : W", "L : W comma L", "W : kw", "W : id num", "W : num"},
      4,
      std::nullopt,
      false,
      {{std::string("ab, abc 12,7,ab")}},
      true,
  });
  return g;
}

// The grammar bound to the vocabulary, prepared for the dynamic run time.
// `tokenizer`, when given, replaces the one built from the patterns (a test
// that attaches something to the same tokenizer).
inline std::shared_ptr<Constraint> oracle_constraint(
    const OracleGrammar& g, const OracleVocab& v, std::shared_ptr<const lexer::Tokenizer> tokenizer = nullptr,
    glr::table::GlrTableConstruction construction = glr::table::GlrTableConstruction::Lalr) {
  auto c = std::make_shared<Constraint>();
  c->runtime_backend = ConstraintRuntimeBackend::Dynamic;
  c->tokenizer = tokenizer ? std::move(tokenizer)
                           : std::make_shared<const lexer::Tokenizer>(
                                 g.epsilon_lexer ? epsilon_tokenizer(g.patterns)
                                                 : runtime::testing::regex_tokenizer(g.patterns));
  c->table.table = runtime::testing::grammar_table(g.productions, g.terminals, construction);
  c->terminal_display_names = g.terminals;
  c->ignore_terminal = g.ignore;
  c->token_bytes = v.tokens;
  // What binding a vocabulary records: the tokens without bytes, which the
  // mask allows only as usable special tokens.
  std::vector<std::uint32_t> empty;
  for (const auto& [id, b] : *v.tokens) {
    if (b.empty()) empty.push_back(id);
  }
  c->empty_byte_token_ids = std::make_shared<const std::vector<std::uint32_t>>(std::move(empty));
  if (g.special_terminal) c->special_token_terminals = {{*g.special_terminal, v.special_id}};
  if (g.end_token) (void)c->with_end_tokens({v.end_id});
  c->rebuild_dynamic_runtime_caches();
  return c;
}

// The sample as token ids: text pieces cut greedily into the longest
// tokens with bytes (the lowest id among equals), specials as themselves.
// None when some byte has no token.
inline std::optional<std::vector<std::uint32_t>> greedy_tokens(const std::vector<SamplePiece>& sample,
                                                               const OracleVocab& v) {
  std::map<Bytes, std::uint32_t> by_bytes;
  std::size_t longest = 0;
  for (const auto& [id, b] : *v.tokens) {
    if (b.empty()) continue;
    by_bytes.emplace(b, id);
    longest = std::max(longest, b.size());
  }
  std::vector<std::uint32_t> out;
  for (const auto& piece : sample) {
    if (const auto* special = std::get_if<std::uint32_t>(&piece)) {
      out.push_back(*special == kSpecial ? v.special_id : *special);
      continue;
    }
    const std::string& text = std::get<std::string>(piece);
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t n = std::min(longest, text.size() - at);
      for (; n > 0; --n) {
        if (auto it = by_bytes.find(text.substr(at, n)); it != by_bytes.end()) {
          out.push_back(it->second);
          break;
        }
      }
      if (n == 0) return std::nullopt;
      at += n;
    }
  }
  return out;
}

}  // namespace kestrix::runtime::dynamic_mask::testing
