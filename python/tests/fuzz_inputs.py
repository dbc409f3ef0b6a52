"""Random and mutated grammars and schemas for the mask-versus-commit fuzz test,
and the worker process that compiles and walks them.

test_fuzz_mask_commit.py drives this file as a child process, so that a hang
or a crash of one input costs only that input: the child prints one JSON line
as it starts each case and one with the case's outcome, the parent enforces a
time limit per case and starts a new child after the case that hung or
crashed.

Every input comes from its own generator seeded with (seed, target, index),
so any case is re-created alone from those three values, whatever ran before
it. Inputs stay small (a few rules, shallow nesting, small counts), which
bounds the work a correct compile needs; the families of faults found by
earlier hostile runs are drawn on purpose beside the random shapes.

Run alone: python fuzz_inputs.py TARGET SEED FIRST COUNT
"""

import json
import random
import sys

# ----- the vocabulary -----

# Every single byte has a token of its own (id = byte value), so a state a
# byte could continue has a token that continues it: "live" below can then
# be judged from the mask. A few longer pieces make walks go deeper and cut
# across the grammars' literals and UTF-8 characters.
MULTI_BYTE = [
    b"be", b"ab", b"ee", b"xy", b"aaa", b"()", b"((((", b"))))", b"(((((((((((((((((((((((((",
    b")))))))))))))))))))))))))", b"true", b"false", b"null", b'{"', b'":', b'",', b'"}', b'"a"',
    b"12", b"-1", b"1e", b".5", b"0.", b"  ", b"a+", b"xyz", "é".encode(), "ā".encode(), "€".encode(),
    "\U0001f600".encode(), b"\xc4", b"\x81\x81",
]
SPECIAL_ID = 400  # a token without bytes, named by @token(400)
END_ID = 401


def vocab_table():
    table = {i: bytes([i]) for i in range(256)}
    for offset, piece in enumerate(MULTI_BYTE):
        table[256 + offset] = piece
    return table


# ----- grammar shapes shared by the three readers -----
#
# An expression is a tuple: ("lit", text), ("class", body, negated),
# ("regex", pattern) (terminal rules only), ("ref", name), ("seq", [..]),
# ("alt", [..]), ("opt", e), ("star", e), ("plus", e), ("rep", e, lo, hi),
# ("special",), ("eps",), ("sub", a, b) and ("and", a, b) (KEST only).

LETTERS = "abexy()"
CLASSES = [("a-c", False), ("be", False), ("a", True), ("x-z", False), (r"\x00-\xff", True), ("0-9", False)]
REGEXES = [
    "a+", "[a-c]*a[a-c]{%d}", "(ab|e)*", "a{1,3}", "[^a]b", "x|y", "(a|b)?e", r"[^\x00-\xff]", r"\(+",
    # Stacked quantifiers and forms some dialects refuse: each must be read
    # or refused with an error, never taken as a literal.
    "a++", "a{1,3}+", "a*?", "a)b", "(a", "[a", r"a\bb", "(?=a)a", "a{2,x}", "a{,2}", "(?:ab)+",
]


def rand_lit(rng):
    return "".join(rng.choice(LETTERS) for _ in range(rng.randint(1, 3)))


def rand_regex(rng):
    pattern = rng.choice(REGEXES)
    if "%d" in pattern:
        pattern %= rng.randint(0, 6)
    if rng.random() < 0.3:
        pattern = rng.choice(["(%s)*", "(%s)?", "%s%s", "(%s)|e", "((%s)*)*"]).replace("%s", pattern)
    return pattern


