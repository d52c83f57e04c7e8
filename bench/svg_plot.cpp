/* Written as plain SVG text with no library. Arrival times are wall times
 * turned into stream time (stream_time_at), so the gap between a bar's end
 * and its arrival mark is the measured latency on the same axis as the
 * audio. */
#include "svg_plot.h"

#include <algorithm>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>

// Layout in pixels. LEFT and RIGHT leave 1100 px of the width for the time axis; the label column
// sits in the left margin and the title lines fit above TOP.
enum { WIDTH = 1200, LEFT = 70, RIGHT = 30, TOP = 70, LOUD_H = 40, ROW_H = 36, RSS_H = 70 };

// The picture being built. span_ms and rows_top have to be set before anything is drawn, since
// x_of divides by the one and draw_rows starts at the other.
struct canvas {
    std::string out;
    double span_ms;
    int rows_top;
};

// The attribute has the compiler check each call's arguments against its format, which is
// parameter 2, with the values starting at 3.
static void emit(canvas &c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

static void emit(canvas &c, const char *fmt, ...)
{
    va_list ap, again;
    va_start(ap, fmt);
    // The text is formatted twice, first to measure it and then to write it. The first pass uses
    // up ap, so the second needs its own copy.
    va_copy(again, ap);
    int n = vsnprintf(NULL, 0, fmt, ap);
    va_end(ap);
    if (n > 0) {
        // One byte more than the text, because vsnprintf also writes a terminating NUL; the resize
        // below drops it again.
        std::string buf((size_t)n + 1, '\0');
        vsnprintf(&buf[0], buf.size(), fmt, again);
        buf.resize((size_t)n);
        c.out += buf;
    }
    va_end(again);
}

// Escapes text for XML and limits it to max_chars characters, counted in UTF-8 code points rather
// than bytes. An escaped character counts once, however long its entity is.
static std::string xml_escaped(const std::string &s, size_t max_chars)
{
    std::string out;
    size_t n = 0;
    for (size_t i = 0; i < s.size(); i++) {
        unsigned char ch = (unsigned char)s[i];
        // Continuation bytes (10xxxxxx) are not counted, so the cut falls on the first byte of a
        // character and never splits one. With a limit of 2, "abc" becomes "ab" and an ellipsis.
        if ((ch & 0xC0) != 0x80 && ++n > max_chars) {
            out += "\xE2\x80\xA6";
            break;
        }
        if (ch == '&') out += "&amp;";
        else if (ch == '<') out += "&lt;";
        else if (ch == '>') out += "&gt;";
        else if (ch == '"') out += "&quot;";
        else out += (char)ch;
    }
    return out;
}

// Maps stream time to a horizontal position: 0 lands on 70 and the full span on 1170. With a span
// of 10000 ms, 5000 ms lands on 620.
static double x_of(const canvas &c, double ms)
{
    return LEFT + (WIDTH - LEFT - RIGHT) * (ms / c.span_ms);
}

/* Tick spacing giving about ten ticks over the span. */
static double tick_ms(double span_ms)
{
    // The first step giving at most 14 intervals wins, so the list must stay in ascending order.
    // For 60 s, steps of 1 s and 2 s give 60 and 30 intervals, and 5 s gives 12 and is taken.
    const double steps[] = {1000, 2000, 5000, 10000, 20000, 30000, 60000};
    for (double s : steps)
        if (span_ms / s <= 14)
            return s;
    return 120000;
}

static void draw_axis(canvas &c, int y_top, int y_bottom)
{
    double step = tick_ms(c.span_ms);
    // The grid lines run through the loudness strip, the rows and the memory curve, so one time
    // can be followed down the whole picture.
    for (double t = 0; t <= c.span_ms; t += step) {
        double x = x_of(c, t);
        emit(c, "<line x1='%.1f' y1='%d' x2='%.1f' y2='%d' stroke='#e4e4e4'/>\n", x, y_top, x,
             y_bottom);
        emit(c, "<text x='%.1f' y='%d' class='tick' text-anchor='middle'>%.0f s</text>\n", x,
             y_top - 4, t / 1000.0);
    }
}

static void draw_title(canvas &c, const eval_figures &f)
{
    emit(c, "<text x='%d' y='22' class='title'>%s</text>\n", LEFT,
         xml_escaped(f.setup.wav, 120).c_str());
    emit(c, "<text x='%d' y='40' class='note'>%s clock, step %lld ms, gate %s, %d threads; "
            "final latency p50 %.0f / p95 %.0f ms; WER %.1f %% (offline %.1f %%, ref %s)</text>\n",
         LEFT, f.virtual_clock ? "virtual" : "real-time", (long long)f.step_ms, f.gate.c_str(),
         f.setup.decode.threads, f.latency.p50, f.latency.p95, f.stream_wer, f.offline_wer,
         f.reference_is_offline ? "offline" : "file");
}

// Root mean square of each run of win samples; win must not be zero, or the loop would not
// advance. Empty audio gives an empty list.
static std::vector<double> window_rms(const std::vector<float> &pcm, size_t win)
{
    std::vector<double> out;
    for (size_t i = 0; i < pcm.size(); i += win) {
        size_t end = std::min(pcm.size(), i + win);
        double sum = 0;
        for (size_t k = i; k < end; k++)
            sum += (double)pcm[k] * pcm[k];
        // The last window may be short and is divided by its own length, so a partial tail is not
        // shown too quiet: 2000 samples at 800 a window give 800, 800 and 400.
        out.push_back(sqrt(sum / (double)(end - i)));
    }
    return out;
}

/* Loudness of the written audio in 50 ms windows, scaled to the loudest,
 * so speech and pauses show above the rows. */
static void draw_loudness(canvas &c, const std::vector<float> &pcm)
{
    const size_t win = 800;
    int base = TOP + LOUD_H;
    std::vector<double> rms = window_rms(pcm, win);
    // The tiny floor keeps the division below defined for digital silence, which then draws as a
    // flat line on the base.
    double peak = 1e-9;
    for (double r : rms)
        peak = std::max(peak, r);
    std::string pts;
    for (size_t k = 0; k < rms.size(); k++) {
        char buf[64];
        // At 16 samples per millisecond, window 3 starts at sample 2400, or 150 ms. The loudest
        // window rises 38 px above the base.
        snprintf(buf, sizeof buf, "%.1f,%.1f ", x_of(c, (double)(k * win) / 16.0),
                 base - (rms[k] / peak) * (LOUD_H - 2));
        pts += buf;
    }
    emit(c, "<text x='%d' y='%d' class='label' text-anchor='end'>audio</text>\n", LEFT - 8,
         TOP + LOUD_H / 2 + 4);
    emit(c, "<polyline points='%s' fill='none' stroke='#8a8a8a' stroke-width='1'/>\n",
         pts.c_str());
    emit(c, "<line x1='%d' y1='%d' x2='%d' y2='%d' stroke='#bbbbbb'/>\n", LEFT, base,
         WIDTH - RIGHT, base);
}

// Marks the arrival of each live result in the row that starts at y. The title element lets a
// viewer show the text on hover; the two colours must match the legend.
static void draw_lives(canvas &c, const utterance_view &u, int y)
{
    for (const live_view &l : u.lives) {
        double x = x_of(c, l.stream_ms);
        const char *colour = l.contradicted ? "#d9480f" : "#74a9cf";
        emit(c, "<line x1='%.1f' y1='%d' x2='%.1f' y2='%d' stroke='%s' stroke-width='1.2'>"
                "<title>live: %s</title></line>\n",
             x, y + 10, x, y + 30, colour, xml_escaped(l.text, 200).c_str());
    }
}

/* Text over a bar, kept inside the picture: near the right edge it is
 * right-aligned to the edge instead (about 5.6 px a character at 10 px). */
static void draw_words(canvas &c, const std::string &text, double x, int y)
{
    const size_t max_chars = 110;
    size_t chars = 0;
    for (unsigned char ch : text)
        chars += (ch & 0xC0) != 0x80;
    // One more than the limit allows for the ellipsis of a shortened text. Twenty characters at x
    // = 1100 need 112 px, which would end at 1212, past the edge at 1170, so the text is made to
    // end at 1170.
    double width = 5.6 * (double)std::min(chars, max_chars + 1);
    const char *anchor = "start";
    if (x + width > WIDTH - RIGHT) {
        x = WIDTH - RIGHT;
        anchor = "end";
    }
    emit(c, "<text x='%.1f' y='%d' class='words' text-anchor='%s'>%s</text>\n", x, y, anchor,
         xml_escaped(text, max_chars).c_str());
}

static void draw_final(canvas &c, const utterance_view &u, int y)
{
    // An utterance without a final keeps its row, showing the label and any live marks.
    if (u.finals == 0)
        return;
    double x0 = x_of(c, (double)u.t0_ms), x1 = x_of(c, (double)u.t1_ms);
    double xa = x_of(c, u.final_stream_ms);
    // The minimum width of 1 px keeps a very short utterance visible.
    emit(c, "<rect x='%.1f' y='%d' width='%.1f' height='10' fill='#2b6cb0'>"
            "<title>%s</title></rect>\n",
         x0, y + 15, std::max(1.0, x1 - x0), xml_escaped(u.text, 300).c_str());
    emit(c, "<line x1='%.1f' y1='%d' x2='%.1f' y2='%d' stroke='#222' stroke-width='1'/>\n", x1,
         y + 20, xa, y + 20);
    // Drawn after the latency line so that the circle covers the line's end; a white fill marks a
    // final that came after the stop.
    emit(c, "<circle cx='%.1f' cy='%d' r='3.5' fill='%s' stroke='#222'/>\n", xa, y + 20,
         u.final_after_stop ? "#ffffff" : "#222222");
    emit(c, "<text x='%.1f' y='%d' class='lat'>%.0f ms%s</text>\n", xa + 6, y + 24,
         u.latency_ms, u.final_after_stop ? " (stop)" : "");
    draw_words(c, u.text, x0, y + 10);
}

static void draw_rows(canvas &c, const eval_figures &f)
{
    // Each utterance takes one ROW_H, drawn or not, which is what timeline_svg assumes when it
    // places the memory curve below the rows.
    int y = c.rows_top;
    for (const utterance_view &u : f.utterances) {
        emit(c, "<text x='%d' y='%d' class='label' text-anchor='end'>#%d</text>\n", LEFT - 8,
             y + 24, u.id);
        draw_lives(c, u, y);
        draw_final(c, u, y);
        y += ROW_H;
    }
}

static void draw_rss(canvas &c, const eval_figures &f, const feed_recording &rec, int y0)
{
    // Without samples there is no first value to start the minimum and maximum from, so the curve
    // is left out and its space stays blank.
    if (f.rss.empty())
        return;
    int64_t lo = f.rss.front().rss_kib, hi = lo;
    for (const rss_sample &s : f.rss) {
        lo = std::min(lo, s.rss_kib);
        hi = std::max(hi, s.rss_kib);
    }
    // The scale spans at least 1 MiB, so a change of a few KiB does not look like a steep climb
    // and constant memory does not divide by zero.
    double range = std::max<double>(1024.0, (double)(hi - lo));
    std::string pts;
    for (const rss_sample &s : f.rss) {
        // The lowest sample sits 62 px below y0. A rise of 512 KiB on the minimum scale climbs
        // half of the 54 px available, to 35 px below y0.
        double y = y0 + RSS_H - 8 - (RSS_H - 16) * ((s.rss_kib - lo) / range);
        char buf[64];
        // Samples carry wall times, so they are converted to stream time to line up with the rows
        // above.
        snprintf(buf, sizeof buf, "%.1f,%.1f ", x_of(c, stream_time_at(rec, s.wall_us)), y);
        pts += buf;
    }
    emit(c, "<text x='%d' y='%d' class='label' text-anchor='end'>RSS</text>\n", LEFT - 8,
         y0 + RSS_H / 2);
    emit(c, "<polyline points='%s' fill='none' stroke='#2f855a' stroke-width='1.2'/>\n",
         pts.c_str());
    emit(c, "<text x='%d' y='%d' class='note'>resident %.1f to %.1f MiB (scale %.1f MiB tall)"
            "</text>\n",
         LEFT, y0 + RSS_H + 8, lo / 1024.0, hi / 1024.0, range / 1024.0);
}

// The samples repeat the colours and shapes of draw_final and draw_lives by hand, so a change
// there has to be made here too.
static void draw_legend(canvas &c, int y)
{
    emit(c, "<rect x='%d' y='%d' width='24' height='10' fill='#2b6cb0'/>"
            "<text x='%d' y='%d' class='note'>final result over its audio (t0..t1)</text>\n",
         LEFT, y, LEFT + 30, y + 9);
    emit(c, "<circle cx='%d' cy='%d' r='3.5' fill='#222'/>"
            "<text x='%d' y='%d' class='note'>final arrives (line = latency; hollow: flushed by "
            "stop)</text>\n",
         LEFT + 290, y + 5, LEFT + 300, y + 9);
    emit(c, "<line x1='%d' y1='%d' x2='%d' y2='%d' stroke='#74a9cf' stroke-width='1.5'/>"
            "<text x='%d' y='%d' class='note'>live result arrives</text>\n",
         LEFT + 660, y - 2, LEFT + 660, y + 12, LEFT + 668, y + 9);
    emit(c, "<line x1='%d' y1='%d' x2='%d' y2='%d' stroke='#d9480f' stroke-width='1.5'/>"
            "<text x='%d' y='%d' class='note'>live result the final contradicted</text>\n",
         LEFT + 820, y - 2, LEFT + 820, y + 12, LEFT + 828, y + 9);
}

static double span_of(const eval_figures &f, const feed_recording &rec)
{
    // Results can arrive after the audio has ended, so the span reaches to the latest arrival as
    // well. The extra 4% leaves room at the right: 10000 ms becomes 10400.
    double span = (double)std::max(rec.fed_ms, f.audio_ms);
    for (const utterance_view &u : f.utterances) {
        span = std::max(span, u.final_stream_ms);
        for (const live_view &l : u.lives)
            span = std::max(span, l.stream_ms);
    }
    return std::max(span * 1.04, 1000.0);
}

std::string timeline_svg(const eval_figures &f, const feed_recording &rec,
                         const std::vector<float> &pcm)
{
    canvas c;
    c.span_ms = span_of(f, rec);
    c.rows_top = TOP + LOUD_H + 10;
    // The vertical layout is settled first because the opening tag needs the height. Three
    // utterances put the rows at 120 to 228, the memory curve at 238, the legend at 332 and the
    // bottom at 362.
    int rows_bottom = c.rows_top + ROW_H * (int)f.utterances.size();
    int rss_top = rows_bottom + 10;
    int legend_y = rss_top + RSS_H + 24;
    int height = legend_y + 30;
    emit(c, "<svg xmlns='http://www.w3.org/2000/svg' width='%d' height='%d' "
            "viewBox='0 0 %d %d' font-family='DejaVu Sans, sans-serif'>\n",
         WIDTH, height, WIDTH, height);
    emit(c, "<style>.title{font-size:15px;font-weight:bold}.note{font-size:11px;fill:#444}"
            ".tick{font-size:10px;fill:#666}.label{font-size:11px;fill:#333}"
            ".lat{font-size:10px;fill:#222}.words{font-size:10px;fill:#1a365d}</style>\n");
    // SVG paints in document order, so the background comes first, then the grid, then the data
    // over both.
    emit(c, "<rect width='100%%' height='100%%' fill='white'/>\n");
    draw_title(c, f);
    draw_axis(c, TOP - 6, rss_top + RSS_H);
    draw_loudness(c, pcm);
    draw_rows(c, f);
    draw_rss(c, f, rec, rss_top);
    draw_legend(c, legend_y);
    emit(c, "</svg>\n");
    return c.out;
}
