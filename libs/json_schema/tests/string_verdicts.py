"""Judges JSON string texts against string schemas with the jsonschema package.

Reads one JSON object from standard input: {"schemas": [...], "texts": [...]}.
Each text is parsed as JSON and validated against every schema with the
package's format checker on (so "format" is asserted where the package knows
the format); prints a JSON list with one list of booleans per schema, null
for a text that is not JSON. Exits 3 when jsonschema is missing.
"""
import json
import sys

try:
    import jsonschema
except ImportError:
    sys.exit(3)

request = json.load(sys.stdin)
values = []
for text in request["texts"]:
    try:
        values.append((True, json.loads(text)))
    except ValueError:
        values.append((False, None))
checker = jsonschema.Draft202012Validator.FORMAT_CHECKER
verdicts = []
for schema in request["schemas"]:
    validator = jsonschema.Draft202012Validator(schema, format_checker=checker)
    verdicts.append([validator.is_valid(v) if ok else None for ok, v in values])
print(json.dumps(verdicts))
