"""Very small gzip, zlib and raw DEFLATE streams, and smaller PNG files.

The engine of the ``kolvex`` and ``kolvexpng`` programs: the same input and
settings give the programs' bytes, on any number of threads. Every call
reads its input buffer in place (bytes, bytearray, memoryview, mmap, array,
a C-contiguous numpy array) and releases the GIL while it works, so threads
of one process compress side by side. A long call can be followed with a
``progress`` callable and is cancelled by a KeyboardInterrupt.

>>> import gzip, kolvex
>>> gzip.decompress(kolvex.compress(b"hello " * 100)) == b"hello " * 100
True
"""

import operator
import re
from typing import Any, Callable, Iterable, Optional, Union

from . import _kolvex
from ._errors import (
    CancelledError,
    Error,
    PngDecodeError,
    PngUnsupportedError,
    VerificationError,
)

__all__ = [
    "CancelledError",
    "Compressor",
    "Error",
    "PngDecodeError",
    "PngUnsupportedError",
    "VerificationError",
    "compress",
    "compressobj",
    "optimize_png",
    "__version__",
]

__version__: str = _kolvex.version()

#: A callable given (done, total) now and then during a call; returning a
#: true value cancels the call (CancelledError), and so does raising, in
#: which case that exception comes out of the call.
Progress = Callable[[int, int], Any]

_FORMATS = {"gzip": 0, "zlib": 1, "deflate": 2}
_INT_MAX = 2**31 - 1
_CHUNK_NAME = re.compile(r"[A-Za-z]{4}\Z")
_FILTER_LETTERS = re.compile(r"[01234mepb]+\Z")


def _format(format: str) -> int:
    if not isinstance(format, str):
        raise TypeError(f"format must be a str, not {type(format).__name__}")
    try:
        return _FORMATS[format]
    except KeyError:
        raise ValueError(f"format must be 'gzip', 'zlib' or 'deflate', not {format!r}") from None


def _int(name: str, value: Any, low: int, high: int = _INT_MAX) -> int:
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None
    if not low <= number <= high:
        raise ValueError(f"{name} must be between {low} and {high}, not {number}")
    return number


def _progress(progress: Optional[Progress]) -> Optional[Progress]:
    if progress is not None and not callable(progress):
        raise TypeError("progress must be callable or None")
    return progress


def _settings(iterations: int, best: bool, threads: int, block_splitting: bool,
              max_blocks: int) -> "_kolvex.CompressSettings":
    return _kolvex.CompressSettings(
        iterations=_int("iterations", iterations, 1),
        best=bool(best),
        threads=_int("threads", threads, 0),
        block_splitting=bool(block_splitting),
        max_blocks=_int("max_blocks", max_blocks, 0),
    )


def compress(data: Any, format: str = "gzip", *, iterations: int = 15, best: bool = False,
             threads: int = 0, block_splitting: bool = True, max_blocks: int = 15,
             progress: Optional[Progress] = None) -> bytes:
    """Compresses a buffer into ``format`` ("gzip", "zlib" or "deflate").

    The bytes are those of ``kolvex -c`` with the same options: ``iterations``
    is ``--i#``, ``best`` is ``--best``, ``threads`` is ``--threads`` (0: every
    core this process may use; the bytes are the same for any value);
    ``block_splitting`` and ``max_blocks`` (0: no limit) shape the blocks.
    """
    return _kolvex.compress(data, _format(format),
                            _settings(iterations, best, threads, block_splitting, max_blocks),
                            _progress(progress))


class Compressor:
    """Settings and worker threads kept for many calls.

    ``Compressor(iterations=..., best=..., threads=..., block_splitting=...,
    max_blocks=...)`` takes the settings of :func:`compress`. One object
    serves one thread at a time; use one per thread for work side by side.
    """

    def __init__(self, *, iterations: int = 15, best: bool = False, threads: int = 0,
                 block_splitting: bool = True, max_blocks: int = 15) -> None:
        self._impl = _kolvex.Compressor(
            _settings(iterations, best, threads, block_splitting, max_blocks))

    def compress(self, data: Any, format: str = "gzip", *,
                 progress: Optional[Progress] = None) -> bytes:
        """Compresses a buffer as :func:`compress` does with these settings."""
        return self._impl.compress(data, _format(format), _progress(progress))


