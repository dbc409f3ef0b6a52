"""The cl100k encoding built from the shared vocabulary file, without the
network: tiktoken's loader reads a local path directly."""

import tiktoken
import tiktoken.load

import common

# cl100k's pre-tokenizer pattern (split before BPE).
CL100K_PATTERN = (
    r"""'(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s"""
)


def cl100k() -> "tiktoken.Encoding":
    ranks = tiktoken.load.load_tiktoken_bpe(str(common.vocab_path()))
    return tiktoken.Encoding(
        name="cl100k_base_local",
        pat_str=CL100K_PATTERN,
        mergeable_ranks=ranks,
        special_tokens={common.END_TOKEN_TEXT: common.END_TOKEN},
    )
