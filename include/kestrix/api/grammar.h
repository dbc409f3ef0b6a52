// Grammar: one grammar source with the values bound to its open slots, and
// the public compile entry that turns it into a runnable Constraint.
//
// A Grammar is an immutable value. The source text is shared, never copied:
// Grammar::bind returns a new Grammar that points at the same text and owns a
// copy of the bindings map. Only KEST sources can declare open slots
// ("extern grammar NAME;", "extern token NAME;"), so only a KEST Grammar ever
// carries bindings.
//
// Errors are base::Error values. Compile errors keep their kind, and their
// display text reads "Grammar parse error: ..." or "Compilation error: ...".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "kestrix/api/options.h"
#include "kestrix/base/error.h"
#include "kestrix/grammar/ast.h"
#include "kestrix/import/front_door.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/vocab/vocab.h"

namespace kestrix {

enum class GrammarSourceKind : std::uint8_t { Ebnf = 0, Lark = 1, JsonSchema = 2, Kest = 3 };
std::string_view to_string(GrammarSourceKind kind);

class Grammar;

// What can be bound to an open slot: a child grammar (slot kind "grammar"),
// or one or several exact token ids of a vocabulary (slot kind "token").
class GrammarValue {
 public:
  GrammarValue(Grammar grammar);  // NOLINT(google-explicit-constructor): a value is any of the three
  GrammarValue(vocab::ExactToken token);  // NOLINT(google-explicit-constructor)
  GrammarValue(vocab::ExactTokens tokens);  // NOLINT(google-explicit-constructor)

  // "grammar" or "token", the word the binding messages use.
  std::string_view slot_kind() const;

  // The payload, or null when the value holds another variant.
  const Grammar* grammar() const;
  const vocab::ExactToken* exact_token() const;
  const vocab::ExactTokens* exact_tokens() const;

 private:
  // A Grammar contains GrammarValues, so the child is held by handle; it is
  // immutable, so sharing it is the same as copying it.
  std::variant<std::shared_ptr<const Grammar>, vocab::ExactToken, vocab::ExactTokens> value_;
};

class Grammar {
 public:
  Grammar(GrammarSourceKind kind, std::string source);
  Grammar(GrammarSourceKind kind, std::shared_ptr<const std::string> source);

  static Grammar ebnf(std::string source) { return Grammar(GrammarSourceKind::Ebnf, std::move(source)); }
  static Grammar lark(std::string source) { return Grammar(GrammarSourceKind::Lark, std::move(source)); }
  static Grammar json_schema(std::string source) { return Grammar(GrammarSourceKind::JsonSchema, std::move(source)); }
  static Grammar kest(std::string source) { return Grammar(GrammarSourceKind::Kest, std::move(source)); }

  GrammarSourceKind kind() const { return kind_; }
  std::string_view source() const { return *source_; }
  const std::shared_ptr<const std::string>& shared_source() const { return source_; }
  // Bound values, ordered by the bytes of the name.
  const std::map<std::string, GrammarValue>& bindings() const { return bindings_; }
  bool has_bindings() const { return !bindings_.empty(); }

  // A new Grammar with `name` bound to `value`; this one is unchanged.
  // Errors:
  //   Compilation "external bindings require a KEST parent grammar"
  //   GrammarParse with the KEST reader's message (the declarations cannot be read)
  //   Compilation "external {:?} has kind {}, not {}" (declared only under the other kind)
  //   Compilation "no external {} named {:?} is declared"
  //   Compilation "external {:?} was bound more than once"
  base::Fallible<Grammar> bind(std::string_view name, GrammarValue value) const;

  // Compiles the grammar for `vocab`. FAST_BUILD runs the dynamic engine on
  // one grammar merged from this source and every bound child; the other
  // optimizations end in Compilation "optimization {NAME} is not available
  // yet; use FAST_BUILD". Internal-invariant and resource-limit unwinds come
  // back as errors, and so does an invalid strict environment switch
  // (Compilation, with the switch's message unchanged).
  base::Fallible<runtime::Constraint> compile_with(const vocab::Vocab& vocab, BuildOptions options) const;

  // Re-reads this source and every bound child source into one named
  // grammar: bound children become named sub-grammars and bound exact tokens
  // external terminals. `nested` is true for children reached through a
  // binding (a nested JSON Schema is then also factored and prepared here).
  base::Fallible<grammar::NamedGrammar> resolve_dynamic_source(const vocab::Vocab& vocab, bool nested) const;

 private:
  GrammarSourceKind kind_;
  std::shared_ptr<const std::string> source_;
  std::map<std::string, GrammarValue> bindings_;
};

// The first candidate token id for the hidden placeholder terminal of an
// external sub-grammar; the import front door owns the rule (it is the first
// user), the public API names it here too.
using import::first_external_placeholder_token_id;

}  // namespace kestrix
