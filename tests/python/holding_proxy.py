"""A TCP proxy on loopback in front of a server, for the tests of a reply
held back while the server is healthy. It passes everything both ways,
except that while it holds, a reply (what the server sends between two
messages of the client) stops passing once more than `hold_after` of its
bytes went through: the server's side of that connection is left unread
until the hold ends, or until release() lets the replies held so far go
on. Either side closing closes the other; a server that closes while its
reply is held is seen once the reply passes (its socket sends its end
after the bytes it still holds)."""

import os
import select
import socket
import threading


class _Pair:
    def __init__(self, client, server):
        self.client = client
        self.server = server
        self.reply = 0  # bytes passed of the server's current reply
        self.held = False
        self.released = False  # the current reply passes whatever its size
        self.open = True

    def close(self):
        self.open = False
        self.client.close()
        self.server.close()


class HoldingProxy:
    def __init__(self, host, port, hold_after):
        self.upstream = (host, port)
        self.hold_after = hold_after
        self.held = 0  # replies held since the start
        self._holding = False
        self._releases = 0  # release() calls
        self._stop = False
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._wake_r, self._wake_w = os.pipe()
        self._pairs = []  # the proxy thread's
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def hold(self, on):
        """From now on long replies are held, or (False) everything passes
        again, the replies held so far included."""
        self._holding = on
        os.write(self._wake_w, b"x")

    def release(self):
        """The replies held now go on, while later long ones are held."""
        self._releases += 1
        os.write(self._wake_w, b"x")

    def close(self):
        self._stop = True
        os.write(self._wake_w, b"x")
        self._thread.join()
        for pair in self._pairs:
            pair.close()
        self._listener.close()
        os.close(self._wake_r)
        os.close(self._wake_w)

    def _accept(self):
        client, _ = self._listener.accept()
        try:
            server = socket.create_connection(self.upstream)
        except OSError:
            client.close()  # refused, as the server itself would
            return
        self._pairs.append(_Pair(client, server))

    def _pass(self, pair, from_server):
        src, dst = ((pair.server, pair.client) if from_server
                    else (pair.client, pair.server))
        try:
            data = src.recv(1 << 16)
            if data:
                dst.sendall(data)
        except OSError:
            data = b""
        if not data:
            pair.close()
        elif not from_server:
            # A new message: the next reply begins.
            pair.reply = 0
            pair.released = False
        else:
            pair.reply += len(data)
            if (self._holding and not pair.released
                    and pair.reply > self.hold_after):
                pair.held = True
                self.held += 1

    def _run(self):
        releases = 0
        while not self._stop:
            poller = select.poll()
            poller.register(self._wake_r, select.POLLIN)
            poller.register(self._listener, select.POLLIN)
            released, releases = releases != self._releases, self._releases
            sides = {}
            for pair in self._pairs:
                if pair.held and (released or not self._holding):
                    pair.held = False
                    pair.released = True
                poller.register(pair.client, select.POLLIN)
                sides[pair.client.fileno()] = (pair, False)
                if not pair.held:
                    poller.register(pair.server, select.POLLIN)
                    sides[pair.server.fileno()] = (pair, True)
            for fd, _ in poller.poll():
                if fd == self._wake_r:
                    os.read(self._wake_r, 64)
                elif fd == self._listener.fileno():
                    self._accept()
                else:
                    pair, from_server = sides[fd]
                    if pair.open:
                        self._pass(pair, from_server)
            self._pairs = [p for p in self._pairs if p.open]
