"""Shared helpers of the m2u tests."""
import numpy as np


def assert_bits(got, want, nan_payload=False):
    """Same kind (array or NumPy scalar), dtype, shape and bytes. A NaN
    matches any NaN unless nan_payload: which operand's NaN an operation
    passes on is the compiler's choice, not part of a result."""
    assert type(got) is type(want), (type(got), type(want))
    got, want = np.ascontiguousarray(got), np.ascontiguousarray(want)
    assert got.dtype == want.dtype, (got.dtype, want.dtype)
    assert got.shape == want.shape, (got.shape, want.shape)
    if not nan_payload and got.dtype.kind == "f":
        nan = np.isnan(want)
        assert np.array_equal(np.isnan(got), nan), (got, want)
        got, want = got[~nan], want[~nan]
    assert got.tobytes() == want.tobytes(), (got, want)
