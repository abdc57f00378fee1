"""The optional dependencies (pandas, pyarrow, Dask), imported when first needed."""

from __future__ import annotations


def require(module: str, extra: str):
    """`module` imported, or an ImportError that names the extra to install."""
    try:
        return __import__(module)
    except ImportError as error:
        raise ImportError(f"this needs {module}: pip install 'quorvel[{extra}]'") from error
