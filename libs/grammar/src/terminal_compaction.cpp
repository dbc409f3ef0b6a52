// Terminal compaction: drops the terminals nothing refers to, merges
// identical ones and renumbers the survivors densely.
//
// Applies to every prepared grammar as its last step. Cost: one pass over the
// references, one over the terminals with a hash per terminal, and a rewrite
// of every reference only when something changes; the fast exit copies no
// terminal.
//
// Tricky: terminals are found by id, not position (a grammar read from JSON
// may number them in any order), so the old-to-new mapping is keyed by old
// id. Identity includes the ignore-terminal role, the lexer partition and the
// isolation class: merging across any of them would change what the lexer
// does, so such terminals stay apart and the partition checks below guard an
// invariant rather than input.
#include <algorithm>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "kestrix/base/guards.h"
#include "kestrix/base/hash.h"
#include "kestrix/base/text.h"
#include "kestrix/grammar/terminal_passes.h"

namespace kestrix::grammar {
namespace {

struct IdentityKey {
  const Terminal* terminal = nullptr;
  bool is_ignore = false;
  const std::string* partition = nullptr;
  std::optional<std::uint32_t> isolation_class;
};

std::uint64_t hash_bytes(std::string_view s) {
  return base::WordHasher()
      .add_bytes(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()))
      .finish();
}

std::uint64_t hash_key(const IdentityKey& k) {
  base::WordHasher h;
  const Terminal& t = *k.terminal;
  h.add(static_cast<std::uint64_t>(t.kind()));
  if (const auto* l = t.as<term::Literal>()) h.add(hash_bytes(l->bytes));
  if (const auto* p = t.as<term::Pattern>()) h.add(hash_bytes(p->pattern)).add(p->utf8);
  if (const auto* e = t.as<term::Expr>()) h.add(e->expr.hash());
  if (const auto* s = t.as<term::SpecialToken>()) h.add(s->token_id);
  h.add(k.is_ignore);
  h.add(k.partition != nullptr);
  if (k.partition) h.add(hash_bytes(*k.partition));
  h.add(k.isolation_class.has_value()).add(k.isolation_class.value_or(0));
  return h.finish();
}

bool same_content(const Terminal& a, const Terminal& b) {
  if (a.kind() != b.kind()) return false;
  if (const auto* l = a.as<term::Literal>()) return l->bytes == b.as<term::Literal>()->bytes;
  if (const auto* p = a.as<term::Pattern>()) {
    const auto* q = b.as<term::Pattern>();
    return p->pattern == q->pattern && p->utf8 == q->utf8;
  }
  if (const auto* e = a.as<term::Expr>()) return e->expr == b.as<term::Expr>()->expr;
  return a.as<term::SpecialToken>()->token_id == b.as<term::SpecialToken>()->token_id;
}

bool same_key(const IdentityKey& a, const IdentityKey& b) {
  if (a.is_ignore != b.is_ignore || a.isolation_class != b.isolation_class) return false;
  if ((a.partition == nullptr) != (b.partition == nullptr)) return false;
  if (a.partition && *a.partition != *b.partition) return false;
  return same_content(*a.terminal, *b.terminal);
}

// Keys confirmed by equality on every hash hit.
class KeyMap {
 public:
  // The id recorded for an equal key, or nullopt.
  std::optional<std::uint32_t> find(const IdentityKey& k, std::uint64_t h) const {
    auto it = buckets_.find(h);
    if (it == buckets_.end()) return std::nullopt;
    for (const auto& [key, id] : it->second)
      if (same_key(key, k)) return id;
    return std::nullopt;
  }
  void insert(const IdentityKey& k, std::uint64_t h, std::uint32_t id) { buckets_[h].push_back({k, id}); }

 private:
  std::unordered_map<std::uint64_t, std::vector<std::pair<IdentityKey, std::uint32_t>>> buckets_;
};

template <class V>
std::map<std::uint32_t, V> remap_ids(const std::map<std::uint32_t, V>& in,
                                     const std::map<std::uint32_t, std::uint32_t>& new_id) {
  std::map<std::uint32_t, V> out;
  for (const auto& [old, value] : in)
    if (auto it = new_id.find(old); it != new_id.end()) out[it->second] = value;
  return out;
}

}  // namespace

