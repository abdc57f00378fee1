"""Sources into buffers: paths, directories, glob patterns, streams and bytes
become parts of files (whole messages, named and numbered as in their files),
by one road.

A file is mapped, not read into memory, so only the pages being decoded need
memory; it is cut between messages into parts of about a fixed size, and
parts of consecutive files are grouped into batches that one engine call
decodes. Whatever is decoded from a part reads as if the whole file had been.
"""

from __future__ import annotations

import glob
import io
import mmap
import os
import stat
import sys
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any, NamedTuple, Union

from quorvel import _engine

Source = Union[bytes, bytearray, memoryview, str, "os.PathLike[str]", io.BufferedIOBase, Iterable[Any]]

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
    a glob pattern's matches (sorted), or the path itself."""
    if os.path.isdir(path):
        # Sorted as paths are (part by part), not as strings: "a/x" comes before "a-b/x".
        return sorted(_files_under(path), key=lambda name: os.path.normcase(name).split(os.sep))
    if isinstance(path, str) and _is_pattern(path) and not os.path.exists(path):
        return [name for name in sorted(glob.glob(path, recursive=True)) if os.path.isfile(name)]
    return [path]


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


def read_input(source: Input):
    """The octets of an input; a file is mapped rather than read, so only the
    pages being decoded need memory."""
    if source.path is None:
        return sys.stdin.buffer.read()
    with open(source.path, "rb") as f:
        status = os.fstat(f.fileno())
        if not stat.S_ISREG(status.st_mode):   # a pipe or device named by its path cannot be mapped
            return f.read()
        if status.st_size == 0:
            return b""
        return mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)


# --- any source into parts -------------------------------------------------------

def file_parts(source: Source) -> Iterator[FilePart]:
    """A FilePart for each buffer a source stands for, in order: a path's files mapped
    (as the command line reads them), a stream read, bytes as they are."""
    if isinstance(source, FilePart):
        yield source
    elif isinstance(source, (bytes, bytearray, memoryview)):
        yield FilePart("<bytes>", source)
    elif isinstance(source, (str, os.PathLike)):
        for name in files_of(os.fspath(source)):
            yield FilePart(name, read_input(Input(name, name, None)))
    elif hasattr(source, "read"):
        yield FilePart(getattr(source, "name", "<stream>"), source.read())
    elif isinstance(source, Iterable):
        item: Any
        for item in source:
            yield from file_parts(item)
    else:
        raise TypeError(f"cannot read BUFR from {type(source).__name__}")


def iter_messages(source: Source) -> Iterator[Message]:
    """Every BUFR message of a source, with where it was found.

    Junk between messages (bulletin headers, padding) is skipped. A marker
    whose frame cannot be a message (its declared length runs past the data,
    or it does not end in "7777") is given with ``error`` set, and the scan
    goes on after it. Editions 2, 3 and 4 are all given.
    """
    for part in file_parts(source):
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
    """Octets the next batch takes: about BATCH_VALUES values at the density
    (values per octet) of the batch decoded last, at most `most` octets
    (BATCH_BYTES when 0). Whoever decodes the batches tells it what they held;
    until then a batch takes one part, as the density is not known."""

    most: int = 0
    octets: int = 0   # 0: nothing decoded yet

    def limit(self) -> int:
        most = self.most or BATCH_BYTES
        return min(self.octets or PART_BYTES, most)

    def observe(self, octets: int, values: int) -> None:
        if octets > 0 and values > 0:
            self.octets = max(1, octets * BATCH_VALUES // values)


def cut(name: str, data, budget: int | None = None) -> tuple[list[FilePart], int]:
    """Whole messages of one file in parts of about `budget` octets, and how many
    markers the file holds.

    A part ends where the next message begins, and never inside the declared
    extent of a bad frame, so each part scans to the same messages, with the same
    errors, as the whole file does. The parts cover the whole file.
    """
    budget = budget or BATCH_BYTES
    found = _engine.scan(data)
    view = memoryview(data)
    parts: list[FilePart] = []
    start, first, reach = 0, 1, 0
    for number, (offset, length, _, _) in enumerate(found, start=1):
        if number > 1 and offset - start >= budget and reach <= offset:
            parts.append(FilePart(name, view[start:offset], start, first))
            start, first = offset, number
        reach = max(reach, offset + max(length, 4))
    if found:
        parts.append(FilePart(name, view[start:], start, first))
    return parts, len(found)


def batches(inputs: Sequence[Input], budget: int | Budget | None = None) -> Iterator[Batch]:
    """Batches of at most `budget` octets of BUFR (a fixed number, or a Budget
    consulted before each part is added), in file order; a message larger than
    the budget comes alone. A file that cannot be read or holds no BUFR message
    comes as a batch of its own with `problem` set, after the messages of the
    files before it."""
    fixed = budget or BATCH_BYTES
    sizing = budget if isinstance(budget, Budget) else Budget(most=fixed, octets=fixed)
    pending = Batch()
    for source in inputs:
        problem: Batch | None
        try:
            data = read_input(source)
        except OSError as error:
            problem = Batch(octets=source.size or 0, problem=f"{source.name}: {os_error_text(error)}",
                            file=source.name)
        else:
            parts, markers = cut(source.name, data, min(PART_BYTES, sizing.limit()))
            problem = None
            if not markers:
                problem = Batch(octets=len(data), problem=f"no BUFR message found in {source.name}",
                                file=source.name)
        if problem is not None:
            if pending.parts:
                yield pending
                pending = Batch()
            yield problem
            continue
        per_part = _markers_per_part(parts, markers)
        for part, count in zip(parts, per_part):
            if pending.parts and pending.octets + len(part.data) > sizing.limit():
                yield pending
                pending = Batch()
            pending.parts.append(part)
            pending.messages += count
            pending.octets += len(part.data)
            if pending.octets >= sizing.limit():
                yield pending
                pending = Batch()
    if pending.parts:
        yield pending


def _markers_per_part(parts: list[FilePart], markers: int) -> list[int]:
    """How many markers each part of a file holds, from the parts' first message numbers."""
    starts = [p.first_message for p in parts] + [markers + 1]
    return [b - a for a, b in zip(starts, starts[1:])]


def os_error_text(error: OSError) -> str:
    """One line, worded as the module words its own I/O failures."""
    if error.errno is not None:
        return f"{error.strerror} (os error {error.errno})"
    return str(error)
