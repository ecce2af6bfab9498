#!/usr/bin/python3
# A libtorrent client for the paced benchmarks, on the address given, with DHT,
# local discovery, port mapping and uTP off. Its driver polls every 0.1 s.
#   paced_lt.py seed TORRENT FOLDER ADDRESS PORT
#       seeds FOLDER on ADDRESS:PORT until killed; prints "listening PORT" once
#       the files are checked. ADDRESS may list several (A.B.C.D,A.B.C.D...),
#       each listened on at PORT: libtorrent takes 0.0.0.0 as the interfaces'
#       own addresses (127.0.0.1 alone on loopback), not as all of 127/8.
#       PORTICO_LT_ALERTS, when set, names a file that gets each of the
#       session's peer, connect and error alerts, one a line: the wall time
#       (seconds since the epoch) and the alert's message, so that a closed
#       connection says why.
#   paced_lt.py leech TORRENT FOLDER PEERS [SECONDS]
#       fetches into FOLDER (from PEERS, A.B.C.D:PORT[,A.B.C.D:PORT]..., or "-"
#       for the metafile's web sources and tracker alone); prints "complete SECONDS
#       CPU" (seconds from the start of the download, and the processor seconds,
#       user and system, of its transfer alone: from just before its session is
#       made to the download complete, without the interpreter's start and the
#       module's import) and exits 0 once every piece is verified; on
#       time-out prints "timeout STATE SECONDS CPU" (the same figures up to
#       then) and exits 1. PORTICO_LT_CONNECTIONS, when set, is the session's
#       connection limit (libtorrent's own is 200).
import os
import resource
import sys
import time

import libtorrent as lt

# The session and torrent set-up are the interoperation tests' peer's.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests',
                                'engine'))
from libtorrent_peer import add, session  # noqa: E402


def main():
    mode, torrent, folder = sys.argv[1], sys.argv[2], sys.argv[3]
    if mode == 'seed':
        alerts = os.environ.get('PORTICO_LT_ALERTS', '')
        category = lt.alert.category_t
        mask = (category.peer_notification | category.connect_notification
                | category.error_notification) if alerts else 0
        # Told its own address (a libtorrent fetcher's peer exchange names
        # the peers it holds, this seed among them), libtorrent dials itself
        # and bans the peer of that connection's far end; with one peer a host
        # (its default) that is every connection from 127.0.0.1, which every
        # fetcher comes from, so no fetch got another byte. A peer an address
        # and port keeps the ban on that connection alone.
        s = session(','.join('%s:%d' % (address, int(sys.argv[5]))
                             for address in sys.argv[4].split(',')), alert_mask=int(mask),
                    allow_multiple_connections_per_ip=True)
        handle = add(s, torrent, folder)
        while not handle.status().is_seeding:
            time.sleep(0.05)
        print('listening %d' % s.listen_port(), flush=True)
        log = open(alerts, 'a', buffering=1) if alerts else None
        while True:
            if log is None:
                time.sleep(0.5)
                continue
            s.wait_for_alert(500)
            for alert in s.pop_alerts():
                log.write('%.3f %s\n' % (time.time(), alert.message()))
    peers = [] if sys.argv[4] == '-' else [p.rsplit(':', 1) for p in sys.argv[4].split(',')]
    limit = float(sys.argv[5]) if len(sys.argv) > 5 else 300.0
    before = resource.getrusage(resource.RUSAGE_SELF)
    limit_connections = os.environ.get('PORTICO_LT_CONNECTIONS', '')
    s = session('0.0.0.0:0', **({'connections_limit': int(limit_connections)}
                                 if limit_connections else {}))
    start = time.monotonic()
    handle = add(s, torrent, folder)
    last = 0.0

    def cpu():
        after = resource.getrusage(resource.RUSAGE_SELF)
        return (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)

    while time.monotonic() - start < limit:
        if handle.status().is_seeding:
            print('complete %.3f %.3f' % (time.monotonic() - start, cpu()), flush=True)
            return 0
        if peers and time.monotonic() - last > 2.0:
            for address, port in peers:
                handle.connect_peer((address, int(port)))
            last = time.monotonic()
        time.sleep(0.1)
    print('timeout %s %.3f %.3f' % (handle.status().state, time.monotonic() - start, cpu()),
          flush=True)
    return 1


if __name__ == '__main__':
    sys.exit(main())
