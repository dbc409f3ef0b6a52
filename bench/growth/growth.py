"""Growth of compile time, first-mask time, mask time and peak memory with the size of a grammar.

Each family below builds one grammar of size N; the N run through a geometric series, so whether a
cost grows linearly (x3 per step of the series) or faster is visible in the table. Every case runs
in a child process of its own, stopped after --timeout seconds; the child reports its peak resident
memory (resource.getrusage) besides the times. A family's series ends at its first case that runs
out of time; a case the library refuses prints the start of the error message, and the series goes on.

Columns: compile = Grammar text to Constraint (Optimization.FAST_BUILD); first mask = the first
fill_mask on a fresh state; mask = median fill_mask along a walk of up to --steps tokens (each step
commits the lowest allowed token that is not the end token); peak RSS of the child in MB.

Run it with the interpreter that has the built module, from the repository root:

    /work/main/.venv/bin/python bench/growth/growth.py                 # every family, synthetic vocabulary
    /work/main/.venv/bin/python bench/growth/growth.py --family json_required --max-n 3000
    /work/main/.venv/bin/python bench/growth/growth.py --vocab real    # cl100k_base from the shared data

To measure a module that is not installed, put its package first on PYTHONPATH (the folder holding
kestrix/ with the built _kestrix beside __init__.py). --vocab real reads
$KESTRIX_SHARED_DATA/vocab/cl100k_base.tiktoken (default ../shared/data). --list names the families.
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


# ----- the families: N -> (reader, source text) -----

def ebnf_chain(n):
    rules = [f"r{i} ::= 'a' r{i + 1}" for i in range(n)]
    rules.append(f"r{n} ::= 'a'")
    return "ebnf", "\n".join(rules) + "\n"


def lark_keywords(n):
    names = [f"K{i}" for i in range(n)]
    lines = ["start: item (\" \" item)*", "item: " + " | ".join(names)]
    lines += [f'K{i}: "kw{i}x"' for i in range(n)]
    return "lark", "\n".join(lines) + "\n"


def json_required(n):
    props = {f"p{i}": {"type": "integer"} for i in range(n)}
    return "json", json.dumps({"type": "object", "properties": props, "required": list(props),
                               "additionalProperties": False})


def json_optional(n):
    props = {f"p{i}": {"type": "integer"} for i in range(n)}
    return "json", json.dumps({"type": "object", "properties": props, "additionalProperties": False})


def json_optional_open(n):
    props = {f"p{i}": {"type": "integer"} for i in range(n)}
    return "json", json.dumps({"type": "object", "properties": props, "additionalProperties": {"type": "integer"}})


def json_string_length(n):
    return "json", json.dumps({"type": "string", "minLength": n, "maxLength": n})


def json_pattern_repeat(n):
    # A bounded repetition inside a string pattern; with
    # KESTRIX_JSON_SCHEMA_SPLIT_COMPLEX_PATTERNS set (standard mode, long
    # patterns) it takes the chunked plan.
    return "json", json.dumps({"type": "string", "pattern": f"^(?:[a-z]+,){{0,{n}}}$"})


def nested_stars(n):
    return "lark", "start: " + "(" * n + '"x"' + ")*" * n + "\n"


def nested_star_rules(n):
    rules = [f"r{i}: r{i + 1}*" for i in range(n)]
    return "lark", "\n".join(["start: r0", *rules, f'r{n}: "x"']) + "\n"


def json_ref_chain(n):
    defs = {f"d{i}": {"$ref": f"#/$defs/d{i + 1}"} for i in range(n)}
    defs[f"d{n}"] = {"type": "integer"}
    return "json", json.dumps({"$defs": defs, "$ref": "#/$defs/d0"})


def regex_blowup(n):
    return "lark", f"start: /[a-c]*a[a-c]{{{n}}}/\n"


FAMILIES = {
    "ebnf_chain": (ebnf_chain, [10, 30, 100, 300, 1000, 3000, 10000, 30000]),
    "lark_keywords": (lark_keywords, [10, 30, 100, 300, 1000, 3000, 10000]),
    "json_required": (json_required, [10, 30, 100, 300, 1000, 3000, 10000]),
    "json_optional": (json_optional, [10, 30, 100, 300, 1000, 3000, 10000]),
    "json_optional_open": (json_optional_open, [10, 30, 100, 300, 1000, 3000, 10000]),
    "json_string_length": (json_string_length, [10, 30, 100, 300, 1000, 3000, 10000, 100000]),
    "json_pattern_repeat": (json_pattern_repeat, [10, 100, 1000, 10000, 100000]),
    "nested_stars": (nested_stars, [1, 2, 4, 8, 16, 32, 64]),
    "nested_star_rules": (nested_star_rules, [1, 2, 4, 8, 16, 32, 64]),
    "json_ref_chain": (json_ref_chain, [10, 100, 1000, 10000, 100000]),
    "regex_blowup": (regex_blowup, [2, 4, 8, 12, 16, 20, 24]),
}


# ----- vocabularies -----

SYNTHETIC_PIECES = [b'{"', b'":', b'",', b'"}', b", ", b": ", b"true", b"false", b"null", b"kw", b"aa", b"aaaa",
                    b"xx", b"xxxx", b"12", b"00", b'"p', b"abc"]


def synthetic_vocab():
    table = {i: bytes([i]) for i in range(256)}
    for offset, piece in enumerate(SYNTHETIC_PIECES):
        table[256 + offset] = piece
    return table, 256 + len(SYNTHETIC_PIECES)


def real_vocab():
    import base64

    shared = Path(os.environ.get("KESTRIX_SHARED_DATA", REPO.parent / "shared" / "data"))
    table = {}
    for line in (shared / "vocab" / "cl100k_base.tiktoken").read_bytes().splitlines():
        if line:
            token, token_id = line.split()
            table[int(token_id)] = base64.b64decode(token)
    return table, 100257


# ----- one case, in the child -----

def run_case(family, n, vocab_kind, steps):
    import numpy as np
    from kestrix import Grammar, Optimization, Vocab

    table, end = synthetic_vocab() if vocab_kind == "synthetic" else real_vocab()
    vocab = Vocab.from_id_to_bytes(table)
    reader, text = FAMILIES[family][0](n)
    result = {}
    start = time.perf_counter()
    try:
        if reader == "json":
            grammar = Grammar.from_json_schema(text)
        elif reader == "ebnf":
            grammar = Grammar.from_ebnf(text)
        else:
            grammar = Grammar.from_lark(text)
        constraint = grammar.compile(vocab, end_tokens=[end], optimization=Optimization.FAST_BUILD)
    except Exception as error:  # noqa: BLE001 - a refusal is a result of the benchmark
        result["error"] = f"{type(error).__name__}: {error}"
        result["compile_s"] = time.perf_counter() - start
        result["rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        return result
    result["compile_s"] = time.perf_counter() - start
    state = constraint.start()
    words = np.zeros(constraint.mask_len(), dtype=np.int32)
    t = time.perf_counter()
    state.fill_mask(words)
    result["first_mask_s"] = time.perf_counter() - t
    masks = []
    for _ in range(steps):
        bits = np.unpackbits(words.view(np.uint8), bitorder="little")
        allowed = [int(i) for i in np.flatnonzero(bits[: end + 1]) if i != end]
        if not allowed:
            break
        state.commit_token(allowed[0])
        t = time.perf_counter()
        state.fill_mask(words)
        masks.append(time.perf_counter() - t)
    result["mask_s"] = statistics.median(masks) if masks else None
    result["rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    return result


# ----- the table, in the parent -----

def fmt_s(v):
    if v is None:
        return "-"
    return f"{v * 1000:.1f} ms" if v < 1 else f"{v:.2f} s"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--family", action="append", choices=sorted(FAMILIES), help="repeatable; default all")
    parser.add_argument("--max-n", type=int, help="skip sizes above this")
    parser.add_argument("--timeout", type=float, default=20.0, help="seconds per case (default 20)")
    parser.add_argument("--steps", type=int, default=16, help="masks measured along the walk (default 16)")
    parser.add_argument("--vocab", choices=["synthetic", "real"], default="synthetic")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--child", nargs=2, metavar=("FAMILY", "N"), help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.list:
        for name, (build, series) in FAMILIES.items():
            print(f"{name}: N in {series}; e.g. {build(3)[1][:70]!r}")
        return
    if args.child:
        print(json.dumps(run_case(args.child[0], int(args.child[1]), args.vocab, args.steps)))
        return

    print(f"vocabulary: {args.vocab}; timeout {args.timeout:g} s per case")
    print(f"{'family':<20} {'N':>7} {'compile':>10} {'first mask':>11} {'mask':>10} {'peak RSS':>9}  note")
    for family in args.family or list(FAMILIES):
        for n in FAMILIES[family][1]:
            if args.max_n is not None and n > args.max_n:
                break
            command = [sys.executable, __file__, "--child", family, str(n), "--vocab", args.vocab,
                       "--steps", str(args.steps)]
            try:
                done = subprocess.run(command, capture_output=True, text=True, timeout=args.timeout)
            except subprocess.TimeoutExpired:
                print(f"{family:<20} {n:>7} {'> ' + format(args.timeout, 'g') + ' s':>10}"
                      f" {'':>11} {'':>10} {'':>9}  timed out; series stopped", flush=True)
                break
            lines = done.stdout.strip().splitlines()
            if done.returncode != 0 or not lines:
                tail = (done.stderr.strip().splitlines() or ["no output"])[-1]
                print(f"{family:<20} {n:>7} {'':>10} {'':>11} {'':>10} {'':>9}  child failed "
                      f"(exit {done.returncode}): {tail[:80]}", flush=True)
                continue
            r = json.loads(lines[-1])
            note = ("refused: " + r["error"][:90]) if "error" in r else ""
            print(f"{family:<20} {n:>7} {fmt_s(r.get('compile_s')):>10} {fmt_s(r.get('first_mask_s')):>11}"
                  f" {fmt_s(r.get('mask_s')):>10} {r['rss_mb']:>6.0f} MB  {note}", flush=True)


if __name__ == "__main__":
    main()
