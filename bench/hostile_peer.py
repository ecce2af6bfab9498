#!/usr/bin/python3
# Hostile peers for the hostile_peers benchmark, written from the wire
# protocol; each prints "ready" once its attack is in place and goes on until
# it is stopped.
#   hostile_peer.py --wait MODE PORT ...
#       for the modes connecting to 127.0.0.1:PORT (keepalive, port, interest,
#       choke, halfopen, idle, churn): prints "waiting" at once and begins the
#       attack as soon as something listens on PORT (a fetch started after
#       this), printing "ready" once it has begun (idle: once its connections
#       are opened, not three seconds later).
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
#   hostile_peer.py silent PORT PIECES
#       the same seed unchoking and answering nothing.
#   hostile_peer.py flip PORT PIECES
#       the same seed sending an empty and a full bitfield in turn as fast as
#       the socket takes them, answering nothing.
#   hostile_peer.py corruptchoke PORT PIECES
#       the same seed answering the first block of each piece with bytes of
#       its own and then choking, unchoking again half a second later; every
#       other request is left unanswered.
#   hostile_peer.py slow PORT PIECES FILE PIECE_LENGTH
#       the same seed answering every request with the right bytes from FILE,
#       one block a second.
#   hostile_peer.py deadlist PORT HONEST DEAD
#       an HTTP tracker on 127.0.0.1:PORT whose every answer lists 2,000
#       addresses (127.1.x.y:DEAD) that never answer a connect, then HONEST
#       (A.B.C.D:PORT) last; a listener on DEAD whose queue is kept full, so
#       that every connect to it waits unanswered.
#   hostile_peer.py port|interest|choke PORT INFOHASH
#       as keepalive, flooding Port messages, Interested and Not Interested
#       in turn, or Unchoke and Choke in turn.
#   hostile_peer.py idle PORT INFOHASH [ADDRESS]
#       500 connections to 127.0.0.1:PORT from ADDRESS (127.0.0.2) alone, each
#       sending a handshake and Interested and then nothing, asking for no
#       block when unchoked; one closed is opened again a second later. Ready
#       three seconds after they were opened: the seed's cap for the address
#       is full of them by then.
#   hostile_peer.py churn KIND PORT INFOHASH
#       connections to 127.0.0.1:PORT from 200 addresses (127.0.2.1 to
#       127.0.2.200), each opened again at once when it is closed (or refused):
#         halfopen  600 (three an address) that never send a byte;
#         drip      600 sending their handshake a byte every half second;
#         silent    600 sending a handshake and then nothing;
#         storm     a thousand a second, each sending a handshake and closing.
import collections
import selectors
import socket
import struct
import sys
import threading
import time


def wait_listening(port):
    """Prints "waiting", then returns once a socket listens on PORT (read from
    the kernel's socket tables: no connection is made to it before the attack)."""
    print('waiting', flush=True)
    suffix = ':%04X' % port
    while True:
        for table in ('/proc/net/tcp', '/proc/net/tcp6'):
            try:
                with open(table) as f:
                    for line in f:
                        fields = line.split()
                        # local_address ends in the port; state 0A is LISTEN.
                        if len(fields) > 3 and fields[1].endswith(suffix) and fields[3] == '0A':
                            return
            except OSError:
                pass
        time.sleep(0.001)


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


# answer(index, begin, size): the block's bytes, or None to leave it unanswered;
# after(s, index, begin) runs once the answer (if any) is sent.
def serve(s, pieces, answer, after=None):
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
            if after is not None:
                after(s, index, begin)
    except OSError:
        pass
    finally:
        s.close()


def seed(port, pieces, answer, after=None, target=serve):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(('127.0.0.3', port))
    listener.listen(16)
    print('ready', flush=True)
    while True:
        s, _ = listener.accept()
        args = (s, pieces) if target is not serve else (s, pieces, answer, after)
        threading.Thread(target=target, args=args, daemon=True).start()


