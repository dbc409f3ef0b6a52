// The union of dynamic alternatives and its decoding state.
//
// What it computes: the OR of the live alternatives' masks, commits that
// keep exactly the alternatives that accept them, and the forced tokens all
// live alternatives agree on.
//
// Costs: one live alternative fills the caller's buffer directly; several
// share one scratch buffer per fill call, zeroed after each alternative so
// each starts from zeros. start and mask_len allocate only the states.
//
// Tricky: the state's mask length is fixed at start (alternatives dropped
// later still count), so a buffer sized once stays valid; a commit of a
// token no live alternative knows changes nothing, while one that some
// alternative knows is sent to every alternative, which drops those that do
// not know it.
#include "kestrix/runtime/dynamic_constraint.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "kestrix/base/diag.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/stop.h"
#include "kestrix/base/text.h"
#include "kestrix/runtime/state/forced.h"
#include "runtime/dynamic_mask/switches.h"

namespace kestrix::runtime {

namespace {

constexpr const char* kEmptyUnion = "dynamic union requires at least one alternative";
constexpr const char* kNoStatesRemain = "commit rejected: no valid parser states remain";

// The mask of one alternative's state over the whole buffer (with its
// special, empty-byte and end-token bits finished).
void fill_alternative_mask(const ConstraintState& state, std::span<std::uint32_t> mask) { state.fill_mask(mask); }

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// ----- DynamicConstraint -----

DynamicConstraint::DynamicConstraint(std::shared_ptr<Constraint> first)
    : first_alternative_(std::move(first)), composition_grammars_(1) {}

DynamicConstraint DynamicConstraint::from_constraints(std::vector<Constraint> constraints) {
  if (constraints.empty()) base::stop(kEmptyUnion);
  DynamicConstraint out(std::make_shared<Constraint>(std::move(constraints[0])));
  for (std::size_t i = 1; i < constraints.size(); ++i) {
    out.further_alternatives_.push_back(std::make_shared<Constraint>(std::move(constraints[i])));
    out.composition_grammars_.emplace_back();
  }
  return out;
}

DynamicConstraint DynamicConstraint::from_alternatives(std::vector<DynamicConstraint> alternatives) {
  if (alternatives.empty()) base::stop(kEmptyUnion);
  DynamicConstraint out = std::move(alternatives[0]);
  auto cached = std::move(out.cached_artifact_bytes_);
  out.cached_artifact_bytes_.reset();
  for (std::size_t i = 1; i < alternatives.size(); ++i) {
    // A merged union no longer matches any input's saved bytes.
    cached.reset();
    DynamicConstraint& in = alternatives[i];
    out.further_alternatives_.push_back(std::move(in.first_alternative_));
    for (auto& alt : in.further_alternatives_) out.further_alternatives_.push_back(std::move(alt));
    for (auto& g : in.composition_grammars_) out.composition_grammars_.push_back(std::move(g));
  }
  out.cached_artifact_bytes_ = std::move(cached);
  return out;
}

base::Fallible<DynamicConstraint> DynamicConstraint::from_parts_with_dynamic_vocab_backend_unfinalized(
    bool retain_lr, glr::table::GLRTable table, std::vector<std::string> terminal_display_names,
    lexer::Tokenizer tokenizer, std::optional<grammar::DirectRegularAutomaton> direct_regular_automaton,
    std::optional<std::uint32_t> ignore_terminal, std::vector<SpecialTokenTerminal> special_token_terminals,
    const vocab::Vocab& vocab, DynamicMaskVocab dynamic_mask_vocab) {
  if (!retain_lr) return base::Err{base::Error::compilation("the template parser backend is not available yet")};
  DynamicRuntimeParts parts;
  const auto& exprs = tokenizer.exprs();
  if (ignore_terminal && exprs && *ignore_terminal < exprs->size()) parts.ignore_expr = (*exprs)[*ignore_terminal];
  if (exprs) parts.terminal_exprs = *exprs;
  parts.table = std::move(table);
  parts.direct_regular_automaton = std::move(direct_regular_automaton);
  parts.terminal_display_names = std::move(terminal_display_names);
  parts.tokenizer = std::move(tokenizer);
  parts.ignore_terminal = ignore_terminal;
  parts.token_bytes = vocab_token_bytes(vocab);
  parts.special_token_terminals = std::move(special_token_terminals);
  Constraint c = constraint_from_runtime_parts(std::move(parts), std::move(dynamic_mask_vocab), &vocab);
  c.late_bind_vocab.set(vocab);
  if (!c.table.has_table()) base::fail_internal_invariant("retained LR constructor must retain its LR table");
  if (c.template_parser) base::fail_internal_invariant("retained LR constructor must not install a template parser");
  return DynamicConstraint(std::make_shared<Constraint>(std::move(c)));
}

Constraint DynamicConstraint::into_constraint() && {
  if (!further_alternatives_.empty()) base::stop("a union dynamic constraint cannot be converted to one Constraint");
  return std::move(unshared(first_alternative_));
}

std::vector<Constraint> DynamicConstraint::into_constraints() && {
  std::vector<Constraint> out;
  out.reserve(alternative_count());
  out.push_back(std::move(unshared(first_alternative_)));
  for (auto& alt : further_alternatives_) out.push_back(std::move(unshared(alt)));
  return out;
}

Constraint& DynamicConstraint::unshared(std::shared_ptr<Constraint>& handle) {
  // A running state holds the other reference: it keeps the alternative it
  // started on, and the change goes to a copy.
  if (handle.use_count() > 1) handle = std::make_shared<Constraint>(*handle);
  return *handle;
}

std::vector<std::reference_wrapper<Constraint>> DynamicConstraint::constraints_mut() {
  cached_artifact_bytes_.reset();
  std::vector<std::reference_wrapper<Constraint>> out;
  out.reserve(alternative_count());
  out.emplace_back(unshared(first_alternative_));
  for (auto& alt : further_alternatives_) out.emplace_back(unshared(alt));
  return out;
}

std::vector<std::shared_ptr<const Constraint>> DynamicConstraint::alternatives() const {
  std::vector<std::shared_ptr<const Constraint>> out;
  out.reserve(alternative_count());
  out.push_back(first_alternative_);
  for (const auto& alt : further_alternatives_) out.push_back(alt);
  return out;
}

const Constraint& DynamicConstraint::alternative(std::size_t index) const {
  if (index == 0) return *first_alternative_;
  if (index - 1 >= further_alternatives_.size()) {
    base::fail_internal_invariant(
        fmt::format("dynamic alternative {} out of range ({} alternatives)", index, alternative_count()));
  }
  return *further_alternatives_[index - 1];
}

void DynamicConstraint::set_composition_grammar(grammar::GrammarDef grammar) {
  cached_artifact_bytes_.reset();
  if (composition_grammars_.size() != 1) {
    base::stop(fmt::format("assertion failed: composition grammar count: expected 1, found {}",
                           composition_grammars_.size()));
  }
  composition_grammars_[0] = std::move(grammar);
}

base::Fallible<void> DynamicConstraint::attach_late_grammar_placeholders(
    const std::vector<std::pair<std::uint32_t, std::string>>& placeholders) {
  cached_artifact_bytes_.reset();
  for (Constraint& c : constraints_mut()) {
    c.late_grammar_slots.clear();
    const auto& specials = c.special_token_terminals;
    for (const auto& [linker_token, name] : placeholders) {
      auto found = std::find_if(specials.begin(), specials.end(),
                                [&](const SpecialTokenTerminal& s) { return s.token_id == linker_token; });
      if (found == specials.end()) continue;
      if (std::any_of(found + 1, specials.end(), [&](const SpecialTokenTerminal& s) {
            return s.token_id == linker_token;
          })) {
        return base::Err{base::Error::compilation(fmt::format(
            "compiled KEST external subgrammar {} has multiple hidden linker terminals", base::quote_debug(name)))};
      }
      c.late_grammar_slots.push_back(LateGrammarSlot{name, found->terminal_id});
    }
  }
  return {};
}

std::uint64_t DynamicConstraint::mask_len() const {
  std::uint64_t len = first_alternative_->mask_len();
  for (const auto& alt : further_alternatives_) len = std::max<std::uint64_t>(len, alt->mask_len());
  return len;
}

DynamicConstraintState DynamicConstraint::start() const {
  std::vector<ConstraintState> states;
  states.reserve(alternative_count());
  states.push_back(ConstraintState::start_dynamic(first_alternative_));
  for (const auto& alt : further_alternatives_) states.push_back(ConstraintState::start_dynamic(alt));
  return DynamicConstraintState(std::move(states), mask_len());
}

// ----- DynamicConstraintState -----

void DynamicConstraintState::fill_mask(std::span<std::uint32_t> mask) const {
  if (mask.size() < mask_len_) base::stop("mask buffer is smaller than constraint mask");
  if (states_.empty()) {
    std::fill(mask.begin(), mask.end(), 0u);
    return;
  }
  const bool profile = dynamic_mask::dynamic_mask_profile_enabled(states_[0].generation);
  using clock = std::chrono::steady_clock;
  const auto total0 = profile ? clock::now() : clock::time_point{};
  const std::size_t live = states_.size();
  fill_alternative_mask(states_[0], mask);
  if (profile) {
    base::DiagLine(base::diag_prefix::kProfile, "dynamic_mask_union_alt")
        .kv("alt", 0)
        .kv("alternatives", live)
        .ms("ms", ms_since(total0))
        .to_stderr();
  }
  if (live > 1) {
    std::vector<std::uint32_t> scratch(mask.size(), 0u);
    for (std::size_t i = 1; i < live; ++i) {
      const auto t0 = profile ? clock::now() : clock::time_point{};
      fill_alternative_mask(states_[i], scratch);
      for (std::size_t w = 0; w < mask.size(); ++w) mask[w] |= scratch[w];
      std::fill(scratch.begin(), scratch.end(), 0u);
      if (profile) {
        base::DiagLine(base::diag_prefix::kProfile, "dynamic_mask_union_alt")
            .kv("alt", i)
            .kv("alternatives", live)
            .ms("ms", ms_since(t0))
            .to_stderr();
      }
    }
  }
  if (profile) {
    base::DiagLine(base::diag_prefix::kProfile, "dynamic_mask_union")
        .kv("alternatives", live)
        .ms("total_ms", ms_since(total0))
        .to_stderr();
  }
}

base::Fallible<void> DynamicConstraintState::commit_bytes(std::string_view bytes) {
  std::vector<ConstraintState> kept;
  kept.reserve(states_.size());
  for (auto& s : states_) {
    if (s.commit_bytes_raw(bytes).ok()) kept.push_back(std::move(s));
  }
  states_ = std::move(kept);
  if (states_.empty()) return base::Err{base::Error::state(kNoStatesRemain)};
  return {};
}

base::Fallible<void> DynamicConstraintState::commit_token(std::uint32_t token_id) {
  if (std::none_of(states_.begin(), states_.end(),
                   [&](const ConstraintState& s) { return s.knows_token_id(token_id); })) {
    return base::Err{base::Error::state(
        fmt::format("commit_token: token_id {} not in vocabulary or special-token terminals", token_id))};
  }
  std::vector<ConstraintState> kept;
  kept.reserve(states_.size());
  for (auto& s : states_) {
    if (s.commit_token_raw(token_id).ok()) kept.push_back(std::move(s));
  }
  states_ = std::move(kept);
  if (states_.empty()) return base::Err{base::Error::state(kNoStatesRemain)};
  return {};
}

base::Result<DynamicCommitProfile> DynamicConstraintState::commit_token_profiled(std::uint32_t token_id) {
  if (states_.size() != 1) {
    return base::err(
        fmt::format("profiled dynamic commit requires exactly one alternative (have {})", states_.size()));
  }
  // The state stays even when its commit fails: this is a measurement of
  // one alternative, not a union commit.
  const auto t0 = std::chrono::steady_clock::now();
  auto r = states_[0].commit_token(token_id);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
  if (!r.ok()) return base::err(r.error().message());
  return DynamicCommitProfile{static_cast<std::uint64_t>(ns.count())};
}

bool DynamicConstraintState::is_accepting() const {
  return std::any_of(states_.begin(), states_.end(), [](const ConstraintState& s) { return s.is_accepting(); });
}

std::vector<std::uint32_t> DynamicConstraintState::forced() const {
  if (states_.empty()) return {};
  std::vector<std::uint32_t> first = forced_tokens(states_[0]);
  if (first.empty()) return {};
  for (std::size_t i = 1; i < states_.size(); ++i) {
    if (forced_tokens(states_[i]) != first) return {};
  }
  return first;
}

}  // namespace kestrix::runtime
