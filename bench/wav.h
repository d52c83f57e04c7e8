/* Reading the recordings the harness plays. */
#ifndef BENCH_WAV_H
#define BENCH_WAV_H

#include <string>
#include <vector>

/* Reads a 16 kHz mono sound file as float samples. Returns false with the
 * reason in err for anything else: the library takes no other format, and
 * resampling here would make the figures depend on the resampler. */
bool read_wav_16k_mono(const std::string &path, std::vector<float> &out, std::string &err);

/* The text of a reference file, lines joined with spaces. */
bool read_text_file(const std::string &path, std::string &out);

#endif
