"""What every measuring program of the peer benchmark shares: paths, the
vocabulary, the workloads and the statistics.

This module runs under two interpreters (the project's .venv for kestrix and
build/peers-venv for the peers), so it needs nothing beyond the standard
library and numpy.
"""

import base64
import json
import os
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]

# cl100k: ids 0..100255 are the byte tokens; <|endoftext|> is 100257 and is
# the only special token the benchmark uses (id 100256 is a hole), so every
# engine sees a vocabulary of 100258 ids.
END_TOKEN = 100257
END_TOKEN_TEXT = "<|endoftext|>"
VOCAB_SIZE = END_TOKEN + 1


def shared_data_dir() -> Path:
    """Shared data: KESTRIX_SHARED_DATA, else <repo>/../shared/data."""
    env = os.environ.get("KESTRIX_SHARED_DATA")
    return Path(env) if env else REPO.parent / "shared" / "data"


def vocab_path() -> Path:
    return shared_data_dir() / "vocab" / "cl100k_base.tiktoken"


def load_id_to_bytes() -> dict:
    """The byte tokens of the vocabulary file (base64 text and rank a line)."""
    table = {}
    for line in vocab_path().read_bytes().splitlines():
        if line:
            token, token_id = line.split()
            table[int(token_id)] = base64.b64decode(token)
    return table


@dataclass
class Workload:
    """What one measurement compiles and walks.

    kind "grammar": each engine reads its own grammar file from grammars/
    (the same language written in each engine's format). A JSON Schema mode
    would add kind "schema" with one schema file shared by every engine and
    an engine method that compiles a schema; measure.py dispatches on kind.
    """

    name: str
    kind: str
    grammar_files: dict = field(default_factory=dict)  # engine name -> file under grammars/
    documents: list = field(default_factory=list)  # file names under documents/


JSON_DOCUMENTS = [
    "config.json",
    "catalog.json",
    "escapes.json",
    "numbers.json",
    "matrix.json",
]

WORKLOADS = {
    "json": Workload(
        name="json",
        kind="grammar",
        grammar_files={
            "kestrix": "json.kestrix.lark",
            "llguidance": "json.llguidance.lark",
            "xgrammar": "json.xgrammar.ebnf",
            "outlines-core": "json.outlines-core.regex",
        },
        documents=JSON_DOCUMENTS,
    ),
}


def grammar_text(workload: Workload, engine: str) -> str:
    return (HERE / "grammars" / workload.grammar_files[engine]).read_text(encoding="utf-8")


def work_dir() -> Path:
    return Path(os.environ.get("KESTRIX_PEERS_WORK", REPO / "build" / "peers-work"))


def load_tokenized(workload: Workload) -> list:
    """[(name, [token ids])] written by prepare.py for the workload."""
    data = json.loads((work_dir() / f"{workload.name}.tokens.json").read_text())
    return [(d["name"], d["tokens"]) for d in data["documents"]]


def popcount(words: np.ndarray) -> int:
    """Set bits of a packed mask (any integer dtype)."""
    return int(np.unpackbits(np.ascontiguousarray(words).view(np.uint8)).sum())


def bit_set(words: np.ndarray, token: int) -> bool:
    return bool((int(words[token >> 5]) >> (token & 31)) & 1)


def median(xs):
    s = sorted(xs)
    n = len(s)
    if n == 0:
        return float("nan")
    return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2


def percentile(xs, p):
    """Nearest-rank percentile: the smallest sample with at least p% at or below it."""
    s = sorted(xs)
    if not s:
        return float("nan")
    rank = max(1, -(-len(s) * p // 100))
    return s[int(rank) - 1]
