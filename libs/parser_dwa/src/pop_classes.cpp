#include "kestrix/parser_dwa/pop_classes.h"

#include <algorithm>
#include <string>

#include "kestrix/parser_dwa/stack_labels.h"

namespace kestrix::parser_dwa {

base::Result<PopLabelClasses> PopLabelClasses::create(std::uint32_t alphabet) {
  if (alphabet >= 0x7ffffffeu) return base::err(std::string("POP alphabet collides with reserved labels"));
  PopLabelClasses t;
  t.alphabet_ = alphabet;
  return t;
}

base::Result<std::optional<std::int32_t>> PopLabelClasses::intern_scoped_complement(
    std::uint32_t lo, std::uint32_t hi, std::span<const std::uint32_t> excluded) {
  if (lo > hi || hi > alphabet_) return base::err(std::string("POP class domain outside parser alphabet"));
  std::vector<std::uint32_t> ex(excluded.begin(), excluded.end());
  std::sort(ex.begin(), ex.end());
  ex.erase(std::unique(ex.begin(), ex.end()), ex.end());
  for (std::uint32_t s : ex) {
    if (s < lo || s >= hi) return base::err(std::string("POP complement excludes an out-of-domain symbol"));
  }
  if (hi - lo == ex.size()) return std::optional<std::int32_t>{};
  auto key = std::tuple{lo, hi, ex};
  if (auto it = interned_.find(key); it != interned_.end()) return std::optional<std::int32_t>{it->second};
  const std::size_t k = scopes_.size();
  if (k > 0x7fffffffu) return base::err(std::string("too many POP classes"));
  const std::int32_t label = static_cast<std::int32_t>(static_cast<std::uint32_t>(kFirstClassLabel) - static_cast<std::uint32_t>(k));
  if (static_cast<std::int64_t>(label) < static_cast<std::int64_t>(alphabet_)) {
    return base::err(std::string("POP classes collide with the concrete alphabet"));
  }
  excluded_.push_back(std::make_shared<const std::vector<std::uint32_t>>(std::move(ex)));
  scopes_.emplace_back(lo, hi);
  interned_.emplace(std::move(key), label);
  return std::optional<std::int32_t>{label};
}

bool PopLabelClasses::contains(std::size_t k, std::uint32_t symbol) const {
  const auto [lo, hi] = scopes_[k];
  const auto& ex = *excluded_[k];
  return lo <= symbol && symbol < hi && !std::binary_search(ex.begin(), ex.end(), symbol);
}

std::optional<std::size_t> PopLabelClasses::class_of_label(std::int32_t label) const {
  if (label < 0 || label > kFirstClassLabel || static_cast<std::uint32_t>(label) < alphabet_) return std::nullopt;
  const std::size_t k = static_cast<std::size_t>(kFirstClassLabel - label);
  if (k >= scopes_.size()) return std::nullopt;
  return k;
}

base::Result<void> PopLabelClasses::validate(const weighted_automata::NWA& nwa) const {
  const std::size_t n = nwa.states.size();
  for (std::uint32_t s : nwa.start_states) {
    if (s >= n) return base::err(std::string("classed stack program has an invalid start state"));
  }
  for (const auto& state : nwa.states) {
    for (const auto& [label, targets] : state.transitions) {
      const bool known = (label < 0 && (static_cast<std::uint32_t>(label) & 0x7fffffffu) < alphabet_) ||
                         (label >= 0 && static_cast<std::uint32_t>(label) < alphabet_) ||
                         class_of_label(label).has_value();
      if (!known) return base::err(std::string("classed stack program contains an unknown label"));
      for (const auto& [t, w] : targets) {
        if (t >= n) return base::err(std::string("classed stack program transition leaves its graph"));
      }
    }
    for (const auto& [t, w] : state.epsilons) {
      if (t >= n) return base::err(std::string("classed stack program epsilon leaves its graph"));
    }
  }
  return {};
}

}  // namespace kestrix::parser_dwa
