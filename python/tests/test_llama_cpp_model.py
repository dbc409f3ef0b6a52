"""Vocab.from_llama_cpp on a model that llama.cpp itself loads.

test_vocab.py drives the reading code with a stand-in module; here the
llama-cpp-python package (a test dependency) loads a small vocabulary-only
GGUF model written with the gguf package, so the calls, their argument
conventions and the piece lengths are llama.cpp's own.

The model is a byte-level BPE ("gpt2") tokenizer: the 256 byte tokens, a few
merged tokens, and the kinds of special token llama.cpp knows: control
tokens (one of them end of text, one end of turn), an unused one, a
user-defined one, a byte token and two whose pieces are empty.
"""

import numpy as np
import pytest

import gguf

import kestrix
from kestrix import Vocab

llama_cpp = pytest.importorskip(
    "llama_cpp", reason="llama-cpp-python is not installed (a test dependency; scripts/common.sh installs it)"
)


def byte_level_alphabet() -> dict[int, str]:
    """The printable character byte-level BPE writes for each byte."""
    printable = [*range(ord("!"), ord("~") + 1), *range(ord("¡"), ord("¬") + 1), *range(ord("®"), ord("ÿ") + 1)]
    chars = {b: chr(b) for b in printable}
    others = [b for b in range(256) if b not in chars]
    chars.update((b, chr(256 + i)) for i, b in enumerate(others))
    return chars


CHAR_OF = byte_level_alphabet()
BYTE_OF = {c: b for b, c in CHAR_OF.items()}
# Merged tokens with the merge that makes each ("Ġ" is the space, "Ċ" the
# newline, "Ã©" the two bytes of "é").
MERGES = ["h e", "l l", "he ll", "hell o", "Ġ hello", "Ã ©", "Ċ Ċ"]
TT = gguf.TokenType


def model_tokens():
    """[(text, type)] in id order."""
    tokens = [("<|endoftext|>", TT.CONTROL)]
    tokens += [(CHAR_OF[b], TT.NORMAL) for b in range(256)]
    tokens += [(m.replace(" ", ""), TT.NORMAL) for m in MERGES]
    tokens += [
        ("<|im_start|>", TT.CONTROL),
        ("<|im_end|>", TT.CONTROL),
        ("<unused0>", TT.UNUSED),
        ("<tool>", TT.USER_DEFINED),
        ("<0x41>", TT.BYTE),
        # Pieces llama.cpp renders empty: the unknown token, and a token
        # whose type is 0 (undefined).
        ("<unk>", TT.UNKNOWN),
        ("<untyped>", 0),
    ]
    return tokens


TOKENS = model_tokens()
ID = {text: i for i, (text, _) in enumerate(TOKENS)}
END_OF_TEXT, END_OF_TURN = ID["<|endoftext|>"], ID["<|im_end|>"]
# Exact-only: end of text and of turn (end-of-generation), the other control
# token, the unused one, and the two empty pieces.
EXACT_ONLY = [END_OF_TEXT, ID["<|im_start|>"], END_OF_TURN, ID["<unused0>"], ID["<unk>"], ID["<untyped>"]]


def expected_bytes(text, kind):
    if kind == TT.USER_DEFINED:
        return text.encode()  # as written
    if kind == TT.BYTE:
        return bytes([int(text[3:5], 16)])  # "<0xHH>"
    return bytes(BYTE_OF[c] for c in text)  # byte-level text


EXPECTED_BYTES = {i: expected_bytes(text, kind) for i, (text, kind) in enumerate(TOKENS) if i not in EXACT_ONLY}


@pytest.fixture(scope="module")
def llm(tmp_path_factory):
    path = tmp_path_factory.mktemp("gguf") / "vocab.gguf"
    w = gguf.GGUFWriter(str(path), arch="llama")
    w.add_tokenizer_model("gpt2")
    w.add_tokenizer_pre("gpt-2")
    w.add_token_list([text for text, _ in TOKENS])
    w.add_token_types([int(kind) for _, kind in TOKENS])
    w.add_token_merges(MERGES)
    w.add_bos_token_id(END_OF_TEXT)
    w.add_eos_token_id(END_OF_TEXT)
    w.add_eot_token_id(END_OF_TURN)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()
    model = llama_cpp.Llama(model_path=str(path), vocab_only=True, verbose=False)
    yield model
    model.close()


@pytest.fixture(scope="module")
def vocab(llm):
    return Vocab.from_llama_cpp(llm)


def test_ids_and_end_tokens(llm, vocab):
    assert llm.n_vocab() == len(TOKENS)
    assert len(vocab) == len(TOKENS) - len(EXACT_ONLY)
    assert vocab.llama_cpp_end_token_ids == [END_OF_TEXT, END_OF_TURN]
    # Exact-only ids are known to the vocabulary: grammars can name them.
    assert [vocab.token(i).id for i in range(len(TOKENS))] == list(range(len(TOKENS)))
    with pytest.raises(ValueError, match=rf"^token ID {len(TOKENS)} is not present in this vocabulary$"):
        vocab.token(len(TOKENS))


def kest_literal(data: bytes) -> str:
    return "'" + "".join(f"\\x{b:02x}" for b in data) + "'"


def test_token_bytes(vocab):
    # The bytes are not readable from a Vocab, so a constraint asks: its
    # sentences are each expected piece followed by "#<id>". At the start
    # exactly the tokens with bytes are allowed (each is a prefix of its own
    # sentence; an exact-only id, or a token read with the wrong bytes, is a
    # prefix of none); and a token followed by its own "#<id>" is a sentence,
    # which holds only when its bytes are the expected ones.
    sentences = [piece + b"#%d" % i for i, piece in EXPECTED_BYTES.items()]
    source = "kest 1;\nstart s;\nnt s = " + " | ".join(map(kest_literal, sentences)) + ";\n"
    constraint = kestrix.Grammar.from_kest(source).compile(
        vocab, end_tokens=vocab.llama_cpp_end_token_ids, optimization=kestrix.Optimization.FAST_BUILD
    )
    assert set(np.flatnonzero(constraint.start().mask()).tolist()) == set(EXPECTED_BYTES)
    wrong = []
    for i in EXPECTED_BYTES:
        state = constraint.start()
        try:
            state.commit_token(i)
            state.commit_bytes(b"#%d" % i)
        except ValueError:  # "Constraint state error: commit rejected: ..."
            pass
        if not state.is_accepting():
            wrong.append(i)
    assert wrong == []
