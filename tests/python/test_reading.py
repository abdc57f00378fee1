"""The data API: read_values, read_bufr, iter_messages over the package's engine."""

import copy
import datetime
import io
import os
import pathlib
import re
import sys
import warnings

import numpy as np
import pytest

import _quorvel
import quorvel
from quorvel import columns, sources, wide_table
from bufr_builder import build_message, minimal_message
from conftest import DATA
from decode_fixtures import bits, engine_records, object_path_records

pd = pytest.importorskip("pandas")

DEFINITIONS = pathlib.Path("/usr/share/eccodes/definitions")
needs_definitions = pytest.mark.skipif(not DEFINITIONS.is_dir(), reason="no ecCodes definitions")
FILES = sorted(DATA.glob("*/*.bufr"))
SYNOP = DATA / "pdbufr/synop_three_messages.bufr"
MULTI = DATA / "pdbufr/synop_multi_subset_uncompressed.bufr"


@needs_definitions
@pytest.mark.parametrize("path", FILES, ids=[f"{p.parent.name}/{p.name}" for p in FILES])
def test_engine_agrees_with_the_object_path_value_for_value(path):
    frame = quorvel.read_values(path, definitions=DEFINITIONS, errors="skip")
    bad = {(e["offset"]) for e in frame.attrs["errors"]}
    for number, message in enumerate(quorvel.iter_messages(path), start=1):
        if message.error is not None or message.edition != 4:
            continue
        try:
            tables = _quorvel.TableSet.from_definitions(str(DEFINITIONS), _quorvel.parse_bytes(message.data))
            expected = object_path_records(message.data, tables)
        except ValueError:
            assert message.offset in bad
            continue
        assert message.offset not in bad
        got = engine_records(frame[frame["message"] == number])
        assert len(got) == len(expected), f"message {number}"
        first_difference = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), None)
        assert first_difference is None, (number, first_difference, got[first_difference], expected[first_difference])


# A TableSet reaches the engine through the capsule _quorvel keeps on its type,
# which checks what it is given; the engine assumes nothing of an object's layout.
@pytest.mark.parametrize("tables", [object(), {45: b"tables"}, {45: _quorvel.Descriptor(0, 1, 1)}])
def test_the_engine_takes_only_table_sets(tables):
    from quorvel import _engine
    with pytest.raises(TypeError, match="^tables must be a _quorvel.TableSet, not "):
        _engine.decode([minimal_message()], tables=tables)


def test_the_engine_reads_the_table_set_it_is_given():
    from quorvel import _engine
    empty = _engine.decode([SYNOP.read_bytes()], tables=_quorvel.TableSet())
    assert len(empty.descriptor) == 0 and len(empty.message_errors) == 3
    full = _engine.decode([SYNOP.read_bytes()], tables=quorvel.default_tables())
    assert len(full.descriptor) > 0 and full.message_errors == []


# The engine's batch says what its arrays hold; Python states no dtype again.
@pytest.mark.parametrize("name, dtype", [
    ("descriptor", np.int32), ("kind", np.uint8), ("missing", np.bool_), ("value", np.float64),
    ("raw", np.uint64), ("element", np.int32), ("subset", np.int32), ("position", np.int32),
    ("subset_starts", np.int64), ("text_rows", np.int64), ("text_of_rows", np.int32), ("kind_code", np.int8),
    ("key_code", np.int8), ("name_code", np.int8), ("unit_code", np.int8), ("meaning_code", np.int8),
    ("message_numbers", np.int64),
    ("message_headers", np.int64), ("message_has_header", np.bool_),
])
def test_the_engine_batch_arrays_carry_their_dtypes(name, dtype):
    from quorvel import _engine
    batch = _engine.decode([SYNOP.read_bytes()], tables=quorvel.default_tables(), long_table=True)
    array = np.asarray(getattr(batch, name))
    assert array.dtype == dtype and array.ndim == 1
    assert np.asarray(getattr(_engine.decode([b""], tables=quorvel.default_tables(), long_table=True), name)).dtype == dtype


