"""Token ids a mask cannot represent are refused at compile.

A mask holds 65536 words of 32 bits, so the widest token id is 2097151.
Larger ids reach a compile through the vocabulary, a grammar's @token(N) or
the end tokens; each is refused with one message naming its role, and the
widest id that fits compiles and fills its mask. A vocabulary is judged by
its largest id alone, so a sparse one with an id near 2**32 is refused at
once rather than after work in proportion to that id.
"""

import pytest

from kestrix import Grammar, Optimization, Vocab

FAST = Optimization.FAST_BUILD
WIDEST = 2_097_151


def refusal(role, token_id):
    return (
        f"Compilation error: {role} token id {token_id} cannot be represented in a token mask "
        f"(ids must be at most {WIDEST})"
    )


SMALL = {0: b"a", 1: b"b"}


@pytest.mark.parametrize(
    "grammar, id_to_bytes, end_tokens, error",
    [
        (Grammar.from_lark('start: "a"\n'), {0: b"a", 1: b"b", WIDEST: b"a"}, [], None),
        (Grammar.from_lark('start: "a"\n'), {0: b"a", WIDEST + 1: b"a"}, [], refusal("vocabulary", WIDEST + 1)),
        (Grammar.from_lark('start: "a"\n'), {0: b"a", 2**31: b"a"}, [], refusal("vocabulary", 2**31)),
        (Grammar.from_lark('start: "a"\n'), {0: b"a", 2**32 - 1: b"a"}, [], refusal("vocabulary", 2**32 - 1)),
        (Grammar.from_lark(f'start: "a" | @token({WIDEST})\n'), SMALL, [], None),
        (Grammar.from_lark(f'start: "a" | @token({WIDEST + 1})\n'), SMALL, [], refusal("special", WIDEST + 1)),
        (Grammar.from_ebnf(f"s ::= 'a' | @token({2**31})\n"), SMALL, [], refusal("special", 2**31)),
        (Grammar.from_lark('start: "a"\n'), SMALL, [WIDEST + 1], refusal("end", WIDEST + 1)),
    ],
    ids=["vocab widest", "vocab past it", "vocab sparse 2^31", "vocab u32 max", "@token widest",
         "@token past it", "ebnf @token 2^31", "end token past it"],
)
def test_ids_past_the_mask_width_are_refused_at_compile(grammar, id_to_bytes, end_tokens, error):
    vocab = Vocab.from_id_to_bytes(id_to_bytes)
    if error is not None:
        with pytest.raises(ValueError) as raised:
            grammar.compile(vocab, end_tokens=end_tokens, optimization=FAST)
        assert str(raised.value) == error
        return
    constraint = grammar.compile(vocab, end_tokens=end_tokens, optimization=FAST)
    assert constraint.mask_len() == WIDEST // 32 + 1
    state = constraint.start()
    allowed = state.mask()
    assert allowed[0] and allowed[WIDEST] and not allowed[1]
    state.commit_token(WIDEST)
    assert state.is_accepting()
