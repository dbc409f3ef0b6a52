"""Terminals with large bounded repeats compile with FAST_BUILD in milliseconds.

A bounded repeat with a maximum of 4096 or more (alone, or beside other
terminals) runs on a virtual repeat runtime instead of a materialised
automaton. Its masks must be exactly those of the same grammar whose repeat
is small enough to materialise, as long as no count comes near a bound that
differs between the two; and at a bound the mask must end the repeat.
"""

import numpy as np
import pytest

from conftest import GreedyTokenizer
from kestrix import Grammar, Optimization, Vocab
from synthetic import END_ID, synthetic_id_to_bytes

FAST = Optimization.FAST_BUILD


@pytest.fixture(scope="module")
def synthetic():
    table = synthetic_id_to_bytes()
    return Vocab.from_id_to_bytes(table), GreedyTokenizer(table)


def lark_list(word):
    return (
        'start: item ("," item)*\n?item: WORD | NUMBER\n'
        f"WORD: /{word}/\nNUMBER: /[0-9]+/\n"
    )


# (name, grammar with a large repeat, the same with a materialised one, samples)
DIFFERENTIAL = [
    ("unit_repeat_alone", "start: A\nA: /a{0,1000000}/\n", "start: A\nA: /a{0,4000}/\n", ["a" * 300]),
    (
        "unit_repeat_beside_others",
        lark_list("[a-z]{1,1000000}"),
        lark_list("[a-z]{1,4000}"),
        ["hello,42,theprintletthenworld,7,abc", "if,then,12"],
    ),
    (
        "repeat_of_a_multi_byte_body",
        lark_list("(ab|c){0,50000}"),
        lark_list("(ab|c){0,1000}"),
        ["abcab,12,cccab", "c,ab"],
    ),
]


@pytest.mark.parametrize("name, large, small, samples", DIFFERENTIAL, ids=[d[0] for d in DIFFERENTIAL])
def test_masks_equal_the_materialised_grammar_far_from_the_bounds(synthetic, name, large, small, samples):
    vocab, tokenize = synthetic
    big = Grammar.from_lark(large).compile(vocab, end_tokens=[END_ID], optimization=FAST)
    ref = Grammar.from_lark(small).compile(vocab, end_tokens=[END_ID], optimization=FAST)
    for sample in samples:
        a, b = big.start(), ref.start()
        for step, token in enumerate(tokenize(sample)):
            assert (a.mask() == b.mask()).all(), f"{name}: step {step} of {sample!r}"
            a.commit_token(token)
            b.commit_token(token)
        assert (a.mask() == b.mask()).all()
        assert a.is_accepting() and b.is_accepting()


def test_the_mask_ends_a_large_repeat_at_its_maximum(synthetic):
    vocab, tokenize = synthetic
    constraint = Grammar.from_lark('start: A "!"\nA: /[ab]{2,4097}/\n').compile(
        vocab, end_tokens=[END_ID], optimization=FAST
    )
    state = constraint.start()
    a, bang = tokenize("a")[0], tokenize("!")[0]
    assert not state.mask()[bang]
    state.commit_token(a)
    assert not state.mask()[bang]
    for _ in range(4096):
        assert state.mask()[a]
        state.commit_token(a)
    mask = state.mask()
    assert mask[bang] and not mask[a]
    with pytest.raises(ValueError, match=r"^Constraint state error: "):
        state.clone().commit_token(a)
    state.commit_token(bang)
    assert state.is_accepting()
