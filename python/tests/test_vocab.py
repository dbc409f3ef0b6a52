import ctypes
import sys
import types

import numpy as np
import pytest

from kestrix import Vocab


def test_from_dict_and_from_id_to_bytes_build_the_same_entries():
    by_token = Vocab.from_dict({b"a": 0, b"bc": 5, b"\x00\xff": 7, b"": 9})
    by_id = Vocab.from_id_to_bytes({0: b"a", 5: b"bc", 7: b"\x00\xff", 9: b""})
    for v in (by_token, by_id):
        assert len(v) == 4
        assert v.llama_cpp_end_token_ids == []
        assert [v.token(i).id for i in (0, 5, 7, 9)] == [0, 5, 7, 9]
        with pytest.raises(ValueError, match=r"^token ID 6 is not present in this vocabulary$"):
            v.token(6)


def test_empty_vocabulary():
    v = Vocab.from_dict({})
    assert len(v) == 0
    assert v.llama_cpp_end_token_ids == []


def test_an_id_given_twice_counts_once():
    v = Vocab.from_dict({b"a": 3, b"b": 3})
    assert len(v) == 1


def test_dictionary_subclasses_and_integer_like_ids_are_accepted():
    class D(dict):
        pass

    class B(bytes):
        pass

    v = Vocab.from_id_to_bytes(D({np.uint32(1): B(b"x"), False: b"y", 4294967295: b"z"}))
    assert len(v) == 3
    assert v.token(4294967295).id == 4294967295


@pytest.mark.parametrize(
    "build, exception, text",
    [
        # The argument itself: a TypeError carrying the parameter's name.
        (lambda: Vocab.from_dict([(b"a", 1)]), TypeError, "argument 'token_to_id': "),
        (lambda: Vocab.from_dict(None), TypeError, "argument 'token_to_id': "),
        (lambda: Vocab.from_id_to_bytes("x"), TypeError, "argument 'id_to_bytes': "),
        # Items: the conversion's own error, never prefixed.
        (lambda: Vocab.from_dict({"a": 1}), ValueError, "vocab keys must be Python bytes"),
        (lambda: Vocab.from_dict({1: 1}), ValueError, "vocab keys must be Python bytes"),
        (lambda: Vocab.from_dict({b"a": -1}), OverflowError, "out of range integral type conversion attempted"),
        (lambda: Vocab.from_dict({b"a": 2**32}), OverflowError, "out of range integral type conversion attempted"),
        (lambda: Vocab.from_dict({b"a": 2**64}), OverflowError, ""),
        (lambda: Vocab.from_dict({b"a": 1.0}), TypeError, "'float' object cannot be interpreted as an integer"),
        (lambda: Vocab.from_id_to_bytes({1: "a"}), ValueError, "vocab values must be Python bytes"),
        (lambda: Vocab.from_id_to_bytes({1: memoryview(b"a")}), ValueError, "vocab values must be Python bytes"),
        # The key is converted before the value is looked at.
        (lambda: Vocab.from_id_to_bytes({"1": "a"}), TypeError, "'str' object cannot be interpreted as an integer"),
        (lambda: Vocab.from_id_to_bytes({-1: "a"}), OverflowError, "out of range integral type conversion attempted"),
    ],
)
def test_construction_errors(build, exception, text):
    with pytest.raises(exception) as info:
        build()
    assert type(info.value) is exception
    assert str(info.value).startswith(text)
    if exception is not TypeError or not text.startswith("argument"):
        assert "argument '" not in str(info.value)


def test_first_failing_item_ends_the_call():
    # Iteration order decides which error is seen.
    with pytest.raises(ValueError, match="keys"):
        Vocab.from_dict({"a": -1, b"b": -1})
    with pytest.raises(OverflowError):
        Vocab.from_dict({b"b": -1, "a": -1})


def test_argument_count_errors_are_type_errors():
    with pytest.raises(TypeError):
        Vocab.from_dict()
    with pytest.raises(TypeError):
        Vocab.from_dict({}, {})
    with pytest.raises(TypeError):
        Vocab.from_dict(mapping={})
    v = Vocab.from_dict({b"a": 1})
    with pytest.raises(TypeError):
        v.token()
    with pytest.raises(TypeError):
        Vocab.token(object(), 1)  # receiver of the wrong type
    assert Vocab.from_dict(token_to_id={b"a": 1}).token(id=1).id == 1


def test_exact_only_ids_are_not_counted_but_resolve(monkeypatch):
    use = install_fake_llama_cpp(monkeypatch)
    v = Vocab.from_llama_cpp(use(FakeLlama(PIECES)))
    assert len(v) == len(PIECES) - 3
    for exact_only in (2, 3, 4):
        assert v.token(exact_only).id == exact_only


