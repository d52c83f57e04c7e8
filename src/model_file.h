/* Loading whisper.cpp's recognition and VAD models from files that the
 * library opens and checks itself, so whisper.cpp never handles the path
 * nor sees a file it would choke on. */
#ifndef TARNOVOX_MODEL_FILE_H
#define TARNOVOX_MODEL_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

struct whisper_context;
struct whisper_vad_context;

/* Null when the file cannot be opened, is not a regular file, fails the
 * check below, or whisper.cpp refuses it; why (cap bytes) then says what
 * is wrong. The recogniser comes without a decode state: the model's
 * scheduler makes those. */
struct whisper_context *load_recognizer(const char *path, char *why, size_t cap);
/* The same for the Silero model, which runs on one compute thread. */
struct whisper_vad_context *load_vad(const char *path, char *why, size_t cap);

/* Walks a recognition or a Silero model file of size bytes from its start:
 * the magic, the header values within sane ranges and in the relations
 * whisper.cpp's graphs assume of them, and every tensor header, with each
 * tensor of the shape and size the header gives it, its data inside the
 * file and every tensor the model needs present once. 0 when whisper.cpp
 * can load and run the file, else -1 with the reason in why. The file is
 * rewound either way. */
int check_recognizer_file(FILE *f, int64_t size, char *why, size_t cap);
int check_vad_file(FILE *f, int64_t size, char *why, size_t cap);

#endif
