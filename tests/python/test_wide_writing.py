"""Writing a wide table with a template: real reports read with read_bufr, written with
their own descriptors and read again give the same frame; frames users build are
written with the replication counts their cells say; every value that cannot be
written is reported at once, and nothing is written then."""

import dataclasses
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings, strategies as st

import quorvel
import synop_reports
from conftest import DATA
from quorvel import _engine, wide_writing
from quorvel.templates import defined_flag_bits
from table_files import write_table_dir

# (file, kind of report): every message of each is written again from its wide table
# (of the TEMP file, those without substituted values, 2 23 000, which templates refuse).
ROUND_TRIPS = [
    ("pdbufr/synop_multi_subset_uncompressed.bufr", "SYNOP, 12 subsets"),
    ("pdbufr/synop_three_messages.bufr", "SYNOP 307092, associated fields"),
    ("pdbufr/synop_edition3_three_messages.bufr", "SYNOP, three templates, edition 3"),
    ("pdbufr/temp_high_resolution.bufr", "TEMP 309057"),
    ("pdbufr/temp_seven_messages.bufr", "TEMP 309007, quality bitmaps"),
    ("pdbufr/aircraft_compressed.bufr", "aircraft, compressed"),
    ("pybufrkit/ship_quality_bitmap.bufr", "SHIP, quality bitmap"),
    ("pdbufr/wave_uncompressed.bufr", "sea: wave spectra"),
    ("pdbufr/tropical_cyclone_compressed.bufr", "cyclone tracks, compressed"),
]


def parts_by_template(path):
    """The file's wide table, per group of messages with one template, tables version and compression."""
    messages = quorvel.read_messages(path)
    messages = messages[[223000 not in d for d in messages["descriptors"]]]
    frame = quorvel.read_bufr(path)
    for (descriptors, version, compressed), group in messages.groupby(["descriptors", "master_version",
                                                                         "compressed"]):
        part = frame[frame["message"].isin(group["message"])].dropna(axis=1, how="all").reset_index(drop=True)
        yield quorvel.template(descriptors, version=version), bool(compressed), part, group


def same_frames(part, again):
    """The same columns and cells; the column order of `part` is the whole file's."""
    names = [c for c in part.columns if c not in ("file", "message")]
    assert sorted(names) == sorted(c for c in again.columns if c not in ("file", "message"))
    pd.testing.assert_frame_equal(part[names], again[names], check_dtype=False)


@pytest.mark.parametrize("name", [n for n, _ in ROUND_TRIPS], ids=[k for _, k in ROUND_TRIPS])
def test_a_read_frame_written_with_its_own_descriptors_reads_back_the_same(name):
    for template, compressed, part, _ in parts_by_template(DATA / name):
        written = quorvel.write_bufr(part, template=template, compress=compressed)
        again = quorvel.read_bufr(written).dropna(axis=1, how="all")
        same_frames(part, again)
        assert quorvel.read_messages(written)["compressed"].eq(compressed).all()


@pytest.mark.parametrize("name", [n for n, _ in ROUND_TRIPS], ids=[k for _, k in ROUND_TRIPS])
def test_the_engine_answers_the_check_of_uncompressed_messages_without_the_full_comparison(monkeypatch, name):
    """The engine decodes uncompressed messages as they are written and says that every value
    reads back; only compressed messages are compared from decoded columns."""
    compared = []
    full_comparison = wide_writing._compare_decoded
    monkeypatch.setattr(wide_writing, "_compare_decoded", lambda *a: compared.append(1) or full_comparison(*a))
    for template, compressed, part, _ in parts_by_template(DATA / name):
        compared.clear()
        quorvel.write_bufr(part, template=template, compress=compressed)
        assert compared == ([1] if compressed else [])


