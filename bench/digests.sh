# Helpers for the digest and cipher cases (sha1, sha1_portable, rc4); sourced
# after lib.sh. The two sides take turns on the same file, five runs each, and
# the fastest run of each is kept, so a busy machine disturbs the ratio less.

# gbench_seconds FILTER: one repetition of a bench_digests case, in seconds per
# file.
gbench_seconds() {
  local ns
  ns=$(gbench digests "$1" 1) || return 1
  python3 -c "print($ns / 1e9)"
}

# digest_seconds COMMAND...: wall-clock seconds of one run of a command that
# prints a SHA-1 first on its output (sha1sum, openssl dgst -r), which must be
# the file's ($PORTICO_BENCH_SHA1).
digest_seconds() {
  python3 - "$@" <<'PY'
import os, subprocess, sys, time
start = time.perf_counter()
result = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE, text=True)
elapsed = time.perf_counter() - start
if result.returncode != 0:
    sys.exit(f"{' '.join(sys.argv[1:])} failed with status {result.returncode}")
got = (result.stdout.split() or [""])[0]
if got != os.environ["PORTICO_BENCH_SHA1"]:
    sys.exit(f"{sys.argv[1]} printed {got}, not the file's SHA-1 {os.environ['PORTICO_BENCH_SHA1']}")
print(elapsed)
PY
}

# bench_file SIZE: a file of SIZE random bytes in /dev/shm, removed on exit;
# PORTICO_BENCH_SHA1 is its SHA-1 from coreutils' sha1sum.
bench_file() {
  PORTICO_BENCH_FILE=$(mktemp /dev/shm/portico-digests.XXXXXX)
  export PORTICO_BENCH_FILE
  trap 'rm -f "$PORTICO_BENCH_FILE"' EXIT
  head -c "$1" /dev/urandom >"$PORTICO_BENCH_FILE"
  PORTICO_BENCH_SHA1=$(sha1sum "$PORTICO_BENCH_FILE" | cut -d' ' -f1)
  export PORTICO_BENCH_SHA1
}
