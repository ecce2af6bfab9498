// Tests of the content: setup from metafiles made by mktorrent (info hash as
// libtorrent reports it), the start-up scan over complete, partial, corrupted
// and missing files, piece authentication, metainfo keys, hostile metafiles
// refused without creating anything, and contents fetched over HTTP.
#include <gtest/gtest.h>

#include <dirent.h>
#include <set>
#include <string>

#include "core/bitfield.h"
#include "core/mutex.h"
#include "engine/cache.h"
#include "engine/content.h"
#include "engine/content_internal.h"
#include "engine/filelist.h"
#include "engine/metafile.h"
#include "engine/storage.h"
#include "engine/urllist.h"
#include "engine/urllist_internal.h"
#include "tests/support/log_capture.h"
#include "tests/support/missing_tool.h"
#include "tests/support/nginx_server.h"
#include "tests/support/support.h"

using testsupport::AlertSeen;
using testsupport::AlertText;
using testsupport::CaptureAlerts;

namespace {

// Used for one comparison, the info hash as libtorrent computes it. When the interpreter or the
// module is absent the command returns non-zero and that comparison is passed over, so neither is
// needed for the suite to pass.
const char kPython[] = "/usr/bin/python3";

// Bencode byte string: the length in bytes, a colon, the bytes themselves. S("one.bin") gives
// "7:one.bin". The length comes from size(), so raw digests holding zero bytes are encoded whole.
std::string S(const std::string &text) {
    return std::to_string(text.size()) + ":" + text;
}
// Bencode integer. The sign passes through, so I(-100) gives "i-100e", which the refusal cases
// need.
std::string I(long long value) {
    return "i" + std::to_string(value) + "e";
}

// The "pieces" value for content cut into pieces of the given length.
std::string PieceTable(const std::string &content, size_t pieceLength) {
    std::string table;
    // substr clips at the end of the content, so a short last piece is hashed at its own size. For
    // 40000 bytes in pieces of 16384 the loop runs at 0, 16384 and 32768 and yields three 20-byte
    // digests, the last over 7232 bytes. Empty content gives an empty table. The piece length must
    // be above zero or the loop would not advance.
    for (size_t at = 0; at < content.size(); at += pieceLength)
        table += testsupport::Sha1Bytes(content.substr(at, pieceLength));
    return table;
}

// Every entry below a folder (relative names, folders with a trailing '/').
void ListTree(const std::string &root, const std::string &prefix, std::set<std::string> *out) {
    // A folder that cannot be opened adds nothing and raises no error, so the caller must pass a
    // root that exists for the listing to mean anything.
    DIR *dir = opendir((root + "/" + prefix).c_str());
    if (!dir)
        return;
    while (struct dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        // The folder itself is recorded before its entries, so an empty folder shows up too. A
        // symbolic link has its own entry type and is listed as a plain name, never followed,
        // which keeps the walk inside the root.
        if (e->d_type == DT_DIR) {
            out->insert(prefix + name + "/");
            ListTree(root, prefix + name + "/", out);
        } else {
            out->insert(prefix + name);
        }
    }
    closedir(dir);
}

// The held pieces as text, piece 0 leftmost, so "1000" means that piece 0 alone is held. The
// length of the string is the size of the bitfield, so a comparison checks the piece count as
// well.
std::string Bits(BitfieldStruct *field) {
    int size = 0;
    Bitfield_GetSize(field, &size);
    std::string out;
    for (int i = 0; i < size; i++)
        out += Bitfield_Test(field, i) ? '1' : '0';
    return out;
}

// Gives a test a fresh content, a temporary folder and alert capture. TearDown runs before the
// members are destroyed, so the content goes while its source bytes and its folder still exist.
class ContentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Capture starts before the content is created, so lines logged during creation are caught
        // as well.
        CaptureAlerts();
        Content_Create(&content_);
    }
    void TearDown() override { Content_Destroy(&content_); }
    // Hands over metafile bytes and returns the result of Content_Open, 1 when accepted and 0 when
    // refused. The bytes are kept in a member because the content is given a pointer into them; a
    // local string would be gone once this method returns.
    int OpenBuffer(const std::string &bytes) {
        buffer_ = bytes;
        Content_SetSourceBuffer(content_, buffer_.data(), (int64_t)buffer_.size());
        return Content_Open(content_);
    }
    ContentStruct *content_ = nullptr;
    std::string buffer_;
    testsupport::TempDir dir_;
};

// Three files for a multi-file metafile with piece length 32768.
struct Sample {
    // In content order: a covers offsets 0-39999, b 40000-99999 and c 100000-129999. The piece
    // arithmetic in the scan test rests on this order, and all() must join the files the same way
    // as the metafile lists them.
    std::string a, b, c; // file contents
    std::string all() const { return a + b + c; }
};

Sample MakeSample() {
    Sample s;
    for (int i = 0; i < 40000; i++)
        s.a += (char)(i * 7);
    // A constant byte other than zero, so zero bytes added when a cut file is grown can never pass
    // for the real data.
    s.b = std::string(60000, 'b');
    for (int i = 0; i < 30000; i++)
        s.c += (char)(i * 13 + 1);
    return s; // 130000 bytes: pieces 0-3 of 32768 (the last of 31696 bytes)
}

PORTICO_SUITE_LABELS(ContentTest, "threaded");

