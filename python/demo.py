"""The kestrix demo: constrain decoding to JSON and time the token masks.

This is what a decoding loop that uses kestrix looks like. A JSON grammar
(Lark text) is compiled for a tokenizer vocabulary; then a sample JSON
document is fed through a constraint state token by token, as a language
model's sampler would: before each step the state writes the allowed next
tokens into one reused int32 bit mask, the chosen token's bit is checked,
and the token is committed. A real model would pick among the allowed
tokens; here the "model" is the document itself, cut greedily into the
longest vocabulary tokens. At the end the state must be accepting, and the
end-of-text token allowed.

Printed: the compile time, the number of steps, and the median and
99th-percentile time of one mask.

    python demo.py                                  # embedded vocabulary and document
    python demo.py --vocab cl100k_base.tiktoken --end-token 100257
    python demo.py --vocab tokenizer.json --document order.json
"""

from __future__ import annotations

import argparse
import base64
import json
import statistics
import sys
import time
from collections import Counter
from dataclasses import dataclass
from pathlib import Path

import numpy as np

import kestrix

# JSON (RFC 8259) in Lark's grammar language. Whitespace between tokens is
# ignored; inside strings, control characters must be escaped.
JSON_GRAMMAR = r"""
?start: value
?value: object | array | STRING | NUMBER | "true" | "false" | "null"
object: "{" [pair ("," pair)*] "}"
pair: STRING ":" value
array: "[" [value ("," value)*] "]"
STRING: /"([^"\\\x00-\x1f]|\\(["\\\/bfnrt]|u[0-9a-fA-F]{4}))*"/
NUMBER: /-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/
WS: /[ \t\n\r]+/
%ignore WS
"""

SAMPLE_DOCUMENT = """\
{
  "order": 48213,
  "placed": "2026-03-14T09:26:53Z",
  "customer": {"name": "Zoë Martínez", "email": "zoe.martinez@example.com", "vip": true},
  "shipping": {
    "street": "17 Rue de la Paix",
    "city": "Paris",
    "postcode": "75002",
    "note": "Ring twice; the \\"blue\\" door.\\nLeave with the concierge if nobody answers."
  },
  "items": [
    {"sku": "KX-1001", "title": "Ceramic mug, 350 ml", "quantity": 2, "price": 12.5, "tags": ["kitchen", "gift"]},
    {"sku": "KX-2040", "title": "Linen tea towel", "quantity": 3, "price": 7.25, "tags": []},
    {"sku": "KX-3300", "title": "Cast-iron teapot \\u2014 0.9 l", "quantity": 1, "price": 64.0, "tags": ["kitchen"]},
    {"sku": "KX-0007", "title": "Gift card", "quantity": 1, "price": 5e1, "tags": ["gift", "digital"]}
  ],
  "discount": -0.15,
  "weight_kg": 2.375,
  "coupon": null,
  "paid": false,
  "history": [[1710400013, "created"], [1710400200, "paid"], [1710486600, "packed"]]
}
"""

# Text the embedded vocabulary learns its words from, besides the sample.
SAMPLE_TEXT = """\
The order was placed on a Thursday morning and shipped the following week. Every item in the
parcel was checked twice: the mugs, the towels, the teapot and a gift card for a friend. Our
customers often ask whether a delivery can be left with a neighbour, a concierge or at the door;
the note field of the shipping address says what they prefer. Prices are in euros, weights in
kilograms, and dates follow the international standard with the time zone at the end.
"""

# Pieces every JSON document is made of.
JSON_PIECES = [
    '{"', '"}', '":', '": ', '":"', '": "', '",', '", ', '","', '", "', '},', '}, ', '},{', '}, {',
    '],', '], ', '[[', ']]', '[{', '}]', '["', '"]', '[]', '{}', 'true', 'false', 'null',
    ' true', ' false', ' null', ', ', ': ', '\\"', '\\\\', '\\n', '\\t', '\\u', '\n ', '\n  ', '\n    ',
    '\n      ', '  ', '    ', '        ',
]