def rand_expr(rng, names, depth, kest):
    leaf = depth <= 0 or rng.random() < 0.3
    if leaf:
        pick = rng.random()
        if pick < 0.45:
            return ("lit", rand_lit(rng))
        if pick < 0.6:
            body, negated = rng.choice(CLASSES)
            return ("class", body, negated)
        if pick < 0.8 and names:
            return ("ref", rng.choice(names))
        if pick < 0.88:
            return ("special",)
        if pick < 0.94:
            return ("eps",)
        return ("lit", rand_lit(rng))
    kinds = ["seq", "alt", "opt", "star", "plus", "rep"] + (["sub", "and"] if kest else [])
    kind = rng.choice(kinds)
    sub = lambda: rand_expr(rng, names, depth - 1, kest)  # noqa: E731
    if kind in ("seq", "alt"):
        return (kind, [sub() for _ in range(rng.randint(2, 3))])
    if kind == "rep":
        lo = rng.randint(0, 2)
        return ("rep", sub(), lo, lo + rng.randint(0, 2))
    if kind in ("sub", "and"):
        return (kind, sub(), sub())
    return (kind, sub())


# Shapes that earlier hostile runs broke, written once as expressions: an
# optional alternation with a repeated branch, nested stars, a subtraction
# inside a sequence, the ambiguous nullable grammar, an empty class.
def family_rules(rng, kest):
    b, e = rng.choice([("b", "e"), ("x", "y"), ("a", "b")])
    star = rng.choice(["star", "plus"])
    depth = rng.randint(1, 5)
    nested = ("lit", "x")
    for _ in range(depth):
        nested = ("star", nested)
    families = [
        {"s": ("opt", ("alt", [("lit", b), (star, ("lit", e))]))},
        {"s": ("seq", [("lit", "a"), ("alt", [("lit", b), (star, ("lit", e))])])},
        {"s": nested},
        {"s": ("alt", [("seq", [("ref", "s"), ("ref", "s")]), ("seq", [("lit", "("), ("ref", "s"), ("lit", ")")]),
                       ("eps",)])},
        {"s": ("seq", [("lit", "y"), ("class", "", False)])},
        {"s": ("seq", [("regex_term", rand_regex(rng)), ("lit", "!")])},
    ]
    if kest:
        families += [
            {"s": ("seq", [("sub", ("lit", "x"), ("lit", "y")), ("lit", "z")])},
            {"s": ("seq", [("sub", ("lit", "y"), ("lit", "x")), ("lit", "xy")])},
            {"s": ("sub", ("and", ("lit", "a"), ("class", "a-z", False)), ("lit", "q"))},
        ]
    return rng.choice(families)


def rand_rules(rng, kest):
    if rng.random() < 0.25:
        return family_rules(rng, kest)
    names = ["s"] + [f"r{i}" for i in range(rng.randint(0, 3))]
    return {name: rand_expr(rng, names, rng.randint(1, 4), kest) for name in names}


# ----- rendering -----

def quote(text, mark='"'):
    return mark + text.replace("\\", "\\\\").replace(mark, "\\" + mark) + mark


class Renderer:
    """Writes rules in one reader's syntax. Regex terminals become rules of
    their own (Lark: an upper-case terminal, KEST: a `t` rule, EBNF: inline)."""

    def __init__(self, kind):
        self.kind = kind
        self.terminals = {}

    def terminal(self, pattern):
        name = self.terminals.setdefault(pattern, f"T{len(self.terminals)}")
        return name if self.kind == "lark" else name.lower()

    def expr(self, e):
        k = e[0]
        if k == "lit":
            return quote(e[1], "'" if self.kind != "lark" else '"')
        if k == "class":
            cls = "[" + ("^" if e[2] else "") + e[1] + "]"
            if self.kind == "lark":
                return self.terminal(cls) if e[1] else "/[]/"
            return cls
        if k == "regex_term":
            if self.kind == "ebnf":
                # EBNF has no regex literal: the pattern's class or a literal.
                return "[^\\x00-\\xff]" if "^\\x00" in e[1] else quote(e[1].strip("()|*+?"), "'")
            return self.terminal(e[1])
        if k == "ref":
            return e[1]
        if k == "special":
            return "@token(%d)" % SPECIAL_ID
        if k == "eps":
            return {"lark": '""', "ebnf": "''", "kest": "eps"}[self.kind]
        if k == "seq":
            return "(" + " ".join(self.expr(x) for x in e[1]) + ")"
        if k == "alt":
            return "(" + " | ".join(self.expr(x) for x in e[1]) + ")"
        if k in ("opt", "star", "plus"):
            return "(" + self.expr(e[1]) + ")" + {"opt": "?", "star": "*", "plus": "+"}[k]
        if k == "rep":
            inner = "(" + self.expr(e[1]) + ")"
            if self.kind == "lark":
                return f"{inner} ~ {e[2]}..{e[3]}"
            if self.kind == "kest":
                return f"{inner}{{{e[2]},{e[3]}}}"
            return " ".join([inner] * e[2] + [inner + "?"] * (e[3] - e[2])) or "''"
        if k in ("sub", "and"):
            return "(" + self.expr(e[1]) + (" - " if k == "sub" else " & ") + self.expr(e[2]) + ")"
        raise ValueError(k)


