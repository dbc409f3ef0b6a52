"""Prints the table of a peer benchmark run from the measuring programs'
JSON files: per engine the figures, and each peer's ratio to kestrix.

Run: report.py WORKLOAD FILE...
"""

import json
import math
import os
import platform
import sys

import common

NOTES = {
    "kestrix": "Lark grammar; Optimization.FAST_BUILD (the dynamic engine); its vocabulary set-up includes one "
    "compile of a one-rule grammar, which derives the vocabulary's grammar-independent data (token trie, byte "
    "maps) that kestrix otherwise derives on the first compile.",
    "llguidance": "Lark-like grammar, the same rules as kestrix's; its ignored whitespace may come only between "
    "two tokens, so it refuses whitespace before the first and after the last (the documents carry none there).",
    "xgrammar": "EBNF with the whitespace written out; compiler cache off so every compile is timed; "
    "compile threads at the library's default (max_threads=8).",
    "outlines-core": "a regular expression, not a grammar (grammars/make_json_regex.py writes it; outlines-core's "
    "own JSON support is JSON Schema only): the same JSON with nesting bounded at 4 levels.",
}


def fmt_ratio(x, ref):
    if x is None or ref is None or ref == 0:
        return "-"
    r = x / ref
    return f"{r:.2f}x" if r >= 0.1 else f"{r:.2g}x"  # two significant digits for the small ones


def fmt(x, unit, digits=1):
    return "-" if x is None else f"{x:,.{digits}f} {unit}"


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def first_disagreements(ref, other, limit):
    """Steps where two engines allow a different number of tokens."""
    out, total, widest = [], 0, 0
    for doc, ref_counts in ref.get("counts", {}).items():
        for step, (a, b) in enumerate(zip(ref_counts, other.get("counts", {}).get(doc, []))):
            if a != b:
                total += 1
                widest = max(widest, abs(a - b))
                if len(out) < limit:
                    out.append(f"{doc} step {step}: {a:,} vs {b:,}")
    return total, widest, out


def first_median(r):
    return common.median(r["first_mask_ms"]) if r.get("first_mask_ms") else None


def mask(r, key):
    return r["mask_us"][key] if r.get("mask_us") else None


def print_table(head, rows, right):
    widths = [max(len(h), *(len(row[i]) for row in rows)) for i, h in enumerate(head)]
    for row in [head] + rows:
        print("  ".join(c.rjust(w) if i in right else c.ljust(w) for i, (c, w) in enumerate(zip(row, widths))).rstrip())


def print_heading(workload, results, masks_line):
    print(f"Peer benchmark, workload {workload.name} ({workload.kind}), on {cpu_name()}, "
          f"{os.cpu_count()} CPUs, Python {results[0].get('python', '?') if results else '?'}")
    print(f"Vocabulary: cl100k_base, 100,256 byte tokens + end token {common.END_TOKEN_TEXT} = {common.END_TOKEN}; "
          f"{masks_line}")
    print("Vocabulary set-up (each engine's tokenizer/vocabulary object) is OUTSIDE the timing for every engine; "
          "its time is shown on its own.")


def print_slowest(results, label=lambda r: r["engine"], source=lambda r: r.get("slowest", [])):
    for r in results:
        shown = "; ".join(f"{s['document']} step {s['step']} before {s['text']!r}: {s['us']:,.0f} us" for s in source(r))
        print(f"- {label(r)}: {shown or '-'}")


def main() -> None:
    workload = common.WORKLOADS[sys.argv[1]]
    results = []
    for path in sys.argv[2:]:
        with open(path) as f:
            results.append(json.load(f))
    if workload.kind == "schema":
        report_schemas(workload, merge_engines(results))
    else:
        report_grammar(workload, results)


