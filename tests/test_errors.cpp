#include "../fuzz/check.h"
#include "params.h"
#include "last_error.h"
#include "log_filter.h"
#include "stream.h"
#include "text.h"
#include "support.h"
#include "tarnovox.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

/* Runs fn with standard error sent to a pipe; returns what it wrote. */
template <class F> std::string captured_stderr(F fn)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // Text already buffered must go to the real stderr before the switch, or it would end up in
    // the capture. The pipe is read only after fn returns, so fn must write less than the pipe
    // holds or it would block for good.
    fflush(stderr);
    int saved = dup(2);
    dup2(fds[1], 2);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    // Restoring descriptor 2 and closing this one removes the last write ends; otherwise the read
    // loop would never see the end of the pipe.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(fds[0]);
    return out;
}

TEST(LogFilter, PassesOnlyErrorAndContinuationLines)
{
    std::string out = captured_stderr([] {
        quiet_log(GGML_LOG_LEVEL_DEBUG, "debug\n", nullptr);
        quiet_log(GGML_LOG_LEVEL_INFO, "info\n", nullptr);
        quiet_log(GGML_LOG_LEVEL_WARN, "warn\n", nullptr);
        quiet_log(GGML_LOG_LEVEL_ERROR, "error\n", nullptr);
        quiet_log(GGML_LOG_LEVEL_CONT, "cont", nullptr);
        // 9 is none of the named levels, and such a line is passed on too.
        quiet_log((ggml_log_level)9, "+", nullptr);
    });
    EXPECT_EQ(out, "error\ncont+");
}

TEST(ErrorText, FormattedTextIsCutAt1023Bytes)
{
    std::string path(2000, 'p');
    set_errorf("failed to load whisper model: %s", path.c_str());
    std::string got = tarnovox_last_error();
    EXPECT_EQ(got.size(), 1023u);
    // The prefix takes 30 bytes, leaving room for 993 of the 2000 path bytes.
    EXPECT_EQ(got, ("failed to load whisper model: " + path).substr(0, 1023));
    set_error(path.c_str());
    EXPECT_EQ(strlen(tarnovox_last_error()), 1023u);
    char copy[1024];
    copy_error(copy, sizeof copy);
    EXPECT_STREQ(tarnovox_last_error(), copy);
}