# --- llama.cpp models -------------------------------------------------------
#
# llama-cpp-python is not a dependency; these tests stand in a module with the
# same functions and a model object, and keep ctypes real, so the reading
# code runs exactly as it would against the package.

EOG, CONTROL, UNUSED = 2, 3, 6
PIECES = [b"a", b"bb", b"</s>", b"<ctl>", b"", b"hello", b"\x00\xff"]
ATTR_NORMAL, ATTR_UNUSED_BIT, ATTR_CONTROL_BIT = 2, 1, 8


class FakeLlama:
    def __init__(self, pieces, size_sign=-1, lengths=None, eog=(EOG,), attrs=None):
        self.model = object()
        self.vocab_handle = object()
        self.pieces = pieces
        self.size_sign = size_sign
        self.lengths = lengths or {}
        self.eog = set(eog)
        self.attrs = attrs if attrs is not None else {CONTROL: ATTR_CONTROL_BIT}
        self.size_queries = []

    def n_vocab(self):
        return len(self.pieces)


def install_fake_llama_cpp(monkeypatch):
    module = types.ModuleType("llama_cpp")
    module.LLAMA_TOKEN_ATTR_UNUSED = ATTR_UNUSED_BIT
    module.LLAMA_TOKEN_ATTR_CONTROL = ATTR_CONTROL_BIT
    current = {}

    def llama_model_get_vocab(model):
        llm = current["llm"]
        assert model is llm.model
        return llm.vocab_handle

    def check(handle):
        assert handle is current["llm"].vocab_handle

    def llama_vocab_is_eog(handle, token):
        check(handle)
        return token in current["llm"].eog

    def llama_vocab_get_attr(handle, token):
        check(handle)
        return current["llm"].attrs.get(token, ATTR_NORMAL)

    def llama_token_to_piece(handle, token, buf, length, lstrip, special):
        check(handle)
        assert (lstrip, special) == (0, False)
        llm = current["llm"]
        piece = llm.pieces[token]
        if buf is None:
            assert length == 0
            llm.size_queries.append(token)
            if token in llm.lengths and llm.lengths[token][0] is not None:
                return llm.lengths[token][0]
            return llm.size_sign * len(piece)
        assert isinstance(buf, ctypes.Array) and len(buf) == length
        ctypes.memmove(buf, piece, min(len(piece), length))
        if token in llm.lengths:
            return llm.lengths[token][1]
        return len(piece)

    module.llama_model_get_vocab = llama_model_get_vocab
    module.llama_vocab_is_eog = llama_vocab_is_eog
    module.llama_vocab_get_attr = llama_vocab_get_attr
    module.llama_token_to_piece = llama_token_to_piece
    monkeypatch.setitem(sys.modules, "llama_cpp", module)

    def use(llm):
        current["llm"] = llm
        return llm

    return use


@pytest.mark.parametrize("size_sign", [-1, 1])
def test_from_llama_cpp_reads_pieces_and_sets_apart_special_tokens(monkeypatch, size_sign):
    use = install_fake_llama_cpp(monkeypatch)
    llm = use(FakeLlama(PIECES + [b"zz"], size_sign=size_sign, attrs={CONTROL: ATTR_CONTROL_BIT, 7: ATTR_UNUSED_BIT}))
    v = Vocab.from_llama_cpp(llm)
    # EOG 2, control 3, empty piece 4 and unused 7 are exact-only.
    assert len(v) == 8 - 4
    assert v.llama_cpp_end_token_ids == [EOG]
    assert [v.token(i).id for i in range(8)] == list(range(8))
    # Only tokens that are neither EOG nor skipped by attribute get a size query.
    assert llm.size_queries == [0, 1, 4, 5, 6]
    with pytest.raises(ValueError, match="token ID 8 is not present"):
        v.token(8)


def test_from_llama_cpp_end_tokens_are_ascending(monkeypatch):
    use = install_fake_llama_cpp(monkeypatch)
    v = Vocab.from_llama_cpp(use(FakeLlama(PIECES, eog=(5, 0, 2))))
    assert v.llama_cpp_end_token_ids == [0, 2, 5]


@pytest.mark.parametrize(
    "lengths, text",
    [
        ({1: (-(2**63), None)}, "llama_token_to_piece returned an invalid size for token 1"),
        ({1: (None, -1)}, "llama_token_to_piece returned invalid length -1 for token 1"),
        ({1: (None, 3)}, "llama_token_to_piece returned invalid length 3 for token 1"),
    ],
)
def test_from_llama_cpp_refuses_bad_piece_lengths(monkeypatch, lengths, text):
    use = install_fake_llama_cpp(monkeypatch)
    with pytest.raises(ValueError) as info:
        Vocab.from_llama_cpp(use(FakeLlama(PIECES, lengths=lengths)))
    assert str(info.value) == text


