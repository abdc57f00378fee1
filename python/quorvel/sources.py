"""Sources into buffers: paths, directories, glob patterns, streams and bytes
become parts of files (whole messages, named and numbered as in their files),
by one road.

A file is read piece by piece, never whole, so only the part being decoded
needs memory; it is cut between messages into parts of about a fixed size, and
parts of consecutive files are grouped into batches that one engine call
decodes. Whatever is decoded from a part reads as if the whole file had been.
"""

from __future__ import annotations

import glob
import io
import os
import re
import stat
import sys
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any, NamedTuple, Union

import numpy as np

from quorvel import _engine

Source = Union[bytes, bytearray, memoryview, "np.ndarray", str, "os.PathLike[str]", io.BufferedIOBase, Iterable[Any]]

#: Octets of BUFR one batch holds at most (at least one message each).
BATCH_BYTES = 1 << 18
#: Values one batch aims at. Compressed satellite data holds six or seven values
#: per octet, SYNOP reports about one, and memory goes with values (the engine's
#: columns take some 40 octets per value, a table of them about as much again):
#: a batch is sized by the density of the batch before it.
BATCH_VALUES = 1 << 20
#: Files are cut into parts of about this many octets, so that a batch can stop
#: near its budget rather than a whole budget past it.
PART_BYTES = 1 << 16

STDIN = "-"


class FilePart(NamedTuple):
    """Whole messages cut from a larger source, named and numbered as in that source.

    ``data`` starts at a message's marker (``offset`` in the file) and ends after
    a message; ``first_message`` is the number of its first message in the file.
    """

    name: str
    data: Any
    offset: int = 0
    first_message: int = 1


class Message(NamedTuple):
    """One message found in a source by :func:`iter_messages`."""

    source: str   #: file name, or "<bytes>" / "<stream>"
    offset: int   #: of the "BUFR" marker in the source
    length: int   #: declared total length
    edition: int
    data: bytes   #: the message's octets (empty when its frame is bad)
    error: str | None  #: why the frame cannot be a message, or None


# --- paths into files ------------------------------------------------------------

def _is_pattern(text: str) -> bool:
    return any(c in text for c in "*?[")


def files_of(path: str) -> list[str]:
    """The files a path stands for: a directory's files (recursively, sorted),
    a glob pattern's matches (sorted), or the path itself. A directory or pattern
    that gives no file raises FileNotFoundError: a typo must not read as no data."""
    if os.path.isdir(path):
        # Sorted as paths are (part by part), not as strings: "a/x" comes before "a-b/x".
        found = sorted(_files_under(path), key=lambda name: os.path.normcase(name).split(os.sep))
    elif isinstance(path, str) and _is_pattern(path) and not os.path.exists(path):
        found = [name for name in sorted(glob.glob(path, recursive=True)) if os.path.isfile(name)]
    else:
        return [path]
    if not found:
        raise FileNotFoundError(f"no file matches {path}")
    return found


def _files_under(directory: str) -> list[str]:
    """The files in a directory and its subdirectories, as os.walk finds them (links to
    directories are not followed; directories that cannot be read are passed over).
    The directory entries say which are files, so no file is looked at one by one."""
    found = []
    pending = [directory]
    while pending:
        try:
            with os.scandir(pending.pop()) as entries:
                for entry in entries:
                    try:
                        is_dir = entry.is_dir()
                        if is_dir and not entry.is_symlink():
                            pending.append(entry.path)
                        elif not is_dir and entry.is_file():
                            found.append(entry.path)
                    except OSError:
                        continue
        except OSError:
            continue
    return found


@dataclass
class Input:
    """One file to read: ``name`` as shown (the path, or ``<stdin>``), its size when known."""

    name: str
    path: str | None  # None: standard input
    size: int | None


def list_inputs(sources: Sequence[str]) -> list[Input]:
    """The files that sources stand for: ``-`` is standard input; directories and
    glob patterns give their files in sorted order."""
    inputs = []
    for source in sources:
        if source == STDIN:
            inputs.append(Input("<stdin>", None, None))
            continue
        for name in files_of(source):
            try:
                size = os.path.getsize(name)
            except OSError:
                size = None
            inputs.append(Input(name, name, size))
    return inputs