def test_the_long_frame_is_the_same_without_pandas_block_constructor(monkeypatch):
    pd = pytest.importorskip("pandas")
    fast = quorvel.read_values(SYNOP)
    monkeypatch.setitem(sys.modules, "pandas.api.internals", None)   # pandas before 2.3 has none
    general = quorvel.read_values(SYNOP)
    pd.testing.assert_frame_equal(fast, general)
    assert fast["meaning"].notna().any()


def test_release_memory_gives_back_what_the_decoder_kept():
    from quorvel import _engine
    data = (DATA / "pdbufr/satellite_hirs_compressed_first_message.bufr").read_bytes()
    quorvel.release_memory()
    batch = _engine.decode([data], tables=quorvel.default_tables())
    assert len(batch.value) * 8 >= 2 << 20  # columns of large blocks, which are kept when freed
    del batch
    assert quorvel.release_memory() > 0
    assert quorvel.release_memory() == 0


def test_subsets_and_positions_follow_subset_boundaries():
    # Subset 1 repeats 0 01 001 once, subset 2 three times: subsets of different lengths.
    message = build_message(descriptors=[101000, 31001, 1001], subsets=2,
                            data=bits((1, 8), (5, 7), (3, 8), (6, 7), (7, 7), (8, 7)))
    frame = quorvel.read_values(message)
    assert frame["subset"].tolist() == [1, 1, 2, 2, 2, 2]
    assert frame["position"].tolist() == [1, 2, 1, 2, 3, 4]
    assert frame["value"].tolist() == [1, 5, 3, 6, 7, 8]
    wide = quorvel.read_bufr(message)
    assert wide["#1#blockNumber"].tolist() == [5, 6]
    assert wide["#3#blockNumber"].isna().tolist() == [True, False]


def test_compressed_data_is_laid_out_subset_after_subset():
    path = DATA / "pybufrkit/compressed_satellite.bufr"
    message = next(quorvel.iter_messages(path)).data
    if not DEFINITIONS.is_dir():
        pytest.skip("no ecCodes definitions")
    frame = quorvel.read_values(message, definitions=DEFINITIONS)
    tables = _quorvel.TableSet.from_definitions(str(DEFINITIONS), _quorvel.parse_bytes(message))
    values = _quorvel.decode_values_with_tables(message, tables)
    subsets = _quorvel.parse_bytes(message).number_of_subsets
    per_subset = len(values) // subsets
    assert frame["subset"].tolist() == list(np.repeat(np.arange(1, subsets + 1), per_subset))
    assert frame["descriptor"].tolist() == [v.descriptor for v in values]


@pytest.mark.parametrize("make_source", [
    lambda p: p.read_bytes(),
    lambda p: str(p),
    lambda p: p,
    lambda p: io.BytesIO(p.read_bytes()),
    lambda p: [p.read_bytes()],
], ids=["bytes", "str", "pathlike", "file", "list"])
def test_every_kind_of_source_gives_the_same_values(make_source):
    expected = quorvel.read_values(SYNOP)
    got = quorvel.read_values(make_source(SYNOP))
    assert got["value"].equals(expected["value"])
    assert got["descriptor"].tolist() == expected["descriptor"].tolist()


def test_a_directory_is_sorted_part_by_part(tmp_path):
    # As strings "a-b/x" < "a/x" ("-" is below "/"); as paths "a" comes before "a-b".
    for name in ("a-b/x", "a/x", "a/b/c", "B"):
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(b"")
    assert [os.path.relpath(f, tmp_path) for f in sources.files_of(str(tmp_path))] == [
        "B", os.path.join("a", "b", "c"), os.path.join("a", "x"), os.path.join("a-b", "x")]


def test_a_directory_gives_its_files_and_linked_files_but_no_linked_directory(tmp_path):
    (tmp_path / "d").mkdir()
    (tmp_path / "d" / "f").write_bytes(b"")
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "g").write_bytes(b"")
    try:
        (tmp_path / "d" / "to_f").symlink_to(tmp_path / "d" / "f")
        (tmp_path / "d" / "to_outside").symlink_to(tmp_path / "outside", target_is_directory=True)
        (tmp_path / "d" / "broken").symlink_to(tmp_path / "nowhere")
    except OSError:
        pytest.skip("no symbolic links here")
    assert [os.path.basename(f) for f in sources.files_of(str(tmp_path / "d"))] == ["f", "to_f"]


