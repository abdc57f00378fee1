"""Archives in bounded pieces: files read one after another, cut between
messages into parts of about a fixed size, and parts of consecutive files
grouped into batches that one engine call decodes.

A batch holds whole messages only, named and numbered as in their files, so
whatever is decoded from it reads as if the whole file had been decoded.
"""

from __future__ import annotations

import mmap
import os
import sys
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field

from quorvel import _engine
from quorvel.reading import FilePart, files_of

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


@dataclass
class Input:
    """One file to read: ``name`` as shown (the path, or ``<stdin>``), its size when known."""

    name: str
    path: str | None  # None: standard input
    size: int | None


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
        if os.fstat(f.fileno()).st_size == 0:
            return b""
        return mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)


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
