// The result-cache key of a constraint state.
//
// What it computes: for every entry of the state's map, a lexer key (the
// tokenizer state, or a coarser class proven to give the same mask) and
// every parser stack of the entry's GSS with its disallowed terminals; the
// stacks sorted per entry and the entries sorted and de-duplicated, then one
// Fx hash over the whole. Equal states give equal keys whatever order their
// GSS yields stacks in; map entries that differ only in lexer state but share
// a class collapse into one.
//
// When it applies: before a whole-mask walk (lookup, then store) and for the
// commit engine's "is this state's mask cached" question.
//
// Cost: linear in the stacks summarised, bounded by a depth limit (256) and a
// stack budget (4096 over all entries); past either the state gets no key and
// is simply not cached. The scratch keeps the common handful inline.
//
// Tricky: the lexer classes must be exact. The observation class is used
// only when no stack carries disallowed terminals and the parser admits
// exactly one terminal, since only then does the mask depend on nothing but
// how that terminal can be observed from the state. The ignore terminal
// breaks that argument (it can be read without the parser), so a state that
// can still match it keeps the projection key.
#include "runtime/dynamic_mask/cache_key.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "kestrix/base/hash.h"
#include "kestrix/glr/ds/leveled_gss/walks.h"
#include "runtime/commit/admission.h"
#include "runtime/constraint/dynamic_mask_artifacts.h"
#include "runtime/dynamic_mask/entry.h"
#include "runtime/dynamic_mask/lexer_services.h"
#include "runtime/dynamic_mask/switches.h"

