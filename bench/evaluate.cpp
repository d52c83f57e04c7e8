/*
 * Carries one request from input files to the returned JSON text. evaluate loads the audio and
 * reference, sets the environment, feeds the stream, decodes offline, and passes a single
 * eval_figures along for the stages to fill in. Unreadable input or a failed feed ends the run
 * with an empty string, while a failed baseline or picture only prints a message.
 */
#include "evaluate.h"
#include "svg_plot.h"
#include "wav.h"

#include <stdio.h>
#include <stdlib.h>

/* A VAD model path that cannot exist makes the library fall back to the
 * energy gate. */
static const char NO_VAD_MODEL[] = "/nonexistent/tarnovox-bench/no-vad-model.bin";

// Has to run before the stream starts. The silero and energy choices clear TARNOVOX_VAD so that a
// 0 left by the caller or by an earlier run with the gate off does not carry over; a gate text
// outside the three named here changes nothing.
void apply_stream_environment(const eval_request &req)
{
    if (req.gate == "silero") {
        unsetenv("TARNOVOX_VAD");
        unsetenv("TARNOVOX_VAD_MODEL");
    } else if (req.gate == "energy") {
        unsetenv("TARNOVOX_VAD");
        setenv("TARNOVOX_VAD_MODEL", NO_VAD_MODEL, 1);
    } else if (req.gate == "off") {
        setenv("TARNOVOX_VAD", "0", 1);
    }
    if (req.threads > 0)
        setenv("TARNOVOX_THREADS", std::to_string(req.threads).c_str(), 1);
}

static bool load_inputs(const eval_request &req, std::vector<float> &pcm, std::string &ref)
{
    std::string err;
    if (!read_wav_16k_mono(req.wav, pcm, err)) {
        fprintf(stderr, "stream-eval: %s\n", err.c_str());
        return false;
    }
    // ref stays empty without a ref_path, and compute_text_figures then takes the offline
    // transcript as the reference.
    ref.clear();
    if (!req.ref_path.empty() && !read_text_file(req.ref_path, ref)) {
        fprintf(stderr, "stream-eval: cannot read reference %s\n", req.ref_path.c_str());
        return false;
    }
    return true;
}

static void write_plot(const eval_request &req, const eval_figures &f,
                       const feed_recording &rec, const std::vector<float> &pcm)
{
    if (req.plot_path.empty())
        return;
    if (!write_text(req.plot_path, timeline_svg(f, rec, pcm)))
        fprintf(stderr, "stream-eval: cannot write %s\n", req.plot_path.c_str());
}

std::string evaluate(const eval_request &req, const report_context &ctx)
{
    std::vector<float> pcm;
    std::string ref, err;
    if (!load_inputs(req, pcm, ref))
        return "";
    apply_stream_environment(req);
    eval_figures f;
    f.setup.wav = req.wav;
    f.setup.model = req.model;
    f.setup.step_arg = req.step_ms;
    f.setup.length_arg = req.length_ms;
    f.setup.gate_asked = req.gate;
    f.setup.decode = decode_settings_from_env();

    feed_recording rec;
    if (!feed_stream(req.model, req.step_ms, req.length_ms, pcm, req.feed, rec, err)) {
        fprintf(stderr, "stream-eval: %s\n", err.c_str());
        return "";
    }
    compute_stream_figures(rec, f);
    /* Only now, with the stream's model freed, so the two never share the
     * machine or the peak memory figure. */
    f.offline = decode_offline(req.model, pcm, f.setup.decode);
    if (!f.offline.ok)
        fprintf(stderr, "stream-eval: offline baseline: %s\n", f.offline.error.c_str());
    // Needs both transcripts: stream_text from compute_stream_figures and the offline text from
    // the baseline.
    compute_text_figures(ref, f);

    print_figures_table(stdout, f, ctx);
    fflush(stdout);
    write_plot(req, f, rec, pcm);
    return figures_json(f, ctx);
}
