// Digest and cipher throughput on a file named by $PORTICO_BENCH_FILE (the
// bench/cases scripts create it in /dev/shm): read in 1 MiB pieces and hashed or
// encrypted, as the reference tools do with the same file, or hashed whole from
// memory by ours and by libcrypto's EVP SHA-1 on the same buffer. Every run's
// digest is compared with $PORTICO_BENCH_SHA1 (the file's SHA-1 in hex), and
// after the RC4 runs the SHA-1 of our ciphertext with $PORTICO_BENCH_RC4_SHA1
// (the cases take both from other programs); a difference fails the case.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/bench_main.h"
#include "core/rc4.h"
#include "core/sha1.h"
#include "core/zyl.h"

namespace {

const char *BenchFile(benchmark::State &state) {
    const char *path = getenv("PORTICO_BENCH_FILE");
    if (path == nullptr) {
        state.SkipWithError("PORTICO_BENCH_FILE is not set");
    }
    return path;
}

// The value of the environment variable `name`, or "" after marking the case failed.
std::string Expected(benchmark::State &state, const char *name) {
    const char *value = getenv(name);
    if (value == nullptr || value[0] == 0) {
        state.SkipWithError((std::string(name) + " is not set").c_str());
        return "";
    }
    return value;
}

std::string Hex(const uint8_t *bytes, int count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < count; i++) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

// Ours over `count` bytes at `data`, as lowercase hex.
std::string OurSha1(Sha1Struct *sha1, const uint8_t *data, int64_t count) {
    Sha1_Init(sha1);
    Sha1_Update(sha1, data, count);
    Sha1_Final(sha1);
    uint8_t digest[20];
    Sha1_GetDigest(sha1, digest, sizeof(digest));
    return Hex(digest, sizeof(digest));
}

// Calls `use(bytes, count)` for each piece of the file; returns the bytes read.
template <typename Use> int64_t ReadFile(const char *path, std::vector<uint8_t> &buffer, Use use) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0) {
        return -1;
    }
    int64_t total = 0;
    for (;;) {
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got <= 0) {
            break;
        }
        use(buffer.data(), (int64_t)got);
        total += got;
    }
    close(fd);
    return total;
}

// Hashes the file with the fastest compression function up to `form`.
void HashFile(benchmark::State &state, int form) {
    const char *path = BenchFile(state);
    if (path == nullptr) {
        return;
    }
    const std::string expected = Expected(state, "PORTICO_BENCH_SHA1");
    if (expected.empty()) {
        return;
    }
    Sha1_LimitForm(form);
    std::vector<uint8_t> buffer(1 << 20);
    Sha1Struct *sha1 = nullptr;
    Sha1_Create(&sha1);
    int64_t bytes = 0;
    for (auto _ : state) {
        Sha1_Init(sha1);
        bytes += ReadFile(path, buffer, [&](const uint8_t *data, int64_t count) {
            Sha1_Update(sha1, data, count);
        });
        Sha1_Final(sha1);
        uint8_t digest[20];
        Sha1_GetDigest(sha1, digest, sizeof(digest));
        if (Hex(digest, sizeof(digest)) != expected) {
            state.SkipWithError("our digest differs from the expected one");
            break;
        }
    }
    state.SetBytesProcessed(bytes);
    Sha1_Destroy(&sha1);
    Sha1_LimitForm(SHA1_FORM_HARDWARE);
}

// The whole file in memory, read once per program for both in-memory cases.
const std::vector<uint8_t> &FileBytes(const char *path) {
    static std::vector<uint8_t> bytes;
    if (bytes.empty()) {
        std::vector<uint8_t> buffer(1 << 20);
        ReadFile(path, buffer, [&](const uint8_t *data, int64_t count) {
            bytes.insert(bytes.end(), data, data + count);
        });
    }
    return bytes;
}

