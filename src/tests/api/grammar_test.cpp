// Grammar values and bindings, and the build options.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kestrix/api/grammar.h"
#include "kestrix/base/stop.h"

namespace kestrix {
namespace {

vocab::Vocab small_vocab() { return vocab::Vocab({{0, {'a'}}, {1, {'b'}}, {2, {'c'}}}); }

std::string error_display(const base::Fallible<Grammar>& r) { return r.ok() ? "<ok>" : r.error().display(); }

// A KEST parent with one slot of each kind, one inside an inline sub-grammar.
const char* kParent =
    "kest 1; start s; extern token t; extern grammar G; nt s = t G inner;"
    "g inner = { start x; extern token u; nt x = u; };";

TEST(GrammarBind, Messages) {
  const vocab::Vocab v = small_vocab();
  const Grammar parent = Grammar::kest(kParent);
  const Grammar child = Grammar::lark("start: \"a\"");
  struct Row {
    Grammar receiver;
    std::string name;
    GrammarValue value;
    std::string display;
  } rows[] = {
      // The kind is refused before the name is looked at.
      {Grammar::lark("start: \"a\""), "t", v.token(0).value(),
       "Compilation error: external bindings require a KEST parent grammar"},
      {Grammar::ebnf("s ::= \"a\""), "nope", child, "Compilation error: external bindings require a KEST parent grammar"},
      {Grammar::json_schema("{}"), "G", child, "Compilation error: external bindings require a KEST parent grammar"},
      {Grammar::kest("kest 2; start s; nt s = 'a';"), "t", v.token(0).value(),
       "Grammar parse error: unsupported or malformed KEST version header: kest 2; only kest 1; is supported"},
      {parent, "G", v.token(0).value(), "Compilation error: external \"G\" has kind grammar, not token"},
      {parent, "t", child, "Compilation error: external \"t\" has kind token, not grammar"},
      {parent, "inner::u", child, "Compilation error: external \"inner::u\" has kind token, not grammar"},
      {parent, "u", v.tokens({0, 2}).value(), "Compilation error: no external token named \"u\" is declared"},
      {parent, "H\"", child, "Compilation error: no external grammar named \"H\\\"\" is declared"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(error_display(row.receiver.bind(row.name, row.value)), row.display) << row.name;
  }
}

TEST(GrammarBind, NewValueEachTimeAndNoRebinding) {
  const vocab::Vocab v = small_vocab();
  const Grammar parent = Grammar::kest(kParent);
  auto once = parent.bind("t", v.token(1).value());
  ASSERT_TRUE(once.ok()) << once.error().display();
  EXPECT_FALSE(parent.has_bindings());
  EXPECT_EQ(once->source().data(), parent.source().data());  // the text is shared, not copied
  EXPECT_EQ(once->kind(), GrammarSourceKind::Kest);

  EXPECT_EQ(error_display(once->bind("t", v.tokens({0, 1}).value())),
            "Compilation error: external \"t\" was bound more than once");
  auto twice = once->bind("inner::u", v.tokens({0, 1}).value());
  ASSERT_TRUE(twice.ok()) << twice.error().display();
  auto three = twice->bind("G", Grammar::lark("start: \"c\""));
  ASSERT_TRUE(three.ok()) << three.error().display();
  // Ordered by name bytes; the earlier values are unchanged.
  std::vector<std::string> names;
  for (const auto& [name, value] : three->bindings()) names.push_back(name + ":" + std::string(value.slot_kind()));
  EXPECT_EQ(names, (std::vector<std::string>{"G:grammar", "inner::u:token", "t:token"}));
  EXPECT_EQ(once->bindings().size(), 1u);
  EXPECT_EQ(three->bindings().at("t").exact_token()->token_id(), 1u);
  EXPECT_EQ(three->bindings().at("inner::u").exact_tokens()->token_ids(), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(three->bindings().at("G").grammar()->source(), "start: \"c\"");

}

TEST(BuildOptions, DefaultsAndBackend) {
  const BuildOptions defaults;
  EXPECT_TRUE(defaults.end_tokens.empty());
  EXPECT_EQ(defaults.parser_backend, ParserBackend::TEMPLATE_DFA);
  EXPECT_EQ(defaults.optimization, Optimization::AUTO);
  EXPECT_FALSE(defaults.boundary_trigger.has_value());
  // The values the Python option classes compare equal to.
  EXPECT_EQ(static_cast<int>(Optimization::FAST_RUNTIME), 3);
  EXPECT_EQ(static_cast<int>(BoundaryTriggerDetail::EXACT), 2);
  EXPECT_EQ(static_cast<int>(ParserBackend::LR_TABLE), 0);

  BuildOptions o;
  o.end_tokens = {4};
  BuildOptions kept = std::move(o).with_parser_backend(ParserBackend::TEMPLATE_DFA);
  EXPECT_EQ(kept.end_tokens, (std::vector<std::uint32_t>{4}));
  try {
    (void)kept.with_parser_backend(ParserBackend::LR_TABLE);
    ADD_FAILURE() << "LR_TABLE was accepted";
  } catch (const base::Stop& s) {
    EXPECT_EQ(s.message(),
              "LR-BACKED CONSTRAINT REQUEST IS FORBIDDEN: only native template Constraints may be materialized");
  }
}

}  // namespace
}  // namespace kestrix
