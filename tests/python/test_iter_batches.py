"""Reports batch by batch: the tables of iter_batches, put together, are the table
of one call; each holds whole messages and no more rows than asked for (but for a
message that alone holds more); bad messages are reported in the table they fall in."""

import pytest

import quorvel
from conftest import DATA

pd = pytest.importorskip("pandas")
pa = pytest.importorskip("pyarrow")

SYNOP = DATA / "pdbufr/synop_three_messages.bufr"
MULTI = DATA / "pdbufr/synop_multi_subset_uncompressed.bufr"
TEMP = DATA / "pybufrkit/edition3_temp_four_messages.bufr"
HIRS = DATA / "pdbufr/satellite_hirs_compressed_first_message.bufr"   # one message of 338,688 values
SOURCES = [SYNOP, MULTI, TEMP, HIRS, SYNOP]


def plain(frame):
    """A frame with its categoricals as objects: tables of different batches have categories of their own."""
    return frame.astype({name: object for name in frame.columns if isinstance(frame[name].dtype, pd.CategoricalDtype)})


def joined(frames):
    return pd.concat([plain(f) for f in frames], ignore_index=True)


def message_count(frame):
    return len(frame[["file", "message"]].drop_duplicates())


@pytest.mark.parametrize("rows", [1, 500, 5_000, 10**9])
def test_long_tables_put_together_are_read_values(rows):
    tables = list(quorvel.iter_batches(SOURCES, rows, threads=2))
    pd.testing.assert_frame_equal(joined(tables), plain(quorvel.read_values(SOURCES, threads=2)))
    for table in tables:
        assert len(table) <= rows or message_count(table) == 1
    if rows == 1:   # every message alone
        assert len(tables) == len(quorvel.read_messages(SOURCES))


@pytest.mark.parametrize("rows", [1, 7, 10**9])
def test_wide_tables_of_chosen_columns_put_together_are_read_bufr(rows):
    columns = ["stationNumber", "#1#airTemperature", "pressure"]
    tables = list(quorvel.iter_batches([SYNOP, MULTI, TEMP], rows, wide=True, columns=columns))
    whole = quorvel.read_bufr([SYNOP, MULTI, TEMP], columns=columns)
    pd.testing.assert_frame_equal(pd.concat(tables, ignore_index=True), whole)
    for table in tables:
        assert len(table) <= rows or message_count(table) == 1


def test_wide_tables_keep_filters():
    filters = {"#1#airTemperature": (270, 290)}
    tables = list(quorvel.iter_batches([SYNOP, MULTI], 3, wide=True, filters=filters))
    whole = quorvel.read_bufr([SYNOP, MULTI], filters=filters)
    assert len(whole)
    pd.testing.assert_frame_equal(
        pd.concat(tables, ignore_index=True)[whole.columns].astype(whole.dtypes.to_dict()), whole)


def test_arrow_record_batches_hold_the_long_tables_values():
    batches = list(quorvel.iter_batches([SYNOP, HIRS], 100_000, arrow=True))
    assert all(isinstance(b, pa.RecordBatch) for b in batches)
    assert [b.num_rows for b in batches] == [len(t) for t in quorvel.iter_batches([SYNOP, HIRS], 100_000)]
    whole = quorvel.read_values_arrow([SYNOP, HIRS])
    for name in whole.column_names:
        got = pa.chunked_array([b.column(name) for b in batches])
        wanted = whole.column(name)
        if pa.types.is_dictionary(wanted.type):   # each batch has a dictionary of its own
            got, wanted = got.cast(pa.string()), wanted.cast(pa.string())
        pd.testing.assert_series_equal(got.to_pandas(), wanted.to_pandas(), check_names=False, obj=name)


def bad_between_good():
    good = SYNOP.read_bytes()
    truncated = next(quorvel.iter_messages(good)).data[:-10]   # its "7777" is not where its length says
    return good + truncated + b"junk" + good


