"""Every file read is bounded: endless devices, sparse files and oversized tables end
with an error (or a result) instead of holding the caller and its memory."""

import os
import subprocess
import sys

import pytest

import _quorvel
from bufr_builder import build_message
from limited_process import MIB, needs_address_space_limit, run_child

pytestmark = needs_address_space_limit

GIB = 1 << 30
MESSAGE_FILE_LIMIT = 1 << 28  # a file whose size is not stated
TABLE_FILE_LIMIT = 1 << 26


def sparse_file(path, size, head=b""):
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(size)
    return str(path)


def section0(declared):
    return b"BUFR" + declared.to_bytes(3, "big") + b"\x04"


def definitions_with_element_table(root, target):
    """A definitions tree for WMO version 36 whose element.table is a link to `target`."""
    tables = root / "bufr" / "tables" / "0" / "wmo" / "36"
    tables.mkdir(parents=True)
    (tables / "sequence.def").write_text("")
    os.symlink(target, tables / "element.table")
    return root


@pytest.mark.parametrize("call, headroom, expected", [
    ("_quorvel.parse_file('/dev/zero')", 256 * MIB, "ValueError: missing BUFR marker"),
    ("_quorvel.parse_all_file('/dev/zero')", GIB, f"OSError: file is larger than {MESSAGE_FILE_LIMIT} bytes"),
    ("_quorvel.TableSet.from_eccodes(TABLES)", 512 * MIB,
     f"ValueError: csv/table parse error: file is larger than {TABLE_FILE_LIMIT} bytes"),
    ("_quorvel.decode_values_with_definitions(MESSAGE, ROOT)", 512 * MIB,
     f"ValueError: csv/table parse error: file is larger than {TABLE_FILE_LIMIT} bytes"),
])
def test_endless_device_ends_with_an_error(tmp_path, call, headroom, expected):
    root = definitions_with_element_table(tmp_path, "/dev/zero")
    message = build_message(master_version=36)
    out = run_child(f"""
        TABLES = {str(root / "bufr/tables/0/wmo/36")!r}
        ROOT = {str(root)!r}
        MESSAGE = {message!r}
        limit_address_space({headroom})
        print(outcome(lambda: {call}))
    """)
    assert out == expected


def test_parse_file_reads_only_the_head_of_a_huge_file(tmp_path):
    path = sparse_file(tmp_path / "huge.bufr", 2 * GIB)
    out = run_child(f"""
        limit_address_space({256 * MIB})
        print(outcome(lambda: _quorvel.parse_file({path!r})))
    """)
    assert out == "ValueError: missing BUFR marker"


def test_length_mismatch_names_the_whole_length_of_a_huge_file(tmp_path):
    path = sparse_file(tmp_path / "huge.bufr", 2 * GIB, section0(100))
    out = run_child(f"""
        limit_address_space({256 * MIB})
        print(outcome(lambda: _quorvel.parse_file({path!r})))
    """)
    assert out == f"ValueError: declared length 100 does not match buffer length {2 * GIB}"


@pytest.mark.parametrize("size", [(1 << 24) - 1, 1 << 24, (1 << 24) + 1])
def test_the_largest_message_length_decides_with_the_exact_file_length(tmp_path, size):
    path = sparse_file(tmp_path / "edge.bufr", size, section0((1 << 24) - 1))
    if size == (1 << 24) - 1:
        with pytest.raises(ValueError, match=r"^section \d at offset 8 is truncated$"):
            _quorvel.parse_file(path)
    else:
        with pytest.raises(ValueError, match=f"^declared length {(1 << 24) - 1} does not match buffer length {size}$"):
            _quorvel.parse_file(path)