TEST_F(ContentTest, ScanRecognisesCompletePartialCorruptAndMissingFiles) {
    if (!testsupport::HaveProgram("mktorrent"))
        GTEST_SKIP() << "mktorrent missing";
    Sample s = MakeSample();
    std::string src = dir_ / "src";
    ASSERT_EQ(0, testsupport::RunCommand("mkdir -p '" + src + "/pack/sub'"));
    testsupport::WriteFile(src + "/pack/a.bin", s.a);
    testsupport::WriteFile(src + "/pack/sub/b.bin", s.b);
    testsupport::WriteFile(src + "/pack/sub/c.bin", s.c);
    std::string torrent = dir_ / "pack.torrent";
    // "-l 15" sets the piece length to 2 to the power 15, which is 32768. Changing into the source
    // folder first makes the recorded name plain "pack" and not a full path.
    ASSERT_EQ(0, testsupport::RunCommand("cd '" + src + "' && mktorrent -l 15 -a http://t/a -o '" +
                                         torrent + "' pack >/dev/null"));
    Content_SetSource(content_, torrent.c_str(), CONTENT_SOURCE_METAFILE);
    ASSERT_EQ(1, Content_Open(content_)) << AlertText();
    int pieces = 0;
    Content_GetPieceCount(content_, &pieces);
    ASSERT_EQ(4, pieces);
    int size = 0;
    Content_GetPieceSize(content_, 3, &size);
    // 130000 - 98304 leaves 31696 bytes for the last piece.
    EXPECT_EQ(130000 - 3 * 32768, size);
    char text[80];
    Content_GetInfoHashText(content_, text, sizeof text);
    std::string out;
    // Upper case matches the form Content_GetInfoHashText writes, and print ends its output with a
    // newline, hence the one added to the expected text.
    if (testsupport::RunCommand(std::string(kPython) +
                                    " -c 'import sys, libtorrent as lt; print(str(lt.torrent_info("
                                    "sys.argv[1]).info_hash()).upper())' '" +
                                    torrent + "'",
                                &out) == 0) {
        EXPECT_EQ(out, std::string(text) + "\n");
    }
    char path[CONTENT_TEXT_SIZE];
    // Before any Content_SetPath call the path comes from the name in the metafile, with a
    // trailing slash because the content has several files.
    Content_GetPath(content_, path);
    EXPECT_STREQ("pack/", path);
    char source[CONTENT_TEXT_SIZE];
    Content_GetSourceFileName(content_, source, sizeof source);
    EXPECT_STREQ("pack.torrent", source);
    URLListStruct *trackers = nullptr;
    Content_GetTrackerList(content_, &trackers);
    int trackerCount = 0;
    URLList_GetCount(trackers, &trackerCount);
    EXPECT_EQ(1, trackerCount);

    // The source folder already holds the whole download.
    Content_SetPath(content_, (src + "/pack").c_str());
    ASSERT_EQ(1, Content_ScanExisting(content_)) << AlertText();
    BitfieldStruct *held = nullptr;
    Content_GetBitfield(content_, &held);
    EXPECT_EQ("1111", Bits(held));
    // Starts at a value the check below rejects, so a getter that left it untouched would be
    // noticed.
    int64_t left = -1;
    Content_GetBytesLeft(content_, &left);
    EXPECT_EQ(0, left);
    int all = 0;
    FileListStruct *list = nullptr;
    Content_GetFileList(content_, &list);
    FileList_AllCompleted(list, &all);
    EXPECT_EQ(1, all);

    // Now: a.bin whole, b.bin cut after 20000 bytes, c.bin with one byte changed.
    std::string dl = dir_ / "dl";
    ASSERT_EQ(0, testsupport::RunCommand("mkdir -p '" + dl + "/sub'"));
    testsupport::WriteFile(dl + "/a.bin", s.a);
    // The kept bytes are content offsets 40000-59999. Piece 1 runs to 65535, so its last 5536
    // bytes are missing.
    testsupport::WriteFile(dl + "/sub/b.bin", s.b.substr(0, 20000));
    std::string c = s.c;
    // Content offset 100000 + 28000 = 128000, inside piece 3, which starts at 98304. Flipping one
    // bit keeps the file size right, so only the hash can tell.
    c[28000] ^= 1;
    testsupport::WriteFile(dl + "/sub/c.bin", c);
    ContentStruct *second = nullptr;
    Content_Create(&second);
    Content_SetSource(second, torrent.c_str(), CONTENT_SOURCE_METAFILE);
    ASSERT_EQ(1, Content_Open(second));
    Content_SetPath(second, dl.c_str());
    ASSERT_EQ(1, Content_ScanExisting(second)) << AlertText();
    // The pointer now refers to the bitfield of the second content; the first content's result was
    // checked before this point.
    Content_GetBitfield(second, &held);
    // Piece 0 lies in a.bin; piece 1 spans a.bin and b.bin bytes 0-25535, of
    // which only 20000 were kept; piece 2 lies wholly in grown bytes of b.bin
    // (skipped); piece 3 holds the changed byte of c.bin.
    EXPECT_EQ("1000", Bits(held));
    int failed = 0;
    Content_GetFailedCount(second, &failed);
    EXPECT_EQ(2, failed); // piece 1 (cut b.bin) and piece 3 (changed byte)
    Content_GetBytesLeft(second, &left);
    // Only piece 0 counts as held, so 97232 bytes are left, although much of the other data is
    // already on disk. Bytes left follow verified pieces, not file sizes.
    EXPECT_EQ(130000 - 32768, left);
    // The scan grew the cut file to its full 60000 bytes with zeros and left the 20000 kept bytes
    // as they were.
    EXPECT_EQ(s.b.substr(0, 20000) + std::string(40000, '\0'),
              testsupport::ReadFile(dl + "/sub/b.bin"));
    // The check progress reaches the piece count even though piece 2 was skipped without hashing,
    // so skipped pieces advance it too.
    int progress = 0;
    Content_GetCheckProgress(second, &progress);
    EXPECT_EQ(4, progress);

    // The missing blocks arrive: pieces verify and the files complete.
    std::string data = s.all();
    // Piece 0 is already held, so the loop starts at 1. Each piece is written whole from its first
    // byte. Piece 1 crosses a file border: its first 7232 bytes end a.bin and the other 25536
    // begin b.bin, so a single write has to be split over two files.
    for (int i = 1; i < 4; i++) {
        int bytes = 0;
        Content_GetPieceSize(second, i, &bytes);
        ASSERT_EQ(1, Content_Write(data.data() + i * 32768, second, i, 0, bytes));
        int bad = -1;
        EXPECT_EQ(1, Content_AuthenticatePiece(second, i, &bad));
        EXPECT_EQ(0, bad);
    }
    Content_GetBitfield(second, &held);
    EXPECT_EQ("1111", Bits(held));
    FileList_AllCompleted(second->FileList, &all);
    EXPECT_EQ(1, all);
    // Rewriting piece 3 also put back the byte that was changed on disk.
    EXPECT_EQ(s.c, testsupport::ReadFile(dl + "/sub/c.bin"));
    Content_Destroy(&second);
}