class _CompressObj:
    """Input given in pieces, compressed as one stream (see :func:`compressobj`)."""

    def __init__(self, format: str, settings: "_kolvex.CompressSettings",
                 progress: Optional[Progress]) -> None:
        self._stream = _kolvex.Stream(settings, _format(format), progress)

    def compress(self, data: Any) -> bytes:
        """Takes the next piece of input; returns the output completed so far."""
        return self._stream.write(data)

    def flush(self) -> bytes:
        """Ends the stream and returns the rest of the output.

        Afterwards the object takes no more input; a second flush returns b"".
        """
        return self._stream.finish()


def compressobj(format: str = "gzip", *, iterations: int = 15, best: bool = False,
                threads: int = 0, block_splitting: bool = True, max_blocks: int = 15,
                progress: Optional[Progress] = None) -> _CompressObj:
    """A streaming compressor, like ``zlib.compressobj``.

    ``.compress(chunk)`` takes the input piece by piece and ``.flush()`` ends
    it; the joined outputs are the bytes of :func:`compress` on the joined
    input, however the input was cut. Memory stays at about one part of the
    engine (1,000,000 bytes) plus the window, whatever the input's length.
    """
    return _CompressObj(format, _settings(iterations, best, threads, block_splitting, max_blocks),
                        _progress(progress))


def _keepchunks(keepchunks: Union[str, Iterable[str]]) -> str:
    names = keepchunks.split(",") if isinstance(keepchunks, str) else list(keepchunks)
    if names == [""]:
        names = []
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"keepchunks names must be str, not {type(name).__name__}")
        if not _CHUNK_NAME.match(name):
            raise ValueError(f"keepchunks names are four letters, not {name!r}")
    return ",".join(names)


def optimize_png(data: Any, *, quick: bool = False, best: bool = False,
                 keepchunks: Union[str, Iterable[str]] = (), keepcolor: bool = False,
                 lossy_transparent: bool = False, lossy_8bit: bool = False,
                 filters: Optional[str] = None, threads: int = 0,
                 max_memory: Optional[int] = None,
                 progress: Optional[Progress] = None) -> bytes:
    """Rewrites a PNG file held in a buffer smaller; returns the new file.

    The bytes are those ``kolvexpng`` writes with the same options: the
    input itself when the result would be larger. ``quick`` is ``-q``,
    ``best`` ``--best``, ``keepchunks`` the chunk names to keep (e.g.
    ``("tEXt", "gAMA")``), ``keepcolor`` keeps the chunks that change how the
    image is shown (gAMA, iCCP, sRGB, eXIf, ...) as ``--keepcolor`` does,
    ``lossy_transparent`` and ``lossy_8bit`` the two lossy options,
    ``filters`` the strategy letters of ``--filters`` (None: the likely
    best one), ``max_memory`` the limit in MiB above which an image is
    refused from its header (None: half the physical memory, 0: none).
    ``progress`` is told how many of the image's encodes are done.

    Raises PngDecodeError (with the codec's ``code``, and the program's
    message) for a file that does not decode (a malformed animation too),
    MemoryError for an image beyond ``max_memory``, PngUnsupportedError for
    ``lossy_8bit`` on an animated PNG with a colour key and
    VerificationError when the result would not show the same image.
    """
    if filters is None:
        filters = ""
    elif not isinstance(filters, str):
        raise TypeError(f"filters must be a str or None, not {type(filters).__name__}")
    elif not _FILTER_LETTERS.match(filters):
        raise ValueError(f"filters are letters among 0 1 2 3 4 m e p b, not {filters!r}")
    limit = -1 if max_memory is None else _int("max_memory", max_memory, 0, 2**63 - 1)
    return _kolvex.optimize_png(
        data, quick=bool(quick), best=bool(best), keepchunks=_keepchunks(keepchunks),
        keepcolor=bool(keepcolor), lossy_transparent=bool(lossy_transparent),
        lossy_8bit=bool(lossy_8bit), filters=filters, threads=_int("threads", threads, 0),
        max_memory=limit, progress=_progress(progress))
