// The pattern tree printed back as regex text, in our reader's dialect or in
// the property-name matcher's.
//
// What: literals and class members are escaped wherever either dialect
// gives the character a meaning, control and invisible characters are
// written as code-point escapes, and groups are added only where
// precedence needs them (a repeated sequence, an alternation inside a
// sequence).
//
// Tricky: the two dialects disagree on code-point escapes ("\u{...}" in
// ours, "\x{...}" in the matcher's), on the empty and the full class ("[]"
// and "[^]" exist only in ours) and on anchors ("\A", "\z" are the
// matcher's unambiguous text anchors). Surrogates have no UTF-8 form and
// never occur in a name, so the matcher's classes leave them out. Captures
// print as non-capturing groups for the matcher, which has no use for them.
//
// Cost: linear in the tree; recursion depth is the tree's, bounded by the
// reader's nesting cap.
#include <fmt/format.h>

#include "kestrix/base/text.h"
#include "kestrix/json_schema/pattern_tree.h"

namespace kestrix::json_schema {
namespace {

using base::append_utf8;

class Printer {
 public:
  explicit Printer(PatternSyntax syntax) : re2_(syntax == PatternSyntax::Re2) {}

  std::string print(const PatternNode& n) { return std::visit([&](const auto& x) { return visit(x); }, n.variant()); }

 private:
  bool re2_;

  std::string code_point(std::uint32_t c) const {
    return re2_ ? fmt::format("\\x{{{:X}}}", c) : fmt::format("\\u{{{:X}}}", c);
  }

  // One character outside a class.
  std::string literal_char(std::uint32_t c) const {
    static constexpr std::string_view kMeta = "\\^$.|?*+()[]{}/";
    if (c < 0x80 && kMeta.find(static_cast<char>(c)) != std::string_view::npos)
      return std::string{'\\', static_cast<char>(c)};
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029 || c == 0xFEFF)
      return code_point(c);
    std::string out;
    append_utf8(out, c);
    return out;
  }

  // One character inside a class.
  std::string class_char(std::uint32_t c) const {
    static constexpr std::string_view kMeta = "\\]-[^";
    if (c < 0x80 && kMeta.find(static_cast<char>(c)) != std::string_view::npos)
      return std::string{'\\', static_cast<char>(c)};
    return literal_char(c);
  }

  std::string visit(const pn::Empty&) { return ""; }

  std::string visit(const pn::Literal& l) {
    std::string out;
    std::size_t i = 0;
    const std::string& b = l.bytes;
    while (i < b.size()) {
      const auto lead = static_cast<unsigned char>(b[i]);
      const std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
      bool ok = n > 0 && i + n <= b.size();
      std::uint32_t c = n == 1 ? lead : n == 2 ? (lead & 0x1F) : n == 3 ? (lead & 0x0F) : (lead & 0x07);
      for (std::size_t k = 1; ok && k < n; ++k) {
        const auto cont = static_cast<unsigned char>(b[i + k]);
        if ((cont & 0xC0) != 0x80) ok = false;
        c = (c << 6) | (cont & 0x3F);
      }
      if (!ok) {
        // A byte outside UTF-8: only the matcher's dialect can say it.
        out += re2_ ? fmt::format("(?-u:\\x{:02X})", lead) : fmt::format("\\x{:02X}", lead);
        ++i;
        continue;
      }
      out += literal_char(c);
      i += n;
    }
    return out;
  }

  std::string ranges(const std::vector<PatternRange>& rs, bool bytes) {
    std::string out;
    for (const PatternRange& r : rs) {
      std::vector<PatternRange> pieces{r};
      if (re2_ && !bytes && r.lo <= 0xDFFF && r.hi >= 0xD800) {
        pieces.clear();
        if (r.lo < 0xD800) pieces.push_back({r.lo, 0xD7FF});
        if (r.hi > 0xDFFF) pieces.push_back({0xE000, r.hi});
      }
      for (const PatternRange& p : pieces) {
        auto one = [&](std::uint32_t c) { return bytes ? fmt::format("\\x{:02X}", c) : class_char(c); };
        out += one(p.lo);
        if (p.hi != p.lo) out += "-" + one(p.hi);
      }
    }
    return out;
  }

