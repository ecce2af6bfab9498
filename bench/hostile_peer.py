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
#   hostile_peer.py firstblock PORT PIECES FILE PIECE_LENGTH
#       the same seed answering only the first block of each piece, from FILE
#       (the right bytes), and leaving every other request unanswered.
#   hostile_peer.py corruptblock PORT PIECES
#       the same seed answering only the first block of each piece, with bytes
#       of its own, and leaving every other request unanswered.
#   hostile_peer.py port|interest|choke PORT INFOHASH
#       as keepalive, flooding Port messages, Interested and Not Interested
#       in turn, or Unchoke and Choke in turn.
import collections
import socket
import struct
import sys
import threading
import time


def handshake(info_hash, peer_id):
    return b'\x13BitTorrent protocol' + bytes(8) + info_hash + peer_id


# The message flooded by each flood mode (a 4-byte length, the id, the body).
FLOODS = {
    'keepalive': bytes(4),
    'port': struct.pack('>IBH', 3, 9, 6881),
    'interest': struct.pack('>IB', 1, 2) + struct.pack('>IB', 1, 3),
    'choke': struct.pack('>IB', 1, 1) + struct.pack('>IB', 1, 0),
}


def flood(mode, port, info_hash):
    unit = FLOODS[mode]
    burst = unit * (65536 // len(unit))
    announced = False
    while True:
        s = socket.socket()
        try:
            s.bind(('127.0.0.2', 0))
            s.connect(('127.0.0.1', port))
            s.sendall(handshake(info_hash, b'-HB0001-%-12s' % mode.encode()[:12]))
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


# answer(index, begin, size): the block's bytes, or None to leave it unanswered.
def serve(s, pieces, answer):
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
            block = answer(index, begin, size)
            if block is not None:
                s.sendall(struct.pack('>IBII', 9 + size, 7, index, begin) + block)
    except OSError:
        pass
    finally:
        s.close()


def seed(port, pieces, answer):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(('127.0.0.3', port))
    listener.listen(16)
    print('ready', flush=True)
    while True:
        s, _ = listener.accept()
        threading.Thread(target=serve, args=(s, pieces, answer), daemon=True).start()


def first_block_from(path, piece_length):
    data = open(path, 'rb').read()

    def answer(index, begin, size):
        if begin != 0:
            return None
        start = index * piece_length
        return data[start:start + size]
    return answer


def main():
    mode = sys.argv[1]
    if mode in FLOODS:
        flood(mode, int(sys.argv[2]), bytes.fromhex(sys.argv[3]))
    elif mode == 'halfopen':
        halfopen(int(sys.argv[2]))
    elif mode == 'corrupt':
        seed(int(sys.argv[2]), int(sys.argv[3]), lambda index, begin, size: b'x' * size)
    elif mode == 'firstblock':
        seed(int(sys.argv[2]), int(sys.argv[3]),
             first_block_from(sys.argv[4], int(sys.argv[5])))
    elif mode == 'corruptblock':
        seed(int(sys.argv[2]), int(sys.argv[3]),
             lambda index, begin, size: b'x' * size if begin == 0 else None)
    else:
        sys.exit('usage: hostile_peer.py keepalive|port|interest|choke|halfopen|corrupt|'
                 'firstblock|corruptblock ...')


main()
