"""Measures one engine on one workload and writes the figures as JSON.

Time to first mask: grammar text (or JSON Schema text) in, first mask out
(compile, a fresh state and one mask fill), repeated; the engine's
tokenizer/vocabulary object is built once before, outside the timing (its
time is reported on its own).
Time per mask: after each timed compile, every sample document is walked
token by token from a fresh state: fill the mask (timed), check the
document's next token is allowed, commit it; at the end the end token must
be allowed. Single thread. A refused token is recorded as a mismatch and ends
that document's walk. A schema workload does all this once per schema, with
the schema's instances as the documents; a schema the engine's compile
refuses is recorded with the engine's message and the next one is measured.

Run: measure.py --engine NAME --workload NAME --out FILE [--runs N] [--budget SECONDS]
"""

import argparse
import gc
import json
import resource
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


def measure(engine, compile_once, docs, id_to_bytes, args, budget):
    """Times compile_once (text in, compiled out) plus a fresh state and one
    mask fill, args.runs times, each followed by one walk of docs; stops after
    args.min_runs once budget seconds passed. Returns the figures; an
    exception of the first compile is a refusal, any later one an error."""
    result, first_ns, samples = {}, [], []
    started = time.perf_counter()
    try:
        for run in range(args.runs):
            gc.collect()
            gc.disable()
            t0 = time.perf_counter_ns()
            try:
                compiled = compile_once()
            except Exception as e:
                if run:
                    raise
                result["refused"] = str(e) or type(e).__name__
                break
            m = engine.matcher(compiled)
            m.fill()
            first_ns.append(time.perf_counter_ns() - t0)
            del m
            found = walk(engine, compiled, docs, id_to_bytes, samples, record=run == 0)
            gc.enable()
            if run == 0:
                result["mismatches"], result["counts"], result["slowest"] = found
            del compiled
            if run + 1 >= args.min_runs and time.perf_counter() - started > budget:
                break
    except Exception as e:  # reported in the table instead of stopping the whole run
        result["error"] = f"{type(e).__name__}: {e}"
    finally:
        gc.enable()
    if first_ns:
        result["first_mask_ms"] = [ns / 1e6 for ns in first_ns]
    if samples:
        us = [ns / 1e3 for ns in samples]
        result["mask_us"] = {"median": common.median(us), "p99": common.percentile(us, 99), "n": len(us)}
    return result


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--engine", required=True, choices=sorted(engines.MODULES))
    ap.add_argument("--workload", default="json", choices=sorted(common.WORKLOADS))
    ap.add_argument("--out", required=True)
    ap.add_argument("--runs", type=int, default=5, help="timed compiles (each followed by one walk)")
    ap.add_argument("--min-runs", type=int, default=3)
    ap.add_argument("--budget", type=float, default=120.0,
                    help="stop after min-runs once this many seconds passed (shared by a workload's schemas)")
    ap.add_argument("--schema", action="append", help="measure only this file of the schema workload (repeatable)")
    ap.add_argument("--memory-gb", type=float,
                    help="address space the engine may add after its set-up; beyond it an allocation fails")
    args = ap.parse_args()

    workload = common.WORKLOADS[args.workload]
    id_to_bytes = common.load_id_to_bytes()

    t0 = time.perf_counter()
    engine = engines.load(args.engine)(id_to_bytes)
    setup_s = time.perf_counter() - t0
    if args.memory_gb:
        # Some compiles grow without bound on some schemas; the limit makes
        # such a compile fail (or the process end) instead of taking the
        # shared machine's memory. It is counted from here because importing
        # an engine may map a large address space without using it.
        with open("/proc/self/statm") as f:
            mapped = int(f.read().split()[0]) * resource.getpagesize()
        limit = mapped + int(args.memory_gb * (1 << 30))
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    result = {
        "engine": args.engine,
        "version": engine.version(),
        "workload": workload.name,
        "kind": workload.kind,
        "vocab_setup_s": setup_s,
        "python": sys.version.split()[0],
    }
    if workload.kind == "grammar":
        docs = common.load_tokenized(workload)
        text = common.grammar_text(workload, args.engine)
        result["grammar_file"] = workload.grammar_files[args.engine]
        result["grammar_format"] = engine.grammar_format
        found = measure(engine, lambda: engine.compile_grammar(text), docs, id_to_bytes, args, args.budget)
        if "refused" in found:  # the grammar mode has no refusals: its grammars are each engine's own
            found["error"] = found.pop("refused")
        result.update(found)
    elif workload.kind == "schema":
        result["schema_entry"] = engine.schema_entry
        result["schemas"] = {}
        per_schema = [(f, docs) for f, docs in common.load_tokenized_schemas(workload)
                      if not args.schema or f in args.schema]
        for file_name, docs in per_schema:
            text = common.schema_text(file_name)
            result["schemas"][file_name] = measure(
                engine, lambda: engine.compile_schema(text), docs, id_to_bytes, args, args.budget / len(per_schema)
            )
    else:
        sys.exit(f"workload kind {workload.kind} is not measured")
    with open(args.out, "w") as f:
        json.dump(result, f)


if __name__ == "__main__":
    main()
