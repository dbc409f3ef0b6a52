// Warnings for grammar-level repetitions of single-byte terminals.
//
// A nonterminal that repeats (with *, + or a wide bounded repetition) a
// terminal matching single bytes but never runs of the same byte lets one
// vocabulary token cross many terminal boundaries, which makes the runtime
// walk many token-internal paths. The audit only reports such sites; it never
// changes the grammar and never fails.
//
// Each distinct terminal is examined once, and only when some site names it.
// The single-byte match bytes come from match-end probing when the
// expression's longest match is known and short (at most 256 * 16 probes of
// at most 16 bytes); otherwise from the terminal compiled alone into a lexer
// automaton, walked per byte with one mark array reused through a generation
// counter. A walk that enters a cycle without matching again decides that
// the byte never matches as a run.
#include <cstdio>

#include "kestrix/base/text.h"
#include "kestrix/json_schema/lowerer.h"
#include "kestrix/lexer/assembly/driver.h"

namespace kestrix::json_schema {

namespace {

constexpr std::size_t kProbeMaxLen = 16;

bool qualifies(const grammar::Quantifier& q) {
  using K = grammar::Quantifier::Kind;
  switch (q.kind) {
    case K::Optional:
      return false;
    case K::ZeroOrMore:
    case K::OneOrMore:
      return true;
    case K::Range:
      return !q.max || *q.max >= 10;
  }
  return false;
}

bool is_problematic(std::uint8_t b) {
  return b == 0x20 || b == 0x09 || b == 0x0D || b == 0x0A || (b >= 0x21 && b <= 0x2F) || (b >= 0x3A && b <= 0x40) ||
         (b >= 0x5B && b <= 0x60) || (b >= 0x7B && b <= 0x7E);
}

bool is_alphanumeric(std::uint8_t b) {
  return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}

// Probing; nullopt when some probe cannot decide.
std::optional<std::vector<std::uint8_t>> probe_single_bytes(const lexer::Expr& e, std::size_t max_len) {
  std::vector<std::uint8_t> out;
  std::string text;
  for (unsigned b = 0; b < 256; ++b) {
    text.assign(1, static_cast<char>(b));
    auto ends = expr_match_ends_small(e, text, 0);
    if (!ends) return std::nullopt;
    if (std::find(ends->begin(), ends->end(), std::size_t{1}) == ends->end()) continue;
    bool single = true;
    for (std::size_t j = 2; j <= max_len && single; ++j) {
      text.assign(j, static_cast<char>(b));
      auto run = expr_match_ends_small(e, text, 0);
      if (!run) return std::nullopt;
      if (std::find(run->begin(), run->end(), j) != run->end()) single = false;
    }
    if (single) out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

std::vector<std::uint8_t> automaton_single_bytes(const lexer::Expr& e) {
  const lexer::DFA dfa = lexer::build_regex({e}).dfa;
  std::vector<std::uint8_t> out;
  if (dfa.num_states() == 0) return out;
  auto matches = [&](std::uint32_t s) { return s < dfa.num_states() && dfa.state(s).finalizers.contains(0); };
  std::vector<std::uint32_t> mark(dfa.num_states(), 0);
  std::uint32_t generation = 0;
  for (unsigned b = 0; b < 256; ++b) {
    const auto byte = static_cast<std::uint8_t>(b);
    auto first = dfa.step(0, byte);
    if (!first || !matches(*first)) continue;
    if (++generation == 0) {
      std::fill(mark.begin(), mark.end(), 0);
      generation = 1;
    }
    std::uint32_t s = *first;
    for (;;) {
      // A state outside the automaton ends the walk without a verdict.
      if (s >= mark.size()) break;
      mark[s] = generation;
      auto t = dfa.step(s, byte);
      if (!t) {
        out.push_back(byte);
        break;
      }
      if (matches(*t)) break;
      if (*t < mark.size() && mark[*t] == generation) {
        out.push_back(byte);
        break;
      }
      s = *t;
    }
  }
  return out;
}

std::vector<std::uint8_t> single_byte_match_bytes(const lexer::Expr& e) {
  if (expr_min_byte_len(e) != 1) return {};
  if (auto max_len = expr_max_byte_len(e); max_len && *max_len <= kProbeMaxLen) {
    if (auto probed = probe_single_bytes(e, *max_len)) return std::move(*probed);
  }
  return automaton_single_bytes(e);
}

std::string quantifier_text(const grammar::Quantifier& q) {
  using K = grammar::Quantifier::Kind;
  switch (q.kind) {
    case K::Optional:
      return "?";
    case K::ZeroOrMore:
      return "*";
    case K::OneOrMore:
      return "+";
    case K::Range:
      return q.max ? fmt::format("{{{},{}}}", q.min, *q.max) : fmt::format("{{{},}}", q.min);
  }
  return "?";
}

// Quoted as the warning line wants: backslash before backslash and double
// quote; tab, CR, LF as \t \r \n; other controls as \u{hex}.
std::string quote_warning(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\\' || ch == '"') {
      out += '\\';
      out += ch;
    } else if (ch == '\t') {
      out += "\\t";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace

void collect_repeated_terminal_sites(const std::string& nonterminal, const GrammarExpr& body,
                                     const std::set<std::string>& public_terminals,
                                     std::vector<RepeatedTerminalSite>& sites) {
  // Explicit stack, children pushed in reverse, so sites come out in the
  // depth-first order of the body and deep bodies cannot exhaust the stack.
  std::vector<const GrammarExpr*> stack{&body};
  while (!stack.empty()) {
    const GrammarExpr* e = stack.back();
    stack.pop_back();
    if (const auto* q = e->as<grammar::gx::Quantified>()) {
      if (qualifies(q->quantifier)) {
        if (auto name = direct_terminal_ref(*q->item, public_terminals)) {
          sites.push_back({q->quantifier, nonterminal, std::string(*name)});
        }
      }
    } else if (const auto* sep = e->as<grammar::gx::SeparatedSequence>()) {
      // The separator first, then each element with its own site check (an
      // element's quantifier lives outside any Quantified node). Handled in
      // full when popped, which keeps the depth-first order of sites.
      collect_repeated_terminal_sites(nonterminal, *sep->separator, public_terminals, sites);
      for (const auto& item : sep->items) {
        if (item.quantifier && qualifies(*item.quantifier)) {
          if (auto name = direct_terminal_ref(item.expr, public_terminals)) {
            sites.push_back({*item.quantifier, nonterminal, std::string(*name)});
          }
        }
        collect_repeated_terminal_sites(nonterminal, item.expr, public_terminals, sites);
      }
      continue;
    }
    const std::size_t mark = stack.size();
    grammar::for_each_child(*e, [&](const GrammarExpr* child) { stack.push_back(child); });
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
  }
}

std::vector<RepeatedSingleByteTerminalHazard> find_repeated_single_byte_terminal_hazards(
    const grammar::NamedGrammar& grammar, const std::map<std::string, lexer::Expr>& resolved) {
  std::set<std::string> public_terminals;
  for (const auto& rule : grammar.rules) {
    if (rule.is_terminal && !rule.is_internal) public_terminals.insert(rule.name);
  }
  std::vector<RepeatedTerminalSite> sites;
  for (const auto& rule : grammar.rules) {
    if (!rule.is_terminal) collect_repeated_terminal_sites(rule.name, rule.expr, public_terminals, sites);
  }
  if (sites.empty()) return {};

  struct Profile {
    std::vector<std::uint8_t> alphanumeric;
    std::vector<std::uint8_t> problematic;
  };
  std::set<std::string> names;
  for (const auto& site : sites) names.insert(site.terminal);
  std::map<std::string, Profile> profiles;
  for (const auto& name : names) {
    auto expr = resolved.find(name);
    if (expr == resolved.end()) continue;
    Profile profile;
    for (std::uint8_t b : single_byte_match_bytes(expr->second)) {
      if (is_alphanumeric(b)) profile.alphanumeric.push_back(b);
      else if (is_problematic(b)) profile.problematic.push_back(b);
    }
    if (profile.alphanumeric.size() > 9 || !profile.problematic.empty()) profiles.emplace(name, std::move(profile));
  }
  std::vector<RepeatedSingleByteTerminalHazard> out;
  for (auto& site : sites) {
    auto profile = profiles.find(site.terminal);
    if (profile == profiles.end()) continue;
    out.push_back({site.repeat, site.nonterminal, site.terminal, profile->second.alphanumeric,
                   profile->second.problematic});
  }
  return out;
}

std::string format_warning_bytes(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    if (b == '\t') out += "\\t";
    else if (b == '\n') out += "\\n";
    else if (b == '\r') out += "\\r";
    else if (b < 0x20 || b > 0x7E) out += fmt::format("\\x{:02x}", b);
    else out += static_cast<char>(b);
  }
  return out;
}

std::string repeated_single_byte_warning_line(const RepeatedSingleByteTerminalHazard& hazard) {
  return fmt::format(
      "[kestrix/warn][json_schema_repeated_single_byte_terminal] nonterminal={} terminal={} repeat={} "
      "alphanumeric_single_byte_count={} alphanumeric_bytes={} problematic_bytes={} warning=\"repeating a "
      "single-byte-like terminal at grammar level can create pathological token-internal terminal paths; prefer a "
      "wider terminal or grammar-level chunking\"\n",
      quote_warning(hazard.nonterminal), quote_warning(hazard.terminal), quantifier_text(hazard.repeat),
      hazard.alphanumeric_bytes.size(), quote_warning(format_warning_bytes(hazard.alphanumeric_bytes)),
      quote_warning(format_warning_bytes(hazard.problematic_bytes)));
}

}  // namespace kestrix::json_schema
