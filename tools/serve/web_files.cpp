// Locating and reading the page's files.
#include "web_files.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TARNOVOX_SERVE_BINDIR
#define TARNOVOX_SERVE_BINDIR "bin"
#endif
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

// The prefix a program in PREFIX/bin belongs to, or empty.
std::string own_prefix()
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    std::string path(exe, (size_t)n);
    std::string dir = path.substr(0, path.rfind('/'));
    std::string bindir = TARNOVOX_SERVE_BINDIR;
    if (dir.size() > bindir.size() + 1 &&
        dir.compare(dir.size() - bindir.size(), bindir.size(), bindir) == 0 &&
        dir[dir.size() - bindir.size() - 1] == '/')
        return dir.substr(0, dir.size() - bindir.size() - 1);
    return "";
}

}  // namespace

std::string web_folder()
{
    std::string prefix = own_prefix();
    if (!prefix.empty()) {
        std::string installed = prefix + "/" TARNOVOX_SERVE_DATADIR "/tarnovox/web";
        if (is_dir(installed))
            return installed;
    }
    return TARNOVOX_SERVE_SOURCE_WEB;
}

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
