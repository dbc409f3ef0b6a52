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
    (the same language written in each engine's format) and walks the sample
    documents of documents/.
    kind "schema": every engine compiles the same JSON Schema text through its
    own JSON Schema entry point, once per file of schemas/, and walks that
    file's instances; measure.py dispatches on kind.
    """

    name: str
    kind: str
    grammar_files: dict = field(default_factory=dict)  # engine name -> file under grammars/
    documents: list = field(default_factory=list)  # file names under documents/
    schemas: list = field(default_factory=list)  # file names under schemas/


JSON_DOCUMENTS = [
    "config.json",
    "catalog.json",
    "escapes.json",
    "numbers.json",
    "matrix.json",
]

# Each file holds {"description", "schema", "instances"}: instances that are
# valid under the schema, written in the layout every engine's JSON Schema
# grammar is set to (no white space inside braces and brackets, ", " between
# members and items, ": " after keys, declared properties in declaration
# order), which is json.dumps's own compact layout with its default separators.
SCHEMA_FILES = [
    "product.json",
    "server_config.json",
    "log_event.json",
    "employee.json",
    "api_response.json",
    "comment_thread.json",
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
    "schema": Workload(name="schema", kind="schema", schemas=SCHEMA_FILES),
}


def grammar_text(workload: Workload, engine: str) -> str:
    return (HERE / "grammars" / workload.grammar_files[engine]).read_text(encoding="utf-8")


def work_dir() -> Path:
    return Path(os.environ.get("KESTRIX_PEERS_WORK", REPO / "build" / "peers-work"))


def schema_name(file_name: str) -> str:
    return file_name.removesuffix(".json")


def load_schema_file(file_name: str) -> dict:
    return json.loads((HERE / "schemas" / file_name).read_text(encoding="utf-8"))


def schema_text(file_name: str) -> str:
    """The schema as every engine receives it: one JSON text, the same bytes
    for all (compact, members in the file's order)."""
    return json.dumps(load_schema_file(file_name)["schema"], ensure_ascii=False)


def instance_texts(file_name: str) -> list:
    """The file's instances as the text the engines must accept."""
    return [json.dumps(v, ensure_ascii=False) for v in load_schema_file(file_name)["instances"]]


def load_tokenized(workload: Workload) -> list:
    """[(name, [token ids])] written by prepare.py for a grammar workload."""
    data = json.loads((work_dir() / f"{workload.name}.tokens.json").read_text())
    return [(d["name"], d["tokens"]) for d in data["documents"]]


def load_tokenized_schemas(workload: Workload) -> list:
    """[(schema file, [(instance name, [token ids])])] written by prepare.py
    for a schema workload."""
    data = json.loads((work_dir() / f"{workload.name}.tokens.json").read_text())
    return [(s["file"], [(d["name"], d["tokens"]) for d in s["documents"]]) for s in data["schemas"]]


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
