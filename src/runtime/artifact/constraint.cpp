// The compiled constraint's own operations: the copy for a change, end
// tokens and mask widths, token bytes, the start lexer state and the
// LR-table branch of the parser accessors.
//
// Mask widths are derived from caller-chosen ids (end tokens, special-token
// terminals) as well as vocabulary ids, so every width passes through
// check_mask_token_id: an id a mask cannot represent is refused, never cut
// to fewer bits.
#include "kestrix/runtime/artifact/constraint.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "kestrix/base/env.h"
#include "kestrix/base/stop.h"
#include "kestrix/runtime/dynamic_mask_vocab.h"

namespace kestrix::runtime {

const char* to_string(ConstraintRuntimeBackend b) {
  return b == ConstraintRuntimeBackend::Static ? "Static" : "Dynamic";
}

void stop_lr_runtime_access_forbidden() { base::stop(kLrRuntimeAccessForbidden); }

const glr::table::GLRTable& ParserTableStorage::require() const {
  if (!table) stop_lr_runtime_access_forbidden();
  return *table;
}

bool DynamicParserBackend::ordinary_dynamic() {
  // Exact words, compared case-sensitively: "TRUE" keeps the ordinary road.
  return !base::env_true_word("KESTRIX_DYNAMIC_TEMPLATE_DFA", base::WordCase::Exact);
}

base::Result<void> check_mask_token_id(std::uint32_t id, const char* role) {
  if (id > kMaxMaskTokenId) {
    return base::err(fmt::format("{} token id {} cannot be represented in a token mask (ids must be at most {})",
                                 role, id, kMaxMaskTokenId));
  }
  return {};
}

Constraint::Constraint()
    : end_tokens(std::make_shared<const std::vector<std::uint32_t>>()),
      tokenizer(std::make_shared<const lexer::Tokenizer>()),
      empty_byte_token_ids(std::make_shared<const std::vector<std::uint32_t>>()),
      token_bytes(std::make_shared<const std::map<std::uint32_t, Bytes>>()),
      seed_terminal_dense_fallback(std::make_shared<SeedTerminalDenseFallback>()),
      seed_universe_dense(std::make_shared<const std::vector<std::uint64_t>>()) {}

Constraint::Constraint(const Constraint&) = default;
Constraint& Constraint::operator=(const Constraint&) = default;
Constraint::Constraint(Constraint&&) noexcept = default;
Constraint& Constraint::operator=(Constraint&&) noexcept = default;
Constraint::~Constraint() = default;

Constraint Constraint::clone_for_change() const {
  Constraint c(*this);
  // A built vocabulary keeps its tables (they depend only on the token
  // bytes) but gets its own empty caches; a deferred one is dropped and
  // built again on first use.
  if (dynamic_mask_vocab && dynamic_mask_vocab->initialized) {
    c.dynamic_mask_vocab = std::make_shared<const DynamicMaskVocab>(dynamic_mask_vocab->fresh_runtime_instance());
  } else {
    c.dynamic_mask_vocab.reset();
  }
  c.lazy_dynamic_mask_vocab = base::OnceCell<std::shared_ptr<const DynamicMaskVocab>>();
  return c;
}

base::Result<void> Constraint::with_end_tokens(std::vector<std::uint32_t> ids) {
  for (std::uint32_t id : ids) {
    if (auto r = check_mask_token_id(id, "end"); !r.ok()) return r;
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  end_tokens = std::make_shared<const std::vector<std::uint32_t>>(std::move(ids));
  return {};
}

base::Result<void> Constraint::add_special_token_terminal(std::uint32_t terminal_id, std::uint32_t token_id) {
  if (auto r = check_mask_token_id(token_id, "special"); !r.ok()) return r;
  special_token_terminals.push_back({terminal_id, token_id});
  return {};
}

bool Constraint::is_late_grammar_slot_terminal(std::uint32_t terminal_id) const {
  return std::any_of(late_grammar_slots.begin(), late_grammar_slots.end(),
                     [&](const LateGrammarSlot& s) { return s.terminal_id == terminal_id; });
}

bool Constraint::has_special_token_id(std::uint32_t token) const {
  return std::any_of(special_token_terminals.begin(), special_token_terminals.end(), [&](const SpecialTokenTerminal& s) {
    return s.token_id == token && !is_late_grammar_slot_terminal(s.terminal_id);
  });
}

const Bytes* Constraint::token_bytes_of(std::uint32_t token) const {
  if (token < token_bytes_dense.size() && token_bytes_dense[token]) return &*token_bytes_dense[token];
  if (token_bytes) {
    auto it = token_bytes->find(token);
    if (it != token_bytes->end()) return &it->second;
  }
  return nullptr;
}

std::vector<std::pair<std::uint32_t, const Bytes*>> Constraint::token_bytes_iter() const {
  std::vector<std::pair<std::uint32_t, const Bytes*>> out;
  auto it = token_bytes ? token_bytes->begin() : std::map<std::uint32_t, Bytes>::const_iterator();
  const auto end = token_bytes ? token_bytes->end() : it;
  // Merge the dense form (preferred) with the map, ascending, each id once.
  std::uint32_t d = 0;
  const auto dense_n = static_cast<std::uint32_t>(token_bytes_dense.size());
  while (d < dense_n || it != end) {
    const bool take_dense = d < dense_n && (it == end || d <= it->first);
    if (take_dense) {
      const std::uint32_t id = d++;
      if (it != end && it->first == id) ++it;
      if (const Bytes* b = token_bytes_of(id)) out.emplace_back(id, b);
    } else {
      out.emplace_back(it->first, &it->second);
      ++it;
    }
  }
  return out;
}

std::optional<std::uint32_t> Constraint::body_max_original_token_id() const {
  std::optional<std::uint32_t> best;
  const auto bump = [&](std::uint32_t id) { best = best ? std::max(*best, id) : id; };
  for (std::uint32_t i = static_cast<std::uint32_t>(token_bytes_dense.size()); i-- > 0;) {
    if (token_bytes_dense[i]) {
      bump(i);
      break;
    }
  }
  if (token_bytes && !token_bytes->empty()) bump(token_bytes->rbegin()->first);
  // A slot's placeholder terminal is bound to no token until its grammar
  // arrives, so its id must not widen the mask.
  for (const SpecialTokenTerminal& s : special_token_terminals) {
    if (!is_late_grammar_slot_terminal(s.terminal_id)) bump(s.token_id);
  }
  return best;
}

std::optional<std::uint32_t> Constraint::max_original_token_id() const {
  std::optional<std::uint32_t> m = body_max_original_token_id();
  if (has_end_tokens()) m = m ? std::max(*m, end_tokens->back()) : end_tokens->back();
  return m;
}

std::size_t Constraint::max_token_byte_len() const {
  std::size_t longest = 0;
  for (const auto& [id, bytes] : token_bytes_iter()) longest = std::max(longest, bytes->size());
  return longest;
}

bool Constraint::token_bytes_match_vocab(const vocab::Vocab& vocab) const {
  const auto ours = token_bytes_iter();
  const vocab::VocabEntries& theirs = vocab.iter();
  if (ours.size() != theirs.size()) return false;
  std::size_t i = 0;
  for (const vocab::VocabEntries::Entry e : theirs) {
    const auto& [id, bytes] = ours[i++];
    if (id != e.id || bytes->size() != e.bytes.size() ||
        !std::equal(e.bytes.begin(), e.bytes.end(), reinterpret_cast<const std::uint8_t*>(bytes->data()))) {
      return false;
    }
  }
  return true;
}

base::Result<void> Constraint::bind_vocab_exact(const vocab::Vocab& vocab) {
  if (const vocab::Vocab* bound = late_bind_vocab.get()) {
    if (!bound->same_model_vocab(vocab)) return base::err("constraint was not compiled for the supplied exact vocabulary");
    // The bound vocabulary already passed the byte check, and the supplied
    // one equals it, so the comparison below would only repeat that work.
  } else if (!token_bytes_match_vocab(vocab)) {
    return base::err("constraint was not compiled for the supplied vocabulary");
  }
  // A later bind with an equal vocabulary replaces the earlier one.
  late_bind_vocab = base::OnceCell<vocab::Vocab>();
  late_bind_vocab.set(vocab);
  // Composition overlays hold child constraints that need the same binding;
  // overlays carry no components on this road yet.
  return {};
}

namespace {
std::size_t words_for(std::uint32_t max_id) {
  if (max_id > kMaxMaskTokenId) {
    // Every installer checks ids; a wider id here means one was bypassed.
    base::stop(fmt::format("token id {} cannot be represented in a token mask (ids must be at most {})", max_id,
                           kMaxMaskTokenId));
  }
  return static_cast<std::size_t>(max_id >> 5) + 1;
}
}  // namespace

std::size_t Constraint::body_mask_len() const {
  const auto m = body_max_original_token_id();
  return m ? words_for(*m) : 0;
}

std::size_t Constraint::mask_len() const {
  const auto m = max_original_token_id();
  return m ? words_for(*m) : 0;
}

std::uint32_t Constraint::start_lexer_state() const {
  if (runtime_source_state_offset && !runtime_product_exact_source_states.empty() &&
      runtime_product_exact_source_states.front() != lexer::kNoTransition) {
    return *runtime_source_state_offset + runtime_product_exact_source_states.front();
  }
  return 0;
}

// ----- parser accessors -----
// The template-parser branch belongs to the template backend; until it
// lands, a constraint with a template parser is answered by the LR stop.

bool Constraint::parser_has_controls() const { return !lr_table().control_terminals.empty(); }

std::optional<ds::BitSet> Constraint::parser_advance_row(std::uint32_t state) const {
  const auto& t = lr_table();
  if (t.advance.size() == t.num_states && state < t.advance.size()) return t.advance[state];
  return std::nullopt;
}

bool Constraint::parser_advance_row_intersects(std::uint32_t state, const ds::BitSet& terminals) const {
  const auto& t = lr_table();
  if (t.advance.size() == t.num_states && state < t.advance.size()) {
    return !t.advance[state].is_disjoint(terminals);
  }
  if (state >= t.action.size()) return false;
  bool hit = false;
  t.action[state].for_each([&](std::uint32_t key, const auto&) {
    const std::uint32_t k = key == 0xFFFFFFFFu ? t.num_terminals : key;
    if (key != 0xFFFFFFFFu && key >= t.num_terminals) return;
    if (terminals.get(k)) hit = true;
  });
  return hit;
}

std::set<std::uint32_t> Constraint::parser_control_terminals() const { return lr_table().control_terminals; }

bool Constraint::parser_is_control_terminal(std::uint32_t terminal) const {
  return lr_table().control_terminals.count(terminal) != 0;
}

}  // namespace kestrix::runtime
