"""The module's public surface: registration order, signatures, conventions."""

import inspect
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import _quorvel
from bufr_builder import minimal_message

CLASSES = ["BufrMessage", "DecodedValue", "Descriptor", "ElementDefinition", "SequenceDefinition", "TableSet"]
FUNCTIONS = {
    "parse_bytes": "(data)",
    "parse_file": "(path)",
    "parse_all_bytes": "(data)",
    "parse_all_file": "(path)",
    "expand_descriptors": "(table_dir, descriptors)",
    "decode_values": "(data, table_dir)",
    "decode_values_with_tables": "(data, tables)",
    "decode_values_with_definitions": "(data, definitions_root)",
}


def registered(names):
    return list(names)


def test_classes_then_functions_in_order():
    public = [name for name in vars(_quorvel) if not name.startswith("__")]
    assert public == CLASSES + list(FUNCTIONS)
    assert _quorvel.__doc__ in (None, "")


ATTRIBUTES = {
    "BufrMessage": {"total_length", "edition", "section1_length", "master_table_number", "originating_centre",
                    "originating_subcentre", "update_sequence_number", "local_section_present", "data_category",
                    "international_data_subcategory", "local_data_subcategory", "master_tables_version_number",
                    "local_tables_version_number", "typical_year", "typical_month", "typical_day", "typical_hour",
                    "typical_minute", "typical_second", "section2_length", "section3_length", "number_of_subsets",
                    "observed_data", "compressed_data", "unexpanded_descriptors", "section4_length",
                    "section4_data_offset", "section4_data_length"},
    "DecodedValue": {"descriptor", "name", "raw_value", "raw", "raw_text", "raw_meaning", "data"},
    "Descriptor": {"f", "x", "y", "fxy", "from_fxy"},
    "ElementDefinition": {"code", "abbreviation", "element_type", "name", "unit", "scale", "reference", "width"},
    "SequenceDefinition": {"code", "members"},
    "TableSet": {"from_eccodes", "from_definitions", "from_bufr4_45", "element_count", "sequence_count",
                 "get_element", "get_sequence", "get_meaning", "expand"},
}


@pytest.mark.parametrize("name", CLASSES)
def test_class_attributes(name):
    cls = getattr(_quorvel, name)
    own = {attribute for attribute in vars(cls) if not attribute.startswith("__")}
    assert own == ATTRIBUTES[name]
    assert "__eq__" not in vars(cls) and "__hash__" not in vars(cls)


@pytest.mark.parametrize("name", registered(FUNCTIONS))
def test_function_signature_and_docstring(name):
    function = getattr(_quorvel, name)
    assert str(inspect.signature(function)) == FUNCTIONS[name]
    assert function.__text_signature__ == FUNCTIONS[name]
    assert not function.__doc__
    for parameter in inspect.signature(function).parameters.values():
        assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert parameter.default is inspect.Parameter.empty


@pytest.mark.parametrize("name", registered(CLASSES))
def test_class_names_are_bare(name):
    cls = getattr(_quorvel, name)
    assert cls.__name__ == cls.__qualname__ == name
    assert not cls.__doc__


@pytest.mark.parametrize("name", [n for n in registered(CLASSES) if n not in ("Descriptor", "TableSet")])
def test_record_classes_cannot_be_constructed(name):
    with pytest.raises(TypeError):
        getattr(_quorvel, name)()


def test_calling_conventions():
    data = minimal_message()
    assert _quorvel.parse_bytes(data=data).total_length == 45
    with pytest.raises(TypeError):
        _quorvel.parse_bytes()
    with pytest.raises(TypeError):
        _quorvel.parse_bytes(data, data)
    with pytest.raises(TypeError):
        _quorvel.parse_bytes(buffer=data)
    with pytest.raises(TypeError):
        _quorvel.parse_bytes(data, data=data)


class BytesSubclass(bytes):
    pass


class StrSubclass(str):
    pass


def test_bytes_subclass_accepted():
    assert _quorvel.parse_bytes(BytesSubclass(minimal_message())).total_length == 45


@pytest.mark.parametrize("value", [bytearray(minimal_message()), memoryview(minimal_message()), "BUFR", None, 5])
def test_data_must_be_bytes(value):
    with pytest.raises(TypeError, match="data"):
        _quorvel.parse_bytes(value)
    with pytest.raises(TypeError, match="data"):
        _quorvel.parse_all_bytes(value)


@pytest.mark.parametrize("value", [b"/tmp/x", pathlib.Path("/tmp/x"), 3])
def test_path_must_be_str(value):
    with pytest.raises(TypeError, match="path"):
        _quorvel.parse_file(value)
    with pytest.raises(TypeError, match="path"):
        _quorvel.parse_all_file(value)


def test_str_subclass_path_accepted(tmp_path):
    path = tmp_path / "m.bufr"
    path.write_bytes(minimal_message())
    assert _quorvel.parse_file(StrSubclass(str(path))).total_length == 45


def test_path_that_cannot_be_utf8():
    with pytest.raises(UnicodeEncodeError):
        _quorvel.parse_file("bad\udcff.bufr")


@pytest.mark.parametrize("function", [_quorvel.parse_file, _quorvel.parse_all_file])
def test_file_errors_are_os_errors(function, tmp_path):
    with pytest.raises(OSError) as raised:
        function(str(tmp_path / "missing.bufr"))
    assert str(raised.value) == "No such file or directory (os error 2)"
    assert type(raised.value) is FileNotFoundError or type(raised.value) is OSError
    with pytest.raises(OSError) as raised:
        function(str(tmp_path))
    assert str(raised.value) == "Is a directory (os error 21)"
    with pytest.raises(OSError) as raised:
        function("a\0b")
    assert str(raised.value) == "file name contained an unexpected NUL byte"


def test_relative_path_is_taken_from_the_current_directory(tmp_path, monkeypatch):
    (tmp_path / "rel.bufr").write_bytes(minimal_message())
    monkeypatch.chdir(tmp_path)
    assert _quorvel.parse_file("rel.bufr").total_length == 45


def test_one_module_object_per_process():
    code = textwrap.dedent(
        """
        import sys, _quorvel
        first = _quorvel
        del sys.modules["_quorvel"]
        import _quorvel
        assert _quorvel is first
        print("same")
        """
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "same"


def test_sub_interpreter_import_is_refused():
    subinterpreters = pytest.importorskip("_xxsubinterpreters")
    directory = str(pathlib.Path(_quorvel.__file__).parent)
    interp = subinterpreters.create()
    try:
        code = (
            f"import sys; sys.path.insert(0, {directory!r})\n"
            "try:\n    import _quorvel\nexcept ImportError as e:\n    raise SystemExit('refused: ' + str(e))\n"
        )
        with pytest.raises(subinterpreters.RunFailedError, match="refused"):
            subinterpreters.run_string(interp, code)
    finally:
        subinterpreters.destroy(interp)


def test_only_the_init_function_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed")
    result = subprocess.run([nm, "-D", "--defined-only", _quorvel.__file__], capture_output=True, text=True, check=True)
    symbols = [line.split()[-1] for line in result.stdout.splitlines() if line.strip()]
    assert symbols == ["PyInit__quorvel"]


def test_stub_file_lists_the_surface():
    stub = pathlib.Path(_quorvel.__file__).with_name("_quorvel.pyi")
    if not stub.exists():
        stub = pathlib.Path(__file__).resolve().parents[2] / "python" / "_quorvel.pyi"
    text = stub.read_text()
    for name in registered(CLASSES):
        assert f"class {name}:" in text
    for name in registered(FUNCTIONS):
        assert f"def {name}(" in text
