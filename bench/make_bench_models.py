#!/usr/bin/python3
"""Writes two face models of real size for the benchmarks into a folder, and prints their cost.

    /usr/bin/python3 bench/make_bench_models.py OUT_DIR

The real models cannot be downloaded here, and the test models (scripts/make_test_models.py) cost
almost nothing to run, so timings taken with them say nothing about the face step. These two have
the inputs and outputs of the real ones and about their compute, with random weights:

det_10g.onnx   input "input.1" float [1, 3, H, W]; outputs score_8, score_16, score_32 [N, 1],
               bbox_8, bbox_16, bbox_32 [N, 4], kps_8, kps_16, kps_32 [N, 10], two anchors per
               cell, as in make_test_models.py. Inside: a ResNet-style backbone (deep stem, basic
               blocks) to strides 8, 16 and 32, a top-down and bottom-up feature pyramid, and a
               head of stacked 3 x 3 convolutions per stride: about 10 G multiply-adds at 640 x 640.
w600k_r50.onnx input "input.1" float [N, 3, 112, 112]; output "683" [N, 512]. Inside: an
               "improved" ResNet-50 (blocks 3, 4, 14, 3 of pre-activation basic blocks with PReLU,
               widths 64 to 512) and a fully connected layer from 512 x 7 x 7 to 512: about 43
               million weights and 6.3 G multiply-adds per face.

Where the faces are: random weights find nothing, so the detector carries the test detector's
marker branch (make_test_models.py), which finds the test faces (discs with saturated quarters,
server/tests/support/faces_fixture.hpp) at their exact boxes and keypoints. The random head is
added to it, bounded: at most +-0.5 on a score logit and +-0.05 strides on a box side or keypoint.
A photo therefore yields the faces drawn into it, as many as wanted (1, 5, 24, ...), at the drawn
places and sizes, while every multiply-add of the big network still runs. The recogniser's
embeddings are those of a random network: similar crops give similar vectors, nothing more.

The cost is counted from the saved graphs themselves: shapes are inferred for a 640 x 640 (detector)
and a 112 x 112 (recogniser) input and every Conv, Gemm and MatMul contributes
output elements x input channels per group x kernel size multiply-adds.
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper, shape_inference

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts"))
import make_test_models as tm  # noqa: E402

SEED = 20261217


class Net:
    """Graph under construction: nodes, initializers and the channel count of each tensor."""

    def __init__(self, prefix, seed):
        self.nodes, self.inits, self.prefix = [], [], prefix
        self.rng = np.random.RandomState(seed)
        self.count = 0
        self.channels = {}

    def name(self, kind):
        self.count += 1
        return f"{self.prefix}{kind}{self.count}"

    def weight(self, kind, array):
        n = self.name(kind)
        self.inits.append(numpy_helper.from_array(np.asarray(array, np.float32), n))
        return n

    def conv(self, x, cout, k=3, stride=1, relu=True, gain=1.0, bias=True):
        cin = self.channels[x]
        std = gain * np.sqrt(2.0 / (cin * k * k))  # He: activations keep their scale
        inputs = [x, self.weight("w", self.rng.standard_normal((cout, cin, k, k)) * std)]
        if bias:
            inputs.append(self.weight("b", np.zeros(cout)))
        y = self.name("conv")
        self.nodes.append(helper.make_node("Conv", inputs, [y], kernel_shape=[k, k], strides=[stride, stride],
                                           pads=[k // 2] * 4))
        self.channels[y] = cout
        return self.relu(y) if relu else y

    def op(self, kind, inputs, channels, **attrs):
        y = self.name(kind.lower())
        self.nodes.append(helper.make_node(kind, inputs, [y], **attrs))
        self.channels[y] = channels
        return y

    def relu(self, x):
        return self.op("Relu", [x], self.channels[x])

    def add(self, a, b):
        return self.op("Add", [a, b], self.channels[a])

    def batch_norm(self, x):
        c = self.channels[x]
        params = [self.weight("bn", v) for v in (1 + 0.1 * self.rng.standard_normal(c), 0.1 * self.rng.standard_normal(c),
                                                 np.zeros(c), np.ones(c))]
        return self.op("BatchNormalization", [x] + params, c, epsilon=1e-5)

    def prelu(self, x):
        c = self.channels[x]
        return self.op("PRelu", [x, self.weight("slope", np.full((c, 1, 1), 0.25))], c)

    def bounded(self, x, limit):
        """limit x tanh(x): keeps the random head from drowning the marker branch."""
        t = self.op("Tanh", [x], self.channels[x])
        return self.op("Mul", [t, self.weight("lim", np.array(limit))], self.channels[x])


# ---- detector

STEM = (28, 28, 56)
STAGES = ((56, 2, 1), (88, 3, 2), (88, 2, 2), (224, 3, 2))  # width, blocks, stride of the first block
NECK = 56
HEAD = 80
HEAD_CONVS = 2


def basic_block(net, x, width, stride):
    y = net.conv(x, width, stride=stride)
    y = net.conv(y, width, relu=False, gain=0.5)
    short = x if stride == 1 and net.channels[x] == width else net.conv(x, width, k=1, stride=stride, relu=False)
    return net.relu(net.add(y, short))


def detector_backbone(net, x):
    """Feature maps at strides 8, 16 and 32, through a feature pyramid."""
    net.channels[x] = 3
    y = net.conv(x, STEM[0], stride=2)
    for width in STEM[1:]:
        y = net.conv(y, width)
    y = net.op("MaxPool", [y], net.channels[y], kernel_shape=[2, 2], strides=[2, 2])  # stride 4
    feats = []
    for width, blocks, stride in STAGES:
        for b in range(blocks):
            y = basic_block(net, y, width, stride if b == 0 else 1)
        feats.append(y)
    c8, c16, c32 = feats[1:]
    # Top-down.
    lat = [net.conv(c, NECK, k=1, relu=False) for c in (c8, c16, c32)]
    scales = net.weight("up", [1, 1, 2, 2])
    roi = net.weight("roi", np.zeros(0))
    for i in (1, 0):
        up = net.op("Resize", [lat[i + 1], roi, scales], NECK, mode="nearest")
        lat[i] = net.add(lat[i], up)
    outs = [net.conv(p, NECK) for p in lat]
    # Bottom-up.
    for i in (1, 2):
        down = net.conv(outs[i - 1], NECK, stride=2, relu=False)
        outs[i] = net.conv(net.add(outs[i], down), NECK)
    return dict(zip(tm.STRIDES, outs))


def bench_detector():
    net = Net("det_", SEED)
    feats = {}

    def head(nodes, stride):
        if not feats:
            feats.update(detector_backbone(net, "input.1"))
        y = feats[stride]
        for _ in range(HEAD_CONVS):
            y = net.conv(y, HEAD)
        cls = net.bounded(net.conv(y, 2 * 1, relu=False, gain=0.5), 0.5)
        box = net.bounded(net.conv(y, 2 * 4, relu=False, gain=0.5), 0.05)
        kps = net.bounded(net.conv(y, 2 * 10, relu=False, gain=0.5), 0.05)
        nodes.extend(net.nodes)
        net.nodes.clear()
        return cls, box, kps

    return tm.detector(head, net.inits, name="bench_detector", producer="zelvora-bench")


# ---- recogniser

REC_STAGES = ((64, 3), (128, 4), (256, 14), (512, 3))
EMBEDDING = 512


def ir_block(net, x, width, stride):
    """BN, 3 x 3 conv, BN, PReLU, 3 x 3 conv (strided), BN, plus the shortcut."""
    y = net.batch_norm(x)
    y = net.conv(y, width, relu=False, bias=False)
    y = net.prelu(net.batch_norm(y))
    y = net.conv(y, width, stride=stride, relu=False, bias=False, gain=0.3)
    y = net.batch_norm(y)
    if stride != 1 or net.channels[x] != width:
        x = net.batch_norm(net.conv(x, width, k=1, stride=stride, relu=False, bias=False))
    return net.add(y, x)


def bench_recogniser():
    net = Net("rec_", SEED + 1)
    x = helper.make_tensor_value_info("input.1", TensorProto.FLOAT, ["None", 3, 112, 112])
    net.channels["input.1"] = 3
    y = net.prelu(net.batch_norm(net.conv("input.1", 64, relu=False, bias=False)))
    for width, blocks in REC_STAGES:
        for b in range(blocks):
            y = ir_block(net, y, width, 2 if b == 0 else 1)
    y = net.batch_norm(y)
    flat = net.op("Flatten", [y], 0, axis=1)
    fan_in = 512 * 7 * 7
    w = net.weight("fc", net.rng.standard_normal((fan_in, EMBEDDING)) / np.sqrt(fan_in))
    fc = net.op("Gemm", [flat, w, net.weight("fcb", np.zeros(EMBEDDING))], 0)
    c = EMBEDDING
    params = [net.weight("bn", v) for v in (np.ones(c), np.zeros(c), np.zeros(c), np.ones(c))]
    net.nodes.append(helper.make_node("BatchNormalization", [fc] + params, ["683"], epsilon=1e-5))
    out = helper.make_tensor_value_info("683", TensorProto.FLOAT, ["None", EMBEDDING])
    graph = helper.make_graph(net.nodes, "bench_recogniser", [x], [out], initializer=net.inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", tm.OPSET)], producer_name="zelvora-bench")


# ---- cost

def cost(model, input_shape):
    """(multiply-adds, weights) of a model for one concrete input shape, from the graph alone."""
    m = onnx.ModelProto()
    m.CopyFrom(model)
    dims = m.graph.input[0].type.tensor_type.shape.dim
    for d, v in zip(dims, input_shape):
        d.Clear()
        d.dim_value = v
    m = shape_inference.infer_shapes(m)
    shapes = {}
    for vi in list(m.graph.value_info) + list(m.graph.input) + list(m.graph.output):
        shapes[vi.name] = [d.dim_value for d in vi.type.tensor_type.shape.dim]
    consts = {t.name: list(t.dims) for t in m.graph.initializer}
    for n in m.graph.node:
        if n.op_type == "Constant":
            consts[n.output[0]] = list(n.attribute[0].t.dims)
    shapes.update(consts)
    macs = 0
    for n in m.graph.node:
        if n.op_type == "Conv":
            out = shapes[n.output[0]]
            w = shapes[n.input[1]]  # [cout, cin / group, kh, kw]
            macs += int(np.prod(out)) * int(np.prod(w[1:]))
        elif n.op_type in ("Gemm", "MatMul"):
            a, b = shapes[n.input[0]], shapes[n.input[1]]
            macs += int(np.prod(a)) * b[-1]
    weights = sum(int(np.prod(t.dims)) for t in m.graph.initializer)
    return macs, weights


def write(model, path):
    onnx.checker.check_model(model)
    tmp = f"{path}.tmp{os.getpid()}"
    onnx.save(model, tmp)
    os.replace(tmp, path)  # a server starting meanwhile never sees a half-written model


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_bench_models.py OUT_DIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for label, build, shape, file in (("detector", bench_detector, [1, 3, 640, 640], "det_10g.onnx"),
                                      ("recogniser", bench_recogniser, [1, 3, 112, 112], "w600k_r50.onnx")):
        model = build()
        macs, weights = cost(model, shape)
        write(model, os.path.join(out, file))
        size = os.path.getsize(os.path.join(out, file))
        print(f"{file:15s} {label:10s} input {'x'.join(map(str, shape[1:]))}: {macs / 1e9:5.2f} G multiply-adds "
              f"({2 * macs / 1e9:5.2f} GFLOP), {weights / 1e6:5.2f} M weights, {size / 1e6:5.1f} MB")


if __name__ == "__main__":
    main()
