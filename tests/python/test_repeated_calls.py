"""Calls repeated many times keep nothing: the references to their arguments, the
number of live Python objects and the memory the interpreter traces stay level.

A reference kept on an argument, a value object or list never released, or an
exception left behind would each grow one of the three with every call.
"""

import gc
import sys
import tracemalloc

import pytest

import _quorvel
import quorvel
from conftest import DATA
from bufr_builder import build_message
from decode_fixtures import bits, make_tables

COMPRESSED = (DATA / "pdbufr/op204_compressed_nul_padded_text.bufr").read_bytes()
UNCOMPRESSED = (DATA / "pdbufr/synop_multi_subset_uncompressed.bufr").read_bytes()
# For the small test tables: a number, a text and a code-table value.
SYNTHETIC = build_message(descriptors=[1001, 1015, 20003], data=bits((5, 7), (b"ABC", 24), (0, 9)))
ROUNDS = 25
# Memory the interpreter may trace after the rounds for reasons of its own (free lists,
# caches); one leaked value per round would pass it, one leaked list of values would not.
TRACED_SLACK = 8192


@pytest.fixture(scope="module")
def tables():
    return quorvel.default_tables()


@pytest.fixture(scope="module")
def table_dir(tmp_path_factory):
    return make_tables(tmp_path_factory.mktemp("tables"))


def read_everything(values):
    for v in values:
        (v.descriptor, v.name, v.raw_value, v.raw, v.raw_text, v.raw_meaning, v.data, repr(v))


def refused(call, *args):
    try:
        call(*args)
    except ValueError as error:
        str(error)
    else:
        raise AssertionError("the call should have been refused")


def operations(tables, table_dir):
    """name -> (call, the objects it is handed, whose reference counts must not change)."""
    descriptors = [301001, 12101]
    truncated = COMPRESSED[:-10]
    return {
        "decode compressed": (lambda: read_everything(_quorvel.decode_values_with_tables(COMPRESSED, tables)),
                              [COMPRESSED, tables]),
        "decode uncompressed": (lambda: read_everything(_quorvel.decode_values_with_tables(UNCOMPRESSED, tables)),
                                [UNCOMPRESSED, tables]),
        "decode with a table directory": (lambda: read_everything(_quorvel.decode_values(SYNTHETIC, table_dir)),
                                          [SYNTHETIC, table_dir]),
        "decode refused": (lambda: refused(_quorvel.decode_values_with_tables, truncated, tables), [truncated, tables]),
        "decode with missing tables": (lambda: refused(_quorvel.decode_values_with_tables, UNCOMPRESSED,
                                                       _quorvel.TableSet()), [UNCOMPRESSED]),
        "parse every message": (lambda: [m.unexpanded_descriptors for m in _quorvel.parse_all_bytes(UNCOMPRESSED)],
                                [UNCOMPRESSED]),
        "expand": (lambda: _quorvel.expand_descriptors(table_dir, descriptors), [table_dir, descriptors]),
        "load a table directory": (lambda: _quorvel.TableSet.from_eccodes(table_dir).get_element(12101).name,
                                   [table_dir]),
        "table lookups": (lambda: (tables.get_element(12101).name, tables.get_sequence(301011).members,
                                   tables.get_meaning(20003, 0)), [tables]),
    }


OPERATION_NAMES = list(operations(None, None))


@pytest.mark.parametrize("name", OPERATION_NAMES)
def test_repeated_calls_keep_nothing(tables, table_dir, name):
    call, arguments = operations(tables, table_dir)[name]
    call()
    call()  # first calls may fill caches of the interpreter
    gc.collect()
    references = [sys.getrefcount(a) for a in arguments]
    objects = len(gc.get_objects())
    tracemalloc.start()
    try:
        start = tracemalloc.get_traced_memory()[0]
        for _ in range(ROUNDS):
            call()
        gc.collect()
        traced = tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(a) for a in arguments] == references
    assert len(gc.get_objects()) - objects <= 2  # the measurement's own objects
    assert traced < TRACED_SLACK