// Blocks of 1 MiB checked by the check's two threads, straight from the file
// and then through the disk cache and storage: a changed byte late in a
// block, at a block's start and at the content's end each fail their own
// block alone, and the reads still run back to back, so the cache serves the
// pass as a scan.
TEST_F(ContentTest, ScanChecksBlocksOnTwoThreadsInFileOrder) {
    const int blockLength = 1 << 20;
    // 9 MiB less 1000 bytes, so the ninth block is short at 1047576 bytes and the check must not
    // take the last block for a full one.
    std::string data(9 * blockLength - 1000, '\0');
    // The low byte kept is bits 13 to 20 of the product. Moving one block on, by 2 to the power
    // 20, flips bit 20 because the multiplier is odd, so each byte differs from the one a block
    // earlier and hashing a neighbouring block by mistake would fail.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)((i * 2654435761u) >> 13);
    std::string doc = "d4:infod6:length" + I((long long)data.size()) + "4:name" + S("big.bin") +
                      "12:piece length" + I(blockLength) + "6:pieces" +
                      S(PieceTable(data, blockLength)) + "ee";
    std::string changed = data;
    // Offset 786437 of block 2, far enough in that a check which stopped after the first reads of
    // a block would miss it. The next two lines change the first byte of block 5 and the last byte
    // of block 8.
    changed[2 * blockLength + 6 * 131072 + 5] ^= 1;
    changed[5 * blockLength] ^= 1;
    changed[changed.size() - 1] ^= 1;
    testsupport::WriteFile(dir_ / "big.bin", changed);
    StorageStruct *storage = nullptr;
    CacheStruct *cache = nullptr;
    Storage_Create(&storage);
    Cache_Create(&cache);
    // The cache reads through the storage, so the storage is created first and destroyed last.
    Cache_SetParent(cache, nullptr, storage);
    // 1 MiB, the size of one block, against a file of about 9 MiB: the cache cannot hold the whole
    // file during the pass.
    ASSERT_EQ(1, Cache_SetBufferSize(cache, 1 << 20));
    // Pass 0 reads the file directly and pass 1 through the cache. Both must give the same bits,
    // failure count and bytes left.
    for (int cached = 0; cached < 2; cached++) {
        ContentStruct *content = nullptr;
        Content_Create(&content);
        // The storage is attached before Content_Open, as the other test that uses a cache does
        // too.
        if (cached)
            FileList_SetStorage(content->FileList, cache, storage);
        buffer_ = doc;
        Content_SetSourceBuffer(content, buffer_.data(), (int64_t)buffer_.size());
        ASSERT_EQ(1, Content_Open(content)) << AlertText();
        Content_SetPath(content, dir_.path().c_str());
        ASSERT_EQ(1, Content_ScanExisting(content)) << AlertText();
        BitfieldStruct *held = nullptr;
        Content_GetBitfield(content, &held);
        // Blocks 2, 5 and 8 fail, and the good blocks beside them stay good. A result filed under
        // the wrong index by one of the threads would shift a zero.
        EXPECT_EQ("110110110", Bits(held)) << "cached " << cached;
        int failed = 0;
        Content_GetFailedCount(content, &failed);
        EXPECT_EQ(3, failed);
        int64_t left = 0;
        Content_GetBytesLeft(content, &left);
        // Blocks 2 and 5 at full size plus the short block 8: 2097152 + 1047576 = 3144728 bytes.
        EXPECT_EQ(2LL * blockLength + (blockLength - 1000), left);
        Content_Destroy(&content);
    }
    CacheStatsStruct stats;
    int freeBlocks = 0;
    // Only the second pass went through this cache, so the figures describe that pass alone.
    ASSERT_EQ(1, Cache_GetStatistics(cache, &stats, &freeBlocks));
    EXPECT_GE(stats.ScanReads, 7);
    // A failed check only marks the block as not held; the bad bytes stay in the file.
    EXPECT_EQ(changed, testsupport::ReadFile(dir_ / "big.bin"));
    Cache_Destroy(&cache);
    Storage_Destroy(&storage);
}

