#!/usr/bin/env bash
# tools/publish's options for large trees and for comparisons: --releases-from
# leaves the early releases unwritten but listed; --whole-replaced stores a
# replaced file whole and an edited one as a delta; --reference writes the
# release's payloads as plain files (deltas that xdelta3 applies, whole files
# equal to the new ones) with a metafile whose url-list, completed by the
# metafile's name, addresses them; an Incremental release's reference metafile
# covers its own folder. Without the options a replaced file stays a delta and
# no reference is written; a --releases-from or --restart outside the versions,
# or a package name that is no plain file name, is refused, and so is a
# --releases-from over a site whose earlier release differs. A DeployStamp
# comes from the releases' content, whatever the folder, and is kept when
# releases are only added; --install records it. Every package document has
# the launcher remove a release's download once it is installed. A tree holding
# symbolic links is refused, naming each, unless --links-as-files ships a link
# to a file inside the tree as that file; a link to a folder, out of the tree
# or dangling is refused even then.
#   publish_test.sh SOURCE_DIR
set -euo pipefail
top=${1:?usage: publish_test.sh SOURCE_DIR}
publish="$top/tools/publish"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
expect() { # expect MESSAGE COMMAND...: counts a failure when the command fails
  local message=$1
  shift
  "$@" || { echo "FAIL: $message"; failures=$((failures + 1)); }
}

mkdir -p "$work/v1/dir" "$work/v2"
head -c 65536 /dev/urandom >"$work/v1/edited.bin"
head -c 65536 /dev/urandom >"$work/v1/replaced.bin"
head -c 65536 /dev/urandom >"$work/v1/dir/removed.bin"
echo same >"$work/v1/same.txt"
cp "$work/v1/edited.bin" "$work/v1/same.txt" "$work/v2/"
printf 'edit' | dd of="$work/v2/edited.bin" bs=1 seek=1000 conv=notrunc status=none
head -c 65536 /dev/urandom >"$work/v2/replaced.bin"
mkdir -p "$work/v2/new dir"
head -c 30000 /dev/urandom >"$work/v2/new dir/added.bin"
url=http://127.0.0.1:9/site/

"$publish" --releases-from 2 --reference --whole-replaced "$url" "$work/site" "$work/v1" "$work/v2"
site=$work/site
expect "release 1 is not written" test ! -e "$site/releases/game/1" -a ! -e "$site/game_1.torrent"
expect "both versions are listed" grep -q '<Version>2</Version>.*game_2.torrent' "$site/game.package"
expect "version 1's list is written" test -s "$site/game_1.sha1"
expect "release 2 is written" test -s "$site/game_2.torrent"
# -D: the source is taken as it is, even where its first bytes look compressed.
expect "the edited file's delta makes it" \
  xdelta3 -d -D -f -s "$work/v1/edited.bin" "$site/reference/game/2/delta/edited.bin" "$work/out.bin"
expect "the delta gives the new file" cmp -s "$work/out.bin" "$work/v2/edited.bin"
expect "the replaced file is whole" cmp -s "$site/reference/game/2/whole/replaced.bin" "$work/v2/replaced.bin"
expect "the added file is whole" cmp -s "$site/reference/game/2/whole/new dir/added.bin" \
  "$work/v2/new dir/added.bin"
expect "only changed files are referenced" test "$(find "$site/reference/game/2" -type f | wc -l)" = 3

