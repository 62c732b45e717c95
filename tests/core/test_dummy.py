"""The absorbing placeholder value."""
import math
import warnings

import pytest

from quillon.tarvine.dummy_value import Dummy


def held(value):
    assert type(value) is Dummy
    return int.__int__(value)


def test_is_an_int_holding_its_number():
    assert issubclass(Dummy, int) and Dummy.__mro__ == (Dummy, int, object)
    assert held(Dummy()) == 1
    assert held(Dummy(5, "a", key=3)) == 5
    assert held(Dummy("7")) == 7
    assert held(Dummy(number=4)) == 4
    with pytest.raises(ValueError):
        Dummy("seven")
    with pytest.raises(TypeError):
        Dummy(None)


def test_unpacks_into_as_many_names_as_it_holds():
    (one,) = Dummy()
    a, b = Dummy(2)
    assert held(one) == held(a) == held(b) == 1
    assert len(Dummy(3)) == 3
    with pytest.raises(ValueError):
        x, y = Dummy()
    assert len(Dummy(0)) == 0 and list(iter(Dummy(0))) == []
    assert [x for x in Dummy(-2)] == []
    with pytest.raises(ValueError):
        len(Dummy(-1))


@pytest.mark.parametrize("op", [
    lambda d: d + 10, lambda d: 10 + d, lambda d: d * 2, lambda d: 2 * d, lambda d: d - 1,
    lambda d: 1 - d, lambda d: d / 2, lambda d: 2 / d, lambda d: d // 2, lambda d: 2 // d,
    lambda d: d % 2, lambda d: 2 % d, lambda d: divmod(d, 2), lambda d: divmod(2, d),
    lambda d: d ** 2, lambda d: 2 ** d, lambda d: pow(d, 2, 5), lambda d: -d, lambda d: +d,
    lambda d: abs(d), lambda d: ~d, lambda d: round(d, 2), lambda d: round(d), lambda d: math.floor(d),
    lambda d: math.ceil(d), lambda d: math.trunc(d), lambda d: d(1, 2, k=3), lambda d: d["k"]["j"],
    lambda d: d.a.b(1).c[2], lambda d: d.__anything__, lambda d: d == d, lambda d: d != 3,
])
def test_absorbing_operations_give_a_new_dummy_holding_one(op):
    d = Dummy(3)
    result = op(d)
    assert held(result) == 1 and result is not d


def test_in_place_operators_give_a_new_dummy():
    for apply in ("d += 1", "d -= 1", "d *= 2", "d /= 2", "d //= 2", "d %= 2", "d **= 2"):
        ns = {"d": Dummy(3)}
        exec(apply, ns)
        assert held(ns["d"]) == 1


def test_writes_are_dropped_and_deletion_fails_like_int():
    d = Dummy(3)
    d.x = 3
    assert held(d.x) == 1
    d[0] = 3
    assert held(d[0]) == 1
    del d[0]
    with pytest.raises(AttributeError):
        del d.x


def test_truth_text_hash_and_conversions():
    d = Dummy(7)
    assert bool(Dummy(5)) is False
    assert str(d) == repr(d) == f"{d}" == ""
    assert hash(d) == hash(Dummy(2)) == 1
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert int(d) == 1 and type(int(d)) is int
    assert float(d) == 7.0 and f"{d:03d}" == "007"


def test_what_is_not_absorbed_behaves_as_the_plain_int():
    assert (Dummy(3) < 5) is True and (Dummy(3) >= 4) is False
    assert Dummy(3) & 1 == 1 and type(Dummy(3) & 1) is int
    assert Dummy(3) << 1 == 6 and Dummy(6) | 1 == 7
    assert Dummy(9).real == 9 and Dummy(9).bit_length() == 4


def test_equality_never_holds_and_containers_use_identity():
    d = Dummy()
    assert not (Dummy() == Dummy()) and not (Dummy() != Dummy())
    assert d in [d] and Dummy() not in [Dummy()]
    table = {d: "found"}
    assert table[d] == "found"
    assert Dummy() not in table


def test_ordinary_use_does_not_leak(no_leak):
    def op():
        d = Dummy(2)
        a, b = d
        d.x.y(1)[2] + 3
        d.z = 1
    no_leak(op)