def test_directories_and_patterns_expand_in_sorted_order(tmp_path):
    (tmp_path / "b.bufr").write_bytes(MULTI.read_bytes())
    (tmp_path / "a.bufr").write_bytes(SYNOP.read_bytes())
    for source in (tmp_path, str(tmp_path / "*.bufr")):
        frame = quorvel.read_values(source)
        assert list(dict.fromkeys(frame["file"])) == [str(tmp_path / "a.bufr"), str(tmp_path / "b.bufr")]


@pytest.mark.parametrize("threads", [1, 2])
def test_a_message_failing_half_way_leaves_no_meanings_behind(threads):
    # The bad message numbers 008002 first and notes its code 3, then runs out of
    # bits; the good one numbers 020012 first. Meanings the bad one noted must not
    # stay attached to the element number the good one reuses.
    bad = build_message(descriptors=[8002, 20012, 12101], data=bits((3, 6), (3, 6)), master_version=33)
    good = build_message(descriptors=[20012, 8002], data=bits((3, 6), (3, 6)), master_version=33)
    alone = quorvel.read_values(good)
    after_bad = quorvel.read_values([bad, good, bad], errors="skip", threads=threads)
    assert len(after_bad.attrs["errors"]) == 2
    assert list(after_bad["meaning"]) == list(alone["meaning"]) == ["Altocumulus (Ac)", "Third non-Cumulonimbus significant layer"]


@pytest.mark.parametrize("threads", [1, 2])
def test_each_message_is_read_with_the_tables_of_its_own_version(threads):
    # 001125 entered the WMO tables after version 20: the version 20 messages lack
    # it, however many messages of version 33 come before and after them.
    newer = build_message(descriptors=[1125], data=bits((0, 4)), master_version=33)
    older = build_message(descriptors=[1125], data=bits((0, 4)), master_version=20)
    file = b"".join([newer, newer, older, newer, older, older, newer] * 3)
    frame = quorvel.read_values(file, errors="skip", threads=threads)
    assert [bad["message"] for bad in frame.attrs["errors"]] == [3, 5, 6, 10, 12, 13, 17, 19, 20]
    assert len(frame) == 4 * 3


def bad_between_good():
    good = SYNOP.read_bytes()
    # A message cut short: its declared length reaches into what follows, where no "7777" is.
    truncated = next(quorvel.iter_messages(good)).data[:-10]
    return good + b"junk" + truncated + b"more junk" + good, len(good) + 4


def test_errors_skip_keeps_every_good_message_and_reports_the_bad_one():
    data, bad_offset = bad_between_good()
    frame = quorvel.read_values(data, errors="skip")
    assert sorted(set(frame["message"])) == [1, 2, 3, 5, 6, 7]
    (error,) = frame.attrs["errors"]
    assert error == {"file": "<bytes>", "message": 4, "offset": bad_offset, "edition": 4,
                     "kind": "section 5 terminator is not 7777", "error": "section 5 terminator is not 7777"}
    wide = quorvel.read_bufr(data, errors="skip")
    assert wide["message"].tolist() == [1, 2, 3, 5, 6, 7]


def test_errors_raise_names_file_message_and_offset():
    data, bad_offset = bad_between_good()
    with pytest.raises(quorvel.DecodeError, match=rf"^<bytes>: message 4 at offset {bad_offset} \(edition 4\): "):
        quorvel.read_values(data)


def test_errors_warn_warns_and_keeps_going():
    data, _ = bad_between_good()
    with pytest.warns(quorvel.DecodeWarning, match="skipped <bytes>: message 4"):
        frame = quorvel.read_values(data, errors="warn")
    assert len(frame.attrs["errors"]) == 1


@pytest.mark.parametrize("source, bad", [
    (b"", 0),                                                             # no message at all
    (b"junk", 1),                                                         # octets without a message, listed as a file's
    (next(quorvel.iter_messages(SYNOP)).data[:-10] + b"junk", 1),         # only a bad message
])
def test_read_bufr_without_a_good_message_gives_the_header_columns_and_no_row(source, bad):
    wide = quorvel.read_bufr(source, errors="skip")
    assert list(wide.columns) == list(wide_table.HEADER_COLUMNS)
    assert len(wide) == 0 and len(wide.attrs["errors"]) == bad


