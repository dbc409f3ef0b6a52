"""outlines-core: a regular expression (it takes no grammars), index built
over the vocabulary."""

from importlib.metadata import version

import numpy as np
import outlines_core
import outlines_core.json_schema

import common


class Engine:
    name = "outlines-core"
    grammar_format = "regex"
    schema_entry = ("json_schema.build_regex_from_schema(text, whitespace_pattern=\" ?\"), then an Index of that "
                    "regular expression over the vocabulary")
    # The regex puts this pattern around every separator and bracket; a
    # single optional space admits the layout ", " and ": " of the instances.
    SCHEMA_WHITESPACE = " ?"

    def __init__(self, id_to_bytes):
        self.vocabulary = outlines_core.Vocabulary(common.END_TOKEN, {b: [tid] for tid, b in id_to_bytes.items()})

    def version(self):
        return version("outlines-core")

    def compile_grammar(self, text):
        return outlines_core.Index(text.rstrip("\n"), self.vocabulary)

    def compile_schema(self, text):
        regex = outlines_core.json_schema.build_regex_from_schema(text, self.SCHEMA_WHITESPACE)
        return outlines_core.Index(regex, self.vocabulary)

    def matcher(self, compiled):
        return Matcher(compiled)


class Matcher:
    def __init__(self, index):
        self.guide = outlines_core.Guide(index)
        self.mask = np.zeros((common.VOCAB_SIZE + 31) // 32, dtype=np.int32)

    def fill(self):
        self.guide.write_mask_into(self.mask.ctypes.data, self.mask.size, 4)

    def allowed(self, token):
        return common.bit_set(self.mask, token)

    def allowed_count(self):
        return common.popcount(self.mask)

    def commit(self, token):
        try:
            self.guide.advance(token, return_tokens=False)
        except Exception as e:  # the guide raises on a token its state refuses
            return f"{type(e).__name__}: {e}"
        return None
