#!/usr/bin/env python3
"""Writes the seed inputs under fuzz/corpus/. Run again after changing an
input format; the files it writes are committed, so the fuzzers need no
Python."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# fuzz_text: raw segment texts separated by NUL bytes.
def text_seeds():
    seg = lambda *parts: b"\0".join(parts)
    write("fuzz_text", "plain", seg(b" And so, my fellow Americans,",
                                    b" ask not what your country can do for you."))
    write("fuzz_text", "bracketed", seg(b"[BLANK_AUDIO]", b" (music)", b"  * laughs *",
                                        b"\t[Applause] thanks", b" Hello."))
    write("fuzz_text", "blanks", seg(b"   \t\n\r  ", b"\t", b"", b" word\t\tword\r\nword  ",
                                     b"...", b" - ", b"?!"))
    write("fuzz_text", "utf8-edges", seg(
        b" caf\xc3\xa9 na\xc3\xafve", b" cut \xe2\x82", b" \xf0\x9f\x98",
        b" \xed\xa0\x80 surrogate", b" \xc0\xaf overlong", b" \xf4\x90\x80\x80 high",
        b" \xef\xbf\xbd already replaced", b" \xf0\x9f\x98\x80 emoji", b"\x80\xbf\xfe\xff",
        b" \xe0\x9f\x80 \xf0\x8f\xbf\xbf \xf4\x8f\xbf\xbf"))
    # A three-byte character straddles the cleaner's cut at 2047 bytes.
    write("fuzz_text", "long-segment", b"a" * 2046 + b"\xe2\x82\xac" + b" tail" * 200)
    # The cleaner cuts a segment at 2047 bytes in the middle of a character,
    # and the next segment follows it: the cut bytes end up mid-text.
    write("fuzz_text", "cut-at-cap", b"a" * 2046 + b"\xe2\x82\xac\0next")
    # Enough segments to fill the joined text and end the walk.
    write("fuzz_text", "many-segments", b"\0".join(
        (b" segment %d " % i) + b"x" * 1500 for i in range(8)))


class Provider:
    """Lays out bytes the way FuzzedDataProvider reads them back: integers
    from the end, strings from the front."""

    def __init__(self):
        self.front = b""
        self.tail = []

    def integral(self, value, bits, lo):
        raw = value - lo
        for shift in range(bits - 8, -8, -8):
            self.tail.append((raw >> shift) & 0xFF)

    def small(self, value):
        self.tail.append(value)

    def string(self, s, last):
        if last:
            self.front += s
        else:
            self.front += s.replace(b"\\", b"\\\\") + b"\\n"

    def data(self):
        return self.front + bytes(reversed(self.tail))


I32, I64 = -(1 << 31), -(1 << 63)


def document(gate, results):
    p = Provider()
    p.integral(gate, 32, I32)
    p.small(len(results))
    for i, (rid, t0, t1, lat, final, text) in enumerate(results):
        p.integral(rid, 32, I32)
        p.integral(t0, 64, I64)
        p.integral(t1, 64, I64)
        p.integral(lat, 32, I32)
        p.integral(final, 32, I32)
        p.string(text, i + 1 == len(results))
    return p.data()


def document_seeds():
    write("fuzz_document", "empty", document(2, []))
    write("fuzz_document", "one-final", document(1, [
        (1, 0, 2000, 150, 1, b"And so, my fellow Americans.")]))
    write("fuzz_document", "live-then-final", document(2, [
        (3, 1000, 2500, 90, 0, b"say \"hi\" \\ back\tslash \x01\x1f"),
        (3, 1000, 3000, 120, 1, b"say \"hi\" back, slash \xe2\x80\xa8 done")]))
    write("fuzz_document", "cut-utf8", document(0, [
        (4, 0, 1, -1, 0, b"caf\xc3"),
        (4, 0, 2, 5, 1, b"\xe2\x82\xac euro \xed\xa0\x80 \xc0\xaf \xf0\x9f\x98")]))
    write("fuzz_document", "extremes", document(7, [
        (-(1 << 31), I64, (1 << 63) - 1, (1 << 31) - 1, -1, b""),
        ((1 << 31) - 1, -1, 0, -(1 << 31), 0, b"\xff\xfe\x00hidden")]))
    write("fuzz_document", "eight", document(1, [
        (i, i * 1000, i * 1000 + 900, i * 10, i % 2, (b"word %d " % i) * (10 * i))
        for i in range(8)]))


def config_seeds():
    write("fuzz_config", "defaults", b"0 0 8\n")
    write("fuzz_config", "all-set", b"500 5000 4\nLANGUAGE=en\nMAX_UTTERANCE_MS=10000\n"
          b"MAX_TOKENS=128\nTHREADS=4\nVAD_THRESHOLD=0.6\nENERGY_THRESHOLD=0.01\n"
          b"VAD_PAD_MS=200\nLOG=1\nMODEL=models/ggml-tiny-q8_0.bin\n")
    write("fuzz_config", "vad-off", b"3000 10000 16\nTARNOVOX_VAD=0\n"
          b"TARNOVOX_LANGUAGE=auto\nMODEL=/opt/models/ggml-base.bin\n")
    write("fuzz_config", "vad-model", b"1000 1500 2\nVAD_MODEL=/tmp/silero.bin\n"
          b"MAX_TOKENS=64\nMODEL=/m/ggml-tiny.bin\n")
    write("fuzz_config", "extremes", b"-2147483648 2147483647 -1\n"
          b"MAX_UTTERANCE_MS=99999999999\nTHREADS=-3\nVAD_PAD_MS=2001\n"
          b"LANGUAGE=a-language-code-that-is-longer-than-thirty-one-bytes\n"
          b"VAD_THRESHOLD=nan\nENERGY_THRESHOLD=-1e999\nMAX_TOKENS=0x10\n")
    write("fuzz_config", "empty-values", b"20000 0 64\nLANGUAGE=\nLOG=\nVAD_MODEL=\n"
          b"MAX_UTTERANCE_MS=\nMODEL=ggml-tiny.bin\n")
    write("fuzz_config", "long-model-dir", b"50000 40000 1\nMODEL=/" + b"d" * 2040
          + b"/ggml-tiny.bin\nVAD=1\n")


# fuzz_model_header: a kind byte (0 recognition model, 1 Silero model),
# then records of a target, an operation and a little-endian 32-bit value.
# Operation 0 sets the field; targets past the fields change a tensor.
def model_header_seeds():
    rec = lambda target, value, op=0: struct.pack("<BBi", target, op, value)
    W = {"audio_state": 2, "audio_head": 3, "text_state": 6, "ftype": 10,
         "filter_mel": 11, "tensor_dim": 14}
    S = {"window": 0, "kernel1": 12, "stride": 15}
    write("fuzz_model_header", "recognizer", b"\0")
    write("fuzz_model_header", "recognizer-q8", b"\0" + rec(W["audio_state"], 32)
          + rec(W["text_state"], 32) + rec(W["ftype"], 7))
    write("fuzz_model_header", "recognizer-heads", b"\0" + rec(W["audio_head"], 3))
    write("fuzz_model_header", "recognizer-text-state", b"\0" + rec(W["text_state"], 16))
    write("fuzz_model_header", "recognizer-filters", b"\0" + rec(W["filter_mel"], 16))
    # a tensor record's value: the low half picks the tensor, the high
    # half the new size (here 9, one more than the header gives)
    write("fuzz_model_header", "recognizer-tensor-shape", b"\0"
          + rec(W["tensor_dim"], 5 | (10 << 16)))
    write("fuzz_model_header", "silero", b"\1")
    write("fuzz_model_header", "silero-window", b"\1" + rec(S["window"], 511))
    write("fuzz_model_header", "silero-kernel", b"\1" + rec(S["kernel1"], 1))
    write("fuzz_model_header", "silero-stride", b"\1" + rec(S["stride"], 64)
          + rec(S["window"], 383))


text_seeds()
document_seeds()
config_seeds()
model_header_seeds()
