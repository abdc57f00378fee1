"""Writing BUFR from the long table and the table of messages: read -> write -> read
gives the same tables; changes made to the tables are what is read back; values that
do not fit are refused with an error that names them, and nothing is written."""

import concurrent.futures
import io
import math
import os
import pathlib
import warnings

import numpy as np
import pandas as pd
import pytest

import quorvel
from bufr_builder import build_message
from conftest import DATA

FILES = sorted(DATA.glob("*/*.bufr"))
# The columns a value keeps through writing (raw only where a value is present:
# a missing value's raw value in compressed data is its column's base).
SAME_COLUMNS = ["message", "subset", "position", "descriptor", "kind", "key", "value", "text", "missing", "meaning"]


def read_both(source):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        values = quorvel.read_values(source, errors="skip")
    return values, quorvel.read_messages(source)


def same_values(a: pd.DataFrame, b: pd.DataFrame) -> None:
    a = a.reset_index(drop=True)
    b = b.reset_index(drop=True)
    pd.testing.assert_frame_equal(a[SAME_COLUMNS].astype(object), b[SAME_COLUMNS].astype(object))
    present = ~a["missing"].to_numpy()
    np.testing.assert_array_equal(a["raw"].to_numpy()[present], b["raw"].to_numpy()[present])


def header_rows(messages: pd.DataFrame) -> pd.DataFrame:
    return messages[list(quorvel.writing.HEADER_FIELDS) + ["descriptors", "section2", "new_references"]] \
        .reset_index(drop=True)


@pytest.mark.parametrize("path", FILES, ids=[f"{p.parent.name}/{p.name}" for p in FILES])
def test_read_write_read_gives_the_same_tables(path):
    values, messages = read_both(path)
    decoded = messages[messages["message"].isin(values["message"].unique())]
    if decoded.empty:
        pytest.skip("no message decodes")
    written = quorvel.write_bufr(values, decoded)
    again_values, again_messages = read_both(written)
    # The written messages are numbered from 1 in their own buffer.
    numbers = dict(zip(decoded["message"], range(1, len(decoded) + 1)))
    same_values(values.assign(message=values["message"].map(numbers).astype(np.int32)), again_values)
    pd.testing.assert_frame_equal(header_rows(decoded), header_rows(again_messages))


def test_messages_that_decode_canonically_come_back_octet_for_octet():
    path = DATA / "pdbufr" / "synop_three_messages.bufr"
    values, messages = read_both(path)
    assert quorvel.write_bufr(values, messages) == path.read_bytes()


def one_message_each(name: str) -> list[tuple[pd.DataFrame, pd.DataFrame, bytes]]:
    """The values, message row and octets of each message of a file."""
    path = DATA / "pdbufr" / name
    values, messages = read_both(path)
    data = path.read_bytes()
    ends = messages["offset"].tolist()[1:] + [len(data)]
    return [(values[values["message"] == number], messages[messages["message"] == number], data[offset:end])
            for number, offset, end in zip(messages["message"], messages["offset"], ends)]


@pytest.mark.parametrize("given", [False, True], ids=["bundled tables", "tables given"])
def test_messages_written_one_per_call_in_any_order_come_back_octet_for_octet(given):
    # What the last call's subsets were written as is kept for the next call with the
    # bundled tables (the same from call to call), for one call with tables given:
    # whichever message came before, of the same descriptors (SYNOPs, TEMPs of other
    # sizes) or not, each is written as read.
    tables = quorvel.bundled.default_tables() if given else None
    messages = one_message_each("synop_three_messages.bufr") + one_message_each("temp_seven_messages.bufr")
    forward = list(range(len(messages)))
    in_turn = [i for pair in zip(forward[:3], forward[3:]) for i in pair] + forward[6:]
    for order in (forward, forward[::-1], in_turn):
        for i in order:
            values, message, octets = messages[i]
            assert quorvel.write_bufr(values, message, tables=tables) == octets, f"message {i} of {order}"


def test_threads_writing_at_once_each_write_what_they_would_alone():
    # Each thread keeps its own plan from call to call: writing runs without the GIL.
    messages = one_message_each("synop_three_messages.bufr") + one_message_each("temp_seven_messages.bufr")

    def write_all(shift: int) -> list[bool]:
        turn = messages[shift:] + messages[:shift]
        return [quorvel.write_bufr(values, message) == octets for _ in range(20) for values, message, octets in turn]

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        assert all(all(agree) for agree in pool.map(write_all, range(4)))


