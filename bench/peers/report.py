"""Prints the table of a peer benchmark run from the measuring programs'
JSON files: per engine the figures, and each peer's ratio to kestrix.

Run: report.py WORKLOAD FILE...
"""

import json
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
    return f"{x / ref:.2f}x"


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


def main() -> None:
    workload = common.WORKLOADS[sys.argv[1]]
    results = []
    for path in sys.argv[2:]:
        with open(path) as f:
            results.append(json.load(f))
    docs = common.load_tokenized(workload)
    steps = sum(len(t) + 1 for _, t in docs)
    by_name = {r["engine"]: r for r in results}
    ref = by_name.get("kestrix") or (results[0] if results else None)
    ref_name = ref["engine"] if ref else "-"

    def first_median(r):
        return common.median(r["first_mask_ms"]) if r.get("first_mask_ms") else None

    def mask(r, key):
        return r["mask_us"][key] if r.get("mask_us") else None

    print(f"Peer benchmark, workload {workload.name} ({workload.kind}), on {cpu_name()}, "
          f"{os.cpu_count()} CPUs, Python {results[0]['python'] if results else '?'}")
    print(f"Vocabulary: cl100k_base, 100,256 byte tokens + end token {common.END_TOKEN_TEXT} = {common.END_TOKEN}; "
          f"{len(docs)} documents, {steps} masks per walk (each document's tokens and the end).")
    print("Vocabulary set-up (each engine's tokenizer/vocabulary object) is OUTSIDE the timing for every engine; "
          "its time is shown on its own.")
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
    widths = [max(len(h), *(len(row[i]) for row in rows)) for i, h in enumerate(head)]
    right = {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}
    for row in [head] + rows:
        print("  ".join(c.rjust(w) if i in right else c.ljust(w) for i, (c, w) in enumerate(zip(row, widths))))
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
    for r in results:
        shown = "; ".join(f"{s['document']} step {s['step']} before {s['text']!r}: {s['us']:,.0f} us"
                          for s in r.get("slowest", []))
        print(f"- {r['engine']}: {shown or '-'}")
    print()
    print("Grammars (bench/peers/grammars/): JSON with whitespace between tokens, strings with the standard "
          "escapes, numbers, true/false/null. Differences:")
    for r in results:
        print(f"- {r['engine']}: {NOTES.get(r['engine'], '')} ({r.get('grammar_file', '?')})")


if __name__ == "__main__":
    main()