def report_grammar(workload, results) -> None:
    docs = common.load_tokenized(workload)
    steps = sum(len(t) + 1 for _, t in docs)
    by_name = {r["engine"]: r for r in results}
    ref = by_name.get("kestrix") or (results[0] if results else None)
    ref_name = ref["engine"] if ref else "-"

    print_heading(workload, results, f"{len(docs)} documents, {steps} masks per walk (each document's tokens and the end).")
    print("Time to first mask: grammar text in, compile + fresh state + one mask fill out; median of the runs "
          "(the first run, with any cold cache, shown too).")
    print("Time per mask: the mask fill alone (check and commit untimed), single thread, over every step of one "
          "walk per run, each run from a fresh compile.")
    print(f"Ratios: engine / {ref_name} (above 1: slower than {ref_name}).")
    print()
    head = ["engine", "version", "grammar", "vocab set-up", "first mask", "ratio", "first run", "runs",
            "mask median", "ratio", "mask p99", "ratio", "masks", "mismatches"]
    rows = []
    for r in results:
        fm = first_median(r)
        rows.append([
            r["engine"], r.get("version", "?"), r.get("grammar_format", "?"),
            fmt(r.get("vocab_setup_s"), "s", 2),
            fmt(fm, "ms", 2), fmt_ratio(fm, first_median(ref)),
            fmt(r["first_mask_ms"][0], "ms", 2) if r.get("first_mask_ms") else "-",
            str(len(r.get("first_mask_ms", []))),
            fmt(mask(r, "median"), "us"), fmt_ratio(mask(r, "median"), mask(ref, "median")),
            fmt(mask(r, "p99"), "us"), fmt_ratio(mask(r, "p99"), mask(ref, "p99")),
            str(mask(r, "n") or 0),
            "error" if "error" in r else str(len(r.get("mismatches", []))),
        ])
    print_table(head, rows, right={3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13})
    print()

    problems = False
    for r in results:
        if "error" in r:
            problems = True
            print(f"{r['engine']}: stopped with {r['error']}")
        for m in r.get("mismatches", []):
            problems = True
            print(f"MISMATCH {r['engine']}: {m['document']} step {m['step']} token {m['token']} {m['text']!r}: {m['why']}")
    if not problems:
        print("Every engine accepted every document token by token and allowed the end token at its end.")
    for r in results:
        if r is ref or not r.get("counts") or not ref.get("counts"):
            continue
        total, widest, examples = first_disagreements(ref, r, 3)
        if total:
            print(f"Allowed-token counts, {ref_name} vs {r['engine']}: differ at {total} of {steps} steps, by at most "
                  f"{widest:,} tokens (e.g. {'; '.join(examples)}).")
        else:
            print(f"Allowed-token counts, {ref_name} vs {r['engine']}: equal at every step.")
    print()
    print("Slowest masks of the first walk:")
    print_slowest(results)
    print()
    print("Grammars (bench/peers/grammars/): JSON with whitespace between tokens, strings with the standard "
          "escapes, numbers, true/false/null. Differences:")
    for r in results:
        print(f"- {r['engine']}: {NOTES.get(r['engine'], '')} ({r.get('grammar_file', '?')})")


def merge_engines(results):
    """One result per engine from its files (one per schema when each schema
    was measured in its own process), in the order the engines first appear.
    Vocabulary set-up is the median over the files that made one."""
    merged, setups = {}, {}
    for r in results:
        m = merged.setdefault(r["engine"], {"engine": r["engine"], "schemas": {}})
        for key, value in r.items():
            if key != "schemas":
                m.setdefault(key, value)
        m["schemas"].update(r.get("schemas", {}))
        if "vocab_setup_s" in r:
            setups.setdefault(r["engine"], []).append(r["vocab_setup_s"])
    for name, m in merged.items():
        if name in setups:
            m["vocab_setup_s"] = common.median(setups[name])
    return list(merged.values())


def geomean(xs):
    return math.exp(sum(math.log(x) for x in xs) / len(xs)) if xs else None


