"""An allocation that fails anywhere below a native entry point raises MemoryError;
the process lives on. Each call runs under a sweep of address-space limits, so that
some attempts fail inside the core and some in the interpreter's own allocations."""

import pytest

from limited_process import MIB, needs_address_space_limit, run_child

pytestmark = needs_address_space_limit

# A compressed message of 2^16 - 1 subsets and 12 columns with 1-bit increments:
# about 790,000 values, some 45 MB in the core and more again as Python objects.
LARGE_MESSAGE = """
from bufr_builder import build_message
subsets, columns = 65535, 12
bits = 0
for _ in range(columns):                         # element 0 01 001: 7 bits
    bits = (bits << 13) | 1                      # R0 = 0 (7 bits), NBINC = 1 (6 bits)
    bits = (bits << subsets) | int("01" * (subsets // 2) + "0", 2)
width = columns * (13 + subsets)
data = (bits << (-width % 8)).to_bytes((width + 7) // 8, "big")
MESSAGE = build_message(descriptors=[1001] * columns, data=data, subsets=subsets, compressed=True)
TABLES = _quorvel.TableSet.from_bufr4_45(PATH)
"""

# The bundled tables, found without importing the package: its import brings numpy,
# whose threads would need memory of their own under the limits below.
TABLES_PATH = """
import importlib.util, os
PATH = os.path.join(importlib.util.find_spec("quorvel").submodule_search_locations[0], "tables", "wmo_bufr4_v45")
"""

# The package's engine, loaded on its own for the same reason.
ENGINE = """
import importlib.machinery, importlib.util
_PACKAGE = os.path.dirname(os.path.dirname(PATH))
_FILE = next(os.path.join(_PACKAGE, "_engine" + suffix) for suffix in importlib.machinery.EXTENSION_SUFFIXES
             if os.path.exists(os.path.join(_PACKAGE, "_engine" + suffix)))
_spec = importlib.util.spec_from_file_location("_engine", _FILE)
ENGINE = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ENGINE)
BUNDLED = os.path.join(_PACKAGE, "tables", "wmo_versions")
"""

CALLS = {
    "decode with tables": (TABLES_PATH + LARGE_MESSAGE, "_quorvel.decode_values_with_tables(MESSAGE, TABLES)", 4 * MIB),
    "table loading": (TABLES_PATH,
                      "_quorvel.TableSet.from_bufr4_45(PATH)", MIB // 16),
    "splitting a buffer": ("from bufr_builder import minimal_message; DATA = minimal_message() * 200000",
                           "_quorvel.parse_all_bytes(DATA)", 2 * MIB),
    "expansion": (TABLES_PATH + LARGE_MESSAGE, "TABLES.expand([1001] * 400000)", MIB // 2),
    "engine decode": (TABLES_PATH + LARGE_MESSAGE + ENGINE,
                      "ENGINE.decode([MESSAGE] * 3, threads=1, bundled=BUNDLED, code_flags=PATH, long_table=True)",
                      4 * MIB),
    "engine scan": (TABLES_PATH + ENGINE + "from bufr_builder import minimal_message; DATA = minimal_message() * 200000",
                    "ENGINE.scan(DATA)", 2 * MIB),
}


@pytest.mark.parametrize("setup, call, step", CALLS.values(), ids=CALLS.keys())
def test_allocation_failure_raises_memory_error(setup, call, step):
    # Limits grow until the call succeeds: how much room that takes varies a little
    # with the allocator's state, so the sweep ends at the first success, not at a
    # fixed count.
    sweep = (f"outcomes = set()\n"
             f"for headroom in range(0, 256 * {step}, {step}):\n"
             f"    limit_address_space(headroom)\n"
             f"    outcomes.add(outcome(lambda: {call}).split(':')[0])\n"
             f"    lift_address_space_limit()\n"
             f"    if 'ok' in outcomes:\n"
             f"        break\n"
             f"print(' '.join(sorted(outcomes)))\n")
    assert run_child(setup + "\n" + sweep, timeout=120) == "MemoryError ok"
