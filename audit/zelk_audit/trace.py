"""The kernel's own account of the signals a process receives, through
ptrace: a process the audit started, or one below it, may be seized without
privilege. Each signal shows as it is delivered, with its sender, and the
tracer decides whether the process gets it."""

import collections
import ctypes
import errno
import os
import platform
import signal
import time

SEIZE, INTERRUPT, LISTEN, GETSIGINFO, PEEKSIGINFO = 0x4206, 0x4207, 0x4208, 0x4202, 0x4209
CONT, DETACH, SYSCALL, GET_SYSCALL_INFO = 7, 17, 24, 0x420e
TRACE_SYSCALLS = 1  # PTRACE_O_TRACESYSGOOD: a system call stop says so in its signal
SYSCALL_ENTRY = 1  # what PTRACE_GET_SYSCALL_INFO says at a call's entry
# The system calls that send a signal to another process, by machine, each
# with the place of the signal among its arguments: kill, tkill, tgkill,
# rt_sigqueueinfo, rt_tgsigqueueinfo, pidfd_send_signal.
SENDS = {"x86_64": {62: 1, 200: 1, 234: 2, 129: 1, 297: 2, 424: 1},
         "aarch64": {129: 1, 130: 1, 131: 2, 138: 1, 240: 2, 424: 1}}.get(platform.machine(), {})
ALL_CHILDREN = 0x40000000  # __WALL: tracees that are not the audit's own children too
EVENT_STOP = 128  # a group-stop, or the stop PTRACE_INTERRUPT asked for
EVENT_EXIT, TRACE_EXIT = 6, 0x40  # a stop on the way out, while /proc still shows the process
PEEK_SHARED = 1  # the process's shared queue, not its thread's
# si_code: what sent a signal. The terminal's signals come from the kernel.
FROM_KERNEL, FROM_KILL, FROM_TKILL, FROM_QUEUE = 0x80, 0, -6, -1
SIGINFO_SIZE = 128
POLL = 0.002

LIBC = ctypes.CDLL(None, use_errno=True)
LIBC.ptrace.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
LIBC.ptrace.restype = ctypes.c_long
# Where si_code and si_pid sit among the ints of a siginfo: MIPS swaps
# si_code and si_errno; the union after them is aligned as a pointer.
CODE_AT = 1 if platform.machine().startswith("mips") else 2
PID_AT = 4 if ctypes.sizeof(ctypes.c_void_p) == 8 else 3

# One report of a tracee: a signal it is about to take ("signal", with its
# number, si_code and sender's pid), a stop ("stop", with the stopping signal,
# or SIGTRAP for an interrupt), or its end ("exit", with its wait status).
Event = collections.namedtuple("Event", "pid kind signo code sender status")


class Refused(Exception):
    """The kernel would not let the audit trace the process."""


def call(request, pid, data=0, addr=0):
    result = LIBC.ptrace(request, pid, addr, data)
    if result == -1:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))
    return result


def seize(pid, options=0):
    try:
        call(SEIZE, pid, options)
    except OSError as e:
        raise Refused("ptrace: %s" % e.strerror) from None


def tracer_of(pid):
    """The pid that traces the process already, or 0."""
    try:
        with open("/proc/%d/status" % pid) as f:
            return next(int(line.split()[1]) for line in f if line.startswith("TracerPid:"))
    except (OSError, StopIteration, ValueError):
        return 0


def quietly(request, pid, data=0):
    """A request that may find the process gone, which is no fault."""
    try:
        call(request, pid, data)
        return True
    except OSError as e:
        if e.errno != errno.ESRCH:
            raise
        return False


def resume(pid, signo=0, to_syscall=False):
    """Lets a stopped tracee go on, taking `signo` (0: none); `to_syscall`
    stops it again at its next system call's entry or exit."""
    return quietly(SYSCALL if to_syscall else CONT, pid, signo)


class SyscallInfo(ctypes.Structure):
    """What PTRACE_GET_SYSCALL_INFO writes, as far as a call's entry."""
    _fields_ = [("op", ctypes.c_uint8), ("pad", ctypes.c_uint8 * 3), ("arch", ctypes.c_uint32),
                ("ip", ctypes.c_uint64), ("sp", ctypes.c_uint64), ("nr", ctypes.c_uint64),
                ("args", ctypes.c_uint64 * 6)]


