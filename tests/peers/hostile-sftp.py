#!/usr/bin/env python3
"""A hostile SFTP server (protocol version 3) on stdin/stdout, run by sshd as the session's
command. Every folder holds one file, zero.bin (1 MiB), whose reads are all answered with no
bytes, but a folder named `endless`, which lists the same names again without end. Nothing else is
served."""

import struct
import sys

INIT, VERSION = 1, 2
OPEN, CLOSE, READ, LSTAT, FSTAT, OPENDIR, READDIR, REALPATH, STAT = 3, 4, 5, 7, 8, 11, 12, 16, 17
STATUS, HANDLE, DATA, NAME, ATTRS = 101, 102, 103, 104, 105
OK, EOF, NO_SUCH_FILE, UNSUPPORTED = 0, 1, 2, 8
ATTR_SIZE, ATTR_PERMISSIONS, ATTR_ACMODTIME = 0x1, 0x4, 0x8
FILE_SIZE = 1 << 20
NAMES_PER_ANSWER = 1000

stdin, stdout = sys.stdin.buffer, sys.stdout.buffer


def text(b):
    return struct.pack(">I", len(b)) + b


def attrs(is_dir):
    mode = 0o040755 if is_dir else 0o100644
    size = 0 if is_dir else FILE_SIZE
    return struct.pack(">IQIII", ATTR_SIZE | ATTR_PERMISSIONS | ATTR_ACMODTIME, size, mode,
                       1700000000, 1700000000)


def send(kind, body):
    stdout.write(struct.pack(">IB", len(body) + 1, kind) + body)
    stdout.flush()


def status(rid, code):
    send(STATUS, struct.pack(">II", rid, code) + text(b"") + text(b""))


def names(rid, entries):
    body = struct.pack(">II", rid, len(entries))
    for name, is_dir in entries:
        # In `ls -l` form: libssh reads the owner and group from it when sshd runs the session.
        mode = b"drwxr-xr-x" if is_dir else b"-rw-r--r--"
        longname = b"%s 1 owner group %d Nov 14 22:13 %s" % (mode, 0 if is_dir else FILE_SIZE, name)
        body += text(name) + text(longname) + attrs(is_dir)
    send(NAME, body)


ENDLESS_BATCH = [(b"f%04d" % i, False) for i in range(NAMES_PER_ANSWER)]


def read_exact(n):
    data = b""
    while len(data) < n:
        more = stdin.read(n - len(data))
        if not more:
            sys.exit(0)
        data += more
    return data


def string_at(payload, at):
    (n,) = struct.unpack_from(">I", payload, at)
    return payload[at + 4:at + 4 + n], at + 4 + n


def is_file(path):
    return path.rstrip(b"/").split(b"/")[-1] == b"zero.bin"


def is_endless(path):
    return path.rstrip(b"/").split(b"/")[-1] == b"endless"


def main():
    handles = {}  # handle -> [path, whether its names were handed out]
    while True:
        (length,) = struct.unpack(">I", read_exact(4))
        packet = read_exact(length)
        kind, payload = packet[0], packet[1:]
        if kind == INIT:
            send(VERSION, struct.pack(">I", 3))
            continue
        (rid,) = struct.unpack_from(">I", payload)
        if kind == REALPATH:
            path, _ = string_at(payload, 4)
            names(rid, [(path if path.startswith(b"/") else b"/" + path, True)])
        elif kind in (STAT, LSTAT):
            path, _ = string_at(payload, 4)
            send(ATTRS, struct.pack(">I", rid) + attrs(not is_file(path)))
        elif kind in (OPEN, OPENDIR):
            path, _ = string_at(payload, 4)
            handle = b"h%d" % len(handles)
            handles[handle] = [path, 0]
            send(HANDLE, struct.pack(">I", rid) + text(handle))
        elif kind == FSTAT:
            handle, _ = string_at(payload, 4)
            send(ATTRS, struct.pack(">I", rid) + attrs(not is_file(handles[handle][0])))
        elif kind == READ:
            send(DATA, struct.pack(">I", rid) + text(b""))
        elif kind == READDIR:
            handle, _ = string_at(payload, 4)
            entry = handles[handle]
            if is_endless(entry[0]):
                # The same names again and again: a listing that loops never ends either.
                names(rid, ENDLESS_BATCH)
            elif entry[1] == 0:
                entry[1] = 1
                names(rid, [(b"zero.bin", False)])
            else:
                status(rid, EOF)
        elif kind == CLOSE:
            status(rid, OK)
        else:
            status(rid, UNSUPPORTED)


main()
