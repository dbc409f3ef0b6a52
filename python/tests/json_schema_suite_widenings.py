"""Reviewed differences between the lowered grammars and the JSON Schema Test
Suite, keyed by (draft folder, file, schema description, test description).

WIDENINGS: invalid instances the grammar accepts, each with the widening that
lets it through. NARROWINGS: valid instances the grammar refuses, each with the
narrowing. Both tables are exact: an entry whose instance no longer behaves so
fails the suite test, so an entry is removed when the lowering changes.

"not in README" marks a difference that README's "Not yet done" section does
not list yet.
"""

BOTH = ("draft2020-12", "draft7")

WIDENINGS = {}
NARROWINGS = {}


def _add(table, reason, drafts, file, schema, tests):
    for draft in drafts:
        for test in tests:
            key = (draft, file, schema, test)
            assert key not in table, key
            table[key] = reason


# --- widenings --------------------------------------------------------------

_UNIQUE = "uniqueItems is not enforced (not in README)"
_add(WIDENINGS, _UNIQUE, BOTH, "uniqueItems.json", "uniqueItems validation", [
    "non-unique array of integers is invalid",
    "non-unique array of more than two integers is invalid",
    "numbers are unique if mathematically unequal",
    "non-unique array of strings is invalid",
    "non-unique array of objects is invalid",
    "property order of array of objects is ignored",
    "non-unique array of nested objects is invalid",
    "non-unique array of arrays is invalid",
    "non-unique array of more than two arrays is invalid",
    "non-unique heterogeneous types are invalid",
    "objects are non-unique despite key order",
])
_add(WIDENINGS, _UNIQUE, BOTH, "uniqueItems.json", "uniqueItems with an array of items", [
    "[false, false] from items array is not valid",
    "[true, true] from items array is not valid",
    "non-unique array extended from [false, true] is not valid",
    "non-unique array extended from [true, false] is not valid",
])
_add(WIDENINGS, _UNIQUE, BOTH, "uniqueItems.json", "uniqueItems with an array of items and additionalItems=false", [
    "[false, false] from items array is not valid",
    "[true, true] from items array is not valid",
])

_IF = "if/then/else are ignored (not in README)"
_add(WIDENINGS, _IF, BOTH, "if-then-else.json", "if and then without else", ["invalid through then"])
_add(WIDENINGS, _IF, BOTH, "if-then-else.json", "if and else without then", ["invalid through else"])
_add(WIDENINGS, _IF, BOTH, "if-then-else.json", "validate against correct branch, then vs else",
     ["invalid through then", "invalid through else"])
_add(WIDENINGS, _IF, BOTH, "if-then-else.json", "if with boolean schema true",
     ["boolean schema true in if always chooses the then path (invalid)"])
_add(WIDENINGS, _IF, BOTH, "if-then-else.json", "if with boolean schema false",
     ["boolean schema false in if always chooses the else path (invalid)"])
_add(WIDENINGS, _IF, BOTH, "if-then-else.json", "if appears at the end when serialized (keyword processing sequence)",
     ["no redirects to then and fails", "invalid redirects to else and fails"])
_add(WIDENINGS, _IF, BOTH, "if-then-else.json", "then: false fails when condition matches",
     ["matches if → then=false → invalid"])
_add(WIDENINGS, _IF, BOTH, "if-then-else.json", "else: false fails when condition does not match",
     ["does not match if → else executes → invalid"])

_DYNAMIC_REF = "$dynamicRef is ignored: the value it names is unconstrained (not in README)"
_add(WIDENINGS, _DYNAMIC_REF, ["draft2020-12"], "dynamicRef.json",
     "A $dynamicRef to a $dynamicAnchor in the same schema resource behaves like a normal $ref to an $anchor",
     ["An array containing non-strings is invalid"])
_add(WIDENINGS, _DYNAMIC_REF, ["draft2020-12"], "dynamicRef.json",
     "A $dynamicRef to an $anchor in the same schema resource behaves like a normal $ref to an $anchor",
     ["An array containing non-strings is invalid"])
_add(WIDENINGS, _DYNAMIC_REF, ["draft2020-12"], "dynamicRef.json", "$dynamicRef points to a boolean schema",
     ["follow $dynamicRef to a false schema"])