def test_changes_are_what_is_read_back():
    path = DATA / "pdbufr" / "synop_multi_subset_uncompressed.bufr"
    values, messages = read_both(path)
    changed = values.copy()
    temperature = np.flatnonzero((changed["key"] == "airTemperature").to_numpy() & ~changed["missing"].to_numpy())
    changed.loc[temperature[0], "value"] = 250.15
    changed.loc[temperature[1], "value"] = np.nan
    # Subset 2 of the message goes.
    changed = changed[changed["subset"] != 2]
    again, again_messages = read_both(quorvel.write_bufr(changed, messages))
    assert again_messages["subsets"].iloc[0] == messages["subsets"].iloc[0] - 1
    rows = again[again["key"] == "airTemperature"]
    kept = changed[changed["key"] == "airTemperature"]
    np.testing.assert_allclose(rows["value"].to_numpy(), kept["value"].to_numpy(), equal_nan=True)
    assert rows["missing"].to_numpy().tolist() == np.isnan(kept["value"].to_numpy()).tolist()


def test_compress_sets_the_flag_and_keeps_the_values():
    path = DATA / "pdbufr" / "synop_multi_subset_uncompressed.bufr"
    values, messages = read_both(path)
    compressed = quorvel.write_bufr(values, messages, compress=True)
    again, again_messages = read_both(compressed)
    assert again_messages["compressed"].all()
    same_values(values, again)
    back = quorvel.write_bufr(again, again_messages, compress=False)
    assert back == b"".join(m.data for m in quorvel.iter_messages(path))


# Each bad value, with what its error must say.
BAD_VALUES = [
    ("airTemperature", 1000.0, "value 1000.0 does not fit: the field holds 0.0 to 655.34"),
    ("stationOrSiteName", "a name far longer than its field has room for, really", "characters; its field holds"),
]


# The first subset's value and the last's; compressed, the last is packed with its
# whole column at once, and the error must still name it.
@pytest.mark.parametrize("compress, which", [(None, 0), (None, -1), (True, 0), (True, -1)])
@pytest.mark.parametrize("key, bad, expected", BAD_VALUES)
def test_a_value_that_does_not_fit_is_refused_and_nothing_is_written(tmp_path, key, bad, expected, compress, which):
    path = DATA / "pdbufr" / "synop_multi_subset_uncompressed.bufr"
    values, messages = read_both(path)
    row = int(np.flatnonzero((values["key"] == key).to_numpy())[which])
    values = values.astype({"text": object})
    values.loc[row, "value" if isinstance(bad, float) else "text"] = bad
    target = tmp_path / "out.bufr"
    with pytest.raises(ValueError) as raised:
        quorvel.write_bufr(values, messages, target, compress=compress)
    text = str(raised.value)
    assert f"{path} message 1: cannot write subset {values['subset'][row]}, value {values['position'][row]} " \
           f"(descriptor {values['descriptor'][row]:06d})" in text
    assert expected in text
    assert not target.exists() and list(tmp_path.iterdir()) == []


def test_a_replication_factor_that_does_not_match_its_rows_is_refused():
    path = DATA / "pdbufr" / "synop_three_messages.bufr"
    values, messages = read_both(path)
    factors = np.flatnonzero((values["descriptor"] == 31001).to_numpy() & (values["value"] > 0).to_numpy())
    values.loc[factors[0], "value"] += 1
    with pytest.raises(ValueError, match="the descriptors ask for|values end here"):
        quorvel.write_bufr(values, messages)


def shuffled(values: pd.DataFrame) -> pd.DataFrame:
    return values.sample(frac=1.0, random_state=7)


def plain_columns(values: pd.DataFrame) -> pd.DataFrame:
    # What a table made by hand holds: strings as objects, numbers as int64.
    return values.astype({"file": object, "text": object, "message": np.int64, "subset": np.int64,
                          "position": np.int64, "descriptor": np.int64})


def nullable_numbers(values: pd.DataFrame) -> pd.DataFrame:
    # pandas' own arrays, not numpy: taken through to_numpy().
    return values.astype({"message": "Int64", "subset": "Int32", "descriptor": "Int64", "missing": "boolean"})


class Label:
    """A text that is not a str, but gives one."""

    def __init__(self, text: str):
        self.text = text

    def __str__(self) -> str:
        return self.text


