// The textual pre-pass every pattern road runs before parsing, and the
// stripping of the outer anchors from a parsed pattern.
//
// Pre-pass: "\d" and "\w" become explicit ASCII classes, so that every
// reader (ours, the property-name matcher's) agrees on them whatever its
// Unicode defaults; the other shorthands are left to the reader. Escaped
// characters are copied unseen, so "\\d" stays a backslash and a d.
//
// Stripping: a pattern is unanchored unless it starts with a start
// assertion and ends with an end assertion; callers pad the unanchored
// sides and translate the rest. An anchor is looked for only as the whole
// node or the first (last) element of the top-level concatenation, after
// capture groups around the whole are removed, and, for a top-level
// alternation, in every alternative at once. Anchors anywhere else stay in
// the tree for the translations to refuse.
#include <tuple>

#include "kestrix/json_schema/pattern_tree.h"
#include "kestrix/json_schema/preflight.h"

namespace kestrix::json_schema {

std::string preprocess_ascii_shorthand(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c != '\\') {
      if (c == '[') in_class = true;
      else if (c == ']') in_class = false;
      out.push_back(c);
      continue;
    }
    if (i + 1 == pattern.size()) {
      out.push_back(c);
      break;
    }
    const char n = pattern[++i];
    if (n == 'd') {
      out += in_class ? "0-9" : "[0-9]";
    } else if (n == 'w') {
      out += in_class ? "A-Za-z0-9_" : "[A-Za-z0-9_]";
    } else {
      out.push_back(c);
      out.push_back(n);
    }
  }
  return out;
}

namespace {

using Accept = bool (*)(PatternAssertion);

bool any_start(PatternAssertion a) { return is_start_assertion(a); }
bool any_end(PatternAssertion a) { return is_end_assertion(a); }
bool text_start(PatternAssertion a) { return a == PatternAssertion::StartText; }
bool text_end(PatternAssertion a) { return a == PatternAssertion::EndText; }

bool is_accepted(const PatternNode& n, Accept accept) {
  const auto* a = n.as<pn::Assertion>();
  return a && accept(a->kind);
}

PatternNode rebuild(std::vector<PatternNode> items) {
  if (items.empty()) return PatternNode::empty();
  if (items.size() == 1) return std::move(items.front());
  return PatternNode::concat(std::move(items));
}

std::optional<PatternNode> strip_side(const PatternNode& tree, Accept accept, bool front) {
  PatternNode t = strip_outer_captures(tree);
  if (is_accepted(t, accept)) return PatternNode::empty();
  const auto* c = t.as<pn::Concat>();
  if (!c || c->items.empty()) return std::nullopt;
  const PatternNode& edge = front ? c->items.front() : c->items.back();
  if (!is_accepted(edge, accept)) return std::nullopt;
  std::vector<PatternNode> rest(c->items.begin() + (front ? 1 : 0), c->items.end() - (front ? 0 : 1));
  return rebuild(std::move(rest));
}

StrippedPattern strip_both(const PatternNode& tree, Accept start, Accept end) {
  StrippedPattern out;
  PatternNode t = strip_outer_captures(tree);
  if (auto s = strip_side(t, start, true)) {
    t = std::move(*s);
    out.start_anchored = true;
  }
  if (auto s = strip_side(t, end, false)) {
    t = std::move(*s);
    out.end_anchored = true;
  }
  t = strip_outer_captures(t);
  if (const auto* alt = t.as<pn::Alternation>()) {
    std::vector<PatternNode> items = alt->items;
    for (const auto& [anchored, accept, front] :
         {std::tuple{&out.start_anchored, start, true}, std::tuple{&out.end_anchored, end, false}}) {
      if (*anchored) continue;
      std::vector<PatternNode> stripped;
      for (const PatternNode& it : items) {
        auto s = strip_side(it, accept, front);
        if (!s) break;
        stripped.push_back(std::move(*s));
      }
      if (stripped.size() == items.size()) {
        items = std::move(stripped);
        *anchored = true;
      }
    }
    t = PatternNode::alternation(std::move(items));
  }
  out.tree = std::move(t);
  return out;
}

}  // namespace

PatternNode strip_outer_captures(const PatternNode& tree) {
  const PatternNode* t = &tree;
  while (const auto* c = t->as<pn::Capture>()) t = c->inner.get();
  return *t;
}

std::optional<PatternNode> strip_outer_start_anchor(const PatternNode& tree) { return strip_side(tree, any_start, true); }
std::optional<PatternNode> strip_outer_end_anchor(const PatternNode& tree) { return strip_side(tree, any_end, false); }
std::optional<PatternNode> strip_outer_absolute_start_anchor(const PatternNode& tree) {
  return strip_side(tree, text_start, true);
}
std::optional<PatternNode> strip_outer_absolute_end_anchor(const PatternNode& tree) {
  return strip_side(tree, text_end, false);
}

StrippedPattern strip_outer_anchors(const PatternNode& tree) { return strip_both(tree, any_start, any_end); }
StrippedPattern strip_outer_absolute_anchors(const PatternNode& tree) { return strip_both(tree, text_start, text_end); }

}  // namespace kestrix::json_schema
