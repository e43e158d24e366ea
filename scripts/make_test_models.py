#!/usr/bin/python3
"""Writes two small ONNX face models for the tests and benchmarks into a folder.

    /usr/bin/python3 scripts/make_test_models.py OUT_DIR

They have the signatures of the real models, so the engine cannot tell them apart:

det_10g.onnx   input "input.1" float [1, 3, H, W] (BGR, (v - 127.5) / 128); nine outputs
               score_8, score_16, score_32 [N, 1], bbox_8, bbox_16, bbox_32 [N, 4],
               kps_8, kps_16, kps_32 [N, 10], with two rows (anchors) per grid cell:
               N = 2 * (H / stride) * (W / stride), row j = 2 * (row * g + col) + anchor.
w600k_r50.onnx input "input.1" float [1, 3, 112, 112] (RGB, same scaling); output "683" [1, 512].

What they "see" (the C++ test fixture draws exactly this, see server/tests/support/faces_fixture.hpp):

A face is a disc of radius r, each quarter filled with a strongly saturated colour, with five
dark dots at the keypoints: the alignment template scaled so that the 112 x 112 crop is the
disc's bounding square. The detector marks every pixel whose chroma (max - min channel) is high,
averages the marks per grid cell, and scores the cell corner (col * stride, row * stride) by a
centre-surround test tuned to a disc of radius 2 * stride centred exactly there: high coverage
inside the 4x4-cell window around the corner, nothing in the ring around it, and the same
coverage on the left and right and on the top and bottom. Anchor 0 gets sigmoid(12 * (z - 0.45)),
anchor 1 the same with its logit lowered by 0.5, so every face yields two identical boxes that
non-maximum suppression must merge. Box distances are 2 (strides) on every side and the keypoint
offsets place the template points on the disc, so a disc of radius 2 * stride centred on a cell
corner is found with its exact bounding box and keypoints. Radii 16, 32 and 64 (in the 640 input)
are the sizes the three strides find.

The recogniser averages the aligned crop over 14 x 14 blocks, removes each block's grey level
(keeping only its colour), keeps the blocks inside the disc and multiplies by a fixed random
512 x N matrix. The embedding therefore follows the colours of the face's quarters: two drawings of
the same face match with a dot product near 1, faces whose quarter colours differ score low.
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
STRIDES = (8, 16, 32)
ANCHORS = 2
M = 2  # disc radius in strides, and half the inner window in cells
TEMPLATE = np.array([[38.2946, 51.6963], [73.5318, 51.5014], [56.0252, 71.7366],
                     [41.5493, 92.3655], [70.7299, 92.2041]])
ALPHA, BETA, SECOND_ANCHOR_DROP = 12.0, 0.45, 0.5


def const(nodes, name, array):
    nodes.append(helper.make_node("Constant", [], [name],
                                  value=numpy_helper.from_array(np.asarray(array), name)))
    return name


def window_kernels():
    """Weights over the 4M x 4M cells around a corner (kernel index t is cell offset t - 2M).

    Channel 0: inner mean - 2 * ring mean; channel 1: left minus right half of the inner window;
    channel 2: top minus bottom half."""
    k = 4 * M
    off = np.arange(k) - 2 * M
    inner1 = ((off >= -M) & (off < M)).astype(np.float64)
    inner = np.outer(inner1, inner1) / (4 * M * M)
    outer = np.ones((k, k)) / (k * k)
    # ring mean = (16 * outer - 4 * inner) / 12 over equal cell counts, so A = (5 * I - 8 * O) / 3
    a = (5 * inner - 8 * outer) / 3
    left = (off >= -M) & (off < 0)
    right = (off >= 0) & (off < M)
    h = np.outer(inner1, left) - np.outer(inner1, right)
    h /= 2 * M * M
    v = np.outer(left, inner1) - np.outer(right, inner1)
    v /= 2 * M * M
    return np.stack([a, h, v])[:, None, :, :].astype(np.float32)


def keypoint_offsets():
    """Keypoint offsets in strides for a disc of radius M strides."""
    unit = (TEMPLATE - 56.0) / 56.0  # template points relative to the disc, in radii
    return (unit * M).reshape(10).astype(np.float32)


def detector(head=None, initializers=(), name="test_detector", producer="zelvora-tests"):
    """The marker detector. `head(nodes, stride)`, when given, adds nodes of its own and returns
    three NCHW tensors [1, 2, h, w], [1, 8, h, w] and [1, 20, h, w] (two anchors per cell): the
    first is added to the score logits, the others to the box and keypoint rows (in strides)."""
    nodes = []
    x = helper.make_tensor_value_info("input.1", TensorProto.FLOAT, [1, 3, "H", "W"])
    nodes.append(helper.make_node("ReduceMax", ["input.1"], ["cmax"], axes=[1], keepdims=1))
    nodes.append(helper.make_node("ReduceMin", ["input.1"], ["cmin"], axes=[1], keepdims=1))
    nodes.append(helper.make_node("Sub", ["cmax", "cmin"], ["chroma"]))
    # chroma 1.0 (128 levels) starts to count, 1.5 (192 levels) counts fully
    nodes.append(helper.make_node("Sub", ["chroma", const(nodes, "one", np.float32(1.0))], ["c1"]))
    nodes.append(helper.make_node("Mul", ["c1", const(nodes, "two", np.float32(2.0))], ["c2"]))
    nodes.append(helper.make_node("Clip", ["c2", const(nodes, "zero", np.float32(0.0)), "one"], ["mark"]))
    kern = const(nodes, "window", window_kernels())
    box = const(nodes, "box", np.full((ANCHORS, 4), float(M), np.float32))
    kps = const(nodes, "kps", np.tile(keypoint_offsets(), (ANCHORS, 1)))
    gain = const(nodes, "gain", np.full((ANCHORS, 1, 1, 1), ALPHA, np.float32))
    bias = const(nodes, "bias", np.array([-ALPHA * BETA, -ALPHA * BETA - SECOND_ANCHOR_DROP], np.float32))
    absw = const(nodes, "absw", np.full((1, 2, 1, 1), -2.0, np.float32))
    score_shape = const(nodes, "score_shape", np.array([-1, 1], np.int64))
    pair_shape = const(nodes, "pair_shape", np.array([-1, ANCHORS, 1], np.int64))
    box_shape = const(nodes, "box_shape", np.array([-1, 4], np.int64))
    kps_shape = const(nodes, "kps_shape", np.array([-1, 10], np.int64))
    split = const(nodes, "split", np.array([1, 2], np.int64))
    zero_f = "zero"
    if head:
        box_pairs = const(nodes, "box_pairs", np.array([-1, ANCHORS, 4], np.int64))
        kps_pairs = const(nodes, "kps_pairs", np.array([-1, ANCHORS, 10], np.int64))
    for s in STRIDES:
        p = f"s{s}_"
        nodes.append(helper.make_node("AveragePool", ["mark"], [p + "cells"], kernel_shape=[s, s], strides=[s, s]))
        pad_b, pad_e = 2 * M, 2 * M - 1
        nodes.append(helper.make_node("Conv", [p + "cells", kern], [p + "feat"],
                                      pads=[pad_b, pad_b, pad_e, pad_e]))
        nodes.append(helper.make_node("Split", [p + "feat", split], [p + "a", p + "hv"], axis=1))
        nodes.append(helper.make_node("Abs", [p + "hv"], [p + "abs"]))
        nodes.append(helper.make_node("Conv", [p + "abs", absw], [p + "pen"]))
        nodes.append(helper.make_node("Add", [p + "a", p + "pen"], [p + "z"]))
        nodes.append(helper.make_node("Conv", [p + "z", gain, bias], [p + "logit"]))
        logit, box_rows, kps_rows = p + "logit", box, kps
        if head:
            cls_adj, box_adj, kps_adj = head(nodes, s)
            nodes.append(helper.make_node("Add", [logit, cls_adj], [p + "logit_h"]))
            logit = p + "logit_h"
            box_rows = rows_plus(nodes, p + "boxh_", box, box_adj, box_pairs)
            kps_rows = rows_plus(nodes, p + "kpsh_", kps, kps_adj, kps_pairs)
        nodes.append(helper.make_node("Sigmoid", [logit], [p + "sig"]))
        nodes.append(helper.make_node("Transpose", [p + "sig"], [p + "nhwa"], perm=[0, 2, 3, 1]))
        nodes.append(helper.make_node("Reshape", [p + "nhwa", score_shape], [f"score_{s}"]))
        # constant rows, as many as there are scores
        nodes.append(helper.make_node("Mul", [f"score_{s}", zero_f], [p + "zeros"]))
        nodes.append(helper.make_node("Reshape", [p + "zeros", pair_shape], [p + "pairs"]))
        nodes.append(helper.make_node("Add", [p + "pairs", box_rows], [p + "box3"]))
        nodes.append(helper.make_node("Reshape", [p + "box3", box_shape], [f"bbox_{s}"]))
        nodes.append(helper.make_node("Add", [p + "pairs", kps_rows], [p + "kps3"]))
        nodes.append(helper.make_node("Reshape", [p + "kps3", kps_shape], [f"kps_{s}"]))
    outs = []
    for kind, width in (("score", 1), ("bbox", 4), ("kps", 10)):
        for s in STRIDES:
            outs.append(helper.make_tensor_value_info(f"{kind}_{s}", TensorProto.FLOAT, [f"N{s}", width]))
    graph = helper.make_graph(nodes, name, [x], outs, initializer=list(initializers))
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name=producer)


def rows_plus(nodes, prefix, rows, adj, pair_shape):
    """`rows` [A, k] plus a head's NCHW map [1, A * k, h, w] laid out as [cells, A, k]."""
    nodes.append(helper.make_node("Transpose", [adj], [prefix + "nhwc"], perm=[0, 2, 3, 1]))
    nodes.append(helper.make_node("Reshape", [prefix + "nhwc", pair_shape], [prefix + "cells"]))
    nodes.append(helper.make_node("Add", [prefix + "cells", rows], [prefix + "sum"]))
    return prefix + "sum"