@pytest.mark.parametrize("name", [n for n, _ in ROUND_TRIPS], ids=[k for _, k in ROUND_TRIPS])
def test_eccodes_reads_the_written_messages_as_the_originals(name):
    pytest.importorskip("eccodes")
    from test_writing import eccodes_values

    originals = dict(enumerate((m.data for m in quorvel.iter_messages(DATA / name)), start=1))
    for template, compressed, part, group in parts_by_template(DATA / name):
        written = quorvel.write_bufr(part, template=template, compress=compressed)
        copies = [m.data for m in quorvel.iter_messages(written)]
        assert len(copies) == len(group)
        for number, copy in zip(group["message"], copies):
            assert eccodes_values(copy) == eccodes_values(originals[number])


def test_template_names_columns_as_read_bufr_does():
    template = quorvel.template(309052)
    frame = template.empty_frame(1, repeats=2)
    frame[["#1#year", "#1#month", "#1#day", "#1#hour", "#1#minute"]] = [2024, 5, 1, 12, 0]
    # Both delayed replications twice: their factor columns say so.
    frame[["#1#extendedDelayedDescriptorReplicationFactor", "#1#delayedDescriptorReplicationFactor"]] = 2
    again = quorvel.read_bufr(quorvel.write_bufr(frame, template=template))
    assert [c for c in again.columns if c.startswith("#")] == list(frame.columns)
    assert [c.name for c in template.columns(repeats=2)] == list(frame.columns)


def test_template_tells_units_ranges_tables_and_repeated_columns():
    template = quorvel.template(309052)
    table = template.to_frame().set_index("name")
    assert table.loc["#1#airTemperature", ["unit", "scale", "width"]].tolist() == ["K", 2, 16]
    assert table.loc["#1#airTemperature", "lowest"] == 0 and table.loc["#1#airTemperature", "highest"] == 655.34
    correction = table.loc["#1#solarAndInfraredRadiationCorrection"]
    assert correction["table"] == "code" and correction["entries"] == 11   # 0 to 9, and 15 (missing)
    # The levels repeat (replication 1, its factor 16 bits wide); the wind shear levels are replication 2.
    assert table.loc["#1#airTemperature", "repeated_by"] == 1
    assert table.loc["#1#absoluteWindShearIn1KmLayerBelow", "repeated_by"] == 2
    assert table.loc["#1#extendedDelayedDescriptorReplicationFactor", "width"] == 16
    assert table.loc["#1#latitude", "repeated_by"] == 0
    assert template.entries("#1#solarAndInfraredRadiationCorrection")[0] == "No correction"
    assert 12 not in template.entries(2013)   # 10-14 are reserved
    twice = template.to_frame(repeats=2)["name"].tolist()
    assert "#2#airTemperature" in twice and "#2#airTemperature" not in table.index
    frame = template.empty_frame(3)
    assert list(frame.columns) == template.names and len(frame) == 3 and frame.isna().all().all()
    assert "#1#airTemperature" in repr(template) and "[1] delayed replication" in repr(template)


def sounding(levels):
    """A TEMP report (309052) with `levels` levels of which the row fills the temperature only."""
    template = quorvel.template(309052)
    row = {"#1#blockNumber": 6, "#1#stationNumber": 610, "#1#year": 2024, "#1#month": 5, "#1#day": 1,
           "#1#hour": 12, "#1#minute": 0, "#1#latitude": 46.81, "#1#longitude": 6.94}
    # The level columns: the first replication's members, rank by rank.
    for level in range(1, levels + 1):
        row[f"#{level}#airTemperature"] = 290.0 - level
        row[f"#{level}#pressure"] = 100000.0 - 1000 * level
    return template, row


def test_replication_counts_are_the_repetitions_a_row_fills():
    template, three = sounding(3)
    _, five = sounding(5)
    written = quorvel.write_bufr(pd.DataFrame([three, five]), template=template, subsets_per_message=2)
    again = quorvel.read_bufr(written)
    assert again["#1#extendedDelayedDescriptorReplicationFactor"].tolist() == [3, 5]
    assert again["#1#delayedDescriptorReplicationFactor"].tolist() == [0, 0]
    np.testing.assert_allclose(again["#5#airTemperature"], [np.nan, 285.0])
    assert quorvel.read_messages(written)["subsets"].tolist() == [2]