bool compact_unused_terminals(GrammarDef& g) {
  const std::size_t n = g.terminals.size();
  // Old id -> position of the first terminal carrying it.
  std::unordered_map<std::uint32_t, std::size_t> position_of;
  position_of.reserve(n);
  for (std::size_t p = 0; p < n; ++p) position_of.emplace(g.terminals[p].id(), p);

  std::vector<char> used(n, 0);
  auto mark = [&](std::uint32_t id, const char* message) {
    auto it = position_of.find(id);
    if (it == position_of.end()) base::fail_internal_invariant(fmt::format(fmt::runtime(message), id));
    used[it->second] = 1;
  };
  for (const auto& r : g.rules)
    for (const auto& s : r.rhs)
      if (s.is_terminal()) mark(s.id, "terminal id {} referenced by a rule but missing from grammar.terminals");
  if (g.ignore_terminal) mark(*g.ignore_terminal, "ignore terminal id {} missing from grammar.terminals");
  if (g.direct_regular_automaton)
    for (const auto& st : g.direct_regular_automaton->states)
      for (const auto& [id, targets] : st.transitions) mark(id, "direct regular terminal id {} missing from grammar.terminals");

  auto key_of = [&](std::size_t p) {
    const Terminal& t = g.terminals[p];
    IdentityKey k;
    k.terminal = &t;
    k.is_ignore = g.ignore_terminal && *g.ignore_terminal == t.id();
    if (auto it = g.lexer_partitions.find(t.id()); it != g.lexer_partitions.end()) k.partition = &it->second;
    if (auto it = g.residual_isolation_classes.find(t.id()); it != g.residual_isolation_classes.end())
      k.isolation_class = it->second;
    return k;
  };

  bool already_compact = true;
  for (std::size_t p = 0; p < n && already_compact; ++p)
    already_compact = used[p] && g.terminals[p].id() == p;
  if (already_compact) {
    KeyMap keys;
    bool repeated = false;
    for (std::size_t p = 0; p < n && !repeated; ++p) {
      const IdentityKey k = key_of(p);
      const std::uint64_t h = hash_key(k);
      repeated = keys.find(k, h).has_value();
      keys.insert(k, h, static_cast<std::uint32_t>(p));
    }
    if (!repeated) return false;
  }

  KeyMap keys;
  std::map<std::uint32_t, std::uint32_t> new_id;  // old id -> new id
  std::vector<Terminal> terminals;
  for (std::size_t p = 0; p < n; ++p) {
    if (!used[p]) continue;
    const IdentityKey k = key_of(p);
    const std::uint64_t h = hash_key(k);
    const std::uint32_t old = g.terminals[p].id();
    if (auto id = keys.find(k, h)) {
      new_id[old] = *id;
      continue;
    }
    const auto id = static_cast<std::uint32_t>(terminals.size());
    keys.insert(k, h, id);
    new_id[old] = id;
    terminals.push_back(g.terminals[p]);
    terminals.back().set_id(id);
  }

  auto lookup = [&](std::uint32_t old, const char* message) {
    auto it = new_id.find(old);
    if (it == new_id.end()) base::fail_internal_invariant(message);
    return it->second;
  };
  for (auto& r : g.rules)
    for (auto& s : r.rhs)
      if (s.is_terminal()) s.id = lookup(s.id, "used terminal must have been assigned a compacted id");
  if (g.direct_regular_automaton) {
    for (auto& st : g.direct_regular_automaton->states) {
      std::map<std::uint32_t, std::vector<std::uint32_t>> rebuilt;
      for (auto& [old, targets] : st.transitions) {
        auto& into = rebuilt[lookup(old, "direct regular terminal must have been assigned a compacted id")];
        into.insert(into.end(), targets.begin(), targets.end());
      }
      for (auto& [id, targets] : rebuilt) {
        if (targets.size() < 2) continue;
        std::sort(targets.begin(), targets.end());
        targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
      }
      st.transitions = std::move(rebuilt);
    }
  }
  // Map entries of unused terminals (and of ids no terminal carries) vanish:
  // new_id holds the used terminals only.
  g.terminals = std::move(terminals);
  if (g.ignore_terminal) g.ignore_terminal = new_id.at(*g.ignore_terminal);
  g.terminal_names = remap_ids(g.terminal_names, new_id);

  std::map<std::uint32_t, std::string> partitions;
  for (const auto& [old, name] : g.lexer_partitions) {
    auto it = new_id.find(old);
    if (it == new_id.end()) continue;
    auto [slot, inserted] = partitions.emplace(it->second, name);
    if (!inserted && slot->second != name)
      base::fail_internal_invariant(fmt::format("terminal compaction merged terminals from distinct lexer partitions {} and {}",
                             base::quote_debug(slot->second), base::quote_debug(name)));
  }
  g.lexer_partitions = std::move(partitions);

  std::map<std::uint32_t, std::uint32_t> classes;
  for (const auto& [old, cls] : g.residual_isolation_classes) {
    auto it = new_id.find(old);
    if (it == new_id.end()) continue;
    auto [slot, inserted] = classes.emplace(it->second, cls);
    if (!inserted && slot->second != cls)
      base::fail_internal_invariant(fmt::format("terminal compaction merged distinct residual isolation classes {} and {}",
                             slot->second, cls));
  }
  g.residual_isolation_classes = std::move(classes);
  return true;
}

}  // namespace kestrix::grammar
