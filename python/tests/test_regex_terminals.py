"""Regex terminals from the grammar readers to the mask: patterns outside the
regex dialect are refused with the dialect's message (never matched as a
literal), Lark's "\\xHH" names a character, and a terminal whose automaton
would be exponential ends in the resource-limit error."""

import pytest

from kestrix import Grammar, Optimization, Vocab

FAST = Optimization.FAST_BUILD

# Every single byte, plus whole characters on both sides of U+0100.
CHARS = ["é", "ÿ", "Ā", "中"]


@pytest.fixture(scope="module")
def vocab_table():
    table = {i: bytes([i]) for i in range(256)}
    for offset, ch in enumerate(CHARS):
        table[256 + offset] = ch.encode()
    return table


@pytest.fixture(scope="module")
def vocab(vocab_table):
    return Vocab.from_id_to_bytes(vocab_table)


def compile_lark(text, vocab):
    return Grammar.from_lark(text).compile(vocab, optimization=FAST)


def compile_error(grammar, vocab):
    with pytest.raises(ValueError) as info:
        grammar.compile(vocab, optimization=FAST)
    return str(info.value)


STACKED = (
    "regex quantifier follows another quantifier; possessive and stacked quantifiers are not supported "
    "(put the quantified item in a group to repeat it again)"
)


@pytest.mark.parametrize(
    "regex, message",
    [
        ("a++", STACKED),
        ("a{1,3}+", STACKED),
        ("a)b", "unmatched ')' in regex"),
        ("(a", "unterminated '(' group in regex"),
        ("[a", "unterminated character class"),
        (r"a\bb", r"unsupported regex escape \b"),
        ("(?=a)a", "lookaround, conditionals, inline flags, and other special regex groups are not supported"),
        ("a{2,x}", "unterminated or malformed bounded regex repetition"),
    ],
)
def test_lark_regex_outside_the_dialect_is_refused(vocab, regex, message):
    assert compile_error(Grammar.from_lark(f"start: /{regex}/\n"), vocab) == (
        f"Grammar parse error: invalid regex /{regex}/: {message}"
    )


@pytest.mark.parametrize(
    "grammar, message",
    [
        (Grammar.from_kest("start s; t s ::= /a)b/;"), "Grammar parse error: invalid KEST regex: unmatched ')' in regex"),
        (Grammar.from_kest("kest 1; start s; t s = /a)b/;"),
         "Grammar parse error: invalid KEST v1 regex: unmatched ')' in regex"),
    ],
)
def test_kest_regex_outside_the_dialect_is_refused(vocab, grammar, message):
    assert compile_error(grammar, vocab) == message


def walk(constraint, tokens):
    """Commits the tokens one by one and returns the state."""
    state = constraint.start()
    for token in tokens:
        state.commit_token(token)
    return state


def test_lark_negated_latin1_class_matches_every_later_character(vocab, vocab_table):
    # "\xff" in a Lark regex is the character U+00FF, so the class is every
    # character from U+0100 up.
    ids = {piece: i for i, piece in vocab_table.items()}
    constraint = compile_lark('start: "h" /[^\\x00-\\xff]/ "!"\n', vocab)
    mask = walk(constraint, [ids[b"h"]]).mask().tolist()
    assert {ch: mask[ids[ch.encode()]] for ch in CHARS} == {"é": False, "ÿ": False, "Ā": True, "中": True}
    assert not mask[ids[b"a"]] and not mask[ids[b"!"]]
    for ch in ("Ā", "中"):
        assert walk(constraint, [ids[b"h"], ids[ch.encode()], ids[b"!"]]).is_accepting(), ch


def test_exponential_terminal_automaton_ends_in_the_resource_limit(vocab):
    # Deciding the last N characters needs 2^N states.
    assert compile_error(Grammar.from_lark("start: /[a-c]*a[a-c]{20}/\n"), vocab) == (
        "Compilation error: resource limit exceeded: lexer subset construction exceeded its work budget of "
        "4194304 units"
    )
