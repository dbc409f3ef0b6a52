// Split string-pattern terminals: a pattern cut into its top-level branches
// and the terminals that carry one branch inside a JSON string.
//
// What it computes: each branch as (body, start-anchored, end-anchored) in
// regex or expression form, and the string a branch admits: the opening
// quote, any characters unless start-anchored, the body, any characters
// unless end-anchored, the closing quote. An unanchored side is spelled
// either as one open middle terminal ("quote, any characters, body") or, in
// the chunked mode, as repeated K-character prefix chunks followed by a
// middle that allows at most K-1 more characters before the body: the open
// form makes the lexer guess where the body starts at every character, the
// chunked form bounds that guess to K positions.
//
// When it applies: the string road's unanchored split and the branch
// choice of the constrained terminal; the body-regex form serves array items
// and property-name terminals.
//
// Cost: linear in the pattern; every call registers fresh terminals (no
// cache), under the string terminal class.
//
// Tricky: an anchor that stays inside a branch after the outer ones are
// stripped ((^a)b, a^b) would be dropped by the re-emission and widen the
// language, so it is refused with an import error instead.
#include "kestrix/json_schema/string_pattern_split.h"

#include <fmt/format.h>

#include "kestrix/base/text.h"
#include "kestrix/json_schema/builtins.h"
#include "kestrix/json_schema/compat_mode.h"
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/json_schema/preflight.h"
#include "kestrix/json_schema/string_lowering.h"

namespace kestrix::json_schema {
namespace {

using grammar::Quantifier;

const PatternNode& through_captures(const PatternNode& node) {
  const PatternNode* n = &node;
  while (const auto* c = n->as<pn::Capture>()) n = &*c->inner;
  return *n;
}

GrammarExpr quote() { return lit("\""); }
GrammarExpr any_chars() { return GrammarExpr::quantified(r(std::string(kJsonStringChar)), Quantifier::zero_or_more()); }

const std::string& filler_class(StringRole role) {
  if (json_string_compat_mode() == JsonStringCompatMode::Standard) return kJsonStringCharRegex;
  return role >= kStringRoleEmptyPatternName ? kJsonAdditionalKeyCharRegex : kJsonCompatStringCharRegex;
}

}  // namespace

SchemaResult<StringPatternBranch> lower_string_pattern_branch_parts(const PatternNode& node, StringRole role) {
  StrippedPattern s = strip_outer_anchors(node);
  if (auto inner = check_no_inner_anchors(s.tree); !inner.ok()) return base::Err{std::move(inner).error()};
  auto regex = lower_decoded_regex_hir_to_json_body_regex_at_start(s.tree, role, true);
  if (!regex.ok()) return base::Err{std::move(regex).error()};
  return StringPatternBranch{std::move(regex).value(), s.start_anchored, s.end_anchored};
}

SchemaResult<std::vector<StringPatternBranch>> lower_string_pattern_hir_branch_parts(const PatternNode& node,
                                                                                    StringRole role) {
  const PatternNode& inner = through_captures(node);
  std::vector<StringPatternBranch> parts;
  if (const auto* a = inner.as<pn::Alternation>()) {
    for (const PatternNode& alt : a->items) {
      auto part = lower_string_pattern_branch_parts(alt, role);
      if (!part.ok()) return base::Err{std::move(part).error()};
      parts.push_back(std::move(part).value());
    }
    return parts;
  }
  auto part = lower_string_pattern_branch_parts(inner, role);
  if (!part.ok()) return base::Err{std::move(part).error()};
  parts.push_back(std::move(part).value());
  return parts;
}

std::string wrap_lowered_string_pattern_branch(std::string_view regex, bool start_anchored, bool end_anchored,
                                               StringRole role) {
  if (start_anchored && end_anchored) return std::string(regex);
  const std::string filler = "(?:" + filler_class(role) + ")*";
  const std::string body = "(?:" + std::string(regex) + ")";
  if (start_anchored) return body + filler;
  if (end_anchored) return filler + body;
  return filler + body + filler;
}

SchemaResult<std::string> string_pattern_as_body_regex(std::string_view pattern, StringRole role) {
  const std::string rewritten = preprocess_ascii_shorthand(pattern);
  auto tree = parse_pattern(rewritten);
  if (!tree.ok()) {
    return schema_err(fmt::format("invalid string pattern {}: {}", base::quote_debug(rewritten), tree.error().message));
  }
  const PatternNode& top = through_captures(tree.value());
  if (top.as<pn::Alternation>() != nullptr) {
    auto parts = lower_string_pattern_hir_branch_parts(top, role);
    if (!parts.ok()) return base::Err{std::move(parts).error()};
    const auto& list = parts.value();
    // One wrapping for the whole group when the anchoring agrees, else each
    // alternative wrapped on its own.
    bool same = !list.empty();
    for (const auto& p : list) {
      same = same && p.start_anchored == list.front().start_anchored && p.end_anchored == list.front().end_anchored;
    }
    std::string joined = "(?:";
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) joined += "|";
      joined += same ? list[i].regex
                     : wrap_lowered_string_pattern_branch(list[i].regex, list[i].start_anchored, list[i].end_anchored,
                                                          role);
    }
    joined += ")";
    if (same) return wrap_lowered_string_pattern_branch(joined, list.front().start_anchored, list.front().end_anchored, role);
    return joined;
  }
  auto part = lower_string_pattern_branch_parts(top, role);
  if (!part.ok()) return base::Err{std::move(part).error()};
  return wrap_lowered_string_pattern_branch(part.value().regex, part.value().start_anchored,
                                            part.value().end_anchored, role);
}

