#include "open_stream.h"

#include <stdio.h>

/* What went wrong, in the terms of the options that can put it right. */
static void describe_failure(const struct tarnovox_error *e,
                             const struct tarnovox_model_params *mp, char *err, size_t len)
{
    switch (e->code) {
    case TARNOVOX_E_LANGUAGE:  /* the option's fault, not the model's */
        snprintf(err, len, "%s", e->text);
        break;
    case TARNOVOX_E_VAD:
        if (mp->vad_model_path)
            snprintf(err, len, "the Silero VAD model '%s' could not be loaded: %s",
                     mp->vad_model_path, e->text);
        else
            snprintf(err, len, "no Silero VAD model could be loaded from beside the whisper "
                               "model or the model folders (%s); name one with --vad-model",
                     e->text);
        break;
    case TARNOVOX_E_MODEL:
        snprintf(err, len, "cannot start the stream: %s%s", e->text,
                 mp->keep_logs ? "" : " (--log shows whisper.cpp's messages)");
        break;
    default:
        snprintf(err, len, "cannot start the stream: %s", e->text);
        break;
    }
}

int open_model(const char *model_path, const struct tarnovox_model_params *mp,
               tarnovox_model **out, char *err, size_t err_len)
{
    struct tarnovox_error e;
    *out = tarnovox_model_load(model_path, mp, &e);
    if (!*out) {
        describe_failure(&e, mp, err, err_len);
        return e.code;
    }
    return TARNOVOX_OK;
}

int open_stream_on(tarnovox_model *model, const struct tarnovox_model_params *mp,
                   struct tarnovox_params *p, int silero_asked, tarnovox_stream **out,
                   char *warning, size_t warning_len, char *err, size_t err_len)
{
    struct tarnovox_error e;
    if (warning_len)
        warning[0] = '\0';
    /* Silero that no option asked for (it came from the environment) is
     * the library's choice, as when nothing asks for a gate */
    if (!silero_asked && p->gate == TARNOVOX_GATE_SILERO)
        p->gate = TARNOVOX_GATE_AUTO;
    tarnovox_stream *s = tarnovox_stream_create(model, p, &e);
    *out = s;
    if (!s) {
        describe_failure(&e, mp, err, err_len);
        return e.code;
    }
    struct tarnovox_error note;
    p->gate = tarnovox_stream_gate(s, &note);
    /* A Silero model that is not there is the ordinary setup, told as a
     * note with the command that fetches it; one that is there and
     * cannot be used is worth a warning. */
    if (note.text[0])
        snprintf(warning, warning_len, "%s: %s", note.code == TARNOVOX_OK ? "note" : "warning",
                 note.text);
    return TARNOVOX_OK;
}

int open_stream(const char *model_path, const struct tarnovox_model_params *mp,
                struct tarnovox_params *p, int silero_asked, tarnovox_stream **out,
                char *warning, size_t warning_len, char *err, size_t err_len)
{
    tarnovox_model *model;
    *out = NULL;
    if (warning_len)
        warning[0] = '\0';
    int code = open_model(model_path, mp, &model, err, err_len);
    if (code != TARNOVOX_OK)
        return code;
    code = open_stream_on(model, mp, p, silero_asked, out, warning, warning_len, err, err_len);
    /* the stream holds a reference of its own */
    tarnovox_model_release(model);
    return code;
}
