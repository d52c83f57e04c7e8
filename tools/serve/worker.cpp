// The worker process: its own event loop around one session. The server's
// SIGTERM reaches it as a signal of its own (and as the parent's death,
// with PR_SET_PDEATHSIG), noted by a plain handler and looked at by a
// timer: Asio's signal handling is the parent's and does not survive the
// fork.
#include "worker.h"

#include "serve_metrics.h"
#include "session.h"

#include <boost/asio.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr std::chrono::milliseconds WATCH_EVERY{50};
constexpr int REPORT_EVERY_WATCHES = 20;

volatile sig_atomic_t shutdown_asked = 0;

void on_shutdown_signal(int)
{
    shutdown_asked = 1;
}

void install_signals()
{
    struct sigaction sa {};
    sa.sa_handler = on_shutdown_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // A terminal's hang-up reaches the whole process group, the workers
    // with the server: each closes its client as at SIGTERM.
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_IGN);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_UNBLOCK, &all, nullptr);
}

// One record, written whole (it is far below PIPE_BUF); a parent that is
// gone or full gets none.
void report(int fd, const stream_figures &f, tarnovox_model *model)
{
    stream_figures r = f;
    tarnovox_model_stats ms;
    ms.size = sizeof ms;
    if (tarnovox_model_get_stats(model, &ms) == TARNOVOX_OK)
        r.finals_waiting = ms.finals_waiting;
    ssize_t ignored = write(fd, &r, sizeof r);
    (void)ignored;
}

struct watch {
    net::steady_timer timer;
    std::shared_ptr<session> s;
    tarnovox_model *model;
    int report_fd;
    int ticks = 0;
    bool closing = false;
};

void watch_next(watch &w)
{
    w.timer.expires_after(WATCH_EVERY);
    w.timer.async_wait([&w](boost::system::error_code ec) {
        if (ec)
            return;
        if (shutdown_asked && !w.closing) {
            w.closing = true;
            session_close(w.s, 1001, "server shutting down");
        }
        if (++w.ticks % REPORT_EVERY_WATCHES == 0)
            report(w.report_fd, session_figures(*w.s), w.model);
        watch_next(w);
    });
}

}  // namespace

void run_worker(int fd, bool ipv6, boost::beast::http::request<boost::beast::http::string_body> req,
                const serve_config &cfg, tarnovox_model *model, int report_fd, uint64_t id)
{
    install_signals();
    // Live until the process ends: every handler refers to them.
    auto *loop = new net::io_context;
    auto *pool = new net::thread_pool(1);
    auto *audio = new net::thread_pool(1);
    auto *place = new session_place{*loop, *pool, *audio, cfg, model, true,
                                    [model, report_fd](session *, const stream_figures &f) {
                                        report(report_fd, f, model);
                                        std::fflush(nullptr);
                                        _exit(0);
                                    }};
    tcp::socket sock(*loop);
    boost::system::error_code ec;
    sock.assign(ipv6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec)
        _exit(1);
    auto *w = new watch{net::steady_timer(*loop), nullptr, model, report_fd};
    w->s = session_start(*place, std::move(sock), std::move(req), id);
    watch_next(*w);
    loop->run();
    std::fflush(nullptr);
    _exit(0);
}
