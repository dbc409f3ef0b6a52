"""Membership of sample strings under a Lark grammar, decided by lark itself.

Usage: lark_membership.py GRAMMAR_FILE SAMPLES_JSON

SAMPLES_JSON holds a JSON array of strings. One line per sample is printed,
"accept" when lark parses the sample from the rule "start", else "reject".
The Earley parser with the complete dynamic lexer is used: it tries every
split of the text into terminals, so its answer is membership in the
context-free language over the terminals' languages, the reading the
comparison in the C++ test needs (no longest-match tokenisation).
"""

import json
import sys

import lark


def main() -> int:
    grammar_path, samples_path = sys.argv[1], sys.argv[2]
    with open(grammar_path, encoding="utf-8") as f:
        grammar = f.read()
    with open(samples_path, encoding="utf-8") as f:
        samples = json.load(f)
    parser = lark.Lark(grammar, start="start", parser="earley", lexer="dynamic_complete")
    for sample in samples:
        try:
            parser.parse(sample)
            print("accept")
        except lark.exceptions.LarkError:
            print("reject")
    return 0


if __name__ == "__main__":
    sys.exit(main())
