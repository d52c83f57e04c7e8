// HTTP routing rules. The page's files are a fixed table: no part of a
// request path ever reaches the file system.
#include "http_rules.h"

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

// "http://host:port" -> "host:port"; empty when it is not an http(s) origin.
std::string origin_authority(const std::string &origin)
{
    static const char *const schemes[] = {"http://", "https://"};
    for (const char *s : schemes) {
        size_t n = strlen(s);
        if (origin.size() > n && !strncasecmp(origin.c_str(), s, n)) {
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

}  // namespace

bool parse_origin_list(const std::string &text, origin_policy *out, std::string *bad)
{
    size_t at = 0;
    for (;;) {
        size_t comma = text.find(',', at);
        std::string item = trimmed(text.substr(at, comma == std::string::npos ? std::string::npos
                                                                              : comma - at));
        if (!item.empty()) {
            if (item != "*" && origin_authority(item).empty()) {
                *bad = item;
                return false;
            }
            out->allowed.push_back(item);
        }
        if (comma == std::string::npos)
            return true;
        at = comma + 1;
    }
}

bool origin_allowed(const request_facts &req, const origin_policy &policy)
{
    if (!req.has_origin)
        return true;
    std::string authority = origin_authority(req.origin);
    if (!authority.empty() && same_text(authority, req.host))
        return true;
    for (const std::string &a : policy.allowed)
        if (a == "*" || same_text(a, req.origin))
            return true;
    return false;
}

const page_file *page_file_for(const std::string &target)
{
    std::string path = path_of(target);
    for (int i = 0; i < PAGE_FILE_COUNT; i++)
        if (path == PAGE_FILES[i].path)
            return &PAGE_FILES[i];
    return nullptr;
}

route decide_route(const request_facts &req, const origin_policy &policy, bool all_streams_busy)
{
    std::string path = path_of(req.target);
    bool known = path == STREAM_PATH || page_file_for(path);
    if (!known)
        return route::not_found;
    if (!origin_allowed(req, policy))
        return route::forbidden;
    if (req.method != "GET" && req.method != "HEAD")
        return route::method_not_allowed;
    if (path != STREAM_PATH)
        return route::file;
    if (!req.websocket_upgrade)
        return route::upgrade_required;
    return all_streams_busy ? route::busy : route::stream;
}
