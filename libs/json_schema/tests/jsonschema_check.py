"""Judges number texts against a schema with the jsonschema package.

Reads one JSON object from standard input: {"schema": ..., "texts": [...]}.
Each text is parsed as JSON (so integers stay exact) and validated; prints a
JSON list of booleans, one per text. Exits 3 when jsonschema is missing.
"""
import json
import sys

try:
    import jsonschema
except ImportError:
    sys.exit(3)

request = json.load(sys.stdin)
validator = jsonschema.Draft202012Validator(request["schema"])
print(json.dumps([validator.is_valid(json.loads(text)) for text in request["texts"]]))
