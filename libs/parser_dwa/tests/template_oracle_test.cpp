// Template DFAs against the GLR runtime. For small grammars (unit-reduction
// inlining on, both table constructions) and every stack the runtime
// reaches from the start on short terminal strings: applying a terminal's
// template DFA to the stack gives exactly the stacks the runtime reaches by
// shifting that terminal on the stack alone, and so does its phase form
// (DEFAULT specialised, split into POP, READ and PUSH), and its admission
// domain admits exactly the stacks on which the step fires; the completion
// template applies exactly to the stacks the runtime finishes on.
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

// The grammar-analysis header before the GSS headers (see the parser header).
#include "kestrix/glr/analysis/analyzed_grammar.h"
#include "kestrix/glr/parser/admission.h"
#include "kestrix/glr/parser/advance.h"
#include "kestrix/glr/ds/leveled_gss/build.h"
#include "kestrix/glr/ds/leveled_gss/walks.h"
#include "kestrix/glr/table/glr_table.h"
#include "kestrix/parser_dwa/stack_labels.h"
#include "kestrix/parser_dwa/templates/admission.h"
#include "kestrix/parser_dwa/templates/characterize.h"
#include "kestrix/parser_dwa/templates/commit_split.h"
#include "kestrix/parser_dwa/templates/compile_dfa.h"
#include "kestrix/parser_dwa/templates/completion.h"
#include "kestrix/parser_dwa/templates/validate.h"
#include "tests/table/grammar_fixture.h"