def report_schemas(workload, results) -> None:
    per_schema = common.load_tokenized_schemas(workload)
    files = [f for f, _ in per_schema]
    steps = {f: sum(len(t) + 1 for _, t in docs) for f, docs in per_schema}
    by_name = {r["engine"]: r for r in results}
    ref = by_name.get("kestrix") or (results[0] if results else None)
    ref_name = ref["engine"] if ref else "-"

    def cell(r, f):
        return r.get("schemas", {}).get(f, {})

    print_heading(workload, results, f"{len(files)} JSON Schemas with {sum(len(d) for _, d in per_schema)} valid "
                  f"instances, {sum(steps.values())} masks per walk of all (each instance's tokens and the end).")
    print("Time to first mask: schema text in (the same JSON text for every engine), compile through the engine's "
          "JSON Schema entry point + fresh state + one mask fill out; median of the runs (the first run shown too).")
    print("Time per mask: the mask fill alone (check and commit untimed), single thread, over every step of one walk "
          "of the schema's instances per run, each run from a fresh compile.")
    print(f"Ratios: engine / {ref_name} on the same schema (above 1: slower than {ref_name}).")
    print()
    head = ["engine", "version", "vocab set-up (median over its processes)"]
    print_table(head, [[r["engine"], r.get("version", "?"), fmt(r.get("vocab_setup_s"), "s", 2)] for r in results],
                right={2})
    print()
    head = ["schema", "engine", "first mask", "ratio", "first run", "runs", "mask median", "ratio", "mask p99",
            "ratio", "masks", "mismatches"]
    rows = []
    for f in files:
        rc = cell(ref, f) if ref else {}
        for r in results:
            c = cell(r, f)
            fm = first_median(c)
            if "refused" in c:
                status = f"refused ({c['refused']})"
                status = status if len(status) <= 90 else status[:86] + "...)"
            elif "error" in c:
                status = f"error ({c['error']})"
                status = status if len(status) <= 90 else status[:86] + "...)"
            else:
                status = str(len(c.get("mismatches", [])))
            rows.append([
                common.schema_name(f) if r is results[0] else "", r["engine"],
                fmt(fm, "ms", 2), fmt_ratio(fm, first_median(rc)),
                fmt(c["first_mask_ms"][0], "ms", 2) if c.get("first_mask_ms") else "-",
                str(len(c.get("first_mask_ms", []))),
                fmt(mask(c, "median"), "us"), fmt_ratio(mask(c, "median"), mask(rc, "median")),
                fmt(mask(c, "p99"), "us"), fmt_ratio(mask(c, "p99"), mask(rc, "p99")),
                str(mask(c, "n") or 0), status,
            ])
    print_table(head, rows, right={2, 3, 4, 5, 6, 7, 8, 9, 10})
    print()

    # One line per engine over the schemas both it and the reference compiled.
    print(f"Geometric means of the ratios to {ref_name}, over the schemas both compiled:")
    for r in results:
        if r is ref:
            continue
        both = [f for f in files if first_median(cell(r, f)) and first_median(cell(ref, f))]
        g_first = geomean([first_median(cell(r, f)) / first_median(cell(ref, f)) for f in both])
        g_med = geomean([mask(cell(r, f), "median") / mask(cell(ref, f), "median") for f in both
                         if mask(cell(r, f), "median") and mask(cell(ref, f), "median")])
        g_p99 = geomean([mask(cell(r, f), "p99") / mask(cell(ref, f), "p99") for f in both
                         if mask(cell(r, f), "p99") and mask(cell(ref, f), "p99")])
        shown = lambda g: "-" if g is None else fmt_ratio(g, 1.0)
        print(f"- {r['engine']}: first mask {shown(g_first)}, mask median {shown(g_med)}, mask p99 {shown(g_p99)} "
              f"({len(both)} schemas: {', '.join(common.schema_name(f) for f in both) or 'none'})")
    print()

    problems = False
    for f in files:
        for r in results:
            c = cell(r, f)
            where = f"{r['engine']} on {common.schema_name(f)}"
            if "refused" in c:
                problems = True
                print(f"REFUSED {where}: {c['refused']}")
            if "error" in c:
                problems = True
                print(f"ERROR {where}: {c['error']}")
            for m in c.get("mismatches", []):
                problems = True
                print(f"MISMATCH {where}: {m['document']} step {m['step']} token {m['token']} {m['text']!r}: "
                      f"{m['why']}")
    if not problems:
        print("Every engine compiled every schema and accepted every instance token by token, with the end token "
              "allowed at its end.")
    for f in files:
        for r in results:
            rc, c = cell(ref, f), cell(r, f)
            if r is ref or not c.get("counts") or not rc.get("counts"):
                continue
            total, widest, examples = first_disagreements(rc, c, 3)
            name = common.schema_name(f)
            if total:
                print(f"Allowed-token counts on {name}, {ref_name} vs {r['engine']}: differ at {total} of {steps[f]} "
                      f"steps, by at most {widest:,} tokens (e.g. {'; '.join(examples)}).")
            else:
                print(f"Allowed-token counts on {name}, {ref_name} vs {r['engine']}: equal at every step.")
    print()
    print("Slowest masks of the first walk (all schemas):")
    print_slowest(results, source=lambda r: sorted(
        (s for c in r.get("schemas", {}).values() for s in c.get("slowest", [])), key=lambda s: -s["us"])[:3])
    print()
    print("JSON Schema entry points, each set to the instances' layout (no whitespace inside brackets, \", \" "
          "between members and items, \": \" after keys):")
    for r in results:
        print(f"- {r['engine']}: {r.get('schema_entry', '?')}")


if __name__ == "__main__":
    main()