// Ours over the file's bytes in memory, SHA instructions when present.
void BM_Sha1Buffer(benchmark::State &state) {
    const char *path = BenchFile(state);
    const std::string expected = Expected(state, "PORTICO_BENCH_SHA1");
    if (path == nullptr || expected.empty()) {
        return;
    }
    const std::vector<uint8_t> &bytes = FileBytes(path);
    Sha1Struct *sha1 = nullptr;
    Sha1_Create(&sha1);
    for (auto _ : state) {
        if (OurSha1(sha1, bytes.data(), (int64_t)bytes.size()) != expected) {
            state.SkipWithError("our digest differs from the expected one");
            break;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes.size());
    Sha1_Destroy(&sha1);
}

// libcrypto's EVP SHA-1 over the same bytes.
void BM_Sha1Evp(benchmark::State &state) {
    const char *path = BenchFile(state);
    const std::string expected = Expected(state, "PORTICO_BENCH_SHA1");
    if (path == nullptr || expected.empty()) {
        return;
    }
    const std::vector<uint8_t> &bytes = FileBytes(path);
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    for (auto _ : state) {
        uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (md == nullptr || context == nullptr || EVP_DigestInit_ex(context, md, nullptr) != 1 ||
            EVP_DigestUpdate(context, bytes.data(), bytes.size()) != 1 ||
            EVP_DigestFinal_ex(context, digest, &length) != 1 ||
            Hex(digest, (int)length) != expected) {
            state.SkipWithError("libcrypto's digest differs from the expected one");
            break;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes.size());
    EVP_MD_CTX_free(context);
    EVP_MD_free(md);
}

void BM_Sha1File(benchmark::State &state) {
    HashFile(state, SHA1_FORM_HARDWARE);
}
// The portable code as a processor without SHA instructions runs it.
void BM_Sha1PortableFile(benchmark::State &state) {
    HashFile(state, SHA1_FORM_VECTOR);
}

void BM_Rc4File(benchmark::State &state) {
    const char *path = BenchFile(state);
    if (path == nullptr) {
        return;
    }
    std::vector<uint8_t> buffer(1 << 20);
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Rc4Struct *rc4 = nullptr;
    Rc4_Create(&rc4);
    int64_t bytes = 0;
    for (auto _ : state) {
        Rc4_Init(rc4);
        Rc4_SetKey(rc4, key, sizeof(key));
        bytes += ReadFile(path, buffer, [&](uint8_t *data, int64_t count) {
            Rc4_Crypt(rc4, data, count);
            benchmark::DoNotOptimize(data[0]);
        });
    }
    state.SetBytesProcessed(bytes);
    // Untimed: the SHA-1 of our ciphertext of the whole file against libcrypto's.
    const std::string expected = Expected(state, "PORTICO_BENCH_RC4_SHA1");
    Sha1Struct *sha1 = nullptr;
    Sha1_Create(&sha1);
    Sha1_Init(sha1);
    Rc4_Init(rc4);
    Rc4_SetKey(rc4, key, sizeof(key));
    ReadFile(path, buffer, [&](uint8_t *data, int64_t count) {
        Rc4_Crypt(rc4, data, count);
        Sha1_Update(sha1, data, count);
    });
    Sha1_Final(sha1);
    uint8_t digest[20];
    Sha1_GetDigest(sha1, digest, sizeof(digest));
    if (!expected.empty() && Hex(digest, sizeof(digest)) != expected) {
        state.SkipWithError("our ciphertext differs from libcrypto's");
    }
    Sha1_Destroy(&sha1);
    Rc4_Destroy(&rc4);
}

// In-memory pieces of the size peers send, for the connection's own cost.
void BM_Rc4Pieces(benchmark::State &state) {
    std::vector<uint8_t> buffer((size_t)state.range(0), 0x5A);
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Rc4Struct *rc4 = nullptr;
    Rc4_Create(&rc4);
    Rc4_SetKey(rc4, key, sizeof(key));
    for (auto _ : state) {
        Rc4_Crypt(rc4, buffer.data(), (int64_t)buffer.size());
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
    Rc4_Destroy(&rc4);
}

} // namespace

BENCHMARK(BM_Sha1File)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha1Buffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha1Evp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha1PortableFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rc4File)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rc4Pieces)->Arg(16384);

int main(int argc, char **argv) {
    return benchsupport::RunBenchmarks(argc, argv);
}
