import numpy as np
import pytest

from kestrix import BoundaryTriggerDetail, Optimization

MEMBERS = [
    (Optimization, "AUTO", 0),
    (Optimization, "FAST_BUILD", 1),
    (Optimization, "BALANCED", 2),
    (Optimization, "FAST_RUNTIME", 3),
    (BoundaryTriggerDetail, "NONE", 0),
    (BoundaryTriggerDetail, "TOKENS", 1),
    (BoundaryTriggerDetail, "EXACT", 2),
]


@pytest.mark.parametrize("cls, name, value", MEMBERS)
def test_members(cls, name, value):
    member = getattr(cls, name)
    assert type(member) is cls
    assert member is getattr(cls, name)
    assert int(member) == value
    assert repr(member) == str(member) == f"{cls.__name__}.{name}"
    assert bool(member)
    assert member == value and value == member and not (member != value)
    assert member == np.int64(value) and member == (value == 1 if value in (0, 1) else value)
    assert member != value + 1 and value + 1 != member
    assert member != float(value)
    assert member != str(value) and member != name and member is not None and member != None  # noqa: E711
    assert member != 2**70


def test_declaration_order():
    names = [n for n in vars(Optimization) if n.isupper()]
    assert names == ["AUTO", "FAST_BUILD", "BALANCED", "FAST_RUNTIME"]
    names = [n for n in vars(BoundaryTriggerDetail) if n.isupper()]
    assert names == ["NONE", "TOKENS", "EXACT"]


def test_members_of_the_same_class():
    assert Optimization.BALANCED == Optimization.BALANCED
    assert Optimization.BALANCED != Optimization.AUTO
    # Equal values in different option classes are not equal.
    assert BoundaryTriggerDetail.TOKENS != Optimization.FAST_BUILD
    assert not (BoundaryTriggerDetail.TOKENS == Optimization.FAST_BUILD)


@pytest.mark.parametrize(
    "operation",
    [
        lambda: Optimization.AUTO < Optimization.FAST_BUILD,
        lambda: Optimization.AUTO <= 1,
        lambda: 1 > Optimization.AUTO,
        lambda: Optimization.FAST_RUNTIME >= Optimization.AUTO,
        lambda: hash(Optimization.AUTO),
        lambda: {BoundaryTriggerDetail.NONE: 1},
        lambda: [10, 20][Optimization.FAST_BUILD],
        lambda: range(3)[BoundaryTriggerDetail.TOKENS],
    ],
)
def test_unsupported_operations_raise_type_error(operation):
    with pytest.raises(TypeError):
        operation()


def test_int_is_not_an_index():
    assert [10, 20][int(Optimization.FAST_BUILD)] == 20