TEST_F(ContentTest, AuthenticationCountsFailuresAndSkipsHeldPieces) {
    std::string data(40000, 'x');
    // Makes piece 0 differ from a run of 'x' in a single byte, so the all-'x' block used below has
    // the right size and the wrong hash.
    data[5] = 'y';
    std::string info = "d6:length" + I(40000) + "4:name" + S("one.bin") + "12:piece length" +
                       I(16384) + "6:pieces" + S(PieceTable(data, 16384)) + "e";
    ASSERT_EQ(1, OpenBuffer("d4:info" + info + "e")) << AlertText();
    char name[CONTENT_TEXT_SIZE];
    Content_GetName(content_, name);
    EXPECT_STREQ("one.bin", name);
    Content_SetPath(content_, dir_.path().c_str());
    // The folder is empty here. The scan still succeeds, and the failure count of 1 checked
    // further down shows that missing data is not counted as a failed piece.
    ASSERT_EQ(1, Content_ScanExisting(content_));
    int failed = -1;
    std::string wrong(16384, 'x');
    ASSERT_EQ(1, Content_Write(wrong.data(), content_, 0, 0, 16384));
    // Verification reports a FAILED piece as 1, and so also one outside the content.
    EXPECT_EQ(CONTENT_PIECE_FAILED, Content_VerifyPiece(content_, 0));
    EXPECT_EQ(CONTENT_PIECE_FAILED, Content_VerifyPiece(content_, 3));
    // Mind the opposite senses: Content_VerifyPiece returns 1 for a failed piece, while
    // Content_AuthenticatePiece returns 0 and sets its last argument to 1.
    EXPECT_EQ(0, Content_AuthenticatePiece(content_, 0, &failed));
    EXPECT_EQ(1, failed);
    int count = 0;
    Content_GetFailedCount(content_, &count);
    // The two failed verifications above left the count alone; the failed authentication raised
    // it.
    EXPECT_EQ(1, count);
    ASSERT_EQ(1, Content_Write(data.data(), content_, 0, 0, 16384));
    EXPECT_EQ(CONTENT_PIECE_OK, Content_VerifyPiece(content_, 0));
    EXPECT_EQ(1, Content_AuthenticatePiece(content_, 0, &failed));
    EXPECT_EQ(0, failed);
    // Held already: no new hash, even when the bytes on disk changed since.
    ASSERT_EQ(1, Content_Write(wrong.data(), content_, 0, 0, 16384));
    EXPECT_EQ(1, Content_AuthenticatePiece(content_, 0, &failed));
    EXPECT_EQ(0, failed);
    // Pieces are numbered 0 to 2 for 40000 bytes, so 3 is the first index outside. Authentication
    // treats it as a failed piece.
    EXPECT_EQ(0, Content_AuthenticatePiece(content_, 3, &failed));
    EXPECT_EQ(1, failed);
    // With verification off every piece is accepted.
    Content_DisableVerify(content_);
    // Piece 1 was never written, so its hash could not match; it passes only because hashing is
    // switched off.
    EXPECT_EQ(CONTENT_PIECE_OK, Content_VerifyPiece(content_, 1));
    EXPECT_EQ(1, Content_AuthenticatePiece(content_, 1, &failed));
    EXPECT_EQ(0, failed);
}

// A whole piece reads back as written, the short last one at its own size;
// an index outside the content is refused with its line. The content's tag
// tells a content from another record.
TEST_F(ContentTest, ReadPieceReadsWholePiecesAndTheTagNamesTheRecord) {
    std::string data(40000, 0);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (char)(i * 31 + 7);
    std::string info = "d6:length" + I(40000) + "4:name" + S("whole.bin") + "12:piece length" +
                       I(16384) + "6:pieces" + S(PieceTable(data, 16384)) + "e";
    ASSERT_EQ(1, OpenBuffer("d4:info" + info + "e")) << AlertText();
    Content_SetPath(content_, dir_.path().c_str());
    ASSERT_EQ(1, Content_ScanExisting(content_));
    ASSERT_EQ(1, Content_Write(data.data(), content_, 0, 0, 16384));
    ASSERT_EQ(1, Content_Write(data.data() + 16384, content_, 1, 0, 16384));
    ASSERT_EQ(1, Content_Write(data.data() + 32768, content_, 2, 0, 40000 - 32768));
    for (int index : {0, 2}) {
        // Eight bytes longer than a full piece and filled with a marker, so a read that runs past
        // the piece leaves a trace.
        std::string piece(16384 + 8, '#');
        ASSERT_EQ(1, Content_ReadPiece(piece.data(), content_, index)) << index;
        // The last piece holds 40000 - 32768 = 7232 bytes. For it the remaining 9160 bytes of the
        // buffer must still be markers, which shows that the read stops at the piece's own size
        // and not at the piece length.
        const size_t size = index == 2 ? 40000 - 32768 : 16384;
        EXPECT_EQ(data.substr((size_t)index * 16384, size), piece.substr(0, size)) << index;
        EXPECT_EQ(std::string(16384 + 8 - size, '#'), piece.substr(size)) << index;
    }
    std::string piece(16384, 0);
    EXPECT_EQ(0, Content_ReadPiece(piece.data(), content_, 3));
    EXPECT_TRUE(AlertSeen("Piece outside content [3]"));

    EXPECT_EQ(1, Content_IsContent(content_));
    EXPECT_EQ(0, Content_IsContent(nullptr));
    // A valid record of another kind. Content_IsContent answers 0 for it and for null, so it can
    // be asked about an unknown record, whereas a call that requires a certain kind stops the
    // program on a mismatch.
    MetaFileStruct *doc = nullptr;
    MetaFile_Create(&doc);
    EXPECT_EQ(0, Content_IsContent(doc));
    MetaFile_Destroy(&doc);
}