TEST(ErrorText, AlwaysWholeMessagesOfValidUtf8)
{
    /* a path that is not UTF-8, and a cut that would split a character */
    set_errorf("failed to load whisper model: /tmp/\xff\xfe.bin");
    EXPECT_STREQ(tarnovox_last_error(),
                 "failed to load whisper model: /tmp/\xEF\xBF\xBD\xEF\xBF\xBD.bin");
    std::string euros;
    while (euros.size() < 1100)
        euros += "\xE2\x82\xAC";
    set_error(euros.c_str());
    EXPECT_EQ(strlen(tarnovox_last_error()), 1023u - 1023u % 3);

    /* readers on other threads see one message or the other, never a mix */
    const std::string a(900, 'a'), b(700, 'b');
    std::atomic<bool> stop{false};
    std::atomic<long> torn{0};
    std::thread writer([&] {
        for (int i = 0; i < 20000; i++)
            set_error(i % 2 ? a.c_str() : b.c_str());
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++)
        readers.emplace_back([&] {
            while (!stop) {
                std::string got = tarnovox_last_error();
                // The euro text is allowed because a reader may look before the writer's first
                // message replaces it.
                if (got != a && got != b && got != euros.substr(0, 1023 - 1023 % 3))
                    torn++;
            }
        });
    writer.join();
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(torn.load(), 0);
}

/* The fuzzers' validator, written apart from the library's tables. */
bool strict_utf8(const std::string &s)
{
    return valid_utf8((const unsigned char *)s.data(), s.size());
}

std::string times(const char *s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

TEST(ErrorText, QuotedInputIsCutAtAWholeCharacter)
{
    const char *const E_ACUTE = "\xC3\xA9", *const EURO = "\xE2\x82\xAC",
                      *const GRIN = "\xF0\x9F\x98\x80";
    struct row {
        std::string text;
        size_t max, want;
    } rows[] = {
        {"abc", 64, 3},
        {"abc", 2, 2},
        {"abc", 0, 0},
        {"", 5, 0},
        {std::string("a") + E_ACUTE, 1, 1},  /* the cut falls before the lead byte */
        {std::string("a") + E_ACUTE, 2, 1},  /* inside it: back to its start */
        {std::string("a") + E_ACUTE, 3, 3},
        {times(EURO, 2), 4, 3},
        {EURO, 1, 0},
        {EURO, 2, 0},
        {std::string(GRIN) + "!", 3, 0},
        {std::string(GRIN) + "!", 4, 4},
        {std::string("ab") + GRIN, 5, 2},
        {"x" + times(E_ACUTE, 500), 64, 63},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "\"" << r.text.substr(0, 20) << "\" at " << r.max);
        EXPECT_EQ(utf8_quote_len(r.text.c_str(), r.max), r.want);
    }
}

TEST(ErrorText, SettingAndLoadErrorsStayOneLineOfUtf8)
{
    const char *const E_ACUTE = "\xC3\xA9", *const EURO = "\xE2\x82\xAC";
    struct row {
        std::string name, value;
        int code;
        std::string text;  /* the whole text, or its start when it ends in "..." */
    } rows[] = {
        {"prompt", "x" + times(E_ACUTE, 500), TARNOVOX_E_ARGUMENT,
         "prompt: 'x" + times(E_ACUTE, 31) + "' is not UTF-8 text of at most 1000 bytes"},
        {"step_ms", times(EURO, 30), TARNOVOX_E_ARGUMENT,
         "step_ms: '" + times(EURO, 21) + "' is not an integer from 50 to 10000"},
        {"language", times(E_ACUTE, 15), TARNOVOX_E_LANGUAGE,
         "unknown language code: " + times(E_ACUTE, 15)},
        {"language", times(E_ACUTE, 40), TARNOVOX_E_ARGUMENT,
         "language: '" + times(E_ACUTE, 32) + "' is not auto or a language code such as en"},
        {times(E_ACUTE, 40), "1", TARNOVOX_E_ARGUMENT,
         "unknown setting '" + times(E_ACUTE, 32) + "'"},
        {"max_tokens", "1\xff\xfe", TARNOVOX_E_ARGUMENT,
         "max_tokens: '1\xEF\xBF\xBD\xEF\xBF\xBD' is not an integer from 1 to 2147483647"},
        {"max_tokens", "12\n34", TARNOVOX_E_ARGUMENT,
         "max_tokens: '12 34' is not an integer from 1 to 2147483647"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name.substr(0, 12) + " = " + r.value.substr(0, 12));
        tarnovox_params p = tarnovox_default_params();
        tarnovox_error err;
        EXPECT_EQ(tarnovox_params_set(&p, r.name.c_str(), r.value.c_str(), &err), r.code);
        EXPECT_EQ(err.code, r.code);
        EXPECT_EQ(err.text, r.text);
        EXPECT_TRUE(strict_utf8(err.text));
    }
    /* a long path that is not UTF-8, cut to the text's 255 bytes */
    std::string path = "/nonexistent/" + times(E_ACUTE, 200) + "\xff.bin";
    tarnovox_error err;
    EXPECT_EQ(tarnovox_model_load(path.c_str(), nullptr, &err), nullptr);
    EXPECT_EQ(err.code, TARNOVOX_E_MODEL);
    std::string text = err.text;
    EXPECT_EQ(text.rfind(std::string("failed to load whisper model: /nonexistent/") + E_ACUTE, 0), 0u) << text;
    EXPECT_GE(text.size(), 254u);
    EXPECT_TRUE(strict_utf8(text)) << text;
}

/* An unknown language is the library's own finding: whisper.cpp, which
 * logs its misses, is not asked. */
TEST(ErrorText, UnknownLanguageAtStartPrintsNothing)
{
    std::string model = recognizer_path();
    REQUIRE_FILE(model);
    for (const char *lang : {"xx", "klingon"}) {
        setenv("TARNOVOX_LANGUAGE", lang, 1);
        int rc = 0;
        std::string out = captured_stderr([&] { rc = tarnovox_start(model.c_str(), 0, 0); });
        unsetenv("TARNOVOX_LANGUAGE");
        EXPECT_EQ(rc, -1) << lang;
        EXPECT_EQ(std::string(tarnovox_last_error()), std::string("unknown language code: ") + lang);
        EXPECT_EQ(out, "") << lang;
    }
}

TEST(ErrorText, VersionAndFreeOfNull)
{
    EXPECT_STREQ(tarnovox_version(), "1.0.0");
    EXPECT_EQ(std::to_string(TARNOVOX_VERSION_MAJOR) + "." + std::to_string(TARNOVOX_VERSION_MINOR) +
                  "." + std::to_string(TARNOVOX_VERSION_PATCH),
              tarnovox_version())
        << "the header and the library agree";
    tarnovox_free_string(nullptr);
}

/* Each code has a text of its own; anything else says it is unknown. */
TEST(ErrorText, EveryCodeHasItsText)
{
    std::set<std::string> seen;
    for (int32_t code = TARNOVOX_E_STOPPED; code <= TARNOVOX_OK; code++) {
        std::string text = tarnovox_error_string(code);
        EXPECT_NE(text, "unknown error code") << code;
        EXPECT_TRUE(seen.insert(text).second) << code << " shares \"" << text << "\"";
    }
    EXPECT_STREQ(tarnovox_error_string(TARNOVOX_E_MEMORY), "out of memory");
    for (int32_t code : {TARNOVOX_E_STOPPED - 1, 1, INT32_MIN, INT32_MAX})
        EXPECT_STREQ(tarnovox_error_string(code), "unknown error code") << code;
}

}  // namespace
