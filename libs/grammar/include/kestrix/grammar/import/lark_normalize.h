// Normalisation of an assembled Lark grammar, and the Lark entry point.
//
// Lark grammars may define terminals through other terminals, reference names
// they never define, and start with a terminal. normalize_lark_named checks
// every reference, refuses cycles among terminal definitions, wraps a
// terminal start symbol in a terminal rule "start", compiles large webs of
// terminals reached from one root into one lexer automaton, marks terminals
// that only other terminals use as internal, and drops terminals nothing
// needs.
//
// The terminal graph: a terminal T has an edge to a terminal U when T's body
// references U. A root is a terminal the grammar needs directly: a terminal
// start symbol, the ignore terminal, a key of terminal_lexer_partitions, and
// every terminal a nonterminal rule references.
//
// Settings: KESTRIX_ENABLE_RIGHT_LINEAR_COMPRESSION (on when unset; off for
// "", "0", "no", "off", "false" after trimming, any case) decides whether
// parse_lark_to_named compresses the grammar; KESTRIX_PROFILE_COMPILE or
// KESTRIX_PROFILE_COMPILE_SUMMARY (presence) print one line
// "[kestrix/profile][lark_terminal_graph] roots={} compiled={} dfa_states={}"
// when some root was compiled. Both are read on every call.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kestrix/base/result.h"
#include "kestrix/grammar/ast.h"

namespace kestrix::grammar::lark {

// A root reaching at most this many terminals (itself included) keeps its
// body; larger webs are offered to the right-linear compression.
inline constexpr std::size_t kMaxUncompiledTerminalWeb = 31;
// The compression must find at least this many composite terminals.
inline constexpr std::size_t kLeastCompositeTerminals = 32;

// Borrows from the grammar it was built over.
struct LarkTerminalGraphIndex {
  // For a name defined twice the later rule wins.
  std::map<std::string_view, const NamedRule*> terminal_rules;
  // The distinct terminal names each terminal's body references, ascending;
  // every terminal has an entry.
  std::map<std::string_view, std::vector<std::string_view>> terminal_refs;

  static LarkTerminalGraphIndex build(const NamedGrammar& grammar);
};

// The names referenced in `e`, borrowed from it, in visit order with
// repeats. The walk uses an explicit stack and visits the members of a
// sequence or choice from the last to the first.
std::vector<std::string_view> lark_ref_names(const GrammarExpr& e);

// The terminals reachable from `root` along terminal_refs, the root included.
std::set<std::string> reachable_lark_terminal_rules(const LarkTerminalGraphIndex& index, std::string_view root);

// Compiles large terminal webs, marks internal terminals and drops unused ones.
base::Result<void> compress_lark_terminal_graphs(NamedGrammar& grammar);

base::Result<NamedGrammar> normalize_lark_named(NamedGrammar grammar);

// The entry point: read, normalise, then (unless switched off) the
// right-linear compression of the whole grammar.
base::Result<NamedGrammar> parse_lark_to_named(std::string_view text);

}  // namespace kestrix::grammar::lark
