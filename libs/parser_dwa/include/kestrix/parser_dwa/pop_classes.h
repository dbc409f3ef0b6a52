// POP label classes: a set of stack symbols, written as a scope [lo, hi)
// minus excluded symbols, that one stack label stands for. In a classed
// stack automaton a class label takes the place of DEFAULT: it pops any one
// symbol of its class, an explicit finite set that survives cancellation,
// determinisation and minimisation without knowing which other labels the
// automaton uses elsewhere. Class k has the label 0x7ffffffd - k; equal
// classes share one label, and a label keeps its meaning for the table's
// life.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "kestrix/base/result.h"
#include "kestrix/weighted_automata/nwa.h"

namespace kestrix::parser_dwa {

class PopLabelClasses {
 public:
  // Error: "POP alphabet collides with reserved labels" when `alphabet`
  // reaches 0x7ffffffe.
  static base::Result<PopLabelClasses> create(std::uint32_t alphabet);

  // The label of [lo, hi) minus `excluded` (any order, repeats allowed),
  // interned when new; none when the class would be empty. Errors: "POP
  // class domain outside parser alphabet", "POP complement excludes an
  // out-of-domain symbol", "too many POP classes", "POP classes collide with
  // the concrete alphabet". A failed call changes nothing.
  base::Result<std::optional<std::int32_t>> intern_scoped_complement(std::uint32_t lo, std::uint32_t hi,
                                                                     std::span<const std::uint32_t> excluded);

  // A classed stack automaton may use only PUSHes and POPs of concrete
  // symbols and the labels of this table's classes (no DEFAULT), and must
  // stay inside its states.
  base::Result<void> validate(const weighted_automata::NWA& nwa) const;

  std::uint32_t alphabet() const { return alphabet_; }
  std::size_t size() const { return scopes_.size(); }
  std::pair<std::uint32_t, std::uint32_t> scope(std::size_t k) const { return scopes_[k]; }
  std::span<const std::uint32_t> excluded(std::size_t k) const { return *excluded_[k]; }
  bool contains(std::size_t k, std::uint32_t symbol) const;
  // The class index of a label, when the label is one of this table's.
  std::optional<std::size_t> class_of_label(std::int32_t label) const;

 private:
  std::uint32_t alphabet_ = 0;
  std::vector<std::shared_ptr<const std::vector<std::uint32_t>>> excluded_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> scopes_;
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::vector<std::uint32_t>>, std::int32_t> interned_;
};

}  // namespace kestrix::parser_dwa
