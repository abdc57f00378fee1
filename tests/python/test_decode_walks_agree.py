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
from walk_model import DESCRIPTOR_LISTS, ExpectedFailure, WalkModel, decoded, first_difference, table_files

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
