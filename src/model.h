/* Loading whisper.cpp's recognition and VAD models from files that the
 * library opens itself, so whisper.cpp never handles the path. */
#ifndef TARNOVOX_MODEL_H
#define TARNOVOX_MODEL_H

struct whisper_context;
struct whisper_vad_context;

/* Null when the file cannot be opened or is not a model. */
struct whisper_context *load_recognizer(const char *path);
/* The VAD model runs on one compute thread. */
struct whisper_vad_context *load_vad(const char *path);

#endif
