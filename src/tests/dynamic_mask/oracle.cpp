// The brute-force mask (see oracle.h for what it decides and why it is
// exact). Costs: one commit per token per mask, plus one liveness search per
// distinct state a token leads to that is not yet remembered; a search
// commits (byte classes + special tokens) moves per state it expands.
#include "tests/dynamic_mask/oracle.h"

#include <algorithm>
#include <array>
#include <queue>
#include <tuple>

#include <fmt/format.h>

#include "kestrix/base/hash.h"
#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"

namespace kestrix::runtime::dynamic_mask::testing {

std::vector<std::uint32_t> mask_of(std::size_t words, const std::vector<std::uint32_t>& tokens) {
  std::vector<std::uint32_t> out(words, 0);
  for (std::uint32_t t : tokens) out.at(t / 32) |= 1u << (t % 32);
  return out;
}

std::vector<std::uint32_t> tokens_of(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint32_t> out;
  for (std::size_t w = 0; w < words.size(); ++w) {
    for (std::uint32_t b = 0; b < 32; ++b) {
      if ((words[w] >> b) & 1u) out.push_back(static_cast<std::uint32_t>(w * 32 + b));
    }
  }
  return out;
}

namespace {

// Bytes whose columns in the transition table are equal drive the lexer,
// and so every commit, identically; one representative per class is enough.
std::vector<std::uint8_t> byte_class_representatives(const lexer::Tokenizer& tok) {
  const std::uint32_t n = tok.num_states();
  std::vector<std::vector<std::uint32_t>> seen;
  std::vector<std::uint8_t> out;
  for (int b = 0; b < 256; ++b) {
    std::vector<std::uint32_t> column(n);
    bool any = false;
    for (std::uint32_t s = 0; s < n; ++s) {
      column[s] = tok.get_transition(s, static_cast<std::uint8_t>(b));
      any = any || column[s] != lexer::kNoTransition;
    }
    // A virtual runtime's states lie beyond the physical ones, so their
    // columns are unknown here: every byte a runtime reads is its own move.
    bool runtime_byte = false;
    if (tok.virtual_unit_repeat()) runtime_byte = tok.virtual_unit_repeat()->body().contains(static_cast<std::uint8_t>(b));
    if (const auto& rs = tok.virtual_repeat_intersections()) {
      for (const auto& r : *rs) runtime_byte = runtime_byte || r->byte_support().contains(static_cast<std::uint8_t>(b));
    }
    if (runtime_byte) {
      out.push_back(static_cast<std::uint8_t>(b));
      continue;
    }
    if (!any) continue;
    if (std::find(seen.begin(), seen.end(), column) != seen.end()) continue;
    seen.push_back(std::move(column));
    out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

}  // namespace

MaskOracle::MaskOracle(std::shared_ptr<const Constraint> constraint, MaskOracleOptions options)
    : constraint_(std::move(constraint)),
      options_(options),
      buffers_(CommitBuffers::with_flat_frontier_preallocation(ConstraintState::flat_frontier_preallocation(*constraint_))),
      probe_(ConstraintState::start_dynamic(constraint_)) {
  search_bytes_ = byte_class_representatives(*constraint_->tokenizer);
  const auto is_end = [&](std::uint32_t id) {
    const auto& ends = constraint_->end_tokens;
    return ends && std::binary_search(ends->begin(), ends->end(), id);
  };
  for (const auto& st : constraint_->special_token_terminals) {
    if (constraint_->is_late_grammar_slot_terminal(st.terminal_id) || is_end(st.token_id)) continue;
    if (std::find(special_tokens_.begin(), special_tokens_.end(), st.token_id) == special_tokens_.end()) {
      special_tokens_.push_back(st.token_id);
    }
  }
  std::sort(special_tokens_.begin(), special_tokens_.end());
  for (const auto& [id, bytes] : constraint_->token_bytes_iter()) {
    if (is_end(id) || constraint_->has_special_token_id(id)) continue;
    byte_tokens_.emplace_back(id, *bytes);
  }
}

bool MaskOracle::accepts(const ParserStateMap& map) {
  probe_.parser_states = map;
  return probe_.is_accepting();
}

std::uint64_t MaskOracle::fingerprint(const ParserStateMap& map) const {
  base::WordHasher h;
  h.add(map.size());
  for (const auto& [state, gss] : map) {
    h.add(state);
    h.add(gss.max_depth());
    for (std::uint32_t k : gss.top_values()) h.add(k);
  }
  return h.finish();
}

std::optional<bool> MaskOracle::recall(std::uint64_t fp, const ParserStateMap& map) {
  const auto it = known_.find(fp);
  if (it == known_.end()) return std::nullopt;
  for (const Known& k : it->second) {
    if (same_map(k.map, map)) return k.live;
  }
  return std::nullopt;
}

void MaskOracle::remember(std::uint64_t fp, const ParserStateMap& map, bool live) {
  auto& bucket = known_[fp];
  for (const Known& k : bucket) {
    if (same_map(k.map, map)) return;
  }
  bucket.push_back(Known{map, live});
}

std::optional<ParserStateMap> MaskOracle::step_byte(const ParserStateMap& map, std::uint8_t byte) {
  ParserStateMap next = map;
  const char c = static_cast<char>(byte);
  auto r = commit_bytes_impl(*constraint_, next, std::string_view(&c, 1), buffers_);
  if (!r.ok()) {
    buffers_.clear_all();
    return std::nullopt;
  }
  if (next.empty()) return std::nullopt;
  return next;
}

std::optional<ParserStateMap> MaskOracle::step_token(const ParserStateMap& map, std::uint32_t token) {
  ParserStateMap next = map;
  auto r = commit_token_impl(*constraint_, next, buffers_, token);
  if (!r.ok()) {
    buffers_.clear_all();
    return std::nullopt;
  }
  if (next.empty()) return std::nullopt;
  return next;
}

base::Result<bool> MaskOracle::can_reach_accept(const ParserStateMap& start) {
  const std::uint64_t start_fp = fingerprint(start);
  if (auto k = recall(start_fp, start)) {
    ++counters_.memo_hits;
    return *k;
  }
  ++counters_.searches;
  struct Node {
    ParserStateMap map;
    std::uint64_t fp;
    std::size_t parent;
  };
  constexpr std::size_t kRoot = static_cast<std::size_t>(-1);
  std::vector<Node> nodes;
  absl::flat_hash_map<std::uint64_t, std::vector<std::size_t>> seen;
  // (lowest stack depth, discovery order): shallow states first, FIFO
  // among equals, so the order never depends on hashing.
  using Item = std::tuple<std::uint32_t, std::size_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> open;
  const auto depth = [](const ParserStateMap& m) {
    std::uint32_t d = UINT32_MAX;
    for (const auto& e : m) d = std::min(d, e.second.max_depth());
    return d;
  };
  const auto mark_live_path = [&](std::size_t i) {
    for (; i != kRoot; i = nodes[i].parent) remember(nodes[i].fp, nodes[i].map, true);
  };
  const auto add = [&](ParserStateMap m, std::uint64_t fp, std::size_t parent) -> std::optional<bool> {
    auto& bucket = seen[fp];
    for (std::size_t j : bucket) {
      if (same_map(nodes[j].map, m)) return std::nullopt;
    }
    const std::size_t i = nodes.size();
    bucket.push_back(i);
    const std::uint32_t d = depth(m);
    nodes.push_back(Node{std::move(m), fp, parent});
    if (accepts(nodes[i].map)) {
      mark_live_path(i);
      return true;
    }
    open.emplace(d, i);
    return std::nullopt;
  };
  if (add(start, start_fp, kRoot)) return true;
  while (!open.empty()) {
    const std::size_t i = std::get<1>(open.top());
    open.pop();
    if (i != 0) {
      if (auto k = recall(nodes[i].fp, nodes[i].map)) {
        ++counters_.memo_hits;
        if (*k) {
          mark_live_path(i);
          return true;
        }
        continue;  // known dead: nothing below it can accept
      }
    }
    const auto expand = [&](std::optional<ParserStateMap> next) -> std::optional<bool> {
      if (!next) return std::nullopt;
      const std::uint64_t fp = fingerprint(*next);
      return add(std::move(*next), fp, i);
    };
    for (std::uint8_t b : search_bytes_) {
      if (expand(step_byte(nodes[i].map, b))) return true;
    }
    for (std::uint32_t t : special_tokens_) {
      if (expand(step_token(nodes[i].map, t))) return true;
    }
    counters_.searched_states = std::max(counters_.searched_states, nodes.size());
    if (nodes.size() > options_.max_search_states) {
      return base::err(fmt::format("liveness search gave up after {} states", nodes.size()));
    }
  }
  for (const Node& n : nodes) remember(n.fp, n.map, false);
  return false;
}

base::Result<std::vector<std::uint32_t>> MaskOracle::mask(const ConstraintState& state) {
  const Constraint& c = *constraint_;
  std::vector<std::uint32_t> words(c.mask_len(), 0);
  if (state.terminated || state.is_rejected()) return words;
  const auto set = [&](std::uint32_t id) { words.at(id / 32) |= 1u << (id % 32); };
  const auto live_after = [&](const ParserStateMap& m) { return can_reach_accept(m); };

  if (c.end_tokens && state.is_accepting()) {
    for (std::uint32_t id : *c.end_tokens) set(id);
  }
  // Special tokens (with or without bytes) always take the public commit:
  // its refusal leaves the state as it was, which only the full path shows.
  std::vector<std::uint32_t> specials = special_tokens_;
  for (const auto& st : c.special_token_terminals) {
    if (c.has_special_token_id(st.token_id) &&
        std::find(specials.begin(), specials.end(), st.token_id) == specials.end() &&
        !(c.end_tokens && std::binary_search(c.end_tokens->begin(), c.end_tokens->end(), st.token_id))) {
      specials.push_back(st.token_id);
    }
  }
  for (std::uint32_t id : specials) {
    ConstraintState copy(state);
    if (!copy.commit_token(id).ok()) continue;
    auto live = live_after(copy.parser_states);
    if (!live.ok()) return base::err(live.error());
    if (live.value()) set(id);
  }
  for (const auto& [id, bytes] : byte_tokens_) {
    std::optional<ParserStateMap> after;
    if (options_.copy_state_per_token) {
      ConstraintState copy(state);
      if (copy.commit_token(id).ok() && !copy.is_rejected()) after = std::move(copy.parser_states);
    } else {
      ParserStateMap m = state.parser_states;
      if (commit_token_impl(c, m, buffers_, id).ok() && !m.empty()) {
        after = std::move(m);
      } else {
        buffers_.clear_all();
      }
    }
    if (!after) continue;
    auto live = live_after(*after);
    if (!live.ok()) return base::err(fmt::format("after token {}: {}", id, live.error()));
    if (live.value()) set(id);
  }
  return words;
}

}  // namespace kestrix::runtime::dynamic_mask::testing
