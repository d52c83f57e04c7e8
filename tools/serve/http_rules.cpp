// HTTP routing rules. The page's files are a fixed table: no part of a
// request path ever reaches the file system.
#include "http_rules.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <strings.h>

const page_file PAGE_FILES[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/app.js", "app.js", "text/javascript; charset=utf-8"},
    {"/capture-worklet.js", "capture-worklet.js", "text/javascript; charset=utf-8"},
};
const int PAGE_FILE_COUNT = sizeof PAGE_FILES / sizeof PAGE_FILES[0];

namespace {

std::string path_of(const std::string &target)
{
    size_t q = target.find('?');
    return q == std::string::npos ? target : target.substr(0, q);
}

bool same_text(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && !strncasecmp(a.c_str(), b.c_str(), a.size());
}

bool starts_with_text(const std::string &s, const char *prefix)
{
    return !strncasecmp(s.c_str(), prefix, strlen(prefix));
}

std::string lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return s;
}

// "http://host:port" -> "host:port"; empty when it is not an http(s) origin.
std::string origin_authority(const std::string &origin)
{
    static const char *const schemes[] = {"http://", "https://"};
    for (const char *s : schemes) {
        size_t n = strlen(s);
        if (origin.size() > n && starts_with_text(origin, s)) {
            std::string rest = origin.substr(n);
            if (rest.find_first_of("/?# ") != std::string::npos)
                return "";
            return rest;
        }
    }
    return "";
}

std::string trimmed(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// Calls take on every non-blank entry of a comma-separated list; stops at
// the first it refuses, naming it in *bad.
template <class Take>
bool each_entry(const std::string &text, std::string *bad, Take take)
{
    size_t at = 0;
    for (;;) {
        size_t comma = text.find(',', at);
        std::string item = trimmed(text.substr(at, comma == std::string::npos ? std::string::npos
                                                                              : comma - at));
        if (!item.empty() && !take(item)) {
            *bad = item;
            return false;
        }
        if (comma == std::string::npos)
            return true;
        at = comma + 1;
    }
}

bool name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '-' || c == '_' || c == '~';
}

// The host of an authority ("name", "name:port", "[v6]:port"), in lower
// case and with an IPv6 address kept in brackets; empty when the text is no
// authority. The port is not compared: behind a proxy the Host carries the
// proxy's port, and a rebinding attack is in the name, not the port.
std::string host_name_of(const std::string &authority)
{
    std::string name, port;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos || close < 3)
            return "";
        name = authority.substr(0, close + 1);
        for (size_t i = 1; i < close; i++)
            if (!isxdigit((unsigned char)name[i]) && name[i] != ':' && name[i] != '.')
                return "";
        std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return "";
            port = rest.substr(1);
        }
    } else {
        size_t colon = authority.find(':');
        name = authority.substr(0, colon);
        if (colon != std::string::npos)
            port = authority.substr(colon + 1);
        if (name.empty())
            return "";
        for (char c : name)
            if (!name_char(c))
                return "";
    }
    for (char c : port)
        if (c < '0' || c > '9')
            return "";
    return lower(name);
}

// An address in text (an IPv6 one with or without brackets) as 16 bytes,
// IPv4 as v4-mapped IPv6 so that both spellings of one address compare
// equal.
bool address_bytes(std::string text, unsigned char out[16])
{
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    unsigned char v4[4];
    if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
        memset(out, 0, 10);
        out[10] = out[11] = 0xff;
        memcpy(out + 12, v4, 4);
        return true;
    }
    return inet_pton(AF_INET6, text.c_str(), out) == 1;
}

bool same_address(const std::string &a, const std::string &b)
{
    unsigned char x[16], y[16];
    return address_bytes(a, x) && address_bytes(b, y) && !memcmp(x, y, 16);
}

bool host_allowed(const std::string &name, const request_facts &req, const host_policy &policy)
{
    for (const std::string &a : policy.allowed)
        if (a == "*" || a == name)
            return true;
    if (!policy.listen_name.empty() && name == policy.listen_name)
        return true;
    if (same_address(name, req.local_address))
        return true;
    return req.local_loopback &&
           (name == "localhost" || same_address(name, "127.0.0.1") || same_address(name, "::1"));
}