// ---- terminal adders ---------------------------------------------------------

GrammarExpr Lowerer::register_string_pattern_terminal(std::string_view base, GrammarExpr body) {
  auto scope = terminal_class_scope(JsonTerminalPartitionClass::Pattern);
  std::string name = fresh_rule_name(base);
  add_terminal_rule(name, std::move(body));
  return r(std::move(name));
}

GrammarExpr Lowerer::add_string_pattern_body_terminal(const std::string& regex) {
  return register_string_pattern_terminal("json_string_pattern_body", GrammarExpr::pattern(regex));
}

GrammarExpr Lowerer::add_string_pattern_body_expr_terminal(GrammarExpr expr) {
  return register_string_pattern_terminal("json_string_pattern_body", std::move(expr));
}

GrammarExpr Lowerer::add_string_pattern_end_terminal(bool end_anchored) {
  return register_string_pattern_terminal("json_string_pattern_end",
                                          end_anchored ? quote() : seq({any_chars(), quote()}));
}

GrammarExpr Lowerer::add_string_pattern_prefix_chunk_terminal() {
  const std::uint64_t k = unanchored_pattern_prefix_chunk_size();
  return register_string_pattern_terminal(
      "json_string_pattern_prefix_chunk",
      GrammarExpr::quantified(r(std::string(kJsonStringChar)), Quantifier::range(k, k)));
}

GrammarExpr Lowerer::string_pattern_middle_terminal(GrammarExpr body_ref) {
  const std::uint64_t k = unanchored_pattern_prefix_chunk_size();
  return register_string_pattern_terminal(
      "json_string_pattern_middle",
      seq({GrammarExpr::quantified(r(std::string(kJsonStringChar)), Quantifier::range(0, k - 1)), std::move(body_ref)}));
}

GrammarExpr Lowerer::add_string_pattern_middle_terminal(const std::string& regex) {
  return string_pattern_middle_terminal(add_string_pattern_body_terminal(regex));
}

GrammarExpr Lowerer::add_string_pattern_open_middle_terminal(const std::string& regex) {
  GrammarExpr body = add_string_pattern_body_terminal(regex);
  return register_string_pattern_terminal("json_string_pattern_open_middle", seq({quote(), any_chars(), std::move(body)}));
}

GrammarExpr Lowerer::anchored_start_part_terminal(GrammarExpr body_ref, bool end_anchored) {
  std::vector<GrammarExpr> parts{quote(), std::move(body_ref)};
  if (!end_anchored) parts.push_back(any_chars());
  parts.push_back(quote());
  return register_string_pattern_terminal("json_string_constrained_part", seq(std::move(parts)));
}

GrammarExpr Lowerer::add_string_pattern_anchored_start_terminal(const std::string& regex, bool end_anchored) {
  return anchored_start_part_terminal(add_string_pattern_body_terminal(regex), end_anchored);
}

GrammarExpr Lowerer::add_complex_pattern_terminal(std::string_view label, GrammarExpr expr,
                                                  const JsonPatternPartitionKey& key) {
  std::string name = fresh_rule_name(fmt::format("json_string_complex_pattern_{}", label));
  add_pattern_terminal_rule_with_partition_key(name, std::move(expr), key);
  return r(std::move(name));
}

// ---- branches as whole strings -------------------------------------------------

