// Type declarations of the tarnovox package: live speech-to-text over
// libtarnovox (whisper.cpp). docs/node.md of the project describes it.
/// <reference types="node" />
import { EventEmitter } from 'events';

/** The library's error codes (struct tarnovox_error). */
export declare const codes: Readonly<{
  OK: 0;
  ARGUMENT: -1;
  MODEL: -2;
  LANGUAGE: -3;
  VAD: -4;
  MEMORY: -5;
  THREAD: -6;
  STOPPED: -7;
}>;

export type ErrorCode = (typeof codes)[keyof typeof codes];

/** An Error (or TypeError / RangeError for an argument of the wrong kind)
 * with the library's code; files that cannot be read as audio reject
 * with a plain Error without one. */
export interface TarnovoxError extends Error {
  code: ErrorCode;
}

/** The library's version text, "1.0.0". */
export declare const version: string;

/** Stream settings: each one a setting of the library's table, by its
 * camelCase name (JavaScript also takes the library's own, e.g.
 * `endpoint_ms`); values are handed to the table as text, which judges
 * them. undefined and null leave the default. */
export interface StreamSettings {
  /** "auto" (detect; slower) or a language code such as "en". Default "auto". */
  language?: string;
  /** The speech gate; default "auto": the library takes Silero when the model has a usable Silero model, else energy. */
  gate?: 'auto' | 'silero' | 'energy' | 'off';
  /** Decode step, 50..10000 ms (500). */
  stepMs?: number;
  /** Longest utterance before a cut, 1000..30000 ms (10000). */
  maxUtteranceMs?: number;
  /** Quiet that ends an utterance, 0..5000 ms, 0 a whole silent step (300). */
  endpointMs?: number;
  /** Past this utterance length live results every other step, 0..30000 ms, 0 never (2500). */
  sparseLiveMs?: number;
  /** Prompt the utterance after a length cut with the text before it (false). */
  splitContext?: boolean | 0 | 1;
  /** Silero speech probability, 0..1 (0.5). */
  vadThreshold?: number;
  /** Energy gate level, 0..1 (0.001). */
  energyThreshold?: number;
  /** Audio kept before speech, 0..2000 ms (100). */
  vadPadMs?: number;
  /** Tokens a decode may produce, 1..2147483647 (256). */
  maxTokens?: number;
  /** Beam width of the decodes that make finals, 0..8, 0 greedy (5). */
  beam?: number;
  /** Decode a final that looks failed again at a higher temperature (true). */
  fallback?: boolean | 0 | 1;
  /** Audio before an utterance that its final decode hears, 0..5000 ms (0). */
  finalContextMs?: number;
  /** Give each result its language, confidence p and words (false). */
  resultDetail?: boolean | 0 | 1;
  /** Decode speech in another language into English text (false). */
  translate?: boolean | 0 | 1;
  /** Text given to every decode as what came before (names, jargon):
   * UTF-8, at most 1000 bytes ("" none). */
  prompt?: string;
  /** Shortest utterance that gets a live result, 100..5000 ms (800). */
  liveMinMs?: number;
  /** Run the final decode's encoder over its whole 30 s context: fewer
   * wrong words, about a second more per final on two threads (false). */
  finalFullContext?: boolean | 0 | 1;
}

export interface ModelOptions {
  /** The Silero model; default ggml-silero-v6.2.0.bin beside the model (or
   * in the model folders); "" none. */
  vadModel?: string | URL;
  /** Decodes at once across the model's streams; 0: processors / threadsPerDecode. */
  decodeSlots?: number;
  /** Compute threads of one decode; 0: 2 (1 on one processor). */
  threadsPerDecode?: number;
  /** Leave whisper.cpp's log on stderr as it is (default: only its errors). */
  keepLogs?: boolean;
  /** Fetch a model named (not a path) that is not installed yet, with the
   * tarnovox-models on $PATH (default false). */
  download?: boolean;
}

/** One word of a result (the resultDetail setting): its text as the
 * recogniser spelt it, punctuation included, its times inside the
 * result's and its confidence, 0..1. */
export interface Word {
  text: string;
  t0_ms: number;
  t1_ms: number;
  p: number;
}

/** One result of a document. A live result (final false) is replaced by
 * the next one with the same id; each utterance gets one final result.
 * Times are milliseconds of stream time (samples written / 16). language,
 * p and words are there only with the resultDetail setting. */
export interface Result {
  id: number;
  t0_ms: number;
  t1_ms: number;
  text: string;
  latency_ms: number;
  final: boolean;
  /** The language decoded, e.g. "en" (the detected one under "auto"). */
  language?: string;
  /** The result's confidence, 0..1 (three decimals). */
  p?: number;
  /** Its words in order; their texts joined by single spaces are text. */
  words?: Word[];
}

