// A parsed pattern (outer anchors already stripped) re-emitted over the
// written JSON string body: as one regex text, as a grammar expression that
// refers to the shared shorthand terminals, and, for large patterns in the
// standard mode, as an expression that never gives up.
//
// When: every string-pattern terminal and every pattern key-colon is built
// from one of these translations.
//
// What: literals character by character (json_body_regex.cpp), classes
// through class_reemit.cpp, repetitions and alternations as groups; capture
// groups vanish. Greediness is irrelevant to a language and is dropped.
//
// Tricky: a start or end assertion still inside the tree would have to hold
// at a position the translation cannot see (the caller pads unanchored
// sides), so dropping it would widen the language ("(^a)b" would accept
// "xab"). Such patterns are refused with an import error. Word boundaries
// have no body form at all and are refused likewise.
//
// Cost: linear in the tree; the tree's depth is bounded by the reader's
// nesting cap, so the recursion is too.
#include <fmt/format.h>

#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/json_body_regex.h"
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/json_schema/pattern_reemit.h"

namespace kestrix::json_schema {

using grammar::GrammarExpr;
using grammar::Quantifier;

namespace {

// The scalars of `bytes`, or the decoder's description of the first fault.
base::Result<std::vector<std::uint32_t>, std::string> decode_utf8(std::string_view bytes) {
  std::vector<std::uint32_t> out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    std::size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      n = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      n = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return base::err(fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i));
    }
    std::uint32_t c = b0 & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      if (i + k >= bytes.size()) return base::err(fmt::format("incomplete utf-8 byte sequence from index {}", i));
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) return base::err(fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i));
      c = (c << 6) | (b & 0x3F);
    }
    out.push_back(c);
    i += n;
  }
  return out;
}

SchemaResult<std::vector<std::uint32_t>> literal_chars(const pn::Literal& l) {
  auto chars = decode_utf8(l.bytes);
  if (!chars.ok()) return schema_err("string pattern literal is not valid UTF-8 after parsing: " + chars.error());
  return std::move(chars).value();
}

base::Err<SchemaImportError> assertion_error(PatternAssertion a) {
  if (is_start_assertion(a) || is_end_assertion(a))
    return schema_err(fmt::format("unsupported anchor inside string pattern: {}", pattern_assertion_name(a)));
  return schema_err(fmt::format("unsupported zero-width assertion in string pattern: {}", pattern_assertion_name(a)));
}

std::string repeat_suffix(std::uint32_t min, std::optional<std::uint32_t> max) {
  if (min == 0 && !max) return "*";
  if (min == 0 && max == 1u) return "?";
  if (min == 1 && !max) return "+";
  if (!max) return fmt::format("{{{},}}", min);
  if (*max == min) return fmt::format("{{{}}}", min);
  return fmt::format("{{{},{}}}", min, *max);
}

std::string join_group(const std::vector<std::string>& parts) {
  std::string out = "(?:";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '|';
    out += parts[i];
  }
  return out + ")";
}

GrammarExpr quantify(GrammarExpr inner, std::uint32_t min, std::optional<std::uint32_t> max) {
  if (min == 0 && !max) return GrammarExpr::quantified(std::move(inner), Quantifier::zero_or_more());
  if (min == 0 && max == 0u) return GrammarExpr::epsilon();
  if (min == 0 && max == 1u) return GrammarExpr::quantified(std::move(inner), Quantifier::optional());
  if (min == 1 && !max) return GrammarExpr::quantified(std::move(inner), Quantifier::one_or_more());
  if (!max) {
    GrammarExpr copy = inner;
    return seq({GrammarExpr::quantified(std::move(inner), Quantifier::range(min, min)),
                GrammarExpr::quantified(std::move(copy), Quantifier::zero_or_more())});
  }
  return GrammarExpr::quantified(std::move(inner), Quantifier::range(min, *max));
}

// The expression translations differ only in how literals and classes are
// written; the walk is shared.
class ExprTranslator {
 public:
  ExprTranslator(Lowerer& lowerer, bool large) : lowerer_(lowerer), large_(large) {}

  SchemaResult<std::optional<GrammarExpr>> node(const PatternNode& n) {
    return std::visit([&](const auto& x) { return visit(x); }, n.variant());
  }

 private:
  Lowerer& lowerer_;
  bool large_;
  using Out = SchemaResult<std::optional<GrammarExpr>>;

