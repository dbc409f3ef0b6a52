"""The mask and the commit agree: along a few documents, after every prefix,
each token the mask allows commits on a clone to a live state, and each token
it refuses is rejected.

The grammars here hold terminals made by subtraction and intersection (KEST
`-` and `&`, JSON Schema numbers whose multipleOf meets a bound), beside other
terminals: the lexer builds those as products whose states may live on for
an internal operand only, and a mask that followed such a state allowed bytes
that no terminal can complete."""

import numpy as np
import pytest

from kestrix import Grammar, Optimization, Vocab

FAST = Optimization.FAST_BUILD
END_ID = 300
# Every single byte, and a few pieces that cross a terminal boundary or
# continue past a dead byte.
PIECES = [b"xy", b"xz", b"yz", b"14", b"-1", b"nu", b"null", b"00", b"10"]


def id_to_bytes():
    table = {i: bytes([i]) for i in range(256)}
    for offset, piece in enumerate(PIECES):
        table[256 + offset] = piece
    return table


@pytest.fixture(scope="module")
def vocab():
    return Vocab.from_id_to_bytes(id_to_bytes())


def greedy(text):
    by_bytes = {b: i for i, b in id_to_bytes().items()}
    ids, pos = [], 0
    while pos < len(text):
        n = max(n for n in range(1, len(text) - pos + 1) if text[pos : pos + n] in by_bytes)
        ids.append(by_bytes[text[pos : pos + n]])
        pos += n
    return ids


def disagreements(constraint, documents):
    """(prefix, token bytes, mask bit, commit verdict) for every token whose
    mask bit and commit disagree, after every prefix of every document. The
    end token is the caller's and is left out."""
    table = id_to_bytes()
    out = []
    for document in documents:
        state = constraint.start()
        tokens = greedy(document)
        for step in range(len(tokens) + 1):
            allowed = state.mask(END_ID + 1)
            for token in table:
                trial = state.clone()
                try:
                    trial.commit_token(token)
                    committed = not trial.is_rejected()
                except ValueError:
                    committed = False
                if bool(allowed[token]) != committed:
                    out.append((document[: sum(len(table[t]) for t in tokens[:step])], table[token],
                                bool(allowed[token]), committed))
            if step < len(tokens):
                state.commit_token(tokens[step])
        assert state.is_accepting(), document
    return out


@pytest.mark.parametrize(
    "source, documents",
    [
        ("nt s = ('x' - 'y') 'z';", [b"xz"]),
        ("nt s = ('y' - 'x') 'xy';", [b"yxy"]),
        ("nt s = (('a' & [a-z]) - 'q') 'z';", [b"az"]),
        ("nt s = 'w' ('x' - 'y') ('z' - 'w');", [b"wxz"]),
    ],
)
def test_kest_subtraction_and_intersection_in_a_sequence(vocab, source, documents):
    grammar = Grammar.from_kest("kest 1; start s; " + source)
    constraint = grammar.compile(vocab, end_tokens=[END_ID], optimization=FAST)
    assert disagreements(constraint, documents) == []


@pytest.mark.parametrize(
    "schema, documents",
    [
        ({"anyOf": [{"type": "number", "maximum": 4294967296, "multipleOf": 1e9}, {"type": "null"}]},
         [b"1000000000", b"null"]),
        ({"anyOf": [{"type": "integer", "minimum": 10, "multipleOf": 7}, {"const": 5}]}, [b"14", b"5"]),
        ({"anyOf": [{"type": "integer", "minimum": 0, "multipleOf": 7}, {"type": "null"}]}, [b"14", b"null"]),
        ({"anyOf": [{"type": "number", "exclusiveMaximum": 4000000000, "multipleOf": 1e9}, {"type": "null"}]},
         [b"3000000000", b"null"]),
    ],
)
def test_json_any_of_holding_a_bounded_multiple(vocab, schema, documents):
    constraint = Grammar.from_json_schema(schema).compile(vocab, end_tokens=[END_ID], optimization=FAST)
    assert disagreements(constraint, documents) == []


def test_the_first_mask_refuses_the_excluded_byte(vocab):
    # The case that was wrong, stated plainly: "y" is what the subtraction
    # removes, and no other terminal starts with it.
    constraint = Grammar.from_kest("kest 1; start s; nt s = ('x' - 'y') 'z';").compile(
        vocab, end_tokens=[END_ID], optimization=FAST)
    allowed = constraint.start().mask(END_ID + 1)
    assert [bytes([i]) for i in range(256) if allowed[i]] == [b"x"]
    assert not allowed[256 + PIECES.index(b"yz")]
    assert allowed[256 + PIECES.index(b"xz")]


def _large_object(required=(), patterns=False, value_type="integer"):
    # 20 declared properties: past the sizes that keep objects in one automaton.
    properties = {f"k{i}": {"type": value_type} for i in range(20)}
    schema = {"type": "object", "properties": properties, "required": list(required),
              "additionalProperties": {"type": "integer"}}
    if patterns:
        schema["patternProperties"] = {"^x": {"type": "integer"}}
    return schema


@pytest.mark.parametrize(
    "schema, documents",
    [
        # Optional members with typed free members after them (a union chain
        # over the items, then the free members).
        (_large_object(), [b"{}", b'{"k3": 1, "k17": 2}', b'{"k0": 1, "zz": 2, "q": 3}', b'{"zz": 1}']),
        (_large_object(value_type="string"), [b'{"k1": "a", "k2": "b", "x": 5}']),
        (_large_object(patterns=True), [b'{"k4": 1, "k7": 2, "x1": 3, "z": 4}']),
        # A leading required run, then the optional chain and free members.
        (_large_object(required=["k0", "k1"], patterns=True),
         [b'{"k0": 1, "k1": 2}', b'{"k0": 1, "k1": 2, "k9": 3, "k12": 4, "x1": 5, "z": 6}']),
    ],
)
def test_json_large_objects_through_prefix_chains(vocab, schema, documents):
    constraint = Grammar.from_json_schema(schema).compile(vocab, end_tokens=[END_ID], optimization=FAST)
    assert disagreements(constraint, documents) == []
