/* tarnovox-models: lists, fetches, locates and verifies the models the
 * library loads by name. This file reads the command line and hands the
 * command to its file; exit status 0 is success, 1 a failure, 2 a command
 * line that cannot be followed. */
#include "catalog.h"
#include "convert.h"
#include "get.h"
#include "list.h"
#include "quantize.h"
#include "report.h"
#include "transfer.h"
#include "verify.h"

#include "tarnovox.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef TARNOVOX_MODELS_VERSION
#define TARNOVOX_MODELS_VERSION "0"
#endif

#define EXIT_USAGE 2

static const char usage_text[] =
    "usage: tarnovox-models [--dir DIR] COMMAND [NAME...]\n"
    "\n"
    "  list               every known model: its size, and where it is installed\n"
    "  get NAME...        download (and build) models into the model folder; a whisper\n"
    "                     model brings the Silero VAD model (silero-v6.2.0) with it\n"
    "  path NAME          the file the library loads for NAME\n"
    "  verify [NAME...]   check installed models' sha256 (all known ones without NAME)\n"
    "  convert CHECKPOINT FILE [q8_0|q5_1]\n"
    "                     build a whisper model file from a checkpoint folder in the\n"
    "                     hub's layout (config.json, vocab.json, model.safetensors)\n"
    "\n"
    "  --dir DIR          the folder get puts models in and list and verify look in,\n"
    "                     instead of the model folders (get's default: the first of\n"
    "                     them, $TARNOVOX_MODEL_DIR or else the user's folder; without\n"
    "                     --dir, a model in any of them counts as installed)\n"
    "  --no-vad           get: not the Silero VAD model with a whisper model\n"
    "  -h, --help         this text\n"
    "  --version          the program's version\n"
    "\n"
    "Names are matched in any case. Models come from the Hugging Face hub ($HF_ENDPOINT,\n"
    "default https://huggingface.co); a whisper model is converted from its checkpoint\n"
    "and quantised by this program. Exit status: 0 done, 1 failed, 2 bad command line.\n";

static int usage_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

static int usage_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fputs("tarnovox-models: ", stderr);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputs("\nusage: tarnovox-models [--dir DIR] COMMAND [NAME...] (--help for more)\n", stderr);
    return EXIT_USAGE;
}

static int known_names(char **names, int n, const struct model **out)
{
    for (int i = 0; i < n; i++) {
        out[i] = catalog_find(names[i]);
        if (out[i])
            continue;
        const struct model *near[3];
        size_t k = catalog_suggest(names[i], near, 3);
        char hint[256] = "";
        for (size_t j = 0; j < k; j++)
            snprintf(hint + strlen(hint), sizeof hint - strlen(hint), "%s%s",
                     j == 0 ? "; did you mean " : j + 1 == k ? " or " : ", ", near[j]->name);
        return usage_error("unknown model '%s'%s%s (tarnovox-models list names them)", names[i],
                           hint, k ? "?" : "");
    }
    return 0;
}

/* convert CHECKPOINT FILE [TYPE]: the file is written under a temporary
 * name beside FILE and renamed when whole. */
static int convert(char **args, int n)
{
    if (n < 2 || n > 3)
        return usage_error("convert takes a checkpoint folder, a file and an optional "
                           "q8_0 or q5_1");
    if (n == 3 && !quantize_known(args[2]))
        return usage_error("convert quantises to q8_0 or q5_1, not '%s'", args[2]);
    char tmp[4096], f16[4096], err[8192];
    if ((size_t)snprintf(tmp, sizeof tmp, "%s.tmp", args[1]) >= sizeof tmp ||
        (size_t)snprintf(f16, sizeof f16, "%s.f16.tmp", args[1]) >= sizeof f16) {
        report_error(NULL, "path too long: %s", args[1]);
        return 1;
    }
    int rc = convert_checkpoint(args[0], n == 3 ? f16 : tmp, err, sizeof err);
    if (rc == 0 && n == 3) {
        rc = quantize_model(f16, tmp, args[2], err, sizeof err);
        unlink(f16);
    }
    if (rc == 0 && rename(tmp, args[1]) != 0) {
        snprintf(err, sizeof err, "cannot rename %s: %s", tmp, strerror(errno));
        unlink(tmp);
        rc = -1;
    }
    if (rc != 0) {
        report_error(NULL, "%s", err);
        return 1;
    }
    return 0;
}