namespace kestrix::parser_dwa::templates {
namespace {

namespace lg = glr::ds::leveled_gss;
using glr::accumulator::TerminalsDisallowed;
using glr::parser::Gss;
using Stack = std::vector<std::uint32_t>;  // bottom first
using StackSet = std::set<Stack>;

Gss gss_of(const StackSet& stacks) {
  std::vector<std::pair<Stack, TerminalsDisallowed>> pairs;
  for (const Stack& s : stacks) pairs.emplace_back(s, TerminalsDisallowed());
  return lg::from_stacks<TerminalsDisallowed>(pairs);
}

StackSet stacks_of(const Gss& gss) {
  StackSet out;
  const auto stacks = lg::to_stacks(gss, 1u << 16);
  if (!stacks) throw std::runtime_error("too many stacks to list");
  for (const auto& [s, acc] : *stacks) out.insert(s);
  return out;
}

// Every stack the template DFA turns `stack` into (DEFAULT pops any one
// symbol). A POP after a PUSH is a malformed template word.
StackSet apply_template(const finite_automata::DFA& dfa, const Stack& stack, std::string& fault) {
  StackSet out;
  struct Item {
    std::uint32_t state;
    std::size_t popped;
    Stack pushed;
  };
  std::vector<Item> work{{dfa.start_state, 0, {}}};
  while (!work.empty()) {
    Item it = std::move(work.back());
    work.pop_back();
    if (it.state >= dfa.states.size()) continue;
    const auto& st = dfa.states[it.state];
    if (st.is_accepting) {
      Stack result(stack.begin(), stack.end() - static_cast<std::ptrdiff_t>(it.popped));
      result.insert(result.end(), it.pushed.begin(), it.pushed.end());
      out.insert(std::move(result));
    }
    for (const auto& [label, target] : st.transitions) {
      if (is_push_label(label)) {
        Item next = it;
        next.state = target;
        next.pushed.push_back(pushed_symbol(label));
        work.push_back(std::move(next));
        continue;
      }
      if (!it.pushed.empty()) {
        fault = fmt::format("pop label {} after a push", label);
        continue;
      }
      if (it.popped >= stack.size()) continue;
      const std::uint32_t symbol = stack[stack.size() - 1 - it.popped];
      if (label != kDefaultLabel && static_cast<std::uint32_t>(label) != symbol) continue;
      work.push_back(Item{target, it.popped + 1, {}});
    }
  }
  return out;
}

// Every stack the phase form turns `stack` into, read as the commit engine
// reads it: DEFAULT pops only a symbol without an edge of its own at that
// state. The recombined NFA keeps each phase state's edges, so the reading
// runs on it state by state.
StackSet apply_phase_form(const artifact::CommitTemplateDfas& split, const Stack& stack) {
  const finite_automata::NFA nfa = recombine_split_commit_template_language(split);
  StackSet out;
  struct Item {
    std::uint32_t state;
    std::size_t popped;
    Stack pushed;
  };
  std::vector<Item> work;
  for (std::uint32_t s : nfa.start_states) work.push_back({s, 0, {}});
  while (!work.empty()) {
    Item it = std::move(work.back());
    work.pop_back();
    const auto& st = nfa.states[it.state];
    if (st.is_accepting) {
      Stack result(stack.begin(), stack.end() - static_cast<std::ptrdiff_t>(it.popped));
      result.insert(result.end(), it.pushed.begin(), it.pushed.end());
      out.insert(std::move(result));
    }
    for (std::uint32_t e : st.epsilons) work.push_back({e, it.popped, it.pushed});
    for (const auto& [label, targets] : st.transitions) {
      Item next = it;
      if (is_push_label(label)) {
        next.pushed.push_back(pushed_symbol(label));
      } else {
        if (!it.pushed.empty() || it.popped >= stack.size()) continue;
        const std::uint32_t symbol = stack[stack.size() - 1 - it.popped];
        const bool own = st.transitions.contains(static_cast<std::int32_t>(symbol));
        if (label == kDefaultLabel ? own : static_cast<std::uint32_t>(label) != symbol) continue;
        next.popped += 1;
      }
      for (std::uint32_t t : targets) {
        next.state = t;
        work.push_back(next);
      }
    }
  }
  return out;
}

// The stacks the runtime holds after any prefix of a string of at most
// `max_len` terminals, starting from the initial stack [0].
StackSet reachable_stacks(const glr::table::GLRTable& t, std::size_t max_len) {
  StackSet all{{0}};
  StackSet frontier{{0}};
  for (std::size_t len = 0; len < max_len; ++len) {
    StackSet next;
    for (const Stack& s : frontier) {
      for (std::uint32_t term = 0; term < t.num_terminals; ++term) {
        for (const Stack& r : stacks_of(glr::parser::advance_stacks(t, gss_of({s}), term))) {
          if (all.insert(r).second) next.insert(r);
        }
      }
    }
    frontier = std::move(next);
  }
  return all;
}

struct GrammarCase {
  const char* name;
  std::vector<std::string> productions;
  std::size_t max_len;
};

class TemplatesAgreeWithRuntime : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(TemplatesAgreeWithRuntime, OnEveryReachableStack) {
  const GrammarCase& c = GetParam();
  const auto named = glr::testing::make_grammar(c.productions);
  const auto g = glr::analysis::AnalyzedGrammar::from_grammar_def(named.def);
  for (const auto how : {glr::table::GlrTableConstruction::Lalr, glr::table::GlrTableConstruction::LegacyRowBisim}) {
    const auto t = glr::table::GLRTable::build_with_default_construction(g, how);
    const auto chars = try_characterize_terminals(t);
    ASSERT_TRUE(chars.ok()) << c.name << ": " << chars.error();
    const Templates templates = Templates::from_characterizations(chars.value());
    ASSERT_EQ(templates.dfas.size(), t.num_terminals);
    const auto completion = characterize_completion_domain(t);
    ASSERT_TRUE(completion.ok()) << c.name << ": " << completion.error();
    const auto completion_dfa = compile_template_dfa(completion.value());
    // The phase forms the commit engine runs, DEFAULT specialised first.
    std::map<std::uint32_t, artifact::CommitTemplateDfas> phase_forms;
    std::map<std::uint32_t, TemplateDomain> domains;
    for (const auto& [term, dfa] : templates.dfas) {
      auto split = try_split_commit_template_dfas(specialize_template_dfa_defaults_for_commit(dfa));
      ASSERT_TRUE(split.has_value()) << c.name << " terminal " << term;
      const auto validated = ValidatedTemplate::create(*split);
      ASSERT_TRUE(validated.ok()) << c.name << ": " << validated.error();
      EXPECT_TRUE(validated.value().validate_alphabet(t.num_states).ok()) << c.name;
      auto domain = TemplateDomain::from_validated(validated.value());
      ASSERT_TRUE(domain.ok()) << c.name << ": " << domain.error();
      domains.emplace(term, std::move(domain.value()));
      phase_forms.emplace(term, std::move(*split));
    }
    const auto completion_split = compile_completion_template(t);
    ASSERT_TRUE(completion_split.ok()) << c.name << ": " << completion_split.error();
    const StackSet stacks = reachable_stacks(t, c.max_len);
    ASSERT_GT(stacks.size(), 2u);
    for (const Stack& s : stacks) {
      const std::string where = fmt::format("{} ({}) stack {}", c.name, glr::table::to_string(how), s);
      for (std::uint32_t term = 0; term < t.num_terminals; ++term) {
        const auto& dfa = templates.dfas.at(term);
        ASSERT_TRUE(dfa.compute_is_acyclic()) << where;
        std::string fault;
        const StackSet got = apply_template(dfa, s, fault);
        EXPECT_EQ(fault, "") << where;
        const StackSet runtime = stacks_of(glr::parser::advance_stacks(t, gss_of({s}), term));
        EXPECT_EQ(got, runtime) << where << " terminal " << term;
        EXPECT_EQ(apply_phase_form(phase_forms.at(term), s), runtime) << where << " phase form of terminal " << term;
        // Read top first, the whole stack decides whether the step fires.
        const Stack top_first(s.rbegin(), s.rend());
        EXPECT_EQ(domains.at(term).probe_top_first(top_first).first == TopAdmission::Admit, !runtime.empty())
            << where << " admission of terminal " << term;
      }
      std::string fault;
      const StackSet finished = apply_template(completion_dfa, s, fault);
      EXPECT_EQ(fault, "") << where;
      EXPECT_EQ(!finished.empty(), glr::parser::stacks_finished(t, gss_of({s}))) << where;
      EXPECT_EQ(apply_phase_form(completion_split.value(), s), finished) << where;
      for (const Stack& f : finished) {
        const auto* a = t.action[f.back()].get(glr::table::kEndOfInput);
        const bool accepts = a != nullptr && (a->kind() == glr::table::Action::Kind::Accept ||
                                              (a->as<glr::table::act::Split>() != nullptr &&
                                               a->as<glr::table::act::Split>()->accept));
        EXPECT_TRUE(accepts) << where << " completes to " << fmt::format("{}", f);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Grammars, TemplatesAgreeWithRuntime,
    ::testing::Values(
        GrammarCase{"arithmetic", {"E : E + T", "E : T", "T : T * F", "T : F", "F : ( E )", "F : id"}, 5},
        GrammarCase{"reduce_reduce", {"S : A", "S : B", "A : x", "B : x", "A : A y", "B : B z"}, 5},
        GrammarCase{"parenthesised", {"S : ( S )", "S : ( )", "S : x"}, 6},
        GrammarCase{"json_like",
                    {"V : { M }", "V : { }", "V : [ L ]", "V : [ ]", "V : s", "V : n", "M : M , P", "M : P",
                     "P : s : V", "L : L , V", "L : V"},
                    5},
        GrammarCase{"optional_tail", {"S : a B c", "B : B b", "B : d", "B :", "S : a c c"}, 5},
        GrammarCase{"ambiguous_prefix", {"S : X y", "S : Y y", "X : x", "Y : x", "X : X x", "Y : Y x x"}, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// Grammars whose reductions on one terminal (or at the end) can chain
// without bound: their templates would be cyclic, so the compile fails
// with the cycle, never half-built.
TEST(TemplatesOfUnboundedReductions, AreACompileError) {
  struct Case {
    const char* name;
    std::vector<std::string> productions;
    bool completion;  // the end of input reduces without bound; the terminals do not
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ambiguous sums", {"E : E + E", "E : a"}, false,
       "terminal characterization for terminal 0 contains a reduction cycle: [0, 0]"},
      {"right recursion", {"L : x , L", "L : x"}, true,
       "completion template requires a cyclic reduction relation: [0, 0]"},
  };
  for (const Case& c : cases) {
    const auto named = glr::testing::make_grammar(c.productions);
    const auto g = glr::analysis::AnalyzedGrammar::from_grammar_def(named.def);
    const auto t = glr::table::GLRTable::build_with_default_construction(g, glr::table::GlrTableConstruction::Lalr);
    const auto chars = try_characterize_terminals(t);
    const auto completion = characterize_completion_domain(t);
    if (c.completion) {
      EXPECT_TRUE(chars.ok()) << c.name;
      ASSERT_FALSE(completion.ok()) << c.name;
      EXPECT_EQ(completion.error(), c.error) << c.name;
    } else {
      ASSERT_FALSE(chars.ok()) << c.name;
      EXPECT_EQ(chars.error(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrix::parser_dwa::templates
