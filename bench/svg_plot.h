/* The stream as a timeline picture: stream time across, one row per
 * utterance, live results as thin marks at their arrival, the final as a
 * bar over its audio and a line from its end to its arrival. */
#ifndef BENCH_SVG_PLOT_H
#define BENCH_SVG_PLOT_H

#include "feed.h"
#include "metrics.h"

#include <string>
#include <vector>

/* SVG text of the timeline; pcm draws the loudness strip at the top. */
std::string timeline_svg(const eval_figures &f, const feed_recording &rec,
                         const std::vector<float> &pcm);

#endif
