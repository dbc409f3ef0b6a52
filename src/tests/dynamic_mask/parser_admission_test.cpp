#include "runtime/dynamic_mask/parser_admission.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kestrix/base/guards.h"
#include "kestrix/base/stop.h"
#include "kestrix/glr/ds/leveled_gss/merge.h"
#include "runtime/commit/parser_advance.h"
#include "runtime/dynamic_mask/parser_cache.h"
#include "tests/dynamic_mask/parser_fixtures.h"

namespace kestrix::runtime::dynamic_mask {
namespace {

using namespace testing;
namespace lg = glr::ds::leveled_gss;

// Prefixes at a token boundary, with the terminals the parser takes there.
struct Prefix {
  std::string text;
  std::vector<std::uint32_t> admitted;
};
const std::vector<Prefix> kPrefixes = {
    {"", {kA, kX}}, {"a", {kA, kB}}, {"aa", {kA, kB}}, {"aab", {kB}}, {"ab", {}}, {"a ab", {kB}},
};

TEST(ParserAdmission, AdmittedTerminalsAgreeWithTheCommitEngine) {
  const auto c = pairs_constraint();
  for (const Prefix& p : kPrefixes) {
    const ConstraintState s = state_after(c, p.text);
    const PlainGss stacks = boundary_stacks(s);
    ASSERT_FALSE(stacks.is_empty()) << p.text;
    const ds::BitSet admitted = exact_parser_admission_for_stacks(*c, stacks);
    EXPECT_EQ(admitted.len(), kTerminals) << p.text;
    EXPECT_EQ(ones(admitted), p.admitted) << p.text;
    for (std::uint32_t t = 0; t < kTerminals; ++t) {
      EXPECT_EQ(admitted.contains(t), commit::parser_may_advance_on(*c, stacks, t)) << p.text << " terminal " << t;
    }
  }
}

// Every child is the stacks the parser step itself gives; a terminal no
// stack takes gives none (never an empty GSS); the ignore terminal gives the
// input object back.
TEST(ParserAdmission, ChildAgreesWithAdvancingTheStacksDirectly) {
  const auto c = pairs_constraint();
  const auto& table = c->lr_table();
  for (const Prefix& p : kPrefixes) {
    const PlainGss stacks = boundary_stacks(state_after(c, p.text));
    for (std::uint32_t t = 0; t < kTerminals; ++t) {
      const auto child = parser_child(*c, stacks, t);
      if (t == kWs) {
        ASSERT_TRUE(child.has_value());
        EXPECT_TRUE(child->root().same_as(stacks.root())) << p.text;
        continue;
      }
      const Gss direct = glr::parser::advance_stacks(table, stacks, t);
      ASSERT_EQ(child.has_value(), !direct.is_empty()) << p.text << " terminal " << t;
      if (child) {
        EXPECT_FALSE(child->is_empty());
        EXPECT_TRUE(*child == direct) << p.text << " terminal " << t;
      }
    }
  }
}

TEST(ParserAdmission, PlainStacksDropAccumulatorsAndKeepPlainObjects) {
  const PlainGss plain = one_stack({0, 3});
  EXPECT_TRUE(plain_gss(plain).root().same_as(plain.root()));
  const auto acc = glr::accumulator::TerminalsDisallowed().with_insert(7, 1);
  const Gss guarded = lg::from_single_stack<glr::accumulator::TerminalsDisallowed>({0, 3}, acc);
  const PlainGss dropped = plain_gss(guarded);
  EXPECT_FALSE(dropped == guarded);
  EXPECT_TRUE(dropped == plain);
}

// The memo answers only for its own constraint and GSS object. A marker set
// that no admission can produce shows which way each call went.
TEST(ParserAdmission, RootMemoIsKeyedByIdentity) {
  const auto c = pairs_constraint();
  const PlainGss root = boundary_stacks(state_after(c, ""));
  const PlainGss equal_copy = one_stack({0});
  ASSERT_TRUE(root == equal_copy);
  ASSERT_FALSE(root.root().same_as(equal_copy.root()));
  const Constraint other = *c;
  const ds::BitSet marker = set_of(kTerminals, {kY});
  const std::vector<std::uint32_t> real = {kA, kX};

  auto memo = std::make_shared<RootAdmissionMemo>(*c, root);
  memo->admitted.get_or_init([&] { return marker; });
  EXPECT_EQ(ones(parser_admission_with_root_memo(*c, root, memo.get())), ones(marker));
  EXPECT_EQ(ones(parser_admission_with_root_memo(*c, equal_copy, memo.get())), real);
  EXPECT_EQ(ones(parser_admission_with_root_memo(other, root, memo.get())), real);
  EXPECT_EQ(ones(parser_admission_with_root_memo(*c, root, nullptr)), real);

  auto fresh = std::make_shared<RootAdmissionMemo>(*c, root);
  parser_admission_with_root_memo(*c, equal_copy, fresh.get());
  EXPECT_EQ(fresh->admitted.get(), nullptr);
  EXPECT_EQ(ones(parser_admission_with_root_memo(*c, root, fresh.get())), real);
  ASSERT_NE(fresh->admitted.get(), nullptr);
  EXPECT_EQ(ones(*fresh->admitted.get()), real);
}

TEST(ParserAdmission, RowProjectionCandidates) {
  const auto c = pairs_constraint();
  const auto& table = c->lr_table();
  const PlainGss start = boundary_stacks(state_after(c, ""));
  const PlainGss after_a = boundary_stacks(state_after(c, "a"));
  const std::uint32_t start_top = *lg::single_child_key<glr::accumulator::TerminalsDisallowed>(start.root());

  // One top state: its row's terminals, exact when all are unconditional.
  const auto rows = parser_row_projection_candidates(*c, start);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->candidates.len(), kTerminals);
  std::vector<std::uint32_t> row_terminals;
  for (const std::uint64_t t : table.advance[start_top].iter_ones()) {
    if (t < kTerminals) row_terminals.push_back(static_cast<std::uint32_t>(t));
  }
  EXPECT_EQ(ones(rows->candidates), row_terminals);
  ASSERT_EQ(table.unconditional_advance.size(), table.num_states);
  ds::BitSet unconditional_part = rows->candidates;
  unconditional_part.intersect_with(table.unconditional_advance[start_top]);
  EXPECT_EQ(rows->exact, unconditional_part.count_ones() == rows->candidates.count_ones());