def render(kind, rules, legacy_kest=False):
    r = Renderer(kind)
    bodies = {name: r.expr(body) for name, body in rules.items()}
    lines = []
    if kind == "lark":
        lines.append("start: s")
        lines += [f"{name}: {body}" for name, body in bodies.items()]
        lines += [f"{name}: /{pattern}/" for pattern, name in r.terminals.items()]
    elif kind == "ebnf":
        lines += [f"{name} ::= {body}" for name, body in bodies.items()]
    else:
        eq = "::=" if legacy_kest else "="
        if not legacy_kest:
            lines.append("kest 1;")
        lines.append("start s;")
        lines += [f"nt {name} {eq} {body};" for name, body in bodies.items()]
        lines += [f"t {name.lower()} {eq} /{pattern}/;" for pattern, name in r.terminals.items()]
    return "\n".join(lines) + "\n"


def mutate_text(rng, text):
    """A few byte-level edits: most give a reading error, which is fine; the
    rest are odd grammars no generator writes."""
    data = list(text)
    pool = list("()[]|*+?~.'\"/\\{}-&^ :;=abe0129@x")
    for _ in range(rng.randint(1, 3)):
        op = rng.random()
        at = rng.randrange(len(data) + 1)
        if op < 0.4:
            data.insert(at, rng.choice(pool))
        elif op < 0.7 and data:
            del data[min(at, len(data) - 1)]
        elif data:
            i = min(at, len(data) - 1)
            j = rng.randrange(len(data))
            data[i], data[j] = data[j], data[i]
    return "".join(data)


def grammar_input(kind, rng):
    kest = kind == "kest"
    legacy = kest and rng.random() < 0.3
    rules = rand_rules(rng, kest)
    if kind == "kest" and not legacy:
        # Versioned KEST has no numeric token syntax.
        rules = {n: strip_special(b) for n, b in rules.items()}
    text = render(kind, rules, legacy)
    if rng.random() < 0.3:
        text = mutate_text(rng, text)
    return text


def strip_special(e):
    if e[0] == "special":
        return ("lit", "z")
    if e[0] in ("seq", "alt"):
        return (e[0], [strip_special(x) for x in e[1]])
    if e[0] in ("opt", "star", "plus"):
        return (e[0], strip_special(e[1]))
    if e[0] == "rep":
        return ("rep", strip_special(e[1]), e[2], e[3])
    if e[0] in ("sub", "and"):
        return (e[0], strip_special(e[1]), strip_special(e[2]))
    return e


# ----- JSON Schema -----

NUMBERS = [0, 1, 2, 5, 7, 9, 10, -3, 0.5, 2.5, 1e9, 1e18, 4294967296, -1e18]
COUNTS = [0, 1, 2, 3]
HUGE_COUNTS = [2**32, 2**63]
PATTERNS = ["^a+$", "^[a-c]*$", "b", "^(ab|e)*$", "^.{2}$", "[^\\x00-\\x7f]"]


