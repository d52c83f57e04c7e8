/* tarnovox-stream's command line. */
#ifndef TARNOVOX_STREAM_STREAM_OPTIONS_H
#define TARNOVOX_STREAM_STREAM_OPTIONS_H

#include "../common/options.h"

#include <stddef.h>

/* The program's own option ids, above the library options'. */
enum { STREAM_OPTION_ID_FIRST = 512 };

/* Fills o from the command line. On PARSE_ERROR and PARSE_FAILED, err holds
 * one line (without the program prefix); on PARSE_EXIT_OK, --help or
 * --version was printed. */
enum parse_result parse_options(int argc, char **argv, struct options *o,
                                char *err, size_t err_len);

#endif