_add(WIDENINGS, "if/then/else and $dynamicRef are ignored (not in README)", ["draft2020-12"], "dynamicRef.json",
     "multiple dynamic paths to the $dynamicRef keyword", ["number list with string values", "string list with number values"])
_add(WIDENINGS, "if/then/else and $dynamicRef are ignored (not in README)", ["draft2020-12"], "dynamicRef.json",
     "after leaving a dynamic scope, it is not used by a $dynamicRef",
     ["string matches /$defs/thingy, but the $dynamicRef does not stop here",
      "first_scope is not in dynamic scope for the $dynamicRef"])

# --- narrowings -------------------------------------------------------------

_UNTYPED_NUMBER = 'a number keyword without "type" takes only numbers (not in README)'
for _file, _schemas in [
    ("minimum.json", ["minimum validation", "minimum validation with signed integer"]),
    ("maximum.json", ["maximum validation"]),
    ("exclusiveMinimum.json", ["exclusiveMinimum validation"]),
    ("exclusiveMaximum.json", ["exclusiveMaximum validation"]),
]:
    for _schema in _schemas:
        _add(NARROWINGS, _UNTYPED_NUMBER, BOTH, _file, _schema, ["ignores non-numbers"])

_FORMATS = [
    "email", "idn-email", "regex", "ipv4", "ipv6", "idn-hostname", "hostname", "date", "date-time", "time",
    "json-pointer", "relative-json-pointer", "iri", "iri-reference", "uri", "uri-reference", "uri-template",
]
_NON_STRINGS = [f"all string formats ignore {kind}" for kind in ("integers", "floats", "objects", "arrays", "booleans", "nulls")]
_UNTYPED_FORMAT = 'format without "type" takes only strings (not in README)'
for _format in _FORMATS:
    _add(NARROWINGS, _UNTYPED_FORMAT, BOTH, "format.json", f"{_format} format", _NON_STRINGS)
for _format in ["uuid", "duration"]:
    _add(NARROWINGS, _UNTYPED_FORMAT, ["draft2020-12"], "format.json", f"{_format} format", _NON_STRINGS)
for _format in ["email", "ipv4", "ipv6", "hostname", "date", "uri", "uuid"]:
    _add(NARROWINGS, "format is enforced as an assertion, not an annotation (README: strings lower with format)",
         ["draft2020-12"], "format.json", f"{_format} format", [f"invalid {_format} string is only an annotation by default"])

_add(NARROWINGS, "the metaschema's vocabularies are not read: every keyword asserts (not in README)", ["draft2020-12"],
     "vocabulary.json", "schema that uses custom metaschema with with no validation vocabulary",
     ["no validation: invalid number, but it still validates"])

# --- combinators --------------------------------------------------------------

_ONE_OF = "oneOf lowered as anyOf: a value matching several branches is accepted"
for _schema, _tests in [
    ("oneOf", ["both oneOf valid"]),
    ("oneOf with base schema", ["both oneOf valid"]),
    ("oneOf with boolean schemas, all true", ["any value is invalid"]),
    ("oneOf with boolean schemas, more than one true", ["any value is invalid"]),
    ("oneOf complex types", ["both oneOf valid (complex)"]),
    ("oneOf with empty schema", ["both valid - invalid"]),
    ("oneOf with required", ["both valid - invalid"]),
    ("oneOf with missing optional property", ["both oneOf valid"]),
]:
    _add(WIDENINGS, _ONE_OF, BOTH, "oneOf.json", _schema, _tests)

_ALL_OF_ALTERNATION = (
    "allOf's last resort: branches that neither merge nor intersect at terminal level are lowered as their "
    "alternation"
)
_add(WIDENINGS, _ALL_OF_ALTERNATION, ["draft2020-12"], "items.json", "items does not look in applicators, valid case",
     ["prefixItems in allOf does not constrain items, invalid case"])
_add(WIDENINGS, _ALL_OF_ALTERNATION, ["draft7"], "additionalItems.json",
     "additionalItems does not look in applicators, invalid case", ["items defined in allOf are not examined"])

_add(NARROWINGS, "keywords beside a $ref apply as in draft 2020-12, also in draft 7 documents", ["draft7"], "ref.json",
     "ref overrides any sibling keywords", ["ref valid, maxItems ignored"])
