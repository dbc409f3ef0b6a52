"""Highly ambiguous grammars with empty alternatives, walked byte by byte.

`s : s s | ( s ) | empty` derives every balanced string of parentheses in
unboundedly many ways (an empty `s` may stand anywhere), and nested stars
`((x*)*)*...` (written inline or as one rule per level) derive `x*` in a
number of ways that doubles with each level.
The parser must still settle every step. At each step, for a handful of
probe tokens, the mask bit must say exactly whether committing the token on a
clone succeeds and leaves a live state; the walked text must be accepted at
the end.
"""

import random

import numpy as np
import pytest

from conftest import CL100K_END, GreedyTokenizer
from kestrix import Grammar, Optimization, Vocab

FAST = Optimization.FAST_BUILD
END = 256


@pytest.fixture(scope="module")
def vocab():
    return Vocab.from_id_to_bytes({i: bytes([i]) for i in range(256)})


def bit(words, token):
    return (int(words[token // 32]) >> (token % 32)) & 1 == 1


def commit_succeeds(state, token):
    probe = state.clone()
    try:
        probe.commit_token(token)
    except ValueError:
        return False
    return not probe.is_rejected()


def walk(constraint, text, probes):
    state = constraint.start()
    words = np.zeros(constraint.mask_len(), dtype=np.int32)
    for step, byte in enumerate(text):
        state.fill_mask(words)
        for token in sorted(set(probes) | {byte, END}):
            assert bit(words, token) == commit_succeeds(state, token), f"step {step}, token {token}"
        assert bit(words, byte), f"step {step}: {chr(byte)!r} is masked out"
        state.commit_token(byte)
    state.fill_mask(words)
    assert state.is_accepting() and bit(words, END)


def balanced(length, seed):
    """A random balanced string of parentheses of exactly `length` bytes."""
    rng = random.Random(seed)
    out, depth = [], 0
    while len(out) < length:
        left = length - len(out)
        if depth == left or (depth > 0 and rng.random() < 0.5):
            out.append(")")
            depth -= 1
        else:
            out.append("(")
            depth += 1
    return "".join(out)


def nested_stars(depth):
    body = '"x"'
    for _ in range(depth):
        body = f"({body})*"
    return body


def nested_star_rules(depth):
    rules = [f"r{i}: r{i + 1}*" for i in range(depth)]
    return "\n".join(["start: r0", *rules, f'r{depth}: "x"'])


PARENS = b"()x"

CASES = [
    ("kest parentheses", Grammar.from_kest("kest 1; start s; nt s = s s | '(' s ')' | eps;"), balanced(200, 29), PARENS),
    ("lark parentheses", Grammar.from_lark('start: start start | "(" start ")" |'), balanced(200, 9), PARENS),
    ("lark nested stars", Grammar.from_lark(f"start: {nested_stars(12)}"), "x" * 40, b"xy"),
    ("lark nested stars over named rules", Grammar.from_lark(nested_star_rules(16)), "x" * 40, b"xy"),
    ("kest nested stars", Grammar.from_kest(f"kest 1; start s; nt s = {nested_stars(12)};"), "x" * 40, b"xy"),
]


@pytest.mark.parametrize("name, grammar, text, probes", CASES, ids=[c[0] for c in CASES])
def test_every_step_settles_and_the_mask_agrees_with_the_commit(vocab, name, grammar, text, probes):
    constraint = grammar.compile(vocab, end_tokens=[END], optimization=FAST)
    walk(constraint, text.encode(), probes)


# A C-like expression language where a '-' may be a minus sign or half of a
# decrement: a vocabulary token made of a long run of dashes reads about
# Fibonacci(length) distinct parser stack sets, all of which the mask must
# account for.
C_LIKE = r"""
start: function*
function: "int" IDENT "(" [param ("," param)*] ")" block
param: "int" IDENT
block: "{" statement* "}"
?statement: block | expr ";" | "return" expr ";" | "int" IDENT ["=" expr] ";"
    | "for" "(" expr ";" expr ";" expr ")" statement
?expr: assign
?assign: rel | unary assign_op assign
?rel: sum | rel "<" sum
assign_op: "=" | "+=" | "-="
?sum: product | sum add_op product
add_op: "+" | "-"
?product: unary | product mul_op unary
mul_op: "*" | "/"
?unary: postfix | "++" unary | "--" unary | unary_op unary
unary_op: "-" | "+" | "!" | "~" | "*" | "&"
?postfix: primary | postfix "++" | postfix "--" | postfix "(" [expr ("," expr)*] ")"
?primary: IDENT | INT | "(" expr ")"
IDENT: /[A-Za-z_][A-Za-z0-9_]*/
INT: /[0-9]+/
%ignore /[ \t\r\n]+/
"""

C_PROGRAM = """int add(int a, int b) { return a + b; }
int main() {
  int total = 0;
  for (i = 0; i < 10; i++) { total += add(i, 2 * i); }
  total = total - --total - - -1;
  return total;
}
"""


def test_c_like_program_on_a_real_vocabulary_masks_dash_runs_exactly(cl100k_id_to_bytes, cl100k_vocab):
    end = CL100K_END
    grammar = Grammar.from_lark(C_LIKE)
    constraint = grammar.compile(cl100k_vocab, end_tokens=[end], optimization=FAST)
    tokenize = GreedyTokenizer(cl100k_id_to_bytes)
    by_bytes = tokenize.by_bytes
    # Runs of dashes and other operator characters the vocabulary holds.
    probes = sorted(i for b, i in by_bytes.items() if len(b) > 1 and set(b) <= set(b"-+*&!~ "))[:60]
    assert any(by_bytes.get(b"-" * n) is not None for n in (8, 16, 32))
    state = constraint.start()
    words = np.zeros(constraint.mask_len(), dtype=np.int32)
    for step, token in enumerate(tokenize(C_PROGRAM)):
        state.fill_mask(words)
        for probe in sorted(set(probes) | {token, end}):
            assert bit(words, probe) == commit_succeeds(state, probe), f"step {step}, token {probe}"
        assert bit(words, token), f"step {step}: {cl100k_id_to_bytes[token]!r} is masked out"
        state.commit_token(token)
    state.fill_mask(words)
    assert state.is_accepting() and bit(words, end)
