#!/usr/bin/python3
"""Writes tiny random-weight models that the built llama-server and whisper-cli load, for tests.

    /usr/bin/python3 tests/models/make_models.py --llama-tree-file <file naming the llama.cpp tree> --out <folder>

The weights are random (a fixed seed, so the files and their digests repeat): the programs answer
with nonsense words, and tests look at the flow, the formats and the states, never at the words.

- embed-text.gguf + embed-vision.gguf: a 64-wide `llama` text model and a LLaVA-style picture
  projector ("mlp"), for the embedding command line. The projector takes pictures only: the
  server's projector types that also take sound need an audio encoder of their own, and no
  request of ours sends sound to it.
- rerank-text.gguf + rerank-vision.gguf: the same shapes, a vocabulary where "yes" and "no" are
  single tokens, for the second look.
- rerank-head.gguf: a second-look text model shaped as the approved conversion is: the Qwen3-VL
  text architecture with a ranking head ("cls.output.weight", the "yes" row less the "no" row)
  beside the shared output embedding, and pooling type "rank" in its metadata. It shows that the
  second look's command line and its one-token request still score with such a file.
- chat.gguf, chat-large.gguf: text models with a ChatML jinja template, for the answer command
  line (the large one stands for the model chosen on machines with much memory); they write
  printable text only and never end an answer on their own.
- chat-bytes.gguf: an answer model that writes bytes that are no UTF-8, on which the server ends
  the answer stream with an error event.
- chat-cites.gguf: an answer model that often writes " [1]", so its answers cite a source.
- whisper.bin: a multilingual Whisper model in whisper.cpp's own file format. Its decoder never
  writes the end token: each 30 s window runs to the token limit at every fallback temperature.
- whisper-ends.bin: the same shapes with a decoder that writes "done." once per window and ends,
  so a long recording finishes in seconds (the speech benchmark).
- test-models.json: a model list in the approved list's form naming these files, their sizes and
  SHA-256 digests, for tests (the application reads such a list only under automation).

With --real-size <kind>, one model of the approved files' shapes is written instead, for the
benchmarks of what a user waits for: random weights run at the real speed. They are made when a
benchmark runs and removed after it, never kept. The speech one ("speech", whisper base at Q5_1)
has the ending decoder of whisper-ends.bin at full size, writing about as many tokens a window
as a trained model does on steady speech.
"""

import argparse
import hashlib
import json
import os
import struct
import sys

import numpy as np

SEED = 20260915
EMBED_WIDTH = 256


def byte_level_alphabet():
    """The printable stand-in of each byte, as byte-level BPE vocabularies write them."""
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(
        range(ord("®"), ord("ÿ") + 1))
    chars = printable[:]
    n = 0
    for b in range(256):
        if b not in printable:
            printable.append(b)
            chars.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(printable, chars)}


ALPHABET = byte_level_alphabet()
# A few whole words, so "yes" and "no" are one token each and common text is not one byte a token.
WORDS = ["yes", "no", " the", " a", " of", " and", " to", " in", "Query", "Document", "Instruct",
         "user", "assistant", "system"]
SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]
# What an answer citing its first source writes, as one token, and how strongly it is favoured:
# enough for a few citations in any answer, too little for an answer of nothing else.
CITATIONS = [" [1]"]
FAVOURED_WEIGHT = 0.05

CHATML = ("{% for message in messages %}{{ '<|im_start|>' + message['role'] + '\\n' + "
          "message['content'] + '<|im_end|>\\n' }}{% endfor %}"
          "{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}")


def add_words(tokens, words):
    """Appends the merges that make each word one token, and the tokens they make."""
    merges = []
    for word in words:
        pieces = [ALPHABET[b] for b in word.encode()]
        while len(pieces) > 1:
            merged = pieces[0] + pieces[1]
            if merged not in tokens:
                merges.append(f"{pieces[0]} {pieces[1]}")
                tokens.append(merged)
            pieces = [merged] + pieces[2:]
    return merges


def vocabulary(extra_words=()):
    tokens = [ALPHABET[b] for b in range(256)]
    merges = add_words(tokens, WORDS + list(extra_words))
    types = [1] * len(tokens) + [3] * len(SPECIALS)  # normal, then control
    tokens += SPECIALS
    return tokens, types, merges