# --- files read piece by piece ---------------------------------------------------
#
# A file is read, not mapped: a mapped file that another process truncates kills
# the reader with SIGBUS at the first page past the new end, and the pages of a
# mapping stay resident as the reading moves on. Read piece by piece, a file
# holds only the parts not yet decoded, whatever its size, and one that shrinks
# is seen to end early.

#: Octets asked of a file at a time: the parts are cut from this much.
READ_BYTES = 1 << 20
#: Octets of a file held at once while no part can be cut off (bad frames whose
#: declared lengths reach over the next markers); past it, a part may end inside
#: bad frames. A message is at most 2^24 - 1 octets long.
HELD_BYTES = 1 << 25
#: A pipe or device (whose size is not stated) is given up after this many octets
#: without a message: it may never end.
UNSIZED_BYTES = 1 << 28

NO_MESSAGE = "no BUFR message found"
CHANGED = "file changed while it was read"
ENDLESS = f"no BUFR message in {UNSIZED_BYTES} bytes of a pipe or device"


class FileProblem(NamedTuple):
    """A file that gave no message, or stopped giving them: ``kind`` says why
    (NO_MESSAGE, CHANGED or ENDLESS), ``text`` says it naming the file."""

    file: str
    kind: str
    text: str


def file_problem(name: str, kind: str) -> FileProblem:
    return FileProblem(name, kind, f"{NO_MESSAGE} in {name}" if kind == NO_MESSAGE else f"{name}: {kind}")


def read_file(source: Input, part_bytes: Callable[[], int] | int = BATCH_BYTES) -> Iterator[FilePart | FileProblem]:
    """The whole messages of one file in parts of about `part_bytes` octets (asked
    before each part is cut when a function), read piece by piece. Ends with a
    FileProblem when the file held no message, shrank while it was read, or (a
    pipe or device) gave UNSIZED_BYTES octets without a message. An OSError of
    the system is raised as it comes; a regular file is read up to the size it
    has when opened."""
    budget = part_bytes if callable(part_bytes) else lambda: part_bytes
    if source.path is None:
        yield from _read_parts(source.name, sys.stdin.buffer, None, budget)
        return
    with open(source.path, "rb", buffering=0) as f:
        status = os.fstat(f.fileno())
        # Pipes and devices state no size, nor do the files of /proc.
        size = status.st_size if stat.S_ISREG(status.st_mode) and status.st_size > 0 else None
        yield from _read_parts(source.name, f, size, budget)


def _read_parts(name: str, f, size: int | None, budget: Callable[[], int]) -> Iterator[FilePart | FileProblem]:
    held = bytearray()   # octets read and not yet handed on: from `base` in the file
    base = 0
    markers = 0          # in the file before `held`
    unsized_junk = 0     # octets handed on or dropped since the last good frame
    wanted = READ_BYTES
    while True:
        ended = _fill(f, held, wanted, None if size is None else size - base - len(held))
        held_from = base
        if ended and size is not None and base + len(held) < size:
            yield file_problem(name, CHANGED)
            return
        found = _engine.scan(held)
        reach = 0   # where the frames kept in `held` end
        if not found:   # junk: only its last three octets may begin a marker
            dropped = max(0, len(held) - 3)
            unsized_junk += dropped
            base += dropped
            del held[:dropped]
        else:
            forced = len(held) > HELD_BYTES
            starts = part_starts(found, max(1, budget()), len(held), forced)
            # Unless the file has ended, the last part may go on in what is still to be read: it is kept.
            kept = (len(held), len(found) + 1) if ended else starts.pop()
            if not starts and forced and _reach(found) <= len(held) - 3:
                # Bad frames, then junk that goes on: handed on but for a marker's first three octets.
                starts, kept = [(0, 1)], (len(held) - 3, len(found) + 1)
            ends = [start for start, _ in starts[1:]] + [kept[0]]
            reach = _reach(found[kept[1] - 1:])
            with memoryview(held) as view:
                for (start, first), end in zip(starts, ends):
                    yield FilePart(name, bytes(view[start:end]), base + start, markers + first)
            if starts:
                good = any(error is None for _, _, _, error in found[:kept[1] - 1])
                unsized_junk = 0 if good else unsized_junk + kept[0]
                markers += kept[1] - 1
                base += kept[0]
                del held[:kept[0]]
        if ended:
            if markers == 0:
                yield file_problem(name, NO_MESSAGE)
            return
        if size is None and unsized_junk > UNSIZED_BYTES:
            yield file_problem(name, ENDLESS)
            return
        # Enough for the frames begun to end within what is held, or a piece more.
        wanted = max(reach - (base - held_from) - len(held), READ_BYTES)


