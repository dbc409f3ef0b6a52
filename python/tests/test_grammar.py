"""Grammar, Constraint and ConstraintState at the Python boundary: the
surface, every error a user can reach with bad arguments, grammars and
tokens, and the interpreter lock around compiles."""

import threading

import numpy as np
import pytest

import kestrix
from kestrix import BoundaryTriggerDetail, Constraint, ConstraintState, Grammar, Optimization, Vocab
from synthetic import END_ID, SPECIAL_ID, synthetic_id_to_bytes

FAST = Optimization.FAST_BUILD
NUMBERS = 'start: NUM ("," NUM)*\nNUM: /[0-9]+/\n'
KEST_SLOTS = "kest 1; start s; extern token sep; extern grammar item; nt s = item sep item;"


@pytest.fixture(scope="module")
def vocab():
    return Vocab.from_id_to_bytes(synthetic_id_to_bytes())


@pytest.fixture(scope="module")
def constraint(vocab):
    return Grammar.from_lark(NUMBERS).compile(vocab, end_tokens=[END_ID], optimization=FAST)


def message(excinfo):
    return str(excinfo.value)


# ----- the surface -----


def test_classes_docs_and_signatures():
    assert Grammar.__module__ == "kestrix"
    assert Constraint.__module__ == ConstraintState.__module__ == "kestrix._kestrix"
    assert Constraint.__doc__ == "Compiled grammar constraint. Immutable, thread-safe."
    assert ConstraintState.__doc__ == "Mutable per-sequence parse state."
    assert Grammar.__doc__.startswith("Immutable grammar description with source-grammar or exact-token bindings.")
    assert Grammar.compile.__doc__.startswith(
        "compile(self, vocab, *, end_tokens=None, optimization=None, boundary_trigger=None)\n\n"
        "Compile a closed, immediately runnable constraint for this vocabulary."
    )
    assert Grammar.from_json_schema.__doc__ == (
        "from_json_schema(schema)\n\nCreate a grammar from JSON Schema text or a JSON-serializable object."
    )
    assert ConstraintState.clone.__doc__ == (
        "clone(self)\n\nCopy this sequence's exact parser state without sharing mutable state."
    )


@pytest.mark.parametrize("cls", [Grammar, Constraint, ConstraintState])
def test_no_constructor(cls):
    with pytest.raises(TypeError) as info:
        cls()
    assert message(info) == f"No constructor defined for {cls.__name__}"


# ----- Grammar: factories and bind -----


@pytest.mark.parametrize("factory", [Grammar.from_lark, Grammar.from_ebnf, Grammar.from_kest])
def test_factories_take_str_only_and_parse_nothing(factory):
    with pytest.raises(TypeError, match=r"^argument 'source': "):
        factory(b"start: A")
    factory("this is not a grammar (")


def test_json_schema_from_object_or_text(vocab):
    tokens = [ord(c) for c in '"ab"']
    for schema in ({"type": "string"}, '{"type": "string"}'):
        state = Grammar.from_json_schema(schema).compile(vocab, optimization=FAST).start()
        for token in tokens:
            state.commit_token(token)
        assert state.is_accepting()
    with pytest.raises(TypeError, match="not JSON serializable"):
        Grammar.from_json_schema({1, 2})


@pytest.mark.parametrize(
    "parent, name, value, error, text",
    [
        (Grammar.from_lark(NUMBERS), "x", "token", ValueError,
         "Compilation error: external bindings require a KEST parent grammar"),
        (Grammar.from_json_schema({}), "x", "grammar", ValueError,
         "Compilation error: external bindings require a KEST parent grammar"),
        (Grammar.from_kest(KEST_SLOTS), "nope", "token", ValueError,
         'Compilation error: no external token named "nope" is declared'),
        (Grammar.from_kest(KEST_SLOTS), "sep", "grammar", ValueError,
         'Compilation error: external "sep" has kind token, not grammar'),
        (Grammar.from_kest(KEST_SLOTS), "sep", 5, TypeError, "Grammar.bind accepts Grammar, ExactToken, or ExactTokens"),
        (Grammar.from_kest(KEST_SLOTS), "sep", "constraint", TypeError,
         "Grammar.bind accepts Grammar, ExactToken, or ExactTokens"),
        (Grammar.from_kest(KEST_SLOTS), 5, "token", TypeError, "argument 'name': expected str, got int"),
    ],
)
def test_bind_errors(vocab, constraint, parent, name, value, error, text):
    values = {"token": vocab.token(SPECIAL_ID), "grammar": Grammar.from_lark(NUMBERS), "constraint": constraint}
    with pytest.raises(error) as info:
        parent.bind(name, values.get(value, value))
    assert message(info) == text