def printable_outputs(tokens):
    """Printable ASCII bytes and the whole words: text a chat stream can always carry."""
    printable = {ALPHABET[b] for b in range(0x20, 0x7F)}
    return [tok in printable or tok in tokens[256:-len(SPECIALS)] for tok in tokens]


def add_tokenizer(w, tokens, types, merges, chat_template):
    w.add_tokenizer_model("gpt2")
    w.add_tokenizer_pre("default")
    w.add_token_list(tokens)
    w.add_token_types(types)
    w.add_token_merges(merges)
    w.add_bos_token_id(tokens.index("<|endoftext|>"))
    w.add_eos_token_id(tokens.index("<|im_end|>"))
    w.add_add_bos_token(False)
    if chat_template:
        w.add_chat_template(chat_template)


def text_model(gguf, path, rng, *, n_embd=64, n_layer=2, n_head=4, n_ff=128, chat_template=None,
               outputs=None, extra_words=(), favoured=(), rank_head=False):
    """`outputs(tokens)` names, per token, whether the model may write it; None leaves all open.
    `extra_words` become single tokens of the vocabulary; the `favoured` ones (with `outputs`)
    are written far more often than chance would have it. `rank_head` makes the Qwen3-VL text
    architecture with a ranking head and pooling type "rank", as converted rerankers are.

    Random weights write stray bytes that are no UTF-8, and the server ends such a stream with an
    error. To keep the other tokens out, the first dimension of the residual stream is a constant
    that no layer writes to, and the output rows of the kept-out tokens weigh it far below zero.
    """
    tokens, types, merges = vocabulary(extra_words)
    w = gguf.GGUFWriter(path, "qwen3vl" if rank_head else "llama")
    w.add_name("fennu test model")
    w.add_context_length(8192)
    w.add_embedding_length(n_embd)
    w.add_block_count(n_layer)
    w.add_feed_forward_length(n_ff)
    w.add_head_count(n_head)
    w.add_head_count_kv(n_head)
    w.add_layer_norm_rms_eps(1e-5)
    w.add_rope_dimension_count(n_embd // n_head)
    w.add_file_type(gguf.LlamaFileType.ALL_F32)
    add_tokenizer(w, tokens, types, merges, chat_template)
    head_dim = n_embd // n_head
    if rank_head:
        # Interleaved rotary sections over half the head: time, height, width, none.
        w.add_rope_dimension_sections([head_dim // 4, head_dim // 8, head_dim // 8, 0])
        w.add_pooling_type(gguf.PoolingType.RANK)

    def t(name, *shape):
        w.add_tensor(name, (rng.standard_normal(shape) * 0.2).astype(np.float32))

    def ones(name, n):
        w.add_tensor(name, np.ones(n, dtype=np.float32))

    def random(*shape):
        return (rng.standard_normal(shape) * 0.2).astype(np.float32)

    embd, out = random(len(tokens), n_embd), random(len(tokens), n_embd)
    if outputs:
        embd[:, 0] = 30.0
        out[:, 0] = [0.0 if kept else -50.0 for kept in outputs(tokens)]
        for word in favoured:
            out[tokens.index("".join(ALPHABET[b] for b in word.encode())), 0] = FAVOURED_WEIGHT
    w.add_tensor("token_embd.weight", embd)
    ones("output_norm.weight", n_embd)
    w.add_tensor("output.weight", out)
    if rank_head:
        yes, no = tokens.index("yes"), tokens.index("no")
        w.add_tensor("cls.output.weight", (out[yes] - out[no]).reshape(1, n_embd))
    for i in range(n_layer):
        ones(f"blk.{i}.attn_norm.weight", n_embd)
        if rank_head:
            ones(f"blk.{i}.attn_q_norm.weight", head_dim)
            ones(f"blk.{i}.attn_k_norm.weight", head_dim)
        for name in ("attn_q", "attn_k", "attn_v", "attn_output"):
            weight = random(n_embd, n_embd)
            if outputs and name == "attn_output":
                weight[0, :] = 0.0
            w.add_tensor(f"blk.{i}.{name}.weight", weight)
        ones(f"blk.{i}.ffn_norm.weight", n_embd)
        t(f"blk.{i}.ffn_gate.weight", n_ff, n_embd)
        t(f"blk.{i}.ffn_up.weight", n_ff, n_embd)
        down = random(n_embd, n_ff)
        if outputs:
            down[0, :] = 0.0
        w.add_tensor(f"blk.{i}.ffn_down.weight", down)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


def picture_projector(gguf, path, rng, *, n_embd_text=64, n_embd=32, n_layer=2, n_head=4,
                      image_size=56, patch=14):
    w = gguf.GGUFWriter(path, "clip")
    w.add_name("fennu test projector")
    w.add_file_type(gguf.LlamaFileType.ALL_F32)
    w.add_clip_has_vision_encoder(True)
    w.add_clip_projector_type("mlp")
    w.add_vision_image_size(image_size)
    w.add_vision_patch_size(patch)
    w.add_vision_embedding_length(n_embd)
    w.add_vision_feed_forward_length(n_embd * 4)
    w.add_vision_projection_dim(n_embd_text)
    w.add_vision_block_count(n_layer)
    w.add_vision_head_count(n_head)
    w.add_vision_attention_layernorm_eps(1e-6)
    w.add_array("clip.vision.image_mean", [0.5, 0.5, 0.5])
    w.add_array("clip.vision.image_std", [0.5, 0.5, 0.5])
    w.add_bool("clip.use_gelu", True)
    n_pos = (image_size // patch) ** 2 + 1

    def t(name, *shape):
        w.add_tensor(name, (rng.standard_normal(shape) * 0.2).astype(np.float32))

    def ones(name, n):
        w.add_tensor(name, np.ones(n, dtype=np.float32))

    def zeros(name, n):
        w.add_tensor(name, np.zeros(n, dtype=np.float32))

    t("v.class_embd", n_embd)
    t("v.patch_embd.weight", n_embd, 3, patch, patch)
    t("v.position_embd.weight", n_pos, n_embd)
    ones("v.pre_ln.weight", n_embd)
    zeros("v.pre_ln.bias", n_embd)
    for i in range(n_layer):
        for name in ("attn_q", "attn_k", "attn_v", "attn_out"):
            t(f"v.blk.{i}.{name}.weight", n_embd, n_embd)
            zeros(f"v.blk.{i}.{name}.bias", n_embd)
        ones(f"v.blk.{i}.ln1.weight", n_embd)
        zeros(f"v.blk.{i}.ln1.bias", n_embd)
        ones(f"v.blk.{i}.ln2.weight", n_embd)
        zeros(f"v.blk.{i}.ln2.bias", n_embd)
        t(f"v.blk.{i}.ffn_up.weight", n_embd * 4, n_embd)
        zeros(f"v.blk.{i}.ffn_up.bias", n_embd * 4)
        t(f"v.blk.{i}.ffn_down.weight", n_embd, n_embd * 4)
        zeros(f"v.blk.{i}.ffn_down.bias", n_embd)
    t("mm.0.weight", n_embd_text, n_embd)
    zeros("mm.0.bias", n_embd_text)
    t("mm.2.weight", n_embd_text, n_embd_text)
    zeros("mm.2.bias", n_embd_text)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_tensors_to_file()
    w.close()


# whisper.cpp's special tokens in a multilingual vocabulary of 51865.
WHISPER_EOT = 50257
WHISPER_BEG = 50364  # <|0.00|>; the last token, 1500 on, is <|30.00|>


def said(text):
    """A window's answer of `text` (each letter once): <|0.00|> `text` <|30.00|>."""
    return [WHISPER_BEG] + list(text.encode()) + [WHISPER_BEG + 1500]


def layer_norm(x):
    return (x - x.mean(axis=-1, keepdims=True)) / np.sqrt(x.var(axis=-1, keepdims=True) + 1e-5)


def ending_decoder(rng, n_vocab, s, n_layer, chain):
    """Decoder tensors whose answer to every 30 s window is `chain`, then the end token.

    Random weights never write the end token: each window then runs to the token limit at every
    fallback temperature, and a minute of sound takes a quarter of an hour. Here the blocks write
    nothing to the residual stream but through the first block's MLP, which maps the last token to
    the next one: a chain through timestamps and text to the end token. The closing <|30.00|>
    moves on by a whole window. Embeddings are tied, so each token of the chain owns one
    dimension, which tells it apart as an input and scores it as an output; dimension 0 is a
    constant that keeps the norms steady, the rest small noise. The other blocks still compute at
    their full width; only their outputs are zero.
    """
    assert len(set(chain)) == len(chain), "each token once: the next token follows the last"
    outputs = chain + [WHISPER_EOT]
    dim = {token: 1 + i for i, token in enumerate(outputs)}
    assert len(outputs) + 1 < s and len(chain) <= 4 * s
    embed = np.zeros((n_vocab, s), dtype=np.float32)
    embed[:, 0] = 1.0
    embed[:, len(outputs) + 1:] = rng.standard_normal((n_vocab, s - len(outputs) - 1)) * 0.02
    for token, d in dim.items():
        embed[token, d] = 1.0
    # After the norm a chain token's own dimension stands out (near 2.6 at width 16, more the
    # wider) and every other is slightly negative: one hidden unit each fires on it alone.
    own = float(np.mean(layer_norm(embed[chain])[np.arange(len(chain)),
                                                 [dim[t] for t in chain]]))
    gain, lift = 10.0, 3.0
    fired = gain * 1.65
    up, up_bias = np.zeros((4 * s, s), np.float32), np.zeros(4 * s, np.float32)
    down, down_bias = np.zeros((s, 4 * s), np.float32), np.zeros(s, np.float32)
    down_bias[dim[chain[0]]] = 1.0  # after any other token: the window's first
    for j, token in enumerate(chain):
        following = chain[j + 1] if j + 1 < len(chain) else WHISPER_EOT
        up[j, dim[token]] = (fired + gain) / own
        up_bias[j] = -gain
        down[dim[following], j] = lift / fired
        down[dim[chain[0]], j] = -1.0 / fired
    final_gain = np.zeros(s, np.float32)
    final_gain[1:len(outputs) + 1] = 12.0
    fixed = {
        "decoder.token_embedding.weight": embed,
        "decoder.positional_embedding": np.zeros((448, s), np.float32),
        "decoder.ln.weight": final_gain,
        "decoder.ln.bias": np.zeros(s, np.float32),
        "decoder.blocks.0.mlp_ln.weight": np.ones(s, np.float32),
        "decoder.blocks.0.mlp_ln.bias": np.zeros(s, np.float32),
        "decoder.blocks.0.mlp.0.weight": up,
        "decoder.blocks.0.mlp.0.bias": up_bias,
        "decoder.blocks.0.mlp.2.weight": down,
        "decoder.blocks.0.mlp.2.bias": down_bias,
    }
    for i in range(n_layer):
        for out in ("attn.out", "cross_attn.out") + (("mlp.2",) if i else ()):
            n_in = 4 * s if out == "mlp.2" else s
            fixed[f"decoder.blocks.{i}.{out}.weight"] = np.zeros((s, n_in), np.float32)
            fixed[f"decoder.blocks.{i}.{out}.bias"] = np.zeros(s, np.float32)
    return fixed


GGML_TYPE_Q5_1 = 7
FTYPE_Q5_1 = 9 + 2 * 1000  # with the quantization version, as whisper.cpp's quantizer writes it


def whisper_model(path, rng, *, n_state=16, n_head=2, n_layer=1, n_mels=80, chain=None,
                  quantize=None):
    """whisper.cpp's file: magic, hyperparameters, mel filters, words, then named tensors.

    With `chain`, the decoder writes those tokens once per 30 s window and ends. With `quantize`
    (float rows to Q5_1 blocks), the matrices are Q5_1 as the approved file's are, and random
    ones have the spread of trained weights (1/sqrt of their input width).
    """
    n_vocab = 51865  # the multilingual size: "-l auto" detects a language
    n_audio_ctx, n_text_ctx = 1500, 448
    fixed = ending_decoder(rng, n_vocab, n_state, n_layer, chain) if chain else {}
    out = bytearray()
    out += struct.pack("<I", 0x67676D6C)
    # ftype 1: weights and convolutions f16; Q5_1: weights Q5_1, convolutions f16
    out += struct.pack("<11i", n_vocab, n_audio_ctx, n_state, n_head, n_layer, n_text_ctx,
                       n_state, n_head, n_layer, n_mels, FTYPE_Q5_1 if quantize else 1)
    n_fft = 201
    out += struct.pack("<ii", n_mels, n_fft)
    out += (np.abs(rng.standard_normal(n_mels * n_fft)) * 0.05).astype("<f4").tobytes()
    # Text tokens only; the loader names the special ones itself. The decoder looks up " " by
    # name, so the printable ASCII bytes sit where byte-level vocabularies put them.
    words = [bytes([i]) if 0x20 <= i < 0x7F else f" w{i}".encode() for i in range(50257)]
    out += struct.pack("<i", len(words))
    for word in words:
        out += struct.pack("<I", len(word)) + word

    # The matrices and the convolution kernels are f16 (the convolution takes no other type),
    # or the matrices Q5_1; norms, biases and positions stay f32.
    def tensor(name, *ne):  # ne in ggml order, innermost first
        count = int(np.prod(ne))
        half = name.endswith(".weight") and (len(ne) >= 2 and "positional" not in name)
        quantized = quantize and half and len(ne) == 2
        ttype = GGML_TYPE_Q5_1 if quantized else 1 if half else 0
        out.extend(struct.pack("<iii", len(ne), len(name), ttype))
        out.extend(struct.pack(f"<{len(ne)}i", *ne))
        out.extend(name.encode())
        spread = 1 / np.sqrt(np.prod(ne[:-1])) if quantize and half else 0.2
        values = fixed[name].ravel() if name in fixed else rng.standard_normal(count) * spread
        assert values.size == count, name
        if quantized:
            out.extend(quantize(values.astype(np.float32).reshape(-1, ne[0])).tobytes())
        else:
            out.extend(values.astype("<f2" if half else "<f4").tobytes())

    s = n_state
    tensor("encoder.positional_embedding", s, n_audio_ctx)
    tensor("encoder.conv1.weight", 3, n_mels, s)
    tensor("encoder.conv1.bias", 1, s)
    tensor("encoder.conv2.weight", 3, s, s)
    tensor("encoder.conv2.bias", 1, s)
    tensor("encoder.ln_post.weight", s)
    tensor("encoder.ln_post.bias", s)

    def block(prefix, cross):
        tensor(f"{prefix}.mlp_ln.weight", s)
        tensor(f"{prefix}.mlp_ln.bias", s)
        tensor(f"{prefix}.mlp.0.weight", s, 4 * s)
        tensor(f"{prefix}.mlp.0.bias", 4 * s)
        tensor(f"{prefix}.mlp.2.weight", 4 * s, s)
        tensor(f"{prefix}.mlp.2.bias", s)
        for attn in ["attn"] + (["cross_attn"] if cross else []):
            tensor(f"{prefix}.{attn}_ln.weight", s)
            tensor(f"{prefix}.{attn}_ln.bias", s)
            tensor(f"{prefix}.{attn}.query.weight", s, s)
            tensor(f"{prefix}.{attn}.query.bias", s)
            tensor(f"{prefix}.{attn}.key.weight", s, s)
            tensor(f"{prefix}.{attn}.value.weight", s, s)
            tensor(f"{prefix}.{attn}.value.bias", s)
            tensor(f"{prefix}.{attn}.out.weight", s, s)
            tensor(f"{prefix}.{attn}.out.bias", s)

    for i in range(n_layer):
        block(f"encoder.blocks.{i}", cross=False)
    tensor("decoder.positional_embedding", s, n_text_ctx)
    tensor("decoder.token_embedding.weight", s, n_vocab)
    tensor("decoder.ln.weight", s)
    tensor("decoder.ln.bias", s)
    for i in range(n_layer):
        block(f"decoder.blocks.{i}", cross=True)
    with open(path, "wb") as f:
        f.write(out)


# The approved files' shapes: the width, depth, heads, feed-forward width and vocabulary of each
# role's model, written as a `llama` model with tied embeddings. The answer models stand for their
# computed part: what they look up per layer is no work of the processor's.
REAL_SIZES = {
    "embed": dict(n_vocab=262144, n_embd=768, n_layer=24, n_head=3, n_head_kv=1, head_dim=256,
                  n_ff=1152, quant="Q8_0"),
    "rerank": dict(n_vocab=151936, n_embd=2048, n_layer=28, n_head=16, n_head_kv=8,
                   head_dim=128, n_ff=6144, quant="Q8_0"),
    "answer": dict(n_vocab=262144, n_embd=2048, n_layer=30, n_head=8, n_head_kv=2, head_dim=256,
                   n_ff=8192, quant="Q4_0"),
    "answer-large": dict(n_vocab=262144, n_embd=2560, n_layer=35, n_head=8, n_head_kv=2,
                         head_dim=256, n_ff=16384, quant="Q4_0"),
}


def wide_vocabulary(n_vocab):
    """Printable ASCII, tab and newline, the whole words, then filler words to the vocabulary's
    size: every token is text, whichever one a random model writes."""
    kept = [0x09, 0x0A] + list(range(0x20, 0x7F))
    tokens = [ALPHABET[b] for b in kept]
    merges = add_words(tokens, WORDS)
    space = ALPHABET[0x20]
    tokens += [f"{space}w{i}" for i in range(n_vocab - len(tokens) - len(SPECIALS))]
    types = [1] * len(tokens) + [3] * len(SPECIALS)
    return tokens + SPECIALS, types, merges


def random_blocks(gguf, rng, rows, n_in, quant):
    """Random quantized rows, in pieces of a few MB: values of about 1/sqrt(n_in)."""
    block, size = gguf.GGML_QUANT_SIZES[quant]
    spread = 74.0 if quant == gguf.GGMLQuantizationType.Q8_0 else 4.6  # of the block's integers
    scale = np.frombuffer(np.float16(1.0 / (spread * np.sqrt(n_in))).tobytes(), np.uint8)
    per_row = n_in // block * size
    step = max(1, (32 << 20) // per_row)
    for start in range(0, rows, step):
        n = min(step, rows - start)
        data = np.frombuffer(rng.bytes(n * per_row), np.uint8).copy().reshape(-1, size)
        data[:, 0:2] = scale
        yield data


def real_text_model(gguf, path, rng, *, n_vocab, n_embd, n_layer, n_head, n_head_kv, head_dim,
                    n_ff, quant, chat_template=None):
    """Written tensor by tensor: no model of this size is ever whole in memory."""
    quant = gguf.GGMLQuantizationType[quant]
    tokens, types, merges = wide_vocabulary(n_vocab)
    w = gguf.GGUFWriter(path, "llama")
    w.add_name("fennu real-size test model")
    w.add_context_length(8192)
    w.add_embedding_length(n_embd)
    w.add_block_count(n_layer)
    w.add_feed_forward_length(n_ff)
    w.add_head_count(n_head)
    w.add_head_count_kv(n_head_kv)
    w.add_key_length(head_dim)
    w.add_value_length(head_dim)
    w.add_layer_norm_rms_eps(1e-6)
    w.add_rope_dimension_count(head_dim)
    w.add_file_type(gguf.LlamaFileType.MOSTLY_Q8_0 if quant == gguf.GGMLQuantizationType.Q8_0
                    else gguf.LlamaFileType.MOSTLY_Q4_0)
    add_tokenizer(w, tokens, types, merges, chat_template)

    tensors = []  # (name, rows, n_in) quantized, or (name, n) of ones
    tensors.append(("token_embd.weight", n_vocab, n_embd))
    tensors.append(("output_norm.weight", n_embd))
    for i in range(n_layer):
        tensors += [(f"blk.{i}.attn_norm.weight", n_embd),
                    (f"blk.{i}.attn_q.weight", n_head * head_dim, n_embd),
                    (f"blk.{i}.attn_k.weight", n_head_kv * head_dim, n_embd),
                    (f"blk.{i}.attn_v.weight", n_head_kv * head_dim, n_embd),
                    (f"blk.{i}.attn_output.weight", n_embd, n_head * head_dim),
                    (f"blk.{i}.ffn_norm.weight", n_embd),
                    (f"blk.{i}.ffn_gate.weight", n_ff, n_embd),
                    (f"blk.{i}.ffn_up.weight", n_ff, n_embd),
                    (f"blk.{i}.ffn_down.weight", n_embd, n_ff)]
    block, size = gguf.GGML_QUANT_SIZES[quant]
    for t in tensors:
        if len(t) == 2:
            w.add_tensor_info(t[0], (t[1],), np.dtype(np.float32), t[1] * 4)
        else:
            nbytes = t[1] * (t[2] // block * size)
            w.add_tensor_info(t[0], (t[1], t[2] // block * size), np.dtype(np.uint8), nbytes,
                              raw_dtype=quant)
    w.write_header_to_file()
    w.write_kv_data_to_file()
    w.write_ti_data_to_file()
    fout = w.fout[0]
    for t in tensors:
        w.write_padding(fout, fout.tell())
        if len(t) == 2:
            fout.write(np.ones(t[1], dtype=np.float32).tobytes())
            nbytes = t[1] * 4
        else:
            nbytes = 0
            for piece in random_blocks(gguf, rng, t[1], t[2], quant):
                fout.write(piece.tobytes())
                nbytes += piece.nbytes
        w.write_padding(fout, nbytes)
    w.close()


# whisper base, the approved speech file's shape: 512 wide, 6 layers each side, 8 heads, Q5_1.
REAL_SPEECH = dict(n_state=512, n_head=8, n_layer=6)


def speech_window(segments=6, words=16):
    """What a trained model writes for a window of steady speech (about 150 words a minute, some
    100 text tokens): segments of 5 s, each <|start|> 16 words <|end|>, the last closing at
    <|30.00|>. The words are distinct tokens, one each, as the chain needs."""
    chain, word, step = [WHISPER_BEG], 1000, 1500 // segments
    for k in range(1, segments + 1):
        chain += range(word, word + words)
        word += words
        chain += [WHISPER_BEG + step * k - 1, WHISPER_BEG + step * k] if k < segments else [
            WHISPER_BEG + 1500]
    return chain


def make_real_size(gguf, kind, out):
    """One model of `kind` and what its command line needs beside it; the names it wrote."""
    rng = np.random.default_rng(SEED + 2)
    os.makedirs(out, exist_ok=True)
    if kind == "speech":
        names = ["real-speech.bin"]
        whisper_model(os.path.join(out, names[0]), rng, chain=speech_window(),
                      quantize=lambda rows: gguf.quantize(rows, gguf.GGMLQuantizationType.Q5_1),
                      **REAL_SPEECH)
        return names
    shape = REAL_SIZES[kind]
    names = [f"real-{kind}.gguf"]
    real_text_model(gguf, os.path.join(out, names[0]), rng,
                    chat_template=CHATML if kind.startswith("answer") else None, **shape)
    if kind in ("embed", "rerank"):  # their command lines name a picture projector too
        names.append(f"real-{kind}-vision.gguf")
        picture_projector(gguf, os.path.join(out, names[1]), rng, n_embd_text=shape["n_embd"])
    return names


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--llama-tree", help="the llama.cpp source tree (its gguf-py)")
    parser.add_argument("--llama-tree-file", help="a file holding that tree's path")
    parser.add_argument("--out", required=True)
    parser.add_argument("--real-size", choices=sorted([*REAL_SIZES, "speech"]),
                        help="write one model of the approved files' shapes instead")
    args = parser.parse_args()
    tree = args.llama_tree
    if not tree and args.llama_tree_file:
        with open(args.llama_tree_file) as f:
            tree = f.read().strip()
    if not tree or not os.path.isdir(os.path.join(tree, "gguf-py")):
        sys.exit("make_models: no llama.cpp tree with gguf-py given")
    sys.path.insert(0, os.path.join(tree, "gguf-py"))
    import gguf  # noqa: E402 (from the tree that built the server)

    if args.real_size:
        for name in make_real_size(gguf, args.real_size, args.out):
            print(name)
        return
    os.makedirs(args.out, exist_ok=True)
    made = {}

    def make(name, writer):
        path = os.path.join(args.out, name)
        tmp = path + ".tmp"
        writer(tmp)
        os.replace(tmp, path)
        made[name] = {"size": os.path.getsize(path), "sha256": digest(path)}

    rng = np.random.default_rng(SEED)
    # The library stores 256 values of each vector: the embedding model is that wide.
    make("embed-text.gguf", lambda p: text_model(gguf, p, rng, n_embd=EMBED_WIDTH, n_ff=256))
    make("embed-vision.gguf", lambda p: picture_projector(gguf, p, rng, n_embd_text=EMBED_WIDTH))
    make("rerank-text.gguf", lambda p: text_model(gguf, p, rng))
    make("rerank-vision.gguf", lambda p: picture_projector(gguf, p, rng))
    # The answer models write printable text and never end on their own: every answer runs to
    # its token limit. chat-bytes.gguf (made last, so the other files stay as they were) writes
    # stray bytes only, as a broken model would.
    make("chat.gguf",
         lambda p: text_model(gguf, p, rng, chat_template=CHATML, outputs=printable_outputs))
    make("chat-large.gguf", lambda p: text_model(gguf, p, rng, n_layer=3, chat_template=CHATML,
                                                 outputs=printable_outputs))
    make("whisper.bin", lambda p: whisper_model(p, rng))
    make("chat-bytes.gguf", lambda p: text_model(
        gguf, p, rng, chat_template=CHATML,
        outputs=lambda tokens: [i >= 0x80 and i < 256 for i in range(len(tokens))]))
    # Made after them for the same reason.
    make("chat-cites.gguf", lambda p: text_model(
        gguf, p, rng, chat_template=CHATML, extra_words=CITATIONS, favoured=CITATIONS,
        outputs=printable_outputs))
    # Its own generator: the files above stay as they were.
    make("whisper-ends.bin",
         lambda p: whisper_model(p, np.random.default_rng(SEED + 1), chain=said("done.")))
    make("rerank-head.gguf",
         lambda p: text_model(gguf, p, np.random.default_rng(SEED + 2), rank_head=True))
    listing = os.path.join(args.out, "test-models.json")
    with open(listing + ".tmp", "w") as f:
        json.dump(test_manifest(made), f, indent=2)
    os.replace(listing + ".tmp", listing)


# The approved list's ids and roles, each naming a made file: the runtimes look entries up by id.
ROLES = [
    ("embeddinggemma-2-text-q8", "embedding.text", "embed-text.gguf", None),
    ("embeddinggemma-2-vision-audio-q8", "embedding.vision", "embed-vision.gguf",
     "embeddinggemma-2-text-q8"),
    ("qwen3-vl-reranker-2b-q8", "rerank.text", "rerank-text.gguf", None),
    ("qwen3-vl-reranker-2b-vision-f16", "rerank.vision", "rerank-vision.gguf",
     "qwen3-vl-reranker-2b-q8"),
    ("whisper-base-q5_1", "speech", "whisper.bin", None),
    ("gemma-4-e2b-it-q4", "answers", "chat.gguf", None),
    ("gemma-4-e4b-it-q4", "answers.large", "chat-large.gguf", None),
]


def test_manifest(made):
    """A model list in the approved list's form over the made files, for tests only."""
    models = []
    for model_id, role, file, requires in ROLES:
        entry = {"id": model_id, "role": role, "family": "Test", "license": "MIT",
                 "source": f"https://huggingface.co/test/{model_id}", "revision": "a" * 40,
                 "file": file, "size": made[file]["size"], "sha256": made[file]["sha256"]}
        if requires:
            entry["requires"] = [requires]
        models.append(entry)
    settings = {"pooling": "mean", "normalize": True, "image_tokens": 280,
                "dimensions": EMBED_WIDTH, "stored_dimensions": EMBED_WIDTH,
                "query_prefix": "task: search result | query: ",
                "document_prefix": "title: {title} | text: ", "images_take_prefix": False,
                "forbid_float16": True}
    return {"version": 1, "models": models, "runtime": {"embeddinggemma-2": settings}}


if __name__ == "__main__":
    main()
