"""read_bufr(..., by="template"): one wide table per kind of report."""

import numpy as np
import pytest

import quorvel
from quorvel import columns, wide_table
from conftest import DATA

pd = pytest.importorskip("pandas")

SYNOP = DATA / "pdbufr/synop_three_messages.bufr"                 # centre 219, sub-category 7
SYNOP_88 = DATA / "pdbufr/synop_multi_subset_uncompressed.bufr"   # centre 88, sub-category 0
SYNOP_98 = DATA / "pdbufr/synop_edition3_three_messages.bufr"     # centre 98, edition 3
TEMP = DATA / "pdbufr/temp_seven_messages.bufr"
# Message 1: edition 3 SYNOP of a centre without bundled local tables (fails); 2: a TEMP;
# 3: section 4 too short (fails).
MIXED = DATA / "pybufrkit/edition3_then_edition4_short_section4.bufr"


def test_synop_and_temp_are_kinds_apart_and_synop_of_several_centres_one_kind():
    frames = quorvel.read_bufr([SYNOP, TEMP, SYNOP_88, SYNOP_98], by="template")
    assert list(frames) == ["000-surface-land", "002-soundings"]
    synop = frames["000-surface-land"]
    assert sorted(set(synop["centre"])) == [88, 98, 219]
    assert set(frames["002-soundings"]["file"]) == {str(TEMP)}


@pytest.mark.parametrize("kwargs", [
    {},
    {"columns": ["stationNumber", "#1#airTemperature"]},
    {"filters": {"#1#airTemperature": (270, 276)}},
    {"columns": "pressure", "filters": {"centre": 98}},
])
def test_each_kind_is_the_wide_table_of_its_files_alone(kwargs):
    # TEMP between two SYNOP files: a kind's messages need not be neighbours.
    frames = quorvel.read_bufr([SYNOP, TEMP, SYNOP_88], by="template", **kwargs)
    for kind, files in [("000-surface-land", [SYNOP, SYNOP_88]), ("002-soundings", [TEMP])]:
        pd.testing.assert_frame_equal(frames[kind], quorvel.read_bufr(files, **kwargs))


def test_by_none_is_the_single_table():
    pd.testing.assert_frame_equal(quorvel.read_bufr([SYNOP, TEMP], by=None), quorvel.read_bufr([SYNOP, TEMP]))


def test_bad_messages_belong_to_no_kind_and_are_listed_with_every_kind():
    frames = quorvel.read_bufr([SYNOP, MIXED], by="template", errors="skip")
    assert list(frames) == ["000-surface-land", "002-soundings"]
    assert set(frames["000-surface-land"]["file"]) == {str(SYNOP)}   # MIXED's SYNOP failed
    assert frames["002-soundings"]["message"].tolist() == [2, 2]     # two subsets
    for frame in frames.values():
        assert [(e["file"], e["message"]) for e in frame.attrs["errors"]] == [(str(MIXED), 1), (str(MIXED), 3)]


def test_nothing_decoded_gives_no_kind():
    assert quorvel.read_bufr(b"", by="template") == {}


def test_an_unknown_grouping_is_refused():
    with pytest.raises(ValueError, match="by must be one of"):
        quorvel.read_bufr(SYNOP, by="centre")


@pytest.mark.parametrize("category, name", [(0, "000-surface-land"), (2, "002-soundings"), (21, "021-radiances"),
                                            (31, "031-oceanographic"), (245, "245-experimental"),
                                            (255, "255-local"), (50, "050-other")])
def test_kind_names(category, name):
    assert wide_table.kind_name(category) == name


def test_taking_messages_renumbers_rows_subsets_and_texts():
    decoded = columns.decode([SYNOP, TEMP, SYNOP_88])
    which = np.flatnonzero(decoded.messages.header("data_category") == 0)
    taken = columns.take_messages(decoded, which)
    alone = columns.decode([SYNOP, SYNOP_88])
    for name, array in alone.arrays.items():
        # Element numbers and text codes index each decoding's own entries and texts.
        if name != "element" and not name.endswith("_code"):
            np.testing.assert_array_equal(taken.arrays[name], array, err_msg=name)
    assert [taken.elements[e][:2] for e in taken.arrays["element"]] == [
        alone.elements[e][:2] for e in alone.arrays["element"]]
    for name in columns.CODED:
        def texts(decoded):
            return [decoded.code_texts[name][c] if c >= 0 else None for c in decoded.arrays[name + "_code"]]
        assert texts(taken) == texts(alone), name
    for name in ("subset_message", "subset_number", "subset_starts", "text_rows"):
        np.testing.assert_array_equal(getattr(taken, name), getattr(alone, name), err_msg=name)
    np.testing.assert_array_equal(taken.messages.first_value, alone.messages.first_value)
    np.testing.assert_array_equal(taken.messages.first_subset, alone.messages.first_subset)
    assert [taken.texts[i] for i in taken.text_of_rows] == [alone.texts[i] for i in alone.text_of_rows]