def test_bind_returns_a_new_description_and_refuses_a_second_binding(vocab):
    parent = Grammar.from_kest(KEST_SLOTS)
    token = vocab.token(SPECIAL_ID)
    once = parent.bind("sep", token)
    assert once is not parent
    with pytest.raises(ValueError) as info:
        once.bind("sep", vocab.tokens([SPECIAL_ID, 65]))
    assert message(info) == 'external "sep" was bound more than once'
    # The parent itself is unchanged and takes the other value.
    parent.bind("sep", vocab.tokens([SPECIAL_ID, 65]))
    # Names are quoted with escapes.
    with pytest.raises(ValueError) as info:
        Grammar.from_kest('kest 1; start s; extern token a; nt s = a;').bind('q"\n', token)
    assert message(info) == 'Compilation error: no external token named "q\\"\\n" is declared'


# ----- Grammar.compile -----


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"optimization": 1}, TypeError, "argument 'optimization': expected Optimization, got int"),
        ({"optimization": BoundaryTriggerDetail.NONE}, TypeError,
         "argument 'optimization': expected Optimization, got kestrix.BoundaryTriggerDetail"),
        ({"boundary_trigger": 0}, TypeError, "argument 'boundary_trigger': expected BoundaryTriggerDetail, got int"),
        ({"end_tokens": "ab"}, TypeError, "argument 'end_tokens': expected a sequence of token IDs, got str"),
        ({"end_tokens": [1, "a"]}, TypeError, "argument 'end_tokens': 'str' object cannot be interpreted as an integer"),
        ({"end_tokens": [2**32]}, OverflowError, "out of range integral type conversion attempted"),
        ({"end_tokens": (2, 2)}, ValueError, "Compilation error: duplicate end-token ID"),
        ({"optimization": None}, ValueError, "Compilation error: optimization AUTO is not available yet; use FAST_BUILD"),
        ({"optimization": Optimization.FAST_RUNTIME}, ValueError,
         "Compilation error: optimization FAST_RUNTIME is not available yet; use FAST_BUILD"),
    ],
)
def test_compile_argument_errors(vocab, kwargs, error, text):
    with pytest.raises(error) as info:
        Grammar.from_lark(NUMBERS).compile(vocab, **{"optimization": FAST, **kwargs})
    assert message(info) == text


def test_compile_call_errors(vocab):
    grammar = Grammar.from_lark(NUMBERS)
    with pytest.raises(TypeError) as info:
        grammar.compile(None, optimization=FAST)
    assert message(info) == "argument 'vocab': expected Vocab, got NoneType"
    with pytest.raises(TypeError):
        grammar.compile(vocab, [END_ID])  # end_tokens is keyword-only
    with pytest.raises(TypeError):
        grammar.compile(vocab, end_token=[END_ID])


@pytest.mark.parametrize(
    "grammar, prefix",
    [
        (Grammar.from_lark("start: (\n"), "Grammar parse error: "),
        (Grammar.from_ebnf("s ::= 'a' ("), "Grammar parse error: "),
        (Grammar.from_kest("kest 1; start s; nt s = missing;"), "Grammar parse error: "),
        (Grammar.from_json_schema("{not json"), "Grammar parse error: "),
        (Grammar.from_kest("kest 1; start s; extern token sep; nt s = 'a' sep;"),
         'Grammar parse error: KEST declares external terminal "sep", but no exact-token binding was supplied'),
    ],
)
def test_bad_grammars_are_value_errors(vocab, grammar, prefix):
    with pytest.raises(ValueError) as info:
        grammar.compile(vocab, optimization=FAST)
    assert message(info).startswith(prefix)


def exponential_lr_lark(n=32):
    """A right-linear region of n rules (b may jump back to r0, so several
    rules share first terminals) beside a bracketed alternative: too few rules
    to compress once ";" alone is inlined, so the LR item sets are the ~2^n
    subsets of region rules a prefix can reach."""
    text = 'start: r0 | "(" inner ")"\ninner: start\n'
    for i in range(n):
        text += f"r{i}: "
        if i + 1 < n:
            text += f'"a" r{i + 1} | "b" r{i + 1} | "b" r0 | '
        text += '"a" ";"\n' if i == 0 else '";"\n'
    return text


def test_exponential_lr_automaton_is_a_value_error(vocab):
    # The item-set memory budget stops the blow-up; the process stays alive.
    with pytest.raises(ValueError) as info:
        Grammar.from_lark(exponential_lr_lark()).compile(vocab, end_tokens=[END_ID], optimization=FAST)
    assert message(info) == (
        "Compilation error: resource limit exceeded: the canonical LR(1) construction needs more than "
        "268435456 bytes of item sets (at 79924 states)"
    )
    # The same family at 8 rules is small enough to build.
    assert Grammar.from_lark(exponential_lr_lark(8)).compile(vocab, end_tokens=[END_ID], optimization=FAST).mask_len() > 0


def test_boundary_triggers_are_refused_for_fast_build(vocab):
    grammar = Grammar.from_lark(NUMBERS)
    assert grammar.compile(vocab, optimization=FAST, boundary_trigger=BoundaryTriggerDetail.NONE).mask_len() > 0
    for detail in (BoundaryTriggerDetail.TOKENS, BoundaryTriggerDetail.EXACT):
        with pytest.raises(ValueError, match=r"^Compilation error: "):
            grammar.compile(vocab, optimization=FAST, boundary_trigger=detail)


