"""xgrammar: EBNF grammar, tokenizer info from the raw token bytes."""

from importlib.metadata import version

import xgrammar as xgr

import common


class Engine:
    name = "xgrammar"
    grammar_format = "EBNF"
    schema_entry = ("GrammarCompiler.compile_json_schema(any_whitespace=False, separators=(\", \", \": \"), "
                    "strict_mode=False); compiler cache off, compile threads at the library's default")

    def __init__(self, id_to_bytes):
        # Ids without bytes (the hole at 100256) are empty, which xgrammar
        # never allows; the end token is a stop token.
        encoded = [b""] * common.VOCAB_SIZE
        for tid, b in id_to_bytes.items():
            encoded[tid] = b
        encoded[common.END_TOKEN] = common.END_TOKEN_TEXT.encode()
        info = xgr.TokenizerInfo(
            encoded, xgr.VocabType.RAW, vocab_size=common.VOCAB_SIZE, stop_token_ids=[common.END_TOKEN]
        )
        # The compiler belongs to the tokenizer; its cache is off so that every
        # timed compile is a real one.
        self.compiler = xgr.GrammarCompiler(info, cache_enabled=False)

    def version(self):
        return version("xgrammar")

    def compile_grammar(self, text):
        return self.compiler.compile_grammar(text)

    def compile_schema(self, text):
        # strict_mode off: an object or array without additionalProperties or
        # items keeps the open content JSON Schema gives it, as in the other
        # engines, instead of being closed.
        return self.compiler.compile_json_schema(
            text, any_whitespace=False, separators=(", ", ": "), strict_mode=False
        )

    def matcher(self, compiled):
        return Matcher(compiled)


class Matcher:
    def __init__(self, compiled):
        self.m = xgr.GrammarMatcher(compiled)
        self.mask = xgr.allocate_token_bitmask(1, common.VOCAB_SIZE)
        self.view = self.mask.numpy()[0]

    def fill(self):
        self.m.fill_next_token_bitmask(self.mask)

    def allowed(self, token):
        return common.bit_set(self.view, token)

    def allowed_count(self):
        return common.popcount(self.view)

    def commit(self, token):
        return None if self.m.accept_token(token) else "token refused"
