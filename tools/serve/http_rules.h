// What the server answers to an HTTP request, decided from the request's
// method, path and headers and the address it came to, before any worker
// exists.
#ifndef TARNOVOX_SERVE_HTTP_RULES_H
#define TARNOVOX_SERVE_HTTP_RULES_H

#include <string>
#include <vector>

#define STREAM_PATH "/v1/stream"
#define HEALTH_PATH "/healthz"
#define METRICS_PATH "/metrics"

enum class route {
    file,               // one of the page's files
    health,             // HEALTH_PATH: the server's state as JSON
    metrics,            // METRICS_PATH: the Prometheus text
    stream,             // a WebSocket upgrade to STREAM_PATH: a worker takes it
    busy,               // 503: every stream is taken
    bad_request,        // 400: no Host where HTTP/1.1 needs one, one that is no host, or
                        // a Host or Origin given twice
    misdirected,        // 421: a Host the server does not answer for
    forbidden,          // 403: the Origin is not allowed
    not_found,          // 404
    method_not_allowed, // 405
    upgrade_required    // 426: STREAM_PATH without a WebSocket upgrade
};

struct request_facts {
    std::string method;
    // As sent: "/path?query", or the absolute form "http://host:port/path"
    // (whose authority then stands in for the Host header).
    std::string target;
    bool has_origin = false;
    std::string origin;
    bool has_host = false;
    std::string host;           // the Host header
    // Host or Origin came more than once: which one counts is a guess a
    // proxy in front may make otherwise than this server, so neither is.
    bool repeated_host_or_origin = false;
    unsigned version = 11;      // 10 for HTTP/1.0, 11 for HTTP/1.1
    bool websocket_upgrade = false;
    std::string local_address;  // where the connection arrived: "127.0.0.1", "::1"
    bool local_loopback = false;
};

// The origins --allow-origin lists ("*" allows any). A request without an
// Origin header (not a browser) and one from the server's own page (the
// Origin is http:// and the Host header) are always allowed.
struct origin_policy {
    std::vector<std::string> allowed;
};

// The Host names the server answers for. A page whose name an attacker
// controls can be made to resolve to this server (DNS rebinding); its
// requests then carry the attacker's name as Host and as Origin alike, so
// only a check of the Host itself keeps them out. Always answered: the
// address the connection came to, the name --host gave, and localhost,
// 127.0.0.1 and [::1] on a loopback connection.
struct host_policy {
    std::vector<std::string> allowed;  // --allow-host, in lower case; "*" any
    std::string listen_name;           // --host, in lower case
};

// Splits a comma-separated list, without blanks; returns false on an entry
// that is neither "*" nor an http(s)://host[:port] origin.
bool parse_origin_list(const std::string &text, origin_policy *out, std::string *bad);

// Splits a comma-separated list of host names or addresses (no port; an
// IPv6 address in brackets) or "*"; returns false on any other entry.
bool parse_host_list(const std::string &text, host_policy *out, std::string *bad);

// The page file a path names ("/" is the page itself), or null.
struct page_file {
    const char *path;
    const char *name;
    const char *content_type;
};
const page_file *page_file_for(const std::string &target);
extern const page_file PAGE_FILES[];
extern const int PAGE_FILE_COUNT;

// The path a request names, from its origin or absolute form; empty when
// its target is neither.
std::string path_of_request(const request_facts &req);

route decide_route(const request_facts &req, const origin_policy &origins,
                   const host_policy &hosts, bool all_streams_busy);

#endif
