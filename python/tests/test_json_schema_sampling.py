"""Random documents drawn through the masks of compiled JSON Schemas validate.

Each schema compiles (FAST_BUILD) for the small synthetic vocabulary of
synthetic.py (every byte plus some multi-byte pieces), where masks are cheap
and walks finish; a few also compile for the real cl100k vocabulary (skipped
when the shared data is absent), where tokens span value ends. A seeded walk picks each next token among the allowed ones,
biased toward short tokens and, more and more as the walk grows, toward tokens
that close a string, object or array; when the end token is allowed it is
taken with some probability. A walk that reaches the length cap is counted as
unfinished. Every finished document must parse as JSON and validate with the
jsonschema package, and each schema must finish enough documents that the test
cannot pass on a handful of trivial ones.

Combinator schemas are skipped while the importer refuses them with "... is
not supported yet", so they start to run as soon as the lowering lands.
"""

import json

import jsonschema
import numpy as np
import pytest

from conftest import CL100K_END
from kestrix import Grammar, Optimization, Vocab
from synthetic import END_ID, synthetic_id_to_bytes

WALKS = 60
MIN_FINISHED = 40
MAX_TOKENS = 400
TAKE_END = 0.5

REALISTIC = [
    (
        "person",
        {
            "type": "object",
            "properties": {
                "name": {"type": "string", "minLength": 1, "maxLength": 12},
                "age": {"type": "integer", "minimum": 0, "maximum": 150},
                "email": {"type": "string", "pattern": "^[a-z]{1,8}@[a-z]{1,8}\\.(com|org)$"},
                "tags": {"type": "array", "items": {"type": "string", "maxLength": 6}, "maxItems": 3},
            },
            "required": ["name", "age"],
            "additionalProperties": False,
        },
    ),
    (
        "order_with_nested_lines",
        {
            "type": "object",
            "properties": {
                "id": {"type": "string", "pattern": "^ORD-[0-9]{4}$"},
                "status": {"enum": ["open", "paid", "shipped"]},
                "lines": {
                    "type": "array",
                    "minItems": 1,
                    "maxItems": 4,
                    "items": {
                        "type": "object",
                        "properties": {
                            "sku": {"type": "string", "pattern": "^[A-Z]{2}[0-9]{2}$"},
                            "qty": {"type": "integer", "minimum": 1, "maximum": 99},
                            "price": {"type": "number", "minimum": 0, "exclusiveMaximum": 1000},
                        },
                        "required": ["sku", "qty"],
                        "additionalProperties": False,
                    },
                },
                "note": {"type": ["string", "null"], "maxLength": 20},
            },
            "required": ["id", "status", "lines"],
            "additionalProperties": False,
        },
    ),
    (
        "settings_with_free_integer_members",
        {
            "type": "object",
            "properties": {"mode": {"const": "fast"}, "level": {"type": "integer", "minimum": -3, "maximum": 3}},
            "required": ["mode"],
            "additionalProperties": {"type": "integer"},
        },
    ),
    # Member counts on free members alone. Beside declared properties of an
    # open object maxProperties is not enforced yet, even when all are required.
    (
        "counted_free_members",
        {"type": "object", "additionalProperties": {"type": "integer"}, "minProperties": 1, "maxProperties": 3},
    ),
    (
        "pattern_properties",
        {
            "type": "object",
            "patternProperties": {"^x-[a-z]+$": {"type": "string"}, "^n[0-9]$": {"type": "number"}},
            "additionalProperties": False,
        },
    ),
    ("enum_of_mixed_values", {"enum": ["red", "green", 3, None, True, {"a": [1]}]}),
    ("bounded_number", {"type": "number", "minimum": -5.5, "exclusiveMaximum": 10}),
    ("bounded_integer", {"type": "integer", "exclusiveMinimum": -20, "maximum": 1000}),
    ("string_length", {"type": "string", "minLength": 2, "maxLength": 5}),
    (
        "tuple_with_rest",
        {
            "type": "array",
            "prefixItems": [{"type": "string"}, {"type": "integer"}, {"type": "boolean"}],
            "items": {"type": "null"},
            "maxItems": 5,
        },
    ),
    (
        "nested_arrays",
        {
            "type": "array",
            "items": {"type": "array", "items": {"type": "number", "minimum": 0, "maximum": 1}, "maxItems": 3},
            "minItems": 1,
            "maxItems": 3,
        },
    ),
]

