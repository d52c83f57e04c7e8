/* Getting models. A direct model is one download. A whisper model is
 * built: its checkpoint's three files are downloaded into the work folder
 * and checked, the converter writes the 16-bit model from them, and
 * whisper-quantize makes a quantised one from that. Every step's output is
 * checked against the table before the next step uses it, and only the
 * checked final file is renamed to the model's name.
 *
 * The models of one checkpoint share its work folder, so that "get base
 * base-q8_0" downloads the checkpoint once; a quantised model is made from
 * the installed 16-bit one when that is there. */
#include "get.h"

#include "check.h"
#include "folders.h"
#include "helpers.h"
#include "report.h"
#include "transfer.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define DEFAULT_ENDPOINT "https://huggingface.co"
#define TEXT 2048

struct tools {
    char converter[PATH_MAX];
    char quantizer[PATH_MAX];
};

static void hub_url(const char *repo, const char *revision, const char *file, char *url,
                    size_t cap)
{
    const char *endpoint = getenv("HF_ENDPOINT");
    if (!endpoint || !endpoint[0])
        endpoint = DEFAULT_ENDPOINT;
    size_t len = strlen(endpoint);
    while (len > 0 && endpoint[len - 1] == '/')
        len--;
    snprintf(url, cap, "%.*s/%s/resolve/%s/%s", (int)len, endpoint, repo, revision, file);
}

/* dir/name into out; -1 (reported) when it does not fit. */
static int join(char *out, size_t cap, const char *dir, const char *name, const char *label)
{
    if ((size_t)snprintf(out, cap, "%s/%s", dir, name) < cap)
        return 0;
    report_error(label, "path too long: %s/%s", dir, name);
    return -1;
}

/* Downloads url into part, checks it and puts it in place as dest. A part
 * with the wrong bytes is deleted, so that the next run starts it again
 * instead of resuming it. */
static int fetch_checked(const char *label, const char *url, const struct source_file *f,
                         const char *part, const char *dest)
{
    char err[TEXT];
    struct transfer t = {url, part, f->size, label, f->name};
    if (transfer_fetch(&t, err, sizeof err) != 0) {
        report_error(label, "%s", err);
        return -1;
    }
    switch (check_file(part, f->size, f->sha256, err, sizeof err)) {
    case CHECK_OK:
        break;
    case CHECK_WRONG:
        unlink(part);
        report_error(label, "%s from %s does not match the table (%s); deleted it", f->name,
                     url, err);
        return -1;
    default:
        report_error(label, "%s: %s", f->name, err[0] ? err : "vanished while checked");
        return -1;
    }
    if (folder_install(part, dest) != 0) {
        report_error(label, "cannot put %s in place as %s: %s", part, dest, strerror(errno));
        return -1;
    }
    return 0;
}

/* The checkpoint's files in the work folder, each checked; those a
 * previous run left there checked are kept. */
static int gather_checkpoint(const struct model *m, const char *work)
{
    const struct checkpoint *c = m->checkpoint;
    for (int i = 0; i < CHECKPOINT_FILES; i++) {
        const struct source_file *f = &c->files[i];
        char dest[PATH_MAX], part[PATH_MAX + 8], url[PATH_MAX + 512], why[TEXT];
        if (join(dest, sizeof dest, work, f->name, m->name) != 0)
            return -1;
        enum check_result have = check_file(dest, f->size, f->sha256, why, sizeof why);
        if (have == CHECK_OK)
            continue;
        if (have == CHECK_WRONG)
            unlink(dest);
        snprintf(part, sizeof part, "%s.part", dest);
        hub_url(c->repo, c->revision, f->name, url, sizeof url);
        if (fetch_checked(m->name, url, f, part, dest) != 0)
            return -1;
    }
    return 0;
}

