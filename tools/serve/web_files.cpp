// Locating and reading the page's files.
#include "web_files.h"

extern "C" {
#include "../common/program_prefix.h"
}

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#ifndef TARNOVOX_SERVE_DATADIR
#define TARNOVOX_SERVE_DATADIR "share"
#endif
#ifndef TARNOVOX_SERVE_SOURCE_WEB
#define TARNOVOX_SERVE_SOURCE_WEB "web"
#endif

namespace {

bool is_dir(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string web_folder()
{
    char prefix[4096];
    if (program_prefix(TARNOVOX_STREAM_BINDIR, prefix, sizeof prefix) == 0) {
        std::string installed = std::string(prefix) + "/" TARNOVOX_SERVE_DATADIR "/tarnovox/web";
        if (is_dir(installed))
            return installed;
    }
    return TARNOVOX_SERVE_SOURCE_WEB;
}

// A file that cannot be opened leaves out as it was.
bool read_web_file(const std::string &dir, const char *name, std::string *out)
{
    std::ifstream f(dir + "/" + name, std::ios::binary);
    if (!f)
        return false;
    std::ostringstream s;
    s << f.rdbuf();
    if (!f && !f.eof())
        return false;
    *out = s.str();
    return true;
}
