"""kestrix: make a language model's output follow a formal language.

The names come from the native module ``_kestrix``; this package re-exports
them so that users write ``import kestrix``.
"""

from kestrix import _kestrix
from kestrix._kestrix import *  # noqa: F401,F403

# Raised when the native core stops on an internal failure; a BaseException,
# so `except Exception` does not swallow it.
PanicException = _kestrix.PanicException

__version__ = _kestrix.__version__
__all__ = list(_kestrix.__all__)
