#!/usr/bin/env python3
"""Writes the tiny llama models the real-engine tests serve.

    PYTHONPATH=llama.cpp/gguf-py python3 real_engine_model.py \
        --vocab llama.cpp/models/ggml-vocab-llama-spm.gguf --out DIR

DIR/tiny.gguf: n_embd 64, 2 layers, 2 heads of 32, n_ff 128, context 512,
token_embd Q8_0 (the output shares it), layer matrices F16, norms F32.
DIR/seed.gguf: the same with n_embd 128 (heads of 64) and token_embd F32,
so that token_embd (32000 x 128 x 4 bytes) is big enough for an
rpc-server's tensor cache.

Weights are seeded random numbers: every run writes the same bytes. The
answers are nonsense text, which is all the tests need.
"""

import argparse
import os
import sys

import numpy as np
from gguf import GGMLQuantizationType, GGUFReader, GGUFWriter, LlamaFileType, quants

# Needs no special tokens: plain "role: content" lines.
CHAT_TEMPLATE = (
    "{% for message in messages %}"
    "{{ message['role'] }}: {{ message['content'] }}\n"
    "{% endfor %}"
    "{% if add_generation_prompt %}assistant:{% endif %}"
)

N_LAYER = 2
N_HEAD = 2
N_FF = 128
N_CTX = 512


def field_value(reader, name):
    field = reader.fields[name]
    return field.parts[field.data[0]][0]


def read_vocab(path):
    reader = GGUFReader(path)
    tokens_field = reader.fields["tokenizer.ggml.tokens"]
    tokens = [bytes(tokens_field.parts[i]) for i in tokens_field.data]
    scores_field = reader.fields["tokenizer.ggml.scores"]
    scores = [float(scores_field.parts[i][0]) for i in scores_field.data]
    types_field = reader.fields["tokenizer.ggml.token_type"]
    types = [int(types_field.parts[i][0]) for i in types_field.data]
    return {
        "model": bytes(reader.fields["tokenizer.ggml.model"].parts[-1]).decode(),
        "pre": bytes(reader.fields["tokenizer.ggml.pre"].parts[-1]).decode(),
        "tokens": tokens,
        "scores": scores,
        "types": types,
        "bos": int(field_value(reader, "tokenizer.ggml.bos_token_id")),
        "eos": int(field_value(reader, "tokenizer.ggml.eos_token_id")),
        "unk": int(field_value(reader, "tokenizer.ggml.unknown_token_id")),
    }


def write_model(path, vocab, n_embd, embd_type, seed):
    rng = np.random.default_rng(seed)
    n_vocab = len(vocab["tokens"])
    head_dim = n_embd // N_HEAD

    def matrix(rows, cols):
        return (rng.standard_normal((rows, cols), dtype=np.float32) * 0.02).astype(np.float16)

    tmp = path + ".tmp"
    writer = GGUFWriter(tmp, "llama")
    writer.add_name(os.path.splitext(os.path.basename(path))[0])
    writer.add_context_length(N_CTX)
    writer.add_embedding_length(n_embd)
    writer.add_block_count(N_LAYER)
    writer.add_feed_forward_length(N_FF)
    writer.add_head_count(N_HEAD)
    writer.add_head_count_kv(N_HEAD)
    writer.add_rope_dimension_count(head_dim)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_vocab_size(n_vocab)
    writer.add_file_type(
        LlamaFileType.MOSTLY_Q8_0 if embd_type == GGMLQuantizationType.Q8_0 else LlamaFileType.MOSTLY_F16
    )
    writer.add_tokenizer_model(vocab["model"])
    writer.add_tokenizer_pre(vocab["pre"])
    writer.add_token_list(vocab["tokens"])
    writer.add_token_scores(vocab["scores"])
    writer.add_token_types(vocab["types"])
    writer.add_bos_token_id(vocab["bos"])
    writer.add_eos_token_id(vocab["eos"])
    writer.add_unk_token_id(vocab["unk"])
    writer.add_add_bos_token(True)
    writer.add_add_eos_token(False)
    writer.add_chat_template(CHAT_TEMPLATE)

    embd = rng.standard_normal((n_vocab, n_embd), dtype=np.float32) * 0.02
    if embd_type == GGMLQuantizationType.Q8_0:
        writer.add_tensor("token_embd.weight", quants.quantize(embd, embd_type), raw_dtype=embd_type)
    else:
        writer.add_tensor("token_embd.weight", embd.astype(np.float32))
    writer.add_tensor("output_norm.weight", np.ones(n_embd, dtype=np.float32))
    for i in range(N_LAYER):
        blk = f"blk.{i}"
        writer.add_tensor(f"{blk}.attn_norm.weight", np.ones(n_embd, dtype=np.float32))
        writer.add_tensor(f"{blk}.attn_q.weight", matrix(n_embd, n_embd))
        writer.add_tensor(f"{blk}.attn_k.weight", matrix(n_embd, n_embd))
        writer.add_tensor(f"{blk}.attn_v.weight", matrix(n_embd, n_embd))
        writer.add_tensor(f"{blk}.attn_output.weight", matrix(n_embd, n_embd))
        writer.add_tensor(f"{blk}.ffn_norm.weight", np.ones(n_embd, dtype=np.float32))
        writer.add_tensor(f"{blk}.ffn_gate.weight", matrix(N_FF, n_embd))
        writer.add_tensor(f"{blk}.ffn_up.weight", matrix(N_FF, n_embd))
        writer.add_tensor(f"{blk}.ffn_down.weight", matrix(n_embd, N_FF))

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    os.replace(tmp, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vocab", required=True, help="ggml-vocab-llama-spm.gguf of the source tree")
    parser.add_argument("--out", required=True, help="folder for tiny.gguf and seed.gguf")
    args = parser.parse_args()

    vocab = read_vocab(args.vocab)
    os.makedirs(args.out, exist_ok=True)
    write_model(os.path.join(args.out, "tiny.gguf"), vocab, 64, GGMLQuantizationType.Q8_0, seed=1)
    write_model(os.path.join(args.out, "seed.gguf"), vocab, 128, GGMLQuantizationType.F32, seed=2)
    for name in ("tiny.gguf", "seed.gguf"):
        print(f"{name}: {os.path.getsize(os.path.join(args.out, name))} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
