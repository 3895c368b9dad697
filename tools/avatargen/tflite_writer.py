"""A small writer of TensorFlow Lite model files ("TFL3" flatbuffers) for the
fixtures: tensors, builtin operators and named signatures, one subgraph a
signature, serialised through the schema bindings that ship with the LiteRT
runtime. Models written here are tiny but real: the LiteRT interpreter runs
them."""
from __future__ import annotations

import flatbuffers
import numpy as np
from ai_edge_litert import schema_py_generated as S

_TYPES = {np.dtype(np.float32): S.TensorType.FLOAT32, np.dtype(np.int32): S.TensorType.INT32}


class Subgraph:
    """One signature's graph: add tensors and operators, then name its
    inputs and outputs."""

    def __init__(self, model: "Model", key: str):
        self.model, self.key = model, key
        self.g = S.SubGraphT()
        self.g.tensors, self.g.operators, self.g.inputs, self.g.outputs = [], [], [], []
        self.sig_in: list[tuple[str, int]] = []
        self.sig_out: list[tuple[str, int]] = []

    def tensor(self, shape, dtype=np.float32, data=None, name=None) -> int:
        t = S.TensorT()
        t.shape = list(shape)
        t.type = _TYPES[np.dtype(dtype)]
        t.name = name or f"t{len(self.g.tensors)}"
        t.buffer = self.model.buffer(None if data is None else np.ascontiguousarray(data, dtype=dtype))
        self.g.tensors.append(t)
        return len(self.g.tensors) - 1

    def const(self, array, dtype=np.float32) -> int:
        a = np.asarray(array, dtype=dtype)
        return self.tensor(a.shape, dtype, a)

    def input(self, name, shape, dtype=np.float32) -> int:
        i = self.tensor(shape, dtype, name=name)
        self.g.inputs.append(i)
        self.sig_in.append((name, i))
        return i

    def output(self, name, index) -> None:
        self.g.outputs.append(index)
        self.sig_out.append((name, index))

    def op(self, code, inputs, out_shape, options_type=0, options=None, dtype=np.float32) -> int:
        out = self.tensor(out_shape, dtype)
        o = S.OperatorT()
        o.opcodeIndex = self.model.opcode(code)
        o.inputs, o.outputs = list(inputs), [out]
        o.builtinOptionsType, o.builtinOptions = options_type, options
        self.g.operators.append(o)
        return out

    # The operators the fixtures use.
    def reshape(self, x, shape):
        opt = S.ReshapeOptionsT()
        opt.newShape = list(shape)
        return self.op(S.BuiltinOperator.RESHAPE, [x, self.const(shape, np.int32)], shape,
                       S.BuiltinOptions.ReshapeOptions, opt)

    def unary(self, code, x, shape):
        return self.op(code, [x], shape)

    def mean(self, x, axes, shape):
        opt = S.ReducerOptionsT()
        opt.keepDims = False
        return self.op(S.BuiltinOperator.MEAN, [x, self.const(axes, np.int32)], shape,
                       S.BuiltinOptions.ReducerOptions, opt)

    def binary(self, code, a, b, shape):
        opts = {S.BuiltinOperator.ADD: (S.BuiltinOptions.AddOptions, S.AddOptionsT),
                S.BuiltinOperator.MUL: (S.BuiltinOptions.MulOptions, S.MulOptionsT)}[code]
        return self.op(code, [a, b], shape, opts[0], opts[1]())

    def fully_connected(self, x, weights, shape):
        return self.op(S.BuiltinOperator.FULLY_CONNECTED, [x, self.const(weights), -1], shape,
                       S.BuiltinOptions.FullyConnectedOptions, S.FullyConnectedOptionsT())

    def slice(self, x, begin, size):
        return self.op(S.BuiltinOperator.SLICE, [x, self.const(begin, np.int32), self.const(size, np.int32)], size,
                       S.BuiltinOptions.SliceOptions, S.SliceOptionsT())

    def transpose(self, x, perm, shape):
        return self.op(S.BuiltinOperator.TRANSPOSE, [x, self.const(perm, np.int32)], shape,
                       S.BuiltinOptions.TransposeOptions, S.TransposeOptionsT())

    def conv1x1(self, x, weights, bias, shape):
        opt = S.Conv2DOptionsT()
        opt.padding, opt.strideW, opt.strideH = S.Padding.VALID, 1, 1
        opt.dilationWFactor = opt.dilationHFactor = 1
        w = np.asarray(weights, np.float32)[:, None, None, :]  # (out, 1, 1, in)
        return self.op(S.BuiltinOperator.CONV_2D, [x, self.const(w), self.const(bias)], shape,
                       S.BuiltinOptions.Conv2DOptions, opt)

    def resize_nearest(self, x, hw, shape):
        return self.op(S.BuiltinOperator.RESIZE_NEAREST_NEIGHBOR, [x, self.const(hw, np.int32)], shape,
                       S.BuiltinOptions.ResizeNearestNeighborOptions, S.ResizeNearestNeighborOptionsT())


class Model:
    def __init__(self):
        self.buffers = [S.BufferT()]  # buffer 0: the empty buffer of tensors without data
        self.codes: list[int] = []
        self.subgraphs: list[Subgraph] = []

    def buffer(self, array) -> int:
        if array is None:
            return 0
        b = S.BufferT()
        b.data = np.frombuffer(array.tobytes(), np.uint8)
        self.buffers.append(b)
        return len(self.buffers) - 1

    def opcode(self, code) -> int:
        if code not in self.codes:
            self.codes.append(code)
        return self.codes.index(code)

    def signature(self, key: str) -> Subgraph:
        g = Subgraph(self, key)
        self.subgraphs.append(g)
        return g

    def to_bytes(self) -> bytes:
        m = S.ModelT()
        m.version = 3
        m.description = "vantorix fixture"
        m.buffers = self.buffers
        m.operatorCodes = []
        for c in self.codes:
            oc = S.OperatorCodeT()
            oc.builtinCode, oc.deprecatedBuiltinCode, oc.version = c, min(c, 127), 1
            m.operatorCodes.append(oc)
        m.subgraphs, m.signatureDefs = [], []
        for i, g in enumerate(self.subgraphs):
            g.g.name = g.key
            m.subgraphs.append(g.g)
            sd = S.SignatureDefT()
            sd.signatureKey, sd.subgraphIndex = g.key, i
            sd.inputs = [_tensor_map(n, t) for n, t in g.sig_in]
            sd.outputs = [_tensor_map(n, t) for n, t in g.sig_out]
            m.signatureDefs.append(sd)
        b = flatbuffers.Builder(1 << 20)
        b.Finish(m.Pack(b), file_identifier=b"TFL3")
        return bytes(b.Output())


def _tensor_map(name, index):
    t = S.TensorMapT()
    t.name, t.tensorIndex = name, index
    return t
