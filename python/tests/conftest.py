import os
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


def shared_data_dir() -> Path:
    """Shared test data: KESTRIX_SHARED_DATA, else <repo>/../shared/data."""
    env = os.environ.get("KESTRIX_SHARED_DATA")
    return Path(env) if env else REPO.parent / "shared" / "data"


@pytest.fixture(scope="session")
def cl100k_id_to_bytes():
    import base64

    path = shared_data_dir() / "vocab" / "cl100k_base.tiktoken"
    if not path.is_file():
        pytest.skip(f"shared vocabulary {path} is absent (set KESTRIX_SHARED_DATA to the shared data folder)")
    table = {}
    for line in path.read_bytes().splitlines():
        if line:
            token, token_id = line.split()
            table[int(token_id)] = base64.b64decode(token)
    return table


# The end-of-text id of the real vocabulary: not in the file, one past its
# last token and a gap.
CL100K_END = 100257


@pytest.fixture(scope="session")
def cl100k_vocab(cl100k_id_to_bytes):
    from kestrix import Vocab

    return Vocab.from_id_to_bytes(cl100k_id_to_bytes)


class GreedyTokenizer:
    """Cuts text into the longest vocabulary token at each position, the way a
    tokenizer of the sample text picks tokens for these tests."""

    def __init__(self, id_to_bytes):
        self.by_bytes = {b: i for i, b in id_to_bytes.items() if b}
        self.longest = max(len(b) for b in self.by_bytes)

    def __call__(self, text):
        data = text.encode() if isinstance(text, str) else text
        ids, pos = [], 0
        while pos < len(data):
            for n in range(min(self.longest, len(data) - pos), 0, -1):
                token = self.by_bytes.get(data[pos : pos + n])
                if token is not None:
                    ids.append(token)
                    pos += n
                    break
            else:
                raise ValueError(f"no token for byte {data[pos]:#x} at {pos}")
        return ids