  Out visit(const pn::Empty&) { return std::optional<GrammarExpr>(GrammarExpr::epsilon()); }
  Out visit(const pn::Literal& l) {
    auto chars = literal_chars(l);
    if (!chars.ok()) return base::Err{chars.error()};
    const JsonStringCompatMode mode = large_ ? JsonStringCompatMode::Standard : json_string_compat_mode();
    std::vector<GrammarExpr> items;
    for (const std::uint32_t c : chars.value()) items.push_back(json_body_char_expr_for_pattern_literal_in_mode(c, mode));
    return std::optional<GrammarExpr>(seq(std::move(items)));
  }
  Out visit(const PatternClass& c) {
    if (auto e = lowerer_.lower_decoded_class_to_json_body_expr(c)) return e;
    if (!large_) return std::optional<GrammarExpr>();
    const bool escapes = json_string_compat_mode() == JsonStringCompatMode::Standard;
    return std::optional<GrammarExpr>(
        GrammarExpr::pattern(lower_decoded_class_to_json_body_regex_with_unicode_escapes(c, kStringRoleValue, escapes)));
  }
  Out visit(const pn::Assertion& a) { return assertion_error(a.kind); }
  Out visit(const pn::Repetition& r) {
    auto inner = node(*r.inner);
    if (!inner.ok() || !inner.value()) return inner;
    return std::optional<GrammarExpr>(quantify(std::move(*inner.value()), r.min, r.max));
  }
  Out visit(const pn::Capture& c) { return node(*c.inner); }
  Out visit(const pn::Concat& c) {
    std::vector<GrammarExpr> items;
    for (const PatternNode& it : c.items) {
      auto e = node(it);
      if (!e.ok() || !e.value()) return e;
      items.push_back(std::move(*e.value()));
    }
    return std::optional<GrammarExpr>(seq(std::move(items)));
  }
  Out visit(const pn::Alternation& a) {
    std::vector<GrammarExpr> alts;
    for (const PatternNode& it : a.items) {
      auto e = node(it);
      if (!e.ok() || !e.value()) return e;
      alts.push_back(std::move(*e.value()));
    }
    return std::optional<GrammarExpr>(choice(std::move(alts)));
  }
};

SchemaResult<std::string> regex_node(const PatternNode& n, StringRole role) {
  return std::visit(
      [&](const auto& x) -> SchemaResult<std::string> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, pn::Empty>) {
          return std::string();
        } else if constexpr (std::is_same_v<T, pn::Literal>) {
          auto chars = literal_chars(x);
          if (!chars.ok()) return base::Err{chars.error()};
          const JsonStringCompatMode mode = json_string_compat_mode();
          std::string out;
          for (const std::uint32_t c : chars.value()) out += json_body_char_regex_for_pattern_literal_in_mode(c, mode);
          return out;
        } else if constexpr (std::is_same_v<T, PatternClass>) {
          const bool escapes =
              json_string_compat_mode() == JsonStringCompatMode::Standard || role == kStringRoleEmptyPatternName;
          return lower_decoded_class_to_json_body_regex_with_unicode_escapes(x, role, escapes);
        } else if constexpr (std::is_same_v<T, pn::Assertion>) {
          return assertion_error(x.kind);
        } else if constexpr (std::is_same_v<T, pn::Repetition>) {
          auto inner = regex_node(*x.inner, role);
          if (!inner.ok()) return inner;
          return "(?:" + inner.value() + ")" + repeat_suffix(x.min, x.max);
        } else if constexpr (std::is_same_v<T, pn::Capture>) {
          return regex_node(*x.inner, role);
        } else if constexpr (std::is_same_v<T, pn::Concat>) {
          std::string out;
          for (const PatternNode& it : x.items) {
            auto part = regex_node(it, role);
            if (!part.ok()) return part;
            out += part.value();
          }
          return out;
        } else {
          std::vector<std::string> parts;
          for (const PatternNode& it : x.items) {
            auto part = regex_node(it, role);
            if (!part.ok()) return part;
            parts.push_back(std::move(part).value());
          }
          return join_group(parts);
        }
      },
      n.variant());
}

bool has_anchor(const PatternNode& n) {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, pn::Assertion>) {
          return is_start_assertion(x.kind) || is_end_assertion(x.kind);
        } else if constexpr (std::is_same_v<T, pn::Repetition> || std::is_same_v<T, pn::Capture>) {
          return has_anchor(*x.inner);
        } else if constexpr (std::is_same_v<T, pn::Concat> || std::is_same_v<T, pn::Alternation>) {
          for (const PatternNode& it : x.items)
            if (has_anchor(it)) return true;
          return false;
        } else {
          return false;
        }
      },
      n.variant());
}

