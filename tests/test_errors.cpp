/*
 * Checks the log filter and the last-error text. The filter is tested by sending standard error
 * through a pipe while it runs. The error tests set messages with set_error and set_errorf and
 * read them back with tarnovox_last_error, looking at length, repair of bad UTF-8 and reads made
 * while another thread writes. The last error is shared by the whole process, so a message set in
 * one step is still there in the next.
 */
#include "stream.h"
#include "tarnovox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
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

TEST(ErrorText, VersionAndFreeOfNull)
{
    EXPECT_STREQ(tarnovox_version(), "1.0.0");
    tarnovox_free_string(nullptr);
}

}  // namespace