def embedded_vocabulary() -> dict[int, bytes]:
    """A small byte-level vocabulary, the same on every run.

    Ids 0-255 are the single bytes, so every text can be cut into tokens.
    After them come a few thousand longer tokens: JSON punctuation, numbers,
    the words of the sample texts (alone and after a space), and the
    strings of 2 to 6 bytes that occur most often in the sample document.
    """
    pieces: set[bytes] = {p.encode() for p in JSON_PIECES}
    pieces.update(str(n).encode() for n in range(1000))
    pieces.update(f" {n}".encode() for n in range(100))
    text = SAMPLE_TEXT + SAMPLE_DOCUMENT
    for word in text.replace('"', " ").replace(",", " ").replace(".", " ").split():
        for w in (word, word.lower(), word.capitalize()):
            pieces.update((w.encode(), b" " + w.encode(), b'"' + w.encode()))
    sample = SAMPLE_DOCUMENT.encode()
    counts = Counter(sample[i : i + n] for n in range(2, 7) for i in range(len(sample) - n + 1))
    # Most frequent first; ties by the bytes themselves so the set never varies.
    pieces.update(p for p, _ in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))[:2000])
    longer = sorted((p for p in pieces if len(p) > 1), key=lambda p: (len(p), p))
    table = {b: bytes([b]) for b in range(256)}
    table.update((256 + i, p) for i, p in enumerate(longer))
    return table


def read_tiktoken(path: Path) -> dict[int, bytes]:
    """A tiktoken file: one token a line, "<base64 of its bytes> <id>"."""
    table = {}
    for line in path.read_bytes().splitlines():
        if line.strip():
            token, token_id = line.split()
            table[int(token_id)] = base64.b64decode(token)
    return table


def byte_level_alphabet() -> dict[str, int]:
    """Byte-level BPE's printable stand-ins, mapped back to the bytes.

    Byte-level tokenizers write each byte as one printable character: the
    printable Latin-1 bytes stand for themselves, and the other 68 bytes
    (controls, space, and a few more) take the characters from U+0100 on,
    in byte order.
    """
    printable = [*range(ord("!"), ord("~") + 1), *range(ord("¡"), ord("¬") + 1), *range(ord("®"), ord("ÿ") + 1)]
    alphabet = {chr(b): b for b in printable}
    extra = 0
    for b in range(256):
        if b not in printable:
            alphabet[chr(256 + extra)] = b
            extra += 1
    return alphabet


# Names of the end-of-text token among a tokenizer's special tokens.
END_TOKEN_NAMES = ("<|endoftext|>", "<|end_of_text|>", "</s>", "<eos>", "<|im_end|>", "<|eot_id|>")


def read_hf_tokenizer(path: Path) -> tuple[dict[int, bytes], int | None]:
    """A Hugging Face tokenizer.json with a byte-level BPE model.

    Returns the byte tokens and the end-of-text id if a special token has a
    known end-of-text name. Special added tokens (end of text, chat markers)
    have no bytes: no text produces them, so they stay out of the byte
    vocabulary. Other added tokens stand for their text.
    """
    data = json.loads(path.read_text(encoding="utf-8"))
    model = data.get("model") or {}
    if model.get("type") != "BPE" or not isinstance(model.get("vocab"), dict):
        raise SystemExit(f"{path}: only byte-level BPE tokenizers are supported (model.type must be BPE)")
    added = data.get("added_tokens", [])
    special = {t["content"]: t["id"] for t in added if t.get("special")}
    special_ids = set(special.values())
    alphabet = byte_level_alphabet()
    table = {}
    for piece, token_id in model["vocab"].items():
        if token_id in special_ids:
            continue
        try:
            table[token_id] = bytes(alphabet[ch] for ch in piece)
        except KeyError:
            raise SystemExit(f"{path}: token {token_id} {piece!r} is not written in the byte-level alphabet") from None
    for t in added:
        if not t.get("special"):
            table[t["id"]] = t["content"].encode("utf-8")
    end = next((special[name] for name in END_TOKEN_NAMES if name in special), None)
    return table, end


def detect_format(path: Path) -> str:
    with path.open("rb") as f:
        head = f.read(64).lstrip()
    return "hf" if head.startswith(b"{") else "tiktoken"


def load_vocabulary(args) -> tuple[str, dict[int, bytes], int]:
    """(description, id -> bytes, end-of-text id)."""
    if args.vocab is None:
        table = embedded_vocabulary()
        end = args.end_token if args.end_token is not None else max(table) + 1
        return "embedded", table, end
    path = Path(args.vocab)
    fmt = args.format or detect_format(path)
    if fmt == "tiktoken":
        table = read_tiktoken(path)
        # tiktoken files hold no special tokens: without --end-token, the id
        # after the last one stands for end of text.
        end = args.end_token if args.end_token is not None else max(table) + 1
    else:
        table, end = read_hf_tokenizer(path)
        if args.end_token is not None:
            end = args.end_token
        elif end is None:
            end = max(table) + 1
    return f"{path.name} ({fmt})", table, end


