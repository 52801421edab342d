"""The states a launcher is started in, each named and described once: what
it is handed, which the self-check proves on the helper alone first."""

import collections
import signal

from ..spawn import Hand

INHERITED_IGNORED = frozenset({signal.SIGHUP, signal.SIGUSR1})
INHERITED_BLOCKED = frozenset({signal.SIGUSR2, signal.SIGWINCH})
INHERITED_FD = 7
State = collections.namedtuple("State", "hand described")
# A descriptor to keep is (number, None) here: each run opens /dev/null for it.
STATES = collections.OrderedDict((
    ("clean", State(Hand(frozenset(), frozenset(), ()), "started clean")),
    ("inherited", State(Hand(INHERITED_IGNORED, INHERITED_BLOCKED, ((INHERITED_FD, None),)),
                        "started with SIGHUP and SIGUSR1 ignored, SIGUSR2 and SIGWINCH blocked "
                        "and descriptor 7 open on /dev/null")),
    ("pipe", State(Hand(frozenset({signal.SIGPIPE}), frozenset(), ()),
                   "started with SIGPIPE ignored")),
))


def hand(state, null):
    """What a launcher is handed in `state`, its kept descriptors on `null`."""
    given = STATES[state].hand
    return given._replace(keep=tuple((n, null) for n, _ in given.keep))
