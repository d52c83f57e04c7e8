/* Keeping the messages that whisper.cpp or the sound system print on their
 * own off standard error, where the program's errors are one line each. */
#ifndef TARNOVOX_STREAM_QUIET_H
#define TARNOVOX_STREAM_QUIET_H

/* Points standard error at /dev/null; returns what restores it, or -1 when
 * it could not be done (nothing is hidden then). */
int stderr_hide(void);

/* Takes stderr_hide's value; -1 does nothing. */
void stderr_restore(int saved);

#endif