# The store's table and the reference metafile, read back.
check_store_and_metafile() {
  python3 - "$@" <<'PY'
import re, sys
site, url, kind = sys.argv[1], sys.argv[2], sys.argv[3]

def decode(data, at=0):
    c = data[at:at + 1]
    if c == b"i":
        end = data.index(b"e", at)
        return int(data[at + 1:end]), end + 1
    if c in (b"l", b"d"):
        items, at = [], at + 1
        while data[at:at + 1] != b"e":
            item, at = decode(data, at)
            items.append(item)
        return (items if c == b"l" else dict(zip(items[::2], items[1::2]))), at + 1
    colon = data.index(b":", at)
    n = int(data[at:colon])
    return data[colon + 1:colon + 1 + n], colon + 1 + n

meta, _ = decode(open(f"{site}/game_2.reference.torrent", "rb").read())
info = meta[b"info"]
paths = sorted("/".join(p.decode() for p in f[b"path"]) for f in info[b"files"])
problems = []
if kind == "vcdiff":
    toc = open(f"{site}/releases/game/2/game_2_1to2.tocstore").read()
    stored = dict(re.findall(r"<FileName>(.*?)</FileName>.*?<DifferenceFile>(\w+)<", toc, re.S))
    if stored != {"edited.bin": "TRUE", "replaced.bin": "FALSE", "new dir\\added.bin": "FALSE"}:
        problems.append(f"store members {stored}")
    want_url, want_paths = url + "reference/game/", ["delta/edited.bin", "whole/new dir/added.bin",
                                                "whole/replaced.bin"]
else:
    want_url = url + "releases/game/"
    want_paths = ["edited.bin", "new dir/added.bin", "remove.manifest", "replaced.bin"]
if meta.get(b"url-list") != want_url.encode():
    problems.append(f"url-list {meta.get(b'url-list')}")
if info[b"name"] != b"2" or paths != want_paths:
    problems.append(f"name {info[b'name']} files {paths}")
if b"reliable" in meta:
    problems.append("the reference metafile names the reliable source")
if problems:
    sys.exit("; ".join(problems))
PY
}
expect "the store and the reference metafile" check_store_and_metafile "$site" "$url" vcdiff

"$publish" --type Incremental --reference "$url" "$work/plain" "$work/v1" "$work/v2"
expect "an Incremental reference covers the release folder" \
  check_store_and_metafile "$work/plain" "$url" incremental

"$publish" "$url" "$work/default" "$work/v1" "$work/v2"
expect "without --whole-replaced a replaced file is a delta" \
  grep -q "<FileName>replaced.bin</FileName>.*<DifferenceFile>TRUE" \
  <(tr -d '\n ' <"$work/default/releases/game/2/game_2_1to2.tocstore" | sed 's|</File>|</File>\n|g')
expect "without --reference nothing is referenced" \
  test ! -e "$work/default/reference" -a ! -e "$work/default/game_2.reference.torrent"

# Two packages in one site keep their own folders; a publication of a package
# whose earlier releases come again as they were (releases only added) keeps its
# DeployStamp, one that changes a release (its files or its store) gets the
# stamp of its releases' content: the same releases have the same stamp in any
# folder (a new server, a clean machine), other releases another, in the range
# of the document's signed 32-bit number and above the small numbers earlier
# publications counted; --restart marks only the releases it names.
stamp() { sed -n 's|.*<DeployStamp>\([0-9]*\)</DeployStamp>.*|\1|p' "$1"; }
in_range() { [ "$1" -ge $((1 << 20)) ] && [ "$1" -le $(((1 << 31) - 2)) ]; }
shared=$work/shared
"$publish" --name launcher --restart 2 "$url" "$shared" "$work/v1" "$work/v2"
"$publish" --name game "$url" "$shared" "$work/v2" "$work/v1"
expect "each package has its own release folders" \
  test -s "$shared/releases/launcher/2/launcher_2_1to2.tocstore" \
  -a -s "$shared/releases/game/2/game_2_1to2.tocstore"
expect "the other package's release is left whole" \
  cmp -s "$shared/releases/launcher/2/remove.manifest" "$site/releases/game/2/remove.manifest"
first=$(stamp "$shared/launcher.package")
expect "a first publication's stamp is in range" in_range "$first"
expect "other releases have another stamp" test "$(stamp "$shared/game.package")" != "$first"
"$publish" --name launcher --restart 2 "$url" "$shared" "$work/v1" "$work/v2"
expect "the same releases keep their stamp" test "$(stamp "$shared/launcher.package")" = "$first"
"$publish" --name launcher --restart 2 "$url" "$work/fresh" "$work/v1" "$work/v2"
expect "the same releases in a fresh folder have the same stamp" \
  test "$(stamp "$work/fresh/launcher.package")" = "$first"
