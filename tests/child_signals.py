"""The signals a command started by a test gets, as a terminal would give
them, for the tests that stop one with a signal."""

import signal


def terminal_defaults() -> None:
    """`preexec_fn`: SIGINT, SIGHUP and SIGTERM at their defaults in the child.

    A suite started under nohup, or as a background job of a script,
    inherits SIGHUP or SIGINT ignored, and a signal ignored at exec stays
    ignored in the new program: the command would never see the signal the
    test sends, and the test would fail for its surroundings' sake."""
    for signum in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
        signal.signal(signum, signal.SIG_DFL)