// The request as the rules see it: the path, and the authority it was
// sent to (the absolute form's, else the Host header's).
struct addressed {
    bool ok = false;
    std::string path;
    std::string authority;  // empty: none was sent (HTTP/1.0)
};

addressed address_of(const request_facts &req)
{
    addressed a;
    if (!req.target.empty() && req.target[0] == '/') {
        a.path = path_of(req.target);
        a.authority = req.host;
        // HTTP/1.0 may leave Host out; an empty one names no host either
        a.ok = req.has_host ? !req.host.empty() : req.version < 11;
        return a;
    }
    // HTTP/1.1 has a server take the absolute form, and it names the host
    // in place of the Host header; this server speaks plain http only.
    static const char scheme[] = "http://";
    if (!starts_with_text(req.target, scheme))
        return a;
    std::string rest = req.target.substr(strlen(scheme));
    size_t end = rest.find_first_of("/?#");
    a.authority = rest.substr(0, end);
    std::string path = end == std::string::npos ? "" : rest.substr(end);
    if (path.empty() || path[0] != '/')
        path = "/" + path;
    a.path = path_of(path);
    a.ok = !a.authority.empty();
    return a;
}

bool origin_allowed(const request_facts &req, const std::string &authority,
                    const origin_policy &policy)
{
    if (!req.has_origin)
        return true;
    // The server's own page: served over plain http, so an https:// Origin
    // with the same host and port is some other page.
    if (!authority.empty() && same_text(req.origin, "http://" + authority))
        return true;
    for (const std::string &a : policy.allowed)
        if (a == "*" || same_text(a, req.origin))
            return true;
    return false;
}

}  // namespace

bool parse_origin_list(const std::string &text, origin_policy *out, std::string *bad)
{
    return each_entry(text, bad, [out](const std::string &item) {
        if (item != "*" && origin_authority(item).empty())
            return false;
        out->allowed.push_back(item);
        return true;
    });
}

bool parse_host_list(const std::string &text, host_policy *out, std::string *bad)
{
    return each_entry(text, bad, [out](const std::string &item) {
        if (item == "*") {
            out->allowed.push_back(item);
            return true;
        }
        // a bare IPv6 address is taken as if in brackets; a port is refused
        std::string given = item.find(':') != std::string::npos && item[0] != '[' &&
                                    item.find('.') == std::string::npos
                                ? "[" + item + "]"
                                : item;
        std::string name = host_name_of(given);
        if (name.empty() || name != lower(given))
            return false;
        out->allowed.push_back(name);
        return true;
    });
}

const page_file *page_file_for(const std::string &target)
{
    std::string path = path_of(target);
    for (int i = 0; i < PAGE_FILE_COUNT; i++)
        if (path == PAGE_FILES[i].path)
            return &PAGE_FILES[i];
    return nullptr;
}

std::string path_of_request(const request_facts &req)
{
    return address_of(req).path;
}

route decide_route(const request_facts &req, const origin_policy &origins,
                   const host_policy &hosts, bool all_streams_busy)
{
    addressed a = address_of(req);
    if (!a.ok || req.repeated_host_or_origin)
        return route::bad_request;
    if (!a.authority.empty()) {
        std::string name = host_name_of(a.authority);
        if (name.empty())
            return route::bad_request;
        if (!host_allowed(name, req, hosts))
            return route::misdirected;
    }
    bool operations = a.path == HEALTH_PATH || a.path == METRICS_PATH;
    bool known = a.path == STREAM_PATH || operations || page_file_for(a.path);
    if (!known)
        return route::not_found;
    if (!origin_allowed(req, a.authority, origins))
        return route::forbidden;
    if (req.method != "GET" && req.method != "HEAD")
        return route::method_not_allowed;
    if (a.path == HEALTH_PATH)
        return route::health;
    if (a.path == METRICS_PATH)
        return route::metrics;
    if (a.path != STREAM_PATH)
        return route::file;
    if (!req.websocket_upgrade)
        return route::upgrade_required;
    return all_streams_busy ? route::busy : route::stream;
}