def rand_schema(rng, depth, defs):
    if depth <= 0 or rng.random() < 0.2:
        pick = rng.random()
        if pick < 0.15 and defs:
            return {"$ref": "#/$defs/" + rng.choice(defs)}
        if pick < 0.3:
            return {"enum": rng.sample([0, 9, "a", None, True, 1.5, [], {}], rng.randint(0, 3))}
        if pick < 0.4:
            return {"const": rng.choice([5, "x", None, False])}
        return {"type": rng.choice(["null", "boolean", "integer", "number", "string"])}
    kind = rng.choice(["integer", "number", "string", "array", "object", "anyOf", "oneOf", "allOf", "enum+"])
    s = {}
    if kind in ("integer", "number"):
        s["type"] = kind
        for key in ("minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum", "multipleOf"):
            if rng.random() < 0.3:
                value = rng.choice(NUMBERS)
                s[key] = abs(value) or 1 if key == "multipleOf" else value
    elif kind == "string":
        s["type"] = "string"
        if rng.random() < 0.4:
            s["minLength"] = rng.choice(COUNTS)
        if rng.random() < 0.4:
            s["maxLength"] = rng.choice(COUNTS)
        if rng.random() < 0.3:
            s["pattern"] = rng.choice(PATTERNS)
    elif kind == "array":
        s["type"] = "array"
        if rng.random() < 0.7:
            s["items"] = rand_schema(rng, depth - 1, defs)
        for key in ("minItems", "maxItems"):
            if rng.random() < 0.4:
                s[key] = rng.choice(COUNTS)
    elif kind == "object":
        s["type"] = "object"
        props = {name: rand_schema(rng, depth - 1, defs) for name in rng.sample("abcd", rng.randint(0, 3))}
        if props:
            s["properties"] = props
            if rng.random() < 0.6:
                s["required"] = rng.sample(sorted(props), rng.randint(1, len(props)))
        if rng.random() < 0.4:
            s["additionalProperties"] = rng.choice([False, True, {"type": "integer"}])
        for key in ("minProperties", "maxProperties"):
            if rng.random() < 0.25:
                s[key] = rng.choice(COUNTS + (HUGE_COUNTS if rng.random() < 0.2 else []))
    elif kind == "enum+":
        s = {"type": rng.choice(["integer", "number", "string"]), "enum": rng.sample([0, 9, 3, "a", 2.5], 2)}
        if rng.random() < 0.5:
            s["multipleOf"] = rng.choice([1e18, 3, 0.5])
    else:
        s[kind] = [rand_schema(rng, depth - 1, defs) for _ in range(rng.randint(1, 3))]
    return s


# Schemas of the families earlier hostile runs broke.
def schema_family(rng):
    families = [
        {"multipleOf": 1e18, "enum": [0, 9]},
        {"anyOf": [{"type": "number", "maximum": 4294967296, "multipleOf": 1e9}, {"type": "null"}]},
        {"anyOf": [{"type": "integer", "minimum": 10, "multipleOf": 7}, {"const": 5}]},
        {"anyOf": [{"type": "integer", "minimum": 0}, {"type": "null"}]},
        {"anyOf": [{"type": "number", "exclusiveMaximum": 3}, {"type": "boolean"}]},
        {"type": "object", "properties": {"a": rng.choice([
            {"type": "array", "minItems": 1, "maxItems": 0}, {"enum": []},
            {"type": "integer", "minimum": 5, "maximum": 2}, {"type": "string", "enum": [1, 2]}])},
         "required": ["a"]},
        {"minProperties": rng.choice(HUGE_COUNTS)},
        {"$defs": {f"d{i}": {"$ref": f"#/$defs/d{i + 1}"} for i in range(20)} | {"d20": {"type": "integer"}},
         "$ref": "#/$defs/d0"},
    ]
    return rng.choice(families)


def schema_input(rng):
    if rng.random() < 0.25:
        schema = schema_family(rng)
    else:
        defs = ["d0", "d1"] if rng.random() < 0.3 else []
        schema = rand_schema(rng, rng.randint(1, 3), defs)
        if defs:
            schema = {"$defs": {d: rand_schema(rng, 1, defs) for d in defs}} | schema
    text = json.dumps(schema)
    if rng.random() < 0.15:
        text = mutate_text(rng, text)
    return text


