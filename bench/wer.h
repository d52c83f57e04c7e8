/* Word error rate between a reference and a hypothesis, after both pass
 * through the same text normaliser (rules in wer.cpp and README.md). */
#ifndef BENCH_WER_H
#define BENCH_WER_H

#include <string>
#include <vector>

/* Lower-cased, punctuation-free, single-spaced text. */
std::string normalise_text(const std::string &text);

/* The words of the normalised text. */
std::vector<std::string> normalised_words(const std::string &text);

struct word_errors {
    int substitutions = 0;
    int deletions = 0;
    int insertions = 0;
    int ref_words = 0;
};

/* Minimum edit between word lists, split into its three kinds. Among
 * equally short alignments the one found first by the backtrace is used,
 * so the split (not the total) may differ from another tool's. */
word_errors align_words(const std::vector<std::string> &ref,
                        const std::vector<std::string> &hyp);

/* Errors over reference words, in percent. An empty reference gives 0
 * against an empty hypothesis and 100 against any other: a rate over no
 * words has no better value. */
double wer_percent(const word_errors &e);

/* Normalises both texts and aligns them. */
word_errors text_errors(const std::string &ref, const std::string &hyp);

/* True when the words of a are the first words of b. */
bool words_are_prefix(const std::vector<std::string> &a, const std::vector<std::string> &b);

#endif
