"""Values in context: the qualifiers in force at each value (the height of its
sensor, the time period it covers, the level it belongs to, the statistic it
is), and conditions on them.

The engine decides which qualifier is in force where, as it walks each subset
(``src/core/batch/qualifiers.hpp`` holds the rule): a qualifier holds for
itself and the values after it in its subset until a value of the same kind
replaces it, a missing value of the same element cancels it, the replication it
was given in ends (what was in force before the replication holds again), or a
marker operator (2 22 000, 2 23 000, 2 24 000, ...: data about values given
before) ends them all. Two time periods in consecutive values give a period from
the first to the second.

Per qualifier kind the engine gives, for every row, how many rows back the
qualifier in force is (-1: none). From those this module makes

* the context columns of :func:`quorvel.read_values` ``(context=True)``, and
* the columns of ``read_bufr(columns=["airTemperature[heightOfSensorAboveLocalGroundOrDeckOfMarinePlatform=2]"])``.
"""

from __future__ import annotations

import re
from dataclasses import dataclass

import numpy as np

#: The qualifier kinds in the engine's order (QualifierKind), each with its context
#: column, the elements that give it and the unit of the column.
@dataclass(frozen=True)
class QualifierKind:
    column: str
    codes: tuple[int, ...]
    unit: str


QUALIFIER_KINDS = (
    QualifierKind("sensorHeight", (7032,), "m"),
    QualifierKind("sensorHeightAboveWater", (7033,), "m"),
    QualifierKind("timePeriod", (4023, 4024, 4025, 4026, 4086), "s"),
    QualifierKind("timePeriodEnd", (4023, 4024, 4025, 4026, 4086), "s"),
    QualifierKind("pressureLevel", (7004,), "Pa"),
    QualifierKind("heightLevel", (7002, 7007, 7009, 7010), "m"),
    QualifierKind("verticalSoundingSignificance", (8001,), "flag table"),
    QualifierKind("extendedVerticalSoundingSignificance", (8042,), "flag table"),
    QualifierKind("verticalSignificanceSurfaceObservations", (8002,), "code table"),
    QualifierKind("firstOrderStatistics", (8023,), "code table"),
    QualifierKind("timeSignificance", (8021,), "code table"),
)
#: The context columns, in order.
CONTEXT_COLUMNS = tuple(kind.column for kind in QUALIFIER_KINDS)
#: Seconds per unit of the time period elements: the time columns are in seconds
#: whatever unit a message gave its period in.
SECONDS = {4023: 86400.0, 4024: 3600.0, 4025: 60.0, 4026: 1.0, 4086: 1.0}
_SECONDS_BY_CODE = np.zeros(max(SECONDS) + 1)
_SECONDS_BY_CODE[list(SECONDS)] = list(SECONDS.values())


def context_array_name(kind: int) -> str:
    """The name, among a decode's per-row arrays, of kind `kind`'s rows back."""
    return "context_" + QUALIFIER_KINDS[kind].column


def split_context(context: np.ndarray, rows: int) -> dict[str, np.ndarray]:
    """The engine's context array (kind after kind) as one per-row array per kind (views)."""
    per_kind = context.reshape(len(QUALIFIER_KINDS), rows)
    return {context_array_name(k): per_kind[k] for k in range(len(QUALIFIER_KINDS))}


def qualifier_rows(arrays: dict[str, np.ndarray], kind: int) -> np.ndarray:
    """Per row: the row of its qualifier of kind `kind`, or -1."""
    back = arrays[context_array_name(kind)]
    return np.where(back >= 0, np.arange(len(back)) - back, -1)