"$publish" --name launcher --restart 2 "$url" "$shared" "$work/v1" "$work/v2" "$work/v1"
expect "a release added keeps the stamp" test "$(stamp "$shared/launcher.package")" = "$first"
"$publish" --name launcher --restart 2 "$url" "$shared" "$work/v1" "$work/v1"
changed=$(stamp "$shared/launcher.package")
expect "a release changed gets a new stamp" test "$changed" != "$first"
"$publish" --name launcher --restart 2 "$url" "$work/fresh" "$work/v1" "$work/v1"
expect "so does the same change in a fresh folder" \
  test "$(stamp "$work/fresh/launcher.package")" = "$changed" -a "$changed" != "$first"
"$publish" --name launcher --restart 2 "$url" "$shared" "$work/v1" "$work/v2"
expect "releases changed back get their own stamp again" \
  test "$(stamp "$shared/launcher.package")" = "$first"
"$publish" --name launcher --whole-replaced --restart 2 "$url" "$shared" "$work/v1" "$work/v2"
other_store=$(stamp "$shared/launcher.package")
expect "the same files in another store get a new stamp" \
  test "$other_store" != "$first" -a "$other_store" != "$changed"
# A store changed on the site (broken, then mended by publishing the same
# trees again) gets a stamp of its own: what was held or half downloaded of it
# is not taken for the mended one.
"$publish" --name launcher "$url" "$work/mended" "$work/v1" "$work/v2"
python3 -c 'import sys; p = sys.argv[1]; d = bytearray(open(p, "rb").read())
d[d.index(b"6:pieces") + 12] ^= 0xFF; open(p, "wb").write(d)' "$work/mended/launcher_2.torrent"
"$publish" --name launcher "$url" "$work/mended" "$work/v1" "$work/v2"
mended=$(stamp "$work/mended/launcher.package")
expect "the same trees over a changed store get a stamp of their own" \
  test "$mended" != "$first" -a "$mended" != "$other_store"
expect "every stamp is in range" in_range "$mended"
expect "every stamp is in range" in_range "$changed"
expect "every stamp is in range" in_range "$other_store"

# --releases-from V over a site whose release before V differs is refused,
# naming the release, and the site is left as it was: that release's download
# would stay the earlier one's. Releases before V as the site holds them, or
# none held, are taken, and the stamp is the one a whole publication gets.
cp -r "$shared" "$work/before"
status=0
"$publish" --name launcher --releases-from 3 "$url" "$shared" "$work/v1" "$work/v1" "$work/v2" \
  2>"$work/refused.err" || status=$?
expect "a changed release before --releases-from is refused" test "$status" = 2
expect "the refusal names release 2" grep -q "release 2 is not the one" "$work/refused.err"
expect "the refused publication writes nothing" diff -rq "$work/before" "$shared"
"$publish" --name launcher --whole-replaced --restart 2 --releases-from 3 "$url" "$shared" \
  "$work/v1" "$work/v2" "$work/v1"
expect "releases before V as the site holds them are taken" \
  test "$(stamp "$shared/launcher.package")" = "$other_store"
"$publish" --name launcher --releases-from 2 "$url" "$work/partial" "$work/v1" "$work/v1"
expect "a site holding none of them is written from V on with the whole stamp" \
  test "$(stamp "$work/partial/launcher.package")" = "$changed"

# --install records the publication its release 1 comes from.
"$publish" --install "$work/installed" "$url" "$work/fresh" "$work/v1" "$work/v2"
expect "the installation records the publication" \
  test "$(stamp "$work/installed/game.version")" = "$(stamp "$work/fresh/game.package")"
expect "the restart mark is on release 2 only" \
  test "$(grep -c '<RestartRequired>TRUE</RestartRequired>' "$shared/launcher.package")" = 1 \
  -a "$(grep -c '<Version>2</Version><Name>v2</Name><RestartRequired>TRUE' "$shared/launcher.package")" = 1
