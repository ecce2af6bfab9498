// Download-content benchmarks: reading a large metafile (bencode tree, info
// hash, file list), the start-up check of a complete download on disk, and
// its start from a kick file instead. The inputs come from the bench case
// scripts through environment variables.
#include <benchmark/benchmark.h>

#include "bench/bench_main.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/bitfield.h"
#include "core/zyl.h"
#include "engine/base.h"
#include "engine/content.h"
#include "engine/filelist.h"
#include "engine/kickstart.h"
#include "engine/manager.h"
#include "engine/metafile.h"
#include "engine/transport.h"

namespace {

// 1 when the last read's info hash, file count and total length are the ones
// the generator wrote to METAFILE_BENCH_INFOHASH (lower-case hex),
// METAFILE_BENCH_FILES and METAFILE_BENCH_BYTES.
int MetafileMatches(const uint8_t hash[20], FileListStruct *list) {
    const char *expectHash = getenv("METAFILE_BENCH_INFOHASH");
    const char *expectFiles = getenv("METAFILE_BENCH_FILES");
    const char *expectBytes = getenv("METAFILE_BENCH_BYTES");
    if (expectHash == nullptr || expectFiles == nullptr || expectBytes == nullptr)
        return 0;
    char hex[41];
    for (int i = 0; i < 20; i++)
        snprintf(hex + 2 * i, 3, "%02x", hash[i]);
    int count = 0;
    int64_t bytes = 0;
    FileList_GetCount(list, &count);
    FileList_GetTotalLength(list, &bytes);
    if (strcmp(hex, expectHash) != 0 || count != (int)strtol(expectFiles, nullptr, 10) ||
        bytes != strtoll(expectBytes, nullptr, 10)) {
        fprintf(stderr, "metafile: info hash %s, %d files, %lld bytes; expected %s, %s, %s\n", hex,
                count, (long long)bytes, expectHash, expectFiles, expectBytes);
        return 0;
    }
    return 1;
}

// One read of the metafile at path into a new metafile and file list, as a
// download's setup reads it (parse, info hash, file list), both destroyed
// afterwards. Returns 0 when it was refused or its info hash, file count or
// length is not the generator's.
int ReadMetafile(const char *path) {
    MetaFileStruct *doc = nullptr;
    FileListStruct *list = nullptr;
    MetaFile_Create(&doc);
    FileList_Create(&list);
    FileList_SetPieceLength(list, 262144);
    MetaFileMemberStruct *key = nullptr, *info = nullptr;
    uint8_t hash[20] = {0};
    int ok = MetaFile_Load(doc, path) && MetaFile_Find(doc, nullptr, "info", 1, &key) &&
             MetaFile_GetNextMember(key, &info) && MetaFile_GetMemberSHA1(info, hash) &&
             FileList_ParseMetaFile(list, doc) && MetafileMatches(hash, list);
    FileList_Destroy(&list);
    MetaFile_Destroy(&doc);
    return ok;
}

// CONTENT_BENCH_TORRENT and CONTENT_BENCH_FOLDER: a one-file metafile and the
// folder holding its complete file; each iteration checks every piece.
void ContentCheck(benchmark::State &state) {
    const char *torrent = getenv("CONTENT_BENCH_TORRENT");
    const char *folder = getenv("CONTENT_BENCH_FOLDER");
    if (torrent == nullptr || folder == nullptr) {
        state.SkipWithError("CONTENT_BENCH_TORRENT or CONTENT_BENCH_FOLDER not set");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        ContentStruct *content = nullptr;
        Content_Create(&content);
        Content_SetSource(content, torrent, CONTENT_SOURCE_METAFILE);
        int ok = Content_Open(content);
        Content_SetPath(content, folder);
        state.ResumeTiming();
        ok = ok && Content_ScanExisting(content);
        int64_t left = -1;
        Content_GetBytesLeft(content, &left);
        state.PauseTiming();
        Content_Destroy(&content);
        state.ResumeTiming();
        if (!ok || left != 0) {
            state.SkipWithError("check did not pass every piece");
            break;
        }
    }
}
BENCHMARK(ContentCheck)->Unit(benchmark::kMillisecond);

// CONTENT_BENCH_TORRENT, CONTENT_BENCH_FOLDER and CONTENT_BENCH_CACHE: as
// above, with the kick files' folder. The kick file is written once by a full
// check; each iteration then starts a new download of the stopped manager
// from it (the scan with the accelerator) and must find every piece held.
void ResumeStart(benchmark::State &state) {
    const char *torrent = getenv("CONTENT_BENCH_TORRENT");
    const char *folder = getenv("CONTENT_BENCH_FOLDER");
    const char *cache = getenv("CONTENT_BENCH_CACHE");
    if (torrent == nullptr || folder == nullptr || cache == nullptr) {
        state.SkipWithError("CONTENT_BENCH_TORRENT, _FOLDER or _CACHE not set");
        return;
    }
    Transport_Startup();
    ManagerStruct *manager = nullptr;
    Manager_Create(&manager);
    KickStartStruct *kick = nullptr;
    Manager_GetKickStart(manager, &kick);
    KickStart_SetEnabled(kick, 1);
    KickStart_SetBaseOnly(kick);
    KickStart_SetFolder(kick, cache);
    auto open = [&](ManagerMemberStruct **member, ContentStruct **content) {
        BaseStruct *base = nullptr;
        Manager_AddMember(manager, member);
        ManagerMember_GetBase(*member, &base);
        Base_GetContent(base, content);
        Content_SetSource(*content, torrent, CONTENT_SOURCE_METAFILE);
        const int ok = Content_Open(*content);
        Content_SetPath(*content, folder);
        return ok;
    };
    auto close = [&](ManagerMemberStruct **member) {
        Manager_CloseMember(manager, *member);
        Manager_ReleaseMember(manager, member);
    };
    ManagerMemberStruct *member = nullptr;
    ContentStruct *content = nullptr;
    if (!open(&member, &content) || !Content_ScanExisting(content)) {
        state.SkipWithError("the first check failed");
        Manager_Destroy(&manager);
        return;
    }
    close(&member); // writes the kick file
    for (auto _ : state) {
        state.PauseTiming();
        int ok = open(&member, &content);
        state.ResumeTiming();
        ok = ok && Content_ScanExisting(content);
        state.PauseTiming();
        BitfieldStruct *held = nullptr;
        Content_GetBitfield(content, &held);
        ok = ok && Bitfield_IsComplete(held);
        close(&member);
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("the start from the kick file did not hold every piece");
            break;
        }
    }
    Manager_Destroy(&manager);
    Transport_Shutdown();
}
BENCHMARK(ResumeStart)->Unit(benchmark::kMillisecond);

