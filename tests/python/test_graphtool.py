"""The graphtool command line: pass list, usage errors, chained passes."""
import subprocess

from rewrite_support import graphs, graphtool, run_passes


def run(*args):
    return subprocess.run([str(graphtool()), *map(str, args)], capture_output=True, text=True)


def test_lists_its_passes():
    p = run("--list")
    assert p.returncode == 0
    assert {"gridsample-fast", "has-baked-gridsample-fast", "blend-gemm", "head-cubic"} <= set(p.stdout.split())


def test_usage_errors(tmp_path):
    src = tmp_path / "in.onnx"
    src.write_bytes(graphs.blend_model().SerializeToString())
    for args, message in [((), "usage: graphtool"), (("nope", src), 'graphtool: unknown pass "nope"'),
                          (("blend-gemm,", src), 'unknown pass ""'),
                          (("blend-gemm", tmp_path / "missing.onnx"), "graphtool: cannot open ")]:
        p = run(*args)
        assert p.returncode in (1, 2) and message in p.stderr, (args, p.stderr)


def test_passes_run_in_order_on_each_others_output(tmp_path):
    m = graphs.blend_model().SerializeToString()
    results, out = run_passes(m, "blend-gemm,head-cubic,blend-gemm", tmp_path)
    assert results == ["1", "0", "0"]
    assert run("blend-gemm", tmp_path / "out.onnx").stdout == "blend-gemm: 0\n"  # no output file: a dry run