def _fill(f, held: bytearray, wanted: int, left: int | None) -> bool:
    """Reads `wanted` octets more onto `held`, at most the `left` a sized file has
    left; whether the file has ended (or come to its size)."""
    if left is not None:
        wanted = min(wanted, left)
    goal = len(held) + wanted
    while len(held) < goal:
        chunk = f.read(goal - len(held))
        if not chunk:
            return True
        if isinstance(chunk, str):   # a stream that is not a text stream's kind, but gives text
            raise TypeError("cannot read BUFR from a stream that gives text: open it in binary mode ('rb')")
        held += chunk
    return left is not None and wanted == left


def _reach(found) -> int:
    return max((offset + max(length, 4) for offset, length, _, _ in found), default=0)


# --- any source into parts -------------------------------------------------------

#: Octets of the parts the API cuts a file into (the command line's follow its batches).
API_PART_BYTES = 1 << 20


#: What begins every message; where no octet of a source begins it, the source holds none.
_MARKER = re.compile(b"BUFR")


def file_parts(source: Source, part_bytes: Callable[[], int] = lambda: API_PART_BYTES) -> Iterator[FilePart | FileProblem]:
    """A FilePart for each buffer a source stands for, in order: a path's files and a
    stream read piece by piece (as the command line reads them) in parts of about
    `part_bytes()` octets, bytes as they are. A file (or stream) that gives no
    message, or stops giving them, is followed by a FileProblem after the parts it gave."""
    if isinstance(source, (FilePart, FileProblem)):
        yield source
    elif isinstance(source, (bytes, bytearray, memoryview)):
        yield FilePart("<bytes>", source)
        # As for a file: octets that hold no message are said to, but no octets are nothing to read.
        if len(source) and _MARKER.search(source) is None:
            yield file_problem("<bytes>", NO_MESSAGE)
    elif isinstance(source, np.ndarray):
        yield from file_parts(_octets_of_array(source), part_bytes)
    elif isinstance(source, (str, os.PathLike)):
        for name in files_of(os.fspath(source)):
            yield from read_file(Input(name, name, None), part_bytes)
    elif isinstance(source, io.TextIOBase):
        raise TypeError(f"cannot read BUFR from a text stream ({getattr(source, 'name', type(source).__name__)}): "
                        "open it in binary mode ('rb')")
    elif hasattr(source, "read"):
        yield from _read_parts(str(getattr(source, "name", "<stream>")), source, None, part_bytes)
    elif isinstance(source, Iterable):
        item: Any
        for item in source:
            yield from file_parts(item, part_bytes)
    else:
        raise TypeError(f"cannot read BUFR from {type(source).__name__}")


def _octets_of_array(array: np.ndarray) -> memoryview:
    """A numpy array of octets (np.fromfile, a buffer received as an array) read as the
    bytes it holds. Any other array would be iterated as a list of sources, value by value."""
    if array.dtype != np.uint8 or array.ndim != 1:
        raise TypeError(f"cannot read BUFR from a numpy array of {array.dtype} in {array.ndim} dimension(s): "
                        "give its octets as a one-dimensional uint8 array, bytes or memoryview")
    return memoryview(np.ascontiguousarray(array))


def iter_messages(source: Source) -> Iterator[Message]:
    """Every BUFR message of a source, with where it was found.

    Junk between messages (bulletin headers, padding) is skipped. A marker
    whose frame cannot be a message (its declared length runs past the data,
    or it does not end in "7777") is given with ``error`` set, and the scan
    goes on after it. Editions 2, 3 and 4 are all given. A file that changes
    while it is read (or a pipe that gives nothing) raises OSError.
    """
    for part in file_parts(source):
        if isinstance(part, FileProblem):
            if part.kind != NO_MESSAGE:
                raise OSError(part.text)
            continue
        view = memoryview(part.data)
        for offset, length, edition, error in _engine.scan(part.data):
            octets = b"" if error else bytes(view[offset : offset + length])
            yield Message(part.name, part.offset + offset, length, edition, octets, error)


# --- parts into bounded batches --------------------------------------------------