def test_from_llama_cpp_keeps_a_short_piece(monkeypatch):
    # A piece shorter than the size asked for keeps only the written bytes;
    # a written length of zero makes the token exact-only.
    use = install_fake_llama_cpp(monkeypatch)
    v = Vocab.from_llama_cpp(use(FakeLlama(PIECES, lengths={5: (None, 2), 6: (None, 0)})))
    assert len(v) == len(PIECES) - 4


def test_from_llama_cpp_passes_python_errors_through(monkeypatch):
    use = install_fake_llama_cpp(monkeypatch)

    class NoModel:
        def n_vocab(self):
            return 1

    use(FakeLlama(PIECES))
    with pytest.raises(AttributeError):
        Vocab.from_llama_cpp(NoModel())

    llm = use(FakeLlama(PIECES))
    llm.n_vocab = lambda: -1
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        Vocab.from_llama_cpp(llm)

    monkeypatch.setitem(sys.modules, "llama_cpp", None)
    with pytest.raises(ImportError):
        Vocab.from_llama_cpp(FakeLlama(PIECES))


# --- exact tokens -------------------------------------------------------------


@pytest.fixture
def vocab():
    return Vocab.from_id_to_bytes({1: b"a", 3: b"b", 7: b"c", 9: b"d"})


def test_token_and_tokens(vocab):
    assert vocab.token(7).id == 7
    assert vocab.token(np.int64(3)).id == 3
    assert vocab.tokens((9, 3)).ids == [3, 9]
    assert vocab.tokens(range(1, 4, 2)).ids == [1, 3]
    assert vocab.tokens(np.array([7, 1], dtype=np.uint64)).ids == [1, 7]


def test_exact_token_values_compare_by_identity(vocab):
    assert vocab.token(7) != vocab.token(7)
    tokens = vocab.tokens([9, 3])
    first, second = tokens.ids, tokens.ids
    assert first == second and first is not second
    first.append(5)
    assert tokens.ids == [3, 9]
    with pytest.raises(AttributeError):
        vocab.token(7).id = 1


@pytest.mark.parametrize(
    "ids, text",
    [
        ([], "exact-token binding must contain at least one token ID"),
        ([7, 7], "exact-token binding contains duplicate token ID 7"),
        # Duplicates are found before unknown ids, the smallest first.
        ([999999, 999999, 9, 9, 1], "exact-token binding contains duplicate token ID 9"),
        ([1, 999999, 5], "token ID 5 is not present in this vocabulary"),
    ],
)
def test_tokens_errors(vocab, ids, text):
    with pytest.raises(ValueError) as info:
        vocab.tokens(ids)
    assert str(info.value) == text


@pytest.mark.parametrize(
    "call, exception, prefix",
    [
        (lambda v: v.token("7"), TypeError, "argument 'id': "),
        (lambda v: v.token(None), TypeError, "argument 'id': "),
        (lambda v: v.token(7.0), TypeError, "argument 'id': "),
        (lambda v: v.token(-1), OverflowError, "out of range integral type conversion attempted"),
        (lambda v: v.token(2**40), OverflowError, "out of range integral type conversion attempted"),
        (lambda v: v.tokens("17"), TypeError, "argument 'ids': "),
        (lambda v: v.tokens({1, 3}), TypeError, "argument 'ids': "),
        (lambda v: v.tokens({1: 1}), TypeError, "argument 'ids': "),
        (lambda v: v.tokens(i for i in [1]), TypeError, "argument 'ids': "),
        (lambda v: v.tokens([1, "3"]), TypeError, "argument 'ids': "),
        (lambda v: v.tokens([1, -3]), OverflowError, "out of range integral type conversion attempted"),
    ],
)
def test_token_argument_errors(vocab, call, exception, prefix):
    with pytest.raises(exception) as info:
        call(vocab)
    assert type(info.value) is exception
    assert str(info.value).startswith(prefix)


# --- a real vocabulary ----------------------------------------------------------


def test_real_vocabulary(cl100k_id_to_bytes):
    table = cl100k_id_to_bytes
    v = Vocab.from_id_to_bytes(table)
    assert len(v) == len(table) == 100256
    assert v.token(0).id == 0 and v.token(100255).id == 100255
    with pytest.raises(ValueError, match=r"^token ID 100256 is not present in this vocabulary$"):
        v.token(100256)
    assert v.tokens([100255, 0, 50000]).ids == [0, 50000, 100255]

    by_token = Vocab.from_dict({piece: token_id for token_id, piece in table.items()})
    assert len(by_token) == len(table)
