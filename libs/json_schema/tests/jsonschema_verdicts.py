"""Judges number texts against schemas with the jsonschema package.

Reads one JSON object from standard input: {"schemas": [...], "texts": [...]}.
Each text is parsed as JSON (so integers stay exact) and validated against
every schema; prints a JSON list with one list of booleans per schema.
Exits 3 when jsonschema is missing.
"""
import json
import sys

try:
    import jsonschema
except ImportError:
    sys.exit(3)

request = json.load(sys.stdin)
values = [json.loads(text) for text in request["texts"]]
verdicts = []
for schema in request["schemas"]:
    validator = jsonschema.Draft202012Validator(schema)
    verdicts.append([validator.is_valid(value) for value in values])
print(json.dumps(verdicts))
