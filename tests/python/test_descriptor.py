"""Descriptor: packed codes shown as F, X and Y."""

import inspect

import pytest

from _quorvel import Descriptor


@pytest.mark.parametrize(
    "parts, fxy, text",
    [((0, 1, 1), 1001, "Descriptor(001001)"), ((3, 1, 11), 301011, "Descriptor(301011)"),
     ((0, 0, 0), 0, "Descriptor(000000)"), ((255, 255, 255), 25755255, "Descriptor(25755255)")],
)
def test_construct_from_parts(parts, fxy, text):
    d = Descriptor(*parts)
    assert (d.f, d.x, d.y) == parts
    assert d.fxy == fxy
    assert repr(d) == text


@pytest.mark.parametrize(
    "code, parts, fxy",
    [(301011, (3, 1, 11), 301011), (0, (0, 0, 0), 0), (1300, (0, 1, 44), 1044),
     (25600000, (0, 0, 0), 0), (4294967295, (197, 67, 39), 19767039)],
)
def test_from_fxy_keeps_low_bits(code, parts, fxy):
    d = Descriptor.from_fxy(code)
    assert (d.f, d.x, d.y) == parts
    assert d.fxy == fxy


def test_keywords_and_signatures():
    assert Descriptor(f=3, x=1, y=11).fxy == 301011
    assert Descriptor.from_fxy(code=1001).fxy == 1001
    assert str(inspect.signature(Descriptor)) == "(f, x, y)"
    assert str(inspect.signature(Descriptor.from_fxy)) == "(code)"


@pytest.mark.parametrize(
    "call, error, name",
    [(lambda: Descriptor(256, 0, 0), OverflowError, "f"), (lambda: Descriptor(0, -1, 0), OverflowError, "x"),
     (lambda: Descriptor(0, 0, "1"), TypeError, "y"), (lambda: Descriptor(0, 0, 1.0), TypeError, "y"),
     (lambda: Descriptor.from_fxy(-1), OverflowError, "code"),
     (lambda: Descriptor.from_fxy(4294967296), OverflowError, "code"),
     (lambda: Descriptor(0, 0), TypeError, "y"), (lambda: Descriptor(0, 0, 0, z=1), TypeError, "z")],
)
def test_argument_errors_name_the_parameter(call, error, name):
    with pytest.raises(error, match=f"'{name}'"):
        call()


def test_identity_semantics_and_read_only():
    a, b = Descriptor(0, 1, 1), Descriptor(0, 1, 1)
    assert a != b
    assert a == a
    assert hash(a) != hash(b)
    with pytest.raises(AttributeError):
        a.f = 2
