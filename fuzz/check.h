/* Helpers shared by the fuzz targets: a check that stops the run with a
 * message libFuzzer keeps beside the crash input, and a UTF-8 validator
 * written apart from the library's so the two cannot share a mistake. */
#ifndef TARNOVOX_FUZZ_CHECK_H
#define TARNOVOX_FUZZ_CHECK_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

/* abort() rather than assert(): the checks must hold in NDEBUG builds too. */
#define FUZZ_CHECK(cond)                                                     \
    do {                                                                     \
        if (!(cond)) {                                                       \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__,      \
                         __LINE__, #cond);                                   \
            std::abort();                                                    \
        }                                                                    \
    } while (0)

/* Decodes code points and rejects overlong forms, surrogates and anything
 * past U+10FFFF, instead of the library's table of lead-byte ranges. */
inline bool valid_utf8(const unsigned char *s, size_t n)
{
    size_t i = 0;
    while (i < n) {
        unsigned c = s[i];
        int more;
        uint32_t cp, least;
        if (c < 0x80) { i++; continue; }
        if ((c & 0xE0) == 0xC0) { more = 1; cp = c & 0x1F; least = 0x80; }
        else if ((c & 0xF0) == 0xE0) { more = 2; cp = c & 0x0F; least = 0x800; }
        else if ((c & 0xF8) == 0xF0) { more = 3; cp = c & 0x07; least = 0x10000; }
        else return false;
        if (n - i <= (size_t)more)
            return false;
        for (int k = 1; k <= more; k++) {
            unsigned b = s[i + k];
            if ((b & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += (size_t)more + 1;
    }
    return true;
}

#endif
