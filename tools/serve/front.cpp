// The front process never loads a model and never runs a stream, so a
// worker's crash or a slow decode cannot reach it or the other workers. It
// is single-threaded, which makes fork() in a handler safe.
#include "front.h"

#include "web_files.h"
#include "worker.h"

#include <tarnovox.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using std::chrono::seconds;

namespace {

// A request must arrive whole within this; a slow client holds nothing else.
constexpr seconds REQUEST_WITHIN{10};
// Workers that have not closed their clients this long after SIGTERM are
// killed.
constexpr seconds SHUTDOWN_GRACE{15};
constexpr int RETRY_AFTER_SECONDS = 5;

struct front {
    explicit front(const serve_config &c)
        : acceptor(ioc), ends(ioc, SIGTERM, SIGINT), children(ioc, SIGCHLD), grace(ioc), pause(ioc),
          cfg(c) {}

    net::io_context ioc;
    tcp::acceptor acceptor;
    net::signal_set ends, children;
    net::steady_timer grace, pause;
    std::set<pid_t> workers;
    std::map<std::string, std::string> files;  // page path -> content
    bool stopping = false;
    const serve_config &cfg;
};

struct http_session {
    explicit http_session(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
};

request_facts facts_of(const http::request<http::string_body> &req)
{
    request_facts f;
    f.method = std::string(req.method_string());
    f.target = std::string(req.target());
    auto origin = req.find(http::field::origin);
    f.has_origin = origin != req.end();
    if (f.has_origin)
        f.origin = std::string(origin->value());
    f.host = std::string(req[http::field::host]);
    f.websocket_upgrade = beast::websocket::is_upgrade(req);
    return f;
}

template <class Body>
void send(std::shared_ptr<http_session> s, http::response<Body> res)
{
    res.set(http::field::server, std::string("tarnovox-serve/") + tarnovox_version());
    res.keep_alive(false);
    auto held = std::make_shared<http::response<Body>>(std::move(res));
    s->stream.expires_after(REQUEST_WITHIN);
    http::async_write(s->stream, *held, [s, held](beast::error_code, size_t) {
        beast::error_code ignored;
        s->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
}

void answer(std::shared_ptr<http_session> s, const http::request<http::string_body> &req,
            http::status status, const std::string &type, std::string body)
{
    if (req.method() == http::verb::head) {
        http::response<http::empty_body> res{status, req.version()};
        res.set(http::field::content_type, type);
        res.content_length(body.size());
        send(s, std::move(res));
        return;
    }
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, type);
    res.body() = std::move(body);
    res.prepare_payload();
    send(s, std::move(res));
}

void answer_text(std::shared_ptr<http_session> s, const http::request<http::string_body> &req,
                 http::status status, const std::string &text)
{
    answer(s, req, status, "text/plain; charset=utf-8", text + "\n");
}

void answer_busy(front &f, std::shared_ptr<http_session> s,
                 const http::request<http::string_body> &req)
{
    http::response<http::string_body> res{http::status::service_unavailable, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::retry_after, std::to_string(RETRY_AFTER_SECONDS));
    res.body() = "busy: all " + std::to_string(f.cfg.max_streams) + " streams are taken\n";
    res.prepare_payload();
    send(s, std::move(res));
}

// The child keeps only the client's socket (as descriptor 3) and standard
// input, output and error: the listening socket and every other client's
// connection must close when the parent closes them.
[[noreturn]] void become_worker(front &f, std::shared_ptr<http_session> s)
{
    int fd = s->stream.socket().native_handle();
    bool v6 = s->stream.socket().local_endpoint().address().is_v6();
    if (fd != 3) {
        if (dup2(fd, 3) < 0)
            _exit(1);
        close(fd);
    }
    close_range(4, ~0U, 0);
    run_worker(3, v6, s->parser.release(), f.cfg);
}

void start_worker(front &f, std::shared_ptr<http_session> s)
{
    // Signals wait until the child has its own handlers.
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    pid_t pid = fork();
    if (pid == 0)
        become_worker(f, s);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
        answer_text(s, s->parser.get(), http::status::service_unavailable, "cannot start a worker");
        return;
    }
    f.workers.insert(pid);
    beast::error_code ignored;
    s->stream.socket().close(ignored);
}

void route_request(front &f, std::shared_ptr<http_session> s)
{
    const http::request<http::string_body> &req = s->parser.get();
    request_facts facts = facts_of(req);
    bool busy = (int)f.workers.size() >= f.cfg.max_streams;
    switch (decide_route(facts, f.cfg.origins, busy)) {
    case route::file: {
        const page_file *pf = page_file_for(facts.target);
        auto it = f.files.find(pf->path);
        if (it == f.files.end())
            answer_text(s, req, http::status::not_found, "not found");
        else
            answer(s, req, http::status::ok, pf->content_type, it->second);
        break;
    }
    case route::stream:
        if (f.stopping)
            answer_text(s, req, http::status::service_unavailable, "shutting down");
        else
            start_worker(f, s);
        break;
    case route::busy: answer_busy(f, s, req); break;
    case route::forbidden: answer_text(s, req, http::status::forbidden, "origin not allowed"); break;
    case route::not_found: answer_text(s, req, http::status::not_found, "not found"); break;
    case route::method_not_allowed:
        answer_text(s, req, http::status::method_not_allowed, "only GET");
        break;
    case route::upgrade_required: {
        http::response<http::string_body> res{http::status::upgrade_required, req.version()};
        res.set(http::field::upgrade, "websocket");
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = STREAM_PATH " takes WebSocket connections\n";
        res.prepare_payload();
        send(s, std::move(res));
        break;
    }
    }
}

void read_request(front &f, tcp::socket sock)
{
    auto s = std::make_shared<http_session>(std::move(sock));
    s->parser.header_limit(16 * 1024);
    s->parser.body_limit(16 * 1024);
    s->stream.expires_after(REQUEST_WITHIN);
    http::async_read(s->stream, s->buffer, s->parser, [&f, s](beast::error_code ec, size_t) {
        if (ec) {
            if (ec == http::error::body_limit || ec == http::error::header_limit)
                answer_text(s, s->parser.get(), http::status::payload_too_large, "too large");
            return;
        }
        route_request(f, s);
    });
}

void accept_next(front &f)
{
    f.acceptor.async_accept([&f](beast::error_code ec, tcp::socket sock) {
        if (f.stopping)
            return;
        if (!ec) {
            read_request(f, std::move(sock));
            accept_next(f);
            return;
        }
        // Out of descriptors: the pending connection stays in the backlog,
        // so retrying at once would spin; wait for connections to close.
        std::fprintf(stderr, "tarnovox-serve: accept: %s\n", ec.message().c_str());
        f.pause.expires_after(std::chrono::milliseconds(100));
        f.pause.async_wait([&f](beast::error_code) { accept_next(f); });
    });
}

void finish_if_done(front &f)
{
    if (f.stopping && f.workers.empty())
        f.ioc.stop();
}

void reap(front &f)
{
    f.children.async_wait([&f](beast::error_code ec, int) {
        if (ec)
            return;
        int status;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            f.workers.erase(pid);
            if (WIFSIGNALED(status) && !f.stopping)
                std::fprintf(stderr, "tarnovox-serve: worker %d ended by signal %d\n", (int)pid,
                             WTERMSIG(status));
        }
        finish_if_done(f);
        reap(f);
    });
}

void on_end_signal(front &f)
{
    f.ends.async_wait([&f](beast::error_code ec, int) {
        if (ec || f.stopping)
            return;
        f.stopping = true;
        beast::error_code ignored;
        f.acceptor.close(ignored);
        for (pid_t pid : f.workers)
            kill(pid, SIGTERM);
        f.grace.expires_after(SHUTDOWN_GRACE);
        f.grace.async_wait([&f](beast::error_code ec) {
            if (ec)
                return;
            for (pid_t pid : f.workers)
                kill(pid, SIGKILL);
        });
        finish_if_done(f);
    });
}

bool listen_on(front &f)
{
    beast::error_code ec;
    tcp::resolver resolver(f.ioc);
    auto found = resolver.resolve(f.cfg.host, std::to_string(f.cfg.port),
                                  tcp::resolver::passive, ec);
    if (ec || found.empty()) {
        std::fprintf(stderr, "tarnovox-serve: cannot resolve %s: %s\n", f.cfg.host.c_str(),
                     ec ? ec.message().c_str() : "no address");
        return false;
    }
    tcp::endpoint at = found.begin()->endpoint();
    f.acceptor.open(at.protocol(), ec);
    if (!ec)
        f.acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        f.acceptor.bind(at, ec);
    if (!ec)
        f.acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        std::fprintf(stderr, "tarnovox-serve: cannot listen on %s port %d: %s\n",
                     f.cfg.host.c_str(), f.cfg.port, ec.message().c_str());
        return false;
    }
    return true;
}

void load_page(front &f)
{
    for (int i = 0; i < PAGE_FILE_COUNT; i++) {
        std::string content;
        if (read_web_file(f.cfg.web_dir, PAGE_FILES[i].name, &content))
            f.files[PAGE_FILES[i].path] = std::move(content);
        else
            std::fprintf(stderr, "tarnovox-serve: warning: cannot read %s/%s; %s is not served\n",
                         f.cfg.web_dir.c_str(), PAGE_FILES[i].name, PAGE_FILES[i].path);
    }
}

}  // namespace

int run_front(const serve_config &cfg)
{
    front f(cfg);
    if (!listen_on(f))
        return 1;
    load_page(f);
    signal(SIGPIPE, SIG_IGN);
    tcp::endpoint at = f.acceptor.local_endpoint();
    std::string host = at.address().to_string();
    if (at.address().is_v6())
        host = "[" + host + "]";
    std::fprintf(stderr, "tarnovox-serve: listening on http://%s:%d/ (%d streams at most)\n",
                 host.c_str(), (int)at.port(), cfg.max_streams);
    std::fflush(stderr);
    reap(f);
    on_end_signal(f);
    accept_next(f);
    f.ioc.run();
    return 0;
}
