#!/usr/bin/python3
# Hostile peers for the hostile_peers benchmark, written from the wire
# protocol; each prints "ready" once its attack is in place and goes on until
# it is stopped.
#   hostile_peer.py keepalive PORT INFOHASH
#       from 127.0.0.2, connects to 127.0.0.1:PORT, sends a handshake and then
#       keep-alives as fast as the socket takes them; connects again whenever
#       it is closed.
#   hostile_peer.py halfopen PORT
#       holds 500 connections to 127.0.0.1:PORT from 127.0.1.x that never
#       send a byte, closing the oldest and connecting again in a storm.
#   hostile_peer.py corrupt PORT PIECES
#       a seed on 127.0.0.3:PORT claiming every piece and answering every
#       request with bytes of its own.
import collections
import socket
import struct
import sys
import threading
import time


def handshake(info_hash, peer_id):
    return b'\x13BitTorrent protocol' + bytes(8) + info_hash + peer_id


def keepalive(port, info_hash):
    burst = bytes(65536)
    announced = False
    while True:
        s = socket.socket()
        try:
            s.bind(('127.0.0.2', 0))
            s.connect(('127.0.0.1', port))
            s.sendall(handshake(info_hash, b'-HB0001-keepaliveflo'))
            if not announced:
                print('ready', flush=True)
                announced = True
            while True:
                s.sendall(burst)
        except OSError:
            pass
        finally:
            s.close()
        time.sleep(0.01)


def halfopen(port):
    held = collections.deque()
    addresses = ['127.0.1.%d' % (1 + i // 8) for i in range(500)]
    turn = 0

    def connect():
        nonlocal turn
        s = socket.socket()
        s.bind((addresses[turn % len(addresses)], 0))
        turn += 1
        s.setblocking(False)
        try:
            s.connect(('127.0.0.1', port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return
        held.append(s)

    for _ in range(500):
        connect()
    print('ready', flush=True)
    while True:
        if held:
            held.popleft().close()
        connect()
        time.sleep(0.001)


def read_exact(s, n):
    data = b''
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise OSError('closed')
        data += chunk
    return data


def serve_corrupt(s, pieces):
    try:
        theirs = read_exact(s, 68)
        bits = bytearray((pieces + 7) // 8)
        for i in range(pieces):
            bits[i // 8] |= 0x80 >> (i % 8)
        s.sendall(handshake(theirs[28:48], b'-HB0001-corruptpiece') +
                  struct.pack('>IB', 1 + len(bits), 5) + bytes(bits) + struct.pack('>IB', 1, 1))
        while True:
            length = struct.unpack('>I', read_exact(s, 4))[0]
            if length == 0:
                continue
            body = read_exact(s, length)
            if body[0] != 6 or length != 13:
                continue
            index, begin, size = struct.unpack('>III', body[1:])
            s.sendall(struct.pack('>IBII', 9 + size, 7, index, begin) + b'x' * size)
    except OSError:
        pass
    finally:
        s.close()


def corrupt(port, pieces):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(('127.0.0.3', port))
    listener.listen(16)
    print('ready', flush=True)
    while True:
        s, _ = listener.accept()
        threading.Thread(target=serve_corrupt, args=(s, pieces), daemon=True).start()


def main():
    mode = sys.argv[1]
    if mode == 'keepalive':
        keepalive(int(sys.argv[2]), bytes.fromhex(sys.argv[3]))
    elif mode == 'halfopen':
        halfopen(int(sys.argv[2]))
    elif mode == 'corrupt':
        corrupt(int(sys.argv[2]), int(sys.argv[3]))
    else:
        sys.exit('usage: hostile_peer.py keepalive|halfopen|corrupt ...')


main()
