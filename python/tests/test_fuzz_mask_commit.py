"""Fuzzing the readers and the JSON Schema importer: random and mutated small
inputs, each compiled with FAST_BUILD and walked a few random steps.

One target per reader (Lark, EBNF, KEST) and one for JSON Schema; the inputs
and the walk are in fuzz_inputs.py. Over a vocabulary with a token for every
byte (plus longer pieces, a special token and an end token), each case
- compiles: a refusal (ValueError) is a fine outcome; a PanicException, any
  other exception, a crash of the process or a case that runs past
  CASE_SECONDS is a failure;
- at every step of its walk checks the mask against commits: for every token,
  its bit is set exactly when committing it on a clone succeeds and leaves a
  live state (accepting, or with some token allowed next), and the end
  token's bit is set exactly when the state accepts.

Cases run in a child process per target (the four side by side), so that a
hang or a crash costs one case: the parent kills a child whose case runs too
long and starts a new one at the next case. At every step all allowed tokens
are checked and a sample of the refused ones (fuzz_inputs.UNSET_SAMPLE).

Test-only settings (environment variables):
  KESTRIX_FUZZ_SEED   the seed (default 29); case i of target T is generated
                      from (seed, T, i) alone, so a run is deterministic and
                      one case is re-created without the others
  KESTRIX_FUZZ_COUNT  cases per target (default 500, so 2000 in all)
  KESTRIX_FUZZ_FIRST  the index of the first case (default 0)
A failure names the target, the case index and the input text; re-run one
case with KESTRIX_FUZZ_FIRST=<index> KESTRIX_FUZZ_COUNT=1 and the same seed.
"""

import json
import os
import select
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
TARGETS = ["lark", "ebnf", "kest", "json_schema"]
SEED = int(os.environ.get("KESTRIX_FUZZ_SEED", "29"))
COUNT = int(os.environ.get("KESTRIX_FUZZ_COUNT", "500"))
FIRST = int(os.environ.get("KESTRIX_FUZZ_FIRST", "0"))
# Far above what a small input needs (milliseconds); only a case without a
# bound on its work gets near it.
CASE_SECONDS = 20.0


def run_target(target):
    """Every case's outcome, as dictionaries; hangs and crashes included."""
    outcomes = []
    next_index, end = FIRST, FIRST + COUNT
    while next_index < end:
        errors = tempfile.TemporaryFile()
        child = subprocess.Popen(
            [sys.executable, *(["-S"] if sys.flags.no_site else []), str(HERE / "fuzz_inputs.py"), target, str(SEED),
             str(next_index), str(end - next_index)],
            stdout=subprocess.PIPE, stderr=errors, env=os.environ | {"PYTHONPATH": os.pathsep.join(sys.path)},
        )
        current = None
        buffered = b""
        deadline = None
        while True:
            if b"\n" not in buffered:
                wait = None if deadline is None else max(0.0, deadline - time.monotonic())
                ready, _, _ = select.select([child.stdout], [], [], wait)
                if not ready:
                    child.kill()
                    child.wait()
                    outcomes.append({"i": current, "status": "fail", "detail": f"no answer within {CASE_SECONDS} s",
                                     "input": None})
                    next_index = current + 1
                    break
                chunk = os.read(child.stdout.fileno(), 65536)
                if not chunk:
                    code = child.wait()
                    if current is None or deadline is not None:
                        # Died before its first case or inside one: that case fails.
                        failed = next_index if current is None else current
                        errors.seek(0)
                        error = errors.read().decode(errors="replace")[-500:]
                        outcomes.append({"i": failed, "status": "fail", "input": None,
                                         "detail": f"the process ended with status {code}: {error}"})
                        next_index = failed + 1
                    else:
                        next_index = current + 1
                    break
                buffered += chunk
                continue
            line, buffered = buffered.split(b"\n", 1)
            message = json.loads(line)
            if "begin" in message:
                current = message["begin"]
                deadline = time.monotonic() + CASE_SECONDS
            else:
                outcomes.append(message)
                deadline = None
        child.stdout.close()
        errors.close()
    return outcomes


def with_inputs(target, failures):
    """Fills in the input text of cases that hung or crashed."""
    import fuzz_inputs

    for f in failures:
        if f["input"] is None:
            f["input"] = fuzz_inputs.make_input(target, fuzz_inputs.case_rng(SEED, target, f["i"]))
    return failures


@pytest.fixture(scope="module")
def outcomes_by_target():
    """The four targets run side by side, one child process each."""
    with ThreadPoolExecutor(len(TARGETS)) as pool:
        return dict(zip(TARGETS, pool.map(run_target, TARGETS)))


@pytest.mark.parametrize("target", TARGETS)
def test_masks_agree_with_commits_on_random_inputs(outcomes_by_target, target):
    outcomes = outcomes_by_target[target]
    assert len(outcomes) == COUNT
    counts = {status: sum(o["status"] == status for o in outcomes) for status in ("ok", "refused", "fail")}
    print(f"\n{target}: seed {SEED}, cases {FIRST}..{FIRST + COUNT - 1}: {counts}")
    # A generator that only wrote unreadable inputs would test nothing.
    assert counts["ok"] >= COUNT // 4, counts
    failures = with_inputs(target, [o for o in outcomes if o["status"] == "fail"])
    report = "\n".join(f"{target} case {f['i']} (seed {SEED}): {f['detail']}\n  input: {f['input']!r}"
                       for f in failures)
    assert not failures, f"{len(failures)} failing cases:\n{report}"
