#!/usr/bin/python3
"""Binds a loopback TCP port and runs a server on it that takes its listening socket on stdin.

    listen-exec.py PORT PORT_FILE COMMAND [ARGS...]

PORT 0 picks a free one. The port is written to PORT_FILE, and "{port}" in ARGS becomes it. The
socket is never let go between choosing the port and serving it, so no other local user can take
the port over in between; a port that is taken already ends this with a message that says whose.
"""

import errno
import os
import pwd
import socket
import sys


def listener_owner(port):
    """"user NAME, process PID" of whoever listens on the port, as far as /proc tells."""
    inodes = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for row in f:
                    fields = row.split()
                    local, state, uid, inode = fields[1], fields[3], fields[7], fields[9]
                    if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                        inodes[inode] = int(uid)
        except OSError:
            continue
    if not inodes:
        return "an unknown owner"
    inode, uid = next(iter(inodes.items()))
    try:
        user = pwd.getpwuid(uid).pw_name
    except KeyError:
        user = str(uid)
    link = "socket:[%s]" % inode
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
        except OSError:
            continue  # another user's, or ended
        for fd in fds:
            try:
                if os.readlink("/proc/%s/fd/%s" % (pid, fd)) == link:
                    return "user %s, process %s" % (user, pid)
            except OSError:
                continue
    return "user %s" % user


def main(argv):
    if len(argv) < 4:
        sys.exit(__doc__.strip())
    port, port_file, command = int(argv[1]), argv[2], argv[3:]
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.bind(("127.0.0.1", port))
    except OSError as e:
        if e.errno != errno.EADDRINUSE:
            raise
        sys.exit("port %d on 127.0.0.1 is taken by another program (%s); nothing is served there"
                 % (port, listener_owner(port)))
    sock.listen(64)
    port = sock.getsockname()[1]
    with open(port_file, "w") as f:
        f.write("%d\n" % port)
    os.dup2(sock.fileno(), 0)
    sock.close()
    os.execvp(command[0], [a.replace("{port}", str(port)) for a in command])


if __name__ == "__main__":
    main(sys.argv)