namespace kestrix::runtime::dynamic_mask {

namespace {

using glr::accumulator::TerminalsDisallowed;
using Key = DynamicMaskLexerStateKey;

std::uint32_t tag_of(const Key& k) { return static_cast<std::uint32_t>(k.value.index()); }

// (first u32, second u32, initial) of a key; unused words are 0.
struct KeyWords {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  bool initial = false;
};

KeyWords words_of(const Key& k) {
  return std::visit(
      [](const auto& v) -> KeyWords {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Key::Exact> || std::is_same_v<V, Key::RecursiveExact>) {
          return {v.state, 0, false};
        } else if constexpr (std::is_same_v<V, Key::MaskProjection>) {
          return {v.state, 0, v.initial};
        } else if constexpr (std::is_same_v<V, Key::TerminalObservation>) {
          return {v.terminal, v.class_id, v.initial};
        } else {
          return {v.runtime, v.state, v.initial};
        }
      },
      k.value);
}

std::strong_ordering cmp_values(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

std::span<const std::uint32_t> path_values(const DynamicMaskLookupScratch& s, const TransientPath& p) {
  return std::span<const std::uint32_t>(s.values.data() + p.values_start, p.values_end - p.values_start);
}

std::strong_ordering cmp_paths(const DynamicMaskLookupScratch& s, const TransientPath& a, const TransientPath& b) {
  if (auto c = cmp_values(path_values(s, a), path_values(s, b)); c != 0) return c;
  return cmp_terminals_disallowed(a.acc, b.acc);
}

// The accumulator's groups as (state, ascending terminals), ascending by state.
std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> groups_of(const TerminalsDisallowed& acc) {
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> out;
  acc.for_each_group([&](std::uint32_t s, const glr::accumulator::TerminalSetRef& ts) { out.emplace_back(s, ts.terminals()); });
  return out;
}

// Fx hash over words; a list is its length, then its bytes as little-endian
// 8-byte words with at most one 4-, 2- and 1-byte tail.
class KeyHasher {
 public:
  void word(std::uint64_t w) { h_.add(w); }
  void list(std::span<const std::uint32_t> xs) {
    word(xs.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(xs.data());
    const std::size_t n = xs.size() * sizeof(std::uint32_t);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) word(load(bytes + i, 8));
    for (std::size_t width : {4u, 2u, 1u}) {
      if (i + width <= n) {
        word(load(bytes + i, width));
        i += width;
      }
    }
  }
  std::uint64_t finish() const { return h_.finish(); }

 private:
  static std::uint64_t load(const std::uint8_t* p, std::size_t width) {
    std::uint64_t w = 0;
    for (std::size_t k = 0; k < width; ++k) w |= std::uint64_t{p[k]} << (8 * k);
    return w;
  }
  base::WordHasher h_;
};

std::optional<std::uint32_t> terminal_count(const Constraint& c) {
  // The template parser backend is a later stage; the retained table (or its
  // access stop) is the terminal count here.
  return c.lr_table().num_terminals;
}

// The lexer key of one map entry.
Key lexer_key_for(const ConstraintState& state, const DynamicMaskVocab& vocab, std::uint32_t ts, const Gss& gss,
                  bool all_empty, bool dense_key_on, std::uint32_t horizon, bool observation_on) {
  const Constraint& c = state.constraint();
  const lexer::Tokenizer& tok = *c.tokenizer;
  const bool initial = ts == 0;
  if (dense_key_on) {
    if (auto coord = virtual_residual_direct_coordinate(tok, ts)) {
      if (auto dense = virtual_residual_direct_coordinate_finite_mask_dense_key(tok, *coord, horizon)) {
        return Key{Key::VirtualDenseProjection{dense->first, dense->second, initial}};
      }
    }
  }
  const auto projection = [&]() -> Key {
    if (!vocab.mask_tokenizer) return Key{Key::Exact{ts}};
    std::uint32_t m = vocab.mask_projection_state(ts);
    if (vocab.mask_projection_to_determinized && m < vocab.mask_projection_to_determinized->size()) {
      m = (*vocab.mask_projection_to_determinized)[m];
    }
    return Key{Key::MaskProjection{m, initial}};
  };
  if (!observation_on || !all_empty) return projection();
  if (c.ignore_terminal && ts < tok.num_states()) {
    const std::uint32_t ig = *c.ignore_terminal;
    if (tok.matched_terminal_bitset(ts).contains(ig) || tok.possible_future_terminals(ts).contains(ig)) {
      return projection();
    }
  }
  std::optional<ds::BitSet> admitted = c.direct_regular_admissible_terminals(gss);
  if (!admitted) {
    const auto n = terminal_count(c);
    admitted = commit::exact_admitted_terminals_for_candidates(c, gss, ds::BitSet::all(n.value_or(0)));
  }
  if (admitted->count_ones() != 1) return projection();
  std::uint32_t t = 0;
  for (auto x : admitted->iter()) t = static_cast<std::uint32_t>(x);
  const auto& rows = *vocab.terminal_observation_classes;
  auto it = std::lower_bound(rows.begin(), rows.end(), t, [](const auto& row, std::uint32_t v) { return row.first < v; });
  if (it == rows.end() || it->first != t || !it->second || ts >= it->second->size()) return projection();
  const std::uint32_t cls = (*it->second)[ts];
  if (cls == 0) return projection();
  return Key{Key::TerminalObservation{t, cls, initial}};
}

}  // namespace

std::strong_ordering cmp_terminals_disallowed(const TerminalsDisallowed& a, const TerminalsDisallowed& b) {
  if (a.is_empty() && b.is_empty()) return std::strong_ordering::equal;
  const auto ga = groups_of(a);
  const auto gb = groups_of(b);
  for (std::size_t i = 0;; ++i) {
    if (i == ga.size() || i == gb.size()) return ga.size() - i <=> gb.size() - i;
    if (ga[i].first != gb[i].first) return ga[i].first <=> gb[i].first;
    if (auto c = cmp_values(ga[i].second, gb[i].second); c != 0) return c;
  }
}

std::strong_ordering cmp_transient_entries(const TransientEntry& a, const TransientEntry& b,
                                           const DynamicMaskLookupScratch& scratch) {
  if (auto c = tag_of(a.key) <=> tag_of(b.key); c != 0) return c;
  const KeyWords wa = words_of(a.key);
  const KeyWords wb = words_of(b.key);
  if (auto c = wa.first <=> wb.first; c != 0) return c;
  const std::uint32_t tag = tag_of(a.key);
  if (tag >= 3) {
    if (auto c = wa.second <=> wb.second; c != 0) return c;
  }
  if (tag >= 2) {
    if (auto c = wa.initial <=> wb.initial; c != 0) return c;
  }
  const std::uint32_t na = a.paths_end - a.paths_start;
  const std::uint32_t nb = b.paths_end - b.paths_start;
  for (std::uint32_t i = 0; i < na && i < nb; ++i) {
    if (auto c = cmp_paths(scratch, scratch.paths[a.paths_start + i], scratch.paths[b.paths_start + i]); c != 0) {
      return c;
    }
  }
  return na <=> nb;
}

std::optional<DynamicMaskLookupQuery> dynamic_mask_lookup_query_for_vocab(const ConstraintState& state,
                                                                          const DynamicMaskVocab& vocab) {
  const Constraint& c = state.constraint();
  const bool recursive = uses_recursive_provider_coordinates(c);
  bool dense_key_on = false;
  std::uint32_t horizon = 0;
  bool observation_on = false;
  if (!recursive) {
    dense_key_on = switches::virtual_dense_cache_key();
    if (dense_key_on && vocab.trie && !vocab.trie->nodes.empty()) horizon = vocab.trie->nodes[0].subtree_max_byte_len;
    // This build's tokenizers carry no virtual runtimes.
    observation_on = !switches::disable_dynamic_terminal_observation_cache() && vocab.terminal_observation_classes &&
                     !vocab.terminal_observation_classes->empty() && !c.static_dynamic_overlay;
  }

  DynamicMaskLookupQuery query;
  DynamicMaskLookupScratch& s = query.second;
  std::size_t budget = kCacheKeyPathBudget;
  for (const auto& [ts, gss] : state.parser_states) {
    if (gss.max_depth() > kCacheKeyMaxDepth) return std::nullopt;
    const auto paths_start = static_cast<std::uint32_t>(s.paths.size());
    bool all_empty = true;
    std::size_t count = 0;
    const bool complete = glr::ds::leveled_gss::for_each_stack_top_first_bounded(
        gss, budget, [&](const auto& top_first, const TerminalsDisallowed& acc) {
          ++count;
          const auto start = static_cast<std::uint32_t>(s.values.size());
          for (std::uint32_t v : top_first) s.values.push_back(v);
          s.paths.push_back(TransientPath{acc, start, static_cast<std::uint32_t>(s.values.size())});
          all_empty = all_empty && acc.is_empty();
        });
    if (!complete || count > budget) return std::nullopt;
    budget -= count;
    const auto paths_end = static_cast<std::uint32_t>(s.paths.size());
    if (paths_end - paths_start >= 2) {
      std::sort(s.paths.begin() + paths_start, s.paths.begin() + paths_end,
                [&](const TransientPath& a, const TransientPath& b) { return cmp_paths(s, a, b) < 0; });
    }
    Key key = recursive ? Key{Key::RecursiveExact{ts}}
                        : lexer_key_for(state, vocab, ts, gss, all_empty, dense_key_on, horizon, observation_on);
    s.entries.push_back(TransientEntry{std::move(key), paths_start, paths_end});
  }
  if (s.entries.size() >= 2) {
    std::stable_sort(s.entries.begin(), s.entries.end(),
                     [&](const TransientEntry& a, const TransientEntry& b) { return cmp_transient_entries(a, b, s) < 0; });
    auto out = s.entries.begin() + 1;
    for (auto it = s.entries.begin() + 1; it != s.entries.end(); ++it) {
      if (cmp_transient_entries(*it, *(out - 1), s) != 0) *out++ = std::move(*it);
    }
    s.entries.erase(out, s.entries.end());
  }

  KeyHasher h;
  h.word(s.entries.size());
  for (const TransientEntry& e : s.entries) {
    const std::uint32_t tag = tag_of(e.key);
    const KeyWords w = words_of(e.key);
    h.word(tag);
    h.word(w.first);
    if (tag >= 3) h.word(w.second);
    if (tag >= 2) h.word(w.initial ? 1 : 0);
    h.word(e.paths_end - e.paths_start);
    for (std::uint32_t p = e.paths_start; p < e.paths_end; ++p) {
      const TransientPath& path = s.paths[p];
      h.list(path_values(s, path));
      h.word(path.acc.len());
      path.acc.for_each_group([&](std::uint32_t st, const glr::accumulator::TerminalSetRef& ts) {
        h.word(st);
        h.list(ts.terminals());
      });
    }
  }
  query.first = h.finish();
  return query;
}

bool DynamicMaskLookupScratch::matches_state(const OwnedStateKey& stored) const {
  if (stored.size() != entries.size()) return false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TransientEntry& e = entries[i];
    const auto& [key, owned_paths] = stored[i];
    if (tag_of(e.key) != tag_of(key)) return false;
    const KeyWords a = words_of(e.key);
    const KeyWords b = words_of(key);
    const std::uint32_t tag = tag_of(key);
    if (a.first != b.first) return false;
    if (tag >= 3 && a.second != b.second) return false;
    if (tag >= 2 && a.initial != b.initial) return false;
    if (owned_paths.size() != e.paths_end - e.paths_start) return false;
    for (std::size_t p = 0; p < owned_paths.size(); ++p) {
      const TransientPath& path = paths[e.paths_start + p];
      const auto& [values, groups] = owned_paths[p];
      const auto mine = path_values(*this, path);
      if (!std::equal(mine.begin(), mine.end(), values.begin(), values.end())) return false;
      if (path.acc.len() != groups.size()) return false;
      std::size_t g = 0;
      bool same = true;
      path.acc.for_each_group([&](std::uint32_t st, const glr::accumulator::TerminalSetRef& ts) {
        if (!same) return;
        const auto terms = ts.terminals();
        same = groups[g].first == st && groups[g].second == terms;
        ++g;
      });
      if (!same) return false;
    }
  }
  return true;
}

OwnedStateKey DynamicMaskLookupScratch::to_owned_state_key() const {
  OwnedStateKey out;
  out.reserve(entries.size());
  for (const TransientEntry& e : entries) {
    DynamicMaskParserKey owned;
    for (std::uint32_t p = e.paths_start; p < e.paths_end; ++p) {
      const TransientPath& path = paths[p];
      const auto v = path_values(*this, path);
      owned.emplace_back(std::vector<std::uint32_t>(v.begin(), v.end()), groups_of(path.acc));
    }
    out.emplace_back(e.key, std::move(owned));
  }
  return out;
}

bool dynamic_mask_state_has_cached_result(const ConstraintState& state) {
  if (!dynamic_mask_cache_enabled()) return false;
  const auto vocab = dynamic_mask_vocab_for_runtime(state.constraint());
  auto query = dynamic_mask_lookup_query_for_vocab(state, *vocab);
  if (!query) return false;
  const DynamicMaskLookupScratch& scratch = query->second;
  return vocab->has_cached_mask_with_predicate(
      query->first, [&](const DynamicMaskStateKey& stored) { return scratch.matches_state(stored); });
}

}  // namespace kestrix::runtime::dynamic_mask
