"""The wide table of messages whose subsets share one layout (compressed data, one subset a
message, one template) is built from one subset and the value rows turned on their side;
every other table is built row by row. Both roads must give the same frame, and the short
one must not be taken where subsets differ."""

import contextlib
from unittest import mock

import pytest
from hypothesis import HealthCheck, assume, event, given, settings, strategies as st

import _quorvel
import quorvel
from bufr_builder import BitWriter, build_message
from quorvel import columns, wide_table
from table_files import write_table_dir
from walk_model import DESCRIPTOR_LISTS, table_files, walked

pd = pytest.importorskip("pandas")


@pytest.fixture(scope="module")
def tables(tmp_path_factory):
    directory = write_table_dir(tmp_path_factory.mktemp("layout_tables"), *table_files())
    return _quorvel.TableSet.from_eccodes(str(directory))


def row_by_row():
    """The wide table built value row by value row, as for subsets of differing layouts."""
    return mock.patch.object(wide_table, "_one_layout", lambda decoded: 0)


def both_roads(data: bytes, tables) -> tuple["pd.DataFrame", "pd.DataFrame", bool]:
    """read_bufr's frame, the frame built row by row, and whether the short road was open."""
    one_layout = bool(wide_table._one_layout(columns.decode(data, tables, long_table=False, table_b_only=True)))
    quick = quorvel.read_bufr(data, tables=tables)
    with row_by_row():
        slow = quorvel.read_bufr(data, tables=tables)
    return quick, slow, one_layout


def uncompressed(descriptors, subsets, *fields) -> bytes:
    writer = BitWriter()
    for value, width in fields:
        writer.put(value, width)
    return build_message(descriptors=descriptors, subsets=subsets, data=writer.to_bytes())


def compressed_numbers(descriptors, columns_of_raws) -> bytes:
    """A compressed message of numeric columns, each given as (width, raws per subset)."""
    writer = BitWriter()
    subsets = len(columns_of_raws[0][1])
    for width, raws in columns_of_raws:
        base = min(raws)
        increment = max(raws) - base
        writer.put(base, width).put(increment.bit_length(), 6)
        if increment:
            for raw in raws:
                writer.put(raw - base, increment.bit_length())
    return build_message(descriptors=descriptors, subsets=subsets, compressed=True, data=writer.to_bytes())


# A delayed replication of air temperatures, then one of temperatures.
REPLICATED = [101000, 31001, 12101, 101000, 31001, 12001]


@pytest.mark.parametrize("messages, short_road", [
    # Two compressed messages of one template, of 2 and 3 subsets: one layout.
    ([compressed_numbers([12101, 12001], [(16, [1, 2]), (12, [5, 6])]),
      compressed_numbers([12101, 12001], [(16, [3, 4, 7]), (12, [8, 9, 9])])], True),
    # Uncompressed subsets of five values each, in another order: air temperature
    # twice then a temperature; then air temperature once and temperatures twice.
    ([uncompressed(REPLICATED, 2, (2, 8), (100, 16), (101, 16), (1, 8), (7, 12),
                   (1, 8), (102, 16), (2, 8), (8, 12), (9, 12))], False),
    # Compressed messages of as many values each, of different elements.
    ([compressed_numbers([12101], [(16, [1, 2])]), compressed_numbers([12001], [(12, [3, 4])])], False),
    # One-subset messages of one template, uncompressed: one layout.
    ([uncompressed([12101, 12001], 1, (1, 16), (2, 12)), uncompressed([12101, 12001], 1, (3, 16), (4, 12))], True),
])
def test_subsets_of_one_layout_and_of_several_give_the_frame_built_row_by_row(tables, messages, short_road):
    quick, slow, one_layout = both_roads(b"".join(messages), tables)
    assert one_layout == short_road
    pd.testing.assert_frame_equal(quick, slow)


def test_subsets_laid_out_differently_keep_their_own_columns(tables):
    data = uncompressed(REPLICATED, 2, (2, 8), (100, 16), (101, 16), (1, 8), (7, 12),
                        (1, 8), (102, 16), (2, 8), (8, 12), (9, 12))
    frame = quorvel.read_bufr(data, tables=tables)
    assert frame["#2#e12101"].isna().tolist() == [False, True]
    assert frame["#2#e12001"].isna().tolist() == [True, False]
    assert frame["#1#e12001"].tolist() == pytest.approx([(7 - 50) / 10, (8 - 50) / 10])


@settings(max_examples=60, deadline=None, database=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(descriptors=DESCRIPTOR_LISTS, subsets=st.integers(1, 4), data=st.data())
def test_random_messages_give_the_frame_built_row_by_row(tables, descriptors, subsets, data):
    model = walked(data, descriptors, subsets)
    assume(model is not None)
    message = {compressed: build_message(descriptors=descriptors, subsets=subsets, compressed=compressed,
                                         data=model.compressed_data() if compressed else model.uncompressed_data())
               for compressed in (False, True)}
    # The compressed message alone, twice, and beside the uncompressed one.
    order = data.draw(st.sampled_from([[True], [True, True], [True, False], [False, True], [False]]))
    with contextlib.suppress(quorvel.DecodeError):   # what a walk refuses, both roads refuse
        quick, slow, one_layout = both_roads(b"".join(message[c] for c in order), tables)
        event(f"one layout: {one_layout}")
        pd.testing.assert_frame_equal(quick, slow)


DATA = __import__("pathlib").Path(__file__).resolve().parents[1] / "data"


@pytest.mark.parametrize("path, columns_asked", [
    ("pdbufr/synop_multi_subset_uncompressed.bufr", None),             # texts among numbers, row by row
    ("pdbufr/satellite_hirs_compressed_first_message.bufr", None),     # one layout, turned on its side
    ("pdbufr/op204_compressed_nul_padded_text.bufr", None),            # compressed texts
    ("pdbufr/synop_multi_subset_uncompressed.bufr", ["airTemperature", "stationOrSiteName"]),
])
def test_the_wide_arrow_table_holds_the_frames_cells_with_nan_as_null(path, columns_asked):
    pa = pytest.importorskip("pyarrow")
    decoded = columns.decode(DATA / path, long_table=False, table_b_only=True)
    frame = wide_table.wide_frame(decoded, columns_asked)
    table = wide_table.wide_arrow(decoded, columns_asked)
    assert table.column_names == list(frame.columns)
    for name in frame.columns:
        want = [None if cell is None or (isinstance(cell, float) and cell != cell) else cell
                for cell in frame[name].astype(object).tolist()]
        if frame[name].dtype.kind == "M":
            want = [None if pd.isna(cell) else cell.to_pydatetime() for cell in frame[name]]
        assert table[name].to_pylist() == want, name
        if frame[name].dtype == "float64":
            assert table[name].type == pa.float64()


def test_a_part_of_compressed_messages_gives_the_frame_of_those_messages_alone():
    # The command line builds tables of parts of a decode: the part's messages must
    # count their subsets in the part, or the second message's layout is looked for
    # past the part's end.
    from quorvel import sources

    path = DATA / "pdbufr/aircraft_compressed.bufr"
    whole = columns.decode(path, long_table=False, table_b_only=True)
    second = list(sources.iter_messages(path))[1]
    alone = columns.decode([sources.FilePart(second.source, second.data, second.offset, 2)], long_table=False,
                           table_b_only=True)
    part = columns.slice_messages(whole, 1, 2)
    assert wide_table._one_layout(part)
    pd.testing.assert_frame_equal(wide_table.wide_frame(part), wide_table.wide_frame(alone))
