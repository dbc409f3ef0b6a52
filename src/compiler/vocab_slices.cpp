// Safe-string, whitespace and bounded-word slices of a vocabulary.
//
// What it computes: in one pass over the byte-ordered vocabulary, which
// tokens lie in each slice language, their scalar counts, the word sets of
// original tokens per slice, the byte sets and longest lengths, the master
// entries (keyed by scalar count, whitespace flagged by 0x8000), the tokens
// the word slice leaves over, and the admitted words per scalar count.
//
// When it applies: once per vocabulary when the run-time vocabulary with
// slices is prepared, and for the two summaries kept in the artifacts.
//
// What it costs: one table walk per token and slice; word sets are flat
// 32-bit words in the mask layout, so a slice merges into a mask word by
// word.
//
// What is tricky: the safe pattern admits only valid UTF-8, so a safe token
// that does not decode means the automaton is wrong: a broken invariant, not
// bad input. The word limit never exceeds the longest token, so a small
// vocabulary does not compile a needlessly wide bounded repeat.
#include "kestrix/compiler/vocab_slices.h"

#include <algorithm>

#include <fmt/format.h>

#include "kestrix/base/env.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/once_cell.h"
#include "kestrix/base/stop.h"
#include "kestrix/base/text.h"

namespace kestrix::compiler {
namespace {

using terminal_dwa::VocabPartitionDfa;

std::shared_ptr<const VocabPartitionDfa> compile_slice(const char* label, const std::string& pattern,
                                                       const char* failure) {
  auto dfa = VocabPartitionDfa::compile_utf8_regex(label, pattern);
  if (!dfa.ok()) base::stop(failure);
  return std::make_shared<const VocabPartitionDfa>(std::move(dfa).value());
}

// Scalar count of valid UTF-8: every byte that does not continue a character.
std::optional<std::size_t> scalar_count(std::span<const std::uint8_t> bytes) {
  if (!base::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
    return std::nullopt;
  }
  std::size_t n = 0;
  for (std::uint8_t b : bytes) n += (b & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

void set_bits(std::vector<std::uint32_t>& words, const std::vector<std::uint32_t>& ids) {
  for (std::uint32_t id : ids) {
    const std::size_t w = id / 32;
    if (w < words.size()) words[w] |= std::uint32_t{1} << (id % 32);
  }
}

std::vector<std::uint32_t> joined(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  std::vector<std::uint32_t> out = a;
  for (std::size_t i = 0; i < out.size() && i < b.size(); ++i) out[i] |= b[i];
  return out;
}

}  // namespace

std::shared_ptr<const VocabPartitionDfa> safe_string_slice_dfa() {
  static base::OnceCell<std::shared_ptr<const VocabPartitionDfa>> cell;
  return cell.get_or_init([] { return compile_slice("llg-safe+", kSafeSlicePattern, "safe-string slice regex must compile"); });
}

std::shared_ptr<const VocabPartitionDfa> whitespace_slice_dfa() {
  static base::OnceCell<std::shared_ptr<const VocabPartitionDfa>> cell;
  return cell.get_or_init(
      [] { return compile_slice("llg-whitespace", kWhitespaceSlicePattern, "whitespace slice regex must compile"); });
}

std::shared_ptr<const VocabPartitionDfa> bounded_word_slice_dfa(std::size_t limit) {
  const std::string pattern = fmt::format(R"( ?[^\s"\\\x00-\x1F\x7F]{{1,{}}})", limit);
  return compile_slice("dynamic-optional-space-nonspace-safe", pattern,
                       "bounded optional-space nonspace-safe slice regex must compile");
}

std::size_t slice_word_byte_limit(std::size_t longest) {
  std::size_t limit = 16;
  if (const auto value = base::env_get("KESTRIX_EXPERIMENT_DIRECT_RESIDUAL_ASCII_WORD_SLICE_MAX_BYTES")) {
    std::string_view s = base::trim_unicode_whitespace(*value);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (const auto n = base::parse_u64(s); n && *n != 0 && !s.empty() && s.front() != '+' && s.front() != '-') {
      limit = static_cast<std::size_t>(std::min<std::uint64_t>(*n, SIZE_MAX));
    }
  }
  return std::min(longest, limit);
}

SliceTokenFacts slice_token_facts(std::span<const std::uint8_t> bytes, const VocabPartitionDfa& safe,
                                  const VocabPartitionDfa& whitespace, const VocabPartitionDfa* word) {
  SliceTokenFacts f;
  f.safe = safe.accepts(bytes);
  if (f.safe) {
    const auto n = scalar_count(bytes);
    if (!n) base::stop("safe-string UTF-8 regex matched invalid UTF-8");
    if (*n > 0xFFFF) base::stop("model token exceeds u16 Unicode-scalar count");
    f.chars = static_cast<std::uint16_t>(*n);
  }
  f.whitespace = whitespace.accepts(bytes);
  f.word = word != nullptr && word->accepts(bytes);
  return f;
}

ds::U8Set safe_slice_token_bytes_for_ordered_vocab(const OrderedVocab& ordered) {
  const auto safe = safe_string_slice_dfa();
  ds::U8Set out;
  for (const auto& s : ordered.byte_strings) {
    if (s.empty() || !safe->accepts(s)) continue;
    for (std::uint8_t b : s) out.insert(b);
  }
  return out;
}

ds::U8Set safe_slice_token_bytes_for_artifacts(const OrderedVocabTrieArtifacts& artifacts) {
  return artifacts.safe_slice_token_bytes->get_or_init(
      [&] { return safe_slice_token_bytes_for_ordered_vocab(*artifacts.ordered_vocab); });
}

ds::U8Set safe_slice_token_bytes_for_vocab(const vocab::Vocab& vocab) {
  return safe_slice_token_bytes_for_artifacts(get_ordered_vocab_trie_artifacts_for_vocab(vocab).first);
}

std::uint16_t master_max_safe_chars_for_artifacts(const OrderedVocabTrieArtifacts& artifacts) {
  return artifacts.master_max_safe_chars->get_or_init([&] {
    const auto safe = safe_string_slice_dfa();
    const auto ws = whitespace_slice_dfa();
    std::uint16_t m = 0;
    for (const auto& s : artifacts.ordered_vocab->byte_strings) {
      m = std::max(m, slice_token_facts(s, *safe, *ws, nullptr).chars);
    }
    return m;
  });
}

VocabSlicePlan plan_slice_leftovers(const OrderedVocab& ordered, const ds::U8Set& safe_bytes,
                                      std::size_t word_count) {
  const auto safe = safe_string_slice_dfa();
  const auto ws = whitespace_slice_dfa();
  std::size_t longest = 0;
  for (const auto& s : ordered.byte_strings) longest = std::max(longest, s.size());
  std::shared_ptr<const VocabPartitionDfa> word;
  if (longest != 0 && !base::env_present("KESTRIX_DISABLE_DIRECT_RESIDUAL_WORD_SLICE")) {
    word = bounded_word_slice_dfa(slice_word_byte_limit(longest));
  }
  const auto& ids = *ordered.position_ids;
  if (ids.size() != ordered.byte_strings.size()) {
    base::fail_internal_invariant("ordered vocabulary has one id list per string");
  }

  std::vector<std::uint32_t> safe_words(word_count, 0), ws_words(word_count, 0), word_words(word_count, 0);
  ds::U8Set ws_bytes, word_bytes;
  std::uint32_t max_safe_len = 0, max_ws_len = 0, max_word_len = 0;
  std::uint16_t m = 0;
  std::vector<SliceTokenRef> master, leftover;
  std::vector<std::uint16_t> chars_of(ids.size(), 0);
  for (std::size_t p = 0; p < ordered.byte_strings.size(); ++p) {
    const auto& bytes = ordered.byte_strings[p];
    const SliceTokenFacts f = slice_token_facts(bytes, *safe, *ws, word.get());
    const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), UINT32_MAX));
    chars_of[p] = f.chars;
    m = std::max(m, f.chars);
    master.push_back({static_cast<std::uint16_t>(f.chars + (f.whitespace ? 0x8000 : 0)), p, bytes});
    if (f.safe) max_safe_len = std::max(max_safe_len, len);
    if (f.whitespace) {
      max_ws_len = std::max(max_ws_len, len);
      for (std::uint8_t b : bytes) ws_bytes.insert(b);
    }
    if (f.word) {
      max_word_len = std::max(max_word_len, len);
      for (std::uint8_t b : bytes) word_bytes.insert(b);
    } else {
      leftover.push_back({0, p, bytes});
    }
    if (f.safe) set_bits(safe_words, ids[p]);
    if (f.whitespace) set_bits(ws_words, ids[p]);
    if (f.word) set_bits(word_words, ids[p]);
  }
  const auto by_key_bytes_position = [](const SliceTokenRef& a, const SliceTokenRef& b) {
    if (a.key != b.key) return a.key < b.key;
    if (std::ranges::lexicographical_compare(a.bytes, b.bytes)) return true;
    if (std::ranges::lexicographical_compare(b.bytes, a.bytes)) return false;
    return a.position < b.position;
  };
  std::sort(master.begin(), master.end(), by_key_bytes_position);
  std::sort(leftover.begin(), leftover.end(), by_key_bytes_position);

  VocabSlicePlan plan;
  plan.max_safe_chars = m;
  // Tokens with exactly n scalars, then the running union over 1..n.
  std::vector<std::vector<std::uint32_t>> exactly(std::size_t{m} + 1, std::vector<std::uint32_t>(word_count, 0));
  for (const auto& e : master) {
    const std::uint16_t n = chars_of[e.position];
    if (n >= 1) set_bits(exactly[n], ids[e.position]);
  }
  std::vector<std::uint32_t> acc(word_count, 0);
  for (std::size_t n = 0; n <= m; ++n) {
    acc = joined(acc, exactly[n]);
    plan.admitted_words.push_back(acc);
    plan.admitted_words.push_back(joined(acc, ws_words));
  }
  plan.slices.push_back({0, safe, {}, std::move(safe_words), safe_bytes, max_safe_len});
  plan.slices.push_back({3, ws, {}, std::move(ws_words), ws_bytes, max_ws_len});
  plan.slices.push_back({512, safe, std::move(master), {}, ds::U8Set(), 0});
  if (word) plan.slices.push_back({64, word, std::move(leftover), std::move(word_words), word_bytes, max_word_len});
  return plan;
}

}  // namespace kestrix::compiler
