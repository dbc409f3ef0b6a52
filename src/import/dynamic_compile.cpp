// The dynamic compile roads of the import front door: every dynamic named
// alternative lowered and compiled on its own by the dynamic pipeline, the
// results joined in alternative order into one DynamicConstraint.
//
// Alternatives compile one after another on the calling thread (each
// compile forks onto the compile pool itself); a failure drops whatever was
// compiled before it. Join order is alternative order, so the result never
// depends on timing.
#include <chrono>
#include <optional>

#include "import/phase.h"
#include "kestrix/base/diag.h"
#include "kestrix/base/env.h"
#include "kestrix/compiler/dynamic_compile.h"
#include "kestrix/grammar/import/kest.h"
#include "kestrix/grammar/lower.h"
#include "kestrix/grammar/unproductive.h"
#include "kestrix/import/dynamic_roads.h"
#include "kestrix/runtime/artifact/constraint.h"
#include "kestrix/runtime/dynamic_constraint.h"

namespace kestrix::import {
namespace {

struct CompileTimes {
  double lower_ms = 0;
  double compile_ms = 0;
};

// Lowers and compiles every alternative, in order.
base::Fallible<std::vector<runtime::DynamicConstraint>> compile_alternatives(
    std::vector<grammar::NamedGrammar> alternatives, const vocab::Vocab& vocab,
    glr::table::GlrTableConstruction construction, bool ordinary, CompileTimes* times) {
  std::vector<runtime::DynamicConstraint> compiled;
  compiled.reserve(alternatives.size());
  std::optional<base::Error> nothing_derived;
  for (auto& alternative : alternatives) {
    auto mark = std::chrono::steady_clock::now();
    auto lowered = grammar::lower(alternative);
    if (times) times->lower_ms += detail::elapsed_ms(mark);
    if (!lowered.ok()) return base::Err{base::Error::grammar_parse(lowered.error().message())};
    // An alternative that derives nothing adds nothing to the union; only
    // when every one of them is empty is the grammar refused.
    if (!grammar::derives_some_string(lowered.value())) {
      if (!nothing_derived) nothing_derived = compiler::empty_language_error(lowered.value());
      continue;
    }
    // The named form is not needed past this point; free it before the
    // compile, which is where the memory peak is.
    alternative = grammar::NamedGrammar{};
    mark = std::chrono::steady_clock::now();
    auto constraint = compiler::compile_dynamic_owned_impl(std::move(lowered).value(), vocab, construction,
                                                           /*finalize_runtime=*/true, ordinary);
    if (times) times->compile_ms += detail::elapsed_ms(mark);
    if (!constraint.ok()) return base::Err{constraint.error()};
    compiled.push_back(std::move(constraint).value());
  }
  if (compiled.empty() && nothing_derived) return base::Err{*nothing_derived};
  return compiled;
}

}  // namespace

base::Fallible<runtime::DynamicConstraint> compile_dynamic_from_source(
    std::string_view source, const vocab::Vocab& vocab, glr::table::GlrTableConstruction construction,
    const Reader& reader, const Transform* transform, const std::vector<std::uint32_t>& end_token_ids) {
  const bool ordinary = runtime::DynamicParserBackend::ordinary_dynamic();
  const bool timing = base::env_present("KESTRIX_PROFILE_DYNAMIC_TOP");
  const auto total_start = std::chrono::steady_clock::now();

  auto alternatives = dynamic_named_alternatives(source, reader, transform, end_token_ids);
  if (!alternatives.ok()) return base::Err{alternatives.error()};
  const double import_ms = detail::elapsed_ms(total_start);

  CompileTimes times;
  auto compiled = compile_alternatives(std::move(alternatives).value(), vocab, construction, ordinary, &times);
  if (!compiled.ok()) return base::Err{compiled.error()};

  const auto wrap_start = std::chrono::steady_clock::now();
  auto joined = runtime::DynamicConstraint::from_alternatives(std::move(compiled).value());
  const double wrap_ms = detail::elapsed_ms(wrap_start);

  if (timing) {
    base::DiagLine(base::diag_prefix::kProfile, "dynamic_top")
        .ms("import_ms", import_ms)
        .ms("ast_lower_ms", times.lower_ms)
        .ms("compile_ms", times.compile_ms)
        .ms("wrap_ms", wrap_ms)
        .ms("total_ms", detail::elapsed_ms(total_start))
        .to_stderr();
  }
  return joined;
}

base::Fallible<runtime::DynamicConstraint> dynamic_constraint_from_kest_grammar_with_subgrammars_and_bindings(
    std::string_view source, const vocab::Vocab& vocab,
    const std::vector<std::pair<std::string, std::vector<std::uint32_t>>>& bindings) {
  return with_large_import_stack([&]() -> base::Fallible<runtime::DynamicConstraint> {
    auto first_placeholder = first_external_placeholder_token_id(vocab);
    if (!first_placeholder.ok()) return base::Err{first_placeholder.error()};

    std::vector<grammar::kest::ExactTokenBinding> exact;
    exact.reserve(bindings.size());
    for (const auto& [name, ids] : bindings) exact.push_back(grammar::kest::ExactTokenBinding{name, ids});
    auto read = grammar::kest::from_kest_with_bindings_and_external_subgrammars(source, *first_placeholder, {}, exact);
    if (!read.ok()) return base::Err{base::Error::grammar_parse(read.error())};
    auto [named, placeholders] = std::move(read).value();

    const bool ordinary = runtime::DynamicParserBackend::ordinary_dynamic();
    auto alternatives = dynamic_named_alternatives_from_named(std::move(named), nullptr, {});
    if (!alternatives.ok()) return base::Err{alternatives.error()};
    auto compiled = compile_alternatives(std::move(alternatives).value(), vocab,
                                         glr::table::GlrTableConstruction::ExperimentalCoreMerged, ordinary, nullptr);
    if (!compiled.ok()) return base::Err{compiled.error()};
    auto joined = runtime::DynamicConstraint::from_alternatives(std::move(compiled).value());

    std::vector<std::pair<std::uint32_t, std::string>> linker;
    linker.reserve(placeholders.size());
    for (auto& p : placeholders) linker.emplace_back(p.token_id, std::move(p.name));
    auto attached = joined.attach_late_grammar_placeholders(linker);
    if (!attached.ok()) return base::Err{attached.error()};
    return joined;
  });
}

}  // namespace kestrix::import
