// Pair verification and row certification of the token-equivalence engine.
// Both recompute per-state observation words directly (the words the
// signatures fold), batch by batch, so they are independent of the trie
// walk, the factorisation and the signature folding they check.
#include "kestrix/terminal_dwa/equivalence_analysis/diagnostics.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "kestrix/base/env.h"
#include "kestrix/base/text.h"

namespace kestrix::terminal_dwa::equivalence {

namespace {
double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
bool flag_on(std::string_view name) {
  const auto raw = base::env_get(name);
  if (!raw) return false;
  const std::string t = base::ascii_lower(base::trim_unicode_whitespace(*raw));
  return !(t.empty() || t == "0" || t == "false");
}
}  // namespace

bool vocab_row_cert_diag_enabled() {
  static const bool on = base::env_once([] { return flag_on("KESTRIX_VOCAB_EQUIV_ROW_CERT_DIAG"); });
  return on;
}

bool vocab_verify_token_pair_from_final_classes_enabled() {
  return flag_on("KESTRIX_VOCAB_VERIFY_TOKEN_PAIR_FROM_FINAL_CLASSES");
}

std::string vocab_pair_verification_line(const Dfa& dfa, std::span<const std::string_view> strings, std::size_t left,
                                         std::size_t right, std::span<const std::size_t> states,
                                         std::span<const std::size_t> reported_states, std::size_t batch) {
  const std::size_t n = strings.size();
  if (left >= n || right >= n) {
    return fmt::format("[kestrix/profile][vocab_pair_verify] left={} right={} result=invalid states={} total_ms=0.000",
                       left, right, states.size());
  }
  const auto start = std::chrono::steady_clock::now();
  const std::size_t f = std::max<std::size_t>(batch, 1);
  std::vector<std::uint64_t> a, b;
  for (std::size_t p = 0; p < states.size(); p += f) {
    const auto part = states.subspan(p, std::min(f, states.size() - p));
    a.assign(part.size(), 0);
    b.assign(part.size(), 0);
    SignatureScratch sa, sb;
    compute_token_state_observation_words(dfa, bytes_of(strings[left]), part, sa, a);
    compute_token_state_observation_words(dfa, bytes_of(strings[right]), part, sb, b);
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (a[i] == b[i]) continue;
      if (p + i >= reported_states.size()) throw std::out_of_range("pair verification: witness outside the reported states");
      return fmt::format("[kestrix/profile][vocab_pair_verify] left={} right={} result=different witness_state={} "
                         "states_checked={} total_ms={:.3f}",
                         left, right, reported_states[p + i], p + i + 1, ms_since(start));
    }
  }
  return fmt::format("[kestrix/profile][vocab_pair_verify] left={} right={} result=equivalent states={} total_ms={:.3f}",
                     left, right, states.size(), ms_since(start));
}

void log_vocab_pair_verification(const Dfa& dfa, std::span<const std::string_view> strings, std::size_t left,
                                 std::size_t right, std::span<const std::size_t> states,
                                 std::span<const std::size_t> reported_states, std::size_t batch) {
  std::fputs((vocab_pair_verification_line(dfa, strings, left, right, states, reported_states, batch) + "\n").c_str(),
             stderr);
}

std::string vocab_row_cert_line(const Dfa& dfa, std::span<const std::string_view> strings,
                                std::span<const std::size_t> states, std::size_t batch, const TokenClasses& classes) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::size_t> reps;
  for (const auto& c : classes) {
    if (c.empty() || c.front() >= strings.size()) throw std::out_of_range("row certification: class without a valid representative");
    reps.push_back(c.front());
  }
  const std::size_t s = states.size();
  std::vector<std::vector<std::uint64_t>> rows(s);
  const std::size_t f = std::max<std::size_t>(batch, 1);
  std::vector<std::uint64_t> words;
  for (std::size_t p = 0; p < s; p += f) {
    const auto part = states.subspan(p, std::min(f, s - p));
    SignatureScratch scratch;
    words.assign(part.size(), 0);
    for (auto t : reps) {
      compute_token_state_observation_words(dfa, bytes_of(strings[t]), part, scratch, words);
      for (std::size_t i = 0; i < part.size(); ++i) rows[p + i].push_back(words[i]);
    }
  }
  std::map<std::vector<std::uint64_t>, std::size_t> count;
  for (const auto& r : rows) ++count[r];
  std::size_t largest = 0, singles = 0;
  for (const auto& [row, k] : count) {
    largest = std::max(largest, k);
    singles += k == 1 ? 1 : 0;
  }
  const double pct = s == 0 ? 0.0 : (1.0 - static_cast<double>(count.size()) / static_cast<double>(s)) * 100.0;
  return fmt::format("[kestrix/profile][vocab_row_cert_diag] states={} rep_tokens={} row_classes={} reduction_pct={:.2f} "
                     "largest_block={} singleton_rows={} total_ms={:.3f}",
                     s, reps.size(), count.size(), pct, largest, singles, ms_since(start));
}

void run_vocab_row_cert_diag(const Dfa& dfa, std::span<const std::string_view> strings,
                             std::span<const std::size_t> states, std::size_t batch, const TokenClasses& classes) {
  std::fputs((vocab_row_cert_line(dfa, strings, states, batch, classes) + "\n").c_str(), stderr);
}

}  // namespace kestrix::terminal_dwa::equivalence
