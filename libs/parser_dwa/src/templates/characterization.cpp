#include "kestrix/parser_dwa/templates/characterization.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace kestrix::parser_dwa::templates {

std::optional<StackMatcher> states_matcher(std::vector<std::uint32_t> states) {
  std::sort(states.begin(), states.end());
  states.erase(std::unique(states.begin(), states.end()), states.end());
  if (states.empty()) return std::nullopt;
  if (states.size() == 1) return StackMatcher{match::State{states[0]}};
  return StackMatcher{match::States{std::move(states)}};
}

bool matcher_accepts(const StackMatcher& m, std::uint32_t symbol) {
  if (std::holds_alternative<match::Any>(m)) return true;
  if (const auto* s = std::get_if<match::State>(&m)) return s->state == symbol;
  const auto& list = std::get<match::States>(m).states;
  return std::binary_search(list.begin(), list.end(), symbol);
}

namespace {

enum class Colour { OnPath, Done };

bool dfs_nonterminal_cycle(const std::map<std::uint32_t, std::set<std::uint32_t>>& graph, std::uint32_t a,
                           std::map<std::uint32_t, Colour>& colour, std::vector<std::uint32_t>& path,
                           std::vector<std::uint32_t>& cycle) {
  colour[a] = Colour::OnPath;
  path.push_back(a);
  if (auto it = graph.find(a); it != graph.end()) {
    for (std::uint32_t b : it->second) {
      auto c = colour.find(b);
      if (c == colour.end()) {
        if (dfs_nonterminal_cycle(graph, b, colour, path, cycle)) return true;
      } else if (c->second == Colour::OnPath) {
        auto first = std::find(path.begin(), path.end(), b);
        cycle.assign(first, path.end());
        cycle.push_back(b);
        return true;
      }
    }
  }
  path.pop_back();
  colour[a] = Colour::Done;
  return false;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> TerminalCharacterization::find_cycle() const {
  std::map<std::uint32_t, std::set<std::uint32_t>> graph;
  for (const NtRereduce& r : nt_rereduces) graph[r.source_nonterminal].insert(r.target_nonterminal);
  std::map<std::uint32_t, Colour> colour;
  std::vector<std::uint32_t> path;
  std::vector<std::uint32_t> cycle;
  for (const auto& [source, targets] : graph) {
    if (colour.contains(source)) continue;
    if (dfs_nonterminal_cycle(graph, source, colour, path, cycle)) return cycle;
  }
  return std::nullopt;
}

namespace {

std::string matcher_text(const StackMatcher& m) {
  if (std::holds_alternative<match::Any>(m)) return "*";
  if (const auto* s = std::get_if<match::State>(&m)) return std::to_string(s->state);
  return fmt::format("{{{}}}", fmt::join(std::get<match::States>(m).states, "|"));
}

std::string pop_text(const PopPattern& pop) {
  std::vector<std::string> parts;
  for (const auto& m : pop) parts.push_back(matcher_text(m));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

}  // namespace

std::string debug_string(const TerminalCharacterization& c) {
  std::vector<std::string> parts;
  for (const auto& e : c.escapes) parts.push_back(fmt::format("{{{}, {}}}", pop_text(e.pop), bracketed_list(e.pushes)));
  std::string out = fmt::format("escapes [{}]", fmt::join(parts, ", "));
  parts.clear();
  for (const auto& r : c.reduces) parts.push_back(fmt::format("{{{}, {}}}", pop_text(r.pop), r.nonterminal));
  out += fmt::format(" reduces [{}]", fmt::join(parts, ", "));
  parts.clear();
  for (const auto& e : c.nt_escapes) {
    parts.push_back(fmt::format("{{{}, {}, {}}}", e.source_nonterminal, pop_text(e.pop), bracketed_list(e.pushes)));
  }
  out += fmt::format(" nt_escapes [{}]", fmt::join(parts, ", "));
  parts.clear();
  for (const auto& r : c.nt_rereduces) {
    parts.push_back(fmt::format("{{{}, {}, {}}}", r.source_nonterminal, pop_text(r.pop), r.target_nonterminal));
  }
  out += fmt::format(" nt_rereduces [{}]", fmt::join(parts, ", "));
  out += fmt::format(" all_nts {}", bracketed_list({c.all_nts.begin(), c.all_nts.end()}));
  return out;
}

std::ostream& operator<<(std::ostream& out, const TerminalCharacterization& c) { return out << debug_string(c); }

std::string bracketed_list(const std::vector<std::uint32_t>& items) {
  return fmt::format("[{}]", fmt::join(items, ", "));
}

}  // namespace kestrix::parser_dwa::templates