def recogniser():
    nodes = []
    x = helper.make_tensor_value_info("input.1", TensorProto.FLOAT, [1, 3, 112, 112])
    block, cells = 14, 8
    centres = (np.arange(cells) + 0.5) * block
    dy, dx = np.meshgrid(centres - 56.0, centres - 56.0, indexing="ij")
    mask = (np.sqrt(dx * dx + dy * dy) < 45.0).astype(np.float32)[None, None]
    rng = np.random.RandomState(20240611)
    proj = (rng.standard_normal((3 * cells * cells, 512)) / np.sqrt(512)).astype(np.float32)
    nodes.append(helper.make_node("AveragePool", ["input.1"], ["blocks"], kernel_shape=[block, block],
                                  strides=[block, block]))
    nodes.append(helper.make_node("ReduceMean", ["blocks"], ["grey"], axes=[1], keepdims=1))
    nodes.append(helper.make_node("Sub", ["blocks", "grey"], ["colour"]))
    nodes.append(helper.make_node("Mul", ["colour", const(nodes, "mask", mask)], ["masked"]))
    nodes.append(helper.make_node("Reshape", ["masked", const(nodes, "flat", np.array([1, -1], np.int64))], ["vec"]))
    nodes.append(helper.make_node("MatMul", ["vec", const(nodes, "proj", proj)], ["683"]))
    out = helper.make_tensor_value_info("683", TensorProto.FLOAT, [1, 512])
    graph = helper.make_graph(nodes, "test_recogniser", [x], [out])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="zelvora-tests")


def write(model, path):
    onnx.checker.check_model(model)
    tmp = f"{path}.tmp{os.getpid()}"
    onnx.save(model, tmp)
    os.replace(tmp, path)  # readers never see a half-written model


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_test_models.py OUT_DIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write(detector(), os.path.join(out, "det_10g.onnx"))
    write(recogniser(), os.path.join(out, "w600k_r50.onnx"))
    print(out)


if __name__ == "__main__":
    main()