COMBINATORS = [
    (
        "allOf_object_parts",
        {
            "allOf": [
                {"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]},
                {"properties": {"b": {"type": "string", "maxLength": 4}}},
            ]
        },
    ),
    (
        "allOf_bounds",
        {"allOf": [{"type": "integer", "minimum": 3}, {"maximum": 40}, {"multipleOf": 1}]},
    ),
    ("anyOf_scalars", {"anyOf": [{"type": "string", "maxLength": 3}, {"type": "integer", "minimum": 0}]}),
    (
        "anyOf_objects",
        {
            "anyOf": [
                {"type": "object", "properties": {"x": {"type": "number"}}, "required": ["x"], "additionalProperties": False},
                {"type": "object", "properties": {"y": {"type": "boolean"}}, "required": ["y"], "additionalProperties": False},
            ]
        },
    ),
    ("oneOf_disjoint_types", {"oneOf": [{"type": "string", "minLength": 1}, {"type": "null"}, {"type": "boolean"}]}),
    (
        "discriminated_oneOf",
        {
            "oneOf": [
                {
                    "type": "object",
                    "properties": {"kind": {"const": "circle"}, "radius": {"type": "number", "minimum": 0}},
                    "required": ["kind", "radius"],
                    "additionalProperties": False,
                },
                {
                    "type": "object",
                    "properties": {"kind": {"const": "square"}, "side": {"type": "integer", "minimum": 1}},
                    "required": ["kind", "side"],
                    "additionalProperties": False,
                },
            ]
        },
    ),
    (
        "referenced_definitions",
        {
            "$defs": {"point": {"type": "object", "properties": {"x": {"type": "integer"}, "y": {"type": "integer"}}, "required": ["x", "y"], "additionalProperties": False}},
            "type": "array",
            "items": {"$ref": "#/$defs/point"},
            "maxItems": 3,
        },
    ),
]

CLOSERS = frozenset(b'"}]')


class Sampler:
    """A vocabulary with the per-token weights of the walk: short tokens are
    preferred, and tokens that close a string, object or array more and more
    as the walk grows, so that walks finish."""

    def __init__(self, table, end):
        self.vocab = Vocab.from_id_to_bytes(table)
        self.table, self.end = table, end
        self.length = np.ones(end + 1)
        self.closes = np.zeros(end + 1, dtype=bool)
        for token, data in table.items():
            self.length[token] = max(len(data), 1)
            self.closes[token] = any(byte in CLOSERS for byte in data)

    def draw(self, constraint, rng):
        """One walk: the document's bytes, or None when it hits the length cap."""
        state = constraint.start()
        out = bytearray()
        for step in range(MAX_TOKENS):
            allowed = np.flatnonzero(state.mask())
            if self.end in allowed and rng.random() < TAKE_END:
                return bytes(out)
            allowed = allowed[allowed != self.end]
            if allowed.size == 0:
                assert state.is_accepting(), f"dead end after {bytes(out)!r}"
                return bytes(out)
            weights = self.length[allowed] ** -2.0 * np.where(self.closes[allowed], 1.0 + step / 30.0, 1.0)
            token = int(rng.choice(allowed, p=weights / weights.sum()))
            state.commit_token(token)
            out += self.table[token]
        return None


@pytest.fixture(scope="module")
def synthetic():
    return Sampler(synthetic_id_to_bytes(), END_ID)


@pytest.fixture(scope="module")
def real(cl100k_id_to_bytes):
    return Sampler(cl100k_id_to_bytes, CL100K_END)


def compile_or_skip(schema, sampler, refused_until_lowered):
    try:
        return Grammar.from_json_schema(schema).compile(
            sampler.vocab, end_tokens=[sampler.end], optimization=Optimization.FAST_BUILD
        )
    except ValueError as error:
        if refused_until_lowered and "is not supported yet" in str(error):
            pytest.skip(f"refused by the importer for now: {error}")
        raise


def check_walks(sampler, name, schema, refused_until_lowered, walks, min_finished):
    constraint = compile_or_skip(schema, sampler, refused_until_lowered)
    validator = jsonschema.Draft202012Validator(schema)
    rng = np.random.default_rng(sum(name.encode()))
    finished, unfinished, distinct = 0, 0, set()
    for _ in range(walks):
        document = sampler.draw(constraint, rng)
        if document is None:
            unfinished += 1
            continue
        value = json.loads(document)
        errors = [error.message for error in validator.iter_errors(value)]
        assert not errors, f"{document!r} does not validate: {errors}"
        finished += 1
        distinct.add(document)
    assert finished >= min_finished, f"only {finished} of {walks} walks finished ({unfinished} hit the cap)"
    # Random walks that all land on one document would test little.
    assert len(distinct) >= min(5, finished)


CASES = [pytest.param(name, schema, False, id=name) for name, schema in REALISTIC] + [
    pytest.param(name, schema, True, id=name) for name, schema in COMBINATORS
]
CASES.append(
    pytest.param(
        "counted_members_beside_required_properties",
        {
            "type": "object",
            "properties": {"mode": {"const": "fast"}},
            "required": ["mode"],
            "additionalProperties": {"type": "integer"},
            "maxProperties": 3,
        },
        False,
        id="counted_members_beside_required_properties",
        marks=pytest.mark.xfail(
            strict=True, reason="maxProperties beside declared properties of an open object is not enforced yet"
        ),
    )
)


@pytest.mark.parametrize("name, schema, refused_until_lowered", CASES)
def test_sampled_documents_validate(synthetic, name, schema, refused_until_lowered):
    check_walks(synthetic, name, schema, refused_until_lowered, WALKS, MIN_FINISHED)


# On the real vocabulary a token may span a value's end and the separator
# after it; masks cost more, so fewer schemas and walks.
REAL = {"person", "order_with_nested_lines", "pattern_properties", "discriminated_oneOf"}
REAL_CASES = [case for case in CASES if case.id in REAL]


@pytest.mark.parametrize("name, schema, refused_until_lowered", REAL_CASES)
def test_sampled_documents_validate_on_the_real_vocabulary(real, name, schema, refused_until_lowered):
    check_walks(real, name, schema, refused_until_lowered, 20, 12)
