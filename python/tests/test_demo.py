"""The demo that scripts/run starts (python/demo.py): it must decode its
sample to an accepting state on every kind of vocabulary it reads. No
timing is checked; the figures it prints are only looked at for shape."""

import base64
import importlib.util
import json
import re
import sys

import pytest

from conftest import CL100K_END, REPO


def load_demo():
    spec = importlib.util.spec_from_file_location("kestrix_demo", REPO / "python" / "demo.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # its dataclass looks itself up there
    spec.loader.exec_module(module)
    return module


demo = load_demo()


def run(capsys, *args) -> dict[str, str]:
    """Runs the demo; its report as {first word: rest of the line}."""
    assert demo.main(list(args)) == 0
    lines = capsys.readouterr().out.splitlines()
    return {line.split()[0]: line.split(None, 1)[1] for line in lines[1:]}


def test_embedded_vocabulary_and_sample(capsys):
    report = run(capsys)
    table = demo.embedded_vocabulary()
    assert report["vocabulary"] == f"embedded: {len(table)} tokens, end token {max(table) + 1}"
    assert re.fullmatch(r"\d+ tokens committed, \d+ masks", report["steps"])
    assert re.fullmatch(r"median [\d.]+ us, p99 [\d.]+ us", report["mask"])
    assert report["result"] == "accepting, end token allowed"


def test_real_vocabulary(capsys, cl100k_path):
    report = run(capsys, "--vocab", str(cl100k_path), "--end-token", str(CL100K_END))
    assert report["vocabulary"] == "cl100k_base.tiktoken (tiktoken): 100256 tokens, end token 100257"
    assert report["result"] == "accepting, end token allowed"


def byte_level_text(piece: bytes) -> str:
    chars = {b: c for c, b in demo.byte_level_alphabet().items()}
    return "".join(chars[b] for b in piece)


@pytest.fixture
def vocab_files(tmp_path):
    """The embedded vocabulary written as a tiktoken file and as a
    tokenizer.json; the latter also lists end-of-text as a special added
    token that model.vocab has too (as some tokenizers do), which must not
    become a byte token."""
    table = demo.embedded_vocabulary()
    tiktoken = tmp_path / "vocab.tiktoken"
    tiktoken.write_text("".join(f"{base64.b64encode(p).decode()} {i}\n" for i, p in table.items()))
    end = max(table) + 1
    model_vocab = {byte_level_text(p): i for i, p in table.items()}
    model_vocab["<|endoftext|>"] = end
    hf = tmp_path / "tokenizer.json"
    hf.write_text(
        json.dumps(
            {
                "added_tokens": [{"id": end, "content": "<|endoftext|>", "special": True}],
                "model": {"type": "BPE", "vocab": model_vocab, "merges": []},
            }
        )
    )
    # A document whose text contains the special token's name.
    document = tmp_path / "doc.json"
    document.write_text(json.dumps({"text": "the end: <|endoftext|>", "n": [1, 2.5, -3e4], "ok": True}))
    return tiktoken, hf, document, end


def test_vocabulary_files_read_like_the_embedded_table(capsys, vocab_files):
    tiktoken, hf, document, end = vocab_files
    embedded = run(capsys, "--document", str(document))
    for path, fmt in [(tiktoken, "tiktoken"), (hf, "hf")]:
        for args in ([], ["--format", fmt]):
            report = run(capsys, "--vocab", str(path), "--document", str(document), *args)
            # The same tokens cut the document in the same steps; the
            # special token is no byte token, so it is not one of them.
            assert report["steps"] == embedded["steps"]
            assert report["vocabulary"] == f"{path.name} ({fmt}): {end} tokens, end token {end}"
            assert report["result"] == "accepting, end token allowed"


@pytest.mark.parametrize(
    "tokenizer, message",
    [
        ({"model": {"type": "Unigram", "vocab": []}}, "only byte-level BPE tokenizers are supported"),
        ({"model": {"type": "BPE", "vocab": {"a\u2581b": 0}}}, "token 0 'a\u2581b' is not written in the byte-level"),
    ],
)
def test_unsupported_tokenizer_json(tmp_path, tokenizer, message):
    path = tmp_path / "tokenizer.json"
    path.write_text(json.dumps(tokenizer))
    with pytest.raises(SystemExit, match=message):
        demo.main(["--vocab", str(path)])


def test_document_must_be_json(tmp_path):
    path = tmp_path / "doc.json"
    path.write_text('{"a": 1')
    with pytest.raises(SystemExit, match="is not JSON"):
        demo.main(["--document", str(path)])
