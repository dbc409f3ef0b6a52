// The parsed form of a JSON Schema `pattern`: the tree every pattern road of
// the importer walks (string terminals, property-name matchers, the
// preflight's disjointness check), its reader, its printer, the anchor
// stripping done before re-emission and two tree queries.
//
// Patterns are read as ECMAScript regular expressions over Unicode text, the
// dialect JSON Schema prescribes, with the lenient literal reading of stray
// "{", "}" and "]" that browsers use. Callers first run
// preprocess_ascii_shorthand (preflight.h) so that "\d" and "\w" reach the
// reader as explicit ASCII classes.
//
// The tree has no node for look-around, back-references or property
// classes: the reader reports those as unsupported. Byte classes and the
// multi-line anchors are never produced by the reader (ECMAScript patterns
// carry no flags) but belong to the model, and every consumer handles them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kestrix/base/result.h"
#include "kestrix/grammar/ast.h"

namespace kestrix::json_schema {

// An inclusive range of Unicode scalar values (or of bytes, in a byte class).
struct PatternRange {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  friend bool operator==(const PatternRange&, const PatternRange&) = default;
};

// A set of characters: sorted, non-overlapping, non-adjacent ranges. A
// Unicode class holds scalar values (surrogates may appear when a pattern
// names them; they have no written form and consumers skip them); a byte
// class holds bytes 0x00-0xFF.
struct PatternClass {
  enum class Kind : std::uint8_t { Unicode = 0, Bytes = 1 };
  Kind kind = Kind::Unicode;
  std::vector<PatternRange> ranges;

  // Sorts and merges any ranges into the canonical form.
  static PatternClass unicode(std::vector<PatternRange> ranges);
  static PatternClass bytes(std::vector<PatternRange> ranges);
  bool contains(std::uint32_t c) const;
  bool empty() const { return ranges.empty(); }
  // The complement within 0..0x10FFFF (Unicode) or 0..0xFF (bytes).
  PatternClass negated() const;

  friend bool operator==(const PatternClass&, const PatternClass&) = default;
};

enum class PatternAssertion : std::uint8_t {
  StartText,
  EndText,
  StartLine,      // after a line feed or at the start
  EndLine,        // before a line feed or at the end
  StartLineCrlf,  // after "\n" or a lone "\r" or at the start
  EndLineCrlf,
  WordBoundary,     // "\b" (ASCII word characters)
  NotWordBoundary,  // "\B"
};

bool is_start_assertion(PatternAssertion a);
bool is_end_assertion(PatternAssertion a);
// The name used in messages ("word boundary", "start of text", ...).
std::string_view pattern_assertion_name(PatternAssertion a);

class PatternNode;

namespace pn {
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
// A byte string: UTF-8 for every pattern the reader produces.
struct Literal {
  std::string bytes;
  friend bool operator==(const Literal&, const Literal&) = default;
};
struct Assertion {
  PatternAssertion kind = PatternAssertion::StartText;
  friend bool operator==(const Assertion&, const Assertion&) = default;
};
struct Repetition {
  std::uint32_t min = 0;
  std::optional<std::uint32_t> max;
  bool greedy = true;
  grammar::Box<PatternNode> inner;
};
struct Capture {
  std::uint32_t index = 0;  // 1-based in order of the opening parenthesis
  std::optional<std::string> name;
  grammar::Box<PatternNode> inner;
};
struct Concat {
  std::vector<PatternNode> items;
};
struct Alternation {
  std::vector<PatternNode> items;
};
}  // namespace pn

class PatternNode {
 public:
  using Variant = std::variant<pn::Empty, pn::Literal, PatternClass, pn::Assertion, pn::Repetition, pn::Capture,
                               pn::Concat, pn::Alternation>;

  PatternNode() : v_(pn::Empty{}) {}
  template <class V, class = std::enable_if_t<std::is_constructible_v<Variant, V&&> &&
                                              !std::is_same_v<std::decay_t<V>, PatternNode>>>
  PatternNode(V&& v) : v_(std::forward<V>(v)) {}