def syscall_stop(pid):
    """(entry, number, arguments) at a system call's entry, (exit, None,
    None) at its exit."""
    info = SyscallInfo()
    try:
        call(GET_SYSCALL_INFO, pid, ctypes.addressof(info), ctypes.sizeof(info))
    except OSError:
        return None, None, None
    if info.op != SYSCALL_ENTRY:
        return info.op, None, None
    return info.op, info.nr, list(info.args)


def sends_signal(number, args):
    """Whether a system call, at its entry, sends a signal (not 0, which
    only asks whether a process is there)."""
    return number in SENDS and args[SENDS[number]] != 0


def interrupt(pid):
    return quietly(INTERRUPT, pid)


def listen(pid):
    """Leaves a tracee in a group-stop stopped until a SIGCONT, as a shell
    expects of a stopped job."""
    return quietly(LISTEN, pid)


def detach(pid, signo=0):
    return quietly(DETACH, pid, signo)


def decode(buffer):
    ints = (ctypes.c_int * (SIGINFO_SIZE // 4)).from_buffer(buffer)
    return ints[0], ints[CODE_AT], ints[PID_AT]


def siginfo(pid):
    """(signal, si_code, sender's pid) of the signal a tracee is about to take."""
    buffer = ctypes.create_string_buffer(SIGINFO_SIZE)
    call(GETSIGINFO, pid, ctypes.addressof(buffer))
    return decode(buffer)


def pending(pid):
    """[(signal, si_code, sender's pid)] still queued for a stopped tracee,
    its thread's and its process's, in the order the kernel keeps them."""

    class Args(ctypes.Structure):
        _fields_ = [("off", ctypes.c_uint64), ("flags", ctypes.c_uint32), ("nr", ctypes.c_int32)]

    found = []
    for flags in (0, PEEK_SHARED):
        buffer = ctypes.create_string_buffer(SIGINFO_SIZE * 32)
        args = Args(0, flags, 32)
        try:
            n = call(PEEKSIGINFO, pid, ctypes.addressof(buffer), ctypes.addressof(args))
        except OSError:
            continue
        for i in range(n):
            one = ctypes.create_string_buffer(buffer.raw[i * SIGINFO_SIZE:(i + 1) * SIGINFO_SIZE])
            found.append(decode(one))
    return found


def event(pid):
    """The tracee's next report, or None where it has none yet."""
    try:
        done, status = os.waitpid(pid, os.WNOHANG | ALL_CHILDREN)
    except ChildProcessError:
        return Event(pid, "exit", 0, 0, 0, None)
    if not done:
        return None
    if not os.WIFSTOPPED(status):
        return Event(pid, "exit", 0, 0, 0, status)
    signo = os.WSTOPSIG(status)
    if status >> 16 == EVENT_STOP:
        return Event(pid, "stop", signo, 0, 0, status)
    if status >> 16 == EVENT_EXIT:
        return Event(pid, "exiting", signo, 0, 0, status)
    if signo == signal.SIGTRAP and status >> 16:
        return Event(pid, "stop", signo, 0, 0, status)  # another ptrace event: none is asked for
    if signo == signal.SIGTRAP | 0x80:
        return Event(pid, "syscall", 0, 0, 0, status)
    try:
        signo, code, sender = siginfo(pid)
    except OSError:
        code, sender = 0, 0
    return Event(pid, "signal", signo, code, sender, status)


def next_event(pids, until):
    """The next report of any of `pids` before the monotonic time `until`,
    else None. Each report comes with a SIGCHLD, which the audit waits for
    blocked: a tracee waits for the audit at every stop, and a process
    traced through its system calls stops at each of them."""
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD})
    while True:
        for pid in pids:
            found = event(pid)
            if found:
                return found
        left = until - time.monotonic()
        if left <= 0:
            return None
        signal.sigtimedwait({signal.SIGCHLD}, min(left, 0.05))


def pending_in_state(pid, signo):
    """Whether `signo` is pending for the process, as /proc shows it."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                name, _, value = line.partition(":")
                if name in ("SigPnd", "ShdPnd") and int(value, 16) >> (signo - 1) & 1:
                    return True
    except (OSError, ValueError):
        pass
    return False
