#!/usr/bin/python3
"""The error classes of stream-errors.py on hand-made runs: a reference, an
offline text and finals with their times, each with the classes its errors
must get."""
import importlib.util
import os
import sys
import unittest

_here = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("stream_errors", os.path.join(_here, "stream-errors.py"))
se = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(se)


def make_run(ref, offline, finals, max_ms=10000, sdi=None, ids=None, silent=0):
    """finals: (t0_ms, t1_ms, text); ids: theirs (default 1, 2, ...);
    silent: the ids stream-eval saw no result for. sdi: the counts stream-eval would
    have written; by default the script's own, so only the classes are
    under test."""
    ids = ids or list(range(1, len(finals) + 1))
    utts = [{"id": ids[k], "t0_ms": t0, "t1_ms": t1, "text": text, "finals": 1}
            for k, (t0, t1, text) in enumerate(finals)]
    joined = " ".join(t for _, _, t in finals if t)
    run = {"settings": {"max_utterance_ms": max_ms}, "utterances": utts,
           "checks": {"ids_without_result": silent},
           "text": {"reference_text": ref, "offline_text": offline, "stream_text": joined}}
    if sdi is None:
        ops = se.align(se.normalised_words(ref), se.normalised_words(joined))
        sdi = tuple(sum(1 for o in ops if o[0] == k) for k in "SDI")
    off = se.align(se.normalised_words(ref), se.normalised_words(offline))
    run["text"]["stream"] = {"substitutions": sdi[0], "deletions": sdi[1], "insertions": sdi[2],
                             "ref_words": len(se.normalised_words(ref))}
    run["text"]["offline"] = {k: sum(1 for o in off if o[0] == c)
                              for k, c in (("substitutions", "S"), ("deletions", "D"),
                                           ("insertions", "I"))}
    return run


REF = ("and so my fellow americans ask not what your country can do for you "
       "ask what you can do for your country")

# (what it shows, reference, offline, finals, [(op, ref word, hyp word, class), ...]
#  [, make_run's ids and silent])
CASES = [
    ("a phrase decoded alone after a short pause: the short final's word",
     REF, REF,
     [(0, 2200, "And so my fellow Americans"), (3200, 4400, "as not!"),
      (5300, 10700, "What your country can do for you, ask what you can do for your country.")],
     [("S", "ask", "as", "endpoint")]),
    ("a word lost at an endpoint between two long finals",
     REF, REF,
     [(0, 4400, "And so my fellow Americans ask not"),
      (5300, 10700, "your country can do for you, ask what you can do for your country.")],
     [("D", "what", None, "endpoint")]),
    ("near is the two last words of a final: the second to last is a cut, the third is not",
     REF, REF,
     [(0, 4400, "And so my fellow Amerikans ask nut what"),
      (5300, 10700, "your country can do for you, ask what you can do for your country.")],
     [("S", "americans", "amerikans", "context"), ("S", "not", "nut", "endpoint")]),
    ("the middle word of a final under 1.5 s, away from both boundaries",
     REF, REF,
     [(0, 2200, "And so my fellow Americans"), (3000, 4300, "ask not when your country"),
      (5300, 10700, "can do for you, ask what you can do for your country.")],
     [("S", "what", "when", "endpoint")]),
    ("the same five words in a final of 1.6 s are away from any cut",
     REF, REF,
     [(0, 2200, "And so my fellow Americans"), (3000, 4600, "ask not when your country"),
      (5300, 10700, "can do for you, ask what you can do for your country.")],
     [("S", "what", "when", "context")]),
    ("a word lost at a cut at the length limit (the next final starts where it ends)",
     REF, REF,
     [(0, 9500, "And so my fellow Americans ask not what your country can do for"),
      (9500, 12000, "ask what you can do for your country.")],
     [("D", "you", None, "length")]),
    ("a cut at a short quiet late in a long utterance is a length cut too",
     REF, REF,
     [(0, 8200, "And so my fellow Americans ask not what your country can do for"),
      (8350, 12000, "ask what you can do for your country.")],
     [("D", "you", None, "length")]),
    ("a long final that ends at a real pause is an endpoint",
     REF, REF,
     [(0, 8200, "And so my fellow Americans ask not what your country can do for"),
      (9500, 12000, "ask what you can do for your country.")],
     [("D", "you", None, "endpoint")]),
    ("contiguous finals well under the limit are an endpoint, not a length cut",
     REF, REF,
     [(0, 5000, "And so my fellow Americans ask not what your country can do for"),
      (5000, 12000, "ask what you can do for your country.")],
     [("D", "you", None, "endpoint")]),
    ("a misheard word inside a long final, heard right offline",
     REF, REF,
     [(0, 10700, "And so my fellow Americans ask not what our country can do for you, "
                 "ask what you can do for your country.")],
     [("S", "your", "our", "context")]),
    ("a misheard word the offline decode also gets wrong",
     REF, REF.replace("what your country", "what our country"),
     [(0, 10700, "And so my fellow Americans ask not what our country can do for you, "
                 "ask what you can do for your country.")],
     [("S", "your", "our", "noise")]),
    ("the first and the last word of the file are no cut",
     REF, REF,
     [(0, 4400, "So my fellow Americans ask not"),
      (5300, 10700, "what your country can do for you, ask what you can do for your")],
     [("D", "and", None, "context"), ("D", "country", None, "context")]),
    ("the sentence said again at the end of a final, next to a boundary",
     REF + " thank you", REF + " thank you",
     [(0, 10700, "And so my fellow Americans ask not what your country can do for you, "
                 "ask what you can do for your country. What you can do for your country."),
      (11500, 13000, "Thank you.")],
     [("I", None, "what", "repeat"), ("I", None, "you", "repeat"), ("I", None, "can", "repeat"),
      ("I", None, "do", "repeat"), ("I", None, "for", "repeat"), ("I", None, "your", "repeat"),
      ("I", None, "country", "repeat")]),
    ("a word written twice in a row mid-final",
     REF, REF,
     [(0, 10700, "And so my fellow Americans ask not what your your country can do for you, "
                 "ask what you can do for your country.")],
     [("I", None, "your", "repeat")]),
    ("an inserted word the offline decode inserts too",
     REF, REF.replace("your country can", "your your country can"),
     [(0, 10700, "And so my fellow Americans ask not what your your country can do for you, "
                 "ask what you can do for your country.")],
     [("I", None, "your", "noise")]),
    ("a lone inserted word that repeats nothing is a misheard word",
     REF, REF,
     [(0, 10700, "And so my fellow Americans ask not what your country can do for you, "
                 "ask what you can do well for your country.")],
     [("I", None, "well", "context")]),
    ("two inserted words that repeat nothing are misheard words, not an invention",
     REF, REF,
     [(0, 10700, "And so my fellow Americans ask not what your country can do very well for you, "
                 "ask what you can do for your country.")],
     [("I", None, "very", "context"), ("I", None, "well", "context")]),
    ("an invented run next to a boundary is still an invention",
     "one two three four five six seven eight", "one two three four five six seven eight",
     [(0, 3000, "One two three four."), (4000, 7000, "Oh my god. Five six seven eight.")],
     [("I", None, "oh", "repeat"), ("I", None, "my", "repeat"), ("I", None, "god", "repeat")]),
    ("the words of an utterance that never got a final are lost",
     REF, REF,
     [(0, 2200, "And so my fellow Americans"),
      (5300, 10700, "What your country can do for you, ask what you can do for your country.")],
     [("D", "ask", None, "lost"), ("D", "not", None, "lost")], {"ids": [1, 3], "silent": 1}),
    ("and so are those of the last utterance when it got none",
     REF, REF,
     [(0, 8000, "And so my fellow Americans ask not what your country can do for you,")],
     # the alignment keeps the stream's last "you" for the reference's later one
     [("D", w, None, "lost") for w in "you ask what can do for your country".split()],
     {"silent": 1}),
    ("an utterance that got no final where no word is missing costs nothing",
     REF, REF,
     [(0, 4400, "And so my fellow Americans ask not"),
      (5300, 10700, "what your country can do for you, ask what you can do for your country.")],
     [], {"ids": [1, 3], "silent": 1}),
    ("a final with no words makes no boundary",
     REF, REF,
     [(0, 4400, "And so my fellow Americans ask not"), (4600, 5000, ""),
      (5300, 10700, "what your country can do for you, ask what you can do for your country.")],
     []),
]