def text_categories_not_str(values: pd.DataFrame) -> pd.DataFrame:
    # Categories that are not all str are written as their str().
    text = values["text"].array
    categories = pd.Index([Label(t) for t in text.categories], dtype=object)
    return values.assign(text=pd.Categorical.from_codes(text.codes, categories=categories))


# Rows as read_values gives them are written as they come; rows in any other order, or
# columns of other types, are put in order and read by the engine: both must agree.
# Contiguous numpy columns reach the engine as they are; the other forms (strided views
# of reversed rows, pandas arrays, objects) are converted first.
ROW_FORMS = [shuffled, plain_columns, lambda v: shuffled(plain_columns(v)), lambda v: v.iloc[::-1],
             lambda v: v.drop(columns=["position", "missing"]), lambda v: pd.concat([v.iloc[:0], v]),
             nullable_numbers, text_categories_not_str]


@pytest.mark.parametrize("form", ROW_FORMS)
@pytest.mark.parametrize("name", ["synop_three_messages.bufr", "aircraft_compressed.bufr"])
def test_rows_in_any_order_or_form_write_the_same_messages(name, form):
    values, messages = read_both(DATA / "pdbufr" / name)
    expected = quorvel.write_bufr(values, messages)
    assert quorvel.write_bufr(form(values), messages) == expected
    # The messages' own order decides the order written, whatever the rows' order.
    reversed_messages = messages.iloc[::-1]
    assert quorvel.write_bufr(form(values), reversed_messages) == quorvel.write_bufr(values, reversed_messages)


def every_second_of_doubled_rows(messages: pd.DataFrame) -> pd.DataFrame:
    # The same rows, each column a strided view.
    return pd.concat([messages, messages]).sort_index(kind="stable").iloc[::2]


# The table of messages in other forms than read_messages gives: the same messages.
MESSAGE_FORMS = [lambda m: m.astype({"centre": "Int64", "year": "Int64", "message": "Int64"}),
                 lambda m: m.astype({"edition": np.int32, "month": np.uint8, "compressed": np.int8, "file": object}),
                 lambda m: m.assign(descriptors=[list(d) for d in m["descriptors"]]),
                 lambda m: m.drop(columns=["new_references"]),
                 every_second_of_doubled_rows]


@pytest.mark.parametrize("form", MESSAGE_FORMS)
@pytest.mark.parametrize("name", ["synop_three_messages.bufr", "aircraft_compressed.bufr"])
def test_messages_in_any_form_write_the_same_messages(name, form):
    values, messages = read_both(DATA / "pdbufr" / name)
    assert quorvel.write_bufr(values, form(messages)) == quorvel.write_bufr(values, messages)


def test_columns_renamed_in_place_are_looked_up_again():
    # Where the columns are is kept from call to call by the frame's columns (an Index):
    # columns renamed in place are a new Index, and their places are found again.
    values, messages = read_both(DATA / "pdbufr" / "synop_three_messages.bufr")
    first = quorvel.write_bufr(values, messages)
    values.columns = [{"message": "subset", "subset": "message"}.get(name, name) for name in values.columns]
    swapped = quorvel.write_bufr(values, messages)
    assert swapped != first
    assert swapped == quorvel.write_bufr(values.copy(), messages)


def test_values_of_a_message_missing_from_messages_are_refused():
    path = DATA / "pdbufr" / "synop_three_messages.bufr"
    values, messages = read_both(path)
    with pytest.raises(ValueError, match=f"values of {path} message 2 have no row in messages"):
        quorvel.write_bufr(values, messages[messages["message"] != 2])
    with pytest.raises(ValueError, match="name each file and message once"):
        quorvel.write_bufr(values, pd.concat([messages, messages.iloc[:1]]))


@pytest.mark.parametrize("kind", ["path", "file", "bytes"])
def test_targets(tmp_path, kind):
    path = DATA / "pdbufr" / "synop_three_messages.bufr"
    values, messages = read_both(path)
    if kind == "path":
        assert quorvel.write_bufr(values, messages, tmp_path / "out.bufr") is None
        written = (tmp_path / "out.bufr").read_bytes()
    elif kind == "file":
        buffer = io.BytesIO()
        assert quorvel.write_bufr(values, messages, buffer) is None
        written = buffer.getvalue()
    else:
        written = quorvel.write_bufr(values, messages)
    assert written == path.read_bytes()


