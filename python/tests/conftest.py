import os
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


def shared_data_dir() -> Path:
    """Shared test data: KESTRIX_SHARED_DATA, else <repo>/../shared/data."""
    env = os.environ.get("KESTRIX_SHARED_DATA")
    return Path(env) if env else REPO.parent / "shared" / "data"


@pytest.fixture(scope="session")
def cl100k_path() -> Path:
    path = shared_data_dir() / "vocab" / "cl100k_base.tiktoken"
    if not path.is_file():
        pytest.skip(f"shared vocabulary {path} is absent (set KESTRIX_SHARED_DATA to the shared data folder)")
    return path


@pytest.fixture(scope="session")
def cl100k_id_to_bytes(cl100k_path):
    import base64

    table = {}
    for line in cl100k_path.read_bytes().splitlines():
        if line:
            token, token_id = line.split()
            table[int(token_id)] = base64.b64decode(token)
    return table
