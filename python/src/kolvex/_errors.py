"""The package's exceptions (kept apart so that the extension can raise them)."""

from typing import Optional


class Error(Exception):
    """A call of the library failed for a reason of its own."""


class PngDecodeError(Error):
    """The input is not a PNG file the optimizer can read.

    ``code`` is the PNG codec's error number, as the ``kolvexpng`` program
    reports it ("Decoding error 57: ..."), or None when the library did not
    say.
    """

    def __init__(self, message: str, code: Optional[int] = None) -> None:
        super().__init__(message)
        self.code = code

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


class PngUnsupportedError(Error):
    """The PNG is of a kind the optimizer refuses with these settings
    (``lossy_8bit`` on an animated PNG with a colour key)."""


class VerificationError(Error):
    """The optimized PNG did not show the input's image; nothing was returned."""


class CancelledError(Error):
    """A ``progress`` callable asked for the call to stop."""