def test_a_factor_column_gives_the_count_and_empty_repetitions_are_written_missing():
    template, row = sounding(1)
    row["#1#extendedDelayedDescriptorReplicationFactor"] = 3
    again = quorvel.read_bufr(quorvel.write_bufr(pd.DataFrame([row]), template=template))
    assert again["#1#extendedDelayedDescriptorReplicationFactor"].tolist() == [3]
    assert np.isnan(again["#3#airTemperature"].iloc[0]) and again["#1#airTemperature"].iloc[0] == 289.0


def test_a_gap_in_a_replications_columns_is_refused_naming_its_cells(tmp_path):
    template, row = sounding(3)
    del row["#2#airTemperature"], row["#2#pressure"]
    target = tmp_path / "out.bufr"
    with pytest.raises(quorvel.EncodeError, match="gap") as caught:
        quorvel.write_bufr(pd.DataFrame([row]), target, template=template)
    assert {p.column for p in caught.value.problems} == {"#3#airTemperature", "#3#pressure"}
    assert not target.exists()


# (column, value, what the problem says): each is a value its element cannot hold.
BAD_VALUES = [
    ("#1#airTemperature", 700.0, "0 to 655.34 K"),
    ("#1#latitude", -91.0, "-90 to"),
    ("#1#solarAndInfraredRadiationCorrection", 1.5, "code table 002013"),
    ("#1#solarAndInfraredRadiationCorrection", 12, "code table 002013"),  # 10-14 are reserved
    ("#1#extendedVerticalSoundingSignificance", 1, "flags of table 008042"),  # the rightmost bit: none defined
    ("#1#shipOrMobileLandStationIdentifier", "MUCH TOO LONG", "at most 9 ASCII"),
    ("#1#airTemperature", "warm", "not a number"),
    ("#1#delayedDescriptorReplicationFactor", 1e9, "0 to 255"),   # walked 255 times, not a billion
]


def test_every_value_that_cannot_be_written_is_reported_at_once(tmp_path):
    template, row = sounding(1)
    rows = []
    for column, value, _ in BAD_VALUES:
        bad = dict(row)
        bad[column] = value
        rows.append(bad)
    frame = pd.DataFrame(rows)
    target = tmp_path / "out.bufr"
    with pytest.raises(quorvel.EncodeError) as caught:
        quorvel.write_bufr(frame, target, template=template)
    problems = caught.value.problems
    assert [(p.row, p.column) for p in problems] == [(i, c) for i, (c, _, _) in enumerate(BAD_VALUES)]
    for problem, (_, value, said) in zip(problems, BAD_VALUES):
        assert problem.value == value and said in problem.allowed, problem
    assert not target.exists()
    assert caught.value.frame().shape == (len(BAD_VALUES), 4)


TEMPERATURE, CORRECTION, SIGNIFICANCE, IDENTIFIER = ("#1#airTemperature", "#1#solarAndInfraredRadiationCorrection",
                                                    "#1#extendedVerticalSoundingSignificance",
                                                    "#1#shipOrMobileLandStationIdentifier")


def fate_in_the_template(template, column, value):
    """What the template's own account of `column` (its range, code entries, flag bits, text
    width) says becomes of `value`: "refused", "missing" (a table's value of all ones) or
    "written". The writer's checks must agree with it."""
    element = next(c.element for c in template.columns() if c.name == column)
    if element.is_text:
        return "refused" if len(value) > element.width // 8 or not value.isascii() else "written"
    raw = round(value * 10**element.scale) - element.reference
    if element.table and raw == 2**element.width - 1:
        return "missing"
    if element.table == "code":
        refused = raw not in template.entries(column)
    elif element.table == "flag":
        refused = raw & ~defined_flag_bits(template.tables, element) != 0
    else:
        refused = not element.lowest <= value <= element.highest
    return "refused" if refused else "written"


