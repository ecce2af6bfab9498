// Delta application from disk to disk, whole-file SHA-1 verification and
// one-call inflation, with real files in a temporary folder and deltas made by
// xdelta3 or by the fixture writer.
#include "core/file.h"
#include "patcher/delta/fileverify.h"
#include "patcher/delta/vcdiffstream.h"
#include "patcher/delta/zlibcompress.h"
#include "tests/patcher/delta_support.h"
#include "tests/patcher/vcdiff_fixture.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>
#include <random>
#include <zlib.h>

using testsupport::ConsoleCapture;
using testsupport::TempDir;
using vcdfixture::Window;

namespace {

// Applies deltas to real files and checks what ends up on disk. The fixture gives each test its
// own temporary folder and stream; Apply runs the begin, buffer and end calls in that order on the
// files "old" and "out", and MakeDelta prepares a realistic delta with xdelta3. Other tests cover
// the call that applies a delta file to a target path, the SHA-1 digest of a file and one-call
// inflation, which need no shared stream.
class StreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testsupport::EnsureAlertLog();
        VCDiffStream_Create(&stream_);
    }
    // Destroy has to clear the caller's pointer as well as release the stream.
    void TearDown() override {
        VCDiffStream_Destroy(&stream_);
        EXPECT_EQ(nullptr, stream_);
    }
    // Feeds the delta in pieces into a fresh "out"; 1 when every step succeeded.
    int Apply(const std::string &delta, size_t piece, int64_t expectedSize = -1) {
        FileStruct *out = nullptr;
        File_New(&out);
        int ok = File_Open(out, (dir_ / "out").c_str(), FILE_MODE_WRITE);
        EXPECT_EQ(1, ok);
        // A failed begin skips the loop below but not the end call.
        if (ok && !VCDiffStream_InflateBegin(stream_, (dir_ / "old").c_str(), out, expectedSize)) {
            ok = 0;
        }
        // Stops at the first refused piece, so later data does not follow an error.
        for (size_t at = 0; ok && at < delta.size(); at += piece) {
            size_t n = std::min(piece, delta.size() - at);
            ok = VCDiffStream_InflateBuffer(stream_, (const uint8_t *)delta.data() + at, (int)n);
        }
        // InflateEnd stands first so that it runs even after a failure. With the operands swapped,
        // a failed Apply would skip it and leave the stream unfinished for the next one.
        ok = VCDiffStream_InflateEnd(stream_) && ok;
        File_Close(out);
        File_Delete(&out);
        return ok;
    }
    // A pair of files and the xdelta3 delta between them.
    std::string MakeDelta(std::string *newData) {
        std::mt19937 rng(7);
        std::string oldData(200000, '\0');
        for (auto &c : oldData) {
            c = (char)('a' + rng() % 5);
        }
        *newData = oldData;
        // Changes 205 single bytes, 977 apart from index 0 on.
        for (size_t i = 0; i < newData->size(); i += 977) {
            (*newData)[i] = 'Z';
        }
        // Moves everything after offset 5000 by 13 bytes, for a new file of 200013 bytes.
        newData->insert(5000, "inserted text");
        testsupport::WriteFile(dir_ / "old", oldData);
        testsupport::WriteFile(dir_ / "new", *newData);
        // Windows of 16384 bytes split the new file into several, so the stream has to carry on
        // from one window to the next.
        std::string cmd = "xdelta3 -f -e -S none -D -W 16384 -s " + (dir_ / "old") + " " +
                          (dir_ / "new") + " " + (dir_ / "delta");
        EXPECT_EQ(0, testsupport::RunCommand(cmd));
        return testsupport::ReadFile(dir_ / "delta");
    }
    TempDir dir_;
    VCDiffStreamStruct *stream_ = nullptr;
};

