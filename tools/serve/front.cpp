// The front: one event loop that accepts connections, answers plain HTTP
// requests and /healthz and /metrics, and gives each stream a session on
// the shared model (--isolation thread) or a worker process forked with
// the model already loaded (--isolation process). The loop itself is one
// thread, which keeps every count here free of locks and makes fork() in a
// handler safe; stops of streams run on a pool beside it.
#include "front.h"

#include "serve_metrics.h"
#include "server_info.h"
#include "session.h"
#include "web_files.h"
#include "worker.h"

#include <tarnovox.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using std::chrono::seconds;

namespace {

// A request must arrive whole within this; a slow client holds nothing else.
constexpr seconds REQUEST_WITHIN{10};
// After an answer the client's unread bytes are read and dropped for at most
// this long: closing with bytes unread would reset the connection, and the
// reset can destroy the answer before the client has read it.
constexpr seconds LINGER{2};
constexpr size_t HEADER_MAX = 16 * 1024;
constexpr size_t BODY_MAX = 16 * 1024;
// Workers that have not closed their clients this long after SIGTERM are
// killed.
constexpr seconds SHUTDOWN_GRACE{15};
constexpr int RETRY_AFTER_SECONDS = 5;
// A line about a flood (descriptors out, connections at their limit) is
// written at most this often, so that the flood does not fill the log too.
constexpr seconds FLOOD_LOG_EVERY{10};
// The share of a decode slot a stream needs until its own decode time says
// how much it takes.
constexpr double NEW_STREAM_NEED = 1.0 / STREAMS_PER_SLOT;

// One kind of log line that may come thousands of times a second: the
// first is written, the next ones within FLOOD_LOG_EVERY are counted and
// their number is told with the next line written.
struct quiet_log {
    std::chrono::steady_clock::time_point next{};
    long held = 0;

    void say(const std::string &line)
    {
        auto now = std::chrono::steady_clock::now();
        if (now < next) {
            held++;
            return;
        }
        if (held)
            std::fprintf(stderr, "tarnovox-serve: %s (%ld more since the last such line)\n",
                         line.c_str(), held);
        else
            std::fprintf(stderr, "tarnovox-serve: %s\n", line.c_str());
        held = 0;
        next = now + FLOOD_LOG_EVERY;
    }
};

struct http_session;

// A worker process's figures as its pipe brings them.
struct worker_report {
    explicit worker_report(net::io_context &ioc, int fd) : pipe(ioc, fd) {}
    net::posix::stream_descriptor pipe;
    stream_figures last, in;
};

struct front {
    front(const serve_config &c, tarnovox_model *m)
        : acceptor(ioc), ends(ioc, SIGTERM, SIGINT), children(ioc, SIGCHLD), grace(ioc), pause(ioc),
          model(m), cfg(c) {}

    // Set once the loop has ended. The io_context, destroyed after the other
    // members, then destroys the handlers still pending, and with them
    // sessions that would unlist themselves from a list already gone; so
    // this flag comes before it.
    bool torn_down = false;
    net::io_context ioc;
    tcp::acceptor acceptor;
    net::signal_set ends, children;
    net::steady_timer grace, pause;
    std::set<pid_t> workers;
    std::map<std::string, std::string> files;  // page path -> content
    // Every connection that is not a stream, oldest first: the ones
    // --max-connections counts, and the ones that give way to newer ones.
    std::list<http_session *> open;
    // Held for the moment the descriptors run out while none of ours can be
    // closed: freed, it lets the waiting connection be taken and closed at
    // once rather than left in the backlog ahead of every later client.
    int reserve = -1;
    quiet_log accept_log, crowd_log;
    bool stopping = false;
    tarnovox_model *model;
    // --isolation thread: the sessions on this loop, where their stops run
    // and where their audio is converted
    std::unique_ptr<net::thread_pool> pool, audio;
    std::unique_ptr<session_place> place;
    std::map<session *, std::shared_ptr<session>> sessions;
    // --isolation process: the figures of the workers whose pipes are open
    std::map<pid_t, std::shared_ptr<worker_report>> reports;
    serve_counters counters;
    const serve_config &cfg;
    // INFO_PATH's answer, made at its first request, and the requests
    // that wait for it meanwhile
    std::string info;
    std::vector<std::shared_ptr<http_session>> info_waiting;
};

int streams_open(const front &f)
{
    return f.cfg.isolation == isolation_mode::process ? (int)f.workers.size()
                                                      : (int)f.sessions.size();
}

struct http_session {
    http_session(front &fr, tcp::socket s) : f(fr), stream(std::move(s)), deadline(fr.ioc)
    {
        f.open.push_back(this);
        entry = std::prev(f.open.end());
    }
    ~http_session() { leave_count(); }

