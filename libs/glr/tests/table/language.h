// Brute-force language of a flat grammar up to a length: the strings of
// terminals (at most max_len long) each nonterminal derives, by a fixed
// point over sets of strings. For tests only.
#pragma once

#include <set>
#include <vector>

#include "kestrix/grammar/flat.h"

namespace kestrix::glr::testing {

using Word = std::vector<std::uint32_t>;

inline std::vector<std::set<Word>> derive_up_to(const std::vector<grammar::Rule>& rules, std::size_t max_len) {
  std::uint32_t n = 0;
  for (const auto& r : rules) {
    n = std::max(n, r.lhs + 1);
    for (const auto& s : r.rhs)
      if (s.is_nonterminal()) n = std::max(n, s.id + 1);
  }
  std::vector<std::set<Word>> lang(n);
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& r : rules) {
      std::set<Word> partial{{}};
      for (const auto& s : r.rhs) {
        std::set<Word> grown;
        for (const Word& w : partial) {
          if (s.is_terminal()) {
            if (w.size() < max_len) {
              Word x = w;
              x.push_back(s.id);
              grown.insert(std::move(x));
            }
          } else {
            for (const Word& tail : lang[s.id]) {
              if (w.size() + tail.size() > max_len) continue;
              Word x = w;
              x.insert(x.end(), tail.begin(), tail.end());
              grown.insert(std::move(x));
            }
          }
        }
        partial = std::move(grown);
        if (partial.empty()) break;
      }
      for (const Word& w : partial) changed |= lang[r.lhs].insert(w).second;
    }
  }
  return lang;
}

// Every word over terminals 0..alphabet-1 of length 0..max_len.
inline std::vector<Word> all_words(std::uint32_t alphabet, std::size_t max_len) {
  std::vector<Word> out{{}};
  std::vector<Word> layer{{}};
  for (std::size_t len = 1; len <= max_len; ++len) {
    std::vector<Word> next;
    for (const Word& w : layer) {
      for (std::uint32_t t = 0; t < alphabet; ++t) {
        Word x = w;
        x.push_back(t);
        next.push_back(x);
      }
    }
    out.insert(out.end(), next.begin(), next.end());
    layer = std::move(next);
  }
  return out;
}

}  // namespace kestrix::glr::testing
