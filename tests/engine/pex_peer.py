#!/usr/bin/python3
# A peer that only tells another of some addresses by peer exchange: it
# handshakes for the metafile's torrent with the extension protocol, sends
# one ut_pex message naming the addresses given, then ends its side and
# reads until the peer closes.
#   pex_peer.py TORRENT HOST:PORT ADDRESS:PORT[,ADDRESS:PORT]...
#       prints "sent N" once the message is written, N the addresses named.
import os
import socket
import struct
import sys

import libtorrent as lt


def read_exact(stream, size):
    data = stream.read(size)
    if len(data) < size:
        raise EOFError('the peer closed')
    return data


def extended(ext_id, payload):
    body = bytes([20, ext_id]) + lt.bencode(payload)
    return struct.pack('>I', len(body)) + body


def main():
    info_hash = lt.torrent_info(sys.argv[1]).info_hash().to_bytes()
    host, port = sys.argv[2].rsplit(':', 1)
    peers = [p.rsplit(':', 1) for p in sys.argv[3].split(',')]
    sock = socket.create_connection((host, int(port)), 10)
    reserved = bytearray(8)
    reserved[5] |= 0x10  # the extension protocol
    sock.sendall(b'\x13BitTorrent protocol' + bytes(reserved) + info_hash + os.urandom(20))
    stream = sock.makefile('rb')
    read_exact(stream, 68)
    sock.sendall(extended(0, {'m': {'ut_pex': 1}}))
    # The peer's own extended handshake names its number for ut_pex.
    pex = 0
    while pex == 0:
        size = struct.unpack('>I', read_exact(stream, 4))[0]
        body = read_exact(stream, size) if size else b''
        if len(body) >= 2 and body[0] == 20 and body[1] == 0:
            names = lt.bdecode(body[2:]).get(b'm', {})
            pex = names.get(b'ut_pex', 0)
            if pex == 0:
                raise SystemExit('the peer takes no ut_pex')
    added = b''.join(socket.inet_aton(a) + struct.pack('>H', int(p)) for a, p in peers)
    sock.sendall(extended(pex, {'added': added, 'added.f': bytes(len(peers))}))
    print('sent %d' % len(peers), flush=True)
    # A close with input unread would reset the connection, and the peer
    # could drop the message with it: the end of our output is told first,
    # and what the peer still sends is read until it closes.
    sock.shutdown(socket.SHUT_WR)
    try:
        while stream.read1(65536):
            pass
    except OSError:
        pass
    stream.close()
    sock.close()
    return 0


if __name__ == '__main__':
    sys.exit(main())
