// The native template programs of every selected terminal of an index.
//
// Terminals with equal signatures form one action group and are
// characterised once; groups whose characterisations are equal share one
// program, compiled and prepared by exactly one owner (the first group to
// enter the characterisation into the interner). Groups run in parallel;
// every group runs to the end, and then the failure of the smallest
// terminal, if any, refuses the whole selection, so serial and parallel
// runs give the same programs and the same error.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "kestrix/artifact/commit_templates.h"
#include "kestrix/base/guards.h"
#include "kestrix/base/parallel_map.h"
#include "kestrix/base/result.h"
#include "kestrix/parser_dwa/templates/characterize.h"
#include "kestrix/parser_dwa/templates/native/program_compiler.h"
#include "kestrix/parser_dwa/templates/native/table_index.h"
#include "kestrix/parser_dwa/templates/settings.h"

namespace kestrix::parser_dwa::templates::native {

struct NativeCompileError {
  std::string message;
  std::uint32_t terminal = 0;
  // "terminal {} template compilation failed: {}; refusing table fallback"
  std::string to_string() const {
    return fmt::format("terminal {} template compilation failed: {}; refusing table fallback", terminal, message);
  }
  friend bool operator==(const NativeCompileError&, const NativeCompileError&) = default;
};

template <class P>
struct CompiledGroup {
  std::vector<std::uint32_t> terminals;  // ascending
  std::shared_ptr<const P> program;
};

template <class P>
struct CompiledSelection {
  std::vector<CompiledGroup<P>> groups;  // by smallest terminal
  std::size_t action_groups = 0;
  std::size_t compiled_groups = 0;
};

// Off when unset; else off for "", "0", "no", "off", "false" (trimmed, case
// folded) and on for anything else. Read on every call.
bool native_flag(const char* name);
// The row fan-out runs in parallel unless macro parallelism is off or the
// pool has one thread.
bool native_parallel();

template <class P, class Prepare>
base::Result<CompiledSelection<P>, NativeCompileError> compile_selected(const NativeTableIndex& index,
                                                                       const ProgramCompiler& compiler,
                                                                       const Prepare& prepare) {
  using Program = std::shared_ptr<const P>;
  struct Cell {
    // Filled once, by the owner, before the fan-out joins.
    std::optional<std::variant<Program, std::string>> value;
  };
  struct Entry {
    std::shared_ptr<const TerminalCharacterization> characterization;
    std::shared_ptr<Cell> cell;
  };
  struct Row {
    std::vector<std::uint32_t> terminals;
    std::shared_ptr<const TerminalCharacterization> characterization;
    std::shared_ptr<Cell> cell;
    std::optional<NativeCompileError> failure;
  };

  const std::vector<std::vector<std::uint32_t>> groups = index.action_groups();
  const bool validate_quotient =
      compiler_template_validation_enabled() || native_flag("KESTRIX_VALIDATE_CHARACTERIZATION_QUOTIENT");
  const bool validate_signatures =
      compiler_template_validation_enabled() || native_flag("KESTRIX_VALIDATE_SPARSE_ACTION_SIGNATURES");
  std::mutex interner_lock;
  std::unordered_map<std::uint64_t, std::vector<Entry>> interner;

  const auto build_row = [&](std::size_t g) -> Row {
    Row row;
    row.terminals = groups[g];
    const std::uint32_t t0 = row.terminals.front();
    if (validate_signatures) {
      for (std::uint32_t t : row.terminals) index.validate_sparse_signature(t);
    }
    auto c = index.characterize_terminal(t0);
    if (!c.ok()) {
      row.failure = NativeCompileError{c.error(), t0};
      return row;
    }
    if (validate_quotient) {
      for (std::size_t i = 1; i < row.terminals.size(); ++i) {
        auto other = index.characterize_terminal(row.terminals[i]);
        if (!other.ok()) {
          row.failure = NativeCompileError{other.error(), row.terminals[i]};
          return row;
        }
        if (!(other.value() == c.value())) {
          base::fail_internal_invariant(
              fmt::format("assertion failed: native action quotient member terminal {}", row.terminals[i]));
        }
      }
    }
    const std::uint64_t key = characterization_fingerprint(c.value());
    {
      std::lock_guard<std::mutex> hold(interner_lock);
      for (const Entry& e : interner[key]) {
        if (*e.characterization == c.value()) {
          row.characterization = e.characterization;
          row.cell = e.cell;
          return row;
        }
      }
      row.characterization = std::make_shared<const TerminalCharacterization>(std::move(c).value());
      row.cell = std::make_shared<Cell>();
      interner[key].push_back(Entry{row.characterization, row.cell});
    }
    // This group owns the characterisation: it alone compiles and prepares.
    std::variant<Program, std::string> result;
    auto program = compiler.compile(*row.characterization);
    if (!program.ok()) {
      result = program.error();
    } else {
      auto prepared = prepare(std::move(program).value());
      if (prepared.ok()) {
        result = std::make_shared<const P>(std::move(prepared).value());
      } else {
        result = std::string(prepared.error());
      }
    }
    if (row.cell->value) base::fail_internal_invariant("one compiler owner per exact key");
    row.cell->value = std::move(result);
    return row;
  };
  std::vector<Row> rows = base::parallel_map(groups.size(), native_parallel(), build_row);

  std::optional<NativeCompileError> first;
  const auto consider = [&](NativeCompileError e) {
    if (!first || e.terminal < first->terminal) first = std::move(e);
  };
  for (const Row& row : rows) {
    if (row.failure) {
      consider(*row.failure);
      continue;
    }
    if (!row.cell->value) base::fail_internal_invariant("owner completed before join");
    if (const auto* message = std::get_if<std::string>(&*row.cell->value)) {
      consider(NativeCompileError{*message, row.terminals.front()});
    }
  }
  if (first) return base::Err<NativeCompileError>{std::move(*first)};

  if (validate_quotient) {
    const glr::table::GLRTable& table = index.table();
    auto established = try_characterize_selected_terminals_for_terminal_count(table, table.num_terminals, index.selected);
    if (!established.ok()) return base::Err<NativeCompileError>{NativeCompileError{established.error(), 0}};
    for (const Row& row : rows) {
      for (std::uint32_t t : row.terminals) {
        auto it = established.value().find(t);
        if (it == established.value().end() || !(it->second == *row.characterization)) {
          base::fail_internal_invariant(
              fmt::format("assertion failed: native characterization differs from established relation for terminal {}", t));
        }
      }
    }
  }

  CompiledSelection<P> out;
  out.action_groups = groups.size();
  std::map<const Cell*, std::size_t> by_cell;
  for (Row& row : rows) {
    auto [it, fresh] = by_cell.try_emplace(row.cell.get(), out.groups.size());
    if (fresh) {
      if (!row.cell->value) base::fail_internal_invariant("joined owner");
      const auto* program = std::get_if<Program>(&*row.cell->value);
      if (program == nullptr) base::fail_internal_invariant("internal error: entered unreachable code: failures handled above");
      out.groups.push_back(CompiledGroup<P>{std::move(row.terminals), *program});
    } else {
      auto& terminals = out.groups[it->second].terminals;
      terminals.insert(terminals.end(), row.terminals.begin(), row.terminals.end());
    }
  }
  for (auto& g : out.groups) std::sort(g.terminals.begin(), g.terminals.end());
  std::sort(out.groups.begin(), out.groups.end(),
            [](const CompiledGroup<P>& a, const CompiledGroup<P>& b) { return a.terminals.front() < b.terminals.front(); });
  out.compiled_groups = out.groups.size();
  return out;
}

}  // namespace kestrix::parser_dwa::templates::native