# Temperatures in hundredths (the element's scale) around its range, its edges among them.
TEMPERATURES = st.integers(-1000, 70_000).map(lambda k: k / 100) | st.sampled_from([-0.01, 655.34, 655.35])
FLAGS = st.integers(0, 2**18 - 1) | st.sampled_from([0, 2**17, 2**18 - 1])


@settings(max_examples=25, deadline=None)
@given(st.lists(st.tuples(TEMPERATURES, st.integers(0, 20), FLAGS,
                          st.text("ABCZ019 \u00e9", min_size=1, max_size=12).filter(str.strip)),
                min_size=1, max_size=6))
def test_the_values_refused_are_those_the_template_says_its_columns_cannot_hold(cells):
    """Every cell is refused exactly when the template's columns cannot hold it, all at once;
    with errors="missing" those are read back missing and the others as given."""
    template, row = sounding(1)
    frame = pd.DataFrame([row] * len(cells))
    columns = [TEMPERATURE, CORRECTION, SIGNIFICANCE, IDENTIFIER]
    frame[columns] = pd.DataFrame(cells, columns=columns, dtype=object)
    fate = {(r, c): fate_in_the_template(template, c, frame.loc[r, c]) for r in range(len(frame)) for c in columns}
    refused = sorted(cell for cell, said in fate.items() if said == "refused")
    if not refused:
        written = quorvel.write_bufr(frame, template=template)
    else:
        with pytest.raises(quorvel.EncodeError) as caught:
            quorvel.write_bufr(frame, template=template)
        assert [(p.row, p.column) for p in caught.value.problems] == refused
        with pytest.warns(quorvel.EncodeWarning) as warned:
            written = quorvel.write_bufr(frame, template=template, errors="missing")
        assert [(p.row, p.column) for p in warned[0].message.problems] == refused
    again = quorvel.read_bufr(written)
    for (r, c), said in fate.items():
        read = again.loc[r, c]
        if said != "written":
            assert pd.isna(read), (r, c)
        elif c == IDENTIFIER:
            assert read == frame.loc[r, c].rstrip(), (r, c)
        else:
            assert read == pytest.approx(frame.loc[r, c]), (r, c)


def test_errors_missing_writes_the_bad_values_missing_and_warns():
    template, row = sounding(1)
    row["#1#airTemperature"] = 700.0
    with pytest.warns(quorvel.EncodeWarning, match="airTemperature"):
        written = quorvel.write_bufr(pd.DataFrame([row]), template=template, errors="missing")
    again = quorvel.read_bufr(written)
    assert np.isnan(again["#1#airTemperature"].iloc[0]) and again["#1#pressure"].iloc[0] == 99000.0
    # A replication count that does not fit is never written: its group would not read back.
    row["#1#delayedDescriptorReplicationFactor"] = 300
    with pytest.raises(quorvel.EncodeError, match="delayedDescriptorReplicationFactor"):
        quorvel.write_bufr(pd.DataFrame([row]), template=template, errors="missing")


class MiswritingEngine:
    """The engine, but its write is given rows other than the writer meant (`change`), or
    loses a message: what the check after writing is there to catch."""

    def __init__(self, change=None, lose_a_message=False):
        self.change, self.lose_a_message = change, lose_a_message

    def __getattr__(self, name):
        return getattr(_engine, name)

    def write(self, messages, rows, **choice):
        rows = {name: column.copy() if isinstance(column, (np.ndarray, list)) else column
                for name, column in rows.items()}
        if self.change:
            self.change(rows)
        written = _engine.write(messages, rows, **choice)
        return written[:-1] if self.lose_a_message else written


def present_number(rows):
    """The last report's last temperature (012101)."""
    return int(np.flatnonzero((rows["descriptor"] == 12101) & ~rows["missing"])[-1])