TEST_F(StreamTest, AppliesXdeltaDeltaInPiecesOfAnySize) {
    if (!testsupport::HaveProgram("xdelta3")) {
        GTEST_SKIP() << "xdelta3 not installed";
    }
    std::string newData;
    std::string delta = MakeDelta(&newData);
    FileVerifyStruct *verify = nullptr;
    FileVerify_Create(&verify);
    // The same stream and digest object serve all three sizes, so each pass also shows that
    // nothing remains from the one before.
    for (size_t piece : {(size_t)1000, (size_t)0x4000, (size_t)0x40000}) {
        SCOPED_TRACE(piece);
        ASSERT_EQ(1, Apply(delta, piece));
        ASSERT_EQ(1, FileVerify_ComputeFile((dir_ / "out").c_str(), verify));
        EXPECT_EQ(
            1, FileVerify_Compare(verify, (const uint8_t *)testsupport::Sha1Bytes(newData).data()));
    }
    FileVerify_Destroy(&verify);
}

TEST_F(StreamTest, FailuresNameTheirCause) {
    testsupport::WriteFile(dir_ / "old", "short");
    Window far;
    far.Copy(4, 100, 0);
    Window good;
    good.Add("abc");
    std::string ok = vcdfixture::Header(0) + good.Encode(0, 0, 0, true);
    ConsoleCapture capture;
    // The copy window claims 200 bytes but "old" has 5, which comes to light while a piece is
    // being processed.
    EXPECT_EQ(0, Apply(vcdfixture::Header(0) + far.Encode(0x01, 200, 0, true), 7));
    EXPECT_TRUE(capture.Contains(
        "VCDiffStream_InternalProcessBuffer() decode error msg source file too short"))
        << capture.Text();
    // Cleared so that a message from the previous step cannot satisfy the next check.
    capture.Clear();
    // Only the final opcode is missing. Each piece is accepted, so just the end call can notice.
    EXPECT_EQ(0, Apply(ok.substr(0, ok.size() - 1), 7));
    EXPECT_TRUE(capture.Contains("VCDiffStream_InflateEnd() decode error msg EOF in decode"))
        << capture.Text();
    capture.Clear();
    testsupport::WriteFile(dir_ / "delta", ok);
    FileStruct *out = nullptr;
    File_New(&out);
    ASSERT_EQ(1, File_Open(out, (dir_ / "out").c_str(), FILE_MODE_WRITE));
    // Begin is called directly because Apply takes its source from "old", which exists.
    EXPECT_EQ(0, VCDiffStream_InflateBegin(stream_, (dir_ / "missing").c_str(), out, -1));
    EXPECT_TRUE(capture.Contains("VCDiffStream_InternalInflateBegin() unable to open [" +
                                 (dir_ / "missing") + "]"))
        << capture.Text();
    // Ending after a failed begin also reports failure.
    EXPECT_EQ(0, VCDiffStream_InflateEnd(stream_));
    File_Close(out);
    File_Delete(&out);
    // After three failures the same stream still applies a valid delta, here one byte at a time.
    EXPECT_EQ(1, Apply(ok, 1));
    EXPECT_EQ("abc", testsupport::ReadFile(dir_ / "out"));
}