def context_columns(arrays: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
    """The context columns of a decode's rows: per kind the value of the qualifier in
    force (float64, NaN where none; time periods in seconds)."""
    value, descriptor = arrays["value"], arrays["descriptor"]
    row = np.arange(len(value))
    out = {}
    for k, kind in enumerate(QUALIFIER_KINDS):
        back = arrays[context_array_name(k)]
        present = back >= 0
        if not present.any():   # most kinds are absent from most reports
            out[kind.column] = np.full(len(value), np.nan)
            continue
        # Rows without a qualifier read their own value, then NaN: no mask is compacted.
        source = row - np.maximum(back, 0)
        found = value.take(source)
        if kind.unit == "s":
            found *= _SECONDS_BY_CODE.take(np.minimum(descriptor.take(source), len(_SECONDS_BY_CODE) - 1))
        out[kind.column] = np.where(present, found, np.nan)
    return out


# --- conditions in column names ---------------------------------------------------

#: A column name with conditions: LABEL[QUALIFIER=NUMBER,QUALIFIER=NUMBER...].
CONDITION_FORM = "LABEL[QUALIFIER=NUMBER] (several conditions separated by commas)"
_CONDITIONED = re.compile(r"(?P<label>[^\[\]]+)\[(?P<conditions>[^\[\]]*)\]")
_CONDITION = re.compile(r"\s*(?P<qualifier>[A-Za-z0-9_]+)\s*=\s*(?P<value>[-+0-9.eE]+)\s*")


@dataclass(frozen=True)
class Condition:
    """The qualifier of kind `kind` in force must be a value of one of `codes` (the
    elements its key stands for) equal to `value`, in that element's own unit, as decoded."""
    kind: int               # in QUALIFIER_KINDS
    codes: tuple[int, ...]
    value: float


@dataclass(frozen=True)
class ConditionedColumn:
    name: str                   # as the caller wrote it
    label: str                  # the values' key, #N#key or code
    conditions: tuple[Condition, ...]   # all must hold


def is_conditioned(name: object) -> bool:
    return isinstance(name, str) and ("[" in name or "]" in name)


def parse_conditioned(name: str, code_of_key: dict[str, tuple[int, ...]]) -> ConditionedColumn:
    """`name` as a conditioned column; a ValueError says what is wrong with it.
    `code_of_key`: the element codes each qualifier key stands for."""
    whole = _CONDITIONED.fullmatch(name)
    if whole is None:
        raise ValueError(f"columns: {name!r} is not a conditioned column: write {CONDITION_FORM}")
    conditions = []
    for text in whole.group("conditions").split(","):
        condition = _CONDITION.fullmatch(text)
        if condition is None:
            raise ValueError(f"columns: {text.strip()!r} in {name!r} is not a condition: write QUALIFIER=NUMBER")
        try:
            value = float(condition.group("value"))
        except ValueError:
            raise ValueError(f"columns: {condition.group('value')!r} in {name!r} is not a number") from None
        conditions.append(_condition_on(condition.group("qualifier"), value, name, code_of_key))
    return ConditionedColumn(name, whole.group("label").strip(), tuple(conditions))


def _condition_on(qualifier: str, value: float, name: str, code_of_key: dict[str, tuple[int, ...]]) -> Condition:
    """A condition on a qualifier key (or six-digit code). A time period's condition is
    on the period alone or on the start of a pair: the end is in ``timePeriodEnd``."""
    codes = (int(qualifier),) if qualifier.isdigit() and len(qualifier) == 6 else code_of_key.get(qualifier, ())
    for k, kind in enumerate(QUALIFIER_KINDS):
        if any(code in kind.codes for code in codes):
            return Condition(k, tuple(code for code in codes if code in kind.codes), value)
    known = sorted({key for key, keyed in code_of_key.items()
                    if any(code in kind.codes for code in keyed for kind in QUALIFIER_KINDS)})
    raise ValueError(f"columns: {qualifier!r} in {name!r} is not a qualifier; qualifiers: {', '.join(known)}")


def condition_holds(arrays: dict[str, np.ndarray], rows: np.ndarray, column: ConditionedColumn) -> np.ndarray:
    """Per row of `rows`: whether every condition of `column` holds there."""
    holds = np.ones(len(rows), dtype=bool)
    for condition in column.conditions:
        qualifier = qualifier_rows(arrays, condition.kind)[rows]
        present = qualifier >= 0
        at = qualifier[present]
        # Decoded values are integers over a power of ten: equal within rounding.
        hit = np.isin(arrays["descriptor"][at], condition.codes) & np.isclose(
            arrays["value"][at], condition.value, rtol=1e-12, atol=1e-9)
        holds[present] &= hit
        holds[~present] = False
    return holds
