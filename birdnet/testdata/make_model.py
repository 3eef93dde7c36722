#!/usr/bin/python3
"""Writes a stand-in BirdNET v3 model with the same tensor contract.

Input "input" [batch, 160000]; outputs "predictions" [batch, L] and "embeddings" [batch, 1280].

Light model (the default), whose outputs the tests recompute exactly:
  embeddings[r][j]  = mean of input[r][125*j : 125*(j+1)]
  predictions[r][i] = sigmoid(0.1*i + sum of embeddings[r][j] over all j with j % L == i)

Heavy model (--heavy): four strided 1-D convolutions with ReLU to 1280 channels, averaged over
time, then the same kind of linear map and sigmoid. About 1.2 GFLOP per window, close to the real
model's cost, for benchmarks; its values follow no closed form.

Opset 17 and IR version 8, which every supported runtime loads.
"""
import argparse
import os

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

WINDOW = 160000
EMBED = 1280
BLOCK = WINDOW // EMBED


def head(classes, nodes, inits):
    """predictions = sigmoid(embeddings @ W + b) with W[j][i] = 1 when j % L == i."""
    w = np.zeros((EMBED, classes), dtype=np.float32)
    w[np.arange(EMBED), np.arange(EMBED) % classes] = 1.0
    b = (0.1 * np.arange(classes)).astype(np.float32)
    inits += [numpy_helper.from_array(w, "head_w"), numpy_helper.from_array(b, "head_b")]
    nodes += [
        helper.make_node("MatMul", ["embeddings", "head_w"], ["logits_w"]),
        helper.make_node("Add", ["logits_w", "head_b"], ["logits"]),
        helper.make_node("Sigmoid", ["logits"], ["predictions"]),
    ]


def light(nodes, inits):
    inits.append(numpy_helper.from_array(np.array([-1, EMBED, BLOCK], dtype=np.int64), "blocks_shape"))
    nodes += [
        helper.make_node("Reshape", ["input", "blocks_shape"], ["blocks"]),
        helper.make_node("ReduceMean", ["blocks"], ["embeddings"], axes=[2], keepdims=0),
    ]


def heavy(nodes, inits):
    rng = np.random.default_rng(1)
    # (in channels, out channels, kernel = stride): lengths 40000, 10000, 2500, 625.
    layers = [(1, 32, 4), (32, 64, 4), (64, 128, 4), (128, EMBED, 4)]
    inits.append(numpy_helper.from_array(np.array([-1, 1, WINDOW], dtype=np.int64), "wave_shape"))
    nodes.append(helper.make_node("Reshape", ["input", "wave_shape"], ["x0"]))
    for k, (cin, cout, kern) in enumerate(layers):
        w = rng.normal(0.0, np.sqrt(2.0 / (cin * kern)), (cout, cin, kern)).astype(np.float32)
        b = np.zeros(cout, dtype=np.float32)
        inits += [numpy_helper.from_array(w, f"conv{k}_w"), numpy_helper.from_array(b, f"conv{k}_b")]
        nodes.append(helper.make_node("Conv", [f"x{k}", f"conv{k}_w", f"conv{k}_b"], [f"c{k}"],
                                      kernel_shape=[kern], strides=[kern]))
        nodes.append(helper.make_node("Relu", [f"c{k}"], [f"x{k + 1}"]))
    nodes.append(helper.make_node("ReduceMean", [f"x{len(layers)}"], ["embeddings"], axes=[2], keepdims=0))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--classes", type=int, required=True, help="width L of predictions")
    p.add_argument("--heavy", action="store_true", help="a model as costly as the real one")
    p.add_argument("-o", "--output", required=True)
    a = p.parse_args()
    if a.classes < 1:
        p.error("--classes must be at least 1")

    nodes, inits = [], []
    (heavy if a.heavy else light)(nodes, inits)
    head(a.classes, nodes, inits)
    graph = helper.make_graph(
        nodes, "stand_in",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, ["batch", WINDOW])],
        [helper.make_tensor_value_info("predictions", TensorProto.FLOAT, ["batch", a.classes]),
         helper.make_tensor_value_info("embeddings", TensorProto.FLOAT, ["batch", EMBED])],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], ir_version=8,
                              producer_name="make_model")
    onnx.checker.check_model(model, full_check=True)
    onnx.save(model, a.output + ".part")
    os.replace(a.output + ".part", a.output)


if __name__ == "__main__":
    main()
