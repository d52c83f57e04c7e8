/* Getting models. A direct model is one download. A whisper model is
 * built: its checkpoint's three files are downloaded into the work folder
 * and checked, converted to the 16-bit model, and that is quantised for a
 * quantised name. Every step's output is checked against the table before
 * the next step uses it, and only the checked final file is renamed to the
 * model's name.
 *
 * A model's work in its folder is done under an exclusive lock from the
 * first look at the folder to the rename, so that two runs never share a
 * partial file: the second waits and then finds the model in place.
 *
 * The models of one checkpoint share its work folder, so that "get base
 * base-q8_0" downloads the checkpoint once; a quantised model is made from
 * the installed 16-bit one when that is there. */
#include "get.h"

#include "check.h"
#include "convert.h"
#include "folders.h"
#include "lock.h"
#include "quantize.h"
#include "report.h"
#include "transfer.h"

#include "tarnovox.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define DEFAULT_ENDPOINT "https://huggingface.co"
/* a reason may quote a URL, paths and a check's own reason */
#define TEXT 16384
#define WHY 8192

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

/* dir/name into out; -1 with the reason in err when it does not fit. */
static int join(char *out, size_t cap, const char *dir, const char *name, char *err,
                size_t err_cap)
{
    if ((size_t)snprintf(out, cap, "%s/%s", dir, name) < cap)
        return 0;
    snprintf(err, err_cap, "path too long: %s/%s", dir, name);
    return -1;
}

/* Downloads url into part, checks it and puts it in place as dest. A part
 * with the wrong bytes is deleted, so that the next run starts it again
 * instead of resuming it. */
static int fetch_checked(const char *label, const char *url, const struct source_file *f,
                         const char *part, const char *dest, char *err, size_t cap)
{
    char why[WHY];
    struct transfer t = {url, part, f->size, label, f->name};
    if (transfer_fetch(&t, err, cap) != 0)
        return -1;
    switch (check_file(part, f->size, f->sha256, why, sizeof why)) {
    case CHECK_OK:
        break;
    case CHECK_WRONG:
        unlink(part);
        snprintf(err, cap, "%s from %s does not match the table (%s); deleted it", f->name, url,
                 why);
        return -1;
    default:
        snprintf(err, cap, "%s: %s", f->name, why[0] ? why : "vanished while checked");
        return -1;
    }
    if (folder_install(part, dest) != 0) {
        snprintf(err, cap, "cannot put %s in place as %s: %s", part, dest, strerror(errno));
        return -1;
    }
    return 0;
}

/* The checkpoint's files in the work folder, each checked; those a
 * previous run left there checked are kept. */
static int gather_checkpoint(const struct model *m, const char *work, char *err, size_t cap)
{
    const struct checkpoint *c = m->checkpoint;
    for (int i = 0; i < CHECKPOINT_FILES; i++) {
        const struct source_file *f = &c->files[i];
        char dest[PATH_MAX], part[PATH_MAX + 8], url[PATH_MAX + 512], why[WHY];
        if (join(dest, sizeof dest, work, f->name, err, cap) != 0)
            return -1;
        enum check_result have = check_file(dest, f->size, f->sha256, why, sizeof why);
        if (have == CHECK_OK)
            continue;
        if (have == CHECK_WRONG)
            unlink(dest);
        snprintf(part, sizeof part, "%s.part", dest);
        hub_url(c->repo, c->revision, f->name, url, sizeof url);
        if (fetch_checked(m->name, url, f, part, dest, err, cap) != 0)
            return -1;
    }
    return 0;
}

/* out, written by step, against want's entry; deleted when wrong. */
static int check_step(const char *step, const char *out, const struct model *want, char *err,
                      size_t cap)
{
    char why[WHY];
    enum check_result got = check_file(out, want->size, want->sha256, why, sizeof why);
    if (got == CHECK_OK)
        return 0;
    unlink(out);
    if (got == CHECK_WRONG)
        snprintf(err, cap, "%s made a %s that does not match the table (%s); deleted it", step,
                 want->file, why);
    else
        snprintf(err, cap, "%s wrote no usable %s: %s", step, want->file,
                 why[0] ? why : "missing");
    return -1;
}

/* A checked 16-bit model of m's checkpoint into f16: the installed one,
 * one a previous step left in the work folder, or one converted now. */
static int sixteen_bit(const struct model *m, const char *dir, const char *work, char *f16,
                       size_t f16_cap, char *err, size_t cap)
{
    const struct model *u = catalog_unquantized(m);
    char why[WHY], tmp[PATH_MAX + 8];
    if (m != u) {
        if (join(f16, f16_cap, dir, u->file, err, cap) != 0)
            return -1;
        if (check_file(f16, u->size, u->sha256, why, sizeof why) == CHECK_OK)
            return 0;
    }
    if (join(f16, f16_cap, work, u->file, err, cap) != 0)
        return -1;
    if (check_file(f16, u->size, u->sha256, why, sizeof why) == CHECK_OK)
        return 0;
    if (gather_checkpoint(m, work, err, cap) != 0)
        return -1;
    snprintf(tmp, sizeof tmp, "%s.tmp", f16);
    report_note(m->name, "converting the checkpoint to 16-bit weights");
    if (convert_checkpoint(work, tmp, why, sizeof why) != 0) {
        snprintf(err, cap, "the conversion failed: %s", why);
        return -1;
    }
    if (check_step("the conversion", tmp, u, err, cap) != 0)
        return -1;
    if (rename(tmp, f16) != 0) {
        snprintf(err, cap, "cannot rename %s: %s", tmp, strerror(errno));
        return -1;
    }
    return 0;
}

