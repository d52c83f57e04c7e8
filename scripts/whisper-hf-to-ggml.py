#!/usr/bin/env python3
"""Writes a whisper.cpp model file (ggml, 16-bit weights) from a Whisper
checkpoint in the model hub's layout: config.json, vocab.json and
model.safetensors in one folder.

    whisper-hf-to-ggml.py CHECKPOINT_DIR OUT_FILE

The file holds, in this order: the hyperparameters, the mel filter bank,
the byte-level BPE vocabulary without the special tokens (whisper.cpp
names those itself from their ids) and every tensor under whisper.cpp's
names. Matrices are stored as float16; vectors, the convolution biases and
the positional embeddings as float32, as whisper.cpp expects them.

Needs numpy and safetensors (pip install numpy safetensors). The output is
the same bytes on every run for the same checkpoint, so a checksum of it
can be published.
"""
import json
import struct
import sys
from pathlib import Path

try:
    import numpy as np
    from safetensors import safe_open
except ImportError as e:
    sys.stderr.write("whisper-hf-to-ggml.py: %s (pip install numpy safetensors)\n" % e)
    sys.exit(3)

GGML_MAGIC = 0x67676D6C
SAMPLE_RATE = 16000
N_FFT = 400

# Checkpoint names (after the leading "model.") to whisper.cpp's names.
LAYER_PARTS = {
    "self_attn.k_proj": "attn.key",
    "self_attn.q_proj": "attn.query",
    "self_attn.v_proj": "attn.value",
    "self_attn.out_proj": "attn.out",
    "self_attn_layer_norm": "attn_ln",
    "encoder_attn.k_proj": "cross_attn.key",
    "encoder_attn.q_proj": "cross_attn.query",
    "encoder_attn.v_proj": "cross_attn.value",
    "encoder_attn.out_proj": "cross_attn.out",
    "encoder_attn_layer_norm": "cross_attn_ln",
    "fc1": "mlp.0",
    "fc2": "mlp.2",
    "final_layer_norm": "mlp_ln",
}
TOP_NAMES = {
    "encoder.layer_norm.bias": "encoder.ln_post.bias",
    "encoder.layer_norm.weight": "encoder.ln_post.weight",
    "encoder.embed_positions.weight": "encoder.positional_embedding",
    "decoder.layer_norm.bias": "decoder.ln.bias",
    "decoder.layer_norm.weight": "decoder.ln.weight",
    "decoder.embed_positions.weight": "decoder.positional_embedding",
    "decoder.embed_tokens.weight": "decoder.token_embedding.weight",
}
KEEP_F32 = {
    "encoder.conv1.bias",
    "encoder.conv2.bias",
    "encoder.positional_embedding",
    "decoder.positional_embedding",
}


def ggml_name(name):
    """whisper.cpp's name of checkpoint tensor name, or None to leave it out
    (proj_out is the token embedding again)."""
    if not name.startswith("model."):
        return None
    parts = name.split(".")[1:]
    if len(parts) > 3 and parts[1] == "layers":
        return ".".join([parts[0], "blocks", parts[2], LAYER_PARTS[".".join(parts[3:-1])],
                         parts[-1]])
    joined = ".".join(parts)
    return TOP_NAMES.get(joined, joined)


def hz_to_mel(f):
    """The Slaney mel scale: linear below 1 kHz, logarithmic above."""
    f = np.asarray(f, dtype=np.float64)
    mels = f / (200.0 / 3)
    log_t = f >= 1000.0
    return np.where(log_t, 15.0 + np.log(np.maximum(f, 1e-10) / 1000.0) / (np.log(6.4) / 27.0), mels)


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    f = m * (200.0 / 3)
    log_t = m >= 15.0
    return np.where(log_t, 1000.0 * np.exp((np.log(6.4) / 27.0) * (m - 15.0)), f)