@pytest.mark.parametrize("kwargs, error", [({"errors": "ignore"}, ValueError), ({"threads": 0}, ValueError)])
def test_bad_arguments(kwargs, error):
    with pytest.raises(error):
        quorvel.read_values(SYNOP, **kwargs)


def test_edition_3_messages_decode_in_the_package():
    path = DATA / "pybufrkit/edition3_temp_four_messages.bufr"
    if not DEFINITIONS.is_dir():
        pytest.skip("no ecCodes definitions")
    wide = quorvel.read_bufr(path, definitions=DEFINITIONS)
    assert wide["edition"].tolist() == [3, 3, 3, 3]
    assert wide["typical_datetime"].dt.hour.tolist() == [18, 12, 6, 0]
    assert (wide["typical_datetime"].dt.year == 2007).all()


@pytest.mark.parametrize("year, typical_year", [(2015, 2015), (15, 2015), (0, 2000), (99, 2099), (100, 100)])
def test_an_edition_4_year_of_century_is_a_year_of_this_century(year, typical_year):
    wide = quorvel.read_bufr(build_message(year=year, master_version=33))
    assert wide["typical_datetime"].dt.year.tolist() == [typical_year]


def test_an_archive_of_many_messages_gives_the_same_result_on_threads():
    # Thousands of buffers and messages, as an archive of files gives them: the
    # messages are found, and their records read, on several threads.
    data, _ = bad_between_good()
    synop = SYNOP.read_bytes()
    sources = [data if i % 100 == 7 else synop for i in range(3000)]
    one = quorvel.read_bufr(sources, errors="skip", threads=1)
    assert len(one.attrs["errors"]) == 30
    for threads in (2, 3):
        many = quorvel.read_bufr(sources, errors="skip", threads=threads)
        pd.testing.assert_frame_equal(one, many)
        assert many.attrs["errors"] == one.attrs["errors"]


@pytest.mark.parametrize("threads", [2, 3])
def test_threads_give_the_same_result_in_file_order(threads):
    # Each thread's run meets elements, texts and code meanings in an order of its
    # own (compressed texts among them): joining the runs renumbers them.
    compressed = DATA / "pdbufr/op204_compressed_nul_padded_text.bufr"
    sources = [MULTI, compressed, SYNOP, compressed, MULTI, SYNOP]
    pd.testing.assert_frame_equal(quorvel.read_values(sources, threads=1), quorvel.read_values(sources, threads=threads))
    pd.testing.assert_frame_equal(quorvel.read_bufr(sources, threads=1), quorvel.read_bufr(sources, threads=threads))


@pytest.mark.parametrize("path, label", [
    (SYNOP, "wigosLocalIdentifierCharacter"),                       # uncompressed, beside longStationName
    # compressed: texts differing from subset to subset, and one text for every subset
    (DATA / "pdbufr/op204_compressed_nul_padded_text.bufr", "stationOrSiteName"),
    (DATA / "pdbufr/op204_compressed_nul_padded_text.bufr", "featureName"),
])
def test_values_left_out_by_label_leave_no_text_behind(path, label):
    whole = columns.decode(path, None, None, "raise", 1)
    chosen = columns.decode(path, None, None, "raise", 1, labels=[label, "latitude"])
    assert len(chosen.texts) == len(chosen.text_rows) > 0
    expected = [t for t, k in zip(columns.texts_of_rows(whole), columns.element_field(whole, 1)) if k == label]
    assert list(columns.texts_of_rows(chosen, chosen.text_rows)) == [t for t in expected if t is not None]


def test_wide_cells_are_the_long_values():
    long = quorvel.read_values(MULTI)
    wide = quorvel.read_bufr(MULTI)
    values = long[long["kind"].isin(["element", "text"])].copy()
    values["label"] = [key if isinstance(key, str) else f"{d:06d}" for key, d in zip(values["key"], values["descriptor"])]
    values["rank"] = values.groupby(["message", "subset", "label"]).cumcount() + 1
    for (message, subset, label, rank, value, text, missing) in zip(
            values["message"], values["subset"], values["label"], values["rank"], values["value"],
            values["text"], values["missing"]):
        row = wide[(wide["message"] == message) & (wide["subset"] == subset)].iloc[0]
        cell = row[f"#{rank}#{label}"]
        if missing:
            assert cell is None or pd.isna(cell)
        elif isinstance(text, str):
            assert cell == text
        else:
            assert cell == value


