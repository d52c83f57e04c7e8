/* A host that exits, unloads the library or forks at a careless moment, and
 * one that has a whisper.cpp log callback of its own. The library is
 * opened with dlopen, as a plug-in host would, from a copy of the file so
 * that it is an instance of its own that dlclose really unloads, and each
 * case runs in a child process so that a crash is seen as the child's
 * death. */
#include "support.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <whisper.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct api {
    void *lib = nullptr;
    int (*start)(const char *, int32_t, int32_t) = nullptr;
    int32_t (*write)(const float *, int32_t) = nullptr;
    void (*stop)(void) = nullptr;
};

std::string library_copy()
{
    static std::string path;
    if (path.empty()) {
        path = testing::TempDir() + "/libtarnovox-plugin-" + std::to_string(getpid()) + ".so";
        std::string cmd = std::string("cp '") + TARNOVOX_LIBRARY_PATH + "' '" + path + "'";
        if (system(cmd.c_str()) != 0)
            path.clear();
    }
    return path;
}

api open_library()
{
    api a;
    a.lib = dlopen(library_copy().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!a.lib)
        return a;
    a.start = (int (*)(const char *, int32_t, int32_t))dlsym(a.lib, "tarnovox_start");
    a.write = (int32_t(*)(const float *, int32_t))dlsym(a.lib, "tarnovox_write");
    a.stop = (void (*)(void))dlsym(a.lib, "tarnovox_stop");
    return a;
}

/* Runs body in a child; returns its wait status. The child has 60 s. */
int in_child(const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

std::atomic<int> host_lines{0};
void host_log(ggml_log_level, const char *, void *)
{
    host_lines++;
}

class Unload : public testing::Test {
protected:
    void SetUp() override
    {
        model_ = recognizer_path();
        if (!model_.empty())
            speech_ = read_audio(audio_file("jfk.wav"));
    }
    std::string model_;
    std::vector<float> speech_;
};

#define REQUIRE_FIXTURE() REQUIRE_MODEL_AND_SPEECH(model_, speech_)

TEST_F(Unload, CarelessEndsOfAHostDoNotCrash)
{
    REQUIRE_FIXTURE();
    const char *model = model_.c_str();
    const std::vector<float> &pcm = speech_;
    enum ending { UNLOAD, EXIT };
    struct row {
        const char *what;
        bool stop_first;  /* false: the end comes while a decode runs */
        ending end;
    } rows[] = {
        {"whisper.cpp logs after the library is unloaded", true, UNLOAD},
        {"unload while a decode runs", false, UNLOAD},
        {"exit while a decode runs", false, EXIT},
    };
    for (const row &r : rows) {
        int status = in_child([&] {
            api a = open_library();
            if (!a.lib || a.start(model, 0, 0) != 0)
                return 2;
            if (r.stop_first) {
                a.stop();
            } else {
                a.write(pcm.data(), (int32_t)pcm.size());
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            if (r.end == EXIT)
                exit(0);
            dlclose(a.lib);
            whisper_lang_id("no such language");  /* logs an error */
            return 0;
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << r.what << ": status " << status
            << (WIFSIGNALED(status) ? std::string(" signal ") + strsignal(WTERMSIG(status)) : "");
    }
}

TEST_F(Unload, TheHostsLogCallbackComesBackAtStop)
{
    REQUIRE_FIXTURE();
    const char *model = model_.c_str();
    int status = in_child([model] {
        api a = open_library();
        if (!a.lib)
            return 2;
        whisper_log_set(host_log, nullptr);
        if (a.start(model, 0, 0) != 0)  /* filtered: info lines go nowhere */
            return 3;
        int during = host_lines;
        a.stop();
        whisper_lang_id("no such language");
        if (host_lines == during)
            return 4;  /* the host's callback did not come back */
        setenv("TARNOVOX_LOG", "1", 1);
        int before = host_lines;
        if (a.start(model, 0, 0) != 0)  /* unfiltered: the load's lines reach it */
            return 5;
        a.stop();
        return during == 0 && host_lines > before ? 0 : 6;
    });
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Unload, ForkedChildHasNoStreamAndCanStartItsOwn)
{
    REQUIRE_FIXTURE();
    api a = open_library();
    ASSERT_NE(a.lib, nullptr) << dlerror();
    ASSERT_EQ(a.start(model_.c_str(), 0, 0), 0);
    a.write(speech_.data(), (int32_t)speech_.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const char *model = model_.c_str();
    int status = in_child([&a, model] {
        a.stop();  /* must not join the parent's thread */
        if (a.start(model, 0, 0) != 0)
            return 3;
        float quiet[1600] = {};
        a.write(quiet, 1600);
        a.stop();
        return 0;
    });
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    a.stop();
}

}  // namespace
