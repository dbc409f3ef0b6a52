"""kestrix, dynamic engine (Optimization.FAST_BUILD), from the project's .venv."""

import kestrix
import numpy as np

import common


class Engine:
    name = "kestrix"
    grammar_format = "Lark"
    schema_entry = "Grammar.from_json_schema(text).compile(vocab, optimization=Optimization.FAST_BUILD)"

    def __init__(self, id_to_bytes):
        # The end token is not a byte token: it is only named as the end.
        self.vocab = kestrix.Vocab.from_id_to_bytes(id_to_bytes)
        # kestrix derives the vocabulary's grammar-independent data (its token
        # trie and byte maps) on the first compile and keeps it in the Vocab;
        # the peers build theirs when their tokenizer object is made. One
        # compile of a one-rule grammar here puts that work in the set-up for
        # kestrix too, so the timed compiles all start from a ready vocabulary.
        kestrix.Grammar.from_lark('start: "a"').compile(
            self.vocab, end_tokens=[common.END_TOKEN], optimization=kestrix.Optimization.FAST_BUILD
        )

    def version(self):
        return kestrix.__version__

    def compile_grammar(self, text):
        return kestrix.Grammar.from_lark(text).compile(
            self.vocab, end_tokens=[common.END_TOKEN], optimization=kestrix.Optimization.FAST_BUILD
        )

    def compile_schema(self, text):
        return kestrix.Grammar.from_json_schema(text).compile(
            self.vocab, end_tokens=[common.END_TOKEN], optimization=kestrix.Optimization.FAST_BUILD
        )

    def matcher(self, compiled):
        return Matcher(compiled)


class Matcher:
    def __init__(self, constraint):
        self.state = constraint.start()
        self.words = np.zeros(constraint.mask_len(), dtype=np.int32)

    def fill(self):
        self.state.fill_mask(self.words)

    def allowed(self, token):
        return common.bit_set(self.words, token)

    def allowed_count(self):
        return common.popcount(self.words)

    def commit(self, token):
        try:
            self.state.commit_token(token)
        except ValueError as e:
            return str(e)
        return None
