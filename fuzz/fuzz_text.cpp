/* The recogniser's text path: the input is a list of raw segment texts
 * separated by NUL bytes (a segment text is a C string, so NUL is the one
 * byte it can never hold). They are filtered, cleaned and joined the way
 * the decoder walks them, and the joined text is repaired as the pending
 * list does before it reaches the JSON writer. */
#include "check.h"
#include "stream.h"
#include "text.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

bool is_blank(char c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

/* The cleaning rule stated plainly: words split on blanks, joined by one
 * space, then cut to the buffer and stripped of a space left at the cut. */
std::string reference_clean(const std::string &raw)
{
    std::string out;
    size_t i = 0;
    while (i < raw.size()) {
        while (i < raw.size() && is_blank(raw[i]))
            i++;
        size_t start = i;
        while (i < raw.size() && !is_blank(raw[i]))
            i++;
        if (i > start) {
            if (!out.empty())
                out += ' ';
            out.append(raw, start, i - start);
        }
    }
    if (out.size() >= SEGMENT_TEXT_CAP - 1) {
        out.resize(SEGMENT_TEXT_CAP - 1);
        /* a full buffer ends at a whole character: drop a lead byte whose
         * continuation bytes did not all fit */
        size_t lead = out.size();
        while (lead > 0 && out.size() - lead < 4 && (out[lead - 1] & 0xC0) == 0x80)
            lead--;
        if (lead > 0) {
            unsigned char c = (unsigned char)out[lead - 1];
            size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (c >= 0xC0 && out.size() - (lead - 1) < need)
                out.resize(lead - 1);
        }
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

/* The keeping rule stated plainly. */
bool reference_kept(const std::string &raw)
{
    bool wordy = false;
    for (unsigned char c : raw)
        wordy = wordy || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                (c >= 'a' && c <= 'z') || c >= 0x80;
    size_t i = 0;
    while (i < raw.size() && is_blank(raw[i]))
        i++;
    bool bracketed = i < raw.size() && std::strchr("(*[", raw[i]) != nullptr;
    return wordy && !bracketed;
}

void check_spacing(const char *t, size_t n)
{
    FUZZ_CHECK(std::strlen(t) == n);
    if (n == 0)
        return;
    FUZZ_CHECK(t[0] != ' ' && t[n - 1] != ' ');
    for (size_t i = 0; i < n; i++) {
        FUZZ_CHECK(t[i] != '\t' && t[i] != '\n' && t[i] != '\r');
        FUZZ_CHECK(!(t[i] == ' ' && i + 1 < n && t[i + 1] == ' '));
    }
}

/* Repairs text into a buffer of exactly the documented size, so that any
 * write past it is caught by the address sanitizer. */
std::string repaired(const char *text)
{
    size_t n = std::strlen(text);
    std::vector<char> out(3 * n + 1, '\x55');
    size_t len = utf8_repair(text, out.data());
    FUZZ_CHECK(len <= 3 * n);
    FUZZ_CHECK(out[len] == '\0');
    FUZZ_CHECK(std::strlen(out.data()) == len);
    return std::string(out.data(), len);
}

void check_repair(const char *text)
{
    std::string once = repaired(text);
    size_t n = std::strlen(text);
    const unsigned char *u = reinterpret_cast<const unsigned char *>(once.data());
    FUZZ_CHECK(valid_utf8(u, once.size()));
    FUZZ_CHECK(repaired(once.c_str()) == once);
    if (valid_utf8(reinterpret_cast<const unsigned char *>(text), n))
        FUZZ_CHECK(once == text);

    char *copy = utf8_repaired_copy(text);
    FUZZ_CHECK(copy != nullptr);
    FUZZ_CHECK(once == copy);
    free(copy);
}

std::vector<std::string> split_segments(const uint8_t *data, size_t size)
{
    std::vector<std::string> segs;
    /* libFuzzer may hand an empty input as a null pointer. */
    const char *p = size ? reinterpret_cast<const char *>(data) : "";
    const char *end = p + size;
    while (p <= end) {
        const char *nul = static_cast<const char *>(std::memchr(p, 0, (size_t)(end - p)));
        const char *stop = nul ? nul : end;
        segs.emplace_back(p, stop);
        p = stop + 1;
    }
    return segs;
}

/* One step of the decoder's walk; false when the joined text is full. */
bool walk_segment(const std::string &raw, std::string &joined_model,
                  char *joined, size_t *len)
{
    char seg[SEGMENT_TEXT_CAP];
    bool kept = segment_kept(raw.c_str()) != 0;
    FUZZ_CHECK(kept == reference_kept(raw));
    if (!kept)
        return true;
    size_t m = clean_segment(raw.c_str(), seg);
    check_spacing(seg, m);
    FUZZ_CHECK(m <= SEGMENT_TEXT_CAP - 1);
    FUZZ_CHECK(seg == reference_clean(raw));
    /* A kept segment holds a letter, digit or high byte: never blank. */
    FUZZ_CHECK(m > 0);

    size_t before = *len;
    if (!join_segment(joined, len, JOINED_TEXT_CAP, seg, m)) {
        FUZZ_CHECK(*len == before);
        FUZZ_CHECK(before + m + 2 > JOINED_TEXT_CAP - 1);
        return false;
    }
    if (!joined_model.empty())
        joined_model += ' ';
    joined_model.append(seg, m);
    /* Only the new tail here, to keep the walk linear; the whole text is
     * compared once the walk ends. */
    FUZZ_CHECK(*len == joined_model.size());
    FUZZ_CHECK(*len <= JOINED_TEXT_CAP - 2);
    FUZZ_CHECK(std::memcmp(joined + *len - m, seg, m + 1) == 0);
    FUZZ_CHECK(before == 0 || joined[before] == ' ');
    return true;
}

std::vector<std::string> words_of(const std::string &t)
{
    std::vector<std::string> w;
    size_t i = 0;
    while (i < t.size()) {
        size_t sp = t.find(' ', i);
        if (sp == std::string::npos)
            sp = t.size();
        w.push_back(t.substr(i, sp - i));
        i = sp + 1;
    }
    return w;
}

/* The repetition guard only ever drops whole words: what it keeps is the
 * text's words in their order, single-spaced. */
void check_collapse(const char *joined, size_t len)
{
    std::string text(joined, len);
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    size_t n = collapse_repeats(buf.data(), len);
    FUZZ_CHECK(n <= len);
    check_spacing(buf.data(), n);
    std::vector<std::string> in = words_of(text), out = words_of(std::string(buf.data(), n));
    size_t j = 0;
    for (const std::string &w : out) {
        while (j < in.size() && in[j] != w)
            j++;
        FUZZ_CHECK(j < in.size());
        j++;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static char joined[JOINED_TEXT_CAP];
    std::vector<std::string> segs = split_segments(data, size);
    joined[0] = '\0';
    size_t len = 0;
    std::string joined_model;
    bool all_valid = true;
    for (const std::string &raw : segs) {
        check_repair(raw.c_str());
        all_valid = all_valid && valid_utf8(reinterpret_cast<const unsigned char *>(raw.data()),
                                            raw.size());
        if (!walk_segment(raw, joined_model, joined, &len))
            break;
    }
    FUZZ_CHECK(joined_model == joined);
    check_spacing(joined, len);
    check_repair(joined);
    check_collapse(joined, len);
    /* whole characters in, whole characters out: the cut never splits one */
    if (all_valid)
        FUZZ_CHECK(repaired(joined) == joined);
    return 0;
}
