/* cost-bench: where one stream's decode time goes. Plays each recording at
 * real-time pace into one stream of the hosts' settings (language en, the
 * TARNOVOX_ variables on top), then reports from the document's
 * statistics, per kind of decode (live text, or text that becomes a
 * final), the decodes, their time and their mean window, and beside it the
 * offline decode of the whole file.
 *
 * The encoder's share is measured apart, on the same model with the same
 * threads: a window of each kind's mean length (at least the 2 s every
 * short window is padded to) is encoded with the encoder cut to it as the
 * recogniser cuts it, and that time times the kind's decodes is set
 * against the kind's decode time. It is an estimate: the windows differ in
 * length around the mean. */
#include "text.h"
#include "tarnovox.h"
#include "wav.h"
#include "wer.h"

#include <whisper.h>
#include <yyjson.h>

#include <algorithm>
#include <chrono>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

static const char USAGE[] =
    "usage: cost-bench --model FILE [--threads N] [--streams N] [--ref FILE.wav=REF.txt]... "
    "[--json OUT] FILE.wav...\n"
    "  --streams N  N streams on the one model, each playing the file, a second apart\n"
    "               (figures summed over them; word errors of the first)\n";

struct kind_cost {
    long long decodes = 0, ms = 0, window_ms = 0;
    double encode_ms = -1.0;  /* one encode of the mean window */
};

struct file_cost {
    std::string path;
    long long audio_ms = 0, decodes = 0, decode_ms = 0, live_skips = 0;
    kind_cost live, final;
    std::vector<int> final_latency_ms;
    long long offline_ms = 0;
    std::string finals, offline_text, ref;
    word_errors stream_err, offline_err;
    bool has_ref = false;
};

static long long stat_int(yyjson_val *stats, const char *key)
{
    yyjson_val *v = yyjson_obj_get(stats, key);
    return v ? (long long)yyjson_get_sint(v) : 0;
}

/* The document's finals onto text; the newest statistics into out. */
static void take_document(char *doc, std::string &text, file_cost &out)
{
    if (!doc)
        return;
    yyjson_doc *d = yyjson_read(doc, strlen(doc), 0);
    tarnovox_free_string(doc);
    if (!d)
        return;
    yyjson_val *root = yyjson_doc_get_root(d);
    yyjson_val *segs = yyjson_obj_get(root, "segments");
    size_t i, n;
    yyjson_val *s;
    yyjson_arr_foreach(segs, i, n, s)
    {
        if (!yyjson_get_bool(yyjson_obj_get(s, "final")))
            continue;
        out.final_latency_ms.push_back((int)yyjson_get_sint(yyjson_obj_get(s, "latency_ms")));
        const char *t = yyjson_get_str(yyjson_obj_get(s, "text"));
        if (t && t[0]) {
            if (!text.empty())
                text += ' ';
            text += t;
        }
    }
    yyjson_val *st = yyjson_obj_get(root, "stats");
    if (st) {
        out.decodes = stat_int(st, "decodes");
        out.live_skips = stat_int(st, "live_skips");
        out.decode_ms = stat_int(st, "decode_ms");
        out.live.decodes = stat_int(st, "live_decodes");
        out.live.ms = stat_int(st, "live_decode_ms");
        out.live.window_ms = stat_int(st, "live_window_ms");
        out.final.decodes = stat_int(st, "final_decodes");
        out.final.ms = stat_int(st, "final_decode_ms");
        out.final.window_ms = stat_int(st, "final_window_ms");
    }
    yyjson_doc_free(d);
}