def flip_serve(s, pieces):
    """Handshake, unchoke, then an empty and a full bitfield in turn."""
    try:
        theirs = read_exact(s, 68)
        size = (pieces + 7) // 8
        full = bytearray(size)
        for i in range(pieces):
            full[i // 8] |= 0x80 >> (i % 8)
        s.sendall(handshake(theirs[28:48], b'-HB0001-flipbitfield') + struct.pack('>IB', 1, 1))
        unit = (struct.pack('>IB', 1 + size, 5) + bytes(size) +
                struct.pack('>IB', 1 + size, 5) + bytes(full))
        burst = unit * max(1, 65536 // len(unit))
        s.setblocking(False)
        sel = selectors.DefaultSelector()
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
        while True:
            for _, events in sel.select(1.0):
                if events & selectors.EVENT_READ:
                    try:
                        if not s.recv(65536):
                            return
                    except BlockingIOError:
                        pass
                if events & selectors.EVENT_WRITE:
                    try:
                        s.send(burst)
                    except BlockingIOError:
                        pass
    except OSError:
        pass
    finally:
        s.close()


def choke_after_first(s, index, begin):
    """After the corrupt first block: a Choke, and an Unchoke half a second later."""
    if begin != 0:
        return
    s.sendall(struct.pack('>IB', 1, 0))
    time.sleep(0.5)
    s.sendall(struct.pack('>IB', 1, 1))


def slow_from(path, piece_length):
    data = open(path, 'rb').read()

    def answer(index, begin, size):
        time.sleep(1.0)
        start = index * piece_length + begin
        return data[start:start + size]
    return answer


def bencode(value):
    if isinstance(value, int):
        return b'i%de' % value
    if isinstance(value, bytes):
        return b'%d:%s' % (len(value), value)
    if isinstance(value, dict):
        return b'd' + b''.join(bencode(k) + bencode(v) for k, v in sorted(value.items())) + b'e'
    raise TypeError(value)


def deadlist(port, honest, dead):
    """A tracker listing 2,000 addresses that never answer, the honest seed last."""
    import http.server
    # Connects to DEAD wait unanswered: its listener never accepts, and the
    # connections made here keep its queue full, so further handshakes are
    # dropped (all of 127/8 reaches it).
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(('0.0.0.0', dead))
    listener.listen(0)
    fillers = []
    for _ in range(4):
        f = socket.socket()
        f.setblocking(False)
        try:
            f.connect(('127.0.0.1', dead))
        except (BlockingIOError, OSError):
            pass
        fillers.append(f)
    address, honest_port = honest.rsplit(':', 1)
    peers = b''.join(socket.inet_aton('127.1.%d.%d' % (1 + i // 250, 1 + i % 250)) +
                     struct.pack('>H', dead) for i in range(2000))
    peers += socket.inet_aton(address) + struct.pack('>H', int(honest_port))
    body = bencode({b'interval': 1800, b'peers': peers})

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = 'HTTP/1.0'

        def do_GET(self):
            self.send_response(200)
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(('127.0.0.1', port), Handler)
    print('ready', flush=True)
    server.serve_forever()


def first_block_from(path, piece_length):
    data = open(path, 'rb').read()

    def answer(index, begin, size):
        if begin != 0:
            return None
        start = index * piece_length
        return data[start:start + size]
    return answer


class Crowd:
    """Connections kept open from many addresses, each reopened at once when
    the far end closes it (or refuses it). `opening` is what a connection
    sends once connected; `drip` sends it a byte every half second instead."""

    def __init__(self, port, addresses, per_address, opening, drip=False):
        self.port = port
        self.opening = opening
        self.drip = drip
        self.selector = selectors.DefaultSelector()
        self.slots = [a for a in addresses for _ in range(per_address)]
        self.sent = {}
        self.data = {}
        self.serial = 0

    def open(self, address):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.bind((address, 0))
            s.connect(('127.0.0.1', self.port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return False
        self.sent[s] = 0
        self.data[s] = self.opening
        if len(self.opening) >= 68:
            # A peer id of its own for each connection.
            self.data[s] = self.opening[:60] + b'%08d' % self.serial + self.opening[68:]
            self.serial = (self.serial + 1) % 100000000
        self.selector.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE, address)
        return True

    def closed(self, s, address):
        self.selector.unregister(s)
        del self.sent[s]
        del self.data[s]
        s.close()
        self.open(address)

    def send_some(self, s, address, everything):
        at = self.sent[s]
        opening = self.data[s]
        if at >= len(opening):
            self.selector.modify(s, selectors.EVENT_READ, address)
            return
        try:
            n = s.send(opening[at:] if everything else opening[at:at + 1])
        except BlockingIOError:
            return
        except OSError:
            self.closed(s, address)
            return
        self.sent[s] = at + n
        if self.drip or self.sent[s] >= len(opening):
            self.selector.modify(s, selectors.EVENT_READ, address)

    def run(self):
        for address in self.slots:
            self.open(address)
        print('ready', flush=True)
        next_drip = time.monotonic() + 0.5
        while True:
            for key, events in self.selector.select(0.05):
                s, address = key.fileobj, key.data
                if events & selectors.EVENT_READ:
                    try:
                        if not s.recv(65536):
                            self.closed(s, address)
                            continue
                    except BlockingIOError:
                        pass
                    except OSError:
                        self.closed(s, address)
                        continue
                if events & selectors.EVENT_WRITE:
                    self.send_some(s, address, not self.drip)
            if self.drip and time.monotonic() >= next_drip:
                next_drip += 0.5
                for s in list(self.sent):
                    if s in self.sent:
                        self.send_some(s, self.selector.get_key(s).data, False)


def churn_addresses():
    return ['127.0.2.%d' % i for i in range(1, 201)]


def storm(port, info_hash):
    """A thousand connections a second from 200 addresses in turn, each
    sending a handshake and closing."""
    shake = handshake(info_hash, b'-HB0001-reconnectstm')
    addresses = churn_addresses()
    print('ready', flush=True)
    turn = 0
    start = time.monotonic()
    while True:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
        s.setblocking(False)
        try:
            s.bind((addresses[turn % len(addresses)], 0))
            s.connect(('127.0.0.1', port))
        except BlockingIOError:
            pass
        except OSError:
            pass
        turn += 1
        try:
            select_ready = selectors.DefaultSelector()
            select_ready.register(s, selectors.EVENT_WRITE)
            if select_ready.select(0.01):
                s.send(shake)
            select_ready.close()
        except OSError:
            pass
        s.close()
        ahead = start + turn / 1000.0 - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)


def churn(kind, port, info_hash):
    shake = handshake(info_hash, b'-HB0001-churnchurnch')
    addresses = churn_addresses()
    if kind == 'halfopen':
        Crowd(port, addresses, 3, b'').run()
    elif kind == 'drip':
        Crowd(port, addresses, 3, shake, drip=True).run()
    elif kind == 'silent':
        Crowd(port, addresses, 3, shake).run()
    elif kind == 'storm':
        storm(port, info_hash)
    else:
        sys.exit('unknown churn kind ' + kind)


def idle(port, info_hash, address='127.0.0.2', ready_after=3.0):
    """500 connections from one address, each a handshake and Interested;
    one closed is opened again after a second."""
    opening = handshake(info_hash, b'-HB0001-idleinterst0') + struct.pack('>IB', 1, 2)
    crowd = Crowd(port, [address], 500, opening)
    reopen = []

    def closed(s, address):
        crowd.selector.unregister(s)
        del crowd.sent[s]
        del crowd.data[s]
        s.close()
        reopen.append((time.monotonic() + 1.0, address))

    crowd.closed = closed
    for address in crowd.slots:
        crowd.open(address)
    ready_at = time.monotonic() + ready_after
    while True:
        if ready_at and time.monotonic() >= ready_at:
            print('ready', flush=True)
            ready_at = 0
        for key, events in crowd.selector.select(0.05):
            s, address = key.fileobj, key.data
            if events & selectors.EVENT_READ:
                try:
                    if not s.recv(65536):
                        crowd.closed(s, address)
                        continue
                except BlockingIOError:
                    pass
                except OSError:
                    crowd.closed(s, address)
                    continue
            if events & selectors.EVENT_WRITE:
                crowd.send_some(s, address, True)
        now = time.monotonic()
        while reopen and reopen[0][0] <= now:
            crowd.open(reopen.pop(0)[1])


def main():
    waited = len(sys.argv) > 2 and sys.argv[1] == '--wait'
    if waited:
        del sys.argv[1]
        if sys.argv[1] not in FLOODS and sys.argv[1] not in ('halfopen', 'idle', 'churn'):
            sys.exit('--wait is for the modes connecting to 127.0.0.1:PORT')
        wait_listening(int(sys.argv[3] if sys.argv[1] == 'churn' else sys.argv[2]))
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
    elif mode == 'silent':
        seed(int(sys.argv[2]), int(sys.argv[3]), lambda index, begin, size: None)
    elif mode == 'flip':
        seed(int(sys.argv[2]), int(sys.argv[3]), None, target=flip_serve)
    elif mode == 'corruptchoke':
        seed(int(sys.argv[2]), int(sys.argv[3]),
             lambda index, begin, size: b'x' * size if begin == 0 else None,
             after=choke_after_first)
    elif mode == 'slow':
        seed(int(sys.argv[2]), int(sys.argv[3]), slow_from(sys.argv[4], int(sys.argv[5])))
    elif mode == 'deadlist':
        deadlist(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]))
    elif mode == 'idle':
        idle(int(sys.argv[2]), bytes.fromhex(sys.argv[3]), *sys.argv[4:5],
             ready_after=0.0 if waited else 3.0)
    elif mode == 'churn':
        churn(sys.argv[2], int(sys.argv[3]), bytes.fromhex(sys.argv[4]))
    else:
        sys.exit('usage: hostile_peer.py [--wait] keepalive|port|interest|choke|halfopen|corrupt|'
                 'firstblock|corruptblock|silent|flip|corruptchoke|slow|deadlist|idle|churn ...')


main()