def test_columns_and_filters_select_before_the_frame_is_built():
    wide = quorvel.read_bufr(MULTI)
    station = "#1#stationNumber"
    chosen = wide[station].iloc[3]
    assert quorvel.read_bufr(MULTI, filters={station: chosen})[station].tolist() == [chosen]
    low, high = sorted(wide[station].iloc[:2])
    ranged = quorvel.read_bufr(MULTI, filters={station: (low, high)})
    assert ranged[station].between(low, high).all() and len(ranged) >= 2
    listed = quorvel.read_bufr(MULTI, filters={station: [low, high]})
    assert set(listed[station]) == {low, high}
    by_call = quorvel.read_bufr(MULTI, filters={station: lambda v: v is not None and v > high})
    assert (by_call[station] > high).all()
    narrow = quorvel.read_bufr(MULTI, columns=["001002", "#1#year"])
    assert [c for c in narrow.columns if c.startswith("#")] == ["#1#stationNumber", "#1#year"]
    assert quorvel.read_bufr(MULTI, columns=["#1#004001"]).columns[-1] == "#1#year"
    header = quorvel.read_bufr(MULTI, filters={"centre": wide["centre"].iloc[0]})
    assert len(header) == len(wide)


@pytest.mark.parametrize("name, condition, error", [
    ("wigosLocalIdentifierCharacter", 1932, "holds texts; give '1932' as a text, not the number 1932"),
    ("wigosLocalIdentifierCharacter", ["1931", 1933], "holds texts; give '1933' as a text"),
    ("wigosLocalIdentifierCharacter", (1900, 2000), "holds texts; a range (1900, 2000) compares numbers"),
    ("airTemperature", "warm", "holds numbers; 'warm' is not a number"),
    ("centre", ["219", "x"], "holds numbers; 'x' is not a number"),
    ("typical_datetime", "yesterday", "holds times; 'yesterday' is not one"),
    ("typical_datetime", 5, "holds times; 5 is not one"),
])
def test_a_filter_of_the_wrong_type_raises_instead_of_selecting_nothing(name, condition, error):
    with pytest.raises(ValueError, match=re.escape(f"filters: {name} {error}")):
        quorvel.read_bufr(SYNOP, filters={name: condition})


@pytest.mark.parametrize("condition, kept", [
    # The three messages are of 2025-01-09 00:00 UTC. A range of times failed in numpy
    # ("'>=' not supported") and a text of a time selected nothing.
    ((pd.Timestamp("2025-01-01"), pd.Timestamp("2025-02-01")), 3),
    (("2025-01-09T00:00", "2025-01-09T00:30"), 3),
    (("2025-01-09T00:01", "2025-02-01"), 0),
    ("2025-01-09", 3),
    (datetime.datetime(2025, 1, 9, 1, tzinfo=datetime.timezone(datetime.timedelta(hours=1))), 3),
    (["2024-01-01", np.datetime64("2025-01-09T00:00")], 3),
])
def test_a_filter_on_the_typical_time_compares_times(condition, kept):
    assert len(quorvel.read_bufr(SYNOP, filters={"typical_datetime": condition})) == kept


def test_a_range_is_two_values():
    with pytest.raises(ValueError, match=r"airTemperature: a range is \(low, high\), not \(1, 2, 3\); several values"):
        quorvel.read_bufr(SYNOP, filters={"airTemperature": (1, 2, 3)})


def test_a_filter_given_as_text_on_numbers_compares_numbers():
    by_text = quorvel.read_bufr(SYNOP, filters={"airTemperature": "280.15", "centre": ["219", "7"]})
    assert by_text["#1#airTemperature"].tolist() == [280.15]


HIRS = DATA / "pdbufr/satellite_hirs_compressed_first_message.bufr"