/* m into dest, by way of the work folder. */
static int fetch_model(const struct model *m, const char *dir, const char *work,
                       const char *dest, char *err, size_t cap)
{
    char part[PATH_MAX + 8];
    if (folder_make(work) != 0) {
        snprintf(err, cap, "cannot create %s: %s", work, strerror(errno));
        return -1;
    }
    if (!m->checkpoint) {
        char url[PATH_MAX + 512];
        struct source_file f = {m->file, m->size, m->sha256};
        if (join(part, sizeof part - 8, work, m->file, err, cap) != 0)
            return -1;
        strcat(part, ".part");
        hub_url(m->repo, m->revision, m->file, url, sizeof url);
        return fetch_checked(m->name, url, &f, part, dest, err, cap);
    }
    char f16[PATH_MAX];
    if (sixteen_bit(m, dir, work, f16, sizeof f16, err, cap) != 0)
        return -1;
    const char *done = f16;
    if (m->quant) {
        char why[WHY];
        if (join(part, sizeof part - 8, work, m->file, err, cap) != 0)
            return -1;
        strcat(part, ".tmp");
        report_note(m->name, "quantising to %s", m->quant);
        if (quantize_model(f16, part, m->quant, why, sizeof why) != 0) {
            snprintf(err, cap, "the quantisation failed: %s", why);
            return -1;
        }
        if (check_step("the quantisation", part, m, err, cap) != 0)
            return -1;
        done = part;
    }
    if (folder_install(done, dest) != 0) {
        snprintf(err, cap, "cannot put %s in place as %s: %s", done, dest, strerror(errno));
        return -1;
    }
    return 0;
}

/* 1 when m is in place at dest with the right bytes. A wrong file there
 * is replaced by the fetch. */
static int in_place(const struct model *m, const char *dest)
{
    char why[WHY];
    switch (check_file(dest, m->size, m->sha256, why, sizeof why)) {
    case CHECK_OK:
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

/* m with the right bytes in another of the library's model folders than
 * dir: 1 with its path in where. */
static int in_other_folder(const struct model *m, const char *dir, char *where, size_t cap)
{
    char folder[PATH_MAX], why[WHY];
    struct stat target, st;
    int have_target = stat(dir, &target) == 0;
    for (int32_t i = 0; tarnovox_model_folder(i, folder, sizeof folder) == TARNOVOX_OK; i++) {
        if (stat(folder, &st) != 0 ||
            (have_target && st.st_dev == target.st_dev && st.st_ino == target.st_ino))
            continue;
        if ((size_t)snprintf(where, cap, "%s/%s", folder, m->file) < cap &&
            check_file(where, m->size, m->sha256, why, sizeof why) == CHECK_OK)
            return 1;
    }
    return 0;
}

/* One model into dir under its lock: 0 in place, -1 failed with the
 * reason in err. keep_work: a later model still builds from the work
 * folder. */
static int get_one(const struct model *m, const char *dir, int anywhere, int keep_work,
                   char *err, size_t cap)
{
    char work[PATH_MAX], dest[PATH_MAX], lock_path[PATH_MAX + 8], where[PATH_MAX];
    if ((size_t)snprintf(work, sizeof work, "%s/" WORK_FOLDER "/%s", dir,
                         catalog_work_name(m)) >= sizeof work ||
        join(dest, sizeof dest, dir, m->file, err, cap) != 0) {
        snprintf(err, cap, "path too long: %s", dir);
        return -1;
    }
    snprintf(lock_path, sizeof lock_path, "%s.lock", work);
    struct lock lock;
    if (lock_take(&lock, lock_path, m->name, err, cap) != 0)
        return -1;
    int rc = 0;
    if (in_place(m, dest)) {
        printf("%s: already installed, sha256 checked: %s\n", m->name, dest);
    } else if (anywhere && in_other_folder(m, dir, where, sizeof where)) {
        printf("%s: already installed in another model folder, sha256 checked: %s\n", m->name,
               where);
    } else if (fetch_model(m, dir, work, dest, err, cap) != 0) {
        folder_prune_work(work);
        rc = -1;
    } else {
        printf("%s: installed: %s\n", m->name, dest);
        if (!keep_work)
            folder_remove_work(work);
    }
    fflush(stdout);
    lock_release(&lock);
    /* the folder of the work folders goes when nothing is left in it */
    char parent[PATH_MAX + 16];
    snprintf(parent, sizeof parent, "%s/" WORK_FOLDER, dir);
    rmdir(parent);
    return rc;
}

int get_models(const char *given, const struct model *const *models, int n,
               const struct model *extra)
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
    int failed = 0;
    for (int i = 0; i < n; i++) {
        const struct model *m = models[i];
        int repeated = 0, shared = 0;
        for (int k = 0; k < i; k++)
            repeated |= models[k] == m;
        if (repeated)
            continue;
        for (int k = i + 1; k < n; k++)
            shared |= !strcmp(catalog_work_name(models[k]), catalog_work_name(m));
        if (get_one(m, dir, !given, shared, err, sizeof err) != 0) {
            report_error(m->name, "%s", err);
            failed = 1;
        }
    }
    /* an extra that cannot be had leaves the models asked for in place:
     * a note says what is missing and how to get it */
    if (extra && !failed && get_one(extra, dir, !given, 0, err, sizeof err) != 0)
        report_note(extra->name, "not fetched: %s; without it the VAD gate falls back to "
                    "energy (tarnovox-models get %s fetches it)", err, extra->name);
    return failed;
}
