// FastTokenizerTransitions: a read-only table answering "next tokenizer
// state for (state, byte)" faster than the tokenizer. Whatever a table does
// not hold is asked of the tokenizer, so a lookup never fails for a state the
// tokenizer knows; u32::MAX means no transition in every form.
//
// The flagged 16- and 32-bit forms set the top bit of a stored target when
// that target completes some terminal, so a vocabulary walk learns "a token
// may end here" from the same read; transition() masks the bit off.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestrix/lexer/automata/lexer/tokenizer/tokenizer.h"

namespace kestrix::runtime {

class FastTokenizerTransitions {
 public:
  using Row = std::array<std::uint32_t, 256>;
  // A finalizer code: the one terminal a state completes, or these.
  static constexpr std::uint32_t kNoFinalizer = 0xFFFFFFFFu;
  static constexpr std::uint32_t kManyFinalizers = 0xFFFFFFFEu;
  // Inclusive state-count thresholds of the forms.
  static constexpr std::uint32_t kFlat16TransitionsOnlyMaxStates = 16384;
  static constexpr std::uint32_t kFlat16MaxStates = 32767;
  static constexpr std::uint32_t kFlat32MaxStates = 65536;

  struct Dense {
    std::vector<std::unique_ptr<Row>> rows;
  };
  struct Flat {
    std::shared_ptr<const std::vector<std::uint32_t>> transitions;
  };
  template <class T>
  struct FlatN {
    std::shared_ptr<const std::vector<T>> transitions;
    std::shared_ptr<const std::vector<std::uint32_t>> finalizer_code;
    std::shared_ptr<const std::vector<std::uint8_t>> single_finalizer_continues;
  };
  using Flat16 = FlatN<std::uint16_t>;
  using Flat32 = FlatN<std::uint32_t>;
  struct Fallback {
    std::size_t num_states = 0;
  };
  struct Hybrid {
    std::vector<std::uint32_t> state_to_dense_row;
    std::vector<std::unique_ptr<Row>> dense_rows;
  };
  using Form = std::variant<Dense, Flat, Flat16, Flat32, Fallback, Hybrid>;

  FastTokenizerTransitions() : form_(Fallback{}) {}
  explicit FastTokenizerTransitions(Form form) : form_(std::move(form)) {}
  // Shared arrays are shared; owned rows are copied.
  FastTokenizerTransitions(const FastTokenizerTransitions& o);
  FastTokenizerTransitions& operator=(const FastTokenizerTransitions& o);
  FastTokenizerTransitions(FastTokenizerTransitions&&) = default;
  FastTokenizerTransitions& operator=(FastTokenizerTransitions&&) = default;

  const Form& form() const { return form_; }

  std::uint32_t transition(const lexer::Tokenizer& tok, std::uint32_t state, std::uint8_t byte) const {
    const std::uint64_t idx = std::uint64_t{state} * 256 + byte;
    switch (form_.index()) {
      case 0: {
        const auto& d = std::get<Dense>(form_);
        if (state < d.rows.size()) return (*d.rows[state])[byte];
        break;
      }
      case 1: {
        const auto& f = std::get<Flat>(form_);
        if (f.transitions && idx < f.transitions->size()) return (*f.transitions)[idx];
        break;
      }
      case 2: {
        const auto& f = std::get<Flat16>(form_);
        if (f.transitions && idx < f.transitions->size()) {
          const std::uint16_t v = (*f.transitions)[idx];
          return v == 0xFFFF ? lexer::kNoTransition : std::uint32_t{v} & 0x7FFFu;
        }
        break;
      }
      case 3: {
        const auto& f = std::get<Flat32>(form_);
        if (f.transitions && idx < f.transitions->size()) {
          const std::uint32_t v = (*f.transitions)[idx];
          return v == 0xFFFFFFFFu ? lexer::kNoTransition : v & 0x7FFFFFFFu;
        }
        break;
      }
      case 5: {
        const auto& h = std::get<Hybrid>(form_);
        if (state < h.state_to_dense_row.size()) {
          const std::uint32_t r = h.state_to_dense_row[state];
          if (r != lexer::kNoTransition) return (*h.dense_rows[r])[byte];
        }
        break;
      }
      default:
        break;
    }
    return tok.get_transition(state, byte);
  }

  // The number of states the table was built for.
  std::size_t state_count() const;

  // Per physical state: (finalizer code, single finalizer continues).
  static std::pair<std::shared_ptr<const std::vector<std::uint32_t>>, std::shared_ptr<const std::vector<std::uint8_t>>>
  full_walk_finalizer_metadata(const lexer::Tokenizer& tok);
  static std::optional<FastTokenizerTransitions> flat16_for(const lexer::Tokenizer& tok);
  static std::optional<FastTokenizerTransitions> flat32_for(const lexer::Tokenizer& tok);
  static std::optional<FastTokenizerTransitions> flat16_transitions_only_for(const lexer::Tokenizer& tok);

  // The constraint's table: Fallback for a tokenizer with virtual runtimes,
  // transitions-only Flat16 up to 16,384 states, Hybrid when some
  // state is compressed, else Dense.
  static FastTokenizerTransitions for_constraint(const lexer::Tokenizer& tok);
  // The mask tokenizer's table: Flat16 up to 32,767 states, Flat32 up to
  // 65,536, else none. With epsilon transitions only Flat16, and only for a
  // tokenizer with scalar deterministic dispatch.
  static std::optional<FastTokenizerTransitions> for_full_walk(const lexer::Tokenizer& tok);

  std::string debug() const;

 private:
  Form form_;
};

}  // namespace kestrix::runtime