# (what is wrong, the call given the values and messages read and a folder, the error, what it says)
WRONG_CALLS = [
    ("values not a frame", lambda v, m, d: quorvel.write_bufr(v.to_dict("records"), m), TypeError,
     "write_bufr takes the values as a DataFrame, not list"),
    ("messages not a frame", lambda v, m, d: quorvel.write_bufr(v, m.to_dict("list")), TypeError,
     "write_bufr takes the table of messages as a DataFrame, not dict"),
    ("values without a column", lambda v, m, d: quorvel.write_bufr(v.drop(columns=["descriptor"]), m), ValueError,
     "the table of values (as read_values gives them) has no column 'descriptor'"),
    ("messages without columns", lambda v, m, d: quorvel.write_bufr(v, m.drop(columns=["centre", "section2"])),
     ValueError, "the table of messages (as read_messages gives them) has no column 'centre', 'section2'"),
    ("a folder as the target", lambda v, m, d: quorvel.write_bufr(v, m, d), IsADirectoryError,
     "a folder: name the file to write"),
    ("a text stream as the target", lambda v, m, d: quorvel.write_bufr(v, m, io.StringIO()), TypeError,
     "cannot write BUFR to a text stream: open it in binary mode ('wb')"),
    ("a target in no folder", lambda v, m, d: quorvel.write_bufr(v, m, d / "nowhere" / "out.bufr"),
     FileNotFoundError, "no folder to write the file in: '" + os.path.join("{tmp}", "nowhere", "out.bufr")),
    ("compress not a truth value", lambda v, m, d: quorvel.write_bufr(v, m, compress="no"), TypeError,
     "compress takes True, False or None, not 'no'"),
]


@pytest.mark.parametrize("what, call, error, said", WRONG_CALLS, ids=[w[0] for w in WRONG_CALLS])
def test_a_call_that_cannot_write_says_why_and_leaves_nothing(tmp_path, what, call, error, said):
    values, messages = read_both(DATA / "pdbufr" / "synop_three_messages.bufr")
    with pytest.raises(error) as raised:
        call(values, messages, tmp_path)
    assert said.format(tmp=tmp_path) in str(raised.value)
    assert list(tmp_path.iterdir()) == [] and list(tmp_path.parent.glob(f".{tmp_path.name}.*")) == []


@pytest.mark.parametrize("year", [15, 0, 99, 2015])
def test_the_year_is_written_back_as_section_1_held_it(year):
    # Edition 4 has room for the year in full; a producer that put a year of century
    # there gets it back as it was, not "corrected" to 2000 + it.
    original = build_message(year=year, descriptors=[1001], data=bytes([12 << 1]))
    values, messages = read_both(original)
    assert messages["year"].tolist() == [year]
    assert quorvel.write_bufr(values, messages) == original


OP203 = DATA / "pybufrkit" / "op203_change_reference_junk_header.bufr"
# Two uncompressed subsets, each defining new references of 7030 and 7031 (-5000).
OP203_REFERENCES = ((1, 7030, -5000), (1, 7031, -5000), (2, 7030, -5000), (2, 7031, -5000))


def with_references(messages: pd.DataFrame, references) -> pd.DataFrame:
    messages = messages.copy()
    messages["new_references"] = [references]
    return messages


# (case, compress, new_references given and read back).
NEW_REFERENCE_CASES = [
    ("as read", None, OP203_REFERENCES),
    ("changed", None, ((1, 7030, -4000), (1, 7031, -5000), (2, 7030, -3000), (2, 7031, -5000))),
    ("compressed", True, ((0, 7030, -5000), (0, 7031, -5000))),
    ("for every subset", None, ((0, 7030, -6000), (0, 7031, -5000))),
]


@pytest.mark.parametrize("case, compress, expected", NEW_REFERENCE_CASES, ids=[c[0] for c in NEW_REFERENCE_CASES])
def test_new_reference_values_are_read_and_written(case, compress, expected):
    values, messages = read_both(OP203)
    assert messages["new_references"].tolist() == [OP203_REFERENCES]
    given = messages if case in ("as read", "compressed") else with_references(messages, expected)
    again_values, again_messages = read_both(quorvel.write_bufr(values, given, compress=compress))
    if case == "for every subset":  # read back per subset, as uncompressed data defines them
        expected = tuple((s, e, v) for s in (1, 2) for (_, e, v) in expected)
    assert again_messages["new_references"].tolist() == [expected]
    # Another reference moves the raw values, not the values.
    pd.testing.assert_frame_equal(values[SAME_COLUMNS].astype(object), again_values[SAME_COLUMNS].astype(object))
    if case in ("as read", "compressed"):
        same_values(values, again_values)


