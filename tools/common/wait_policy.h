/* How the compute threads of a host wait between the steps of a decode. */
#ifndef TARNOVOX_WAIT_POLICY_H
#define TARNOVOX_WAIT_POLICY_H

/* Runs the program again with OMP_WAIT_POLICY=PASSIVE when the variable is
 * not set, and returns when it is. OpenMP's threads otherwise spin while
 * they wait, and a spinning thread on a core that another process also
 * wants slows every step of the decode to that process's time slice: 11 s
 * of audio took 37-72 s on three cores with other work on one of them.
 * The runtime reads the variable once, when it is loaded, so it cannot be
 * set from inside the process. Call first in main, before any thread. */
void sleep_while_waiting(char **argv);

#endif
