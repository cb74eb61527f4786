"""A TLS front for the fault suite: takes wss on a port of its own, with a certificate of the
suite's test CA, and passes the plain bytes on to a TCP port behind it (the harness's Relay).

Each connection is one thread that moves both ways through memory BIOs and select, so a side that
stops reading holds up only what goes to it: when the service behind stops reading, this front
stops reading from the agent once a little is queued, and the agent's writes fill up as they would
against a service that speaks TLS itself, while pings from behind still reach the agent.
"""
import select
import ssl

from harness import accept_each, close_socket, dial_behind, loopback_listener, on_thread

# What may wait here for the side behind before reading from the agent stops.
QUEUED_LIMIT = 64 * 1024


class TlsFront:
    def __init__(self, cert, key, upstream_port):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.upstream = ("127.0.0.1", upstream_port)
        self.listener = loopback_listener()
        self.port = self.listener.getsockname()[1]
        accept_each(self.listener, lambda client: on_thread(self._serve, client))

    def _serve(self, client):
        server = dial_behind(self.upstream, client)
        if server is None:
            return
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self.context.wrap_bio(incoming, outgoing, server_side=True)
        up = b""       # plain bytes from the agent, for the side behind
        down = b""     # TLS records for the agent
        handshaken = False
        try:
            client.setblocking(False)
            server.setblocking(False)
            while True:
                down += outgoing.read()
                readers = [server]
                if len(up) < QUEUED_LIMIT:
                    readers.append(client)
                writers = ([client] if down else []) + ([server] if up else [])
                readable, writable, _ = select.select(readers, writers, [], 300)
                if not readable and not writable:
                    return
                if client in writable:
                    down = down[client.send(down):]
                if server in writable:
                    up = up[server.send(up):]
                if client in readable:
                    data = client.recv(65536)
                    if not data:
                        return
                    incoming.write(data)
                if server in readable:
                    data = server.recv(65536)
                    if not data:
                        return
                    if handshaken:
                        tls.write(data)
                    else:
                        return  # the side behind spoke before the agent did: nothing to pass on
                if not handshaken:
                    try:
                        tls.do_handshake()
                        handshaken = True
                    except ssl.SSLWantReadError:
                        continue
                while True:
                    try:
                        plain = tls.read(65536)
                    except ssl.SSLWantReadError:
                        break
                    if not plain:
                        return
                    up += plain
        except (OSError, ssl.SSLError):
            pass
        finally:
            close_socket(client)
            close_socket(server)
