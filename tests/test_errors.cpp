#include "stream.h"
#include "tarnovox.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace {

/* Runs fn with standard error sent to a pipe; returns what it wrote. */
template <class F> std::string captured_stderr(F fn)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    fflush(stderr);
    int saved = dup(2);
    dup2(fds[1], 2);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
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
    EXPECT_EQ(got, ("failed to load whisper model: " + path).substr(0, 1023));
    set_error(path.c_str());
    EXPECT_EQ(strlen(tarnovox_last_error()), 1023u);
    EXPECT_EQ(tarnovox_last_error(), S.last_error);
}

TEST(ErrorText, VersionAndFreeOfNull)
{
    EXPECT_STREQ(tarnovox_version(), "1.0.0");
    tarnovox_free_string(nullptr);
}

}  // namespace
