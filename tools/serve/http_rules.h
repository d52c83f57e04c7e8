// What the server answers to an HTTP request, decided from the request's
// method, path and headers alone, before any worker exists.
#ifndef TARNOVOX_SERVE_HTTP_RULES_H
#define TARNOVOX_SERVE_HTTP_RULES_H

#include <string>
#include <vector>

#define STREAM_PATH "/v1/stream"

enum class route {
    file,               // one of the page's files
    stream,             // a WebSocket upgrade to STREAM_PATH: a worker takes it
    busy,               // 503: every stream is taken
    forbidden,          // 403: the Origin is not allowed
    not_found,          // 404
    method_not_allowed, // 405
    upgrade_required    // 426: STREAM_PATH without a WebSocket upgrade
};

struct request_facts {
    std::string method;
    std::string target;   // as sent, query included
    bool has_origin = false;
    std::string origin;
    std::string host;     // the Host header
    bool websocket_upgrade = false;
};

// The origins --allow-origin lists ("*" allows any). A request without an
// Origin header (not a browser) and one from the server's own page (the
// Origin's host and port are the Host header) are always allowed.
struct origin_policy {
    std::vector<std::string> allowed;
};

// Splits a comma-separated list, without blanks; returns false on an entry
// that is neither "*" nor an http(s)://host[:port] origin.
bool parse_origin_list(const std::string &text, origin_policy *out, std::string *bad);

bool origin_allowed(const request_facts &req, const origin_policy &policy);

// The page file a path names ("/" is the page itself), or null.
struct page_file {
    const char *path;
    const char *name;
    const char *content_type;
};
const page_file *page_file_for(const std::string &target);
extern const page_file PAGE_FILES[];
extern const int PAGE_FILE_COUNT;

route decide_route(const request_facts &req, const origin_policy &policy, bool all_streams_busy);

#endif
