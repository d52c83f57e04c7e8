/* The normaliser and the word alignment behind every WER figure.
 *
 * Normalising rules, applied to reference and hypothesis alike:
 *  1. ASCII letters are lower-cased; other bytes of non-ASCII letters are
 *     kept as they are (no Unicode case folding).
 *  2. Apostrophes (' and U+2018, U+2019) are deleted, so "don't" and
 *     "dont" are one word.
 *  3. A '.' or ',' between two digits is deleted ("10,000" -> "10000",
 *     "2.5" -> "25"), so a number stays one word.
 *  4. Every other ASCII character that is not a letter or digit, and the
 *     marks U+201C, U+201D, U+2013, U+2014, U+2026 and U+00A0, becomes a
 *     space ("well-known" -> "well known").
 *  5. Runs of spaces collapse to one; none lead or trail.
 *  6. Digits and number words are left alone: "5" and "five" differ. The
 *     espeak stream's reference avoids numerals for that reason.
 */
#include "wer.h"

#include <string.h>

static bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

static bool is_ascii_alnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/* Length of a multi-byte mark at s that rule 2 deletes. */
static size_t apostrophe_at(const char *s)
{
    if (!strncmp(s, "\xE2\x80\x98", 3) || !strncmp(s, "\xE2\x80\x99", 3))
        return 3;
    return 0;
}

/* Length of a multi-byte mark at s that rule 4 turns into a space. */
static size_t spacing_mark_at(const char *s)
{
    static const char *marks[] = {"\xE2\x80\x9C", "\xE2\x80\x9D", "\xE2\x80\x93",
                                  "\xE2\x80\x94", "\xE2\x80\xA6", "\xC2\xA0"};
    for (const char *m : marks)
        if (!strncmp(s, m, strlen(m)))
            return strlen(m);
    return 0;
}

static bool joins_digits(const std::string &t, size_t i)
{
    return (t[i] == '.' || t[i] == ',') && i > 0 && i + 1 < t.size() &&
           is_digit(t[i - 1]) && is_digit(t[i + 1]);
}

static void put_space(std::string &out)
{
    if (!out.empty() && out.back() != ' ')
        out += ' ';
}

std::string normalise_text(const std::string &text)
{
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = (unsigned char)text[i];
        size_t m;
        if (c == '\'' || joins_digits(text, i)) {
            i++;
        } else if ((m = apostrophe_at(text.c_str() + i)) > 0) {
            i += m;
        } else if ((m = spacing_mark_at(text.c_str() + i)) > 0) {
            put_space(out);
            i += m;
        } else if (c >= 0x80 || is_ascii_alnum(c)) {
            out += (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : (char)c;
            i++;
        } else {
            put_space(out);
            i++;
        }
    }
    if (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

std::vector<std::string> normalised_words(const std::string &text)
{
    std::vector<std::string> words;
    std::string norm = normalise_text(text);
    size_t start = 0;
    while (start < norm.size()) {
        size_t end = norm.find(' ', start);
        if (end == std::string::npos)
            end = norm.size();
        words.push_back(norm.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

/* Edit distances d[i][j] between the first i reference words and the first
 * j hypothesis words, in one row-major array. */
static std::vector<int> distance_table(const std::vector<std::string> &ref,
                                       const std::vector<std::string> &hyp)
{
    size_t w = hyp.size() + 1;
    std::vector<int> d((ref.size() + 1) * w);
    for (size_t j = 0; j < w; j++)
        d[j] = (int)j;
    for (size_t i = 1; i <= ref.size(); i++) {
        d[i * w] = (int)i;
        for (size_t j = 1; j < w; j++) {
            int sub = d[(i - 1) * w + j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1);
            int del = d[(i - 1) * w + j] + 1;
            int ins = d[i * w + j - 1] + 1;
            int best = sub < del ? sub : del;
            d[i * w + j] = best < ins ? best : ins;
        }
    }
    return d;
}

word_errors align_words(const std::vector<std::string> &ref,
                        const std::vector<std::string> &hyp)
{
    std::vector<int> d = distance_table(ref, hyp);
    size_t w = hyp.size() + 1;
    word_errors e;
    e.ref_words = (int)ref.size();
    size_t i = ref.size(), j = hyp.size();
    while (i > 0 || j > 0) {
        int here = d[i * w + j];
        if (i > 0 && j > 0 && here == d[(i - 1) * w + j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)) {
            if (ref[i - 1] != hyp[j - 1])
                e.substitutions++;
            i--;
            j--;
        } else if (i > 0 && here == d[(i - 1) * w + j] + 1) {
            e.deletions++;
            i--;
        } else {
            e.insertions++;
            j--;
        }
    }
    return e;
}

double wer_percent(const word_errors &e)
{
    int errors = e.substitutions + e.deletions + e.insertions;
    if (e.ref_words == 0)
        return errors == 0 ? 0.0 : 100.0;
    return 100.0 * errors / e.ref_words;
}

word_errors text_errors(const std::string &ref, const std::string &hyp)
{
    return align_words(normalised_words(ref), normalised_words(hyp));
}

bool words_are_prefix(const std::vector<std::string> &a, const std::vector<std::string> &b)
{
    if (a.size() > b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i])
            return false;
    return true;
}
