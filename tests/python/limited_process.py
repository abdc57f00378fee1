"""Runs a piece of Python in a child process with a time limit and, optionally, a
limit on its address space, so that a read without end or an allocation failure
cannot take the test run down with it."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import _quorvel

TESTS_DIR = pathlib.Path(__file__).resolve().parent

PRELUDE = f"""
import os, resource, sys
sys.path.insert(0, {str(TESTS_DIR)!r})
import _quorvel

def touch_cxx_runtime_thread_data():
    # The C++ runtime arrives with the module through dlopen, so its thread-local block
    # is made on first use. Were that first use a thrown bad_alloc under a limit, the
    # loader could not allocate the block and would abort the whole process.
    import ctypes
    try:
        ctypes.CDLL("libstdc++.so.6").__cxa_get_globals()
    except (OSError, AttributeError):
        pass

touch_cxx_runtime_thread_data()

def address_space():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize in /proc/self/status")

def limit_address_space(headroom):
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + headroom, resource.RLIM_INFINITY))

def lift_address_space_limit():
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

def outcome(call):
    try:
        call()
    except Exception as error:
        return f"{{type(error).__name__}}: {{error}}"
    return "ok"
"""

MIB = 1 << 20


def sanitized_build() -> bool:
    """AddressSanitizer reserves terabytes of address space: a limit on it means nothing there."""
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        return True
    return b"__asan_init" in pathlib.Path(_quorvel.__file__).read_bytes()


needs_address_space_limit = pytest.mark.skipif(
    not sys.platform.startswith("linux") or sanitized_build(),
    reason="address-space limits are measured through /proc and meaningless under AddressSanitizer",
)


def run_child(body: str, timeout: float = 60) -> str:
    """Runs PRELUDE + body; returns what the child printed. A crash or hang fails the test."""
    code = PRELUDE + textwrap.dedent(body)
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child did not finish within {timeout} s")
    assert done.returncode == 0, f"child ended with {done.returncode}: {done.stderr[-2000:]}"
    return done.stdout.strip()