  std::string visit(const PatternClass& c) {
    const bool bytes = c.kind == PatternClass::Kind::Bytes;
    const std::uint32_t top = bytes ? 0xFF : 0x10FFFF;
    const bool negate = !c.ranges.empty() && c.ranges.front().lo == 0 && c.ranges.back().hi == top;
    const PatternClass shown = negate ? c.negated() : c;
    std::string body = ranges(shown.ranges, bytes);
    if (re2_ && body.empty()) {
      // Neither "[]" nor "[^]" exists there.
      body = bytes ? "\\x00-\\xFF" : "\\x{0}-\\x{D7FF}\\x{E000}-\\x{10FFFF}";
      std::string cls = std::string(negate ? "[" : "[^") + body + "]";
      return bytes ? "(?-u:" + cls + ")" : cls;
    }
    std::string cls = std::string(negate ? "[^" : "[") + body + "]";
    if (bytes) return "(?-u:" + cls + ")";
    return cls;
  }

  std::string visit(const pn::Assertion& a) {
    switch (a.kind) {
      case PatternAssertion::StartText: return re2_ ? "\\A" : "^";
      case PatternAssertion::EndText: return re2_ ? "\\z" : "$";
      case PatternAssertion::StartLine:
      case PatternAssertion::StartLineCrlf: return "(?m:^)";
      case PatternAssertion::EndLine:
      case PatternAssertion::EndLineCrlf: return "(?m:$)";
      case PatternAssertion::WordBoundary: return "\\b";
      case PatternAssertion::NotWordBoundary: return "\\B";
    }
    return "";
  }

  static bool single_atom(const PatternNode& n) {
    if (n.as<PatternClass>() || n.as<pn::Capture>()) return true;
    if (const auto* a = n.as<pn::Alternation>()) return a->items.empty();
    if (const auto* l = n.as<pn::Literal>()) {
      // One character, however many bytes.
      std::size_t chars = 0;
      for (const char c : l->bytes) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      return chars == 1;
    }
    return false;
  }

  std::string visit(const pn::Repetition& r) {
    std::string inner = print(*r.inner);
    if (!single_atom(*r.inner)) inner = "(?:" + inner + ")";
    std::string q;
    if (r.min == 0 && !r.max) q = "*";
    else if (r.min == 1 && !r.max) q = "+";
    else if (r.min == 0 && r.max == 1u) q = "?";
    else if (!r.max) q = fmt::format("{{{},}}", r.min);
    else if (*r.max == r.min) q = fmt::format("{{{}}}", r.min);
    else q = fmt::format("{{{},{}}}", r.min, *r.max);
    if (!r.greedy) q += "?";
    return inner + q;
  }

  std::string visit(const pn::Capture& c) {
    std::string inner = print(*c.inner);
    if (re2_) return "(?:" + inner + ")";
    if (c.name) return "(?<" + *c.name + ">" + inner + ")";
    return "(" + inner + ")";
  }

  std::string visit(const pn::Concat& c) {
    std::string out;
    for (const PatternNode& it : c.items) {
      std::string s = print(it);
      if (it.as<pn::Alternation>()) s = "(?:" + s + ")";
      out += s;
    }
    return out;
  }

  std::string visit(const pn::Alternation& a) {
    // No alternative matches nothing: the empty class says so.
    if (a.items.empty()) return visit(PatternClass::unicode({}));
    std::string out;
    for (std::size_t i = 0; i < a.items.size(); ++i) {
      if (i) out += '|';
      out += print(a.items[i]);
    }
    return out;
  }
};

}  // namespace

std::string print_pattern(const PatternNode& node, PatternSyntax syntax) { return Printer(syntax).print(node); }

}  // namespace kestrix::json_schema