def test_constraint_without_tokens_has_an_empty_mask():
    constraint = Grammar.from_lark(NUMBERS).compile(Vocab.from_dict({}), optimization=FAST)
    assert constraint.mask_len() == 0
    state = constraint.start()
    state.fill_mask(np.zeros(0, dtype=np.int32))
    assert state.mask().tolist() == [False]


# ----- ConstraintState arguments and masks -----


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda s: s.commit_token(2**32), OverflowError, "out of range integral type conversion attempted"),
        (lambda s: s.commit_token(-1), OverflowError, "out of range integral type conversion attempted"),
        (lambda s: s.commit_token("1"), TypeError, "argument 'token_id': 'str' object cannot be interpreted as an integer"),
        (lambda s: s.commit_bytes("1"), TypeError, "argument 'data': expected bytes, got str"),
        (lambda s: s.commit_token(1 << 20), ValueError, None),
        (lambda s: s.fill_mask([0] * 10), TypeError, "argument 'bitmask': expected numpy.ndarray, got list"),
        (lambda s: s.fill_mask(np.zeros(10, dtype=np.uint32)), TypeError,
         "argument 'bitmask': expected an int32 array, got dtype uint32"),
        (lambda s: s.fill_mask(np.zeros((2, 10), dtype=np.int32)), TypeError,
         "argument 'bitmask': expected a one-dimensional array, got 2 dimensions"),
        (lambda s: s.fill_mask(np.zeros(20, dtype=np.int32)[::2]), ValueError,
         "Array must be contiguous: NotContiguousError"),
        (lambda s: s.mask(size="a"), TypeError, "argument 'size': 'str' object cannot be interpreted as an integer"),
        (lambda s: s.mask(size=END_ID), ValueError,
         f"mask size {END_ID} is smaller than the constraint token range {END_ID + 1}"),
    ],
)
def test_state_argument_errors(constraint, call, error, text):
    state = constraint.start()
    with pytest.raises(error) as info:
        call(state)
    if text is not None:
        assert message(info) == text
    else:
        assert message(info).startswith("Constraint state error: ")


def test_fill_mask_buffer_length(constraint):
    state = constraint.start()
    need = constraint.mask_len()
    short = np.full(need - 1, 7, dtype=np.int32)
    with pytest.raises(ValueError) as info:
        state.fill_mask(short)
    assert message(info) == f"mask needs at least {need} packed words"
    assert (short == 7).all()
    longer = np.full(need + 3, -1, dtype=np.int32)
    state.fill_mask(longer)
    exact = np.zeros(need, dtype=np.int32)
    state.fill_mask(exact)
    assert (longer[:need] == exact).all()
    assert np.unpackbits(exact.view(np.uint8), bitorder="little")[: END_ID + 1].tolist() == state.mask().tolist()


def test_read_only_mask_raises_the_panic_exception(constraint):
    words = np.zeros(constraint.mask_len(), dtype=np.int32)
    words.flags.writeable = False
    with pytest.raises(kestrix.PanicException):
        constraint.start().fill_mask(words)
    assert not words.any()


def test_reentrant_use_of_a_state_during_a_commit_is_refused(constraint):
    state = constraint.start()

    class Sneaky:
        def __index__(self):
            state.is_accepting()
            return ord("1")

    with pytest.raises(RuntimeError) as info:
        state.commit_token(Sneaky())
    assert message(info) == "Already mutably borrowed"

    class Committer:
        def __index__(self):
            state.commit_token(ord("1"))
            return 40

    with pytest.raises(RuntimeError) as info:
        state.mask(size=Committer())
    assert message(info) == "Already borrowed"
    # Nothing was committed, and the state works normally afterwards.
    assert not state.is_accepting()
    state.commit_token(ord("1"))
    assert state.is_accepting()


# ----- the interpreter lock -----


def test_compile_lets_other_python_threads_run(cl100k_id_to_bytes):
    from test_decoding import LARK_JSON

    grammar = Grammar.from_lark(LARK_JSON)
    # Fresh vocabularies: a vocabulary keeps what its compiles derived from
    # it, and a second compile for it is too quick to watch.
    vocabs = [Vocab.from_id_to_bytes(cl100k_id_to_bytes) for _ in range(3)]
    started, done = threading.Event(), threading.Event()
    result = {}

    def work():
        started.set()
        try:
            for vocab in vocabs:
                result["constraint"] = grammar.compile(vocab, optimization=FAST)
        finally:
            done.set()

    worker = threading.Thread(target=work)
    worker.start()
    started.wait()
    # Each turn gives the lock away; were it kept through the compiles, this
    # thread could not come back until they had all finished.
    turns = 0
    while not done.wait(0.001):
        turns += 1
    worker.join()
    assert result["constraint"].mask_len() > 0
    assert turns >= 10