TEST_F(StreamTest, ApplyFileLeavesNoFileThatLooksGood) {
    testsupport::WriteFile(dir_ / "old", "0123456789");
    Window w;
    w.Copy(10, 0, 0);
    w.Add("!");
    std::string delta = vcdfixture::Header(0) + w.Encode(0x01, 10, 0, true, 0, -1, "0123456789");
    std::string bad = delta;
    // The delta ends with one data byte, two opcodes and one address byte, so the data byte is
    // fourth from the end. Flipping this bit turns '!' into 'a' and leaves the structure valid.
    bad[bad.size() - 4] ^= 0x40; // the added byte: the window checksum no longer matches
    std::string result = "0123456789!";
    std::string target = dir_ / "target";
    struct Case {
        const char *name;
        std::string delta;
        std::string digest; // empty: not checked
        int expect;
    } cases[] = {
        {"good", delta, "", 1},
        {"good with digest", delta, testsupport::Sha1Bytes(result), 1},
        {"wrong digest", delta, testsupport::Sha1Bytes("other"), 0},
        {"checksum mismatch", bad, "", 0},
        {"truncated", delta.substr(0, delta.size() - 4), "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The target exists beforehand, so a failure must leave the old content in place and not
        // merely avoid a partial file.
        testsupport::WriteFile(target, "previous");
        testsupport::WriteFile(dir_ / "delta", c.delta);
        int r = VCDiffStream_ApplyFile(
            (dir_ / "old").c_str(), (dir_ / "delta").c_str(), target.c_str(),
            c.digest.empty() ? nullptr : (const uint8_t *)c.digest.data(), -1);
        EXPECT_EQ(c.expect, r);
        EXPECT_EQ(c.expect ? result : "previous", testsupport::ReadFile(target));
        std::string left;
        // No temporary file may remain after success or failure.
        testsupport::RunCommand("find " + dir_.path() + " -name '*.part'", &left);
        EXPECT_EQ("", left);
    }
}

TEST(FileVerify, DigestsOfFiles) {
    TempDir dir;
    testsupport::WriteFile(dir / "empty", "");
    std::string big(300000, 'q');
    testsupport::WriteFile(dir / "big", big);
    FileVerifyStruct *v = nullptr;
    FileVerify_Create(&v);
    // The SHA-1 of empty input.
    const uint8_t kEmptySha1[20] = {0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
                                    0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09};
    ASSERT_EQ(1, FileVerify_ComputeFile((dir / "empty").c_str(), v));
    EXPECT_EQ(1, FileVerify_Compare(v, kEmptySha1));
    ASSERT_EQ(1, FileVerify_ComputeFile((dir / "big").c_str(), v));
    EXPECT_EQ(1, FileVerify_Compare(v, (const uint8_t *)testsupport::Sha1Bytes(big).data()));
    // The object now holds the digest of "big", so the value that matched before must be refused.
    EXPECT_EQ(0, FileVerify_Compare(v, kEmptySha1));
    EXPECT_EQ(0, FileVerify_ComputeFile((dir / "missing").c_str(), v));
    FileVerify_Destroy(&v);
    EXPECT_EQ(nullptr, v);
}

TEST(ZlibCompress, InflatesExactlyTheClaimedSize) {
    std::string data(10000, 'x');
    for (size_t i = 0; i < data.size(); i += 7) {
        data[i] = (char)i;
    }
    // compress2 takes the buffer size in this variable and replaces it with the real length, to
    // which z is then cut.
    uLongf size = compressBound(data.size());
    std::string z(size, '\0');
    compress2((Bytef *)z.data(), &size, (const Bytef *)data.data(), data.size(), 6);
    z.resize(size);
    // Ten spare bytes keep the case that claims one byte too many within the buffer.
    std::string out(data.size() + 10, '\0');
    // The capacity is an exact claim: a stream that ends one byte short of it fails, just like one
    // that needs more. A zlib stream ends with a 4-byte Adler-32, so cutting 5 bytes also takes
    // one byte of compressed data, while cutting 2 damages only the checksum. The header 0x78 0xBB
    // passes zlib's header check but has the dictionary bit set. Bytes after the end are ignored.
    struct Case {
        const char *name;
        std::string input;
        int capacity;
        int expect;
    } cases[] = {
        {"exact", z, (int)data.size(), 1},
        {"destination too small", z, (int)data.size() - 1, 0},
        {"claim too large", z, (int)data.size() + 1, 0},
        {"cut stream", z.substr(0, z.size() - 5), (int)data.size(), 0},
        {"not zlib", std::string(100, 'n'), (int)data.size(), 0},
        {"wrong check sum", z.substr(0, z.size() - 1) + (char)(z.back() ^ 1), (int)data.size(), 0},
        {"check sum cut", z.substr(0, z.size() - 2), (int)data.size(), 0},
        {"preset dictionary", std::string("\x78\xbb", 2) + z.substr(2), (int)data.size(), 0},
        {"bytes after the stream", z + "tail", (int)data.size(), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expect, ZlibCompress_Inflate(out.data(), c.input.data(), (int)c.input.size(),
                                                 c.capacity));
    }
    // The last case succeeds, so the buffer holds its output here. A failing case placed after it
    // could leave other bytes.
    EXPECT_EQ(0, memcmp(out.data(), data.data(), data.size()));
}

} // namespace
