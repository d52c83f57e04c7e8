/* Soak: a long stream fed faster than real time, watching resident memory.
 *
 *   soak [--minutes N] [--speed X] [--model PATH] [--audio WAV]
 *
 * Loops the recording with two seconds of silence after each pass, writes it
 * in 100 ms chunks at X times real time (default 20) for N minutes of audio
 * (default 60), reads a document after every chunk, and prints one line per
 * minute of audio: resident memory, results delivered so far, dropped
 * samples and how far the decoder has got. Ends with the growth of
 * resident memory from the first minute to the last, while the stream ran. */
#include <tarnovox.h>

#include <sndfile.h>
#include <unistd.h>
#include <yyjson.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct options {
    double minutes = 60;
    double speed = 20;
    std::string model = TARNOVOX_DEFAULT_MODEL;
    std::string audio = TARNOVOX_DEFAULT_AUDIO;
};

// The result and document counts add up over the run. audio_ms, processed_ms and dropped hold the
// latest values from the stream's stats, and max_lag_ms the largest gap seen.
struct tally {
    long long finals = 0, lives = 0, docs = 0, bad_docs = 0;
    long long dropped = 0, audio_ms = 0, processed_ms = 0, max_lag_ms = 0;
};

// Gives 0 when statm cannot be read. MB here means 1024 * 1024 bytes, so 25600 pages of 4096 bytes
// give 100.
double rss_mb()
{
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return (double)resident * (double)sysconf(_SC_PAGESIZE) / (1024.0 * 1024.0);
}

bool parse_args(int argc, char **argv, options &o)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Every option takes a value, so a last argument without one is rejected before its name
        // is looked at.
        if (i + 1 >= argc) {
            fprintf(stderr, "soak: %s needs a value\n", a.c_str());
            return false;
        }
        const char *v = argv[++i];
        if (a == "--minutes")
            o.minutes = atof(v);
        else if (a == "--speed")
            o.speed = atof(v);
        else if (a == "--model")
            o.model = v;
        else if (a == "--audio")
            o.audio = v;
        else {
            fprintf(stderr, "soak: unknown option %s\n", a.c_str());
            return false;
        }
    }
    // atof gives 0 for text that is not a number, so "--speed abc" ends up here too.
    if (o.minutes <= 0 || o.speed <= 0) {
        fprintf(stderr, "soak: --minutes and --speed must be positive\n");
        return false;
    }
    return true;
}

// An empty vector means failure: the file did not open or is not 16 kHz mono. Nothing is resampled
// or mixed down.
std::vector<float> loop_unit(const std::string &path)
{
    SF_INFO info = {};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    std::vector<float> pcm;
    if (!f || info.samplerate != 16000 || info.channels != 1) {
        if (f)
            sf_close(f);
        return pcm;
    }
    pcm.resize((size_t)info.frames);
    // The header's frame count only sizes the buffer; the second resize cuts it to the frames
    // actually read.
    pcm.resize((size_t)sf_readf_float(f, pcm.data(), info.frames));
    sf_close(f);
    // 32000 samples are two seconds at 16 kHz. They also make the unit longer than one 1600-sample
    // chunk, however short the recording is.
    pcm.insert(pcm.end(), 32000, 0.0f);
    return pcm;
}

// Takes ownership of text. A null text counts only as bad, while one that does not parse counts
// both as a document and as bad.
void take(tally &t, char *text)
{
    if (!text) {
        t.bad_docs++;
        return;
    }
    yyjson_doc *doc = yyjson_read(text, strlen(text), 0);
    // yyjson_read with no flags parses its own copy of the input, so the text can be released
    // before the document is used.
    tarnovox_free_string(text);
    t.docs++;
    if (!doc) {
        t.bad_docs++;
        return;
    }
    yyjson_val *root = yyjson_doc_get_root(doc);
    size_t i, n;
    yyjson_val *s;
    // A missing "segments" array acts as an empty one, since yyjson's getters accept NULL.
    yyjson_arr_foreach(yyjson_obj_get(root, "segments"), i, n, s) {
        if (yyjson_get_bool(yyjson_obj_get(s, "final")))
            t.finals++;
        else
            t.lives++;
    }
    yyjson_val *st = yyjson_obj_get(root, "stats");
    if (st) {
        long long audio = yyjson_get_sint(yyjson_obj_get(st, "audio_ms"));
        long long done = yyjson_get_sint(yyjson_obj_get(st, "processed_ms"));
        // Skipping the zeros keeps the last values from the running stream. For example, audio
        // 12000 and processed 9500 give a lag of 2500 ms.
        if (audio > 0) {  /* zero once stopped */
            t.audio_ms = audio;
            t.processed_ms = done;
            if (audio - done > t.max_lag_ms)
                t.max_lag_ms = audio - done;
        }
        // Assigned, not added: the stream reports a running total.
        t.dropped = yyjson_get_sint(yyjson_obj_get(st, "dropped_samples"));
    }
    yyjson_doc_free(doc);
}