static bool play(tarnovox_model *m, const std::vector<float> &pcm, int delay_ms, file_cost &out)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    tarnovox_params p = tarnovox_default_params();
    tarnovox_error err;
    tarnovox_params_set(&p, "language", "en", &err);
    tarnovox_params_from_env(&p);
    tarnovox_stream *s = tarnovox_stream_create(m, &p, &err);
    if (!s) {
        fprintf(stderr, "cost-bench: %s\n", err.text);
        return false;
    }
    /* 50 ms writes on a steady clock, then 2 s of silence */
    const size_t chunk = 800;
    std::vector<float> all(pcm);
    all.resize(pcm.size() + 32000, 0.0f);
    auto due = std::chrono::steady_clock::now();
    for (size_t off = 0; off < all.size(); off += chunk) {
        size_t k = std::min(chunk, all.size() - off);
        tarnovox_stream_write(s, all.data() + off, (int32_t)k);
        if ((off / chunk) % 4 == 0)
            take_document(tarnovox_stream_read(s), out.finals, out);
        due += std::chrono::microseconds(k * 1000000 / 16000);
        std::this_thread::sleep_until(due);
    }
    tarnovox_stream_stop(s);
    take_document(tarnovox_stream_read(s), out.finals, out);
    tarnovox_stream_destroy(s);
    return true;
}

