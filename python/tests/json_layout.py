"""Writing a JSON value in the layout a compiled JSON Schema grammar accepts.

The grammar takes no white space inside braces and brackets, ", " between
members and items and ": " after keys; declared properties come in declaration
order and free members after them. The writer does not guess that key order
from the schema: it probes the constraint depth first, trying each remaining
key (and each of the few equivalent spellings of a number or a string) on a
clone of the state and backtracking when a commit is rejected. A search is
bounded by a number of commits so that an invalid instance whose keys can be
ordered in many ways cannot run away; running out is reported as its own
outcome rather than as a rejection.
"""

import json


class Number(float):
    """A float that remembers how the test file spelled it."""

    text: str


class Integer(int):
    text: str


def _number(cls, text):
    value = cls(text)
    value.text = text
    return value


def load_keeping_number_text(path):
    """json.load, with every number carrying its text from the file (1.0 stays
    "1.0", so the writer can try that spelling first)."""
    with open(path, encoding="utf-8") as handle:
        return json.load(
            handle,
            parse_float=lambda text: _number(Number, text),
            parse_int=lambda text: _number(Integer, text),
        )


class OutOfBudget(Exception):
    pass


def number_spellings(value):
    spellings = [getattr(value, "text", None), json.dumps(value)]
    if isinstance(value, float) and value.is_integer() and abs(value) < 1e16:
        spellings.append(str(int(value)))
    if isinstance(value, int) and abs(value) < 1e16:
        spellings.append(f"{value}.0")
    return _unique(s for s in spellings if s)


def string_spellings(text):
    """The spellings a grammar may prefer: raw UTF-8 or \\u escapes for
    non-ASCII, short escapes or \\u escapes for control characters."""
    spellings = []
    for ensure_ascii in (False, True):
        short = json.dumps(text, ensure_ascii=ensure_ascii)
        spellings.append(short)
        spellings.append(_long_control_escapes(short))
    encoded = []
    for spelling in _unique(spellings):
        try:
            encoded.append(spelling.encode("utf-8"))
        except UnicodeEncodeError:  # a lone surrogate has no raw UTF-8 form
            pass
    return encoded


_SHORT = {"\\n": "\\u000a", "\\r": "\\u000d", "\\t": "\\u0009", "\\b": "\\u0008", "\\f": "\\u000c"}


def _long_control_escapes(spelling):
    out, i = [], 0
    while i < len(spelling):
        pair = spelling[i : i + 2]
        if pair in _SHORT:
            out.append(_SHORT[pair])
            i += 2
        elif pair.startswith("\\"):
            out.append(spelling[i : i + 6] if pair == "\\u" else pair)
            i += 6 if pair == "\\u" else 2
        else:
            out.append(spelling[i])
            i += 1
    return "".join(out)


def _unique(items):
    seen, out = set(), []
    for item in items:
        if item not in seen:
            seen.add(item)
            out.append(item)
    return out


class LayoutWriter:
    """Finds a spelling of a value that the constraint accepts, probing with
    commit_bytes on clones of the state."""

    def __init__(self, budget):
        self.budget = budget
        self.commits = 0

    def find(self, state, value):
        """The bytes of an accepted layout, or None when there is none.
        Raises OutOfBudget when the search runs out of commits first."""
        self.commits = 0
        for end, text in self._value(state, value):
            if end.is_accepting():
                return text
        return None

    def _commit(self, state, data):
        self.commits += 1
        if self.commits > self.budget:
            raise OutOfBudget
        probe = state.clone()
        try:
            probe.commit_bytes(data)
        except ValueError:
            return None
        return probe

    def _literal(self, state, data):
        after = self._commit(state, data)
        if after is not None:
            yield after, data

    def _value(self, state, value):
        if value is None:
            return self._literal(state, b"null")
        if value is True:
            return self._literal(state, b"true")
        if value is False:
            return self._literal(state, b"false")
        if isinstance(value, (int, float)):
            return self._choices(state, [s.encode() for s in number_spellings(value)])
        if isinstance(value, str):
            return self._choices(state, string_spellings(value))
        if isinstance(value, list):
            return self._array(state, value)
        if isinstance(value, dict):
            return self._object(state, value)
        raise TypeError(f"not a JSON value: {value!r}")

    def _choices(self, state, spellings):
        for data in spellings:
            yield from self._literal(state, data)

    def _array(self, state, items):
        opened = self._commit(state, b"[")
        if opened is not None:
            yield from self._items(opened, items, 0, b"[")

    def _items(self, state, items, index, text):
        if index == len(items):
            closed = self._commit(state, b"]")
            if closed is not None:
                yield closed, text + b"]"
            return
        if index:
            state = self._commit(state, b", ")
            if state is None:
                return
            text += b", "
        for after, item in self._value(state, items[index]):
            yield from self._items(after, items, index + 1, text + item)

    def _object(self, state, members):
        opened = self._commit(state, b"{")
        if opened is not None:
            yield from self._members(opened, members, list(members), b"{")

    def _members(self, state, members, remaining, text):
        if not remaining:
            closed = self._commit(state, b"}")
            if closed is not None:
                yield closed, text + b"}"
            return
        if len(remaining) < len(members):
            state = self._commit(state, b", ")
            if state is None:
                return
            text += b", "
        for key in remaining:
            rest = [k for k in remaining if k != key]
            for spelling in string_spellings(key):
                after_key = self._commit(state, spelling + b": ")
                if after_key is None:
                    continue
                for after, value in self._value(after_key, members[key]):
                    yield from self._members(after, members, rest, text + spelling + b": " + value)
