"""Random descriptor lists and values, written uncompressed and compressed: both walks
must decode exactly what was written (walk_model.py states the few ways the two differ).

The example budget is small by default; HYPOTHESIS_PROFILE=long runs 20,000 examples.
"""

import os

import pytest
from hypothesis import HealthCheck, event, given, settings, strategies as st

import _quorvel
from bufr_builder import build_message
from table_files import write_table_dir
from walk_model import (DESCRIPTOR_LISTS, ExpectedFailure, WalkModel, decoded, first_difference, table_files,
                        walked)

COMMON = dict(deadline=None, database=None, print_blob=True,
              suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.register_profile("ci", max_examples=60, **COMMON)
settings.register_profile("long", max_examples=20_000, **COMMON)
PROFILE = settings.get_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))


@pytest.fixture(scope="module")
def tables(tmp_path_factory):
    directory = write_table_dir(tmp_path_factory.mktemp("walk_tables"), *table_files())
    return _quorvel.TableSet.from_eccodes(str(directory))


def decode(tables, descriptors, data, subsets, compressed):
    message = build_message(descriptors=descriptors, data=data, subsets=subsets, compressed=compressed)
    return _quorvel.decode_values_with_tables(message, tables)


@PROFILE
@given(descriptors=DESCRIPTOR_LISTS, subsets=st.integers(1, 4), data=st.data())
def test_both_walks_decode_what_was_written(tables, descriptors, subsets, data):
    model = WalkModel(data, subsets)
    try:
        model.walk(descriptors)
        failure = None
    except ExpectedFailure as expected:
        failure = str(expected)
        model.features.add("expected failure")
    for feature in sorted(model.features | {c.kind for c in model.columns}):
        event(feature)
    uncompressed_data = model.uncompressed_data()
    compressed_data = model.compressed_data()
    for compressed, section4 in ((False, uncompressed_data), (True, compressed_data)):
        if failure is not None:
            with pytest.raises(ValueError) as raised:
                decode(tables, descriptors, section4, subsets, compressed)
            assert str(raised.value) == failure
            continue
        got = decoded(decode(tables, descriptors, section4, subsets, compressed))
        want = model.expected(compressed)
        assert got == want, f"{'compressed' if compressed else 'uncompressed'}: {first_difference(got, want)}"


# Writing data back with the other compression can meet what that cannot hold:
# replication factors or texts that differ between subsets, increments too wide, or
# an associated field before a delayed replication factor, which only uncompressed
# data has (walk_model.py).
OTHER_COMPRESSION_REFUSES = ("varying factors", "compressed data cannot hold this column", "999999")
VALUE_COLUMNS = ["subset", "position", "descriptor", "kind", "value", "text", "missing"]


@PROFILE
@given(descriptors=DESCRIPTOR_LISTS, subsets=st.integers(1, 4), data=st.data())
def test_what_decodes_is_written_back_both_ways(tables, descriptors, subsets, data):
    import numpy as np
    import pandas as pd
    import quorvel

    model = walked(data, descriptors, subsets)
    if model is None:
        return
    for compressed, section4 in ((False, model.uncompressed_data()), (True, model.compressed_data())):
        message = build_message(descriptors=descriptors, data=section4, subsets=subsets, compressed=compressed)
        values = quorvel.read_values(message, tables=tables)
        messages = quorvel.read_messages(message, tables=tables)
        for compress in (False, True):
            try:
                written = quorvel.write_bufr(values, messages, tables=tables, compress=compress)
            except ValueError as error:
                assert compress != compressed, error
                assert any(text in str(error) for text in OTHER_COMPRESSION_REFUSES), error
                event("refused: the other compression cannot hold it")
                continue
            again = quorvel.read_values(written, tables=tables)
            pd.testing.assert_frame_equal(values[VALUE_COLUMNS].astype(object), again[VALUE_COLUMNS].astype(object))
            present = ~values["missing"].to_numpy()
            np.testing.assert_array_equal(values["raw"].to_numpy()[present], again["raw"].to_numpy()[present])


@PROFILE
@given(descriptors=DESCRIPTOR_LISTS, subsets=st.integers(1, 4), data=st.data())
def test_the_engine_reads_alike_subsets_as_walking_each_reads_them(tables, descriptors, subsets, data):
    # The engine reads an uncompressed subset like the last one it walked by repeating that
    # walk's reads, within a message and from one message to the next (the message twice
    # here): every value must be what the object path's walk of each subset gives.
    import quorvel
    from decode_fixtures import engine_records, object_path_records

    model = walked(data, descriptors, subsets)
    if model is None:
        return
    message = build_message(descriptors=descriptors, data=model.uncompressed_data(), subsets=subsets)
    each_walked = object_path_records(message, tables)
    frame = quorvel.read_values(message * 2, tables=tables)
    for number in (1, 2):
        assert engine_records(frame[frame["message"] == number]) == each_walked, f"message {number}"


@PROFILE
@given(descriptors=DESCRIPTOR_LISTS, subsets=st.integers(1, 4), data=st.data())
def test_the_engine_reads_compressed_columns_as_the_object_path(tables, descriptors, subsets, data):
    # The engine keeps a compressed column of numbers as its subsets' increments and
    # works their values out as it lays the rows out: every value, raw value and missing
    # mark must be those the object path reads.
    import math

    import quorvel

    model = walked(data, descriptors, subsets)
    if model is None:
        return
    message = build_message(descriptors=descriptors, data=model.compressed_data(), subsets=subsets, compressed=True)
    try:
        values = _quorvel.decode_values_with_tables(message, tables)
    except ValueError as error:   # what compressed data cannot hold, refused alike below
        with pytest.raises(ValueError):
            quorvel.read_values(message, tables=tables)
        event(f"refused: {error}")
        return
    frame = quorvel.read_values(message, tables=tables)
    assert len(frame) == len(values)
    numbers = [i for i, v in enumerate(values) if v.raw is not None]   # texts have none
    want = [(values[i].descriptor, values[i].raw_value, values[i].raw) for i in numbers]
    got = [(frame["descriptor"].iat[i], None if math.isnan(frame["value"].iat[i]) else frame["value"].iat[i],
            frame["raw"].iat[i]) for i in numbers]
    assert got == want
    # A number without a value is missing, but for an associated field or a marker.
    missing = frame["missing"].to_numpy()
    assert [bool(missing[i]) for i in numbers] == [
        values[i].raw_value is None and frame["kind"].iat[i] == "element" for i in numbers]
