#!/usr/bin/python3
# Many peers behind one port, for the dead_addresses case: an nftables rule
# redirects the connects to thousands of addresses here, so each address
# looks like a host of its own.
#   crowd_peers.py silent PORT
#       takes every connection and reads it, never sending a byte (a hung
#       program, a port forwarded to nothing).
#   crowd_peers.py choking PORT PIECES
#       answers each plain handshake with its own (the info hash echoed, a
#       peer id of its own) and a piece set holding all PIECES pieces, then
#       reads and never unchokes: a peer that has everything and gives nothing.
# Prints "listening PORT" once it listens; runs until killed.
import os
import selectors
import socket
import sys

PROTOCOL = b'\x13BitTorrent protocol'


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    pieces = int(sys.argv[3]) if mode == 'choking' else 0
    bitfield = bytearray((pieces + 7) // 8)
    for i in range(pieces):
        bitfield[i // 8] |= 0x80 >> (i % 8)
    have_all = (1 + len(bitfield)).to_bytes(4, 'big') + b'\x05' + bytes(bitfield)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(('127.0.0.1', port))
    listener.listen(4096)
    listener.setblocking(False)
    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ)
    print('listening %d' % port, flush=True)
    taken = {}  # socket: bytes read so far (choking: until the handshake is answered)
    while True:
        for key, _ in selector.select():
            sock = key.fileobj
            if sock is listener:
                try:
                    while True:
                        conn, _ = listener.accept()
                        conn.setblocking(False)
                        taken[conn] = b''
                        selector.register(conn, selectors.EVENT_READ)
                except BlockingIOError:
                    pass
                continue
            try:
                data = sock.recv(65536)
            except OSError:
                data = b''
            if not data:
                selector.unregister(sock)
                taken.pop(sock, None)
                sock.close()
                continue
            if mode != 'choking' or taken[sock] is None:
                continue
            got = taken[sock] + data
            if len(got) < 68:
                taken[sock] = got
                continue
            taken[sock] = None
            if not got.startswith(PROTOCOL):
                continue
            try:
                sock.send(PROTOCOL + bytes(8) + got[28:48] + b'-CP0001-' + os.urandom(12) +
                          have_all)
            except OSError:
                pass


if __name__ == '__main__':
    sys.exit(main())