/* The Silero model that a get of a whisper model brings along, or null. */
static const struct model *vad_for(const struct model *const *models, int n)
{
    const struct model *vad = catalog_find("silero-v6.2.0");
    int whisper = 0;
    for (int i = 0; i < n; i++) {
        if (models[i] == vad)
            return NULL;
        whisper |= models[i]->checkpoint != NULL;
    }
    return whisper ? vad : NULL;
}

static int run(const char *command, const char *dir, int no_vad, char **names, int n)
{
    if (!strcmp(command, "convert")) {
        if (dir)
            return usage_error("convert takes no --dir");
        return convert(names, n);
    }
    if (!strcmp(command, "list")) {
        if (n > 0)
            return usage_error("list takes no names (got '%s')", names[0]);
        return list_models(dir);
    }
    if (!strcmp(command, "path")) {
        if (n != 1)
            return usage_error("path takes one name");
        if (dir)
            return usage_error("path takes no --dir: it asks the library, which looks in "
                               "$TARNOVOX_MODEL_DIR first");
        return list_path(names[0]);
    }
    int get = !strcmp(command, "get");
    if (!get && strcmp(command, "verify") != 0)
        return usage_error("unknown command '%s'", command);
    if (get && n == 0)
        return usage_error("get needs the names of the models to fetch");
    const struct model **models = calloc((size_t)(n > 0 ? n : 1), sizeof *models);
    if (!models) {
        report_error(NULL, "out of memory");
        return 1;
    }
    int rc = known_names(names, n, models);
    if (rc == 0 && get) {
        if (transfer_init() != 0) {
            report_error(NULL, "libcurl does not start");
            rc = 1;
        } else {
            rc = get_models(dir, models, n, no_vad ? NULL : vad_for(models, n));
            transfer_cleanup();
        }
    } else if (rc == 0) {
        rc = verify_models(dir, models, n);
    }
    free(models);
    return rc;
}

int main(int argc, char **argv)
{
    const char *dir = NULL, *command = NULL;
    char **names = calloc((size_t)argc, sizeof *names);
    int n = 0, options = 1, no_vad = 0;
    if (!names)
        return 1;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (options && !strcmp(a, "--")) {
            options = 0;
        } else if (options && (!strcmp(a, "-h") || !strcmp(a, "--help"))) {
            fputs(usage_text, stdout);
            free(names);
            return 0;
        } else if (options && !strcmp(a, "--version")) {
            printf("tarnovox-models %s (library %s)\n", TARNOVOX_MODELS_VERSION,
                   tarnovox_version());
            free(names);
            return 0;
        } else if (options && !strcmp(a, "--dir")) {
            if (i + 1 >= argc) {
                free(names);
                return usage_error("--dir needs a folder");
            }
            dir = argv[++i];
        } else if (options && !strncmp(a, "--dir=", 6)) {
            dir = a + 6;
        } else if (options && !strcmp(a, "--no-vad")) {
            no_vad = 1;
        } else if (options && a[0] == '-' && a[1]) {
            free(names);
            return usage_error("unknown option '%s'", a);
        } else if (!command) {
            command = a;
        } else {
            names[n++] = argv[i];
        }
    }
    int rc;
    if (!command)
        rc = usage_error("no command (list, get, path, verify or convert)");
    else if (dir && !dir[0])
        rc = usage_error("--dir needs a folder");
    else
        rc = run(command, dir, no_vad, names, n);
    free(names);
    return rc;
}