void print_minute(double minute, double mb, const tally &t)
{
    printf("%6.0f min  rss %7.1f MB  finals %6lld  lives %7lld  dropped %10lld  "
           "processed %8.1f s  lag %6.1f s\n",
           minute, mb, t.finals, t.lives, t.dropped, t.processed_ms / 1000.0,
           (t.audio_ms - t.processed_ms) / 1000.0);
    // Shows each line at once even when the output goes to a file or pipe.
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv)
{
    options o;
    if (!parse_args(argc, argv, o))
        return 2;
    std::vector<float> unit = loop_unit(o.audio);
    if (unit.empty()) {
        fprintf(stderr, "soak: cannot read %s as 16 kHz mono\n", o.audio.c_str());
        return 1;
    }
    if (tarnovox_start(o.model.c_str(), 0, 0) != 0) {
        fprintf(stderr, "soak: %s\n", tarnovox_last_error());
        return 1;
    }
    const int chunk = 1600;
    // Samples at 16 kHz: 60 minutes are 57600000, written in chunks of 1600, or 100 ms each.
    const long long total = (long long)(o.minutes * 60 * 16000);
    // A chunk holds 100000 us of audio, so at speed 20 one is due every 5000 us.
    const auto pace = std::chrono::microseconds((long long)(100000 / o.speed));
    printf("soak: %.0f min of audio at %.0fx real time, threads %s\n", o.minutes, o.speed,
           getenv("TARNOVOX_THREADS") ? getenv("TARNOVOX_THREADS") : "default");
    tally t;
    double first_minute_mb = 0, last_minute_mb = 0, start_mb = rss_mb();
    size_t off = 0;
    auto due = std::chrono::steady_clock::now();
    for (long long written = 0; written < total; written += chunk) {
        // Starts the next pass when less than a whole chunk is left. The remainder, at most 1599
        // samples, lies within the trailing silence, so no recorded audio is skipped.
        if (off + chunk > unit.size())
            off = 0;
        tarnovox_write(unit.data() + off, chunk);
        off += chunk;
        take(t, tarnovox_read());
        // A minute is 960000 samples, exactly 600 chunks, so the remainder hits zero once a minute
        // and the comparison with 1 below is exact.
        if ((written + chunk) % (60 * 16000) == 0) {
            double minute = (double)(written + chunk) / (60 * 16000);
            double mb = rss_mb();
            if (minute == 1)
                first_minute_mb = mb;
            last_minute_mb = mb;
            print_minute(minute, mb, t);
        }
        // Advances from the previous deadline, not from now, so a slow iteration is caught up and
        // the average rate holds.
        due += pace;
        std::this_thread::sleep_until(due);
    }
    tarnovox_stop();
    // Reads once more so that results delivered by the stop are counted. The last minute's memory
    // was taken before it, so the growth covers only the running stream.
    take(t, tarnovox_read());
    double stopped_mb = rss_mb();
    printf("soak: rss before start %.1f MB, after the first minute %.1f MB, after the last "
           "%.1f MB (growth %+.1f MB), after stop %.1f MB\n",
           start_mb, first_minute_mb, last_minute_mb, last_minute_mb - first_minute_mb, stopped_mb);
    printf("soak: %lld documents (%lld unreadable), %lld final and %lld live results, "
           "%lld dropped samples, largest lag %.1f s\n",
           t.docs, t.bad_docs, t.finals, t.lives, t.dropped, t.max_lag_ms / 1000.0);
    // Only unreadable documents make the run fail; memory growth and dropped samples are printed
    // for the reader to judge.
    return t.bad_docs ? 1 : 0;
}
