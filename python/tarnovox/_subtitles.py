"""SRT and WebVTT files of final results, laid out and escaped as
tarnovox-stream writes them, cue by cue as the results come, so that an
interrupted run still leaves a usable file."""

from __future__ import annotations

import re
import sys
from dataclasses import dataclass

LINE_CHARS = 42  # the longest line, in characters
CUE_LINES = 2
SPACE, NEW_LINE, NEW_CUE = 0, 1, 2  # what comes before a word
_BLANKS = " \t\n\r"
_BLANK_RUN = re.compile("[ \t\n\r]+")
# In WebVTT, & and < open entities and tags, and > cannot stand alone. A
# line break inside a word would end the cue early.
_VTT_TEXT = str.maketrans({"&": "&amp;", "<": "&lt;", ">": "&gt;", "\n": " ", "\r": " "})
_SRT_TEXT = str.maketrans({"\n": " ", "\r": " "})


def cue_time(ms: int, mark: str) -> str:
    """HH:MM:SS,mmm (SRT, mark ",") or HH:MM:SS.mmm (WebVTT, mark ".");
    negative times count as 0."""
    ms = max(0, int(ms))
    return f"{ms // 3600000:02d}:{ms // 60000 % 60:02d}:{ms // 1000 % 60:02d}{mark}{ms % 1000:03d}"


def breaks(chars: list[int]) -> list[int]:
    """The layout of words of chars[i] characters: what comes before each
    (SPACE for the first). Lines are filled word by word up to LINE_CHARS
    (a longer word has a line of its own), CUE_LINES to a cue."""
    out, line, lines = [], 0, 1
    for i, n in enumerate(chars):
        if i == 0:
            out.append(SPACE)
            line = n
        elif line + 1 + n <= LINE_CHARS:
            out.append(SPACE)
            line += 1 + n
        elif lines < CUE_LINES:
            out.append(NEW_LINE)
            lines += 1
            line = n
        else:
            out.append(NEW_CUE)
            lines = 1
            line = n
    return out


@dataclass(frozen=True)
class _Piece:
    """One word as a cue shows it, and the time it is spoken from (None
    when not known)."""

    text: str
    t0_ms: int | None


def _pieces(text: str, words) -> list[_Piece]:
    """The shown words of a result: its timed words when there are any,
    else its text split at blanks."""
    timed = [_Piece(w.text.strip(_BLANKS), int(w.t0_ms)) for w in words]
    timed = [p for p in timed if p.text]
    if timed:
        return timed
    return [_Piece(word, None) for word in _BLANK_RUN.split(text) if word]


def _truncated(a: int, b: int) -> int:
    """a / b rounded towards 0, as C divides."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


class SubtitleFile:
    """``SubtitleFile(path, kind)``: kind "srt" or "vtt"; path "-" is
    standard output, which is flushed and left open at close. Raises
    OSError when the file cannot be created."""

    def __init__(self, path: str, kind: str):
        if kind not in ("srt", "vtt"):
            raise ValueError(f"kind must be 'srt' or 'vtt', not {kind!r}")
        self.path = path
        self.kind = kind
        self.cues = 0
        self._to_stdout = path == "-"
        self._file = sys.stdout if self._to_stdout else open(path, "w", encoding="utf-8")
        if kind == "vtt":
            self._file.write("WEBVTT\n\n")
        self._file.flush()

    def add(self, t0_ms: int, t1_ms: int, text: str, words=()) -> None:
        """Appends the cues of one result; one without a shown word makes
        none. The words are laid out in lines of at most LINE_CHARS
        characters, CUE_LINES lines a cue; a longer result takes several
        cues that share its time by their characters, or, with ``words``
        (objects with ``text`` and ``t0_ms``, joined by single spaces the
        text), start at their first words' times. In WebVTT a timestamp tag
        goes before each timed word that starts after its cue's start and
        the tag before it and before the cue's end; SRT shows the text."""
        pieces = _pieces(text, words)
        if not pieces:
            return
        timed = pieces[0].t0_ms is not None
        chars = [len(p.text) for p in pieces]
        layout = breaks(chars)
        chars_all = sum(chars) + len(chars) - 1
        start, first, before = t0_ms, 0, 0
        for i in range(1, len(pieces) + 1):
            if i < len(pieces) and layout[i] != NEW_CUE:
                continue
            if i == len(pieces):
                end = t1_ms
            else:
                before += sum(chars[first:i]) + (i - first)
                end = pieces[i].t0_ms if timed else (
                    t0_ms + _truncated((t1_ms - t0_ms) * before, max(chars_all, 1)))
                end = min(max(end, start), t1_ms)
            self._cue(start, end, pieces[first:i], layout[first:i], timed)
            first, start = i, end
        self._file.flush()

    def _cue(self, start: int, end: int, pieces, layout, timed: bool) -> None:
        mark = "," if self.kind == "srt" else "."
        out = [f"{self.cues + 1}\n" if self.kind == "srt" else "",
               f"{cue_time(start, mark)} --> {cue_time(end, mark)}\n"]
        last = start
        for k, piece in enumerate(pieces):
            if k:
                out.append("\n" if layout[k] == NEW_LINE else " ")
            # A tag strictly later than the cue's start and the tag before
            # it, and earlier than the cue's end, as WebVTT asks of them.
            if timed and self.kind == "vtt" and last < piece.t0_ms < end:
                out.append(f"<{cue_time(piece.t0_ms, '.')}>")
                last = piece.t0_ms
            out.append(piece.text.translate(_VTT_TEXT if self.kind == "vtt" else _SRT_TEXT))
        self.cues += 1
        self._file.write("".join(out) + "\n\n")

    def close(self) -> None:
        """Closes the file (standard output is only flushed). Raises
        OSError when a write failed."""
        if self._to_stdout:
            self._file.flush()
        else:
            self._file.close()