@dataclass
class Batch:
    """Whole messages of one or more files, or a file that gave none."""

    parts: list[FilePart] = field(default_factory=list)
    messages: int = 0    # markers found in the parts, bad frames included
    octets: int = 0      # of the files the batch covers, for progress
    problem: str | None = None   # why a file gave no message: unreadable, or no BUFR in it
    file: str | None = None      # the file the problem is about


@dataclass
class Budget:
    """Octets the next batch takes: about `values` values (BATCH_VALUES unless
    given) at the density (values per octet) of the batch decoded last, at most `most` octets
    (BATCH_BYTES when 0). Whoever decodes the batches tells it what they held;
    until then a batch takes one part, as the density is not known."""

    most: int = 0
    octets: int = 0   # 0: nothing decoded yet
    values: int = 0   # what a batch aims at (BATCH_VALUES when 0): values, or whatever unit `observe` is told of

    def limit(self) -> int:
        most = self.most or BATCH_BYTES
        return min(self.octets or PART_BYTES, most)

    def observe(self, octets: int, values: int) -> None:
        if octets > 0 and values > 0:
            self.octets = max(1, octets * (self.values or BATCH_VALUES) // values)


def cut(name: str, data, budget: int | None = None) -> tuple[list[FilePart], int]:
    """Whole messages of a buffer held whole in parts of about `budget` octets (views
    of it), and how many markers it holds. The parts cover the whole buffer."""
    found = _engine.scan(data)
    if not found:
        return [], 0
    view = memoryview(data)
    starts = part_starts(found, budget or BATCH_BYTES, len(data))
    ends = [start for start, _ in starts[1:]] + [len(data)]
    return [FilePart(name, view[start:end], start, first) for (start, first), end in zip(starts, ends)], len(found)


def part_starts(found, budget: int, size: int, forced: bool = False) -> list[tuple[int, int]]:
    """Where parts of about `budget` octets begin in a buffer of `size` octets that
    scanned to `found` (not empty): (offset, number of its first marker, from 1).

    The first part begins at 0, the others at a marker, never inside the declared
    extent of a frame before it: so each part scans to the same messages, with the
    same errors, as the whole buffer does. `forced` (too much held) lets a part
    begin inside a bad frame (which then reads as truncated), though never inside a
    good one or one running past the buffer, whose end is not known yet."""
    starts = [(0, 1)]
    reach = 0
    cut_from = budget   # a part is at least `budget` octets long
    for number, (offset, length, _, error) in enumerate(found, start=1):
        if offset >= cut_from and reach <= offset and number > 1:
            starts.append((offset, number))
            cut_from = offset + budget
        extent = offset + (length if length > 4 else 4)
        if extent > reach and (not forced or error is None or extent > size):
            reach = extent
    return starts


def batches(inputs: Sequence[Input], budget: int | Budget | None = None) -> Iterator[Batch]:
    """Batches of at most `budget` octets of BUFR (a fixed number, or a Budget
    consulted before each part is cut and added), in file order; a message larger
    than the budget comes alone. A file that cannot be read, holds no BUFR message
    or changes while it is read comes as a batch of its own with `problem` set,
    after the messages before it (its own included)."""
    fixed = budget or BATCH_BYTES
    sizing = budget if isinstance(budget, Budget) else Budget(most=fixed, octets=fixed)
    pending = Batch()
    for source in inputs:
        problem: Batch | None = None
        counted = 0   # octets of the file's parts
        try:
            for item in read_file(source, lambda: min(PART_BYTES, sizing.limit())):
                if isinstance(item, FileProblem):
                    problem = Batch(problem=item.text, file=source.name)
                    continue
                if pending.parts and pending.octets + len(item.data) > sizing.limit():
                    yield pending
                    pending = Batch()
                pending.parts.append(item)
                pending.messages += len(_engine.scan(item.data))
                pending.octets += len(item.data)
                counted += len(item.data)
                if pending.octets >= sizing.limit():
                    yield pending
                    pending = Batch()
        except OSError as error:
            problem = Batch(problem=f"{source.name}: {os_error_text(error)}", file=source.name)
        if problem is not None:
            problem.octets = max(0, (source.size or 0) - counted)
            if pending.parts:
                yield pending
                pending = Batch()
            yield problem
    if pending.parts:
        yield pending


def os_error_text(error: OSError) -> str:
    """One line, worded as the module words its own I/O failures."""
    if error.errno is not None:
        return f"{error.strerror} (os error {error.errno})"
    return str(error)
