// Checking a phase-form template before anything is built from it: every
// phase acyclic, labels of the right phase, targets and links in range.
// The checked view carries each phase's topological order and the largest
// stack symbol the template mentions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/artifact/commit_templates.h"
#include "kestrix/base/result.h"
#include "kestrix/finite_automata/dfa.h"

namespace kestrix::parser_dwa::templates {

enum class Phase : std::uint8_t { Pop, Read, Push };
const char* to_string(Phase p);

// Every state once, each transition's source before its target (Kahn's
// order from the in-degree-0 states in index order), and the largest symbol
// of the phase's labels.
base::Result<std::pair<std::vector<std::size_t>, std::optional<std::uint32_t>>> topological_order(
    const finite_automata::DFA& dfa, Phase phase);

class ValidatedTemplate {
 public:
  static base::Result<ValidatedTemplate> create(const artifact::CommitTemplateDfas& tmpl);

  // The template's symbols must all lie below `alphabet`.
  base::Result<void> validate_alphabet(std::uint32_t alphabet) const;

  const artifact::CommitTemplateDfas& dfas() const { return *template_; }
  const std::vector<std::size_t>& pop_order() const { return pop_order_; }
  const std::vector<std::size_t>& read_order() const { return read_order_; }
  const std::vector<std::size_t>& push_order() const { return push_order_; }
  std::optional<std::uint32_t> max_stack_symbol() const { return max_stack_symbol_; }

 private:
  const artifact::CommitTemplateDfas* template_ = nullptr;
  std::vector<std::size_t> pop_order_;
  std::vector<std::size_t> read_order_;
  std::vector<std::size_t> push_order_;
  std::optional<std::uint32_t> max_stack_symbol_;
};

}  // namespace kestrix::parser_dwa::templates
