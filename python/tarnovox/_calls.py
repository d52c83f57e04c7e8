"""The package's calls in flight on one library object, so that the object
is never freed under one of them."""

from __future__ import annotations

import threading


class Calls:
    """A library object's pointer, the calls running on it, and its end.

    The library's destroy and release calls must not overlap any other
    call on their object. A call in progress holds its Python object, so
    garbage collection never ends an object under a call; the interpreter's
    exit does: weakref.finalize ends the objects still alive at exit while
    daemon threads may be inside calls on them. So every call runs between
    enter() and leave(), and end() frees the object only when none runs.

    ``free(pointer)`` frees the object. With ``stop(pointer)`` (a call that
    may run beside the object's other calls), an object that is in use
    when end() runs is stopped and never freed here: that happens only at
    exit, where the thread of the last call may be stopped by the
    interpreter at any point, and the process's end takes the memory.
    Without stop, the last call to leave frees it.
    """

    def __init__(self, pointer: int, free, stop=None):
        self.pointer = pointer
        self._free = free
        self._stop = stop
        self._lock = threading.Lock()
        self._running = 0
        self._ending = False
        self._freed = False

    @property
    def ending(self) -> bool:
        """True once end() has run."""
        return self._ending

    def enter(self) -> bool:
        """Counts a call in; False, counting nothing, once end() has run:
        the object may then be gone."""
        with self._lock:
            if self._ending:
                return False
            self._running += 1
            return True

    def leave(self) -> None:
        """Counts a call out (one that enter() let in)."""
        with self._lock:
            self._running -= 1
            last = (self._ending and self._running == 0 and not self._freed
                    and self._stop is None)
            if last:
                self._freed = True
        if last:
            self._free(self.pointer)

    def end(self) -> None:
        """Refuses later calls and frees the object, now when no call runs;
        a second end does nothing. Thread-safe."""
        with self._lock:
            if self._ending:
                return
            self._ending = True
            now = self._running == 0
            if now:
                self._freed = True
            elif self._stop is not None:
                self._running += 1  # the stop is a call on the object too
        if now:
            self._free(self.pointer)
        elif self._stop is not None:
            try:
                self._stop(self.pointer)
            finally:
                with self._lock:
                    self._running -= 1

    def after_fork_in_child(self) -> None:
        """The threads whose calls were counted are not in a forked child,
        and one of them may have held the lock."""
        self._lock = threading.Lock()
        self._running = 0
        if self._ending and not self._freed and self._stop is None:
            self._freed = True
            self._free(self.pointer)
