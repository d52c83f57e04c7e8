/* The models tarnovox-models knows: each name's file, size and sha256, and
 * where its bytes come from on the model hub. */
#ifndef TARNOVOX_MODELS_CATALOG_H
#define TARNOVOX_MODELS_CATALOG_H

#include <stddef.h>
#include <stdint.h>

/* A file of a hub repository at a pinned revision. */
struct source_file {
    const char *name;
    int64_t size;
    const char *sha256; /* lower-case hex */
};

/* A Whisper checkpoint in the hub's layout: the files the converter
 * reads. */
#define CHECKPOINT_FILES 3
struct checkpoint {
    const char *repo;     /* "openai/whisper-base.en" */
    const char *revision; /* the commit the checksums were taken at */
    struct source_file files[CHECKPOINT_FILES];
};

struct model {
    const char *name; /* "base.en-q5_1" */
    const char *file; /* "ggml-base.en-q5_1.bin" */
    int64_t size;
    const char *sha256;
    /* A whisper model is built from a checkpoint: converted to 16-bit
     * weights and, when quant is set, quantised to that type. */
    const struct checkpoint *checkpoint;
    const char *quant;
    /* Any other model is the file of the same name in repo at revision. */
    const char *repo;
    const char *revision;
};

size_t catalog_count(void);
const struct model *catalog_at(size_t i);

/* The model called name ("base.en") or stored as name ("ggml-base.en.bin"),
 * in any case; null for an unknown name. */
const struct model *catalog_find(const char *name);

/* The known names nearest to an unknown one, as a user mistypes them, into
 * out (at most cap, best first); returns how many. None when no name is
 * near enough to be meant. */
size_t catalog_suggest(const char *name, const struct model **out, size_t cap);

/* The 16-bit model a quantised one is made from (itself when m is not
 * quantised); null for a model that is not built from a checkpoint. */
const struct model *catalog_unquantized(const struct model *m);

/* The folder name the files of m's sources are gathered in while it is
 * fetched: "whisper-base" for base and its quantised forms, which share a
 * checkpoint, else the model's name. */
const char *catalog_work_name(const struct model *m);

#endif