    // The connection no longer counts: it is closed, or a worker has it.
    void leave_count()
    {
        if (listed && !f.torn_down)
            f.open.erase(entry);
        listed = false;
    }

    void drop()
    {
        leave_count();
        beast::error_code ignored;
        stream.socket().close(ignored);
        deadline.cancel();
    }

    front &f;
    beast::tcp_stream stream;
    net::steady_timer deadline;
    bool answered = false;     // the request is read; its answer goes out
    std::string header;        // the request's header, as far as it has come
    beast::flat_buffer buffer; // for a body, when a request has one
    http::request_parser<http::string_body> parser;
    std::list<http_session *>::iterator entry;
    bool listed = true;
    char drain[4096];
};

bool out_of_descriptors(const beast::error_code &ec)
{
    return ec == net::error::no_descriptors ||
           ec == beast::errc::make_error_code(beast::errc::too_many_files_open_in_system) ||
           ec == net::error::no_buffer_space || ec == net::error::no_memory;
}

// Closes the oldest connection to make room for a new one. A client's own
// request and answer take milliseconds, so the oldest is the one most
// likely to be idle, slow on purpose, or not reading its answer. Returns
// false when there is none.
bool drop_oldest(front &f)
{
    if (f.open.empty())
        return false;
    f.open.front()->drop();
    return true;
}

// Takes the connection that waits in the backlog and closes it, with the
// reserve descriptor. Returns false when the reserve is gone too.
bool refuse_one(front &f)
{
    if (f.reserve < 0)
        return false;
    close(f.reserve);
    int fd = accept4(f.acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
        close(fd);
    f.reserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd >= 0;
}

request_facts facts_of(const http_session &s)
{
    const http::request<http::string_body> &req = s.parser.get();
    request_facts f;
    f.method = std::string(req.method_string());
    f.target = std::string(req.target());
    auto origin = req.find(http::field::origin);
    f.has_origin = origin != req.end();
    if (f.has_origin)
        f.origin = std::string(origin->value());
    auto host = req.find(http::field::host);
    f.has_host = host != req.end();
    if (f.has_host)
        f.host = std::string(host->value());
    f.version = req.version();
    f.websocket_upgrade = beast::websocket::is_upgrade(req);
    beast::error_code ec;
    net::ip::address at = s.stream.socket().local_endpoint(ec).address();
    if (!ec) {
        if (at.is_v6() && at.to_v6().is_v4_mapped())
            at = net::ip::make_address_v4(net::ip::v4_mapped, at.to_v6());
        f.local_address = at.to_string();
        f.local_loopback = at.is_loopback();
    }
    return f;
}

void linger(std::shared_ptr<http_session> s)
{
    s->stream.async_read_some(net::buffer(s->drain), [s](beast::error_code ec, size_t) {
        if (!ec)
            linger(s);
    });
}

template <class Body>
void send(std::shared_ptr<http_session> s, http::response<Body> res)
{
    res.set(http::field::server, std::string("tarnovox-serve/") + tarnovox_version());
    res.keep_alive(false);
    s->answered = true;
    s->deadline.cancel();
    auto held = std::make_shared<http::response<Body>>(std::move(res));
    s->stream.expires_after(REQUEST_WITHIN);
    http::async_write(s->stream, *held, [s, held](beast::error_code ec, size_t) {
        if (ec)
            return;
        beast::error_code ignored;
        s->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        s->stream.expires_after(LINGER);
        linger(s);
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

// For a request that could not be read: no method or version to go by.
void answer_unread(std::shared_ptr<http_session> s, http::status status, const std::string &text)
{
    answer_text(s, http::request<http::string_body>{}, status, text);
}

// Why a new stream would be refused now ("capacity", "behind", "load",
// "draining"), or empty; with the line a client is shown.
std::string refusal(front &f, std::string *line)
{
    if (f.stopping) {
        *line = "shutting down";
        return "draining";
    }
    if (streams_open(f) >= f.cfg.max_streams) {
        *line = "busy: all " + std::to_string(f.cfg.max_streams) + " streams are taken";
        return "capacity";
    }
    tarnovox_model_stats ms;
    ms.size = sizeof ms;
    if (f.cfg.isolation != isolation_mode::thread ||
        tarnovox_model_get_stats(f.model, &ms) != TARNOVOX_OK) {
        line->clear();
        return "";
    }
    // Finals waiting for every slot at once: the streams there already
    // would lose latency to one more.
    if (ms.finals_waiting >= ms.decode_slots) {
        *line = "busy: the decoder is behind; try again shortly";
        return "behind";
    }
    // The decode time the open streams need, against the slots: finals
    // queue only once the slots are taken, so a crowd that comes at once
    // would all be let in before any final waits.
    double need = 0;
    for (const auto &[p, ses] : f.sessions)
        need += session_slot_need(*ses, NEW_STREAM_NEED);
    if (need + NEW_STREAM_NEED > ms.decode_slots) {
        *line = "busy: the streams here need every decode slot; try again shortly";
        return "load";
    }
    line->clear();
    return "";
}

void answer_busy(front &f, std::shared_ptr<http_session> s,
                 const http::request<http::string_body> &req, const std::string &reason,
                 const std::string &line)
{
    f.counters.refused[reason]++;
    http::response<http::string_body> res{http::status::service_unavailable, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::retry_after, std::to_string(RETRY_AFTER_SECONDS));
    res.body() = line + "\n";
    res.prepare_payload();
    send(s, std::move(res));
}

serve_gauges gauges_of(front &f)
{
    serve_gauges g;
    g.streams = streams_open(f);
    g.capacity = f.cfg.max_streams;
    g.draining = f.stopping;
    g.server_rss = resident_bytes(getpid());
    if (f.cfg.isolation == isolation_mode::process) {
        // one slot a worker, each its own scheduler
        g.decode_slots = g.streams;
        for (const auto &[pid, r] : f.reports)
            g.finals_waiting += r->last.finals_waiting;
        for (pid_t pid : f.workers)
            g.workers_rss += resident_bytes(pid);
        return g;
    }
    tarnovox_model_stats ms;
    ms.size = sizeof ms;
    if (tarnovox_model_get_stats(f.model, &ms) == TARNOVOX_OK) {
        g.decode_slots = ms.decode_slots;
        g.decodes_running = ms.decodes_running;
        g.finals_waiting = ms.finals_waiting;
        g.decode_states = ms.states;
    }
    return g;
}

const char *isolation_name(isolation_mode m)
{
    return m == isolation_mode::process ? "process" : "thread";
}

// Every figure here is the loop's own: the answer is made without waiting
// for any stream.
void answer_health(front &f, std::shared_ptr<http_session> s,
                   const http::request<http::string_body> &req)
{
    std::string line;
    refusal(f, &line);
    const std::string &model = f.cfg.model;
    size_t slash = model.rfind('/');
    answer(s, req, f.stopping ? http::status::service_unavailable : http::status::ok,
           "application/json",
           health_json(gauges_of(f), slash == std::string::npos ? model : model.substr(slash + 1),
                       isolation_name(f.cfg.isolation), line));
}

void answer_metrics(front &f, std::shared_ptr<http_session> s,
                    const http::request<http::string_body> &req)
{
    stream_figures open;
    for (const auto &[p, ses] : f.sessions)
        add_figures(&open, session_figures(*ses));
    for (const auto &[pid, r] : f.reports)
        add_figures(&open, r->last);
    open.finals_waiting = 0;
    answer(s, req, http::status::ok, "text/plain; version=0.0.4; charset=utf-8",
           metrics_text(f.counters, open, gauges_of(f)));
}

void finish_if_done(front &f);

void stream_ended(front &f, int code, const stream_figures &figures)
{
    f.counters.closes[code ? code : 1006]++;
    add_figures(&f.counters.ended, figures);
    f.counters.ended.finals_waiting = 0;
    finish_if_done(f);
}

void read_report(front &f, pid_t pid, std::shared_ptr<worker_report> r)
{
    net::async_read(r->pipe, net::buffer(&r->in, sizeof r->in),
                    [&f, pid, r](beast::error_code ec, size_t) {
                        if (!ec) {
                            r->last = r->in;
                            read_report(f, pid, r);
                            return;
                        }
                        // the worker has ended: its last record is its end
                        f.reports.erase(pid);
                        stream_ended(f, r->last.close_code, r->last);
                    });
}

void start_session(front &f, std::shared_ptr<http_session> s)
{
    s->leave_count();
    s->deadline.cancel();
    f.counters.accepted++;
    auto ses = session_start(*f.place, s->stream.release_socket(), s->parser.release());
    f.sessions[ses.get()] = ses;
}

// The child keeps only the client's socket (as descriptor 3) and standard
// input, output and error: the listening socket and every other client's
// connection must close when the parent closes them. It ends with the
// parent: a killed parent can no longer count, limit or stop its workers,
// so they must not go on serving without it.
[[noreturn]] void become_worker(front &f, std::shared_ptr<http_session> s, pid_t parent,
                               int report_fd)
{
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent)
        _exit(1);  // the parent died before the request took effect
    int fd = s->stream.socket().native_handle();
    bool v6 = s->stream.socket().local_endpoint().address().is_v6();
    // out of the way of 3 and 4 first, whichever numbers they had
    int sock_high = fcntl(fd, F_DUPFD, 10), report_high = fcntl(report_fd, F_DUPFD, 10);
    if (sock_high < 0 || report_high < 0 || dup2(sock_high, 3) < 0 || dup2(report_high, 4) < 0)
        _exit(1);
    close_range(5, ~0U, 0);
    run_worker(3, v6, s->parser.release(), f.cfg, f.model, 4);
}

void start_worker(front &f, std::shared_ptr<http_session> s)
{
    s->leave_count();
    s->deadline.cancel();
    pid_t parent = getpid();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        f.counters.refused["worker"]++;
        answer_text(s, s->parser.get(), http::status::service_unavailable, "cannot start a worker");
        return;
    }
    // Signals wait until the child has its own handlers.
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    pid_t pid = fork();
    if (pid == 0)
        become_worker(f, s, parent, fds[1]);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        f.counters.refused["worker"]++;
        answer_text(s, s->parser.get(), http::status::service_unavailable, "cannot start a worker");
        return;
    }
    f.counters.accepted++;
    f.workers.insert(pid);
    auto r = std::make_shared<worker_report>(f.ioc, fds[0]);
    f.reports[pid] = r;
    read_report(f, pid, r);
    beast::error_code ignored;
    s->stream.socket().close(ignored);
}

void give_info(front &f, std::string info)
{
    f.info = std::move(info);
    for (const auto &w : f.info_waiting)
        answer(w, w->parser.get(), http::status::ok, "application/json", f.info);
    f.info_waiting.clear();
}

// The languages take the library's table most of a second to list: with
// sessions on this loop they are listed on the audio pool, as their
// streams are made, and the loop goes on meanwhile.
void answer_info(front &f, std::shared_ptr<http_session> s)
{
    if (!f.info.empty()) {
        answer(s, s->parser.get(), http::status::ok, "application/json", f.info);
        return;
    }
    f.info_waiting.push_back(s);
    if (f.info_waiting.size() > 1)
        return;
    if (!f.audio) {
        give_info(f, server_info_json(f.cfg, f.model));
        return;
    }
    net::post(*f.audio, [&f]() {
        std::string info = server_info_json(f.cfg, f.model);
        net::post(f.ioc, [&f, info = std::move(info)]() mutable { give_info(f, std::move(info)); });
    });
}

void route_request(front &f, std::shared_ptr<http_session> s)
{
    const http::request<http::string_body> &req = s->parser.get();
    request_facts facts = facts_of(*s);
    std::string line, reason = refusal(f, &line);
    bool stream_asked = facts.websocket_upgrade;
    // INFO_PATH is answered by the Host, Origin and method rules of
    // HEALTH_PATH, the other description of the server.
    if (path_of_request(facts) == INFO_PATH && !stream_asked) {
        request_facts as_health = facts;
        as_health.target.replace(as_health.target.find(INFO_PATH), strlen(INFO_PATH), HEALTH_PATH);
        if (decide_route(as_health, f.cfg.origins, f.cfg.hosts, false) == route::health) {
            answer_info(f, s);
            return;
        }
        facts = as_health;
    }
    switch (decide_route(facts, f.cfg.origins, f.cfg.hosts, !reason.empty())) {
    case route::file: {
        const page_file *pf = page_file_for(path_of_request(facts));
        auto it = f.files.find(pf->path);
        if (it == f.files.end())
            answer_text(s, req, http::status::not_found, "not found");
        else
            answer(s, req, http::status::ok, pf->content_type, it->second);
        break;
    }
    case route::health: answer_health(f, s, req); break;
    case route::metrics: answer_metrics(f, s, req); break;
    case route::stream:
        if (f.cfg.isolation == isolation_mode::process)
            start_worker(f, s);
        else
            start_session(f, s);
        break;
    case route::busy: answer_busy(f, s, req, reason, line); break;
    case route::bad_request: answer_text(s, req, http::status::bad_request, "bad request"); break;
    case route::misdirected:
        if (stream_asked)
            f.counters.refused["host"]++;
        answer_text(s, req, http::status::misdirected_request, "host not served here");
        break;
    case route::forbidden:
        if (stream_asked)
            f.counters.refused["origin"]++;
        answer_text(s, req, http::status::forbidden, "origin not allowed");
        break;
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

// Whether text can still begin a request line: after any empty lines, a
// method of token characters. A TLS handshake or other binary noise shows at
// its first byte, and gets its 400 without waiting for a header end that
// never comes.
bool may_be_request(const std::string &text)
{
    size_t i = text.find_first_not_of("\r\n");
    if (i == std::string::npos)
        return true;
    for (size_t n = 0; i < text.size() && text[i] != ' '; i++, n++) {
        unsigned char c = (unsigned char)text[i];
        if (n >= 32 || !(isalnum(c) || strchr("!#$%&'*+-.^_`|~", c)))
            return false;
    }
    return true;
}

// Where the header ends in text (just past its blank line), searching from
// from; npos while it has not come. A bare LF line end counts too, so that
// such a request gets its 400 from the parser instead of a wait.
size_t header_end(const std::string &text, size_t from)
{
    size_t at = from > 3 ? from - 3 : 0;
    size_t crlf = text.find("\r\n\r\n", at), lf = text.find("\n\n", at);
    if (crlf == std::string::npos && lf == std::string::npos)
        return std::string::npos;
    return crlf < lf ? crlf + 4 : lf + 2;
}

// A body that is not HTTP, as against one cut short or a broken connection.
bool malformed(const beast::error_code &ec)
{
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

void read_body(std::shared_ptr<http_session> s)
{
    http::async_read(s->stream, s->buffer, s->parser, [s](beast::error_code ec, size_t) {
        if (!s->listed)
            return;  // closed for its time or for a newer connection
        if (ec == http::error::body_limit)
            answer_unread(s, http::status::payload_too_large, "too large");
        else if (malformed(ec))
            answer_unread(s, http::status::bad_request, "bad request");
        else if (!ec)
            route_request(s->f, s);
    });
}

void header_done(std::shared_ptr<http_session> s)
{
    beast::error_code ec;
    s->parser.put(net::buffer(s->header), ec);
    if (ec || !s->parser.is_header_done()) {
        answer_unread(s, http::status::bad_request, "bad request");
        return;
    }
    if (s->parser.is_done()) {
        route_request(s->f, s);
        return;
    }
    // Nothing of an upgrade request may stay unread beyond its header: the
    // worker takes the connection from there, and the frames that follow
    // are its to read.
    if (beast::websocket::is_upgrade(s->parser.get())) {
        answer_unread(s, http::status::bad_request, "an upgrade request has no body");
        return;
    }
    read_body(s);
}

void wait_for_header(std::shared_ptr<http_session> s);

// Takes what has come of the header from the socket, and no byte past it:
// frames a client sends right behind its upgrade request, in the same
// write even, stay in the socket for the worker that inherits it. Peeking
// first, then consuming only the header's bytes, is what keeps them there.
void take_header(std::shared_ptr<http_session> s)
{
    int fd = s->stream.socket().native_handle();
    char peeked[HEADER_MAX + 1];
    size_t room = HEADER_MAX + 1 - s->header.size();
    ssize_t n = recv(fd, peeked, room, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            wait_for_header(s);
        return;
    }
    if (n == 0) {
        // the client stopped sending: a part of a request is a bad one
        if (!s->header.empty())
            answer_unread(s, http::status::bad_request, "incomplete request");
        return;
    }
    size_t had = s->header.size();
    s->header.append(peeked, (size_t)n);
    size_t end = header_end(s->header, had);
    size_t take = end == std::string::npos ? (size_t)n : end - had;
    s->header.resize(had + take);
    if (recv(fd, peeked, take, MSG_DONTWAIT) != (ssize_t)take)
        return;  // what was just there is gone: the connection broke
    if (!may_be_request(s->header))
        answer_unread(s, http::status::bad_request, "bad request");
    else if (end != std::string::npos)
        header_done(s);
    else if (s->header.size() > HEADER_MAX)
        answer_unread(s, http::status::request_header_fields_too_large, "too large");
    else
        wait_for_header(s);
}

void wait_for_header(std::shared_ptr<http_session> s)
{
    s->stream.socket().async_wait(tcp::socket::wait_read, [s](beast::error_code ec) {
        if (!ec)
            take_header(s);
    });
}

void read_request(front &f, tcp::socket sock)
{
    auto s = std::make_shared<http_session>(f, std::move(sock));
    s->parser.header_limit(HEADER_MAX);
    s->parser.body_limit(BODY_MAX);
    std::weak_ptr<http_session> weak = s;
    s->deadline.expires_after(REQUEST_WITHIN);
    s->deadline.async_wait([weak](beast::error_code ec) {
        auto s = weak.lock();
        if (!ec && s && !s->answered)
            s->drop();
    });
    wait_for_header(s);
}

// A new connection, counted against --max-connections. At the limit the
// oldest one gives way, so that a crowd of idle connections cannot keep the
// page or a stream from a new client.
void take_connection(front &f, tcp::socket sock)
{
    if ((int)f.open.size() >= f.cfg.max_connections) {
        f.crowd_log.say(std::to_string(f.open.size()) +
                        " connections are open without a stream (--max-connections): the oldest "
                        "ones are closed");
        drop_oldest(f);
    }
    read_request(f, std::move(sock));
}

void accept_next(front &f)
{
    f.acceptor.async_accept([&f](beast::error_code ec, tcp::socket sock) {
        if (ec == net::error::operation_aborted)
            return;
        if (!ec) {
            take_connection(f, std::move(sock));
            accept_next(f);
            return;
        }
        f.accept_log.say("accept: " + ec.message());
        if (out_of_descriptors(ec) && (drop_oldest(f) || refuse_one(f))) {
            accept_next(f);
            return;
        }
        // Nothing could be freed: the pending connection stays in the
        // backlog, so retrying at once would spin; wait for connections to
        // close.
        f.pause.expires_after(std::chrono::milliseconds(100));
        f.pause.async_wait([&f](beast::error_code) { accept_next(f); });
    });
}

void finish_if_done(front &f)
{
    if (f.stopping && streams_open(f) == 0 && f.reports.empty())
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
        // The listener stays open while the streams drain: /healthz
        // answers 503 and new streams are refused, so a balancer in front
        // moves on at once.
        f.stopping = true;
        for (pid_t pid : f.workers)
            kill(pid, SIGTERM);
        auto open = f.sessions;
        for (auto &[p, ses] : open)
            session_close(ses, 1001, "server shutting down");
        f.grace.expires_after(SHUTDOWN_GRACE);
        f.grace.async_wait([&f](beast::error_code ec) {
            if (ec)
                return;
            for (pid_t pid : f.workers)
                kill(pid, SIGKILL);
            if (f.cfg.isolation == isolation_mode::thread)
                f.ioc.stop();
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

int run_front(const serve_config &cfg, tarnovox_model *model)
{
    front f(cfg, model);
    if (cfg.isolation == isolation_mode::thread) {
        f.pool = std::make_unique<net::thread_pool>(cfg.stop_threads);
        f.audio = std::make_unique<net::thread_pool>(cfg.audio_threads);
        f.place.reset(new session_place{f.ioc, *f.pool, *f.audio, cfg, model, false,
                                        [&f](session *ses, const stream_figures &figures) {
                                            f.sessions.erase(ses);
                                            stream_ended(f, figures.close_code, figures);
                                        }});
    }
    if (!listen_on(f))
        return 1;
    load_page(f);
    f.reserve = open("/dev/null", O_RDONLY | O_CLOEXEC);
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
    // The server is ending: a second SIGTERM must not kill it while the
    // last stops finish and the model is released. The signal set is
    // cleared first, since its removal would put back the default action.
    beast::error_code ignored;
    f.ends.clear(ignored);
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    if (f.audio)
        f.audio->join();
    if (f.pool)
        f.pool->join();
    f.torn_down = true;
    return 0;
}