  static PatternNode empty() { return pn::Empty{}; }
  static PatternNode literal(std::string bytes) { return pn::Literal{std::move(bytes)}; }
  static PatternNode char_class(PatternClass c) { return c; }
  static PatternNode assertion(PatternAssertion a) { return pn::Assertion{a}; }
  static PatternNode repetition(PatternNode inner, std::uint32_t min, std::optional<std::uint32_t> max,
                                bool greedy = true);
  static PatternNode capture(PatternNode inner, std::uint32_t index, std::optional<std::string> name = {});
  static PatternNode concat(std::vector<PatternNode> items) { return pn::Concat{std::move(items)}; }
  static PatternNode alternation(std::vector<PatternNode> items) { return pn::Alternation{std::move(items)}; }

  const Variant& variant() const { return v_; }
  Variant& variant_mut() { return v_; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&v_);
  }

  friend bool operator==(const PatternNode& a, const PatternNode& b);

 private:
  Variant v_;
};

// ---- reader (src/pattern_parse.cpp) ----------------------------------------

// Groups may nest this deep; the property-name matcher's nesting limit.
inline constexpr std::size_t kMaxPatternNesting = 250;
// Counted repetitions may not exceed this bound ({n,m} with n or m larger is
// refused as unsupported, so bounds always fit the tree's u32 fields and
// no consumer unrolls an absurd count).
inline constexpr std::uint32_t kMaxPatternRepeat = 100000;

struct PatternParseError {
  enum class Kind : std::uint8_t {
    // The text is not a regular expression at all.
    Invalid,
    // A valid pattern that the tree cannot hold (look-around,
    // back-references, property classes) or too deeply nested or counted.
    Unsupported,
  };
  Kind kind = Kind::Invalid;
  std::string message;
  friend bool operator==(const PatternParseError&, const PatternParseError&) = default;
};

// Reads the whole text before deciding, so a syntax error anywhere wins over
// an unsupported construct earlier on. Messages: "pattern is not valid
// UTF-8", "unterminated group", "unmatched ')'", "nothing to repeat", ...
base::Result<PatternNode, PatternParseError> parse_pattern(std::string_view pattern);

// ---- printer (src/pattern_print.cpp) ----------------------------------------

enum class PatternSyntax : std::uint8_t {
  // Our reader's dialect: parse_pattern(print_pattern(t)) gives t back up to
  // capture names and indices (captures print as non-capturing groups
  // unless named) and merged adjacent literals. Byte classes and the
  // multi-line anchors have no spelling in it and print in the Re2 form.
  Ecmascript,
  // The property-name matcher's dialect: "\x{...}" escapes, "(?m:^)",
  // "(?-u:[...])", "\A" and "\z".
  Re2,
};
std::string print_pattern(const PatternNode& node, PatternSyntax syntax = PatternSyntax::Ecmascript);

// ---- anchors (src/pattern_prepass.cpp) ---------------------------------------

struct StrippedPattern {
  PatternNode tree;
  bool start_anchored = false;
  bool end_anchored = false;
};

// While the node is a capture group, its inner node.
PatternNode strip_outer_captures(const PatternNode& tree);
// The tree without a leading start assertion (the whole node, or the first
// element of a top-level concatenation after captures are stripped), or
// nothing. Absolute variants accept only start and end of text.
std::optional<PatternNode> strip_outer_start_anchor(const PatternNode& tree);
std::optional<PatternNode> strip_outer_end_anchor(const PatternNode& tree);
std::optional<PatternNode> strip_outer_absolute_start_anchor(const PatternNode& tree);
std::optional<PatternNode> strip_outer_absolute_end_anchor(const PatternNode& tree);
// Both sides, then, for a top-level alternation, each side on which every
// alternative is anchored.
StrippedPattern strip_outer_anchors(const PatternNode& tree);
StrippedPattern strip_outer_absolute_anchors(const PatternNode& tree);

// ---- queries (src/pattern_reemit.cpp) ------------------------------------------

// Whether the node matches the empty string (assertions count as empty).
bool hir_can_match_empty(const PatternNode& tree);
// Whether some class inside is recognised as the non-white-space class.
bool hir_contains_pattern_non_whitespace_class(const PatternNode& tree);

}  // namespace kestrix::json_schema
