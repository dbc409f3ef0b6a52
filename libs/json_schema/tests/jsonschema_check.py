"""Checks texts sampled from lowered grammars against their schema.

Reads one JSON object per line from standard input: {"schema": ..., "texts":
[...]}. For every text prints one line: "ok", or "bad: " and the reason (not
JSON, or the validator's first complaint). Exits 3 when the jsonschema package
is missing, so the caller can skip.
"""

import json
import sys

try:
    import jsonschema
except ImportError:
    sys.exit(3)


def main() -> None:
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        case = json.loads(line)
        schema = case["schema"]
        cls = jsonschema.validators.validator_for(schema, default=jsonschema.Draft202012Validator)
        validator = cls(schema)
        for text in case["texts"]:
            try:
                value = json.loads(text)
            except ValueError as exc:
                print(f"bad: not JSON ({exc})")
                continue
            errors = sorted(validator.iter_errors(value), key=lambda e: list(e.path))
            print("ok" if not errors else f"bad: {errors[0].message}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
