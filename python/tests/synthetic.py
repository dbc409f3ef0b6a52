"""A small synthetic vocabulary: every single byte, some multi-byte pieces of
the test grammars' sentences, a special token without bytes of its own in any
sentence, and the end token past the last id."""

MULTI_BYTE = [
    b'{"', b'":', b'",', b'"}', b", ", b": ", b"true", b"false", b"null", b"name", b"12", b"-2",
    b"let", b"print", b"if", b"then", b" = ", b" + ", b" * ", b"42", b"x1", b"  ",
]
SPECIAL = b"<|sep|>"
SPECIAL_ID = 300
END_ID = 301


def synthetic_id_to_bytes():
    table = {i: bytes([i]) for i in range(256)}
    for offset, piece in enumerate(MULTI_BYTE):
        table[256 + offset] = piece
    table[SPECIAL_ID] = SPECIAL
    return table
