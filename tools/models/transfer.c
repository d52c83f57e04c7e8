/* Downloads. The partial file is written straight from curl's buffers and
 * never holds more than the expected size, so that its length is always a
 * valid offset to resume from. */
#include "transfer.h"

#include "progress.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TARNOVOX_MODELS_VERSION
#define TARNOVOX_MODELS_VERSION "0"
#endif

/* A connection that cannot be opened in this time fails; one that moves
 * less than LOW_SPEED bytes a second for LOW_SPEED_SECONDS is stalled and
 * fails rather than hanging. No overall limit: a large file on a slow line
 * may take long. */
#define CONNECT_SECONDS 30L
#define LOW_SPEED 1000L
#define LOW_SPEED_SECONDS 60L

struct sink {
    int fd;
    CURL *curl;
    int64_t have;  /* bytes in the partial file */
    int64_t limit; /* the file's full size */
    int write_errno;
    int too_long;
    int html;      /* the answer was a web page */
    int answered;  /* the answer's head was looked at */
    long status;   /* the answer's status */
    curl_off_t length; /* its Content-Length, -1 without one */
    struct progress progress;
};

/* The head of the answer whose body is arriving, looked at once, before
 * its first byte is written. */
static void look_at_answer(struct sink *s)
{
    s->answered = 1;
    s->status = 0;
    s->length = -1;
    const char *type = NULL;
    curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &s->status);
    curl_easy_getinfo(s->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &s->length);
    curl_easy_getinfo(s->curl, CURLINFO_CONTENT_TYPE, &type);
    s->html = type && !strncasecmp(type, "text/html", 9);
}

static size_t on_data(char *data, size_t one, size_t count, void *user)
{
    struct sink *s = user;
    size_t len = one * count;
    if (!s->answered)
        look_at_answer(s);
    /* a login or error page is no model file, whatever its status */
    if (s->html)
        return 0;
    if (s->have + (int64_t)len > s->limit) {
        s->too_long = 1;
        return 0;
    }
    for (size_t done = 0; done < len;) {
        ssize_t n = write(s->fd, data + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            s->write_errno = errno;
            return 0;
        }
        done += (size_t)n;
    }
    s->have += (int64_t)len;
    return len;
}

static int on_progress(void *user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                       curl_off_t ulnow)
{
    (void)dltotal, (void)dlnow, (void)ultotal, (void)ulnow;
    struct sink *s = user;
    progress_update(&s->progress, s->have);
    return 0;
}

int transfer_init(void)
{
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK ? 0 : -1;
}

void transfer_cleanup(void)
{
    curl_global_cleanup();
}

static int restart(struct sink *s)
{
    if (ftruncate(s->fd, 0) != 0 || lseek(s->fd, 0, SEEK_SET) != 0) {
        s->write_errno = errno;
        return -1;
    }
    s->have = 0;
    return 0;
}

static CURLcode perform(CURL *curl, const struct transfer *t, struct sink *s, char *curl_err)
{
    curl_easy_reset(curl);
    curl_err[0] = '\0';
    curl_easy_setopt(curl, CURLOPT_URL, t->url);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curl_err);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, CONNECT_SECONDS);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, LOW_SPEED_SECONDS);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "tarnovox-models/" TARNOVOX_MODELS_VERSION);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, s);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, s);
    curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, (curl_off_t)s->have);
    s->curl = curl;
    s->answered = 0;
    s->html = 0;
    s->status = 0;
    s->length = -1;
    return curl_easy_perform(curl);
}

