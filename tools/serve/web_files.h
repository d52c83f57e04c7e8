// The page's files, read once at start.
#ifndef TARNOVOX_SERVE_WEB_FILES_H
#define TARNOVOX_SERVE_WEB_FILES_H

#include <string>

// The folder the page is served from: PREFIX/share/tarnovox/web for a
// program installed in PREFIX/bin, else the one in the source tree.
std::string web_folder();

// Reads dir/name into out; false when it cannot be read.
bool read_web_file(const std::string &dir, const char *name, std::string *out);

#endif
