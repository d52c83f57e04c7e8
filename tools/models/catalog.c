/* The table of known models. The whisper models' sizes and sha256 are those
 * of the files the converter and whisper-quantize make from the pinned
 * checkpoints; both steps give the same bytes on every run. The checkpoint
 * files' own sha256 are the hub's LFS object ids (for model.safetensors)
 * and the sha256 of the files served at the pinned revision. */
#include "catalog.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

static const struct checkpoint checkpoints[] = {
    {"openai/whisper-tiny", "169d4a4341b33bc18d8881c4b69c2e104e1cc0af",
     {{"config.json", 1983, "ffdccec4f3211f4c63310f2b7098f309fe70f3952cedc5e4d11e43f5b2379b98"},
      {"vocab.json", 835550, "8f680bba319e01a653d2e8a5dbc17a9157179e0576e6ce74ce0c06356c6e24f9"},
      {"model.safetensors", 151061672,
       "7ebd0e69e78190ffe1438491fa05cc1f5c1aa3a4c4db3bc1723adbb551ea2395"}}},
    {"openai/whisper-tiny.en", "87c7102498dcde7456f24cfd30239ca606ed9063",
     {{"config.json", 1937, "b5366317df280f79e6cc366f259f379674f81a8721d458acf2e00680ccb10b1d"},
      {"vocab.json", 798156, "3ba3c3109ff33976c4bd966589c11ee14fcaa1f4c9e5e154c2ed7f99d80709e7"},
      {"model.safetensors", 151060136,
       "db59695928ded6043adaef491a53ef4e12da9611184d77c53baa691a60b958ad"}}},
    {"openai/whisper-base", "e37978b90ca9030d5170a5c07aadb050351a65bb",
     {{"config.json", 1983, "a153c53883a6799b6f056b4a8d1a515c9926d03994682ba88a7616618d7da0c1"},
      {"vocab.json", 835550, "8f680bba319e01a653d2e8a5dbc17a9157179e0576e6ce74ce0c06356c6e24f9"},
      {"model.safetensors", 290403936,
       "07cadb9f25677c8d50df603e66a98fbd842cce45047139baeb16e6219a1e807b"}}},
    {"openai/whisper-base.en", "911407f4214e0e1d82085af863093ec0b66f9cd6",
     {{"config.json", 1937, "160c1df40a60d4ef5a6014d536fd845c33aabfd1f318458ac7f87cfe91ebbe76"},
      {"vocab.json", 798156, "3ba3c3109ff33976c4bd966589c11ee14fcaa1f4c9e5e154c2ed7f99d80709e7"},
      {"model.safetensors", 290401888,
       "d4dd5542fd6a1d35639e21384238f3bfe6c557c849d392b5905d33ee29e71db5"}}},
    {"openai/whisper-small", "973afd24965f72e36ca33b3055d56a652f456b4d",
     {{"config.json", 1967, "e6a2b489da1b5aed65a8eb8d1e7466fa867ad5643a8bc138ba708bd56b2875c4"},
      {"vocab.json", 835550, "8f680bba319e01a653d2e8a5dbc17a9157179e0576e6ce74ce0c06356c6e24f9"},
      {"model.safetensors", 966995080,
       "1d7734884874f1a1513ed9aa760a4f8e97aaa02fd6d93a3a85d27b2ae9ca596b"}}},
    {"openai/whisper-small.en", "e8727524f962ee844a7319d92be39ac1bd25655a",
     {{"config.json", 1943, "3441094addfb2a31ef62ea117e95bd6e437bbad8e93d3697fe420a4a6d3603a5"},
      {"vocab.json", 798156, "3ba3c3109ff33976c4bd966589c11ee14fcaa1f4c9e5e154c2ed7f99d80709e7"},
      {"model.safetensors", 966992008,
       "6014ac49b506df900f66f4aca6b0801eed7245594ace97bcaf73e0ae5b863066"}}},
};

