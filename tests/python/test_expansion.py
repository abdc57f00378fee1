"""Expanding descriptor lists: TableSet.expand."""

import pytest

from _quorvel import TableSet
from table_files import write_table_dir


@pytest.fixture(scope="module")
def tables(tmp_path_factory):
    directory = tmp_path_factory.mktemp("expansion")
    write_table_dir(directory, [], ['"301001" = [ 1001, 1002 ]', '"300002" = [ 101002, 1001 ]',
                                    '"301003" = [ 204004, 1001 ]', '"309999" = [ 309999 ]'])
    return TableSet.from_eccodes(str(directory))


@pytest.mark.parametrize(
    "descriptors, expanded",
    [
        ([], []),
        ([1001], [1001]),
        ([301001, 12101], [1001, 1002, 12101]),
        ([102003, 1001, 1002], [1001, 1002] * 3),
        ([101000, 31001, 12101], [31001, 12101]),
        ([101000, 31001, 1001], [31001, 1001]),
        ([101003, 1001], [1001] * 3),
        ([300002], [1001, 1001]),
        ([204007, 31021, 12101, 204000, 12101], [31021, 999999, 12101, 12101]),
        ([201129, 12101, 201000, 222000, 236000], [12101, 222000, 236000]),
        ([204004, 31021, 31031, 1001], [31021, 31031, 999999, 1001]),
        ([301003, 12101, 204000, 12101], [999999, 1001, 999999, 12101, 12101]),
        ([203014, 205003, 221001, 243001, 206008, 207001, 208004], [203014, 205003, 221001, 243001]),
    ],
)
def test_expansion(tables, descriptors, expanded):
    assert tables.expand(descriptors) == expanded


@pytest.mark.parametrize(
    "descriptors, message",
    [
        ([301005], "descriptor 301005 was not found in Table D"),
        ([400000], "csv/table parse error: invalid descriptor 400000"),
        ([1001, 400000], "csv/table parse error: invalid descriptor 400000"),
        ([101000], "unsupported replication descriptor 101000"),
        ([101000, 31001], "delayed replication descriptor 101000 is missing its replication factor or replicated descriptors"),
        ([100002, 1001], "unsupported replication descriptor 100002"),
        ([102002, 1001], "unsupported replication descriptor 102002"),
        ([309999], "csv/table parse error: sequence expansion exceeded recursion depth"),
    ],
)
def test_expansion_errors(tables, descriptors, message):
    with pytest.raises(ValueError) as raised:
        tables.expand(descriptors)
    assert str(raised.value) == message


def chain(tmp_path, levels, innermost):
    """Sequences 340000 ... each holding a replication of the next, the last holding `innermost`."""
    lines = [f'"{340000 + k}" = [ {340000 + k + 1} ]' for k in range(levels - 1)]
    lines.append(f'"{340000 + levels - 1}" = [ {", ".join(map(str, innermost))} ]')
    write_table_dir(tmp_path, [], lines)
    return TableSet.from_eccodes(str(tmp_path))


def test_nesting_of_64_levels_expands_and_65_fails(tmp_path):
    assert chain(tmp_path / "a", 64, [1001]).expand([340000]) == [1001]
    with pytest.raises(ValueError, match="^csv/table parse error: sequence expansion exceeded recursion depth$"):
        chain(tmp_path / "b", 65, [1001]).expand([340000])


def test_expansion_output_is_bounded(tmp_path):
    # Each level repeats the next 255 times: 255**4 codes are asked for.
    lines = [f'"{340000 + k}" = [ 101255, {340000 + k + 1} ]' for k in range(4)] + ['"340004" = [ 1001 ]']
    write_table_dir(tmp_path, [], lines)
    with pytest.raises(ValueError, match="^csv/table parse error: descriptor expansion exceeded 16777216 codes$"):
        TableSet.from_eccodes(str(tmp_path)).expand([340000])
