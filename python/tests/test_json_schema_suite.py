"""The JSON Schema Test Suite through the JSON Schema importer, on the real vocabulary.

Every schema of the top-level files of the 2020-12 and draft 7 folders is
compiled once (FAST_BUILD, cl100k, its end token). A schema the importer
refuses raises ValueError and counts as not imported; any other exception is
a failure. For a schema that imports, each instance is written in the grammar's
layout, found by probing the constraint (json_layout.py):
- a valid instance must have a layout, and its greedy tokenisation must pass
  the decoding loop token by token (bit set in fill_mask, commit accepted) and
  end where the end token is allowed;
- an invalid instance must have no layout.
The reviewed exceptions are listed in json_schema_suite_widenings.py with their
reasons: WIDENINGS (invalid instances the lowering accepts) and NARROWINGS
(valid instances it refuses). Every listed case must still behave so, which
keeps the tables exact; an entry whose schema the importer refuses as "not
supported yet" waits for that lowering to land. A search that runs out of its commit budget is counted on its own.

Run with -s to see the counts per draft.
"""

import json
from collections import Counter
from dataclasses import dataclass, field

import numpy as np
import pytest

from conftest import CL100K_END, GreedyTokenizer, shared_data_dir
from json_layout import LayoutWriter, OutOfBudget, load_keeping_number_text
from json_schema_suite_widenings import NARROWINGS, WIDENINGS
from kestrix import Grammar, Optimization, PanicException

SUITE = shared_data_dir() / "json-schema-test-suite" / "tests"
DRAFTS = ["draft2020-12", "draft7"]

# The outcome per draft, pinned so that a regression fails the test: a change
# that moves a number (a lowering lands, a schema is refused) updates its row
# here, in the same commit, with the reason in the commit message. Run with -s
# to see each draft's counts beside these.
EXPECTED = {
    #               imported  not imported  accepted  rejected  widened  narrowed  out of budget
    "draft2020-12": (195,     188,          369,      224,      43,      127,      0),
    "draft7":       (188,     69,           337,      224,      36,      108,      0),
}

# Commits one layout search may spend; the suite's instances need far fewer
# unless an invalid object's keys can be ordered in very many ways.
BUDGET = 20_000


@dataclass
class DraftRun:
    imported: int = 0
    not_imported: int = 0
    accepted: int = 0
    rejected: int = 0
    widened: int = 0
    narrowed: int = 0
    out_of_budget: list = field(default_factory=list)
    failures: list = field(default_factory=list)
    table_hits: set = field(default_factory=set)
    # (draft, file, schema description) of schemas refused with "... is not
    # supported yet": their table entries wait for the lowering to land.
    awaiting_lowering: set = field(default_factory=set)
    refusals: Counter = field(default_factory=Counter)

    def counts(self):
        return (self.imported, self.not_imported, self.accepted, self.rejected, self.widened, self.narrowed,
                len(self.out_of_budget))

    def summary(self, draft):
        return (
            f"{draft}: schemas imported {self.imported}, not imported {self.not_imported}; "
            f"instances accepted (valid) {self.accepted}, rejected (invalid) {self.rejected}, "
            f"widened {self.widened}, narrowed {self.narrowed}, out of budget {len(self.out_of_budget)}, failures {len(self.failures)}"
        )