PatternAssertion first_anchor(const PatternNode& n) {
  PatternAssertion found = PatternAssertion::StartText;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, pn::Assertion>) {
          found = x.kind;
        } else if constexpr (std::is_same_v<T, pn::Repetition> || std::is_same_v<T, pn::Capture>) {
          found = first_anchor(*x.inner);
        } else if constexpr (std::is_same_v<T, pn::Concat> || std::is_same_v<T, pn::Alternation>) {
          for (const PatternNode& it : x.items) {
            if (has_anchor(it)) {
              found = first_anchor(it);
              return;
            }
          }
        }
      },
      n.variant());
  return found;
}

}  // namespace

SchemaResult<std::string> lower_decoded_regex_hir_to_json_body_regex_at_start(const PatternNode& tree,
                                                                              StringRole role, bool at_start) {
  // The start flag only travels down; no output depends on it.
  (void)at_start;
  return regex_node(tree, role);
}

SchemaResult<void> check_no_inner_anchors(const PatternNode& stripped_tree) {
  if (!has_anchor(stripped_tree)) return {};
  return assertion_error(first_anchor(stripped_tree));
}

SchemaResult<std::optional<GrammarExpr>> Lowerer::lower_decoded_regex_hir_to_json_body_expr_at_start(
    const PatternNode& tree, bool at_start) {
  (void)at_start;
  return ExprTranslator(*this, /*large=*/false).node(tree);
}

SchemaResult<GrammarExpr> Lowerer::lower_large_ordinary_pattern_hir_expr(const PatternNode& tree, bool at_start) {
  (void)at_start;
  auto e = ExprTranslator(*this, /*large=*/true).node(tree);
  if (!e.ok()) return base::Err{e.error()};
  // Classes fall back to their regex, so every node has an expression.
  return std::move(*e.value());
}

SchemaResult<std::vector<Lowerer::PatternBranchPart>> Lowerer::lower_large_ordinary_pattern_hir_branch_expr_parts(
    const PatternNode& tree) {
  const PatternNode top = strip_outer_captures(tree);
  std::vector<const PatternNode*> branches;
  if (const auto* alt = top.as<pn::Alternation>()) {
    for (const PatternNode& it : alt->items) branches.push_back(&it);
  } else {
    branches.push_back(&top);
  }
  std::vector<PatternBranchPart> parts;
  for (const PatternNode* b : branches) {
    StrippedPattern s = strip_outer_anchors(*b);
    auto e = lower_large_ordinary_pattern_hir_expr(s.tree, true);
    if (!e.ok()) return base::Err{e.error()};
    parts.push_back({std::move(e).value(), s.start_anchored, s.end_anchored});
  }
  return parts;
}

bool hir_can_match_empty(const PatternNode& tree) {
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, pn::Empty> || std::is_same_v<T, pn::Assertion>) {
          return true;
        } else if constexpr (std::is_same_v<T, pn::Literal>) {
          return x.bytes.empty();
        } else if constexpr (std::is_same_v<T, PatternClass>) {
          return false;
        } else if constexpr (std::is_same_v<T, pn::Repetition>) {
          return x.min == 0 || hir_can_match_empty(*x.inner);
        } else if constexpr (std::is_same_v<T, pn::Capture>) {
          return hir_can_match_empty(*x.inner);
        } else if constexpr (std::is_same_v<T, pn::Concat>) {
          for (const PatternNode& it : x.items)
            if (!hir_can_match_empty(it)) return false;
          return true;
        } else {
          for (const PatternNode& it : x.items)
            if (hir_can_match_empty(it)) return true;
          return false;
        }
      },
      tree.variant());
}

bool hir_contains_pattern_non_whitespace_class(const PatternNode& tree) {
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, PatternClass>) {
          return is_unicode_pattern_non_whitespace_class(x);
        } else if constexpr (std::is_same_v<T, pn::Repetition> || std::is_same_v<T, pn::Capture>) {
          return hir_contains_pattern_non_whitespace_class(*x.inner);
        } else if constexpr (std::is_same_v<T, pn::Concat> || std::is_same_v<T, pn::Alternation>) {
          for (const PatternNode& it : x.items)
            if (hir_contains_pattern_non_whitespace_class(it)) return true;
          return false;
        } else {
          return false;
        }
      },
      tree.variant());
}

}  // namespace kestrix::json_schema