static const struct model models[] = {
    {"tiny", "ggml-tiny.bin", 77691713,
     "ca300413dd962d4665735048ed3a0bc8faa0d3982824440d24e345e43c460554",
     &checkpoints[0], NULL, NULL, NULL},
    {"tiny-q5_1", "ggml-tiny-q5_1.bin", 32152673,
     "68dd5f58b803ac60f1c035e2b0ec4be912b9b9dcd28cb99b92d53c9c74bfcdee",
     &checkpoints[0], "q5_1", NULL, NULL},
    {"tiny-q8_0", "ggml-tiny-q8_0.bin", 43537433,
     "97edd25218543ec0ca534c98be343de0abf2c1e121ab22d85c869123540f7a88",
     &checkpoints[0], "q8_0", NULL, NULL},
    {"tiny.en", "ggml-tiny.en.bin", 77704698,
     "231cd76198e2b14dcb856dde97847a0827ccaa943d1dcf9c8bf3255c63dbac3f",
     &checkpoints[1], NULL, NULL, NULL},
    {"tiny.en-q5_1", "ggml-tiny.en-q5_1.bin", 32166138,
     "26c859e4d3bedbea4cc31e34825d9564dfd861f3dd253fc206d9b9db8d99a687",
     &checkpoints[1], "q5_1", NULL, NULL},
    {"tiny.en-q8_0", "ggml-tiny.en-q8_0.bin", 43550778,
     "22d1004b1100bf3e900c5334993d330a11ccef3b7afc0d12ada513cd88a5ab75",
     &checkpoints[1], "q8_0", NULL, NULL},
    {"base", "ggml-base.bin", 147951465,
     "17e23f161c7532f18f787e773d02fbfe9c9c183ba4ea5888a0d81432f97cd44f",
     &checkpoints[2], NULL, NULL, NULL},
    {"base-q5_1", "ggml-base-q5_1.bin", 59707625,
     "99d105072c6a728adafa8430caed135b26faff3d73c09e863b6fe8563880a744",
     &checkpoints[2], "q5_1", NULL, NULL},
    {"base-q8_0", "ggml-base-q8_0.bin", 81768585,
     "062cc664e14c198943ec895032260e5f5be462b816aac5d1a21ea0fa9487786e",
     &checkpoints[2], "q8_0", NULL, NULL},
    {"base.en", "ggml-base.en.bin", 147964194,
     "9c909904f50a7c473df870daf6fd4b2015161fe42e9f5d92659a99a85319a220",
     &checkpoints[3], NULL, NULL, NULL},
    {"base.en-q5_1", "ggml-base.en-q5_1.bin", 59720994,
     "795d9f41482bc50afd36bfc8111a6227b3f04c3fa8fdd1fca2c0df321d0340d3",
     &checkpoints[3], "q5_1", NULL, NULL},
    {"base.en-q8_0", "ggml-base.en-q8_0.bin", 81781794,
     "e1dc055e358c5c41e215396e49235d43f1234d0b574e16c4780add5cd6822f9d",
     &checkpoints[3], "q8_0", NULL, NULL},
    {"small", "ggml-small.bin", 487601967,
     "ca3cddca9e8566c2c292c1438ba761257a74e72a9fa92beef8e13866ba994f46",
     &checkpoints[4], NULL, NULL, NULL},
    {"small-q5_1", "ggml-small-q5_1.bin", 190085487,
     "dc3de085feeffe2915e3cba17fa393cf850baa566e3978e069c1077e268ce7f4",
     &checkpoints[4], "q5_1", NULL, NULL},
    {"small-q8_0", "ggml-small-q8_0.bin", 264464607,
     "3ab42d60ab40ff5995e46b26910802bf5a1119f96b257b8b282c24819b2f33cf",
     &checkpoints[4], "q8_0", NULL, NULL},
    {"small.en", "ggml-small.en.bin", 487614184,
     "eb18ed65f7643abcfd324ba7bf68e3f9941af210a3f52e085b51f6569f62ee89",
     &checkpoints[5], NULL, NULL, NULL},
    {"small.en-q5_1", "ggml-small.en-q5_1.bin", 190098664,
     "28fbede3a268b5e434c19501e58e808125b62426302061c6f5c571af7a263350",
     &checkpoints[5], "q5_1", NULL, NULL},
    {"small.en-q8_0", "ggml-small.en-q8_0.bin", 264477544,
     "458ed6dfec5b03ca203fb9062e822df4188c0d284b1c4d7226f677a58e2c70ed",
     &checkpoints[5], "q8_0", NULL, NULL},
    {"silero-v6.2.0", "ggml-silero-v6.2.0.bin", 885098,
     "2aa269b785eeb53a82983a20501ddf7c1d9c48e33ab63a41391ac6c9f7fb6987",
     NULL, NULL, "ggml-org/whisper-vad", "main"},
};

