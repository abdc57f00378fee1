"""quorvel.dask on a local cluster of two worker processes: the same tables as in-process reading."""

import os

import pytest

import quorvel
from conftest import DATA

pd = pytest.importorskip("pandas")
pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")
qd = pytest.importorskip("quorvel.dask")

pytestmark = pytest.mark.dask

SYNOP = str(DATA / "pdbufr/synop_three_messages.bufr")
FILES = [SYNOP, str(DATA / "pdbufr/synop_multi_subset_uncompressed.bufr"),
         str(DATA / "pybufrkit/op205_signify_character.bufr"),
         str(DATA / "pdbufr/op204_compressed_nul_padded_text.bufr")]
# Message 1 needs local tables, message 3 has a short section 4: two bad messages, one good.
MIXED = str(DATA / "pybufrkit/edition3_then_edition4_short_section4.bufr")


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster, distributed.Client(cluster) as client:
        yield client


def rows(frame):
    """Cells as plain objects, missing as None: Dask keeps strings in a dtype of its own."""
    return [[None if pd.isna(v) else v for v in row] for row in frame.astype(object).itertuples(index=False)]


def test_one_partition_per_file_or_per_group_of_small_files(tmp_path):
    assert qd.read_bufr(FILES, partition_bytes=0).npartitions == 4
    assert qd.read_bufr(FILES).npartitions == 1
    for name, size in [("a", 300), ("b", 300), ("c", 500), ("d", 2000), ("e", 10)]:
        (tmp_path / name).write_bytes(b"x" * size)
    assert qd.file_groups(tmp_path, 1000) == [tuple(str(tmp_path / n) for n in names)
                                              for names in ("abc", "d", "e")]


def test_read_bufr_equals_reading_in_process(client):
    expected = quorvel.read_bufr(FILES)
    got = qd.read_bufr(FILES, meta=expected.iloc[:0], partition_bytes=0).compute()
    assert list(got.columns) == list(expected.columns)
    assert rows(got) == rows(expected)


def test_without_meta_every_partition_has_the_first_partitions_columns(client):
    first = quorvel.read_bufr(FILES[0])
    got = qd.read_bufr(FILES, partition_bytes=0).compute()
    assert list(got.columns) == list(first.columns)
    assert rows(got) == rows(quorvel.read_bufr(FILES).reindex(columns=first.columns))


def test_ranked_columns_asked_for_are_in_every_partition(client):
    columns = ["#1#stationNumber", "#1#airTemperature", "#1#flightLevel"]   # no flight level in the first file
    got = qd.read_bufr(FILES, columns=columns, partition_bytes=0).compute()
    expected = quorvel.read_bufr(FILES, columns=columns)
    assert list(got.columns)[-3:] == columns
    assert rows(got) == rows(expected[got.columns])
    assert got["#1#flightLevel"].notna().sum() == 86


def test_a_bad_file_with_errors_skip_costs_only_its_own_messages(client, tmp_path):
    junk = tmp_path / "junk.bufr"
    junk.write_bytes(b"not BUFR at all" * 100)
    sources = [FILES[0], str(junk), MIXED, FILES[1]]
    expected = quorvel.read_bufr(sources, errors="skip")
    got = qd.read_bufr(sources, meta=expected.iloc[:0], errors="skip", partition_bytes=0).compute()
    assert rows(got) == rows(expected)
    good = quorvel.read_bufr([FILES[0], FILES[1]])
    assert len(got) == len(good) + 2   # message 2 of MIXED: two subsets
    assert rows(got[got["file"] != MIXED]) == rows(good.reindex(columns=got.columns))


def test_errors_raise_fails_the_computation(client):
    with pytest.raises(quorvel.DecodeError, match="message 1 at offset 0"):
        qd.read_bufr([FILES[0], MIXED], partition_bytes=0).compute()


def test_read_values_equals_reading_in_process(client):
    got = qd.read_values(FILES, partition_bytes=0).compute()
    expected = quorvel.read_values(FILES)
    assert list(got.columns) == list(expected.columns)
    assert rows(got) == rows(expected)


def test_a_tables_factory_runs_once_per_worker(client, tmp_path):
    log = tmp_path / "made"

    def factory():   # a local function travels by value
        with log.open("a") as f:
            f.write(f"{os.getpid()}\n")
        return quorvel.default_tables()

    got = qd.read_bufr(FILES[:2] * 3, tables=factory, partition_bytes=0).compute()
    assert len(got) == 3 * len(quorvel.read_bufr(FILES[:2], tables=quorvel.default_tables()))
    made = log.read_text().split()
    assert len(made) == len(set(made)) <= 3   # each worker, and the client reading meta


def test_a_table_set_itself_cannot_travel():
    with pytest.raises(TypeError, match="a function that returns a TableSet"):
        qd.read_bufr(FILES, tables=quorvel.default_tables())


@pytest.mark.parametrize("given", [b"BUFR...", [SYNOP, b"BUFR..."], [SYNOP, 7]])
def test_what_is_not_a_path_is_refused(given):
    # Bytes were taken octet by octet: "expected str, bytes or os.PathLike object, not int".
    with pytest.raises(TypeError, match="^quorvel.dask reads files: give paths, directories or glob patterns, not "):
        qd.read_bufr(given)


def test_conditioned_columns_as_read_bufr_gives_them():
    columns = ["stationNumber", "airTemperature[heightOfSensorAboveLocalGroundOrDeckOfMarinePlatform=2]"]
    got = qd.read_bufr(FILES, columns=columns, partition_bytes=0).compute()
    expected = quorvel.read_bufr(FILES, columns=columns)
    assert list(got.columns) == list(expected.columns)
    assert rows(got) == rows(expected)