def write_in_background(path, head, zeros):
    """A writer process: the reader holds the interpreter lock while it waits in open()."""
    code = ("import sys\n"
            f"with open({str(path)!r}, 'wb') as pipe:\n"
            f"    pipe.write({head!r})\n"
            f"    left = {zeros}\n"
            "    while left:\n"
            "        n = min(left, 1 << 20)\n"
            "        pipe.write(bytes(n))\n"
            "        left -= n\n")
    return subprocess.Popen([sys.executable, "-c", code], stderr=subprocess.DEVNULL)


@pytest.mark.parametrize("extra, expected", [
    (100, f"declared length 20 does not match buffer length {8 + (1 << 24) + 100}"),
    (MESSAGE_FILE_LIMIT, f"file is larger than {MESSAGE_FILE_LIMIT} bytes"),
])
def test_a_pipe_longer_than_any_message_is_counted_not_kept(tmp_path, extra, expected):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    writer = write_in_background(fifo, section0(20), (1 << 24) + extra)
    try:
        with pytest.raises((ValueError, OSError)) as raised:
            _quorvel.parse_file(str(fifo))
    finally:
        writer.kill()  # the reader may stop before the writer is done
        writer.wait()
    assert str(raised.value) == expected
    assert raised.type is (ValueError if extra == 100 else OSError)


def test_parse_all_file_holds_a_large_regular_file_once(tmp_path):
    size = 320 * MIB
    path = sparse_file(tmp_path / "large.bufr", size, build_message())
    out = run_child(f"""
        limit_address_space({size + size // 2})
        print(outcome(lambda: print(len(_quorvel.parse_all_file({path!r})), end=" ")))
    """)
    assert out == "1 ok"


def test_a_regular_table_file_past_the_limit_is_refused_before_reading(tmp_path):
    tables = tmp_path / "tables"
    tables.mkdir()
    sparse_file(tables / "element.table", TABLE_FILE_LIMIT + 1)
    (tables / "sequence.def").write_text("")
    with pytest.raises(ValueError, match=f"file is larger than {TABLE_FILE_LIMIT} bytes"):
        _quorvel.TableSet.from_eccodes(str(tables))


UNSIZED_GIVEN_UP = f"no BUFR message in {MESSAGE_FILE_LIMIT} bytes of a pipe or device"


@pytest.mark.parametrize("call, expected", [
    ("quorvel.read_values('/dev/zero')", f"DecodeError: /dev/zero: {UNSIZED_GIVEN_UP}"),
    ("quorvel.read_bufr('/dev/zero', errors='skip').attrs['errors'][0]['kind']", UNSIZED_GIVEN_UP),
    ("quorvel.read_values('/dev/urandom', errors='skip').attrs['errors'][-1]['error']",
     f"/dev/urandom: {UNSIZED_GIVEN_UP}"),
    ("list(quorvel.iter_messages('/dev/zero'))", f"OSError: /dev/zero: {UNSIZED_GIVEN_UP}"),
])
def test_the_api_reads_an_endless_device_in_bounded_memory(call, expected):
    out = run_child(f"""
        import quorvel, pandas
        limit_address_space({512 * MIB})
        def shown():
            print({call}, end=" ")
        print(outcome(shown))
    """, timeout=120)
    assert out in (f"{expected} ok", expected)


def test_the_api_reads_a_pipe_longer_than_its_memory(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    message = build_message()
    count = (600 * MIB) // len(message) // 8   # 75 MB of messages, read through 48 MiB of headroom
    writer = subprocess.Popen([sys.executable, "-c", f"import sys\nwith open({str(fifo)!r}, 'wb') as pipe:\n"
                               f"    for _ in range({count} // 1000): pipe.write({message!r} * 1000)\n"])
    try:
        out = run_child(f"""
            import quorvel
            limit_address_space({48 * MIB})
            print(outcome(lambda: print(sum(1 for _ in quorvel.iter_messages({str(fifo)!r})), end=" ")))
        """, timeout=120)
    finally:
        writer.kill()
        writer.wait()
    assert out == f"{count // 1000 * 1000} ok"