TEST_F(ContentTest, MetainfoKeysListsAndGeometry) {
    std::string data(1000000, 'z');
    std::string doc = "d8:ANNOUNCE" + S("http://t1/a") + "13:announce-listll" + S("http://t2/a") +
                      S("http://T1/A") + "el" + S("http://t3/a") + "ee11:reliable-id" +
                      S("ignored") + "8:reliable" + S("http://w1/") + "11:reliable-id" + S("w1") +
                      "13:reliable-listll" + S("http://w2/") + S("http://w3/") +
                      "ee16:reliable-list-idll" + S("a") + S("b") + S("c") + S("d") +
                      "ee13:creation date" + I(1700000000) + "7:comment" + S("c") + "5:extra" +
                      I(1) + "4:infod6:length" + I(1000000) + "4:name" + S("big.bin") +
                      "12:piece length" + I(262144) + "6:pieces" + S(PieceTable(data, 262144)) +
                      "7:private" + S("yes") + "6:closed" + I(1) + "ee";
    ASSERT_EQ(1, OpenBuffer(doc)) << AlertText();
    EXPECT_TRUE(AlertSeen("Unknown root field [T:1] 5:[extra]"));
    int pieces = 0, size = 0, closed = 0;
    Content_GetPieceCount(content_, &pieces);
    EXPECT_EQ(4, pieces);
    Content_GetPieceSize(content_, 3, &size);
    // 1000000 - 3 * 262144 = 213568. The next index, 4, is outside and the getter returns 0 for
    // it.
    EXPECT_EQ(213568, size);
    EXPECT_EQ(0, Content_GetPieceSize(content_, 4, &size));
    Content_GetClosed(content_, &closed);
    EXPECT_EQ(1, closed);
    // The metafile gives this flag as the text "yes" and the closed flag as the integer 1; both
    // forms end up as 1.
    EXPECT_EQ(1, content_->Private);
    EXPECT_EQ(1700000000, content_->CreationDate);
    URLListStruct *list = nullptr;
    Content_GetTrackerList(content_, &list);
    std::string urls;
    URLListMemberStruct *m = nullptr;
    // The same variable is both the current member and the place for the next one. The walk ends
    // when the call returns 0, which also covers an empty list.
    for (int ok = URLList_GetFirst(list, &m); ok; ok = URLListMember_GetNext(m, &m))
        urls += std::string(m->URL) + ";";
    // The single announce URL comes first, then the lists in document order with their tiers
    // flattened. The repeated URL is dropped.
    EXPECT_EQ("http://t1/a;http://t2/a;http://t3/a;", urls);
    Content_GetReliableList(content_, &list);
    urls.clear();
    for (int ok = URLList_GetFirst(list, &m); ok; ok = URLListMember_GetNext(m, &m))
        urls += std::string(m->URL) + "=" + m->Id + ";";
    // The id list restarts at the first entry; ids past the end are dropped.
    EXPECT_EQ("http://w1/=a;http://w2/=b;http://w3/=c;", urls);
    EXPECT_STREQ("http://w1/", content_->FirstReliable);
    // The digest is the SHA-1 of the 20 raw bytes of the info hash, not of its hexadecimal text.
    uint8_t hash[20], digest[20];
    Content_GetInfoHash(content_, hash);
    Content_GetInfoHashDigest(content_, digest);
    EXPECT_EQ(testsupport::Sha1Bytes(std::string(reinterpret_cast<char *>(hash), 20)),
              std::string(reinterpret_cast<char *>(digest), 20));
}

TEST_F(ContentTest, SliceSizeBounds) {
    // Both limits are inclusive: 4096 and 131072 pass, while one below and one above are refused.
    // The alert shows the lower limit, the refused value and the upper limit, in that order.
    EXPECT_EQ(1, Content_SetSliceSize(content_, 4096));
    EXPECT_EQ(1, Content_SetSliceSize(content_, 131072));
    EXPECT_EQ(0, Content_SetSliceSize(content_, 4095));
    EXPECT_TRUE(AlertSeen("Slice size is invalid (4096 | 4095 | 131072)"));
    EXPECT_EQ(0, Content_SetSliceSize(content_, 131073));
    Content_SetSliceSize(content_, 16384);
    std::string data(10000, 'q');
    ASSERT_EQ(1,
              OpenBuffer("d4:infod6:length" + I(10000) + "4:name" + S("s.bin") + "12:piece length" +
                         I(8192) + "6:pieces" + S(PieceTable(data, 8192)) + "ee"));
    int slice = 0;
    Content_GetSliceSize(content_, &slice);
    // The slice size was set to 16384, but the pieces are only 8192 bytes long, so opening lowers
    // it to the piece length. A slice never has to reach past its piece.
    EXPECT_EQ(8192, slice);
}