def one_more(rows):
    rows["value"][present_number(rows)] += 1


def written_missing(rows):
    rows["missing"][present_number(rows)] = True


def another_text(rows):
    rows["texts"][0] = "OTHER"


# (fault, engine, what the check says): each a way a write can go wrong that the check catches.
MISWRITES = [
    ("a number", MiswritingEngine(one_more), r"read back differently: value \d+ \(\d{6}\) of row 1"),
    ("a value written missing", MiswritingEngine(written_missing), r"read back differently: .* of row 1"),
    ("a text", MiswritingEngine(another_text), r"read back differently: .* was to be 'HBV', read back 'OTHER'"),
    ("a message lost", MiswritingEngine(lose_a_message=True), r"read back as \d+ values, not \d+"),
]


@pytest.mark.parametrize("engine, said", [m[1:] for m in MISWRITES], ids=[m[0] for m in MISWRITES])
def test_the_check_after_writing_catches_what_the_engine_miswrites(monkeypatch, engine, said):
    template, row = sounding(2)
    frame = pd.DataFrame([dict(row, **{"#1#year": 2023}), dict(row, **{"#1#shipOrMobileLandStationIdentifier": "HBV"})])
    monkeypatch.setattr(wide_writing, "_engine", engine)
    with pytest.raises(quorvel.EncodeError, match=said):
        quorvel.write_bufr(frame, template=template)
    assert quorvel.write_bufr(frame, template=template, check=False)


def test_the_engine_shares_the_messages_it_reads_back_among_threads(monkeypatch):
    """Each thread reads back its share of the messages from their first message's first value:
    a number miswritten in the last share is caught with one thread or two."""
    checks = []
    monkeypatch.setattr(wide_writing, "check_written", lambda *arguments: checks.append(arguments))
    template = quorvel.template(synop_reports.DESCRIPTORS, version=synop_reports.TABLES_VERSION)
    quorvel.write_bufr(synop_reports.reports(600), template=template)
    written, elements, values, descriptor, choice, texts, codes, starts = checks[0]

    def answer(values, threads, firsts=values.report_starts[starts]):
        return _engine.reads_back(written, descriptor, values.value, values.missing, codes, values.element, texts,
                                  [e.scale for e in elements], first_values=firsts, threads=threads, **choice)

    assert answer(values, 1) and answer(values, 2)
    miswritten = dataclasses.replace(values, value=values.value.copy())
    miswritten.value[np.flatnonzero(~values.missing & (codes < 0))[-1]] += 1
    assert not answer(miswritten, 1) and not answer(miswritten, 2)
    with pytest.raises(ValueError, match="first_values must rise from 0"):
        answer(values, 2, firsts=values.report_starts[starts][::-1].copy())


class RecordingEngine:
    """The engine, keeping the arguments of its last write."""

    def __getattr__(self, name):
        return getattr(_engine, name)

    def write(self, messages, rows, **choice):
        self.arguments = messages, rows, choice
        return _engine.write(messages, rows, **choice)


def starts_from_one(messages, rows):
    rows["subset_starts"] = rows["subset_starts"] + 1


def starts_falling(messages, rows):
    rows["subset_starts"] = rows["subset_starts"].copy()
    rows["subset_starts"][1:] = rows["subset_starts"][1:][::-1].copy()


def starts_past_the_rows(messages, rows):
    rows["subset_starts"][-1] = len(rows["value"]) + 1


def a_subset_uncounted(messages, rows):
    messages["subsets"] = messages["subsets"].copy()
    messages["subsets"][-1] -= 1


# (fault, change to the engine's arguments, what the engine says) for rows given in writing order.
BAD_SUBSET_STARTS = [
    ("starts not at 0", starts_from_one, "subset_starts must rise from 0"),
    ("starts that fall", starts_falling, r"subset_starts must rise .* \(subset 2: "),
    ("a start past the rows", starts_past_the_rows, "subset_starts must rise from 0 to at most"),
    ("subsets the messages do not count", a_subset_uncounted, "the messages' subsets count 2 subsets, subset_starts 3"),
]


