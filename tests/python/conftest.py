import os
import pathlib
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

DATA = HERE.parent / "data"


@pytest.fixture
def data_dir() -> pathlib.Path:
    return DATA
