// The event log's lines: built whole, then written at once.
#include "serve_log.h"

#include <cstdio>
#include <unistd.h>

std::string log_value(const std::string &v)
{
    bool plain = !v.empty();
    for (unsigned char c : v)
        if (c <= ' ' || c == '"' || c == '\\' || c == '=' || c >= 0x7f)
            plain = false;
    if (plain)
        return v;
    std::string out = "\"";
    for (unsigned char c : v) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < ' ' || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += (char)c;  // UTF-8 passes as it is
        }
    }
    return out + "\"";
}

void log_event(const char *event, std::initializer_list<log_field> fields)
{
    std::string line = std::string("tarnovox-serve: event=") + event;
    for (const log_field &f : fields) {
        line += ' ';
        line += f.first;
        line += '=';
        line += log_value(f.second);
    }
    line += '\n';
    // one write: stderr is unbuffered, and a line below PIPE_BUF goes
    // into a pipe whole
    std::fflush(stderr);
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}