@pytest.mark.parametrize("change, said", [b[1:] for b in BAD_SUBSET_STARTS], ids=[b[0] for b in BAD_SUBSET_STARTS])
def test_the_engine_refuses_subset_starts_that_do_not_match_the_rows(monkeypatch, change, said):
    template, row = sounding(2)
    engine = RecordingEngine()
    monkeypatch.setattr(wide_writing, "_engine", engine)
    quorvel.write_bufr(pd.DataFrame([row] * 3), template=template, subsets_per_message=2)
    messages, rows, choice = engine.arguments
    messages, rows = dict(messages), dict(rows)
    change(messages, rows)
    with pytest.raises(ValueError, match=said):
        _engine.write(messages, rows, **choice)


def test_bad_input_is_refused_clearly():
    with pytest.raises(quorvel.TemplateError, match="099999 was not found in Table B"):
        quorvel.template([1001, 99999])
    with pytest.raises(quorvel.TemplateError, match="309999 was not found in Table D"):
        quorvel.template(309999)
    with pytest.raises(quorvel.TemplateError, match="operator 223000 is not supported"):
        quorvel.template([309007, 223000, 101000, 31002, 31031])
    template, row = sounding(1)
    row["#1#airTemprature"] = 280.0
    with pytest.raises(quorvel.EncodeError, match=r"#1#airTemprature \(close: #1#airTemperature"):
        quorvel.write_bufr(pd.DataFrame([row]), template=template)
    with pytest.raises(quorvel.EncodeError, match="no rows"):
        quorvel.write_bufr(template.empty_frame(0), template=template)
    with pytest.raises(ValueError, match="rows must be a whole number of 0 or more, not -1"):
        template.empty_frame(-1)
    with pytest.raises(TypeError, match="write_bufr takes the reports as a DataFrame, not list"):
        quorvel.write_bufr([row], template=template)


def test_header_fields_come_from_keywords_and_the_typical_time_from_the_earliest_report():
    template, first = sounding(1)
    _, second = sounding(1)
    second["#1#hour"] = 6
    written = quorvel.write_bufr(pd.DataFrame([first, second]), template=template, subsets_per_message=2,
                                 centre=215, data_category=2, international_data_subcategory=4)
    header = quorvel.read_messages(written).iloc[0]
    assert (header["centre"], header["data_category"], header["international_data_subcategory"]) == (215, 2, 4)
    assert (header["edition"], header["master_version"], header["hour"]) == (4, template.version, 6)
    one_each = quorvel.read_messages(quorvel.write_bufr(pd.DataFrame([first, second]), template=template))
    assert one_each["hour"].tolist() == [12, 6]


def test_compressed_messages_end_where_the_reports_shape_changes():
    template, three = sounding(3)
    _, two = sounding(2)
    frame = pd.DataFrame([three, three, two])
    written = quorvel.write_bufr(frame, template=template, compress=True, subsets_per_message=10)
    messages = quorvel.read_messages(written)
    assert messages["subsets"].tolist() == [2, 1] and messages["compressed"].all()
    again = quorvel.read_bufr(written)
    np.testing.assert_allclose(again["#3#airTemperature"], [287.0, 287.0, np.nan])


def test_the_long_table_signature_still_needs_its_messages():
    values = quorvel.read_values(DATA / "pdbufr" / "synop_three_messages.bufr")
    with pytest.raises(TypeError, match="table of messages"):
        quorvel.write_bufr(values)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError, match="template"):
            quorvel.write_bufr(values, quorvel.read_messages(DATA / "pdbufr" / "synop_three_messages.bufr"),
                               centre=98)


