/*
 * Loads the harness's input files whole into memory, audio through libsndfile and text as raw
 * bytes, with false returned on failure.
 */
#include "wav.h"

#include <sndfile.h>
#include <stdio.h>

bool read_wav_16k_mono(const std::string &path, std::vector<float> &out, std::string &err)
{
    SF_INFO info = {};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
        // With no handle to ask, the NULL argument fetches the library's error from the failed
        // open.
        err = path + ": " + sf_strerror(NULL);
        return false;
    }
    if (info.samplerate != 16000 || info.channels != 1) {
        err = path + ": not 16 kHz mono";
        sf_close(f);
        return false;
    }
    out.assign((size_t)info.frames, 0.0f);
    sf_count_t got = sf_readf_float(f, out.data(), info.frames);
    sf_close(f);
    // Keeps just the frames really decoded, which may be fewer than the header announced.
    out.resize((size_t)(got > 0 ? got : 0));
    if (out.empty()) {
        err = path + ": no samples";
        return false;
    }
    return true;
}

bool read_text_file(const std::string &path, std::string &out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    out.clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    // Replaced one for one, so "\r\n" leaves two spaces.
    for (char &c : out)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    return true;
}