def make_input(target, rng):
    return schema_input(rng) if target == "json_schema" else grammar_input(target, rng)


# ----- the check -----

STEPS = 4
UNSET_SAMPLE = 8


def case_rng(seed, target, index):
    return random.Random(f"{seed}:{target}:{index}")


def from_source(target, text):
    from kestrix import Grammar

    return {"lark": Grammar.from_lark, "ebnf": Grammar.from_ebnf, "kest": Grammar.from_kest,
            "json_schema": Grammar.from_json_schema}[target](text)


def live(state):
    """Committed and able to go on: accepting, or some token (not the end
    token) allowed next."""
    if state.is_accepting():
        return True
    m = state.mask()
    return bool(m[:END_ID].any()) or bool(m[END_ID + 1:].any())


def check_state(state, ids, prefix, rng):
    """The mismatches between the mask and commits on clones at one state:
    every allowed token, and a sample of UNSET_SAMPLE refused ones (a clone
    costs far more than a commit, so not all of them at every step)."""
    m = state.mask()
    faults = []
    if bool(m[END_ID]) != state.is_accepting():
        faults.append(f"after {prefix}: end bit {bool(m[END_ID])} but is_accepting {state.is_accepting()}")
    unset = [t for t in ids if not m[t]]
    checked = [t for t in ids if m[t]] + rng.sample(unset, min(UNSET_SAMPLE, len(unset)))
    for t in checked:
        clone = state.clone()
        try:
            clone.commit_token(t)
            ok = live(clone)
            why = "commit succeeds but the state is dead" if not ok else "commit succeeds and the state is live"
        except ValueError as error:
            ok = False
            why = f"commit refused ({str(error)[:80]})"
        if bool(m[t]) != ok:
            faults.append(f"after {prefix}: token {t} ({vocab_table_cache.get(t, b'<special>')!r}) bit {bool(m[t])} but {why}")
    return faults


vocab_table_cache = vocab_table()


def run_case(target, seed, index, vocab):
    from kestrix import Optimization, PanicException

    rng = case_rng(seed, target, index)
    text = make_input(target, rng)
    result = {"i": index, "input": text}
    try:
        constraint = from_source(target, text).compile(
            vocab, end_tokens=[END_ID], optimization=Optimization.FAST_BUILD)
    except ValueError as error:
        return result | {"status": "refused", "detail": str(error)[:200]}
    except PanicException as error:
        return result | {"status": "fail", "detail": f"compile panicked: {error}"}
    except Exception as error:  # noqa: BLE001 - any other exception is a fault
        return result | {"status": "fail", "detail": f"compile raised {type(error).__name__}: {error}"}
    ids = sorted(vocab_table_cache) + [SPECIAL_ID]
    state = constraint.start()
    prefix = []
    try:
        for _ in range(STEPS):
            faults = check_state(state, ids, prefix, rng)
            if faults:
                return result | {"status": "fail", "detail": "; ".join(faults[:4])}
            m = state.mask()
            allowed = [t for t in ids if m[t]]
            if not allowed:
                break
            # Long tokens now and then, so that a few steps reach deep.
            if rng.random() < 0.3:
                token = max(allowed, key=lambda t: len(vocab_table_cache.get(t, b"")))
            else:
                token = rng.choice(allowed)
            state.commit_token(token)
            prefix.append(token)
    except PanicException as error:
        return result | {"status": "fail", "detail": f"panic after {prefix}: {error}"}
    except Exception as error:  # noqa: BLE001
        return result | {"status": "fail", "detail": f"after {prefix}: {type(error).__name__}: {error}"}
    return result | {"status": "ok"}


def main(argv):
    from kestrix import Vocab

    target, seed, first, count = argv[0], int(argv[1]), int(argv[2]), int(argv[3])
    vocab = Vocab.from_id_to_bytes(vocab_table())
    for index in range(first, first + count):
        print(json.dumps({"begin": index}), flush=True)
        print(json.dumps(run_case(target, seed, index, vocab)), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