def eccodes_cells(message: bytes, names):
    """Cells of one message as ecCodes decodes them, per column name a list over the subsets
    (None where missing; a compressed column without increments comes as one value)."""
    import eccodes as ec

    handle = ec.codes_new_from_message(message)
    try:
        ec.codes_set(handle, "unpack", 1)
        cells = {}
        for name in names:
            if ec.codes_get_native_type(handle, name) is str:
                cells[name] = [t.rstrip(" \0") or None for t in ec.codes_get_string_array(handle, name)]
            else:
                cells[name] = [None if v == ec.CODES_MISSING_DOUBLE else v
                               for v in np.atleast_1d(ec.codes_get_array(handle, name)).tolist()]
        return cells
    finally:
        ec.codes_release(handle)


@pytest.mark.parametrize("compress", [False, True])
def test_eccodes_reads_the_cells_of_frames_users_build(compress):
    pytest.importorskip("eccodes")
    template, three = sounding(3)
    _, two = sounding(2)
    three["#1#shipOrMobileLandStationIdentifier"] = "HBV"
    # A level without a temperature: its pressure alone does not tell the level from the
    # wind shear levels after it, so the factor says how many levels there are.
    two["#2#airTemperature"] = None
    two["#1#extendedDelayedDescriptorReplicationFactor"] = 2
    frame = pd.DataFrame([three, two, two])
    # ecCodes ranks the keys of an uncompressed message across its subsets: one report each
    # then. Compressed messages end where the number of levels changes.
    written = quorvel.write_bufr(frame, template=template, compress=compress, subsets_per_message=3 if compress else 1)
    messages = [m.data for m in quorvel.iter_messages(written)]
    parts = [frame.iloc[[0]], frame.iloc[1:]] if compress else [frame.iloc[[i]] for i in range(3)]
    assert len(messages) == len(parts)
    for message, part in zip(messages, parts):
        names = [n for n in part.columns if part[n].notna().any()]
        read = eccodes_cells(message, names)
        for name in names:
            expected = [None if pd.isna(v) else v for v in part[name]]
            if len(read[name]) == 1 and len(expected) > 1:
                read[name] = read[name] * len(expected)
            assert read[name] == pytest.approx(expected), name


def test_template_tables_are_the_ones_reading_shows():
    """The template's code entries are the meanings read_values gives a written value, and its
    flag mask comes from the same tables."""
    template, row = sounding(1)
    row["#1#solarAndInfraredRadiationCorrection"] = 4
    values = quorvel.read_values(quorvel.write_bufr(pd.DataFrame([row]), template=template))
    meaning = values.loc[values["descriptor"] == 2013, "meaning"].tolist()
    assert meaning == [template.entries(2013)[4]]
    flags = template.tables.element(8042)
    assert flags.width == 18 and defined_flag_bits(template.tables, flags) & 1 == 0   # the rightmost bit: none


def test_a_template_of_other_tables_takes_their_elements_and_code_tables(tmp_path):
    """With a definitions root or a TableSet, the template's elements, sequences and code
    entries are those tables' (here an ecCodes code table), not the bundled ones."""
    wmo = tmp_path / "bufr" / "tables" / "0" / "wmo" / "36"
    write_table_dir(wmo, ["001003|regionNumber|table|Region|CODE TABLE|0|0|3",
                          "012101|airTemperature|double|Air temperature|K|2|0|16"],
                    ['"301001" = [ 1003, 201130, 12101 ]'], {"1003.table": "0 0 Zero\n1 1 One\n2 2 Reserved\n"})
    for choice in ({"definitions": tmp_path}, {"tables": quorvel.TableSet.from_eccodes(str(wmo))}):
        template = quorvel.template(301001, version=36, **choice)
        table = template.to_frame().set_index("name")
        assert table["width"].tolist() == [3, 18], choice   # 2 01 130: two bits more for numbers
        assert template.entries("#1#regionNumber") == {0: "Zero", 1: "One"}, choice