/* Runs a build step writing out; out is checked against want's entry. */
static int run_step(const struct model *label, char *const argv[], const char *step,
                    const char *out, const struct model *want)
{
    char last[1024], why[TEXT];
    int rc = helper_run(argv, last, sizeof last);
    int run_errno = errno;
    if (rc != 0) {
        unlink(out);
        if (rc < 0)
            report_error(label->name, "cannot run %s: %s", argv[0], strerror(run_errno));
        else
            report_error(label->name, "%s failed (exit %d)%s%s", step, rc, last[0] ? ": " : "",
                         last);
        return -1;
    }
    enum check_result got = check_file(out, want->size, want->sha256, why, sizeof why);
    if (got == CHECK_OK)
        return 0;
    unlink(out);
    if (got == CHECK_WRONG)
        report_error(label->name, "%s made a %s that does not match the table (%s); deleted it",
                     step, want->file, why);
    else
        report_error(label->name, "%s wrote no usable %s: %s", step, want->file,
                     why[0] ? why : "missing");
    return -1;
}

/* A checked 16-bit model of m's checkpoint into f16: the installed one,
 * one a previous step left in the work folder, or one converted now. */
static int sixteen_bit(const struct model *m, const struct tools *tools, const char *dir,
                       const char *work, char *f16, size_t cap)
{
    const struct model *u = catalog_unquantized(m);
    char why[TEXT], tmp[PATH_MAX + 8];
    if (m != u) {
        if (join(f16, cap, dir, u->file, m->name) != 0)
            return -1;
        if (check_file(f16, u->size, u->sha256, why, sizeof why) == CHECK_OK)
            return 0;
    }
    if (join(f16, cap, work, u->file, m->name) != 0)
        return -1;
    if (check_file(f16, u->size, u->sha256, why, sizeof why) == CHECK_OK)
        return 0;
    if (gather_checkpoint(m, work) != 0)
        return -1;
    snprintf(tmp, sizeof tmp, "%s.tmp", f16);
    report_note(m->name, "converting the checkpoint to 16-bit weights");
    char *argv[] = {(char *)helper_python(), (char *)tools->converter, (char *)work, tmp, NULL};
    if (run_step(m, argv, "the converter", tmp, u) != 0)
        return -1;
    if (rename(tmp, f16) != 0) {
        report_error(m->name, "cannot rename %s: %s", tmp, strerror(errno));
        return -1;
    }
    return 0;
}

/* m into dest, by way of the work folder. */
static int fetch_model(const struct model *m, const struct tools *tools, const char *dir,
                       const char *work, const char *dest)
{
    char part[PATH_MAX + 8];
    if (folder_make(work) != 0) {
        report_error(m->name, "cannot create %s: %s", work, strerror(errno));
        return -1;
    }
    if (!m->checkpoint) {
        char url[PATH_MAX + 512];
        struct source_file f = {m->file, m->size, m->sha256};
        if (join(part, sizeof part - 8, work, m->file, m->name) != 0)
            return -1;
        strcat(part, ".part");
        hub_url(m->repo, m->revision, m->file, url, sizeof url);
        return fetch_checked(m->name, url, &f, part, dest);
    }
    char f16[PATH_MAX];
    if (sixteen_bit(m, tools, dir, work, f16, sizeof f16) != 0)
        return -1;
    const char *done = f16;
    if (m->quant) {
        if (join(part, sizeof part - 8, work, m->file, m->name) != 0)
            return -1;
        strcat(part, ".tmp");
        report_note(m->name, "quantising to %s", m->quant);
        char *argv[] = {(char *)tools->quantizer, f16, part, (char *)m->quant, NULL};
        if (run_step(m, argv, "whisper-quantize", part, m) != 0)
            return -1;
        done = part;
    }
    if (folder_install(done, dest) != 0) {
        report_error(m->name, "cannot put %s in place as %s: %s", done, dest, strerror(errno));
        return -1;
    }
    return 0;
}