expect "without --restart nothing is marked" test "$(grep -c RestartRequired "$shared/game.package")" = 0
# An installed release's download is removed: it is as large as what changed
# (release 1's as the whole game) and of no use once installed.
for document in "$site/game.package" "$shared/game.package" "$work/plain/game.package"; do
  expect "$document removes the downloads" \
    grep -q '<PerformPostExpandDelete>TRUE</PerformPostExpandDelete>' "$document"
done

# Symbolic links: a release holds files only, so a tree with links is refused
# (exit 2, nothing written), naming each link, what it names and why; with
# --links-as-files a link to a file inside the tree (also through another
# link) ships as that file, while a link to a folder, one out of the tree and
# a dangling one are still refused: none is left out in silence, none is
# followed out of the tree.
linked=$work/linked
mkdir -p "$linked/lib" "$work/elsewhere"
echo "library" >"$linked/lib/libx.so.1"
echo "secret" >"$work/elsewhere/secret.txt"
ln -s libx.so.1 "$linked/lib/libx.so"
ln -s lib/libx.so "$linked/libx-link"
links_site=$work/links
status=0
"$publish" "$url" "$links_site" "$linked" 2>"$work/links.err" || status=$?
expect "a tree with links to files inside is refused" test "$status" = 2
expect "each link is named" grep -q "lib/libx.so -> libx.so.1 (a file inside the tree" "$work/links.err"
expect "each link is named" grep -q "libx-link -> lib/libx.so (a file inside the tree" "$work/links.err"
expect "the refused tree writes nothing" test ! -e "$links_site"
"$publish" --links-as-files --type Incremental "$url" "$links_site" "$linked"
expect "--links-as-files ships a link as the file it names" \
  cmp -s "$links_site/releases/game/1/lib/libx.so" "$linked/lib/libx.so.1"
expect "so does a link to a link" cmp -s "$links_site/releases/game/1/libx-link" "$linked/lib/libx.so.1"
expect "both links are listed as files" test "$(grep -c 'libx' "$links_site/game_1.sha1")" = 3
ln -s ../elsewhere/secret.txt "$linked/outside.txt"
ln -s nowhere "$linked/dangling"
ln -s lib "$linked/folder"
for options in "" "--links-as-files"; do
  status=0
  # shellcheck disable=SC2086
  "$publish" $options "$url" "$work/links-bad" "$linked" 2>"$work/links.err" || status=$?
  expect "links that cannot ship are refused ($options)" test "$status" = 2
  expect "the link out of the tree is named ($options)" \
    grep -q "outside.txt -> ../elsewhere/secret.txt (outside the tree)" "$work/links.err"
  expect "the dangling link is named ($options)" grep -q "dangling -> nowhere (dangling)" "$work/links.err"
  expect "the link to a folder is named ($options)" grep -q "folder -> lib (a folder)" "$work/links.err"
  expect "nothing is written ($options)" test ! -e "$work/links-bad"
done

# Each release carries its content digest (the SHA-1 of its sha1sum list), and
# --install records release 1's: a release published again under its number
# with other files gets another digest, the same files the same one.
digest() { sed -n "s|.*<Release Digest=\"\([0-9a-f]*\)\"><Version>$2</Version>.*|\1|p" "$1"; }
expect "release 2's digest is its list's" \
  test "$(digest "$work/fresh/game.package" 2)" = "$(sha1sum <"$work/fresh/game_2.sha1" | cut -c1-40)"
expect "the installation records release 1's digest" \
  grep -q "<ReleaseDigest>$(digest "$work/fresh/game.package" 1)</ReleaseDigest>" "$work/installed/game.version"
expect "other files under a number give another digest" \
  test "$(digest "$shared/game.package" 1)" = "$(digest "$shared/launcher.package" 2)" \
  -a "$(digest "$shared/game.package" 2)" != "$(digest "$shared/launcher.package" 2)"

for bad in "--releases-from 0" "--releases-from 3" "--restart 3" "--name ../x"; do
  status=0
  # shellcheck disable=SC2086
  "$publish" $bad "$url" "$work/bad" "$work/v1" "$work/v2" 2>/dev/null || status=$?
  expect "$bad is refused" test "$status" = 2
done

[ "$failures" -eq 0 ] && echo "publish_test: every check passed"
exit $((failures > 0))
