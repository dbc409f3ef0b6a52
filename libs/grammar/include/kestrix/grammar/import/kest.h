// Reading KEST grammar text: the entry points.
//
// A KEST text may leave slots open: "extern token NAME;" (bound by the caller
// to exact token ids) and "extern grammar NAME;" (bound to a child grammar
// that is inlined, or left as a placeholder terminal for a child compiled on
// its own). Each entry point handles the slots as its caller needs and lowers
// the text to a NamedGrammar. Declarations inside sub-grammars are named by
// their qualified name, "outer::inner::NAME"; root declarations keep their
// plain name.
//
// Every failure is one message; messages name bindings and declarations in
// their debug-quoted form ("name").
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/base/result.h"
#include "kestrix/grammar/ast.h"
#include "kestrix/grammar/import/kest_lowering.h"
#include "kestrix/grammar/import/kest_parser.h"

namespace kestrix::grammar::kest {

// Inline sub-grammars nest at most this deep below the root (depth 0).
inline constexpr std::size_t kMaxInlineSubgrammarDepth = 64;

// Exact token ids for one "extern token" (by qualified name).
struct ExactTokenBinding {
  std::string name;
  std::vector<std::uint32_t> token_ids;
};

// A child grammar for one "extern grammar" (by qualified name).
struct NamedSubgrammarBinding {
  std::string name;
  NamedGrammar grammar;
};

struct KestExternalDeclarations {
  std::vector<std::string> external_terminals;
  std::vector<std::string> external_subgrammars;
  friend bool operator==(const KestExternalDeclarations&, const KestExternalDeclarations&) = default;
};

// A text without open slots ("extern token" fails for want of a binding).
base::Result<NamedGrammar> from_kest(std::string_view text);
// Extern tokens bound to exact ids; extern grammars are refused.
base::Result<NamedGrammar> from_kest_with_external_terminals(std::string_view text,
                                                             const std::vector<ExactTokenBinding>& bindings);
// Every extern grammar inlined from a bound child grammar; extern tokens bound.
base::Result<NamedGrammar> from_kest_with_named_subgrammars_and_external_terminals(
    std::string_view text, const std::vector<NamedSubgrammarBinding>& subgrammars,
    const std::vector<ExactTokenBinding>& bindings);
// Extern grammars left as placeholder terminals with token ids chosen from
// `first_candidate` upward, clear of `reserved` and of every id the text uses.
base::Result<KestWithExternalSubgrammars> from_kest_with_bindings_and_external_subgrammars(
    std::string_view text, std::uint32_t first_candidate, std::span<const std::uint32_t> reserved,
    const std::vector<ExactTokenBinding>& bindings);
// The qualified names of the open slots, after checking every scope's names.
base::Result<KestExternalDeclarations> external_declarations(std::string_view text);
// The ids of the "@token(N)" atoms the text uses, ascending and distinct.
base::Result<std::vector<std::uint32_t>> special_token_ids(std::string_view text);

// ----- steps -----

base::Result<void> bind_external_terminals(ParsedKestScope& root, const std::vector<ExactTokenBinding>& bindings);
base::Result<void> bind_inline_subgrammars(ParsedKestScope& scope, const std::string& prefix,
                                           const std::map<std::string, const NamedGrammar*>& bindings,
                                           std::set<std::string>& used, std::size_t depth);
// The smallest id at or above `candidate` that is not reserved.
base::Result<std::uint32_t> next_free_token_id(const std::set<std::uint32_t>& reserved, std::uint32_t candidate);
bool contains_external_subgrammar(const ParsedSubgrammar& sub);
std::vector<std::string> collect_external_terminal_names(const ParsedKestScope& scope, const std::string& prefix);
std::vector<std::string> collect_external_subgrammar_names(const ParsedKestScope& scope, const std::string& prefix);
void collect_scope_special_token_ids(const ParsedKestScope& scope, std::set<std::uint32_t>& ids);
void collect_expr_special_token_ids(const GrammarExpr& e, std::set<std::uint32_t>& ids);
base::Result<void> validate_scope_for_v1_format(const ParsedKestScope& scope, const std::string& path);

}  // namespace kestrix::grammar::kest