/* The programs the builds ahead need, before anything is downloaded. */
static int find_tools(const struct model *const *todo, int n, const char *dir,
                      struct tools *tools)
{
    const struct model *converts = NULL, *quantizes = NULL;
    for (int i = 0; i < n; i++) {
        const struct model *m = todo[i];
        if (!m || !m->checkpoint)
            continue;
        if (m->quant && !quantizes)
            quantizes = m;
        /* a quantised model is made from an installed 16-bit one when
         * that is there; its size is a good enough sign here */
        const struct model *u = catalog_unquantized(m);
        char have[PATH_MAX];
        struct stat st;
        int installed = u != m && (size_t)snprintf(have, sizeof have, "%s/%s", dir, u->file) <
                                      sizeof have &&
                        stat(have, &st) == 0 && (int64_t)st.st_size == u->size;
        if (!installed && !converts)
            converts = m;
    }
    if (quantizes && helper_on_path("whisper-quantize", tools->quantizer,
                                    sizeof tools->quantizer) != 0) {
        report_error(quantizes->name, "whisper-quantize is not on PATH; it comes with Debian's "
                     "whisper.cpp-tools package");
        return -1;
    }
    if (!converts)
        return 0;
    if (helper_converter(tools->converter, sizeof tools->converter) != 0) {
        report_error(converts->name, "the converter whisper-hf-to-ggml.py is not installed "
                     "(looked for %s)", tools->converter);
        return -1;
    }
    /* Run without arguments the converter loads its modules and stops at
     * the usage line (2), or says which module is missing (3). */
    char last[1024];
    char *argv[] = {(char *)helper_python(), tools->converter, NULL};
    int rc = helper_run(argv, last, sizeof last);
    if (rc == 2)
        return 0;
    if (rc < 0)
        report_error(converts->name, "cannot run %s (%s): it runs the converter; "
                     "TARNOVOX_PYTHON names another Python", argv[0], strerror(errno));
    else
        report_error(converts->name, "%s", last[0] ? last : "the converter does not start");
    return -1;
}

/* 1 when m is in place with the right bytes; says so. A wrong file there
 * is replaced by the fetch. */
static int already_there(const struct model *m, const char *dest)
{
    char why[TEXT];
    switch (check_file(dest, m->size, m->sha256, why, sizeof why)) {
    case CHECK_OK:
        printf("%s: already installed, sha256 checked: %s\n", m->name, dest);
        fflush(stdout);
        return 1;
    case CHECK_WRONG:
        report_note(m->name, "%s is not the right file (%s); fetching it again", dest, why);
        return 0;
    case CHECK_ERROR:
        report_note(m->name, "%s; fetching it again", why);
        return 0;
    default:
        return 0;
    }
}

int get_models(const char *given, const struct model *const *models, int n)
{
    char dir[PATH_MAX], err[TEXT];
    if (folder_target(given, dir, sizeof dir, err, sizeof err) != 0) {
        report_error(NULL, "%s", err);
        return 1;
    }
    if (folder_make(dir) != 0) {
        report_error(NULL, "cannot create the model folder %s: %s", dir, strerror(errno));
        return 1;
    }
    const struct model **todo = calloc((size_t)n, sizeof *todo);
    if (!todo) {
        report_error(NULL, "out of memory");
        return 1;
    }
    int failed = 0;
    char dest[PATH_MAX];
    for (int i = 0; i < n; i++) {
        int repeated = 0;
        for (int k = 0; k < i; k++)
            repeated |= models[k] == models[i];
        if (repeated)
            continue;
        if (join(dest, sizeof dest, dir, models[i]->file, models[i]->name) != 0)
            failed = 1;
        else if (!already_there(models[i], dest))
            todo[i] = models[i];
    }
    struct tools tools;
    memset(&tools, 0, sizeof tools);
    if (find_tools((const struct model *const *)todo, n, dir, &tools) != 0) {
        free(todo);
        return 1;
    }
    for (int i = 0; i < n; i++) {
        const struct model *m = todo[i];
        if (!m)
            continue;
        char work[PATH_MAX];
        if ((size_t)snprintf(work, sizeof work, "%s/" WORK_FOLDER "/%s", dir,
                             catalog_work_name(m)) >= sizeof work ||
            join(dest, sizeof dest, dir, m->file, m->name) != 0) {
            failed = 1;
            continue;
        }
        if (fetch_model(m, &tools, dir, work, dest) != 0) {
            folder_prune_work(work);
            failed = 1;
            continue;
        }
        printf("%s: installed: %s\n", m->name, dest);
        fflush(stdout);
        /* the work folder stays while a later model still builds from it */
        int shared = 0;
        for (int k = i + 1; k < n; k++)
            shared |= todo[k] && !strcmp(catalog_work_name(todo[k]), catalog_work_name(m));
        if (!shared)
            folder_remove_work(work);
    }
    free(todo);
    return failed;
}
