"""Grammar text to a decoding loop, from Python as a user calls it.

Lark, KEST and EBNF grammars compile with FAST_BUILD for a small synthetic
vocabulary and for the real cl100k vocabulary (skipped when the shared data is
absent). Each sample is cut into tokens greedily; at every step the next
token's bit is set in the int32 words of fill_mask and in mask(), the end
token's bit is set exactly when the state accepts, and the commit succeeds.
"""

import numpy as np
import pytest

from conftest import CL100K_END, GreedyTokenizer
from kestrix import Grammar, Optimization, Vocab
from synthetic import END_ID, SPECIAL, SPECIAL_ID, synthetic_id_to_bytes

FAST = Optimization.FAST_BUILD

LARK_JSON = r"""
?start: value
?value: object | array | STRING | NUMBER | "true" | "false" | "null"
array: "[" [value ("," value)*] "]"
object: "{" [pair ("," pair)*] "}"
pair: STRING ":" value
STRING: /"([^"\\]|\\["\\\/bnrt])*"/
NUMBER: /-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/
WS: /[ \t\n\r]+/
%ignore WS
"""

KEST_ARITH = """kest 1;
start prog;
ignore ws;
t ws = / +/;
t id = /[a-z][a-z0-9]*/;
t num = /[0-9]+/;
nt prog = stmt+;
nt stmt = 'let' id '=' expr ';' | 'print' expr ';' | 'if' expr 'then' stmt;
nt expr = expr '+' term | expr '-' term | term;
nt term = term '*' factor | factor;
nt factor = id | num | '(' expr ')';
"""

EBNF_ARITH = """expr ::= term (('+' | '-') term)*
term ::= factor ('*' factor)*
factor ::= NUM | IDENT | '(' expr ')'
NUM ::= [0-9]+
IDENT ::= [a-z] [a-z0-9]*
"""

# (name, grammar, samples, an invalid sample whose last token is its first wrong one)
CASES = [
    (
        "lark_json",
        Grammar.from_lark(LARK_JSON),
        ['{"name": "x\\"y", "n": [1, -2.5e3, true, null], "o": {}}', "[[12],false]"],
        '{"a": 1,}',
    ),
    (
        "kest_arith",
        Grammar.from_kest(KEST_ARITH),
        ["let x1 = (a + 42) * b; if x1 then print x1 - 3;", "print letter*(then1);"],
        "print (a + ;",
    ),
    ("ebnf_arith", Grammar.from_ebnf(EBNF_ARITH), ["(a+42)*b-3", "x1*(y-12)"], "(a+)"),
]


def bit(words, token):
    return token // 32 < len(words) and (int(words[token // 32]) >> (token % 32)) & 1 == 1


@pytest.fixture(scope="module")
def synthetic():
    table = synthetic_id_to_bytes()
    return Vocab.from_id_to_bytes(table), GreedyTokenizer(table), END_ID


@pytest.fixture(scope="module")
def real(cl100k_vocab, cl100k_id_to_bytes):
    return cl100k_vocab, GreedyTokenizer(cl100k_id_to_bytes), CL100K_END


def decode(constraint, tokens, end):
    state = constraint.start()
    words = np.zeros(constraint.mask_len(), dtype=np.int32)
    for step, token in enumerate(tokens):
        assert state.fill_mask(words) is None
        assert bit(words, token), f"step {step}: token {token} is masked out"
        as_bools = state.mask()
        assert as_bools[token]
        assert as_bools[end] == bit(words, end) == state.is_accepting(), f"step {step}"
        state.commit_token(token)
    state.fill_mask(words)
    assert state.is_accepting() and bit(words, end)
    assert not state.is_rejected()
    return state


def first_rejected_step(constraint, tokens):
    state = constraint.start()
    words = np.zeros(constraint.mask_len(), dtype=np.int32)
    for step, token in enumerate(tokens):
        state.fill_mask(words)
        if not bit(words, token):
            with pytest.raises(ValueError, match=r"^Constraint state error: "):
                state.commit_token(token)
            return step, state
        state.commit_token(token)
    return None, state


@pytest.mark.parametrize("vocabulary", ["synthetic", "real"])
@pytest.mark.parametrize("name, grammar, samples, invalid", CASES, ids=[c[0] for c in CASES])
def test_decoding_loop_accepts_samples_and_rejects_a_wrong_token(request, vocabulary, name, grammar, samples, invalid):
    vocab, tokenize, end = request.getfixturevalue(vocabulary)
    constraint = grammar.compile(vocab, end_tokens=[end], optimization=FAST)
    assert constraint.mask_len() == end // 32 + 1
    for sample in samples:
        state = decode(constraint, tokenize(sample), end)
        # The end token finishes the sequence: every later mask is empty and
        # a further commit fails.
        state.commit_token(end)
        assert state.is_accepting()
        assert not state.mask().any()
        with pytest.raises(ValueError, match=r"^Constraint state error: "):
            state.commit_token(tokenize(sample)[0])

    tokens = tokenize(invalid)
    step, state = first_rejected_step(constraint, tokens)
    # The invalid sample is stopped exactly at its first wrong token, and
    # everything before it was a valid prefix.
    assert step == len(tokens) - 1
    prefix_ok = constraint.start()
    for token in tokens[:step]:
        prefix_ok.commit_token(token)
    assert not prefix_ok.is_rejected()