  // Two top states: none, even though each has a row.
  EXPECT_FALSE(parser_row_projection_candidates(*c, lg::merge(start, after_a)).has_value());

  // Missing unconditional rows make every candidate set inexact.
  auto short_rows = std::make_shared<Constraint>(*c);
  short_rows->table.table->unconditional_advance.pop_back();
  const auto inexact = parser_row_projection_candidates(*short_rows, start);
  ASSERT_TRUE(inexact.has_value());
  EXPECT_EQ(ones(inexact->candidates), row_terminals);
  EXPECT_FALSE(inexact->exact);

  // Control terminals: the rows do not decide.
  auto controlled = std::make_shared<Constraint>(*c);
  controlled->table.table->control_terminals.insert(kY);
  EXPECT_FALSE(parser_row_projection_candidates(*controlled, start).has_value());

  // A top state outside the rows.
  EXPECT_FALSE(parser_row_projection_candidates(*c, one_stack({0, table.num_states + 3})).has_value());
}

TEST(ParserAdmission, EveryTableReadStopsWithoutARetainedTable) {
  auto c = pairs_constraint();
  c->table.table.reset();
  const PlainGss stacks = one_stack({0});
  const std::vector<std::pair<const char*, std::function<void()>>> reads = {
      {"admission", [&] { exact_parser_admission_for_stacks(*c, stacks); }},
      {"memoised admission", [&] { parser_admission_with_root_memo(*c, stacks, nullptr); }},
      {"row candidates", [&] { parser_row_projection_candidates(*c, stacks); }},
      {"child", [&] { parser_child(*c, stacks, kA); }},
  };
  for (const auto& [name, read] : reads) {
    try {
      read();
      ADD_FAILURE() << name << " did not stop";
    } catch (const base::Stop& s) {
      EXPECT_EQ(s.message(), kLrRuntimeAccessForbidden) << name;
    }
  }
  // The ignore terminal never needs the table.
  EXPECT_TRUE(parser_child(*c, stacks, kWs)->root().same_as(stacks.root()));
}

// A table whose reductions feed each other forever: a child on it fails
// through the resource limit, exactly as a commit's advance does, so the
// work of one mask stays bounded and the entry can report it cleanly.
TEST(ParserAdmission, ChildIsBoundedByTheResourceLimit) {
  using glr::table::Action;
  using glr::table::ActionRow;
  using glr::table::GotoEntry;
  using glr::table::GotoRow;
  auto c = pairs_constraint();
  glr::table::GLRTable t;
  t.num_states = 8;
  t.num_terminals = 2;
  t.action.resize(8);
  t.goto_.resize(8);
  t.action[5] = ActionRow::from_pairs({{0, Action::reduce(0, 0)}});
  t.action[6] = ActionRow::from_pairs({{0, Action::reduce(0, 0)}});
  t.goto_[5] = GotoRow::from_pairs(std::vector<std::pair<std::uint32_t, GotoEntry>>{{0, GotoEntry{6, true}}});
  t.goto_[6] = GotoRow::from_pairs(std::vector<std::pair<std::uint32_t, GotoEntry>>{{0, GotoEntry{5, true}}});
  t.rebuild_advance_rows_from_actions();
  c->table.table = std::move(t);
  c->ignore_terminal.reset();
  const PlainGss stacks = one_stack({0, 5});
  const std::vector<FullWalkParserRoot> roots = {{stacks, nullptr}};
  FullWalkParserCache cache = FullWalkParserCache::from_roots(roots);
  const std::vector<std::pair<const char*, std::function<void()>>> children = {
      {"parser child", [&] { parser_child(*c, stacks, 0); }},
      {"parser cache", [&] { cache.advance(*c, 0, 0); }},
  };
  for (const auto& [name, child] : children) {
    try {
      child();
      ADD_FAILURE() << name << ": the child settled";
    } catch (const base::CompilationResourceLimit& e) {
      EXPECT_EQ(e.message(), "parser reductions did not settle on terminal 0") << name;
    }
  }
}

// The finish over one word: the special token's bit follows its parser
// path, the late-slot token and byte-less tokens without a usable special
// path are cleared, every other bit is left as the walker wrote it.
TEST(ParserAdmission, SpecialTokenFinishSetsAndClearsExactlyTheListedBits) {
  const auto c = pairs_constraint();
  const std::uint32_t all = 0xFFFFFFFFu;
  const auto bit = [](std::uint32_t t) { return std::uint32_t{1} << t; };
  struct Case {
    const char* prefix;
    std::uint32_t before;
    std::uint32_t after;
  };
  const Case cases[] = {
      // At the start the parser takes x: the special token is set.
      {"", 0, bit(kSpecialX)},
      {"", all, all & ~bit(kSlotY) & ~bit(kEmptyPlain)},
      // Inside the pairs x cannot come: a bit set by a walker is cleared.
      {"a", 0, 0},
      {"a", all, all & ~bit(kSpecialX) & ~bit(kSlotY) & ~bit(kEmptyPlain)},
  };
  for (const Case& k : cases) {
    const ConstraintState s = state_after(c, k.prefix);
    std::vector<std::uint32_t> words{k.before};
    special_token_finish(s, words);
    EXPECT_EQ(words[0], k.after) << '"' << k.prefix << "\" from " << std::hex << k.before;
  }

  // The update alone only sets; a slot placeholder is never set by it.
  std::vector<std::uint32_t> words{0};
  update_special_token_mask(state_after(c, ""), words);
  EXPECT_EQ(words[0], bit(kSpecialX));

  // Words past the output scope are never touched.
  std::vector<std::uint32_t> wide{0, 0};
  special_token_finish(state_after(c, ""), std::span<std::uint32_t>(wide.data(), 0));
  EXPECT_EQ(wide, (std::vector<std::uint32_t>{0, 0}));

  // A static constraint keeps its byte-less bits: the empty-byte rule is the
  // dynamic engine's.
  auto static_c = std::make_shared<Constraint>(*c);
  static_c->runtime_backend = ConstraintRuntimeBackend::Static;
  std::vector<std::uint32_t> kept{all};
  enforce_empty_byte_token_domain(state_after(static_c, "a"), kept);
  EXPECT_EQ(kept[0], all);
}

}  // namespace
}  // namespace kestrix::runtime::dynamic_mask
