/* The error out-struct's text, and the text of each error code. */
#include "error.h"

#include "text.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

/* The text is documented as one line of UTF-8, whatever the input it
 * quotes (a path, a setting's value) holds: ill-formed bytes become
 * U+FFFD, control characters spaces, and the cut to the buffer falls
 * between characters. */
void fill_error(struct tarnovox_error *err, int32_t code, const char *fmt, ...)
{
    if (!err)
        return;
    err->code = code;
    char raw[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(raw, sizeof raw, fmt, ap);
    va_end(ap);
    char fixed[3 * sizeof raw + 1];
    utf8_repair(raw, fixed);
    for (char *c = fixed; *c; c++)
        if ((unsigned char)*c < 0x20 || *c == 0x7f)
            *c = ' ';
    size_t n = utf8_quote_len(fixed, sizeof err->text - 1);
    memcpy(err->text, fixed, n);
    err->text[n] = '\0';
}

extern "C" TARNOVOX_API const char *tarnovox_error_string(int32_t code)
{
    switch (code) {
    case TARNOVOX_OK: return "no error";
    case TARNOVOX_E_ARGUMENT: return "invalid argument";
    case TARNOVOX_E_MODEL: return "model missing or not a model";
    case TARNOVOX_E_LANGUAGE: return "language not known to the model";
    case TARNOVOX_E_VAD: return "no usable Silero model";
    case TARNOVOX_E_MEMORY: return "out of memory";
    case TARNOVOX_E_THREAD: return "thread creation failed";
    case TARNOVOX_E_STOPPED: return "stream stopped";
    }
    return "unknown error code";
}
