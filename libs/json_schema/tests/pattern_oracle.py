"""Verdicts of Python's re on single characters, for the pattern oracle test.

Reads {"patterns": [...], "chars": [code points]} from standard input and
writes one row per pattern: whether re.fullmatch accepts each character.
"""
import json
import re
import sys

request = json.load(sys.stdin)
rows = []
for pattern in request["patterns"]:
    compiled = re.compile(pattern)
    rows.append([compiled.fullmatch(chr(c)) is not None for c in request["chars"]])
json.dump(rows, sys.stdout)