def bit(words, token):
    return (int(words[token // 32]) >> (token % 32)) & 1 == 1


def decoding_fault(constraint, tokens, words):
    """Where the token-by-token loop breaks on an accepted layout, or None."""
    state = constraint.start()
    for step, token in enumerate(tokens):
        state.fill_mask(words)
        if not bit(words, token):
            return f"token {step} ({token}) is masked out"
        try:
            state.commit_token(token)
        except ValueError as error:
            return f"token {step} ({token}) has its bit set but the commit fails: {error}"
    state.fill_mask(words)
    if not state.is_accepting() or not bit(words, CL100K_END):
        return "the end token is not allowed after the last token"
    return None


def refusal_kind(message):
    """The refusal message without the schema location, to group refusals."""
    text = message.split(": ", 1)[-1] if message.startswith("Compilation error") else message
    return text.split(" at /")[0][:90]


def run_draft(draft, vocab, tokenize):
    run = DraftRun()
    words = None
    for path in sorted((SUITE / draft).glob("*.json")):
        for group in load_keeping_number_text(path):
            where = f"{draft}/{path.name} | {group['description']}"
            try:
                constraint = Grammar.from_json_schema(group["schema"]).compile(
                    vocab, end_tokens=[CL100K_END], optimization=Optimization.FAST_BUILD
                )
            except ValueError as error:
                run.not_imported += 1
                run.refusals[refusal_kind(str(error))] += 1
                # A schema refused as matching nothing must have no valid
                # instance: the refusal is then the exact answer.
                if "the grammar derives no string" in str(error):
                    for test in group["tests"]:
                        if test["valid"]:
                            run.failures.append(
                                f"{where} | {test['description']}: a valid instance, "
                                f"but the schema was refused as matching nothing"
                            )
                if "is not supported yet" in str(error):
                    run.awaiting_lowering.add((draft, path.name, group["description"]))
                continue
            except (Exception, PanicException) as error:
                run.failures.append(f"{where}: compile raised {type(error).__name__}: {error}")
                continue
            run.imported += 1
            if words is None:
                words = np.zeros(constraint.mask_len(), dtype=np.int32)
            writer = LayoutWriter(BUDGET)
            for test in group["tests"]:
                case = f"{where} | {test['description']}"
                key = (draft, path.name, group["description"], test["description"])
                try:
                    layout = writer.find(constraint.start(), test["data"])
                except OutOfBudget:
                    run.out_of_budget.append(case)
                    continue
                except (Exception, PanicException) as error:
                    run.failures.append(f"{case}: probing raised {type(error).__name__}: {error}")
                    continue
                if test["valid"] and layout is None:
                    if key in NARROWINGS:
                        run.narrowed += 1
                        run.table_hits.add(key)
                    else:
                        run.failures.append(f"{case}: valid instance not accepted in any layout")
                elif test["valid"]:
                    fault = decoding_fault(constraint, tokenize(layout), words)
                    if fault:
                        run.failures.append(f"{case}: layout {layout!r}: {fault}")
                    else:
                        run.accepted += 1
                elif layout is None:
                    run.rejected += 1
                elif key in WIDENINGS:
                    run.widened += 1
                    run.table_hits.add(key)
                else:
                    run.failures.append(f"{case}: invalid instance accepted as {layout!r}")
    return run


@pytest.fixture(scope="module")
def suite_runs(cl100k_vocab, cl100k_id_to_bytes):
    if not SUITE.is_dir():
        pytest.skip(f"the JSON Schema Test Suite {SUITE} is absent")
    tokenize = GreedyTokenizer(cl100k_id_to_bytes)
    runs = {}

    def get(draft):
        if draft not in runs:
            runs[draft] = run_draft(draft, cl100k_vocab, tokenize)
        return runs[draft]

    return get


@pytest.mark.parametrize("draft", DRAFTS)
def test_suite_instances_follow_their_schemas(suite_runs, draft):
    run = suite_runs(draft)
    print()
    print(run.summary(draft))
    for kind, count in run.refusals.most_common():
        print(f"  not imported x{count}: {kind}")
    for case in run.out_of_budget:
        print(f"  out of budget: {case}")
    for failure in run.failures:
        print(f"  FAILURE {failure}")
    assert not run.failures, f"{run.summary(draft)}\n" + "\n".join(run.failures)
    assert run.counts() == EXPECTED[draft], (
        f"{run.summary(draft)}\nexpected (imported, not imported, accepted, rejected, widened, narrowed, "
        f"out of budget) = {EXPECTED[draft]}"
    )


def test_every_table_entry_is_hit(suite_runs):
    """An entry whose schema is refused as "not supported yet" waits for that
    lowering; every other entry must match its instance."""
    hit, waiting = set(), set()
    for draft in DRAFTS:
        hit |= suite_runs(draft).table_hits
        waiting |= suite_runs(draft).awaiting_lowering
    missed = (set(WIDENINGS) | set(NARROWINGS)) - hit
    stale = sorted(key for key in missed if key[:3] not in waiting)
    print(f"\ntable entries hit {len(hit)}, waiting for a lowering {len(missed) - len(stale)}")
    assert not stale, "entries whose instance no longer behaves as listed:\n" + "\n".join(map(str, stale))


def test_table_entries_name_suite_cases_of_their_kind():
    if not SUITE.is_dir():
        pytest.skip(f"the JSON Schema Test Suite {SUITE} is absent")
    cases = {}
    for draft in DRAFTS:
        for path in sorted((SUITE / draft).glob("*.json")):
            for group in json.loads(path.read_text(encoding="utf-8")):
                for test in group["tests"]:
                    cases[(draft, path.name, group["description"], test["description"])] = test["valid"]
    assert not set(WIDENINGS) & set(NARROWINGS)
    for table, valid in ((WIDENINGS, False), (NARROWINGS, True)):
        for key, reason in table.items():
            assert reason.strip() and "\n" not in reason, key
            assert cases.get(key) is valid, f"{key} is not a {'valid' if valid else 'invalid'} instance of the suite"


FREE_INTEGERS = {"type": "object", "additionalProperties": {"type": "integer"}}


@pytest.mark.parametrize(
    "schema, instance, layout",
    [
        # Declared properties in declaration order, free members after them,
        # whatever the instance's order; raw UTF-8 and short escapes.
        (
            {"type": "object", "properties": {"b": {"type": "integer"}, "a": {"type": "string"}},
             "additionalProperties": {"type": "boolean"}},
            {"z": True, "a": "é\n", "b": 1},
            '{"b": 1, "a": "é\\n", "z": true}'.encode(),
        ),
        ({"type": "array", "items": {"type": "integer"}}, [1.0, 2], b"[1, 2]"),
        ({"type": "integer"}, 1.5, None),
        ({"type": "object", "properties": {"a": {"type": "integer"}}, "additionalProperties": False}, {"b": 1}, None),
    ],
)
def test_layout_writer_finds_the_accepted_spelling(cl100k_vocab, schema, instance, layout):
    constraint = Grammar.from_json_schema(schema).compile(
        cl100k_vocab, end_tokens=[CL100K_END], optimization=Optimization.FAST_BUILD
    )
    assert LayoutWriter(1000).find(constraint.start(), instance) == layout


def test_layout_writer_runs_out_of_budget_on_many_key_orders(cl100k_vocab):
    constraint = Grammar.from_json_schema(FREE_INTEGERS).compile(
        cl100k_vocab, end_tokens=[CL100K_END], optimization=Optimization.FAST_BUILD
    )
    # Every order of the seven keys fails only at the last value.
    instance = {f"k{i}": i for i in range(7)} | {"last": "not an integer"}
    with pytest.raises(OutOfBudget):
        LayoutWriter(2000).find(constraint.start(), instance)
