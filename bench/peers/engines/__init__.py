"""One module per engine, each with an Engine class of the same shape.

Engine(id_to_bytes): builds the engine's tokenizer/vocabulary object (outside
every timing, for every engine alike).
Engine.compile_grammar(text) -> compiled: grammar text in, the object that
starts matchers out (the compile proper, or whatever part of it the engine
does before the first mask).
Engine.matcher(compiled) -> Matcher: a fresh decoding state with its mask
buffer.
Matcher.fill(): writes the next-token mask (the timed call per step).
Matcher.allowed(token) / allowed_count(): read the mask written last.
Matcher.commit(token) -> error text or None.

Engine.compile_schema(schema_text) -> compiled: the same for JSON Schema
text, through the engine's own JSON Schema entry point, set to the one
layout the schema instances are written in (see common.SCHEMA_FILES); it
raises when the engine does not take the schema.
Engine.schema_entry: a line on that entry point and its settings, for the
report.
"""

import importlib

MODULES = {
    "kestrix": "engines.kestrix_engine",
    "llguidance": "engines.llguidance_engine",
    "xgrammar": "engines.xgrammar_engine",
    "outlines-core": "engines.outlines_core_engine",
}


def load(name):
    return importlib.import_module(MODULES[name]).Engine