TEST_F(ContentTest, HostileMetafilesAreRefusedAndCreateNothing) {
    // One digest, the right number for 100 bytes in a single piece. Each case can then break one
    // thing while the rest stays consistent.
    std::string table = PieceTable(std::string(100, 'x'), 16384);
    // The first argument supplies the length or file list together with the name, and goes in
    // front of the piece fields.
    auto info = [&](const std::string &files, long long pieceLength, const std::string &pieces) {
        return "d4:infod" + files + "12:piece length" + I(pieceLength) + "6:pieces" + S(pieces) +
               "ee";
    };
    std::string one = "6:length" + I(100) + "4:name" + S("f.bin");
    // The path must arrive already encoded as a list. Of the two closing letters after it, the
    // first ends the file's dictionary and the second the file list.
    auto multi = [](const std::string &path) {
        return "5:filesld6:length" + I(100) + "4:path" + path + "ee4:name" + S("pack");
    };
    // The logged text needs to be only part of an alert. Some values sit right at an edge:
    // 67108865 is 64 MiB plus one, 4294967296 would become 0 if cut to 32 bits, and 20 + 21 = 41
    // bytes of hashes leave a remainder of 1. The truncated case announces a name of 5 bytes and
    // supplies 3.
    const struct {
        const char *name;
        std::string doc;
        const char *logged;
    } cases[] = {
        {"piece length 0", info(one, 0, table), "Piece length invalid"},
        {"negative piece length", info(one, -16384, table), "Piece length invalid"},
        {"huge piece length", info(one, 4294967296LL, table), "Piece length invalid"},
        {"piece length over 64 MiB", info(one, 67108865LL, table), "Piece length invalid"},
        {"pieces of 41 bytes", info(one, 16384, table + std::string(21, 'p')),
         "Hash lookup size invalid (41 mod 20)"},
        {"too many pieces", info(one, 16384, table + table), "Mismatch on partial left"},
        {"no pieces", info(one, 16384, ""), "Mismatch on partial left"},
        {"info a list", "d4:infoli1eee", "Info field is not a dictionary"},
        {"two infos", "d4:infod" + one + "e4:infod" + one + "ee", "Duplicate info field"},
        {"no info", "d8:announce" + S("http://t/") + "e", "Metafile has no info dictionary"},
        {"parent path", info(multi("l" + S("..") + S("..") + S("evil") + "e"), 16384, table),
         "component invalid"},
        {"absolute path", info(multi("l" + S("/tmp") + "e"), 16384, table), "component invalid"},
        {"parent name", info("6:length" + I(100) + "4:name" + S(".."), 16384, table),
         "File name invalid"},
        {"name with separator", info("6:length" + I(100) + "4:name" + S("../x"), 16384, table),
         "File name invalid"},
        {"negative length", info("6:length" + I(-100) + "4:name" + S("f"), 16384, table),
         "File length invalid"},
        {"bad announce-list", "d13:announce-listl" + I(1) + "e4:infod" + one + "ee",
         "Unable to get child for announce-list"},
        {"not bencode", "<html>", "Metafile appears to be corrupt"},
        {"truncated", "d4:infod6:length" + I(100) + "4:name5:f.b", "Field length invalid"},
    };
    // The download folder lies two levels below the listed root, so a path that climbed two
    // folders, as "../../evil" does, would still land where the listing sees it.
    std::string work = dir_ / "work";
    ASSERT_EQ(0, testsupport::RunCommand("mkdir -p '" + work + "/dl'"));
    std::set<std::string> before;
    // Taken once, after the work folders exist and before the first case, so an entry created by a
    // refused metafile stands out.
    ListTree(dir_.path(), "", &before);
    for (const auto &c : cases) {
        CaptureAlerts();
        ContentStruct *content = nullptr;
        Content_Create(&content);
        buffer_ = c.doc;
        Content_SetSourceBuffer(content, buffer_.data(), (int64_t)buffer_.size());
        EXPECT_EQ(0, Content_Open(content)) << c.name;
        EXPECT_TRUE(AlertSeen(c.logged)) << c.name << "\n" << AlertText();
        // Even a scan after the refusal creates nothing outside the folder.
        Content_SetPath(content, (work + "/dl").c_str());
        // The result is ignored on purpose: whether this scan succeeds does not matter, only what
        // it leaves on disk.
        Content_ScanExisting(content);
        Content_Destroy(&content);
        // Listed after the content is destroyed, so files written while it closes are seen as
        // well.
        std::set<std::string> after;
        ListTree(dir_.path(), "", &after);
        // An entry passes if it was there before or begins with "work/dl/"; rfind with position 0
        // is a test for that prefix.
        for (const std::string &entry : after)
            EXPECT_TRUE(before.count(entry) || entry.rfind("work/dl/", 0) == 0)
                << c.name << ": " << entry;
    }
}

TEST_F(ContentTest, MetafileFixturesAndTheirExactErrors) {
    // Unlike the cases built in memory, these compare the complete alert, its number and a colon
    // included, so a change in wording or in the reported value fails the test. The duplicate path
    // is logged with a backslash between its parts.
    const struct {
        const char *file;
        const char *line; // the Alert line that refuses it ("" for the good one)
    } cases[] = {
        {"good_multi.torrent", ""},
        {"traversal.torrent", "2:File path component invalid [..]"},
        {"absolute_path.torrent", "2:File path component invalid [/tmp]"},
        {"duplicate_path.torrent", "2:Duplicate file path [data\\a.bin]"},
        {"name_parent.torrent", "2:File name invalid [..]"},
        {"zero_piece_length.torrent", "2:Piece length invalid [0]"},
        {"info_list.torrent", "2:Info field is not a dictionary"},
        {"negative_length.torrent", "2:File length invalid [-100]"},
        {"too_deep.torrent", "2:Nesting too deep at 70 [65]"},
        {"odd_pieces.torrent", "2:Hash lookup size invalid (21 mod 20)"},
    };
    for (const auto &c : cases) {
        CaptureAlerts();
        ContentStruct *content = nullptr;
        Content_Create(&content);
        std::string path = std::string(PORTICO_TEST_DATA) + "/metafile/" + c.file;
        Content_SetSource(content, path.c_str(), CONTENT_SOURCE_METAFILE);
        int opened = Content_Open(content);
        if (c.line[0] == 0) {
            EXPECT_EQ(1, opened) << c.file << "\n" << AlertText();
            char hash[80];
            Content_GetInfoHashText(content, hash, sizeof hash);
            // As libtorrent reports it for this file.
            EXPECT_STREQ("95075EFA4FAEF252DE52570B0348154797F354E4", hash);
        } else {
            EXPECT_EQ(0, opened) << c.file;
            // One exact match among the captured lines is enough, so further alerts around it do
            // not disturb the check.
            bool exact = false;
            for (const auto &line : testsupport::CapturedAlerts())
                exact |= std::to_string(line.first) + ":" + line.second == c.line;
            EXPECT_TRUE(exact) << c.file << "\n" << AlertText();
        }
        Content_Destroy(&content);
    }
}