def mel_filters(n_mels):
    """Triangular filters over the FFT bins, area-normalised (Slaney), as
    Whisper was trained with: n_mels rows of N_FFT // 2 + 1 weights."""
    fft_freqs = np.linspace(0, SAMPLE_RATE / 2, N_FFT // 2 + 1)
    mel_f = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(SAMPLE_RATE / 2.0), n_mels + 2))
    fdiff = np.diff(mel_f)
    ramps = mel_f[:, None] - fft_freqs[None, :]
    weights = np.zeros((n_mels, len(fft_freqs)))
    for i in range(n_mels):
        lower = -ramps[i] / fdiff[i]
        upper = ramps[i + 2] / fdiff[i + 1]
        weights[i] = np.maximum(0, np.minimum(lower, upper))
    weights *= (2.0 / (mel_f[2:n_mels + 2] - mel_f[:n_mels]))[:, None]
    return weights.astype(np.float32)


def byte_decoder():
    """The inverse of GPT-2's byte-to-printable-character table."""
    bs = (list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) +
          list(range(ord("®"), ord("ÿ") + 1)))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {chr(c): b for b, c in zip(bs, cs)}


def write_model(src, out):
    config = json.loads((src / "config.json").read_text(encoding="utf-8"))
    vocab = json.loads((src / "vocab.json").read_text(encoding="utf-8"))
    n_mels = config["num_mel_bins"]
    text_ctx = config.get("max_target_positions") or 448

    # The BPE tokens come before <|endoftext|>; the special tokens after it
    # are named by whisper.cpp from their ids.
    eot = vocab.get("<|endoftext|>")
    if eot is None:
        raise ValueError("vocab.json has no <|endoftext|>")
    tokens = sorted((i, t) for t, i in vocab.items() if i < eot)
    if [i for i, _ in tokens] != list(range(eot)):
        raise ValueError("vocab.json's ids below <|endoftext|> are not 0..%d" % (eot - 1))
    decode = byte_decoder()

    with open(out, "wb") as f:
        f.write(struct.pack("<12i", GGML_MAGIC, config["vocab_size"],
                            config["max_source_positions"], config["d_model"],
                            config["encoder_attention_heads"], config["encoder_layers"],
                            text_ctx, config["d_model"], config["decoder_attention_heads"],
                            config["decoder_layers"], n_mels, 1))
        filters = mel_filters(n_mels)
        f.write(struct.pack("<2i", *filters.shape))
        f.write(filters.astype("<f4").tobytes())
        f.write(struct.pack("<i", len(tokens)))
        for _, t in tokens:
            text = bytes(decode[c] for c in t)
            f.write(struct.pack("<i", len(text)))
            f.write(text)

        with safe_open(str(src / "model.safetensors"), framework="np") as st:
            for key in sorted(st.keys()):
                name = ggml_name(key)
                if name is None:
                    continue
                data = st.get_tensor(key).squeeze()
                if name in ("encoder.conv1.bias", "encoder.conv2.bias"):
                    data = data.reshape(data.shape[0], 1)
                # Through float16 first, so that the float32 tensors hold
                # the same values as the 16-bit ones the model was
                # published in.
                data = data.astype(np.float16)
                f32 = data.ndim < 2 or name in KEEP_F32
                data = data.astype("<f4" if f32 else "<f2")
                encoded = name.encode("utf-8")
                f.write(struct.pack("<3i", data.ndim, len(encoded), 0 if f32 else 1))
                f.write(struct.pack("<%di" % data.ndim, *reversed(data.shape)))
                f.write(encoded)
                f.write(np.ascontiguousarray(data).tobytes())


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: whisper-hf-to-ggml.py CHECKPOINT_DIR OUT_FILE\n")
        return 2
    try:
        write_model(Path(argv[1]), argv[2])
    except (OSError, ValueError, KeyError) as e:
        sys.stderr.write("whisper-hf-to-ggml.py: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
