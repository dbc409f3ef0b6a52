"""Grammars compiled end to end accept exactly their language: repetitions
beside other alternatives, sub-grammars that admit nothing (the mask never
offers a token whose commit leaves a dead state), and grammars whose whole
language is empty (refused at compile)."""

import json

import pytest

from kestrix import Grammar, Optimization, Vocab

FAST = Optimization.FAST_BUILD
END_ID = 1000
EMPTY_LANGUAGE = "Compilation error: the grammar derives no string: "


@pytest.fixture(scope="module")
def vocab():
    id_to_bytes = {b: bytes([b]) for b in range(32, 127)}
    id_to_bytes.update({200: b"be", 201: b"ee", 202: b'{"', 203: b'":', 204: b"[]", 205: b"ab"})
    id_to_bytes[END_ID] = b""
    return Vocab.from_id_to_bytes(id_to_bytes)


def compile_source(kind, source, vocab):
    grammar = Grammar.from_json_schema(source) if kind == "json" else getattr(Grammar, "from_" + kind)(source)
    return grammar.compile(vocab, end_tokens=[END_ID], optimization=FAST)


def accepts(constraint, text):
    state = constraint.start()
    for byte in text.encode():
        try:
            state.commit_token(byte)
        except ValueError:
            return False
    return state.is_accepting()


@pytest.mark.parametrize(
    "kind, source, accepted, refused",
    [
        ("lark", 'start: ("b" | "e"*)?\n', ["b", "", "eee"], ["be", "eb", "bb"]),
        ("ebnf", "s ::= ('b' | 'e'*)?\n", ["b", "", "eee"], ["be", "eb"]),
        ("kest", "kest 1; start s; nt s = ('b' | 'e'*)?;", ["b", "", "eee"], ["be", "eb"]),
        ("lark", 'start: ("b" | "e"+)?\n', ["b", "", "eee"], ["be", "eb"]),
        ("lark", 'start: "a" ("b" | "e"*)\n', ["ab", "a", "aee"], ["abe", "aeb"]),
        ("lark", 'start: ("b" | "e"*)\n', ["b", "", "eee"], ["be", "eb"]),
    ],
)
def test_repetition_beside_alternatives_repeats_only_itself(vocab, kind, source, accepted, refused):
    constraint = compile_source(kind, source, vocab)
    assert [text for text in accepted if not accepts(constraint, text)] == []
    assert [text for text in refused if accepts(constraint, text)] == []


# ----- sub-grammars that admit nothing -----


def allowed(state):
    bits = state.mask().tolist()
    return [token for token in range(len(bits)) if bits[token]]


def live_after(state, token):
    """Whether committing `token` on a clone succeeds and leaves a state that
    can still go on or end."""
    clone = state.clone()
    try:
        clone.commit_token(token)
    except ValueError:
        return False
    return clone.is_accepting() or any(clone.mask().tolist())


def check_mask_against_commits(constraint, depth):
    """Along every path of up to `depth` allowed tokens (one-byte tokens first,
    a few per state), the mask bit of every token equals "committing it on a
    clone succeeds and leaves a live state"."""
    frontier = [constraint.start()]
    for _ in range(depth):
        following = []
        for state in frontier:
            allowed_now = allowed(state)
            for token in range(len(state.mask())):
                if token == END_ID:
                    continue
                assert (token in allowed_now) == live_after(state, token), token
            for token in [t for t in allowed_now if t != END_ID][:4]:
                nxt = state.clone()
                nxt.commit_token(token)
                following.append(nxt)
        frontier = following


NOTHING = [
    {"enum": []},
    {"type": "array", "minItems": 1, "maxItems": 0},
    {"type": "integer", "minimum": 5, "maximum": 3},
    {"type": "string", "enum": [1, 2]},
]


@pytest.mark.parametrize("nothing", NOTHING, ids=json.dumps)
def test_required_property_that_admits_nothing(vocab, nothing):
    # Alone the object admits nothing; beside another branch it is never
    # started.
    alone = {"type": "object", "properties": {"a": nothing}, "required": ["a"]}
    with pytest.raises(ValueError) as info:
        compile_source("json", json.dumps(alone), vocab)
    assert str(info.value).startswith(EMPTY_LANGUAGE)
    beside = {"anyOf": [alone, {"type": "boolean"}]}
    constraint = compile_source("json", json.dumps(beside), vocab)
    assert ord("{") not in allowed(constraint.start())
    check_mask_against_commits(constraint, 3)


@pytest.mark.parametrize(
    "kind, source",
    [("ebnf", "s ::= 'y' [] | 'n'\n"), ("lark", 'start: "y" x | "n"\nx: "z" x\n'), ("kest", "kest 1; start s; nt s = 'y' [] | 'n';")],
)
def test_branch_that_admits_nothing_is_never_offered(vocab, kind, source):
    constraint = compile_source(kind, source, vocab)
    assert allowed(constraint.start()) == [ord("n")]
    check_mask_against_commits(constraint, 2)


@pytest.mark.parametrize(
    "kind, source, start",
    [
        ("ebnf", "s ::= 'y' []\n", "s"),
        ("lark", 'start: "y" x\nx: "z" x\n', "start"),
        ("kest", "kest 1; start s; nt s = 'y' [];", "s"),
    ],
)
def test_grammar_that_admits_nothing_is_refused(vocab, kind, source, start):
    with pytest.raises(ValueError) as info:
        compile_source(kind, source, vocab)
    assert str(info.value) == f"{EMPTY_LANGUAGE}start rule {start} can never be completed"