def test_raise_yields_the_tables_before_the_first_bad_message_then_raises():
    got = []
    with pytest.raises(quorvel.DecodeError, match="message 4 at offset"):
        for table in quorvel.iter_batches(bad_between_good(), 1):
            got.append(table)
    assert [int(t["message"].iloc[0]) for t in got] == [1, 2, 3]


@pytest.mark.parametrize("rows", [1, 10**9])
def test_skip_reports_each_bad_message_and_file_once_in_order(tmp_path, rows):
    junk = tmp_path / "notes.txt"
    junk.write_text("no marker here\n")
    source = [bad_between_good(), junk, MULTI]
    tables = list(quorvel.iter_batches(source, rows, errors="skip"))
    whole = quorvel.read_values(source, errors="skip")
    assert [e for t in tables for e in t.attrs["errors"]] == list(whole.attrs["errors"])
    pd.testing.assert_frame_equal(joined(tables), plain(whole))


def test_warn_warns_of_the_bad_messages():
    with pytest.warns(quorvel.DecodeWarning, match="skipped <bytes>: message 4"):
        tables = list(quorvel.iter_batches(bad_between_good(), errors="warn"))
    assert sum(len(t.attrs["errors"]) for t in tables) == 1


def test_a_stream_is_read_batch_by_batch():
    with open(SYNOP, "rb") as stream:
        tables = list(quorvel.iter_batches(stream, 1))
    assert len(tables) == 3
    assert set(joined(tables)["file"]) == {str(SYNOP)}


@pytest.mark.parametrize("arguments, error, text", [
    ({"rows": 0}, ValueError, "rows must be at least 1, not 0"),
    ({"rows": "100"}, TypeError, "rows takes a whole number"),
    ({"rows": True}, TypeError, "rows takes a whole number"),
    ({"columns": ["airTemperature"]}, TypeError, "give them with wide=True"),
    ({"filters": {"airTemperature": 1}}, TypeError, "give them with wide=True"),
    ({"by": "template"}, TypeError, "give them with wide=True"),
    ({"wide": True, "by": "kind"}, ValueError, "by must be one of"),
    ({"wide": True, "context": True}, TypeError, "takes conditions in columns="),
    ({"wide": True, "columns": ["#0#airTemperature"]}, ValueError, "is not a column name"),
    ({"wide": True, "columns": ["airTemperatur"]}, ValueError, "close: airTemperature"),
    ({"errors": "ignore"}, ValueError, "errors must be one of"),
])
def test_arguments_are_checked(arguments, error, text):
    with pytest.raises(error, match=text):
        list(quorvel.iter_batches(SYNOP, **arguments))


def test_by_template_gives_each_kinds_reports_as_read_bufr_does():
    columns = ["#1#airTemperature", "pressure"]
    source = [SYNOP, TEMP, MULTI]
    pairs = list(quorvel.iter_batches(source, 2, wide=True, columns=columns, by="template"))
    whole = quorvel.read_bufr(source, columns=columns, by="template")
    assert sorted({kind for kind, _ in pairs}) == sorted(whole)
    for kind, frame in whole.items():
        pd.testing.assert_frame_equal(pd.concat([t for k, t in pairs if k == kind], ignore_index=True), frame)


def test_by_template_reports_bad_messages_once():
    pairs = list(quorvel.iter_batches([bad_between_good(), TEMP], wide=True, by="template", errors="skip"))
    assert [e["message"] for _, t in pairs for e in t.attrs["errors"]] == [4]
    assert {kind for kind, _ in pairs} == {"000-surface-land", "002-soundings"}


def test_context_and_conditions_come_batch_by_batch_as_in_one_call():
    tables = list(quorvel.iter_batches([SYNOP, TEMP], 1, context=True))
    pd.testing.assert_frame_equal(joined(tables), plain(quorvel.read_values([SYNOP, TEMP], context=True)))
    columns = ["stationNumber", "airTemperature[heightOfSensorAboveLocalGroundOrDeckOfMarinePlatform=2]"]
    wide = list(quorvel.iter_batches(SYNOP, 1, wide=True, columns=columns))
    pd.testing.assert_frame_equal(pd.concat(wide, ignore_index=True), quorvel.read_bufr(SYNOP, columns=columns))
