// Turns the microphone's input, at whatever rate the device runs, into
// 16 kHz mono float chunks of 100 ms for the server.
'use strict';

const OUT_RATE = 16000;
const CHUNK = 1600;
// Zero crossings on each side of the kernel, counted at the lower of the two
// rates: 12 keeps the Blackman-windowed kernel's stop band near -70 dB while
// 48 kHz input costs about 80 multiplies per output sample.
const ZEROS = 12;
// Kernel table entries per input sample; values in between are interpolated.
const PHASES = 256;
// The pass band ends a little under 8 kHz so that the transition band is
// done before the new Nyquist frequency and nothing above it folds back.
const CUTOFF = 0.92;

function sinc(x) {
  if (x === 0) return 1;
  const px = Math.PI * x;
  return Math.sin(px) / px;
}

class Capture16k extends AudioWorkletProcessor {
  constructor() {
    super();
    this.step = sampleRate / OUT_RATE;
    // As a fraction of the input's Nyquist frequency; when the device is
    // slower than 16 kHz no extra low-pass is needed, only interpolation.
    const cut = Math.min(1, OUT_RATE / sampleRate) * CUTOFF;
    this.half = Math.ceil(ZEROS / cut);
    const n = this.half * PHASES + 2;
    this.table = new Float32Array(n);
    for (let i = 0; i < n; i++) {
      const d = i / PHASES;
      if (d >= this.half) break;
      const w = d / this.half;
      const blackman = 0.42 + 0.5 * Math.cos(Math.PI * w) + 0.08 * Math.cos(2 * Math.PI * w);
      // Scaled by cut so the taps sum to 1: speech keeps its level.
      this.table[i] = cut * sinc(cut * d) * blackman;
    }
    // History starts as half a kernel of silence so the first output sample
    // can sit on the first input sample.
    this.buf = new Float32Array(4096);
    this.len = this.half;
    this.pos = this.half;
    this.out = new Float32Array(CHUNK);
    this.filled = 0;
    this.port.onmessage = (e) => {
      if (e.data === 'flush') {
        // The main thread is stopping: whatever is gathered goes out now
        // rather than waiting for a whole chunk that will never fill.
        this.port.postMessage({ samples: this.out.slice(0, this.filled), last: true });
        this.filled = 0;
      }
    };
  }

  take(x) {
    this.out[this.filled++] = x;
    if (this.filled === CHUNK) {
      this.port.postMessage({ samples: this.out, last: false }, [this.out.buffer]);
      this.out = new Float32Array(CHUNK);
      this.filled = 0;
    }
  }

  append(channels, frames) {
    if (this.len + frames > this.buf.length) {
      const bigger = new Float32Array((this.len + frames) * 2);
      bigger.set(this.buf.subarray(0, this.len));
      this.buf = bigger;
    }
    const b = this.buf, at = this.len, nc = channels.length;
    for (let i = 0; i < frames; i++) {
      let s = 0;
      for (let c = 0; c < nc; c++) s += channels[c][i];
      b[at + i] = s / nc;
    }
    this.len += frames;
  }

  resample() {
    const b = this.buf, tab = this.table, half = this.half;
    while (Math.floor(this.pos) + half < this.len) {
      const c = this.pos;
      const first = Math.floor(c) - half + 1, last = Math.floor(c) + half;
      let acc = 0;
      for (let k = first; k <= last; k++) {
        const t = Math.abs(c - k) * PHASES;
        const j = t | 0;
        acc += b[k] * (tab[j] + (t - j) * (tab[j + 1] - tab[j]));
      }
      this.take(acc);
      this.pos += this.step;
    }
    // Keep only the samples the next output still reaches back to; pos stays
    // small this way, so its fraction never loses precision.
    const drop = Math.floor(this.pos) - half + 1;
    if (drop > 0) {
      b.copyWithin(0, drop, this.len);
      this.len -= drop;
      this.pos -= drop;
    }
  }

  process(inputs) {
    const channels = inputs[0];
    if (channels && channels.length > 0 && channels[0].length > 0) {
      if (this.step === 1) {
        this.appendDirect(channels);
      } else {
        this.append(channels, channels[0].length);
        this.resample();
      }
    }
    return true;
  }

  appendDirect(channels) {
    const nc = channels.length, frames = channels[0].length;
    for (let i = 0; i < frames; i++) {
      let s = 0;
      for (let c = 0; c < nc; c++) s += channels[c][i];
      this.take(s / nc);
    }
  }
}

registerProcessor('capture-16k', Capture16k);
