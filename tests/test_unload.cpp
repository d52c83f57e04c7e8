/* A host that exits, unloads the library or forks at a careless moment, and
 * one that has a whisper.cpp log callback of its own. The library is
 * opened with dlopen, as a plug-in host would, from a copy of the file so
 * that it is an instance of its own that dlclose really unloads, and each
 * case runs in a child process so that a crash is seen as the child's
 * death. */
#include "support.h"
#include "tarnovox.h"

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

/* The object calls, from the dlopened copy. */
struct objects {
    tarnovox_model_params (*model_params)(void) = nullptr;
    tarnovox_model *(*load)(const char *, const tarnovox_model_params *, tarnovox_error *) = nullptr;
    void (*release)(tarnovox_model *) = nullptr;
    tarnovox_stream *(*create)(tarnovox_model *, const tarnovox_params *, tarnovox_error *) = nullptr;
    int32_t (*write)(tarnovox_stream *, const float *, int32_t) = nullptr;
    char *(*read)(tarnovox_stream *) = nullptr;
    void (*destroy)(tarnovox_stream *) = nullptr;
    void (*free_string)(char *) = nullptr;
};

template <class T> void bind(void *lib, T &fn, const char *name)
{
    fn = reinterpret_cast<T>(dlsym(lib, name));
}

objects bind_objects(void *lib)
{
    objects o;
    bind(lib, o.model_params, "tarnovox_model_default_params");
    bind(lib, o.load, "tarnovox_model_load");
    bind(lib, o.release, "tarnovox_model_release");
    bind(lib, o.create, "tarnovox_stream_create");
    bind(lib, o.write, "tarnovox_stream_write");
    bind(lib, o.read, "tarnovox_stream_read");
    bind(lib, o.destroy, "tarnovox_stream_destroy");
    bind(lib, o.free_string, "tarnovox_free_string");
    return o;
}

/* Two streams on one model, both decoding, when the host exits, unloads the
 * library or forks. A forked child finds them stopped with their documents
 * readable, and decodes on the model it inherited. */
TEST_F(Unload, EndsAndForksWithStreamsRunning)
{
    REQUIRE_FIXTURE();
    const char *model = model_.c_str();
    const std::vector<float> &pcm = speech_;
    enum ending { UNLOAD, EXIT, FORK };
    for (ending end : {UNLOAD, EXIT, FORK}) {
        int status = in_child([&] {
            api a = open_library();
            if (!a.lib)
                return 2;
            objects o = bind_objects(a.lib);
            tarnovox_model_params mp = o.model_params();
            /* decodes on two threads: a child's own would hang in OpenMP */
            mp.threads_per_decode = 2;
            tarnovox_model *m = o.load(model, &mp, nullptr);
            tarnovox_stream *s[2] = {m ? o.create(m, nullptr, nullptr) : nullptr,
                                     m ? o.create(m, nullptr, nullptr) : nullptr};
            if (!s[0] || !s[1])
                return 3;
            for (tarnovox_stream *st : s)
                o.write(st, pcm.data(), (int32_t)pcm.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));  /* decodes ran */
            if (end == EXIT)
                exit(0);
            if (end == UNLOAD) {
                dlclose(a.lib);
                return 0;
            }
            /* a stop drains on the calling thread: its decodes open an
             * OpenMP team of this thread, which the child inherits */
            tarnovox_stream *drained = o.create(m, nullptr, nullptr);
            o.write(drained, pcm.data(), (int32_t)pcm.size());
            o.destroy(drained);
            int child = in_child([&] {
                char *doc = o.read(s[0]);
                bool readable = doc && strstr(doc, "\"stats\"");
                o.free_string(doc);
                if (!readable || o.write(s[0], pcm.data(), 100) != TARNOVOX_E_STOPPED)
                    return 4;
                tarnovox_stream *mine = o.create(m, nullptr, nullptr);
                if (!mine || o.write(mine, pcm.data(), (int32_t)pcm.size()) <= 0)
                    return 5;
                o.destroy(mine);  /* drains jfk on the inherited model */
                tarnovox_model *own = o.load(model, &mp, nullptr);
                tarnovox_stream *fresh = own ? o.create(own, nullptr, nullptr) : nullptr;
                if (!fresh || o.write(fresh, pcm.data(), (int32_t)pcm.size()) <= 0)
                    return 6;
                o.destroy(fresh);  /* and on a model of the child's own */
                o.release(own);
                o.destroy(s[0]);
                o.destroy(s[1]);
                return 0;
            });
            for (tarnovox_stream *st : s)
                o.destroy(st);
            o.release(m);
            return WIFEXITED(child) ? WEXITSTATUS(child) : 10 + WTERMSIG(child);
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "ending " << end << ": status " << status
            << (WIFSIGNALED(status) ? std::string(" signal ") + strsignal(WTERMSIG(status)) : "");
    }
}

}  // namespace
