/* The result document over arbitrary pending results: texts of any bytes
 * (cut characters, control bytes, quotes), any ids, times, latencies and
 * final flags. The document must always be written, parse back, and carry
 * every result with its fields unchanged. */
#include "check.h"
#include "internal.h"
#include "tarnovox.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <yyjson.h>

#include <string>
#include <vector>

namespace {

// The count drawn runs from 0 to this bound inclusive, so a document with no results is tested
// too.
enum { MAX_RESULTS = 8 };

// The expected side of one pend_push call. The vector keeps push order, and the segments are
// compared with it index by index.
struct pushed {
    int32_t id;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t latency_ms;
    int32_t final;
    std::string text;  /* as far as its first NUL: pend_push takes a C string */
};

/* fake_stream leaves the running figures of earlier inputs in place; zero
 * them so each input's statistics can be checked on their own. */
void zero_figures()
{
    // Must run before the first push, with S->mu held: check_stats recounts from zero, so a figure
    // left by an earlier input would fail its comparison.
    S->lat_sum_ms = S->lat_max_ms = 0;
    S->lat_samples = 0;
    S->final_segments = 0;
}

std::vector<pushed> make_results(FuzzedDataProvider &in)
{
    std::vector<pushed> out(in.ConsumeIntegralInRange<size_t>(0, MAX_RESULTS));
    for (size_t i = 0; i < out.size(); i++) {
        pushed &p = out[i];
        p.id = in.ConsumeIntegral<int32_t>();
        p.t0_ms = in.ConsumeIntegral<int64_t>();
        p.t1_ms = in.ConsumeIntegral<int64_t>();
        p.latency_ms = in.ConsumeIntegral<int32_t>();
        p.final = in.ConsumeIntegral<int32_t>();
        // The last result takes whatever bytes are left, so a long input can still reach the
        // writer as one text; the earlier ones stop at 4096.
        std::string raw = i + 1 < out.size() ? in.ConsumeRandomLengthString(4096)
                                             : in.ConsumeRemainingBytesAsString();
        // Assigning through c_str() cuts at the first NUL: the bytes "ab", NUL, "cd" are
        // remembered as "ab", which is all pend_push can see.
        p.text = raw.c_str();
    }
    return out;
}

// A missing key gives a null value, which yyjson_is_int rejects, so absence fails the check
// instead of reading as 0.
int64_t int_member(yyjson_val *obj, const char *key)
{
    yyjson_val *v = yyjson_obj_get(obj, key);
    FUZZ_CHECK(yyjson_is_int(v));
    return yyjson_get_sint(v);
}

void check_segment(yyjson_val *o, const pushed &p)
{
    FUZZ_CHECK(yyjson_is_obj(o));
    FUZZ_CHECK(int_member(o, "id") == p.id);
    FUZZ_CHECK(int_member(o, "t0_ms") == p.t0_ms);
    FUZZ_CHECK(int_member(o, "t1_ms") == p.t1_ms);
    FUZZ_CHECK(int_member(o, "latency_ms") == p.latency_ms);
    yyjson_val *fin = yyjson_obj_get(o, "final");
    FUZZ_CHECK(yyjson_is_bool(fin));
    // Any nonzero flag must read back as true: a final of -7 is as final as 1.
    FUZZ_CHECK(yyjson_get_bool(fin) == (p.final != 0));

    yyjson_val *text = yyjson_obj_get(o, "text");
    FUZZ_CHECK(yyjson_is_str(text));
    const char *t = yyjson_get_str(text);
    size_t n = yyjson_get_len(text);
    // An escaped NUL inside the JSON string would make the parsed length exceed strlen.
    FUZZ_CHECK(std::strlen(t) == n);
    FUZZ_CHECK(valid_utf8(reinterpret_cast<const unsigned char *>(t), n));
    FUZZ_CHECK(n <= 3 * p.text.size());
    // Only text that was valid to begin with must come back byte for byte; for broken text the
    // validity and length checks above are the whole demand.
    if (valid_utf8(reinterpret_cast<const unsigned char *>(p.text.data()), p.text.size()))
        FUZZ_CHECK(p.text == std::string(t, n));
}

/* The figures pend_push keeps must agree with what was pushed. */
void check_stats(yyjson_val *stats, const std::vector<pushed> &res)
{
    FUZZ_CHECK(yyjson_is_obj(stats));
    // 64 bits are needed: eight latencies of 2147483647 add up to 17179869176.
    int64_t finals = 0, samples = 0, sum = 0, max = 0;
    for (const pushed &p : res) {
        finals += p.final != 0;
        // A negative latency is carried in its segment but left out of the figures: 100, -1 and 51
        // give 2 samples, a maximum of 100 and an average of 151 / 2 = 75.
        if (p.latency_ms >= 0) {
            samples++;
            sum += p.latency_ms;
            max = p.latency_ms > max ? p.latency_ms : max;
        }
    }
    FUZZ_CHECK(int_member(stats, "final_segments") == finals);
    FUZZ_CHECK(int_member(stats, "lat_samples") == samples);
    FUZZ_CHECK(int_member(stats, "lat_max_ms") == max);
    FUZZ_CHECK(int_member(stats, "lat_avg_ms") == (samples ? sum / samples : 0));
}

const char *gate_name(int32_t gate)
{
    return gate == TARNOVOX_GATE_SILERO ? "silero" : gate == TARNOVOX_GATE_ENERGY ? "energy" : "off";
}

void check_document(const char *doc, const std::vector<pushed> &res, int32_t gate)
{
    FUZZ_CHECK(doc != nullptr);
    // Flag 0 asks yyjson for strict JSON, so a raw control byte or broken UTF-8 in a string
    // already fails the parse.
    yyjson_doc *parsed = yyjson_read(doc, std::strlen(doc), 0);
    FUZZ_CHECK(parsed != nullptr);
    yyjson_val *root = yyjson_doc_get_root(parsed);
    FUZZ_CHECK(yyjson_is_obj(root));
    FUZZ_CHECK(int_member(root, "count") == (int64_t)res.size());
    yyjson_val *segs = yyjson_obj_get(root, "segments");
    FUZZ_CHECK(yyjson_is_arr(segs));
    FUZZ_CHECK(yyjson_arr_size(segs) == res.size());
    for (size_t i = 0; i < res.size(); i++)
        check_segment(yyjson_arr_get(segs, i), res[i]);
    yyjson_val *stats = yyjson_obj_get(root, "stats");
    check_stats(stats, res);
    FUZZ_CHECK(yyjson_equals_str(yyjson_obj_get(stats, "gate"), gate_name(gate)));
    // All values taken from the document live inside it, so this comes after the last check.
    yyjson_doc_free(parsed);
}

/* A read drains the list: the next one reports nothing. */
void check_drained()
{
    // Relies on the caller having read once already, with nothing pushed since.
    char *doc = tarnovox_read();
    FUZZ_CHECK(doc != nullptr);
    yyjson_doc *parsed = yyjson_read(doc, std::strlen(doc), 0);
    FUZZ_CHECK(parsed != nullptr);
    yyjson_val *root = yyjson_doc_get_root(parsed);
    FUZZ_CHECK(int_member(root, "count") == 0);
    FUZZ_CHECK(yyjson_arr_size(yyjson_obj_get(root, "segments")) == 0);
    yyjson_doc_free(parsed);
    tarnovox_free_string(doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    // Drawn before the results; changing the order of draws changes what saved inputs mean.
    int32_t gate = in.ConsumeIntegral<int32_t>();
    std::vector<pushed> res = make_results(in);

    fake_stream(16);
    pthread_mutex_lock(&S->mu);
    zero_figures();
    S->cfg.gate = gate;
    for (const pushed &p : res)
        pend_push(S, p.id, p.t0_ms, p.t1_ms, p.text.c_str(), p.latency_ms, p.final);
    // Counted before the read, which empties the list.
    FUZZ_CHECK(S->n_pend == (int32_t)res.size());
    pthread_mutex_unlock(&S->mu);

    char *doc = tarnovox_read();
    check_document(doc, res, gate);
    tarnovox_free_string(doc);
    check_drained();
    end_fake_stream();
    return 0;
}
