/* The library as a host sees it, with the real models: start, stop, write
 * and read through the exported calls only. Each test runs in a process of
 * its own, so "before any start" means what it says. */
#include "support.h"

#include <tarnovox.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <utility>
#include <iterator>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

// The dash is spelled as its three UTF-8 bytes, so the byte-for-byte comparison holds whatever
// encoding the compiler assumes for the source.
const char *NO_STREAM = "no stream running \xE2\x80\x94 call tarnovox_start first";

// The stream is a temporary that ends with its statement, so the content is flushed and the file
// closed before the path is handed to the library. A file left under the same name is overwritten.
std::string temp_file(const std::string &name, const std::string &content)
{
    std::string path = testing::TempDir() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// A bad argument is refused before the running stream is stopped, unlike a start with a usable
// path, which replaces the stream.
TEST(Start, RejectsNullAndEmptyPathWithoutTouchingTheStream)
{
    std::string model = recognizer_path();
    REQUIRE_FILE(model);
    ASSERT_EQ(tarnovox_start(model.c_str(), 0, 0), 0) << tarnovox_last_error();
    // The cast gives both entries the type const char *; without it the braced list has no common
    // type and the loop does not compile.
    for (const char *bad : {(const char *)nullptr, ""}) {
        EXPECT_EQ(tarnovox_start(bad, 0, 0), -1);
        EXPECT_STREQ(tarnovox_last_error(), "model_path is NULL or empty");
    }
    float pcm[160] = {};
    EXPECT_EQ(tarnovox_write(pcm, 160), 160) << "the running stream was disturbed";
    tarnovox_stop();
}

/* The first n bytes of the recognition model, or all but its last -n. */
std::string cut_model(long n)
{
    std::ifstream in(recognizer_path(), std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With n = 100 the first 100 bytes stay; with n = -1000 the last 1000 go. Callers check first
    // that the model exists: a missing one reads as empty, and the cut file is then empty too.
    size_t keep = n >= 0 ? (size_t)n : all.size() - (size_t)(-n);
    // The length is part of the name because several cuts exist at once: the table of models is
    // built whole before its first row is used.
    return temp_file("cut-" + std::to_string(n) + ".bin", all.substr(0, keep));
}

// Makes a named pipe with no writer, on which a plain blocking open for reading would wait for
// ever. A pipe left by an earlier run is unlinked first, since mkfifo fails on an existing name.
// An empty result means the pipe could not be made.
std::string fifo(const char *name)
{
    std::string path = testing::TempDir() + "/" + name;
    unlink(path.c_str());
    return mkfifo(path.c_str(), 0600) == 0 ? path : "";
}

TEST(Start, UnloadableModelsFailWithTheirPathAndReason)
{
    std::string model = recognizer_path();
    REQUIRE_FILE(model);
    std::string silero = model_file("ggml-silero-v6.2.0.bin");
    REQUIRE_FILE(silero);
    struct row {
        std::string path;
        // Looked for anywhere in the message, so a row need not spell out the details around it.
        const char *reason;
    } rows[] = {
        {"/nonexistent/ggml-model.bin", "No such file or directory"},
        {temp_file("not-a-model.bin", "this is not a model file\n"), "not a ggml model file"},
        {temp_file("empty.bin", ""), "cut short"},
        {testing::TempDir(), "not a regular file"},
        {fifo("model.fifo"), "not a regular file"},  /* must not hang */
        {silero, "out of range"},                     /* the other kind of model */
        /* cut short anywhere: header, mel filters, vocabulary, tensors */
        {cut_model(4), "cut short"},
        {cut_model(100), "cut short"},
        {cut_model(64400), "cut short"},
        {cut_model(100000), "cut short"},
        {cut_model(300000), "cut short"},
        {cut_model(-1000), "past the end of the file"},
        {cut_model(-1), "past the end of the file"},
    };
    for (const row &r : rows) {
        // Catches a pipe that could not be made; an empty path would be refused for a different
        // reason than the one under test.
        ASSERT_FALSE(r.path.empty());
        EXPECT_EQ(tarnovox_start(r.path.c_str(), 0, 0), -1) << r.path;
        std::string err = tarnovox_last_error();
        std::string head = "failed to load whisper model: " + r.path + ": ";
        EXPECT_EQ(err.substr(0, head.size()), head);
        EXPECT_NE(err.find(r.reason), std::string::npos) << err;
        // A failed load must leave no half-open stream behind, so the write is refused. It also
        // replaces the error text, which is why the load error was copied into a string
        // beforehand.
        float pcm[16] = {};
        EXPECT_EQ(tarnovox_write(pcm, 16), -1);
        EXPECT_STREQ(tarnovox_last_error(), NO_STREAM);
    }
}

/* A folder of nested folders whose path is about len bytes long. */
std::string deep_folder(size_t len)
{
    std::string path = testing::TempDir() + "/deep";
    mkdir(path.c_str(), 0700);
    while (path.size() + 101 < len) {
        path += "/" + std::string(100, 'd');
        mkdir(path.c_str(), 0700);
    }
    return path;
}

/* The text keeps its 1024 bytes: a path longer than the object calls'
 * 255-byte error text is given whole, with the load's reason after it,
 * and a longer one is cut at 1023 bytes. */
TEST(Start, LongPathsKeepTheWholeErrorText)
{
    const std::string head = "failed to load whisper model: ";
    std::string deep = deep_folder(600);
    ASSERT_GT(deep.size(), 400u);
    std::string fifo_path = deep + "/model.fifo";
    unlink(fifo_path.c_str());
    ASSERT_EQ(mkfifo(fifo_path.c_str(), 0600), 0);
    std::string junk = deep + "/not-a-model.bin";
    std::ofstream(junk, std::ios::binary) << "this is not a model file\n";
    struct row {
        std::string path;
        std::string reason;  /* empty: the text is cut inside the path */
    } rows[] = {
        {"/tmp/" + std::string(1995, 'x'), ""},  /* 2000 bytes */
        {deep + "/" + std::string(1500, 'y'), ""},
        {deep + "/missing.bin", "No such file or directory"},
        {junk, "not a ggml model file"},
        {fifo_path, "not a regular file"},  /* must not hang */
        {deep, "not a regular file"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path.substr(r.path.size() > 40 ? r.path.size() - 40 : 0));
        EXPECT_EQ(tarnovox_start(r.path.c_str(), 0, 0), -1);
        std::string err = tarnovox_last_error();
        if (r.reason.empty()) {
            EXPECT_EQ(err.size(), 1023u);
            EXPECT_EQ(err, (head + r.path).substr(0, 1023));
        } else {
            std::string whole = head + r.path + ": ";
            ASSERT_GT(whole.size(), sizeof(tarnovox_error::text));
            EXPECT_EQ(err.substr(0, whole.size()), whole);
            EXPECT_NE(err.find(r.reason, whole.size()), std::string::npos) << err.substr(whole.size());
        }
    }
}

TEST(Start, SuccessReportsNoErrorAndAFreshDocument)
{
    std::string model = recognizer_path();
    REQUIRE_FILE(model);
    // This has to come before the start: the error text is empty until a call sets it, and a
    // successful start then sets it to "no error".
    EXPECT_STREQ(tarnovox_last_error(), "");
    ASSERT_EQ(tarnovox_start(model.c_str(), 0, 0), 0) << tarnovox_last_error();
    EXPECT_STREQ(tarnovox_last_error(), "no error");
    document d = read_document();
    ASSERT_TRUE(d.ok) << d.raw;
    EXPECT_EQ(d.count, 0);
    EXPECT_EQ(d.stats.gate, "silero");
    EXPECT_EQ(d.stats.step_ms, 500);
    EXPECT_EQ(d.stats.max_utterance_ms, 5000);
    // Ids begin at 1, which leaves 0 free to mean that no utterance is live.
    EXPECT_EQ(d.stats.next_id, 1);
    EXPECT_EQ(d.stats.decode_avg_ms, -1) << "no decode has run yet";
    tarnovox_stop();
}

TEST(Start, GateChoice)
{
    std::string model = recognizer_path();
    REQUIRE_FILE(model);
    // A null entry clears the variable for that row, so a value set outside the test cannot leak
    // in.
    struct row {
        const char *vad, *vad_model, *gate;
    } rows[] = {
        {nullptr, nullptr, "silero"},
        {"", nullptr, "silero"},
        {"1", nullptr, "silero"},
        {"on", nullptr, "silero"},
        {"false", nullptr, "off"},
        {"Off", nullptr, "off"},
        {"no", nullptr, "off"},
        {"0", nullptr, "off"},
        {"0abc", "/nonexistent/vad.bin", "off"},
        {nullptr, "", "silero"},
    };
    // Each pass starts over the stream of the pass before, without a stop. The variables are set
    // before the start, which reads them, and put back at the end of the pass. The row with "0abc"
    // also shows that a switched-off gate ignores a bad VAD model path: the error text stays "no
    // error".
    for (const row &r : rows) {
        scoped_env vad("TARNOVOX_VAD", r.vad);
        scoped_env vm("TARNOVOX_VAD_MODEL", r.vad_model);
        ASSERT_EQ(tarnovox_start(model.c_str(), 0, 0), 0) << tarnovox_last_error();
        EXPECT_STREQ(tarnovox_last_error(), "no error");
        EXPECT_EQ(read_document().stats.gate, r.gate)
            << "TARNOVOX_VAD=" << (r.vad ? r.vad : "(unset)")
            << " TARNOVOX_VAD_MODEL=" << (r.vad_model ? r.vad_model : "(unset)");
    }
    /* no VAD model file at all: the energy gate, no error, and the reason
     * in the stats */
    {
        // A missing file is treated more mildly than an unusable one: the reason goes into
        // gate_note alone and the error text stays "no error".
        scoped_env vm("TARNOVOX_VAD_MODEL", "/nonexistent/vad.bin");
        ASSERT_EQ(tarnovox_start(model.c_str(), 0, 0), 0);
        EXPECT_STREQ(tarnovox_last_error(), "no error");
        doc_stats st = read_document().stats;
        EXPECT_EQ(st.gate, "energy");
        EXPECT_EQ(st.gate_note,
                  "VAD model /nonexistent/vad.bin not used (No such file or directory); "
                  "the energy gate serves");
    }
    /* an unusable VAD model: the energy gate, and the reason in the error
     * text and the stats */
    struct bad_vad {
        std::string path;
        const char *reason;
    } bad[] = {
        {temp_file("corrupt-vad.bin", std::string(4096, 'v')), "not a ggml model file"},
        {"/tmp/" + std::string(1995, 'v'), ""},  /* the reason is cut off at 1023 bytes */
        {testing::TempDir(), "not a regular file"},
        {fifo("vad.fifo"), "not a regular file"},
        {recognizer_path(), "out of range"},
    };
    for (const bad_vad &b : bad) {
        scoped_env vm("TARNOVOX_VAD_MODEL", b.path.c_str());
        // The start succeeds although an error text is set afterwards, so a host has to judge by
        // the return value and not by the text.
        ASSERT_EQ(tarnovox_start(model.c_str(), 0, 0), 0);
        doc_stats st = read_document().stats;
        EXPECT_EQ(st.gate, "energy") << b.path.substr(0, 40);
        std::string err = tarnovox_last_error();
        // Searching backwards from position 0 can match there and nowhere else, which makes this a
        // test of the prefix.
        EXPECT_EQ(err.rfind("VAD model ", 0), 0u) << err;
        // An empty reason is found in any text, so the row with the very long path checks just the
        // prefix and the gate.
        EXPECT_NE(err.find(b.reason), std::string::npos) << err;
        EXPECT_EQ(st.gate_note.rfind("VAD model ", 0), 0u) << st.gate_note;
    }
    tarnovox_stop();
}

TEST(Start, ArgumentsReachTheDocument)
{
    std::string model = recognizer_path();
    REQUIRE_FILE(model);
    // A length of 1500 ms is shorter than two steps of 1000 ms, and the utterance limit comes out
    // as 2000.
    ASSERT_EQ(tarnovox_start(model.c_str(), 1000, 1500), 0);
    document d = read_document();
    EXPECT_EQ(d.stats.step_ms, 1000);
    EXPECT_EQ(d.stats.max_utterance_ms, 2000);
    // The variable is read at start, so it takes a second start to bring the limit down from the
    // default 5000 to 1000.
    scoped_env mu("TARNOVOX_MAX_UTTERANCE_MS", "1000");
    ASSERT_EQ(tarnovox_start(model.c_str(), 0, 0), 0);
    EXPECT_EQ(read_document().stats.max_utterance_ms, 1000);
    tarnovox_stop();
}

// The first half needs a process in which nothing has been started. It asks for no model, so its
// checks run even where the model file is missing.
TEST(Stream, WriteAndReadRefusedBeforeStartAndWriteAfterStop)
{
    float pcm[16] = {};
    EXPECT_EQ(tarnovox_write(pcm, 16), -1);
    EXPECT_STREQ(tarnovox_last_error(), NO_STREAM);
    tarnovox_stop();  /* before any start: nothing happens */
    tarnovox_stop();
    // The read still returns a text, one with an "error" key instead of segments and stats, so it
    // parses as not ok.
    document d = read_document();
    EXPECT_FALSE(d.ok);
    EXPECT_NE(d.raw.find("\"error\""), std::string::npos);

    std::string model = recognizer_path();
    REQUIRE_FILE(model);
    ASSERT_EQ(tarnovox_start(model.c_str(), 0, 0), 0);
    EXPECT_EQ(tarnovox_write(pcm, 16), 16);
    tarnovox_stop();
    EXPECT_EQ(tarnovox_write(pcm, 16), -1);
    EXPECT_STREQ(tarnovox_last_error(), NO_STREAM);
}

TEST(Stream, ReadAfterStopKeepsCountersAndResetsSamples)
{
    std::string model = recognizer_path();
    REQUIRE_FILE(model);
    // With the gate off, silence is not held back as non-speech, so it opens an utterance and
    // takes an id.
    scoped_env off("TARNOVOX_VAD", "0");
    ASSERT_EQ(tarnovox_start(model.c_str(), 0, 0), 0);
    // At the default step of 500 ms, 700 ms make one full step and leave 200 ms over for stop.
    std::vector<float> quiet = silence(0.7);
    ASSERT_EQ(tarnovox_write(quiet.data(), (int)quiet.size()), (int)quiet.size());
    transcript t;
    // Without the wait, the step count compared after the stop could still be growing when it is
    // noted.
    drain(t);
    EXPECT_EQ(t.last.audio_ms, 700);
    EXPECT_GE(t.last.steps, 1);
    tarnovox_stop();
    for (int i = 0; i < 2; i++) {  /* a second stop changes nothing */
        document d = read_document();
        ASSERT_TRUE(d.ok) << d.raw;
        EXPECT_EQ(d.stats.gate, "off");
        EXPECT_EQ(d.stats.audio_ms, 0);
        EXPECT_EQ(d.stats.processed_ms, 0);
        EXPECT_FALSE(d.stats.live);
        EXPECT_EQ(d.stats.live_id, 0);
        /* stop took the last 200 ms as a step of its own */
        EXPECT_EQ(d.stats.steps, t.last.steps + 1);
        EXPECT_EQ(d.stats.next_id, 2) << "the open utterance kept its id";
        tarnovox_stop();
    }
}

TEST(Stream, RingOverflowIsCountedAndTheCallSucceeds)
{
    std::string model = recognizer_path();
    REQUIRE_FILE(model);
    scoped_env off("TARNOVOX_VAD", "0");
    ASSERT_EQ(tarnovox_start(model.c_str(), 0, 0), 0);
    std::vector<float> big(500000, 0.0f);  /* ring holds 400000 */
    // The return value counts the samples offered, not those kept. Of 500000, 100000 are dropped,
    // yet audio_ms covers them too: 500000 / 16 = 31250 ms.
    ASSERT_EQ(tarnovox_write(big.data(), (int)big.size()), (int)big.size());
    document d = read_document();
    EXPECT_EQ(d.stats.dropped_samples, 100000);
    EXPECT_EQ(d.stats.audio_ms, 31250);
    tarnovox_stop();
}

TEST(Start, WritesOnOtherThreadsGoOnWhileTheModelsLoad)
{
    std::string model = recognizer_path();
    REQUIRE_FILE(model);
    using clock = std::chrono::steady_clock;
    std::atomic<bool> done{false};
    // Filled by the writer thread alone and read after the join, so it needs no lock.
    std::vector<std::pair<clock::time_point, clock::time_point>> calls;
    std::thread writer([&] {
        float chunk[160] = {0};
        while (!done) {
            clock::time_point a = clock::now();
            // The result is ignored, because writes are refused until the new stream is up. What
            // matters is that the call returns promptly.
            tarnovox_write(chunk, 160);
            calls.emplace_back(a, clock::now());
        }
    });
    // Gives the writer time to get into its loop before the load begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    clock::time_point begin = clock::now();
    int rc = tarnovox_start(model.c_str(), 0, 0);
    clock::time_point end = clock::now();
    done = true;
    // The join comes before the first assertion: a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the process.
    writer.join();
    ASSERT_EQ(rc, 0) << tarnovox_last_error();
    // A write that blocked for the whole load would straddle the start or the end and not be
    // counted, so a lock held during loading shows up as a low number.
    int inside = 0;  /* writes that began and returned while start ran */
    for (const auto &c : calls)
        inside += c.first > begin && c.second < end;
    EXPECT_GE(inside, 10) << "of " << calls.size() << " writes";
    tarnovox_stop();
}

TEST(Stream, RestartDiscardsOldResultsOnlyOnceTheNewStreamIsUp)
{
    std::string model = recognizer_path();
    REQUIRE_FILE(model);
    scoped_env off("TARNOVOX_VAD", "0");
    ASSERT_EQ(tarnovox_start(model.c_str(), 0, 0), 0);
    std::vector<float> quiet = silence(1.0);
    tarnovox_write(quiet.data(), (int)quiet.size());
    transcript t;
    drain(t);
    // Noted before the failed start, so the count read after it can be compared.
    long long steps = t.last.steps;
    ASSERT_GT(steps, 0);
    /* a failed start keeps the old statistics readable */
    EXPECT_EQ(tarnovox_start("/nonexistent/model.bin", 0, 0), -1);
    document d = read_document();
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.stats.steps, steps);
    /* a start while a stream runs stops it first and begins afresh */
    ASSERT_EQ(tarnovox_start(model.c_str(), 0, 0), 0);
    // These 8000 samples are 500 ms of audio; if the next start carried the old counters over,
    // audio_ms would not be 0.
    tarnovox_write(quiet.data(), 8000);
    ASSERT_EQ(tarnovox_start(model.c_str(), 0, 0), 0);
    d = read_document();
    EXPECT_EQ(d.stats.audio_ms, 0);
    EXPECT_EQ(d.stats.next_id, 1);
    tarnovox_stop();
}

TEST(Stream, NoFileDescriptorLeaksAcrossStarts)
{
    std::string model = recognizer_path();
    REQUIRE_FILE(model);
    // F_GETFD fails on a descriptor that is not open, so this counts the open ones among the first
    // 1024.
    auto open_fds = [] {
        int n = 0;
        for (int fd = 0; fd < 1024; fd++)
            if (fcntl(fd, F_GETFD) != -1)
                n++;
        return n;
    };
    // One full round before the baseline is taken, so that descriptors opened once and kept for
    // the life of the process are not mistaken for a leak.
    ASSERT_EQ(tarnovox_start(model.c_str(), 0, 0), 0);
    tarnovox_stop();
    int before = open_fds();
    // Covers a start over a running stream and a start that fails because the file is missing.
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(tarnovox_start(model.c_str(), 0, 0), 0);
        EXPECT_EQ(tarnovox_start("/nonexistent/x.bin", 0, 0), -1);
    }
    // This file exists and can be opened, so the failure comes later than for a missing path, when
    // a descriptor may already be held.
    std::string junk = temp_file("junk.bin", "junk");
    EXPECT_EQ(tarnovox_start(junk.c_str(), 0, 0), -1);
    tarnovox_stop();
    EXPECT_EQ(open_fds(), before);
}

}  // namespace
