// The server's event log: one line on standard error an event, of
// key=value pairs (logfmt), which journald keeps as it is and log
// collectors take apart: the start with what the server runs, and each
// stream's opening, end and refusal.
#ifndef TARNOVOX_SERVE_LOG_H
#define TARNOVOX_SERVE_LOG_H

#include <initializer_list>
#include <string>
#include <utility>

using log_field = std::pair<const char *, std::string>;

// A value as it goes after its key: as it is when it is a plain word,
// else in double quotes with " and \ escaped and control characters as
// \n, \t or \xHH.
std::string log_value(const std::string &v);

// Writes "tarnovox-serve: event=EVENT key=value..." in one write, so that
// lines of the server and of its worker processes never interleave.
void log_event(const char *event, std::initializer_list<log_field> fields);

#endif