// The metafile modes, each in a fresh process of its own: the engine's log and
// memory set up, and METAFILE_BENCH_FILE (nullptr when it is not set).
const char *SetUpMetafileMode() {
    Zyl_Init("bench.log", ZYL_LOG_NO_MESSAGE_BOX);
    Zyl_MemoryInit(INT_MAX);
    return getenv("METAFILE_BENCH_FILE");
}

// --mean-metafile: the mean milliseconds per read over reads until 0.2 s have
// passed, counting from the first read of this fresh process, as the
// reference's reads are timed. (A benchmark case drops its first batch whenever
// that ran under 0.2 s: the first read, which faults in the memory the later
// ones reuse, takes 150-210 ms here, so its figure was that read in some runs
// and the later reads in others.)
int PrintMeanMetafileRead() {
    const char *path = SetUpMetafileMode();
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    int reads = 0;
    do {
        if (path == nullptr || !ReadMetafile(path)) {
            fprintf(stderr, "bench_content --mean-metafile: the read failed\n");
            return 1;
        }
        reads++;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < 0.2);
    printf("%f\n", elapsed * 1000 / reads);
    return 0;
}

// --peak-metafile: how far one read raises the resident set at its peak (KiB).
int PrintPeakMetafileRead() {
    const char *path = SetUpMetafileMode();
    int ok = 0;
    const long kb = benchsupport::PeakGrowthKb([&] { ok = path != nullptr && ReadMetafile(path); });
    if (!ok) {
        fprintf(stderr, "bench_content --peak-metafile: the read failed\n");
        return 1;
    }
    printf("%ld\n", kb);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "--mean-metafile") == 0)
        return PrintMeanMetafileRead();
    if (argc == 2 && strcmp(argv[1], "--peak-metafile") == 0)
        return PrintPeakMetafileRead();
    return benchsupport::RunBenchmarks(argc, argv);
}