def test_commit_bytes_matches_token_commits(synthetic):
    vocab, tokenize, end = synthetic
    constraint = Grammar.from_lark(LARK_JSON).compile(vocab, end_tokens=[end], optimization=FAST)
    by_bytes, by_tokens = constraint.start(), constraint.start()
    by_bytes.commit_bytes(b'{"name": [1, ')
    for token in tokenize('{"name": [1, '):
        by_tokens.commit_token(token)
    assert (by_bytes.mask() == by_tokens.mask()).all()
    by_bytes.commit_bytes(b"2]}")
    assert by_bytes.is_accepting()
    with pytest.raises(ValueError, match=r"^Constraint state error: "):
        by_tokens.commit_bytes(b"}}")


def test_a_failed_commit_that_leaves_no_parse_rejects_the_state(synthetic):
    vocab, tokenize, end = synthetic
    constraint = Grammar.from_ebnf(EBNF_ARITH).compile(vocab, end_tokens=[end], optimization=FAST)
    state = constraint.start()
    with pytest.raises(ValueError, match=r"^Constraint state error: "):
        state.commit_token(tokenize(")")[0])
    assert state.is_rejected() and not state.is_accepting()
    assert not state.mask().any()


def test_clone_and_sibling_states_are_independent(synthetic):
    vocab, tokenize, end = synthetic
    constraint = Grammar.from_ebnf(EBNF_ARITH).compile(vocab, end_tokens=[end], optimization=FAST)
    first, second = constraint.start(), constraint.start()
    for token in tokenize("a+"):
        first.commit_token(token)
    copy = first.clone()
    assert (second.mask() == constraint.start().mask()).all()

    before = first.mask()
    copy.commit_token(tokenize("b")[0])
    assert copy.is_accepting() and not first.is_accepting()
    assert (first.mask() == before).all()
    first.commit_token(tokenize("c")[0])
    first.commit_token(tokenize("*")[0])
    assert copy.is_accepting() and not first.is_accepting()


def test_states_outlive_their_constraint_object(synthetic):
    vocab, tokenize, end = synthetic
    constraint = Grammar.from_ebnf(EBNF_ARITH).compile(vocab, end_tokens=[end], optimization=FAST)
    state = constraint.start()
    del constraint
    for token in tokenize("x1*(y-12)"):
        assert state.mask()[token]
        state.commit_token(token)
    assert state.is_accepting()


@pytest.mark.parametrize(
    "grammar, prefix, forced_text",
    [
        # After "let" the grammar forces nothing: any identifier may follow.
        (Grammar.from_kest(KEST_ARITH), "let", ""),
        (Grammar.from_lark('start: "hello" NAME "!"\nNAME: /[a-z]+/\n'), "", "hello"),
        (Grammar.from_lark('start: "{\\"name\\": " NUM "}"\nNUM: /[0-9]+/\n'), '{"name": 1', ""),
        # The forced text ends in a space, but tokens longer than a space start
        # with one, so the last byte is left for the sampler to tokenize.
        (Grammar.from_lark('start: "{\\"name\\": " NUM "}"\nNUM: /[0-9]+/\n'), "", '{"name":'),
        (Grammar.from_lark('start: "{\\"name\\": " NUM "}"\nNUM: /[0-9]+/\n'), '{"name":', " "),
    ],
)
def test_forced_reports_the_tokens_every_continuation_starts_with(synthetic, grammar, prefix, forced_text):
    vocab, tokenize, end = synthetic
    constraint = grammar.compile(vocab, end_tokens=[end], optimization=FAST)
    state = constraint.start()
    for token in tokenize(prefix):
        state.commit_token(token)
    before = state.mask()
    forced = state.forced()
    assert forced == (tokenize(forced_text) if forced_text else [])
    # The query does not move the state.
    assert (state.mask() == before).all()
    for token in forced:
        state.commit_token(token)


def test_bound_special_token_and_child_grammar(synthetic):
    vocab, tokenize, end = synthetic
    parent = Grammar.from_kest(
        "kest 1; start s; ignore ws; t ws = / +/; extern token sep; extern grammar item;"
        "nt s = '[' item (sep item)* ']';"
    )
    grammar = parent.bind("item", Grammar.from_lark("start: NUM\nNUM: /[0-9]+/\n")).bind("sep", vocab.token(SPECIAL_ID))
    constraint = grammar.compile(vocab, end_tokens=[end], optimization=FAST)
    tokens = tokenize("[12") + [SPECIAL_ID] + tokenize("3]")
    decode(constraint, tokens, end)
    # The special token stands only for itself: its bytes spelled out are
    # not a separator.
    state = constraint.start()
    for token in tokenize("[12"):
        state.commit_token(token)
    assert state.mask()[SPECIAL_ID]
    with pytest.raises(ValueError, match=r"^Constraint state error: "):
        state.commit_bytes(SPECIAL)


def test_end_tokens_are_allowed_only_at_acceptance_and_any_of_several_ends(synthetic):
    vocab, tokenize, end = synthetic
    constraint = Grammar.from_ebnf(EBNF_ARITH).compile(vocab, end_tokens=[end, 0], optimization=FAST)
    state = constraint.start()
    assert not state.mask()[end] and not state.mask()[0]
    with pytest.raises(ValueError, match=r"^Constraint state error: "):
        state.commit_token(end)
    state = constraint.start()
    state.commit_token(tokenize("a")[0])
    assert state.mask()[end] and state.mask()[0]
    state.commit_token(0)
    assert not state.mask().any()


def test_real_vocabulary_end_token_outside_the_file(real):
    vocab, tokenize, end = real
    constraint = Grammar.from_lark(LARK_JSON).compile(vocab, end_tokens=[end], optimization=FAST)
    assert constraint.mask_len() == end // 32 + 1
    state = constraint.start()
    assert len(state.mask()) == end + 1
    assert len(state.mask(size=end + 100)) == end + 100
    assert not state.mask(size=end + 100)[end + 1 :].any()
