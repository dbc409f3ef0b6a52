"""Writes json.outlines-core.regex: the JSON language of the other grammar
files as one regular expression, for outlines-core (which takes regular
expressions, not grammars).

A regular expression cannot count brackets, so nesting is bounded: the value
may hold containers up to DEPTH levels deep (the sample documents need 4).
The other engines' grammars have no bound. Each level repeats the level below
four times (first and later members of objects and arrays), so the text grows
as 4^DEPTH; the automaton stays small.

Run: python make_json_regex.py [DEPTH]  (from any directory)
"""

import sys
from pathlib import Path

WS = r"[ \t\n\r]*"
STRING = r'"(?:[^"\\\x00-\x1F]|\\["\\/bfnrt]|\\u[0-9a-fA-F]{4})*"'
NUMBER = r"-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?"
SCALAR = f"(?:{STRING}|{NUMBER}|true|false|null)"


def value(depth: int) -> str:
    if depth == 0:
        return SCALAR
    inner = value(depth - 1)
    member = f"{STRING}{WS}:{WS}{inner}{WS}"
    obj = rf"\{{{WS}(?:{member}(?:,{WS}{member})*)?\}}"
    arr = rf"\[{WS}(?:{inner}{WS}(?:,{WS}{inner}{WS})*)?\]"
    return f"(?:{STRING}|{NUMBER}|true|false|null|{obj}|{arr})"


def main() -> None:
    depth = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    out = Path(__file__).resolve().parent / "json.outlines-core.regex"
    out.write_text(f"{WS}{value(depth)}{WS}\n", encoding="utf-8")
    print(f"wrote {out.name}: depth {depth}, {out.stat().st_size} bytes")


if __name__ == "__main__":
    main()
