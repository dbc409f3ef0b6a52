"""Admissible terminals of an LALR reference parser, for the parser tests.

Usage: lark_admissible.py INPUT.json

INPUT holds {"productions": ["E : E + T", ...], "terminals": [names in id
order], "max_len": N}, in the tests' grammar notation (an upper-case initial
names a nonterminal; the first left side is the start). Every viable prefix
of at most N terminals is explored breadth first from the empty one, and for
each the accepted terminal ids are printed as JSON lines
{"prefix": [ids], "accepts": [ids]}; the end of input is the id
len(terminals).

Exit status 3: lark cannot be imported (the test skips). Exit status 4: the
grammar is not LALR(1) for lark (the test fails, naming the grammar).
"""

import json
import sys

try:
    from lark import Lark, Token
except ImportError:
    sys.exit(3)


def main() -> None:
    with open(sys.argv[1], encoding="utf-8") as f:
        spec = json.load(f)
    terminals = spec["terminals"]
    tid = {name: i for i, name in enumerate(terminals)}
    end = len(terminals)

    def symbol(word: str) -> str:
        if word[0].isupper():
            return "n_" + word.lower()
        return "T%d" % tid[word]

    alternatives: dict[str, list[str]] = {}
    order: list[str] = []
    for production in spec["productions"]:
        lhs, _, rhs = production.partition(":")
        lhs = symbol(lhs.strip())
        if lhs not in alternatives:
            alternatives[lhs] = []
            order.append(lhs)
        alternatives[lhs].append(" ".join(symbol(w) for w in rhs.split()))
    lines = ["start: " + order[0]]
    for lhs in order:
        alts = alternatives[lhs]
        # An empty alternative goes last, where the notation allows it.
        alts = [a for a in alts if a] + [a for a in alts if not a]
        lines.append(lhs + ": " + " | ".join(alts))
    for i in range(len(terminals)):
        lines.append('T%d: "t%d"' % (i, i))
    try:
        parser = Lark("\n".join(lines) + "\n", parser="lalr", lexer="basic")
    except Exception as e:  # a grammar error or an LALR conflict
        print(type(e).__name__, e, file=sys.stderr)
        sys.exit(4)

    def accepted(ip) -> list[int]:
        out = []
        for name in ip.accepts():
            out.append(end if name == "$END" else int(name[1:]))
        return sorted(out)

    layer = [([], parser.parse_interactive(""))]
    for length in range(spec["max_len"] + 1):
        grown = []
        for prefix, ip in layer:
            acc = accepted(ip)
            print(json.dumps({"prefix": prefix, "accepts": acc}))
            if length == spec["max_len"]:
                continue
            for t in acc:
                if t == end:
                    continue
                nxt = ip.copy()
                nxt.feed_token(Token("T%d" % t, "t%d" % t))
                grown.append((prefix + [t], nxt))
        layer = grown


if __name__ == "__main__":
    main()