static void describe(CURLcode rc, CURL *curl, const struct transfer *t, const struct sink *s,
                     const char *curl_err, int kept, char *err, size_t cap)
{
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    const char *why = curl_err[0] ? curl_err : curl_easy_strerror(rc);
    const char *again = kept ? "run again to resume" : "run again";
    if (s->html)
        snprintf(err, cap, "%s: %s answered with a web page (text/html), not the file; check "
                 "HF_ENDPOINT", t->shown, t->url);
    else if (s->write_errno)
        snprintf(err, cap, "%s: cannot write %s: %s", t->shown, t->part,
                 strerror(s->write_errno));
    else if (s->too_long)
        snprintf(err, cap, "%s: the server sent more than the %lld bytes expected from %s",
                 t->shown, (long long)t->size, t->url);
    else if (rc == CURLE_HTTP_RETURNED_ERROR)
        snprintf(err, cap, "%s: HTTP %ld%s from %s", t->shown, status,
                 status == 404   ? " (not found)"
                 : status == 401 || status == 403 ? " (refused)"
                                                  : "",
                 t->url);
    else if (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT ||
             rc == CURLE_COULDNT_RESOLVE_PROXY)
        snprintf(err, cap, "%s: no connection (%s); check the network or HF_ENDPOINT", t->shown,
                 why);
    else if (rc == CURLE_OPERATION_TIMEDOUT)
        snprintf(err, cap, "%s: the connection stalled (%s); %s", t->shown, why, again);
    else if (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING)
        snprintf(err, cap, "%s: the download broke off after %lld of %lld bytes (%s); %s",
                 t->shown, (long long)s->have, (long long)t->size, why, again);
    else
        snprintf(err, cap, "%s: %s (%s)", t->shown, why, t->url);
}

int transfer_fetch(const struct transfer *t, char *err, size_t cap)
{
    struct sink s;
    memset(&s, 0, sizeof s);
    s.limit = t->size;
    s.fd = open(t->part, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    struct stat st;
    if (s.fd < 0 || fstat(s.fd, &st) != 0) {
        snprintf(err, cap, "%s: cannot open %s: %s", t->shown, t->part, strerror(errno));
        if (s.fd >= 0)
            close(s.fd);
        return -1;
    }
    s.have = st.st_size;
    if (s.have > t->size && restart(&s) != 0) {
        snprintf(err, cap, "%s: cannot write %s: %s", t->shown, t->part, strerror(errno));
        close(s.fd);
        return -1;
    }
    if (s.have == t->size) {
        if (close(s.fd) == 0)
            return 0;
        snprintf(err, cap, "%s: cannot write %s: %s", t->shown, t->part, strerror(errno));
        return -1;
    }
    if (lseek(s.fd, s.have, SEEK_SET) < 0) {
        snprintf(err, cap, "%s: cannot write %s: %s", t->shown, t->part, strerror(errno));
        close(s.fd);
        return -1;
    }

    CURL *curl = curl_easy_init();
    if (!curl) {
        snprintf(err, cap, "%s: cannot start a transfer (libcurl)", t->shown);
        close(s.fd);
        return -1;
    }
    char curl_err[CURL_ERROR_SIZE];
    progress_begin(&s.progress, t->label, t->shown, s.have, t->size);
    int64_t before = s.have;
    CURLcode rc = perform(curl, t, &s, curl_err);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    /* A server that ignores the range answers with the whole file, which
     * curl refuses to append: start the file again. One that cannot
     * satisfy it holds a different file than the partial one was cut from. */
    int refused_range = (rc == CURLE_RANGE_ERROR ||
                         (rc == CURLE_HTTP_RETURNED_ERROR && status == 416)) && s.have > 0;
    if (refused_range && restart(&s) == 0) {
        progress_end(&s.progress);
        progress_begin(&s.progress, t->label, t->shown, 0, t->size);
        before = 0;
        rc = perform(curl, t, &s, curl_err);
    }
    progress_end(&s.progress);

    /* All of the file's bytes came: whether they are right is for the
     * checksum to say, whatever the Content-Length promised. */
    int whole = s.have == t->size && !s.write_errno && !s.too_long && !s.html;
    /* The bytes written now are worth resuming from only when they came as
     * a range or as the start of the whole file of the expected size. */
    int trusted = !s.html && !s.too_long &&
                  (s.status == 206 || (s.status == 200 && s.length == t->size));
    int kept = s.have > 0 && (s.have == before || trusted);
    int failed = !whole;
    if (failed && rc != CURLE_OK)
        describe(rc, curl, t, &s, curl_err, kept, err, cap);
    else if (failed && !s.write_errno)
        snprintf(err, cap, "%s: the server sent %lld of %lld bytes; %s", t->shown,
                 (long long)s.have, (long long)t->size, kept ? "run again to resume" : "run again");
    curl_easy_cleanup(curl);
    if (close(s.fd) != 0 && !failed) {
        snprintf(err, cap, "%s: cannot write %s: %s", t->shown, t->part, strerror(errno));
        failed = 1;
    }
    /* nothing to resume from, or bytes that cannot be trusted */
    if (failed && !kept)
        unlink(t->part);
    return failed ? -1 : 0;
}