class Classes(unittest.TestCase):
    def test_table_of_runs(self):
        for what, ref, offline, finals, expected, *extra in CASES:
            with self.subTest(what):
                errors, fig = se.classify_run(make_run(ref, offline, finals, **(extra[0] if extra else {})))
                got = [(e["op"], e["ref"], e["hyp"], e["class"]) for e in errors]
                self.assertEqual(got, expected)
                self.assertTrue(fig["matches_stream_eval"])
                self.assertEqual(sum(fig["classes"].values()), len(errors))

    def test_counts_that_differ_from_stream_eval_are_reported(self):
        run = make_run(REF, REF, [(0, 10700, REF.replace("your country can", "our country can"))],
                       sdi=(0, 1, 1))
        _, fig = se.classify_run(run)
        self.assertFalse(fig["matches_stream_eval"])

    def test_finals_that_are_not_the_joined_text_are_refused(self):
        run = make_run(REF, REF, [(0, 10700, REF)])
        run["text"]["stream_text"] = REF + " again"
        with self.assertRaises(ValueError):
            se.classify_run(run)


class Normaliser(unittest.TestCase):
    # The cases of test_wer.cpp: the figures must be stream-eval's.
    def test_rules_of_wer_cpp(self):
        cases = [
            ("And so, my fellow Americans,", "and so my fellow americans"),
            ("  Ask\tnot\n\nwhat  ", "ask not what"),
            ("don't DON'T", "dont dont"),
            ("It\u2019s here", "its here"),
            ("10,000 people and 2.5 cats", "10000 people and 25 cats"),
            ("end. 5, then", "end 5 then"),
            ("well-known", "well known"),
            ("\u201cQuoted\u201d \u2014 text\u2026", "quoted text"),
            ("caf\u00e9 NA\u00cfVE", "caf\u00e9 na\u00cfve"),
            ("a\u00a0b", "a b"),
            ("?!...", ""),
            ("", ""),
        ]
        for text, want in cases:
            self.assertEqual(se.normalise_text(text), want, text)

    def test_split_of_errors_of_wer_cpp(self):
        cases = [
            ("ask not what your country", "ask not what our country", (1, 0, 0)),
            ("ask not what your country", "so ask not what your country", (0, 0, 1)),
            ("the cat sat", "the the cat sat", (0, 0, 1)),
            ("one two three four", "", (0, 4, 0)),
            ("", "hello", (0, 0, 1)),
            ("a b c d e f", "a x c d f", (1, 1, 0)),
        ]
        for ref, hyp, want in cases:
            ops = se.align(se.normalised_words(ref), se.normalised_words(hyp))
            self.assertEqual(tuple(sum(1 for o in ops if o[0] == k) for k in "SDI"), want,
                             f"{ref} | {hyp}")


if __name__ == "__main__":
    unittest.main(verbosity=1)