@pytest.mark.parametrize("path, asked, columns", [
    (HIRS, ["#8#brightnessTemperature", "#2#012063"], ["#2#brightnessTemperature", "#8#brightnessTemperature"]),
    (HIRS, ["#3#radiometerIdentifier"], ["#3#radiometerIdentifier"]),
    (MULTI, ["airTemperature", "#3#timePeriod"], ["#1#airTemperature", "#3#timePeriod"]),
    # 0 04 025 has the key of 0 04 024 (timePeriod): ranks count both, a code picks its own.
    (MULTI, ["004024"], [f"#{n}#timePeriod" for n in (1, 2, 3, 4, 5, 6, 7, 8, 9, 13)]),
    (MULTI, ["004025"], [f"#{n}#timePeriod" for n in (10, 11, 12, 14)]),
])
def test_chosen_columns_hold_the_cells_of_the_whole_frame(path, asked, columns):
    whole = quorvel.read_bufr(path)
    narrow = quorvel.read_bufr(path, columns=asked)
    assert [c for c in narrow.columns if c.startswith("#")] == columns
    pd.testing.assert_frame_equal(narrow, whole[list(wide_table.HEADER_COLUMNS) + columns])


def test_iter_messages_skips_junk_and_reports_bad_frames():
    good = SYNOP.read_bytes()
    data = b"header" + good + b"BUFR\x00\x01\x00\x04"
    found = list(quorvel.iter_messages(data))
    assert [m.offset for m in found] == [6, 299, 592, 885]
    assert [m.error for m in found[:3]] == [None] * 3
    assert [m.data for m in found[:3]] == [good[i : i + 293] for i in (0, 293, 586)]
    assert found[3].error == "section 0 at offset 885 is truncated"
    assert [m.offset for m in quorvel.iter_messages(good)] == [0, 293, 586]


def test_an_unknown_edition_is_reported_as_written():
    # The edition octet is unsigned: 200 must not come out as -56.
    message = bytearray(minimal_message())
    message[7] = 200
    assert [m.edition for m in quorvel.iter_messages(bytes(message))] == [200]
    frame = quorvel.read_values(bytes(message), errors="skip")
    assert [e["edition"] for e in frame.attrs["errors"]] == [200]


def test_long_table_column_types():
    frame = quorvel.read_values(SYNOP)
    assert {name: str(frame[name].dtype) for name in frame.columns} == {
        "file": "category", "message": "int32", "subset": "int32", "position": "int32", "descriptor": "int32",
        "kind": "category", "key": "category", "name": "category", "value": "float64", "text": "category",
        "missing": "bool", "unit": "category", "meaning": "category", "raw": "uint64"}


def test_arrow_table_has_the_same_columns():
    pa = pytest.importorskip("pyarrow")
    table = quorvel.read_values_arrow(SYNOP)
    frame = quorvel.read_values(SYNOP)
    assert isinstance(table, pa.Table)
    assert table.column_names == list(frame.columns)
    assert table.column("value").to_pylist()[:5] == pytest.approx(frame["value"].tolist()[:5], nan_ok=True)


def test_tables_per_master_version():
    # The SYNOP file declares version 33, the multi-subset one version 14.
    v45 = quorvel.default_tables()
    both = quorvel.read_values([SYNOP, MULTI], tables={33: v45, 14: v45})
    assert both["value"].equals(quorvel.read_values([SYNOP, MULTI], tables=v45)["value"])
    exact = quorvel.read_values(SYNOP, tables={(0, 33, 219, 0, 0): v45})
    assert len(exact) == len(both[both["file"] == str(SYNOP)])
    frame = quorvel.read_values([SYNOP, MULTI], tables={33: v45}, errors="skip")
    assert {e["error"] for e in frame.attrs["errors"]} == {
        "no tables were given for master table version 14 (master table 0, centre 88, sub-centre 0, local version 0)"}
    with pytest.raises(TypeError, match="tables keys"):
        quorvel.read_values(SYNOP, tables={"33": v45})


def test_read_bufr_of_bad_messages_only_is_an_empty_frame():
    frame = quorvel.read_bufr(build_message(descriptors=[63255], data=bits((1, 8))), errors="skip")
    assert len(frame) == 0
    assert list(frame.columns) == list(wide_table.HEADER_COLUMNS)
    assert [e["error"] for e in frame.attrs["errors"]][0].startswith("descriptor 063255 was not found in Table B (")