/** The stream's statistics, as the library's document has them. */
export interface Stats {
  steps: number;
  decodes: number;
  vad_skips: number;
  final_segments: number;
  dropped_samples: number;
  step_ms: number;
  max_utterance_ms: number;
  audio_ms: number;
  processed_ms: number;
  elapsed_ms: number;
  next_id: number;
  committed_t1_ms: number;
  live: boolean;
  live_id: number;
  gate: 'silero' | 'energy' | 'off';
  lat_avg_ms: number;
  lat_max_ms: number;
  lat_samples: number;
  decode_avg_ms: number;
  lost_samples: number;
  endpoint_ms: number;
  final_reuses: number;
  pause_splits: number;
  forced_splits: number;
  live_skips: number;
  lost_results: number;
  gate_note: string;
  [key: string]: number | boolean | string;
}

/** One document of tarnovox_stream_read, parsed. */
export interface Document {
  count: number;
  segments: Result[];
  stats: Stats;
}

/** A setting of the library's table. */
export interface SettingInfo {
  /** The option name, e.g. "endpointMs". */
  option: string;
  /** The library's name, e.g. "endpoint_ms". */
  name: string;
  type: 'int' | 'number' | 'bool' | 'gate' | 'text';
  /** Range of an int or number; for text the longest length. */
  min: number;
  max: number;
  defaultValue: string;
  help: string;
}

export declare function settings(): SettingInfo[];

export declare class Model {
  /** Loads a whisper.cpp model by path or by name ("base.en", looked for in
   * the model folders); blocks while it loads (Model.load does not). */
  constructor(path: string | URL, options?: ModelOptions);
  /** Loads a model off the JavaScript thread. */
  static load(path: string | URL, options?: ModelOptions): Promise<Model>;
  readonly path: string;
  readonly closed: boolean;
  /** A new stream on this model with its own settings. */
  stream(settings?: StreamSettings): Stream;
  /** Gives up this object's hold; its streams keep the model until they go. */
  close(): void;
}

export interface StreamEvents {
  /** Every result, live and final, as the poller reads it. */
  result: [result: Result];
  live: [result: Result];
  final: [result: Result];
  /** Each document that holds results, and the stop's last one. */
  document: [doc: Document];
  /** After the stop's last results were emitted. */
  end: [];
  /** close() was called. */
  close: [];
}

export declare class Stream extends EventEmitter {
  private constructor();
  /** The stream's settings as the library's texts, by option name, as asked for (gate "auto" when none was named). */
  readonly settings: Readonly<Record<string, string>>;
  /** The speech gate in use, as the library settled it; kept after close. */
  readonly gate: 'silero' | 'energy' | 'off';
  /** The library's note on why the gate is not the Silero one gate auto would have given; "" when nothing stood in the way. Kept after close. */
  readonly gateNote: string;
  readonly closed: boolean;
  /** Pushes 16 kHz mono samples: Float32Array in -1..1, or Int16Array or a
   * Buffer of s16le (scaled by 1/32768). Returns the number of samples. */
  /** format names what a Buffer holds: 's16le' (the default) or 'f32le'. */
  write(samples: Float32Array | Int16Array | Buffer, format?: 's16le' | 'f32le'): number;
  /** Every result since the previous read (or not taken by the listeners) and the statistics. */
  read(): Document | null;
  /** Stops off the JavaScript thread: the audio written is decoded into final results. */
  stop(): Promise<void>;
  /** Lets go of the stream at once; results not read are dropped. */
  close(): void;
  /** The newest failure of the decode side, or null. */
  lastError(): { code: ErrorCode; text: string } | null;
  /** Every live and final result as it comes, until the stop's last ones or close(). */
  results(): AsyncIterableIterator<Result>;

  on<E extends keyof StreamEvents>(event: E, listener: (...args: StreamEvents[E]) => void): this;
  once<E extends keyof StreamEvents>(event: E, listener: (...args: StreamEvents[E]) => void): this;
  off<E extends keyof StreamEvents>(event: E, listener: (...args: StreamEvents[E]) => void): this;
  addListener<E extends keyof StreamEvents>(event: E, listener: (...args: StreamEvents[E]) => void): this;
  removeListener<E extends keyof StreamEvents>(event: E, listener: (...args: StreamEvents[E]) => void): this;
  emit<E extends keyof StreamEvents>(event: E, ...args: StreamEvents[E]): boolean;
}

export interface TranscribeOptions extends StreamSettings {
  /** A loaded Model, or the path of one to load for this recording. */
  model: Model | string | URL;
  /** For a model given as a path. */
  vadModel?: string | URL;
  threadsPerDecode?: number;
  decodeSlots?: number;
}

/** The samples of an audio file (WAV, FLAC, OGG, ... through libsndfile) as
 * 16 kHz mono, resampled with libsamplerate; read off the JavaScript thread. */
export declare function readAudio(file: string | URL): Promise<Float32Array>;

/** The final results of a recording (a file, or 16 kHz mono samples). */
export declare function transcribe(file: string | URL | Float32Array, options: TranscribeOptions): Promise<Result[]>;
