"""Measures one engine on one workload and writes the figures as JSON.

Time to first mask: grammar text in, first mask out (compile, a fresh state
and one mask fill), repeated; the engine's tokenizer/vocabulary object is
built once before, outside the timing (its time is reported on its own).
Time per mask: after each timed compile, every sample document is walked
token by token from a fresh state: fill the mask (timed), check the
document's next token is allowed, commit it; at the end the end token must
be allowed. Single thread. A refused token is recorded as a mismatch and ends
that document's walk.

Run: measure.py --engine NAME --workload NAME --out FILE [--runs N] [--budget SECONDS]
"""

import argparse
import gc
import json
import sys
import time

import common
import engines


def walk(engine, compiled, docs, id_to_bytes, samples, record):
    """Walks every document; appends mask times (ns) to samples. With record,
    returns the mismatches, the allowed-token count at every step and the
    slowest steps."""
    mismatches, counts, steps = [], {}, []
    for name, tokens in docs:
        m = engine.matcher(compiled)
        per_step = counts.setdefault(name, [])
        for step, tok in enumerate(tokens + [common.END_TOKEN]):
            t0 = time.perf_counter_ns()
            m.fill()
            samples.append(time.perf_counter_ns() - t0)
            if not record:
                if tok != common.END_TOKEN and m.commit(tok) is not None:
                    break
                continue
            per_step.append(m.allowed_count())
            shown = common.END_TOKEN_TEXT if tok == common.END_TOKEN else id_to_bytes[tok].decode("utf-8", "replace")
            where = {"document": name, "step": step, "token": tok, "text": shown}
            steps.append({**where, "us": samples[-1] / 1e3})
            if not m.allowed(tok):
                mismatches.append({**where, "why": "not in the mask"})
                break
            if tok == common.END_TOKEN:
                break
            err = m.commit(tok)
            if err is not None:
                mismatches.append({**where, "why": f"commit refused: {err}"})
                break
    slowest = sorted(steps, key=lambda s: -s["us"])[:3]
    return mismatches, counts, slowest


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--engine", required=True, choices=sorted(engines.MODULES))
    ap.add_argument("--workload", default="json", choices=sorted(common.WORKLOADS))
    ap.add_argument("--out", required=True)
    ap.add_argument("--runs", type=int, default=5, help="timed compiles (each followed by one walk)")
    ap.add_argument("--min-runs", type=int, default=3)
    ap.add_argument("--budget", type=float, default=120.0, help="stop after min-runs once this many seconds passed")
    args = ap.parse_args()

    workload = common.WORKLOADS[args.workload]
    if workload.kind != "grammar":
        sys.exit(f"workload kind {workload.kind} is not measured yet")
    docs = common.load_tokenized(workload)
    id_to_bytes = common.load_id_to_bytes()
    text = common.grammar_text(workload, args.engine)

    t0 = time.perf_counter()
    engine = engines.load(args.engine)(id_to_bytes)
    setup_s = time.perf_counter() - t0

    result = {
        "engine": args.engine,
        "version": engine.version(),
        "workload": workload.name,
        "grammar_file": workload.grammar_files[args.engine],
        "grammar_format": engine.grammar_format,
        "vocab_setup_s": setup_s,
        "python": sys.version.split()[0],
    }
    first_ns, samples = [], []
    started = time.perf_counter()
    try:
        for run in range(args.runs):
            gc.collect()
            gc.disable()
            t0 = time.perf_counter_ns()
            compiled = engine.compile_grammar(text)
            m = engine.matcher(compiled)
            m.fill()
            first_ns.append(time.perf_counter_ns() - t0)
            del m
            found = walk(engine, compiled, docs, id_to_bytes, samples, record=run == 0)
            gc.enable()
            if run == 0:
                result["mismatches"], result["counts"], result["slowest"] = found
            del compiled
            if run + 1 >= args.min_runs and time.perf_counter() - started > args.budget:
                break
    except Exception as e:  # reported in the table instead of stopping the whole run
        gc.enable()
        result["error"] = f"{type(e).__name__}: {e}"
    if first_ns:
        result["first_mask_ms"] = [ns / 1e6 for ns in first_ns]
    if samples:
        us = [ns / 1e3 for ns in samples]
        result["mask_us"] = {"median": common.median(us), "p99": common.percentile(us, 99), "n": len(us)}
    with open(args.out, "w") as f:
        json.dump(result, f)


if __name__ == "__main__":
    main()