# --- a section 3 that ends in one stray octet -------------------------------------

STRAY_OCTET_TEXT = ("<bytes>: message 1 at offset 0 (edition 4): section 3 ends with an octet that is neither zero "
                    "padding nor part of a descriptor (at offset 41 in the message); read without it")


@pytest.mark.parametrize("tail, warned", [(b" ", True), (b"\x00", False), (b"", False)],
                         ids=["stray space", "zero padding", "even area"])
@pytest.mark.parametrize("read", [quorvel.read_values, quorvel.read_bufr], ids=["read_values", "read_bufr"])
def test_a_stray_last_octet_of_section3_is_read_past_with_a_warning(tail, warned, read):
    message = build_message(descriptors=[1001, 1002], data=bits((7, 7), (123, 10)), section3_tail=tail)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        frame = read(message)
    assert [str(w.message) for w in caught if w.category is quorvel.DecodeWarning] == (
        [STRAY_OCTET_TEXT] if warned else [])
    expected = read(build_message(descriptors=[1001, 1002], data=bits((7, 7), (123, 10))))
    assert frame.drop(columns=["file"]).equals(expected.drop(columns=["file"]))


def test_a_stray_octet_does_not_hide_a_message_that_is_otherwise_bad():
    message = build_message(descriptors=[1001, 1002], data=bits((7, 7)), section3_tail=b" ")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        frame = quorvel.read_values(message, errors="skip")
    assert not [w for w in caught if w.category is quorvel.DecodeWarning]
    assert frame.attrs["errors"][0]["error"].startswith("section 4 ends before the data its descriptors call for")


def test_the_native_module_still_refuses_a_stray_octet():
    message = build_message(descriptors=[1001, 1002], data=bits((7, 7), (123, 10)), section3_tail=b" ")
    with pytest.raises(ValueError, match="^section 3 descriptor area has odd byte count$"):
        _quorvel.parse_bytes(message)


# --- nothing silent: what would read as no data raises, or is listed ------------------

@pytest.mark.parametrize("kwargs, error, text", [
    ({"columns": ["#x#airTemperature"]}, ValueError, "columns: '#x#airTemperature' is not a column name: write KEY"),
    ({"columns": ["#0#airTemperature"]}, ValueError, "columns: '#0#airTemperature' is not a column name"),
    ({"columns": [12101]}, TypeError, "columns takes column names"),
    ({"columns": 12101}, TypeError, "columns takes a column name or a list of them"),
    ({"columns": ["airTemprature"]}, ValueError, "columns: no message's table has airTemprature (close: airTemperature"),
    ({"filters": {"stationNumbr": 1}}, ValueError, "filters: no message's table has stationNumbr (close: stationNumber"),
    ({"filters": {"airTemperature": (400, 0)}}, ValueError,
     "filters: the range (400, 0) of airTemperature is reversed; give (low, high)"),
    ({"threads": "2"}, TypeError, "threads takes a whole number of at least 1 (or None: one per core), not '2'"),
    ({"definitions": "/no/such/root"}, FileNotFoundError, "definitions root not found: /no/such/root"),
])
def test_read_bufr_refuses_arguments_that_would_select_nothing(kwargs, error, text):
    with pytest.raises(error) as raised:
        quorvel.read_bufr(SYNOP, **kwargs)
    assert str(raised.value).startswith(text)


@pytest.mark.parametrize("columns, filters", [
    (["#1#airTemperature", "012101", "#1#012101", "stationNumber"], {"airTemperature": (200, 400)}),
    (["pressure"], {"centre": 98, "data_category": [0, 1]}),   # in the tables, not in these messages
])
def test_names_the_tables_hold_are_taken(columns, filters):
    quorvel.read_bufr(SYNOP, columns=columns, filters=filters)


def test_read_values_refuses_threads_that_are_not_a_number():
    with pytest.raises(TypeError, match="threads takes a whole number"):
        quorvel.read_values(SYNOP, threads=2.0)


@pytest.mark.parametrize("read", [quorvel.read_values, quorvel.read_bufr])
def test_a_file_without_messages_raises_naming_it(tmp_path, read):
    junk = tmp_path / "notes.txt"
    junk.write_text("no marker here\n")
    with pytest.raises(quorvel.DecodeError, match=f"^no BUFR message found in {re.escape(str(junk))}$"):
        read([SYNOP, junk])