TEST(ContentDeathTest, SecondParentAndWrongTagsStopTheProgram) {
    // The address of an int serves as the parent pointer, because these cases only need a non-null
    // value to set twice.
    int fakeBase = 0;
    BaseStruct *base = reinterpret_cast<BaseStruct *>(&fakeBase);
    // The block runs in a child process, so the program stop ends that child and the objects left
    // undestroyed there do not matter to the other tests.
    EXPECT_DEATH(
        {
            ContentStruct *content = nullptr;
            Content_Create(&content);
            Content_SetParent(content, base);
            Content_SetParent(content, base);
        },
        "Parent handle already set");
    // The base is the first argument here and the list the second, the reverse of
    // Content_SetParent.
    EXPECT_DEATH(
        {
            FileListStruct *list = nullptr;
            FileList_Create(&list);
            FileList_SetParent(base, list);
            FileList_SetParent(base, list);
        },
        "Base handle already set");
    // The cast passes a content where a file list is required. The message names the kind found
    // first and the kind expected second. The pattern is a regular expression, hence the escaped
    // brackets and the open form of the address.
    EXPECT_DEATH(
        {
            ContentStruct *content = nullptr;
            Content_Create(&content);
            FileList_Dump(reinterpret_cast<FileListStruct *>(content));
        },
        "Struct mismatch pointer \\(0x[0-9a-fA-F]+:ContentStruct != FileListStruct\\)");
}

TEST_F(ContentTest, ThroughDiskCacheAndStorageWithPartialNames) {
    std::string data;
    for (int i = 0; i < 100000; i++)
        data += (char)(i * 31 + 7);
    std::string doc = "d4:infod6:length" + I(100000) + "4:name" + S("one.bin") + "12:piece length" +
                      I(32768) + "6:pieces" + S(PieceTable(data, 32768)) + "ee";
    StorageStruct *storage = nullptr;
    CacheStruct *cache = nullptr;
    Storage_Create(&storage);
    Storage_SetPartialExtension(storage, "part");
    Cache_Create(&cache);
    Cache_SetParent(cache, nullptr, storage);
    ASSERT_EQ(1, Cache_SetBufferSize(cache, 1 << 20));
    FileListStruct *list = nullptr;
    // This pointer is taken before the content is opened and used until the end of the test, so
    // opening has to fill the existing list and not replace it.
    Content_GetFileList(content_, &list);
    FileList_SetStorage(list, cache, storage);
    ASSERT_EQ(1, OpenBuffer(doc)) << AlertText();
    EXPECT_TRUE(AlertSeen("Partial files will have extension [.part]")) << AlertText();
    // The test does not create this folder. The scan has to make it, along with the partial file
    // in it.
    std::string dl = dir_ / "dl";
    Content_SetPath(content_, dl.c_str());
    ASSERT_EQ(1, Content_ScanExisting(content_)) << AlertText();
    // The incomplete file lies under its partial name.
    EXPECT_TRUE(testsupport::FileExists(dl + "/one.bin.part"));
    EXPECT_FALSE(testsupport::FileExists(dl + "/one.bin"));
    // 100000 bytes make three full pieces and one of 1696. Authenticating the last one completes
    // the file, and only then does it take its final name.
    for (int i = 0; i < 4; i++) {
        int size = 0, failed = 0;
        Content_GetPieceSize(content_, i, &size);
        ASSERT_EQ(1, Content_Write(data.data() + i * 32768, content_, i, 0, size));
        ASSERT_EQ(1, Content_AuthenticatePiece(content_, i, &failed)) << AlertText();
    }
    int all = 0;
    FileList_AllCompleted(list, &all);
    EXPECT_EQ(1, all);
    EXPECT_FALSE(testsupport::FileExists(dl + "/one.bin.part"));
    EXPECT_EQ(data, testsupport::ReadFile(dl + "/one.bin"));
    int failures = -1;
    FileList_GetWriteFailures(list, &failures);
    EXPECT_EQ(0, failures);

    // A second content over the finished file finds every piece through the cache.
    ContentStruct *again = nullptr;
    Content_Create(&again);
    // Shares the cache and storage with the first content, which is still alive, and looks for the
    // file under its final name, since nothing under the partial name is left.
    FileList_SetStorage(again->FileList, cache, storage);
    buffer_ = doc;
    Content_SetSourceBuffer(again, buffer_.data(), (int64_t)buffer_.size());
    ASSERT_EQ(1, Content_Open(again));
    Content_SetPath(again, dl.c_str());
    ASSERT_EQ(1, Content_ScanExisting(again));
    BitfieldStruct *held = nullptr;
    Content_GetBitfield(again, &held);
    EXPECT_EQ("1111", Bits(held));
    // Both contents use the cache, so they are destroyed before it. content_ is then created anew,
    // without a storage, which leaves TearDown a content that has no tie to the cache and storage
    // destroyed below.
    Content_Destroy(&again);
    Content_Destroy(&content_);
    Content_Create(&content_);
    Cache_Destroy(&cache);
    Storage_Destroy(&storage);
}

TEST_F(ContentTest, ScanStopsOnTheStopEvent) {
    std::string data(50000, 'k');
    ASSERT_EQ(1,
              OpenBuffer("d4:infod6:length" + I(50000) + "4:name" + S("k.bin") + "12:piece length" +
                         I(16384) + "6:pieces" + S(PieceTable(data, 16384)) + "ee"));
    testsupport::WriteFile(dir_ / "k.bin", data);
    Content_SetPath(content_, dir_.path().c_str());
    EventStruct *stop = nullptr;
    Event_Create(&stop);
    Content_SetStopEvent(content_, stop);
    // Set before the scan begins, so the stop does not depend on timing.
    Event_Set(stop, 1);
    EXPECT_EQ(0, Content_ScanExisting(content_));
    int checking = 1;
    Content_GetChecking(content_, &checking);
    // A stopped scan must clear the checking flag too, or the content would seem to be checking
    // for ever.
    EXPECT_EQ(0, checking);
    // Clearing the event is enough to scan the same content again; the stopped run leaves nothing
    // that blocks a full result.
    Event_Set(stop, 0);
    ASSERT_EQ(1, Content_ScanExisting(content_));
    BitfieldStruct *held = nullptr;
    Content_GetBitfield(content_, &held);
    EXPECT_EQ("1111", Bits(held));
    // Erasing returns every piece to wanted-not-held and removes the file.
    ASSERT_EQ(1, Content_Erase(content_));
    // Uses the pointer fetched before the erase, so the erase clears the same bitfield in place.
    EXPECT_EQ("0000", Bits(held));
    int64_t left = 0;
    Content_GetBytesLeft(content_, &left);
    EXPECT_EQ(50000, left);
    EXPECT_FALSE(testsupport::FileExists(dir_ / "k.bin"));
    Event_Close(&stop);
}

