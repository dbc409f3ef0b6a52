"""JSON Schema limits and exactness at the Python boundary: huge counts and long
reference chains end promptly (compiled exactly, or refused with the exact
message), and multipleOf filters enum members exactly.

Each schema compiles (FAST_BUILD) for a vocabulary of the 256 single bytes and an
end token; a document is checked byte by byte (bit set in the mask, commit
accepted) and must end where the end token is allowed.
"""

import pytest

from kestrix import Grammar, Optimization, Vocab

END = 256


@pytest.fixture(scope="module")
def vocab():
    return Vocab.from_id_to_bytes({i: bytes([i]) for i in range(256)})


def compile_schema(schema, vocab):
    return Grammar.from_json_schema(schema).compile(vocab, end_tokens=[END], optimization=Optimization.FAST_BUILD)


def accepts(constraint, text):
    state = constraint.start()
    for byte in text.encode():
        if not state.mask()[byte]:
            return False
        state.commit_token(byte)
    return bool(state.mask()[END])


@pytest.mark.parametrize(
    "schema, accepted, refused",
    [
        # 9 / 1e18 rounds to 0: no multiple.
        ({"multipleOf": 1e18, "enum": [0, 9]}, ["0"], ["9"]),
        ({"multipleOf": 3, "enum": [9007199254740995, 9007199254740996]}, ["9007199254740996"], ["9007199254740995"]),
    ],
)
def test_multiple_of_filters_enum_members_exactly(vocab, schema, accepted, refused):
    constraint = compile_schema(schema, vocab)
    for text in accepted:
        assert accepts(constraint, text), text
    for text in refused:
        assert not accepts(constraint, text), text


@pytest.mark.parametrize("count", [100_000, 2**32, 2**63])
def test_huge_property_minimums_compile_as_counted_repetitions(vocab, count):
    # The minimum is a counted repetition of the member, never `count` copies
    # of it (which took a minute at 10^5, MemoryError at 2^32, a panic at 2^63).
    constraint = compile_schema({"minProperties": count}, vocab)
    assert not accepts(constraint, "{}")
    assert not accepts(constraint, '{"a": 1, "b": 2}')
    assert accepts(constraint, "[]")


def test_large_counts_compile_into_counted_repetitions(vocab):
    constraint = compile_schema({"type": "object", "minProperties": 100000, "maxProperties": 2**63}, vocab)
    assert not accepts(constraint, "{}")
    assert not accepts(constraint, '{"a": 1}')
    small = compile_schema({"type": "object", "minProperties": 2}, vocab)
    assert accepts(small, '{"a": 1, "b": 2}') and not accepts(small, '{"a": 1}')
    items = compile_schema({"type": "array", "minItems": 2**31, "maxItems": 2**63}, vocab)
    assert not accepts(items, "[1]")


def ref_chain(links):
    defs = {f"d{i}": {"$ref": f"#/$defs/d{i + 1}"} for i in range(links)}
    defs[f"d{links}"] = {"type": "integer"}
    return {"$defs": defs, "$ref": "#/$defs/d0"}


@pytest.mark.parametrize(
    "links, message",
    [
        (10_000, "Grammar parse error: #/$defs/d511: schema lowering nests deeper than 512 levels (reference chains "
                 "included)"),
        (100_000, "Grammar parse error: schema too large: nodes=200005 limit=100000 objects=100003 arrays=0 "
                  "refs=100001 definitions=100001 anyOf_branches=0 oneOf_branches=0 allOf_branches=0. Set "
                  "KESTRIX_JSON_SCHEMA_ALLOW_LARGE=1 to bypass or raise KESTRIX_JSON_SCHEMA_MAX_NODES."),
    ],
)
def test_long_reference_chains_are_refused(vocab, links, message):
    with pytest.raises(ValueError) as info:
        compile_schema(ref_chain(links), vocab)
    assert str(info.value) == message
    assert accepts(compile_schema(ref_chain(100), vocab), "-12")