@pytest.mark.parametrize("read", [quorvel.read_values, quorvel.read_bufr])
@pytest.mark.parametrize("octets", [bytes, bytearray, memoryview])
def test_octets_without_messages_raise_as_a_file_does_and_no_octets_are_an_empty_table(read, octets):
    with pytest.raises(quorvel.DecodeError, match="^no BUFR message found in <bytes>$"):
        read(octets(b"a GRIB, a gzip, a page of HTML: no marker here\n"))
    assert len(read(octets(b""))) == 0


@pytest.mark.parametrize("read", [quorvel.read_values, quorvel.read_bufr, quorvel.read_messages])
def test_a_numpy_array_of_octets_reads_as_its_bytes(read):
    octets = np.fromfile(SYNOP, dtype=np.uint8)
    doubled = np.repeat(octets, 2)[::2]   # the same octets, not contiguous
    expected = read(SYNOP.read_bytes())
    for given in (octets, doubled):
        got = read(given)
        assert len(got) == len(expected) > 0
        assert got.drop(columns="file").equals(expected.drop(columns="file"))


@pytest.mark.parametrize("array, said", [
    (np.zeros(4, dtype=np.int16), "numpy array of int16 in 1 dimension(s)"),
    (np.zeros((2, 2), dtype=np.uint8), "numpy array of uint8 in 2 dimension(s)"),
])
def test_a_numpy_array_that_is_no_octets_is_refused(array, said):
    # Iterated as a list of sources it said "cannot read BUFR from uint8".
    with pytest.raises(TypeError, match=re.escape(said) + ": give its octets as a one-dimensional uint8 array"):
        quorvel.read_values(array)


@pytest.mark.parametrize("read", [quorvel.read_values, quorvel.read_bufr, quorvel.read_messages])
def test_a_text_stream_is_refused_with_the_way_out(tmp_path, read):
    with open(SYNOP, encoding="latin-1") as text:
        with pytest.raises(TypeError, match=r"text stream \(.*\): open it in binary mode \('rb'\)$"):
            read(text)


def test_skip_lists_files_without_messages_in_their_place(tmp_path):
    junk = tmp_path / "notes.txt"
    junk.write_text("no marker here\n")
    with open(junk, "rb") as stream:
        frame = quorvel.read_values([SYNOP, junk, MULTI, stream], errors="skip")
    assert sorted(set(frame["file"])) == sorted({str(SYNOP), str(MULTI)})
    row = {"file": str(junk), "message": None, "offset": None, "edition": None, "kind": sources.NO_MESSAGE,
           "error": f"no BUFR message found in {junk}"}
    assert list(frame.attrs["errors"]) == [row, row]


@pytest.mark.parametrize("pattern", ["*.nothing", "empty", "empty/**/*.bufr"])
def test_a_pattern_or_directory_without_files_raises(tmp_path, pattern):
    (tmp_path / "empty").mkdir()
    with pytest.raises(FileNotFoundError, match=f"^no file matches {re.escape(str(tmp_path / pattern))}$"):
        quorvel.read_values(tmp_path / pattern)


def test_bad_messages_are_one_table_that_copies_are_the_same_object():
    data = b"BUFR" * 1000 + SYNOP.read_bytes()
    frame = quorvel.read_values(data, errors="skip")
    bad = frame.attrs["errors"]
    assert len(bad) == 1000
    # pandas deep-copies attrs at each step: one dict per bad message made that quadratic
    assert frame[frame["value"] > 0].attrs["errors"] is bad
    assert copy.deepcopy(frame.attrs)["errors"] is bad
    table = bad.frame()
    assert list(table.columns) == ["file", "message", "offset", "edition", "kind", "error"]
    assert table["offset"].tolist() == list(range(0, 4000, 4))
    assert set(table["kind"]) == {"section 0 is truncated"}
    assert bad[1] == {"file": "<bytes>", "message": 2, "offset": 4, "edition": ord("R"), "kind": "section 0 is truncated",
                      "error": "section 0 at offset 4 is truncated"}
