"""What the engine keeps from call to call for the tables it keeps for the whole process
(the bundled ones, a definitions root) is seen only in speed: the (code, key, name,
unit) of the entries, and each thread's reader, which repeats the reads of the subset
its last call walked when the next message is alike.

So every decoded value has the key, name and unit of the tables that decoded it,
whichever tables the calls before used (a TableSet a caller gives may be gone after
its call, and the entries of the next one made where its entries were), and threads
decoding at once give what each call gives alone.
"""

import gc
from concurrent.futures import ThreadPoolExecutor

import pandas as pd
import pytest

import _quorvel
import quorvel
from bufr_builder import build_message
from conftest import DATA
from decode_fixtures import ELEMENTS, SEQUENCES, bits
from table_files import write_table_dir

# Block number, station name, air temperature: entries every bundled version has.
MESSAGE = build_message(descriptors=[1001, 1015, 12101], data=bits((7, 7), (b"HERE", 24 * 8), (27315, 16)))
BUNDLED_NAMES = ["WMO block number", "Station or site name", "Temperature/air temperature"]

REAL_MESSAGES = [(DATA / "pdbufr" / name).read_bytes() for name in (
    "synop_multi_subset_uncompressed.bufr", "satellite_hirs_compressed_first_message.bufr",
    "op204_associated_nested_delayed.bufr", "tropical_cyclone_compressed.bufr",
    # messages of one report each, alike: a reader replays what it walked for the one before
    "synop_three_messages.bufr", "temp_seven_messages.bufr")]


def renamed_tables(directory, suffix: str) -> _quorvel.TableSet:
    """The small test tables with every element's key, name and unit ending in `suffix`."""
    lines = []
    for line in ELEMENTS:
        code, key, kind, name, unit, *rest = line.split("|")
        lines.append("|".join([code, key + suffix, kind, name + " " + suffix, unit + suffix, *rest]))
    return _quorvel.TableSet.from_eccodes(str(write_table_dir(directory, lines, SEQUENCES, {})))


def element_texts(frame: pd.DataFrame) -> list[tuple[str, str, str]]:
    return list(zip(frame["key"].astype(str), frame["name"].astype(str), frame["unit"].astype(str)))


def test_each_call_names_its_values_from_its_own_tables(tmp_path):
    assert list(quorvel.read_values(MESSAGE)["name"]) == BUNDLED_NAMES
    for round in range(6):
        suffix = f"v{round}"
        tables = renamed_tables(tmp_path / suffix, suffix)
        frame = quorvel.read_values(MESSAGE, tables=tables)
        assert element_texts(frame) == [
            ("blockNumber" + suffix, "WMO block number " + suffix, "Numeric" + suffix),
            ("stationName" + suffix, "Station name " + suffix, "CCITT IA5" + suffix),
            ("airTemperature" + suffix, "Air temperature " + suffix, "K" + suffix),
        ]
        # The table set goes; the next round's may be made in its place.
        del tables, frame
        gc.collect()
        assert list(quorvel.read_values(MESSAGE)["name"]) == BUNDLED_NAMES


@pytest.mark.parametrize("threads", [1, 2])
def test_threads_decoding_at_once_agree_with_each_call_alone(tmp_path, threads):
    own = renamed_tables(tmp_path, "own")
    calls = [(message, None) for message in REAL_MESSAGES] + [(MESSAGE, own), (MESSAGE, None)]
    alone = [quorvel.read_values(message, tables=tables, threads=threads) for message, tables in calls]
    with ThreadPoolExecutor(max_workers=4) as pool:
        together = list(pool.map(lambda call: quorvel.read_values(call[0], tables=call[1], threads=threads),
                                 calls * 8))
    # equals(): block by block (a frame of a hundred thousand categorical rows is compared
    # at once), NaN equal to NaN.
    assert [frame.equals(alone[i % len(calls)]) for i, frame in enumerate(together)] == [True] * len(together)
