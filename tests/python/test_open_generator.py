"""The generator helper of vantorix._open: C++ step objects behind real
Python generators, shown through `_guarded` (an iterable with a clean-up)."""
import gc

import pytest

import vantorix._open as vo


class Probe:
    def __init__(self, items, fail_at=None, cleanup_error=None):
        self.items, self.fail_at, self.cleanup_error = items, fail_at, cleanup_error
        self.started = self.cleanups = 0

    def __iter__(self):
        self.started += 1
        for i, item in enumerate(self.items):
            if i == self.fail_at:
                raise ValueError("source failed")
            yield item

    def cleanup(self):
        self.cleanups += 1
        if self.cleanup_error:
            raise self.cleanup_error


def test_is_a_python_generator_that_runs_lazily():
    p = Probe([1, 2, 3])
    gen = vo._guarded(p, p.cleanup)
    assert type(gen).__name__ == "generator" and gen.__name__ == "_guarded"
    assert p.started == 0
    assert gen.send(None) == 1
    assert gen.send("ignored") == 2
    assert list(gen) == [3]
    assert p.cleanups == 1
    with pytest.raises(StopIteration):
        next(gen)
    assert p.cleanups == 1


def test_close_before_start_runs_nothing():
    p = Probe([1])
    gen = vo._guarded(p, p.cleanup)
    gen.close()
    assert (p.started, p.cleanups) == (0, 0)
    with pytest.raises(StopIteration):
        next(gen)


def test_close_mid_stream_cleans_up_once():
    p = Probe([1, 2, 3])
    gen = vo._guarded(p, p.cleanup)
    assert next(gen) == 1
    gen.close()
    gen.close()
    assert p.cleanups == 1
    assert gen.gi_frame is None


def test_finalised_after_break():
    p = Probe(range(10))
    for x in vo._guarded(p, p.cleanup):
        if x == 2:
            break
    gc.collect()
    assert p.cleanups == 1


def test_thrown_error_cleans_up_and_surfaces():
    p = Probe([1, 2])
    gen = vo._guarded(p, p.cleanup)
    next(gen)
    with pytest.raises(KeyError):
        gen.throw(KeyError("in"))
    assert p.cleanups == 1


def test_source_error_cleans_up_and_surfaces():
    p = Probe([1, 2, 3], fail_at=1)
    gen = vo._guarded(p, p.cleanup)
    assert next(gen) == 1
    with pytest.raises(ValueError, match="source failed"):
        next(gen)
    assert p.cleanups == 1


@pytest.mark.parametrize("how", ["source error", "thrown", "closed", "exhausted"])
def test_cleanup_error_replaces_the_one_in_flight(how):
    p = Probe([1, 2], fail_at=1 if how == "source error" else None, cleanup_error=RuntimeError("cleanup failed"))
    gen = vo._guarded(p, p.cleanup)
    next(gen)
    with pytest.raises(RuntimeError, match="cleanup failed") as e:
        if how == "source error":
            next(gen)
        elif how == "thrown":
            gen.throw(KeyError("in"))
        elif how == "closed":
            gen.close()
        else:
            list(gen)
    context = {"source error": ValueError, "thrown": KeyError, "closed": GeneratorExit, "exhausted": type(None)}[how]
    assert type(e.value.__context__) is context
    assert p.cleanups == 1


def test_generator_exit_is_pythons_own():
    # A close() during a yield inside the consumer's own try/finally.
    p = Probe([1, 2])
    gen = vo._guarded(p, p.cleanup)
    seen = []
    try:
        for x in gen:
            seen.append(x)
            raise LookupError
    except LookupError:
        pass
    del gen
    gc.collect()
    assert seen == [1] and p.cleanups == 1