size_t catalog_count(void)
{
    return sizeof models / sizeof models[0];
}

const struct model *catalog_at(size_t i)
{
    return i < catalog_count() ? &models[i] : NULL;
}

const struct model *catalog_find(const char *name)
{
    for (size_t i = 0; i < catalog_count(); i++)
        if (!strcasecmp(models[i].name, name) || !strcasecmp(models[i].file, name))
            return &models[i];
    return NULL;
}

/* The edit distance (insertions, deletions, substitutions, ignoring case)
 * from a to b, counted up to MAX_NAME characters of each. */
#define MAX_NAME 64
static size_t distance(const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    if (la > MAX_NAME || lb > MAX_NAME)
        return (size_t)-1;
    size_t row[MAX_NAME + 1];
    for (size_t j = 0; j <= lb; j++)
        row[j] = j;
    for (size_t i = 1; i <= la; i++) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= lb; j++) {
            size_t up = row[j];
            size_t same = tolower((unsigned char)a[i - 1]) == tolower((unsigned char)b[j - 1]);
            size_t best = diag + !same;
            if (up + 1 < best)
                best = up + 1;
            if (row[j - 1] + 1 < best)
                best = row[j - 1] + 1;
            row[j] = best;
            diag = up;
        }
    }
    return row[lb];
}

/* name without case, spaces and punctuation: "Tiny q8" is "tinyq8" */
static void letters_of(const char *name, char *out, size_t cap)
{
    size_t n = 0;
    for (; *name && n + 1 < cap; name++)
        if (isalnum((unsigned char)*name))
            out[n++] = (char)tolower((unsigned char)*name);
    out[n] = '\0';
}

size_t catalog_suggest(const char *name, const struct model **out, size_t cap)
{
    /* a third of the name may be wrong, 2 to 3 characters: "base.en-q8"
     * is base.en-q8_0, "tiny q8" tiny-q8_0, ".." no model */
    size_t allowed = (strlen(name) + 2) / 3;
    if (allowed < 2)
        allowed = 2;
    if (allowed > 3)
        allowed = 3;
    /* among those, the nearest in letters and digits first: "tiny q8" is
     * nearer tiny-q8_0 than tiny.en */
    char asked[MAX_NAME + 1], known[MAX_NAME + 1];
    letters_of(name, asked, sizeof asked);
    size_t best = (size_t)-1, n = 0;
    for (size_t i = 0; i < catalog_count(); i++) {
        if (distance(name, models[i].name) > allowed)
            continue;
        letters_of(models[i].name, known, sizeof known);
        size_t score = distance(asked, known) * 4 + distance(name, models[i].name);
        if (score > best)
            continue;
        if (score < best) {
            best = score;
            n = 0;
        }
        if (n < cap)
            out[n++] = &models[i];
    }
    return n;
}

const struct model *catalog_unquantized(const struct model *m)
{
    if (!m->checkpoint)
        return NULL;
    for (size_t i = 0; i < catalog_count(); i++)
        if (models[i].checkpoint == m->checkpoint && !models[i].quant)
            return &models[i];
    return NULL;
}

const char *catalog_work_name(const struct model *m)
{
    if (!m->checkpoint)
        return m->name;
    const char *slash = strrchr(m->checkpoint->repo, '/');
    return slash ? slash + 1 : m->checkpoint->repo;
}