def test_new_references_of_a_dropped_subset_go_with_it():
    values, messages = read_both(OP203)
    again_values, again_messages = read_both(quorvel.write_bufr(
        values[values["subset"] == 2], with_references(messages, ((1, 7030, -4000), (2, 7030, -3000),
                                                                  (1, 7031, -5000), (2, 7031, -6000)))))
    assert again_messages["new_references"].tolist() == [((1, 7030, -3000), (1, 7031, -6000))]


@pytest.mark.parametrize("references, expected", [
    (((1, 7030, -5000), (1, 7031, -5000)), "no 2 03 new reference value is given"),
    ((), "no 2 03 new reference value is given"),
    (((0, 7030, -(1 << 20)), (0, 7031, -5000)), "does not fit in"),
])
def test_new_references_that_cannot_be_written_are_refused(references, expected):
    values, messages = read_both(OP203)
    with pytest.raises(ValueError, match=expected):
        quorvel.write_bufr(values, with_references(messages, references))


def test_compressed_data_refuses_new_references_that_differ_between_subsets():
    values, messages = read_both(OP203)
    changed = with_references(messages, ((1, 7030, -4000), (1, 7031, -5000), (2, 7030, -3000), (2, 7031, -5000)))
    with pytest.raises(ValueError, match="one 2 03 new reference value for every subset"):
        quorvel.write_bufr(values, changed, compress=True)


def test_dropping_a_message_writes_the_others():
    path = DATA / "pdbufr" / "synop_three_messages.bufr"
    values, messages = read_both(path)
    written = quorvel.write_bufr(values[values["message"] != 2], messages)
    again, again_messages = read_both(written)
    assert len(again_messages) == 2
    assert again_messages["descriptors"].tolist() == messages["descriptors"].iloc[[0, 2]].tolist()


def eccodes_values(message: bytes) -> list:
    """Every data value of a message as ecCodes decodes it, key by key in its order."""
    import eccodes as ec

    handle = ec.codes_new_from_message(message)
    try:
        ec.codes_set(handle, "unpack", 1)
        keys = []
        iterator = ec.codes_bufr_keys_iterator_new(handle)
        while ec.codes_bufr_keys_iterator_next(iterator):
            keys.append(ec.codes_bufr_keys_iterator_get_name(iterator))
        ec.codes_bufr_keys_iterator_delete(iterator)
        numbers = []
        # The data keys follow the descriptors (a year of century written in edition 4's
        # four-digit field comes back in full, so header keys may differ).
        for key in keys[keys.index("unexpandedDescriptors") + 1:]:
            if "->" in key or key == "subsetNumber":
                continue
            try:
                if ec.codes_get_native_type(handle, key) is str:
                    column = [t.rstrip(" \0") for t in ec.codes_get_string_array(handle, key)]
                else:
                    column = [None if v == ec.CODES_MISSING_DOUBLE else v
                              for v in np.atleast_1d(ec.codes_get_array(handle, key)).tolist()]
                # ecCodes gives a compressed column without increments as one value.
                numbers.append(column[:1] if all(v == column[0] for v in column) else column)
            except ec.CodesInternalError:
                numbers.append("unreadable")
        return numbers
    finally:
        ec.codes_release(handle)


ECCODES_FILES = [DATA / "pdbufr" / name for name in (
    "synop_three_messages.bufr", "synop_multi_subset_uncompressed.bufr", "aircraft_compressed.bufr",
    "satellite_hirs_compressed_first_message.bufr", "temp_seven_messages.bufr", "wave_uncompressed.bufr",
    "tropical_cyclone_compressed.bufr", "op204_compressed_nul_padded_text.bufr")]


@pytest.mark.parametrize("path", ECCODES_FILES, ids=[p.name for p in ECCODES_FILES])
def test_eccodes_reads_what_was_written_as_it_reads_the_original(path):
    pytest.importorskip("eccodes")
    values, messages = read_both(path)
    written = quorvel.write_bufr(values, messages)
    originals = [m.data for m in quorvel.iter_messages(path)]
    copies = [m.data for m in quorvel.iter_messages(written)]
    assert len(originals) == len(copies)
    for original, copy in zip(originals, copies):
        assert eccodes_values(copy) == eccodes_values(original)