TEST_F(ContentTest, ContentsFromHttp) {
    nettest::NginxServer server;
    if (!server.ok())
        PORTICO_SKIP_FOR_MACHINE(server.error());
    std::string data(100000, 'w');
    std::string doc = "d4:infod6:length" + I(100000) + "4:name" + S("w.bin") + "12:piece length" +
                      I(32768) + "6:pieces" + S(PieceTable(data, 32768)) + "ee";
    testsupport::WriteFile(server.root() + "/meta.torrent", doc);
    testsupport::WriteFile(server.root() + "/big.bin", std::string(5000000, 'b'));
    Content_SetSource(content_, server.url("/meta.torrent").c_str(), CONTENT_SOURCE_URL);
    ASSERT_EQ(1, Content_Open(content_)) << AlertText();
    char source[CONTENT_TEXT_SIZE];
    Content_GetSourceFileName(content_, source, sizeof source);
    // The source file name is the last part of the URL, just as it is the last part of the path
    // for a metafile on disk.
    EXPECT_STREQ("meta.torrent", source);
    int pieces = 0;
    Content_GetPieceCount(content_, &pieces);
    EXPECT_EQ(4, pieces);

    CaptureAlerts();
    // The content that has just opened well is given a new source, and the failed fetch must still
    // be reported as a refusal.
    Content_SetSource(content_, server.url("/absent.torrent").c_str(), CONTENT_SOURCE_URL);
    EXPECT_EQ(0, Content_Open(content_));
    EXPECT_TRUE(AlertSeen("Unable to retrieve URL [")) << AlertText();

    // A plain download URL: the length from the header, piece length 32768 for 5 MB.
    ContentStruct *plain = nullptr;
    Content_Create(&plain);
    ASSERT_EQ(1, Content_SetupFromURL(server.url("/big.bin").c_str(), "job-key", plain));
    int length = 0;
    Content_GetPieceLength(plain, &length);
    EXPECT_EQ(32768, length);
    Content_GetPieceCount(plain, &pieces);
    // 152 full pieces cover 4980736 bytes and the remaining 19264 make one more.
    EXPECT_EQ(153, pieces);
    char name[CONTENT_TEXT_SIZE];
    Content_GetName(plain, name);
    EXPECT_STREQ("big.bin", name);
    URLListStruct *reliable = nullptr;
    Content_GetReliableList(plain, &reliable);
    URLListMemberStruct *m = nullptr;
    ASSERT_EQ(1, URLList_GetFirst(reliable, &m));
    // The reliable list receives the folder part of the URL with its slash, so that this entry
    // followed by the name gives the download URL again.
    EXPECT_EQ(server.url("/"), m->URL);
    uint8_t hash[20];
    Content_GetInfoHash(plain, hash);
    // There is no info dictionary to hash for a plain download, so the info hash is the SHA-1 of
    // the key passed in.
    EXPECT_EQ(testsupport::Sha1Bytes("job-key"), std::string(reinterpret_cast<char *>(hash), 20));
    EXPECT_EQ(CONTENT_PIECE_OK, Content_VerifyPiece(plain, 0)); // verification is off
    // Three refusals: a file the server does not have, a text without a slash to split into folder
    // and name, and a URL whose last part is "..", which is no usable file name.
    EXPECT_EQ(0, Content_SetupFromURL(server.url("/missing.bin").c_str(), "k", plain));
    EXPECT_EQ(0, Content_SetupFromURL("no-slash", "k", plain));
    EXPECT_EQ(0, Content_SetupFromURL((server.url("/") + "..").c_str(), "k", plain));
    Content_Destroy(&plain);
}

PORTICO_SUITE_LABELS(ContentPlainUrl, "threaded");

TEST(ContentPlainUrl, PieceLengthFromContentLength) {
    // Checked through a content laid out for given lengths: 100,000,000 bytes
    // get 65536-byte pieces (1526 of them), 5,000,000 bytes the 32768 minimum.
    nettest::NginxServer server;
    if (!server.ok())
        PORTICO_SKIP_FOR_MACHINE(server.error());
    std::string root = server.root();
    // truncate sets the size without writing data, so the server can announce 100 MB at little
    // cost in disk space and time.
    ASSERT_EQ(0, testsupport::RunCommand("truncate -s 100000000 '" + root + "/huge.bin'"));
    ContentStruct *content = nullptr;
    Content_Create(&content);
    ASSERT_EQ(1, Content_SetupFromURL(server.url("/huge.bin").c_str(), "k", content));
    int length = 0, pieces = 0;
    Content_GetPieceLength(content, &length);
    Content_GetPieceCount(content, &pieces);
    EXPECT_EQ(65536, length);
    // 100000000 / 65536 is about 1525.9, rounded up. With the 32768 minimum it would take 3052
    // pieces.
    EXPECT_EQ(1526, pieces);
    Content_Destroy(&content);
}

} // namespace