static double now_ms()
{
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* The whole file decoded at once, greedy, as the offline baseline. */
static void offline(whisper_context *ctx, int threads, const std::vector<float> &pcm,
                    file_cost &out)
{
    whisper_full_params wp = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    wp.n_threads = threads;
    wp.language = "en";
    wp.print_progress = false;
    wp.print_realtime = false;
    wp.print_timestamps = false;
    double t = now_ms();
    if (whisper_full(ctx, wp, pcm.data(), (int)pcm.size()) != 0)
        return;
    out.offline_ms = (long long)(now_ms() - t);
    for (int i = 0; i < whisper_full_n_segments(ctx); i++)
        out.offline_text += whisper_full_get_segment_text(ctx, i);
}

/* One encode of n samples with the encoder cut as the recogniser cuts it:
 * a first decode of one token sets the window's mel and the cut, then the
 * encoder alone runs five times; the median. */
static double encode_ms(whisper_context *ctx, whisper_state *state, int threads,
                        const std::vector<float> &pcm, long long n)
{
    std::vector<float> win((size_t)n, 0.0f);
    std::copy(pcm.begin(), pcm.begin() + std::min((size_t)n, pcm.size()), win.begin());
    whisper_full_params wp = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    wp.n_threads = threads;
    wp.language = "en";
    wp.max_tokens = 1;
    wp.no_context = true;
    wp.print_progress = false;
    wp.audio_ctx = audio_ctx_for(n, whisper_n_audio_ctx(ctx));
    if (whisper_full_with_state(ctx, state, wp, win.data(), (int)win.size()) != 0)
        return -1.0;
    std::vector<double> t;
    for (int r = 0; r < 5; r++) {
        double t0 = now_ms();
        if (whisper_encode_with_state(ctx, state, 0, threads) != 0)
            return -1.0;
        t.push_back(now_ms() - t0);
    }
    std::sort(t.begin(), t.end());
    return t[2];
}

static void print_kind(const char *name, const kind_cost &k)
{
    if (k.decodes == 0) {
        printf("  %-6s decodes 0\n", name);
        return;
    }
    double enc = k.encode_ms * (double)k.decodes;
    printf("  %-6s decodes %4lld  total %7lld ms  mean %6.1f ms  mean window %5.2f s  "
           "encoder %6.1f ms each, ~%5.1f%% of the kind's time\n",
           name, k.decodes, k.ms, (double)k.ms / (double)k.decodes,
           (double)k.window_ms / (double)k.decodes / 1000.0, k.encode_ms,
           k.ms > 0 ? 100.0 * enc / (double)k.ms : 0.0);
}

static yyjson_mut_val *kind_json(yyjson_mut_doc *d, const kind_cost &k)
{
    yyjson_mut_val *o = yyjson_mut_obj(d);
    yyjson_mut_obj_add_int(d, o, "decodes", k.decodes);
    yyjson_mut_obj_add_int(d, o, "decode_ms", k.ms);
    yyjson_mut_obj_add_int(d, o, "window_ms", k.window_ms);
    yyjson_mut_obj_add_real(d, o, "encode_ms_of_mean_window", k.encode_ms);
    yyjson_mut_obj_add_real(d, o, "encoder_share",
                            k.ms > 0 ? k.encode_ms * (double)k.decodes / (double)k.ms : 0.0);
    return o;
}

int main(int argc, char **argv)
{
    std::string model, json_path;
    int threads = 2, n_streams = 1;
    std::vector<std::string> files;
    std::vector<std::pair<std::string, std::string>> refs;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--model" && i + 1 < argc)
            model = argv[++i];
        else if (a == "--threads" && i + 1 < argc)
            threads = atoi(argv[++i]);
        else if (a == "--streams" && i + 1 < argc)
            n_streams = atoi(argv[++i]);
        else if (a == "--json" && i + 1 < argc)
            json_path = argv[++i];
        else if (a == "--ref" && i + 1 < argc) {
            std::string r = argv[++i];
            size_t eq = r.find('=');
            if (eq == std::string::npos) {
                fputs(USAGE, stderr);
                return 2;
            }
            refs.emplace_back(r.substr(0, eq), r.substr(eq + 1));
        } else if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            fputs(USAGE, stderr);
            return 2;
        } else
            files.push_back(a);
    }
    if (model.empty() || files.empty() || threads < 1 || n_streams < 1) {
        fputs(USAGE, stderr);
        return 2;
    }
    tarnovox_model_params mp = tarnovox_model_default_params();
    tarnovox_model_params_from_env(&mp);
    mp.threads_per_decode = threads;
    /* one slot a stream, as many as the cores allow: the model's default */
    mp.decode_slots = n_streams == 1 ? 1 : 0;
    tarnovox_error err;
    tarnovox_model *m = tarnovox_model_load(model.c_str(), &mp, &err);
    if (!m) {
        fprintf(stderr, "cost-bench: %s\n", err.text);
        return 1;
    }
    whisper_log_set([](ggml_log_level, const char *, void *) {}, NULL);
    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = false;
    whisper_context *ctx = whisper_init_from_file_with_params(model.c_str(), cp);
    whisper_state *state = ctx ? whisper_init_state(ctx) : NULL;
    if (!state) {
        fprintf(stderr, "cost-bench: whisper.cpp cannot load %s\n", model.c_str());
        return 1;
    }

    std::vector<file_cost> out;
    for (const std::string &f : files) {
        std::vector<float> pcm;
        std::string why;
        if (!read_wav_16k_mono(f, pcm, why)) {
            fprintf(stderr, "cost-bench: %s: %s\n", f.c_str(), why.c_str());
            return 1;
        }
        file_cost c;
        c.path = f;
        c.audio_ms = (long long)pcm.size() / 16;  /* the file's, not the silence after it */
        /* streams beyond the first start a second apart, on the one model */
        std::vector<file_cost> more((size_t)(n_streams - 1));
        std::vector<std::thread> players;
        for (int i = 1; i < n_streams; i++)
            players.emplace_back([&, i] { play(m, pcm, 1000 * i, more[(size_t)i - 1]); });
        bool played = play(m, pcm, 0, c);
        for (std::thread &t : players)
            t.join();
        if (!played)
            return 1;
        for (const file_cost &o : more) {
            c.decodes += o.decodes;
            c.decode_ms += o.decode_ms;
            c.live_skips += o.live_skips;
            for (kind_cost *k : {&c.live, &c.final}) {
                const kind_cost &ok = k == &c.live ? o.live : o.final;
                k->decodes += ok.decodes;
                k->ms += ok.ms;
                k->window_ms += ok.window_ms;
            }
            c.final_latency_ms.insert(c.final_latency_ms.end(), o.final_latency_ms.begin(),
                                      o.final_latency_ms.end());
        }
        std::sort(c.final_latency_ms.begin(), c.final_latency_ms.end());
        offline(ctx, threads, pcm, c);
        for (kind_cost *k : {&c.live, &c.final})
            if (k->decodes > 0)
                k->encode_ms = encode_ms(ctx, state, threads, pcm,
                                         std::max(32000LL, k->window_ms * 16 / k->decodes));
        for (auto &r : refs)
            if (f.size() >= r.first.size() &&
                f.compare(f.size() - r.first.size(), r.first.size(), r.first) == 0 &&
                read_text_file(r.second, c.ref)) {
                c.has_ref = true;
                c.stream_err = text_errors(c.ref, c.finals);
                c.offline_err = text_errors(c.ref, c.offline_text);
            }
        printf("%s: audio %.1f s, %lld decodes, %lld ms (decode/audio %.3f; offline %lld ms, "
               "%.3f)\n",
               f.c_str(), (double)c.audio_ms / 1000.0, c.decodes, c.decode_ms,
               c.audio_ms > 0 ? (double)c.decode_ms / (double)c.audio_ms : 0.0, c.offline_ms,
               c.audio_ms > 0 ? (double)c.offline_ms / (double)c.audio_ms : 0.0);
        if (!c.final_latency_ms.empty()) {
            const std::vector<int> &l = c.final_latency_ms;
            printf("  %d stream(s): live skips %lld, finals %zu, latency p50 %d ms p95 %d ms\n",
                   n_streams, c.live_skips, l.size(), l[l.size() / 2], l[l.size() * 95 / 100]);
        }
        print_kind("live", c.live);
        print_kind("final", c.final);
        if (c.has_ref) {
            const word_errors &s = c.stream_err, &o = c.offline_err;
            printf("  word errors of %d: stream %d, offline %d\n", s.ref_words,
                   s.substitutions + s.deletions + s.insertions,
                   o.substitutions + o.deletions + o.insertions);
        }
        out.push_back(c);
    }

    if (!json_path.empty()) {
        yyjson_mut_doc *d = yyjson_mut_doc_new(NULL);
        yyjson_mut_val *root = yyjson_mut_obj(d);
        yyjson_mut_doc_set_root(d, root);
        yyjson_mut_obj_add_strcpy(d, root, "model", model.c_str());
        yyjson_mut_obj_add_int(d, root, "threads", threads);
        yyjson_mut_val *arr = yyjson_mut_arr(d);
        for (const file_cost &c : out) {
            yyjson_mut_val *o = yyjson_mut_obj(d);
            yyjson_mut_obj_add_strcpy(d, o, "file", c.path.c_str());
            yyjson_mut_obj_add_int(d, o, "audio_ms", c.audio_ms);
            yyjson_mut_obj_add_int(d, o, "decodes", c.decodes);
            yyjson_mut_obj_add_int(d, o, "decode_ms", c.decode_ms);
            yyjson_mut_obj_add_int(d, o, "offline_decode_ms", c.offline_ms);
            yyjson_mut_obj_add_int(d, o, "streams", n_streams);
            yyjson_mut_obj_add_int(d, o, "live_skips", c.live_skips);
            yyjson_mut_val *lat = yyjson_mut_arr(d);
            for (int v : c.final_latency_ms)
                yyjson_mut_arr_add_int(d, lat, v);
            yyjson_mut_obj_add_val(d, o, "final_latency_ms", lat);
            yyjson_mut_obj_add_val(d, o, "live", kind_json(d, c.live));
            yyjson_mut_obj_add_val(d, o, "final", kind_json(d, c.final));
            yyjson_mut_obj_add_strcpy(d, o, "finals", c.finals.c_str());
            if (c.has_ref) {
                const word_errors &s = c.stream_err, &e = c.offline_err;
                yyjson_mut_obj_add_int(d, o, "ref_words", s.ref_words);
                yyjson_mut_obj_add_int(d, o, "stream_errors",
                                       s.substitutions + s.deletions + s.insertions);
                yyjson_mut_obj_add_int(d, o, "offline_errors",
                                       e.substitutions + e.deletions + e.insertions);
            }
            yyjson_mut_arr_append(arr, o);
        }
        yyjson_mut_obj_add_val(d, root, "files", arr);
        if (!yyjson_mut_write_file(json_path.c_str(), d, YYJSON_WRITE_PRETTY, NULL, NULL))
            fprintf(stderr, "cost-bench: cannot write %s\n", json_path.c_str());
        yyjson_mut_doc_free(d);
    }
    whisper_free_state(state);
    whisper_free(ctx);
    tarnovox_model_release(m);
    return 0;
}