def greedy_tokens(document: bytes, table: dict[int, bytes]) -> list[int]:
    """Cuts the document into the longest vocabulary token at each point."""
    by_bytes = {piece: token_id for token_id, piece in sorted(table.items(), reverse=True) if piece}
    longest = max(map(len, by_bytes))
    tokens = []
    at = 0
    while at < len(document):
        for n in range(min(longest, len(document) - at), 0, -1):
            token_id = by_bytes.get(document[at : at + n])
            if token_id is not None:
                tokens.append(token_id)
                at += n
                break
        else:
            raise SystemExit(f"the vocabulary has no token for byte {document[at]:#04x} at offset {at}")
    return tokens


def allowed(words: np.ndarray, token_id: int) -> bool:
    """Whether the mask allows a token: bit token_id % 32 of word token_id // 32."""
    return (int(words[token_id >> 5]) >> (token_id & 31)) & 1 == 1


@dataclass
class Run:
    compile_ms: float
    steps: int
    mask_us: list[float]
    accepting: bool
    end_allowed: bool


def decode(table: dict[int, bytes], end_token: int, document: bytes) -> Run:
    vocab = kestrix.Vocab.from_id_to_bytes(table)
    grammar = kestrix.Grammar.from_lark(JSON_GRAMMAR)
    t0 = time.perf_counter()
    constraint = grammar.compile(vocab, end_tokens=[end_token], optimization=kestrix.Optimization.FAST_BUILD)
    compile_ms = (time.perf_counter() - t0) * 1e3

    tokens = greedy_tokens(document, table)
    state = constraint.start()
    words = np.zeros(constraint.mask_len(), dtype=np.int32)  # reused at every step
    mask_us = []
    for step, token_id in enumerate(tokens):
        t0 = time.perf_counter()
        state.fill_mask(words)
        mask_us.append((time.perf_counter() - t0) * 1e6)
        if not allowed(words, token_id):
            raise SystemExit(f"step {step}: the mask refuses token {token_id} {table[token_id]!r}")
        state.commit_token(token_id)
    # After the document, the model may only stop.
    t0 = time.perf_counter()
    state.fill_mask(words)
    mask_us.append((time.perf_counter() - t0) * 1e6)
    return Run(compile_ms, len(tokens), mask_us, state.is_accepting(), allowed(words, end_token))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--vocab", metavar="PATH", help="a tiktoken file or a Hugging Face tokenizer.json "
                        "(default: a small vocabulary built in)")
    parser.add_argument("--format", choices=["tiktoken", "hf"], help="the vocabulary file's format (default: detected)")
    parser.add_argument("--end-token", type=int, metavar="ID", help="the end-of-text token id")
    parser.add_argument("--document", metavar="PATH", help="a JSON document to decode (default: a built-in sample)")
    args = parser.parse_args(argv)

    if args.document is None:
        document = SAMPLE_DOCUMENT.encode()
    else:
        document = Path(args.document).read_bytes()
        try:
            json.loads(document)
        except ValueError as e:
            raise SystemExit(f"{args.document} is not JSON: {e}") from None
    name, table, end_token = load_vocabulary(args)

    run = decode(table, end_token, document)
    p99 = statistics.quantiles(run.mask_us, n=100)[98] if len(run.mask_us) > 1 else run.mask_us[0]
    print(f"kestrix {kestrix.__version__}: JSON grammar, FAST_BUILD")
    print(f"vocabulary      {name}: {len(table)} tokens, end token {end_token}")
    print(f"document        {len(document)} bytes")
    print(f"compile         {run.compile_ms:.1f} ms")
    print(f"steps           {run.steps} tokens committed, {len(run.mask_us)} masks")
    print(f"mask            median {statistics.median(run.mask_us):.1f} us, p99 {p99:.1f} us")
    print(f"result          {'accepting' if run.accepting else 'NOT accepting'}, "
          f"end token {'allowed' if run.end_allowed else 'NOT allowed'}")
    return 0 if run.accepting and run.end_allowed else 1


if __name__ == "__main__":
    sys.exit(main())
