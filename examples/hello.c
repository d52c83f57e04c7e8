/* Starts a stream, writes a second of audio, prints the result document.
 * Usage: tarnovox-hello MODEL [WAV]  (WAV: 16 kHz mono 16-bit PCM; without
 * it a second of a quiet tone is written). */
#include <tarnovox.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { RATE = 16000 };

/* Reads up to max samples of a canonical 16-bit mono WAV file. */
static int read_wav(const char *path, float *out, int max)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return -1;
    unsigned char hdr[12];
    if (fread(hdr, 1, 12, f) != 12 || memcmp(hdr, "RIFF", 4) || memcmp(hdr + 8, "WAVE", 4)) {
        fclose(f);
        return -1;
    }
    unsigned char ch[8];
    int n = 0;
    while (fread(ch, 1, 8, f) == 8) {
        unsigned len = ch[4] | ch[5] << 8 | ch[6] << 16 | (unsigned)ch[7] << 24;
        if (memcmp(ch, "data", 4)) {
            fseek(f, (long)len + (len & 1), SEEK_CUR);
            continue;
        }
        short s;
        while (n < max && fread(&s, 2, 1, f) == 1)
            out[n++] = s / 32768.0f;
        break;
    }
    fclose(f);
    return n;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s MODEL [WAV]\n", argv[0]);
        return 2;
    }
    static float pcm[RATE];
    int n = RATE;
    if (argc > 2) {
        n = read_wav(argv[2], pcm, RATE);
        if (n <= 0) {
            fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[2]);
            return 1;
        }
    } else {
        for (int i = 0; i < n; i++)
            pcm[i] = 0.1f * sinf(2.0f * 3.14159265f * 440.0f * i / RATE);
    }
    if (tarnovox_start(argv[1], 0, 0) != 0) {
        fprintf(stderr, "%s: %s\n", argv[0], tarnovox_last_error());
        return 1;
    }
    for (int off = 0; off < n; off += 1600)
        tarnovox_write(pcm + off, n - off < 1600 ? n - off : 1600);
    usleep(200 * 1000);
    tarnovox_stop();
    char *doc = tarnovox_read();
    if (!doc) {
        fprintf(stderr, "%s: read returned nothing\n", argv[0]);
        return 1;
    }
    puts(doc);
    tarnovox_free_string(doc);
    return 0;
}
