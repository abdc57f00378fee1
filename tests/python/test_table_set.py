"""TableSet, ElementDefinition and SequenceDefinition as Python sees them."""

import inspect

import pytest

from _quorvel import TableSet
from table_files import write_table_dir


def test_empty_set():
    t = TableSet()
    assert (t.element_count, t.sequence_count) == (0, 0)
    assert repr(t) == "TableSet(elements=0, sequences=0)"
    assert t.get_element(1001) is None
    assert t.get_sequence(301001) is None
    assert t.get_meaning(1003, 0) is None
    assert t.expand([]) == []


def test_signatures():
    assert str(inspect.signature(TableSet)) == "()"
    assert str(inspect.signature(TableSet.from_eccodes)) == "(path)"
    assert str(inspect.signature(TableSet.from_definitions)) == "(path, message)"
    assert str(inspect.signature(TableSet.from_bufr4_45)) == "(path)"
    assert str(inspect.signature(TableSet().get_meaning)) == "(code, raw)"
    with pytest.raises(TypeError):
        TableSet(1)


@pytest.fixture
def tables(tmp_path):
    write_table_dir(
        tmp_path,
        elements=[
            "001001|blockNumber|long|WMO block number|Numeric|0|0|7",
            '012101|airTemperature|double|Say "hot"\\now|K|2|-1024|16',
        ],
        sequences=['"301001" = [ 001001, 301011 ]'],
        code_tables={"1003.table": "0 0 ANTARCTICA\n1 1 REGION  I\n"},
    )
    return TableSet.from_eccodes(str(tmp_path))


def test_lookups_hand_out_copies(tables):
    a, b = tables.get_element(12101), tables.get_element(12101)
    assert a is not b
    assert (a.code, a.abbreviation, a.element_type, a.name, a.unit, a.scale, a.reference, a.width) == (
        12101, "airTemperature", "double", 'Say "hot"\\now', "K", 2, -1024, 16)
    assert [a.code, a.name] == [b.code, b.name]
    s = tables.get_sequence(301001)
    s.members.append(5)
    assert tables.get_sequence(301001).members == [1001, 301011]
    assert s.members is not s.members


def test_reprs(tables):
    assert repr(tables) == "TableSet(elements=2, sequences=1)"
    assert repr(tables.get_element(1001)) == 'ElementDefinition(001001, name="WMO block number")'
    assert repr(tables.get_element(12101)) == 'ElementDefinition(012101, name="Say \\"hot\\"\\\\now")'
    assert repr(tables.get_sequence(301001)) == "SequenceDefinition(301001, members=[1001, 301011])"


def test_meanings(tables):
    assert tables.get_meaning(1003, 1) == "REGION I"
    assert tables.get_meaning(1003, 7) is None
    assert tables.get_meaning(1001, 0) is None
    assert tables.get_meaning(code=1003, raw=0) == "ANTARCTICA"


@pytest.mark.parametrize(
    "call, error",
    [(lambda t: t.get_element(4294967296), OverflowError), (lambda t: t.get_meaning(1001, -1), OverflowError),
     (lambda t: t.get_meaning(1001, 2**64), OverflowError), (lambda t: t.get_element("1001"), TypeError),
     (lambda t: t.expand("1001"), TypeError), (lambda t: t.expand([-1]), OverflowError),
     (lambda t: t.expand([1.0]), TypeError)],
)
def test_argument_conversion(call, error):
    with pytest.raises(error):
        call(TableSet())


def test_attributes_are_read_only(tables):
    with pytest.raises(AttributeError):
        tables.element_count = 3
    with pytest.raises(AttributeError):
        tables.get_element(1001).name = "x"