GrammarExpr Lowerer::lower_string_pattern_split_expr_from_regex_branch(const StringPatternBranch& branch) {
  if (branch.start_anchored) return add_string_pattern_anchored_start_terminal(branch.regex, branch.end_anchored);
  if (unanchored_pattern_split_mode() == UnanchoredPatternSplitMode::OpenMiddle) {
    GrammarExpr middle = add_string_pattern_open_middle_terminal(branch.regex);
    return seq({std::move(middle), add_string_pattern_end_terminal(branch.end_anchored)});
  }
  GrammarExpr chunk = add_string_pattern_prefix_chunk_terminal();
  GrammarExpr middle = add_string_pattern_middle_terminal(branch.regex);
  GrammarExpr end = add_string_pattern_end_terminal(branch.end_anchored);
  return seq({quote(), GrammarExpr::quantified(std::move(chunk), Quantifier::zero_or_more()), std::move(middle),
              std::move(end)});
}

SchemaResult<std::optional<Lowerer::PatternBranchPart>> Lowerer::lower_string_pattern_branch_expr_parts(
    const PatternNode& node) {
  StrippedPattern s = strip_outer_anchors(node);
  if (auto inner = check_no_inner_anchors(s.tree); !inner.ok()) return base::Err{std::move(inner).error()};
  auto expr = lower_decoded_regex_hir_to_json_body_expr_at_start(s.tree, true);
  if (!expr.ok()) return base::Err{std::move(expr).error()};
  if (!expr.value()) return std::optional<PatternBranchPart>{};
  return std::optional<PatternBranchPart>{PatternBranchPart{std::move(*expr.value()), s.start_anchored, s.end_anchored}};
}

SchemaResult<std::optional<std::vector<Lowerer::PatternBranchPart>>>
Lowerer::lower_string_pattern_hir_branch_expr_parts(const PatternNode& node) {
  using Out = std::optional<std::vector<PatternBranchPart>>;
  const PatternNode& inner = through_captures(node);
  std::vector<PatternBranchPart> parts;
  std::vector<const PatternNode*> alts;
  if (const auto* a = inner.as<pn::Alternation>()) {
    for (const PatternNode& alt : a->items) alts.push_back(&alt);
  } else {
    alts.push_back(&inner);
  }
  bool absent = false;
  for (const PatternNode* alt : alts) {
    auto part = lower_string_pattern_branch_expr_parts(*alt);
    if (!part.ok()) return base::Err{std::move(part).error()};
    if (!part.value()) {
      absent = true;
      continue;
    }
    parts.push_back(std::move(*part.value()));
  }
  if (absent) return Out{};
  return Out{std::move(parts)};
}

GrammarExpr Lowerer::lower_string_pattern_split_expr_from_body_expr(GrammarExpr body, bool start_anchored,
                                                                    bool end_anchored) {
  if (start_anchored && end_anchored && json_string_compat_mode() == JsonStringCompatMode::Compat) {
    return seq({quote(), std::move(body), quote()});
  }
  if (start_anchored) return anchored_start_part_terminal(add_string_pattern_body_expr_terminal(std::move(body)), end_anchored);
  if (unanchored_pattern_split_mode() == UnanchoredPatternSplitMode::OpenMiddle) {
    GrammarExpr body_ref = add_string_pattern_body_expr_terminal(std::move(body));
    GrammarExpr middle =
        register_string_pattern_terminal("json_string_pattern_open_middle", seq({quote(), any_chars(), std::move(body_ref)}));
    return seq({std::move(middle), add_string_pattern_end_terminal(end_anchored)});
  }
  GrammarExpr chunk = add_string_pattern_prefix_chunk_terminal();
  GrammarExpr body_ref = add_string_pattern_body_expr_terminal(std::move(body));
  GrammarExpr middle = string_pattern_middle_terminal(std::move(body_ref));
  GrammarExpr end = add_string_pattern_end_terminal(end_anchored);
  return seq({quote(), GrammarExpr::quantified(std::move(chunk), Quantifier::zero_or_more()), std::move(middle),
              std::move(end)});
}

GrammarExpr Lowerer::lower_string_pattern_split_expr_from_expr_branches(std::vector<PatternBranchPart> branches) {
  std::vector<GrammarExpr> alts;
  alts.reserve(branches.size());
  for (PatternBranchPart& b : branches) {
    alts.push_back(lower_string_pattern_split_expr_from_body_expr(std::move(b.expr), b.start_anchored, b.end_anchored));
  }
  return choice(std::move(alts));
}

}  // namespace kestrix::json_schema
