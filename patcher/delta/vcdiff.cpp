// VCDIFF decoder (RFC 3284). A state machine over the pushed input: header fields
// and window headers are read byte by byte (any split of the input works), the
// three sections of a window are gathered into one buffer, then the window's
// instructions run, pausing whenever a source block must be loaded.
#include "patcher/delta/vcdiff.h"

#include "core/zyl.h"

#include <cstring>
#include <zlib.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Identity mark of a decoder. VCDiff_Create stores this pointer in Tag, the public calls that take
// a decoder hand it to ZYL_CHECK_TAG first, and VCDiff_Destroy replaces it before the record is
// freed.
const char kVCDiffTag[] = "VCDiffStruct";

// Instruction types, numbered as in the serialised code table, so a table byte goes into a
// CodeEntry unchanged. kCopy has to stay the highest value because VCDiff_InternalCheckTable
// refuses whatever is above it.
enum { kNoop = 0, kAdd = 1, kRun = 2, kCopy = 3 };
// Window indicator bits. Source and target exclude each other; kVcdAdler32 is an extension to RFC
// 3284 and puts four checksum bytes after the section lengths.
enum { kVcdSource = 0x01, kVcdTarget = 0x02, kVcdAdler32 = 0x04 };
// File header indicator bits. The parts they announce follow in this same order: compressor id,
// code table, application data.
enum { kVcdDecompress = 0x01, kVcdCodeTable = 0x02, kVcdAppHeader = 0x04 };

// Bounds on the parts of a delta that are read whole into memory.
enum {
    kMaxAppData = 0x10000,       // application data of the header
    kMaxCodeTableDelta = 0x4000, // encoded code table
    kMaxSectionFactor = 16,      // sections may hold this many bytes per target byte
    // Six columns of 256 bytes: both types, both sizes, both modes.
    kSerializedTableSize = 1536,
};

// What one opcode byte stands for: up to two instructions, run in order. A size of 0 on a real
// instruction means the size follows in the instruction section. The mode matters for COPY alone
// and is 0 for the other types.
struct CodeEntry {
    uint8_t Type1, Size1, Mode1, Type2, Size2, Mode2;
};

// Listed in the order the input is read, and the order matters: VCDiff_Decode sends states below
// ST_WIN_IND to the file header reader and those it does not handle itself from there on to the
// window header reader. A new state must go on the right side of that border.
enum State {
    ST_MAGIC,
    ST_HDR_IND,
    ST_SEC_ID,
    ST_CT_LEN,
    ST_CT_NEAR,
    ST_CT_SAME,
    ST_CT_DATA,
    ST_APP_LEN,
    ST_APP_DATA,
    ST_WIN_IND,
    ST_CPY_LEN,
    ST_CPY_OFF,
    ST_ENC_LEN,
    ST_TGT_LEN,
    ST_DEL_IND,
    ST_DATA_LEN,
    ST_INST_LEN,
    ST_ADDR_LEN,
    ST_CKSUM,
    ST_WIN_READY,
    ST_SECTIONS,
    ST_DECODE,
    ST_OUTPUT,
    ST_FINISH,
    ST_FAILED,
};

} // namespace

// Everything needed to stop at any byte and go on in a later call. Tag must stay the first member,
// since VCDiff_Config clears all that follows it. Buffers are kept together with their allocated
// size because the caller's Free function is given that size.
struct VCDiffStruct {
    const char *Tag;
    VCDiffSettingsStruct Settings;
    int Configured;
    int Nested; // decoding a code table: no code table or secondary compression allowed

    const uint8_t *Input; // caller's bytes not yet used
    uint32_t InputLeft;
    uint64_t TotalIn;
    uint64_t TotalOut; // target bytes of every finished window

    State St;
    // Shared by the magic bytes, the header blobs and the checksum. Each of them sets it back to 0
    // when done, and VCDiff_Close relies on that to tell untouched input from a partly read magic.
    int FieldIndex;    // bytes of a multi-byte field read so far
    uint64_t IntValue; // integer being read across input pieces
    int IntBytes;
    int HeaderReported;
    int WindowsSeen;

    uint8_t HdrIndicator;
    // Numbers of near slots and of 256-entry same blocks; 4 and 3 unless the header brings its own
    // code table.
    int Near, Same;
    CodeEntry Table[256];
    uint8_t *CodeTableData; // encoded code table, CodeTableLen - 2 bytes
    uint32_t CodeTableLen;
    uint8_t *AppData; // AppLen + 1 bytes, zero-terminated
    uint32_t AppLen;

    uint8_t WinIndicator, DelIndicator;
    // Where the copy window starts: an offset in the source file, or in the whole target output
    // for VCD_TARGET.
    uint64_t CpyOff;
    uint32_t CpyLen, TgtLen, EncLen, DataLen, InstLen, AddrLen;
    uint32_t Adler;
    uint64_t EncMark; // TotalIn right after the encoding length

    // One allocation with the three sections back to back: instructions start at DataLen and
    // addresses at DataLen + InstLen.
    uint8_t *Sections; // data, instructions, addresses
    uint32_t SectionsCap, SectionsHave;
    uint32_t DataPos, InstPos, AddrPos; // cursors relative to each section

    uint8_t *Out; // the window being built
    uint32_t OutCap, OutLen;
    uint8_t *Prev; // the previous window, for VCD_TARGET copies
    uint32_t PrevCap, PrevLen;
    // Offset of Prev's first byte in the whole target output.
    uint64_t PrevStart;
    int HavePrev;

    int PendType, PendSize, PendMode, HavePending; // second half of an opcode
    uint32_t CopyLeft;                             // COPY in progress
    // Address in the joined space of the window: values below CpyLen lie in the copy window, the
    // others in the output already built.
    uint64_t CopyAddr;

    // Sized for the largest Near the header check lets through, which is 254.
    uint32_t NearCache[256];
    int NextSlot;
    // SameCount entries, 256 for each of the Same blocks; stays null when Same is 0.
    uint32_t *SameCache;
    uint32_t SameCount;

    // Belongs to the caller and is not copied, so it has to outlive the decoding. The decoder
    // writes block requests into it.
    VCDiffSourceStruct *Source;
    int FailCode; // returned again by every call after a failure
    char Message[160];
};

// ---------------------------------------------------------------------------
// Memory and errors
// ---------------------------------------------------------------------------

static void *VCDiff_InternalAlloc(VCDiffStruct *d, uint32_t size) {
    // Memory from a caller's allocator is cleared here because users of the buffers count on
    // zeros: the terminator after AppData, for one, is not written anywhere else. A null result is
    // passed on for the caller to turn into VCDIFF_NOMEM.
    if (d->Settings.Alloc != nullptr) {
        void *p = d->Settings.Alloc(d->Settings.Opaque, size);
        if (p != nullptr) {
            memset(p, 0, size);
        }
        return p;
    }
    return ZYL_ALLOC(size);
}

static void VCDiff_InternalFree(VCDiffStruct *d, void *p, uint32_t size) {
    if (p == nullptr) {
        return;
    }
    // The size given must be the one the block was allocated with, which is why capacities travel
    // with their buffers.
    if (d->Settings.Free != nullptr) {
        d->Settings.Free(d->Settings.Opaque, p, size);
        return;
    }
    ZYL_FREE(p, size);
}

// Single way into the failed state: keeps the text and the code and returns the code, so callers
// can fail and return in one statement. Only VCDiff_Config leads out of ST_FAILED again.
static int VCDiff_InternalFail(VCDiffStruct *d, int code, const char *message) {
    Zyl_StrCopy(d->Message, message, (int)sizeof(d->Message));
    d->St = ST_FAILED;
    d->FailCode = code;
    return code;
}

// Makes *buffer hold at least `need` bytes, keeping `keep` bytes of content.
static int VCDiff_InternalReserve(VCDiffStruct *d, uint8_t **buffer, uint32_t *cap, uint32_t need,
                                  uint32_t keep) {
    if (*cap >= need) {
        return 1;
    }
    // The new block is obtained before the old one is released. If that fails, *buffer and *cap
    // still describe the old block, which VCDiff_InternalRelease can then free with its right
    // size.
    uint8_t *bigger = static_cast<uint8_t *>(VCDiff_InternalAlloc(d, need));
    if (bigger == nullptr) {
        return 0;
    }
    if (keep > 0) {
        memcpy(bigger, *buffer, keep);
    }
    VCDiff_InternalFree(d, *buffer, *cap);
    *buffer = bigger;
    *cap = need;
    return 1;
}

// ---------------------------------------------------------------------------
// Adler-32 of target windows (RFC 1950). zlib's version is byte-serial; on x86-64
// with SSSE3 32-byte blocks are summed in vector registers, which keeps the
// checksum well below the cost of writing the window out.
// ---------------------------------------------------------------------------

#if defined(__x86_64__)
__attribute__((target("ssse3"))) static uint32_t
VCDiff_InternalAdler32Ssse3(uint32_t adler, const uint8_t *p, uint32_t length) {
    // The modulus of both Adler sums.
    const uint32_t kBase = 65521;
    const uint32_t kBlocksPerRound = 5552 / 32; // sums stay below 2^32 between reductions
    // s1 is the running byte sum and s2 the sum of all values s1 has had. For a block of 32 bytes,
    // s2 grows by 32 times the s1 before the block, plus each byte times the number of steps it
    // takes part in: 32 for the first, 1 for the last.
    uint32_t s1 = adler & 0xFFFF, s2 = adler >> 16;
    uint32_t blocks = length / 32;
    // Those weights for the first and second half of a block.
    const __m128i tap1 =
        _mm_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17);
    const __m128i tap2 = _mm_setr_epi8(16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi16(1);
    while (blocks > 0) {
        uint32_t n = blocks < kBlocksPerRound ? blocks : kBlocksPerRound;
        blocks -= n;
        // The s1 at the start of the round counts once in each of its n blocks, so it goes in as
        // s1 * n; vS1 then holds just the bytes added since the round began.
        __m128i vPrefix = _mm_set_epi32(0, 0, 0, (int)(s1 * n)); // s1 before each block
        __m128i vS2 = _mm_set_epi32(0, 0, 0, (int)s2);
        __m128i vS1 = _mm_setzero_si128();
        for (uint32_t i = 0; i < n; i++, p += 32) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
            // Must come before vS1 takes in this block: the prefix is the byte sum as it stood
            // before it.
            vPrefix = _mm_add_epi32(vPrefix, vS1);
            vS1 = _mm_add_epi32(vS1, _mm_sad_epu8(a, zero));
            vS1 = _mm_add_epi32(vS1, _mm_sad_epu8(b, zero));
            vS2 = _mm_add_epi32(vS2, _mm_madd_epi16(_mm_maddubs_epi16(a, tap1), ones));
            vS2 = _mm_add_epi32(vS2, _mm_madd_epi16(_mm_maddubs_epi16(b, tap2), ones));
        }
        // The shift by 5 is the factor 32 for the block length. Example: adler 1 and 32 bytes of
        // value 1 give a prefix of 1, so s2 = 32 + (32 + 31 + ... + 1) = 32 + 528 = 560, and s1 =
        // 33.
        vS2 = _mm_add_epi32(vS2, _mm_slli_epi32(vPrefix, 5));
        // Two shuffles and adds fold the four lanes into the lowest one: first neighbours, then
        // halves.
        vS1 = _mm_add_epi32(vS1, _mm_shuffle_epi32(vS1, _MM_SHUFFLE(2, 3, 0, 1)));
        vS1 = _mm_add_epi32(vS1, _mm_shuffle_epi32(vS1, _MM_SHUFFLE(1, 0, 3, 2)));
        s1 += (uint32_t)_mm_cvtsi128_si32(vS1);
        vS2 = _mm_add_epi32(vS2, _mm_shuffle_epi32(vS2, _MM_SHUFFLE(2, 3, 0, 1)));
        vS2 = _mm_add_epi32(vS2, _mm_shuffle_epi32(vS2, _MM_SHUFFLE(1, 0, 3, 2)));
        s2 = (uint32_t)_mm_cvtsi128_si32(vS2);
        s1 %= kBase;
        s2 %= kBase;
    }
    uint32_t rest = length % 32;
    // The last 0 to 31 bytes go through zlib, starting from the sums reached so far.
    return (uint32_t)adler32((s2 << 16) | s1, p, rest);
}
#endif

uint32_t VCDiff_Adler32(uint32_t adler, const uint8_t *bytes, uint32_t length) {
    // Comes before the pointer check because a window of no target bytes may have no output buffer
    // at all, and its checksum is then simply the start value.
    if (length == 0) {
        return adler;
    }
    ZYL_CHECK_PTR(bytes);
#if defined(__x86_64__)
    // Asked once per process. The vector version is compiled for SSSE3 whatever the build's
    // baseline, so it may run only where the processor reports that feature.
    static const int haveSsse3 = __builtin_cpu_supports("ssse3");
    if (haveSsse3) {
        return VCDiff_InternalAdler32Ssse3(adler, bytes, length);
    }
#endif
    return (uint32_t)adler32(adler, bytes, length);
}

// ---------------------------------------------------------------------------
// Code table
// ---------------------------------------------------------------------------

static void VCDiff_InternalDefaultTable(CodeEntry *t) {
    // Builds the default table of RFC 3284 in opcode order, 256 entries in total: 1 RUN, 18 ADD, 9
    // * 16 = 144 COPY, 72 + 12 ADD with COPY, 9 COPY with ADD. The order of the loops is the
    // format itself, since deltas refer to entries by index.
    memset(t, 0, sizeof(CodeEntry) * 256);
    int i = 0;
    t[i++] = CodeEntry{kRun, 0, 0, kNoop, 0, 0};
    for (int size = 0; size <= 17; size++) {
        t[i++] = CodeEntry{kAdd, (uint8_t)size, 0, kNoop, 0, 0};
    }
    // Each mode takes 16 opcodes, the first with an explicit size. Mode m begins at 19 + 16 * m,
    // so opcode 36 is a COPY of 4 bytes in mode 1 (35 is that mode's explicit size).
    for (int mode = 0; mode < 9; mode++) {
        t[i++] = CodeEntry{kCopy, 0, (uint8_t)mode, kNoop, 0, 0};
        for (int size = 4; size <= 18; size++) {
            t[i++] = CodeEntry{kCopy, (uint8_t)size, (uint8_t)mode, kNoop, 0, 0};
        }
    }
    // Modes 0 to 5 combine an ADD with copies of 4 to 6 bytes; the same-cache modes 6 to 8 below
    // have size 4 alone.
    for (int mode = 0; mode < 6; mode++) {
        for (int add = 1; add <= 4; add++) {
            for (int copy = 4; copy <= 6; copy++) {
                t[i++] = CodeEntry{kAdd, (uint8_t)add, 0, kCopy, (uint8_t)copy, (uint8_t)mode};
            }
        }
    }
    for (int mode = 6; mode < 9; mode++) {
        for (int add = 1; add <= 4; add++) {
            t[i++] = CodeEntry{kAdd, (uint8_t)add, 0, kCopy, 4, (uint8_t)mode};
        }
    }
    for (int mode = 0; mode < 9; mode++) {
        t[i++] = CodeEntry{kCopy, 4, (uint8_t)mode, kAdd, 1, 0};
    }
}

void VCDiff_SerializeDefaultTable(uint8_t *out) {
    ZYL_CHECK_PTR(out);
    CodeEntry t[256];
    VCDiff_InternalDefaultTable(t);
    // Writes the table column by column rather than entry by entry. VCDiff_InternalCheckTable
    // reads the same layout, and a transmitted code table is a delta against exactly these bytes,
    // so neither side can change alone.
    for (int i = 0; i < 256; i++) {
        out[i] = t[i].Type1;
        out[256 + i] = t[i].Type2;
        out[512 + i] = t[i].Size1;
        out[768 + i] = t[i].Size2;
        out[1024 + i] = t[i].Mode1;
        out[1280 + i] = t[i].Mode2;
    }
}

static int VCDiff_InternalCheckTable(VCDiffStruct *d, const uint8_t *s) {
    // Addressing modes available: two fixed ones, one per near slot and one per same block.
    // Holding each COPY to this range is what keeps the cache lookups in
    // VCDiff_InternalDecodeAddress inside their arrays.
    int modes = d->Near + d->Same + 2;
    for (int i = 0; i < 256; i++) {
        for (int half = 0; half < 2; half++) {
            int type = s[half * 256 + i];
            int size = s[512 + half * 256 + i];
            int mode = s[1024 + half * 256 + i];
            if (type > kCopy) {
                return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "invalid code-table opcode");
            }
            if (type == kNoop && size != 0) {
                return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "invalid code-table size");
            }
            if (mode >= modes || (type != kCopy && mode != 0)) {
                return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "invalid code-table mode");
            }
        }
        // Entries are stored as they pass, so a refusal further on leaves a mixed table behind;
        // the decoder is in ST_FAILED by then and does not use it.
        d->Table[i] = CodeEntry{s[i], s[512 + i], s[1024 + i], s[256 + i], s[768 + i], s[1280 + i]};
    }
    return 0;
}

// Decodes the header's code-table delta against the serialised default table.
static int VCDiff_InternalLoadCodeTable(VCDiffStruct *d) {
    uint8_t source[kSerializedTableSize];
    uint8_t table[kSerializedTableSize];
    VCDiff_SerializeDefaultTable(source);
    VCDiffSourceStruct src;
    memset(&src, 0, sizeof(src));
    // The size is below one block, so VCDiff_SetSource works out a single block whose last-block
    // size is 1536, equal to OnBlock. With CurrentBlock cleared to 0 that block counts as loaded,
    // and the inner decoder has no reason to ask for another.
    src.Size = kSerializedTableSize;
    src.BlockSize = 2048; // one block holds the whole table
    src.Name = "rfc3284 code table";
    src.Block = source;
    src.OnBlock = kSerializedTableSize;

    VCDiffStruct *inner = nullptr;
    VCDiff_Create(&inner);
    // Has to be set before VCDiff_Config, which keeps this one field while clearing the rest. It
    // makes the inner header reader refuse a further code table, so the decoding cannot nest
    // deeper than one level.
    inner->Nested = 1;
    uint32_t produced = 0;
    int ok = VCDiff_Config(inner, &d->Settings) == 0 && VCDiff_SetSource(inner, &src) == 0;
    // The first two of the CodeTableLen bytes were the near and same sizes, which the header
    // states have already read.
    VCDiff_AvailInput(inner, d->CodeTableData, d->CodeTableLen - 2);
    while (ok) {
        int r = VCDiff_Decode(inner);
        // All input was supplied at once, so a request for more means the data is used up. Whether
        // it ended at a proper place is decided by VCDiff_Close below.
        if (r == VCDIFF_INPUT) {
            break;
        }
        if (r == VCDIFF_OUTPUT) {
            const uint8_t *bytes = nullptr;
            uint32_t n = 0;
            VCDiff_GetOutput(inner, &bytes, &n);
            // Compares with the room left instead of adding first, so a large n cannot wrap around
            // or run past table.
            if (n > kSerializedTableSize - produced) {
                ok = 0;
                break;
            }
            if (n > 0) {
                memcpy(table + produced, bytes, n);
                produced += n;
            }
            VCDiff_ConsumeOutput(inner);
        } else if (r != VCDIFF_GOTHEADER && r != VCDIFF_WINSTART && r != VCDIFF_WINFINISH) {
            // Covers failure codes as well as a request for a source block.
            ok = 0;
        }
    }
    if (ok && VCDiff_Close(inner) != 0) {
        ok = 0;
    }
    VCDiff_Destroy(&inner);
    // A table that is too short is refused too: entries left unwritten would be stray stack bytes.
    if (!ok || produced != kSerializedTableSize) {
        return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "corrupt code-table encoding");
    }
    return VCDiff_InternalCheckTable(d, table);
}

// ---------------------------------------------------------------------------
// Settings and life
// ---------------------------------------------------------------------------

int VCDiff_InitSettings(VCDiffSettingsStruct *settings) {
    ZYL_CHECK_PTR(settings);
    // Starts from zeros, so Alloc and Free are null and the ZYL allocator is used.
    memset(settings, 0, sizeof(*settings));
    settings->WindowSize = 0x800000;
    settings->SmallHistorySize = 0x40000;
    settings->MaxSourceWindow = 0x4000000;
    settings->InstructionBufferSize = 512;
    // A negative value means no limit. The zero left by the memset would refuse every window that
    // holds a target byte.
    settings->MaxTargetSize = -1;
    return 1;
}

int VCDiff_Create(VCDiffStruct **decoder) {
    ZYL_CHECK_PTR(decoder);
    VCDiffStruct *d = ZYL_NEW(VCDiffStruct);
    d->Tag = kVCDiffTag;
    VCDiff_InitSettings(&d->Settings);
    // Until VCDiff_Config succeeds, VCDiff_Decode and VCDiff_Close answer with a failure instead
    // of reading input.
    d->St = ST_FAILED; // until configured
    Zyl_StrCopy(d->Message, "decoder not configured", (int)sizeof(d->Message));
    *decoder = d;
    return 1;
}

static int VCDiff_InternalCheckSettings(VCDiffStruct *d, const VCDiffSettingsStruct *s) {
    if (sizeof(uint32_t) != 4 || sizeof(uint64_t) != 8) {
        return VCDiff_InternalFail(d, VCDIFF_INVALID, "incorrect compilation: wrong integer sizes");
    }
    // The two compressor flags together are a contradiction; either one alone is a valid request
    // that this decoder cannot serve, hence the different codes.
    int sec = s->Flags & (VCDIFF_SEC_DJW | VCDIFF_SEC_FGK);
    if (sec == (VCDIFF_SEC_DJW | VCDIFF_SEC_FGK)) {
        return VCDiff_InternalFail(d, VCDIFF_INVALID, "too many secondary compressor types set");
    }
    if (sec == VCDIFF_SEC_DJW) {
        return VCDiff_InternalFail(d, VCDIFF_INTERNAL,
                                   "unavailable secondary compressor: DJW Static Huffman");
    }
    if (sec == VCDIFF_SEC_FGK) {
        return VCDiff_InternalFail(d, VCDIFF_INTERNAL,
                                   "unavailable secondary compressor: FGK Adaptive Huffman");
    }
    if (s->Flags & (VCDIFF_SEC_NODATA | VCDIFF_SEC_NOINST | VCDIFF_SEC_NOADDR)) {
        return VCDiff_InternalFail(d, VCDIFF_INVALID,
                                   "XD3_SEC flags require a secondary compressor type");
    }
    if (s->Flags & VCDIFF_ALT_CODE_TABLE) {
        return VCDiff_InternalFail(d, VCDIFF_INTERNAL,
                                   "alternate code table support was not compiled");
    }
    // Clearing the lowest set bit leaves 0 for a power of two alone: 0x40000 & 0x3FFFF is 0, while
    // 6 & 5 is 4. Zero would pass that test, so it is excluded first.
    if (s->SmallHistorySize == 0 || (s->SmallHistorySize & (s->SmallHistorySize - 1)) != 0) {
        return VCDiff_InternalFail(d, VCDIFF_INVALID, "sprevsz is required to be a power of two");
    }
    // Configurations 0 to 4 need no extra values; 5 brings its own look-ahead settings, both at
    // least 2.
    if (s->MatchConfig == 5) {
        if (s->SoftLargeLook < 2 || s->SoftSmallLook < 2) {
            return VCDiff_InternalFail(d, VCDIFF_INVALID, "invalid soft string-match config");
        }
    } else if (s->MatchConfig < 0 || s->MatchConfig > 4) {
        return VCDiff_InternalFail(d, VCDIFF_INVALID, "invalid string match config type");
    }
    return 0;
}

// Frees everything the decoder allocated except the record itself.
static void VCDiff_InternalRelease(VCDiffStruct *d) {
    // Relies on the lengths and on Settings.Free as they were when the buffers were allocated.
    // Pointers and capacities are reset along the way, so a second call frees nothing twice.
    VCDiff_InternalFree(d, d->CodeTableData, d->CodeTableLen);
    d->CodeTableData = nullptr;
    if (d->AppData != nullptr) {
        // The extra byte is the terminator added when the buffer was allocated.
        VCDiff_InternalFree(d, d->AppData, d->AppLen + 1);
        d->AppData = nullptr;
    }
    VCDiff_InternalFree(d, d->Sections, d->SectionsCap);
    d->Sections = nullptr;
    d->SectionsCap = 0;
    VCDiff_InternalFree(d, d->Out, d->OutCap);
    d->Out = nullptr;
    d->OutCap = 0;
    VCDiff_InternalFree(d, d->Prev, d->PrevCap);
    d->Prev = nullptr;
    d->PrevCap = 0;
    VCDiff_InternalFree(d, d->SameCache, d->SameCount * 4);
    d->SameCache = nullptr;
    d->SameCount = 0;
}

int VCDiff_Config(VCDiffStruct *d, const VCDiffSettingsStruct *settings) {
    ZYL_CHECK_TAG(d, kVCDiffTag);
    ZYL_CHECK_PTR(settings);
    // Must run before the record is cleared and the settings replaced, since the old buffers go
    // back through the old Free function. It also means a decoder can be configured again to start
    // on a new delta.
    VCDiff_InternalRelease(d);
    // Taken before the memset, because the caller may pass this decoder's own settings.
    VCDiffSettingsStruct copy = *settings;
    int nested = d->Nested;
    // Also clears Source and Input, so VCDiff_SetSource and VCDiff_AvailInput belong after this
    // call.
    memset(reinterpret_cast<char *>(d) + sizeof(d->Tag), 0, sizeof(*d) - sizeof(d->Tag));
    d->Nested = nested;
    d->Settings = copy;
    int r = VCDiff_InternalCheckSettings(d, &copy);
    if (r != 0) {
        return r;
    }
    d->St = ST_MAGIC;
    d->Near = 4;
    d->Same = 3;
    VCDiff_InternalDefaultTable(d->Table);
    d->Configured = 1;
    return 0;
}

int VCDiff_SetSource(VCDiffStruct *d, VCDiffSourceStruct *source) {
    ZYL_CHECK_TAG(d, kVCDiffTag);
    ZYL_CHECK_PTR(source);
    // Block numbers and offsets are later computed with a shift and a mask, which works for powers
    // of two only.
    uint32_t b = source->BlockSize;
    if (b == 0 || (b & (b - 1)) != 0 || source->Size < 0) {
        VCDiff_InternalFail(d, VCDIFF_INVALID, "source block size must be a power of two");
        return VCDIFF_INVALID;
    }
    int shift = 0;
    while ((1u << shift) != b) {
        shift++;
    }
    source->BlockShift = shift;
    // Rounds up, so a partial block at the end counts. Example: 5000 bytes in blocks of 2048 give
    // (5000 + 2047) >> 11 = 3 blocks, the last one with 5000 - 4096 = 904 bytes. An empty source
    // has 0 blocks and a last size of 0.
    source->BlockCount = (source->Size + b - 1) >> shift;
    source->LastBlockSize = 0;
    if (source->BlockCount > 0) {
        source->LastBlockSize = (uint32_t)(source->Size - ((source->BlockCount - 1) << shift));
    }
    d->Source = source;
    return 0;
}

void VCDiff_AvailInput(VCDiffStruct *d, const uint8_t *bytes, uint32_t length) {
    ZYL_CHECK_TAG(d, kVCDiffTag);
    if (length > 0) {
        ZYL_CHECK_PTR(bytes);
    }
    // Keeps the pointer, not a copy, and drops whatever was left of the previous piece. Call it
    // when VCDiff_Decode has returned VCDIFF_INPUT, and leave the bytes in place while decoding
    // goes on.
    d->Input = bytes;
    d->InputLeft = length;
}

void VCDiff_SetFlags(VCDiffStruct *d, int flags) {
    ZYL_CHECK_TAG(d, kVCDiffTag);
    d->Settings.Flags = flags;
}

void VCDiff_GetOutput(VCDiffStruct *d, const uint8_t **bytes, uint32_t *length) {
    ZYL_CHECK_TAG(d, kVCDiffTag);
    ZYL_CHECK_PTR(bytes);
    ZYL_CHECK_PTR(length);
    *bytes = nullptr;
    *length = 0;
    // Outside ST_OUTPUT the caller gets null and 0, as the window is still unfinished or already
    // handed over.
    if (d->St == ST_OUTPUT) {
        *bytes = d->Out;
        *length = d->OutLen;
    }
}

void VCDiff_ConsumeOutput(VCDiffStruct *d) {
    ZYL_CHECK_TAG(d, kVCDiffTag);
    // VCDiff_Decode repeats VCDIFF_OUTPUT until this is called; the next call after it retires the
    // window. In other states nothing happens.
    if (d->St == ST_OUTPUT) {
        d->St = ST_FINISH;
    }
}

int VCDiff_Close(VCDiffStruct *d) {
    ZYL_CHECK_TAG(d, kVCDiffTag);
    // Input with no bytes at all counts as a clean end, and so does one that stops between
    // windows, including a header with no window after it. Ending anywhere else is a truncated
    // delta.
    int atStart = d->St == ST_MAGIC && d->FieldIndex == 0;
    int betweenWindows = d->St == ST_WIN_IND || d->St == ST_FINISH;
    if (atStart || betweenWindows) {
        return 0;
    }
    if (d->St == ST_FAILED) {
        return d->FailCode != 0 ? d->FailCode : VCDIFF_INVALID;
    }
    return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "EOF in decode");
}

const char *VCDiff_GetMessage(VCDiffStruct *d) {
    ZYL_CHECK_TAG(d, kVCDiffTag);
    return d->Message;
}

uint64_t VCDiff_GetTotalOut(VCDiffStruct *d) {
    ZYL_CHECK_TAG(d, kVCDiffTag);
    // Grows when a window is retired, so a window still offered by VCDiff_GetOutput is not yet
    // included.
    return d->TotalOut;
}

int VCDiff_GetWindowCount(VCDiffStruct *d) {
    ZYL_CHECK_TAG(d, kVCDiffTag);
    // Counts a window from the moment its header is complete, so the one in progress is included.
    return d->WindowsSeen;
}

int VCDiff_Destroy(VCDiffStruct **decoder) {
    ZYL_CHECK_PTR(decoder);
    VCDiffStruct *d = *decoder;
    if (d == nullptr) {
        return 1;
    }
    ZYL_CHECK_TAG(d, kVCDiffTag);
    VCDiff_InternalRelease(d);
    // The tag is changed before the memory is released, so the record no longer carries the mark
    // of a live decoder. The record itself goes back through ZYL_FREE, not the caller's Free,
    // because it came from ZYL_NEW.
    d->Tag = Zyl_DeadTag;
    ZYL_FREE(d, sizeof(VCDiffStruct));
    *decoder = nullptr;
    return 1;
}

// ---------------------------------------------------------------------------
// Header fields (resumable)
// ---------------------------------------------------------------------------

static int VCDiff_InternalByte(VCDiffStruct *d, uint8_t *b) {
    if (d->InputLeft == 0) {
        return 0;
    }
    *b = *d->Input++;
    d->InputLeft--;
    // Counts every byte taken from the input. The section length check of a window is computed
    // from this total, so other places that consume input must advance it too.
    d->TotalIn++;
    return 1;
}

// Reads a base-128 integer of at most `maxValue`. Returns 1 when complete, 0
// when more input is needed (the partial value is kept), -1 on overflow.
static int VCDiff_InternalInt(VCDiffStruct *d, uint64_t maxValue, uint64_t *value) {
    uint8_t b;
    while (VCDiff_InternalByte(d, &b)) {
        // Tested before the shift, so the shift cannot push bits out of the 64-bit value.
        if (d->IntValue > (maxValue >> 7)) {
            return -1;
        }
        // Seven bits per byte, highest group first, and a set top bit means more follow. Example:
        // 0x82 0x2C gives 2, then 2 * 128 + 44 = 300.
        d->IntValue = (d->IntValue << 7) | (b & 0x7F);
        d->IntBytes++;
        if ((b & 0x80) == 0) {
            if (d->IntValue > maxValue) {
                return -1;
            }
            *value = d->IntValue;
            // Cleared for the next integer; a partial value stays here between calls instead.
            d->IntValue = 0;
            d->IntBytes = 0;
            return 1;
        }
    }
    return 0;
}

// Reads a 32-bit header integer into *out; 1 done, 0 more input, or a failure code.
static int VCDiff_InternalInt32Field(VCDiffStruct *d, uint32_t *out, int *code) {
    uint64_t v = 0;
    int r = VCDiff_InternalInt(d, 0xFFFFFFFFull, &v);
    if (r < 0) {
        *code = VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "overflow in decode_integer");
        return -1;
    }
    if (r == 1) {
        *out = (uint32_t)v;
    }
    return r;
}

static int VCDiff_InternalMagic(VCDiffStruct *d) {
    static const uint8_t kMagic[3] = {0xD6, 0xC3, 0xC4};
    uint8_t b;
    // FieldIndex remembers how far the match got, so a split inside these four bytes resumes at
    // the right one.
    while (d->FieldIndex < 4 && VCDiff_InternalByte(d, &b)) {
        if (d->FieldIndex < 3 && b != kMagic[d->FieldIndex]) {
            return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "not a VCDIFF input");
        }
        if (d->FieldIndex == 3 && b != 0) {
            return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT,
                                       "VCDIFF input version > 0 is not supported");
        }
        d->FieldIndex++;
    }
    if (d->FieldIndex < 4) {
        return VCDIFF_INPUT;
    }
    d->FieldIndex = 0;
    d->St = ST_HDR_IND;
    return 0;
}

// No id leads on from here: known ones are reported as unavailable and others as unknown. The
// states after ST_SEC_ID are therefore reached only when its header bit is clear.
static int VCDiff_InternalSecondaryId(VCDiffStruct *d) {
    uint8_t id;
    if (!VCDiff_InternalByte(d, &id)) {
        return VCDIFF_INPUT;
    }
    if (id == 1) {
        return VCDiff_InternalFail(d, VCDIFF_INTERNAL,
                                   "unavailable secondary compressor: DJW Static Huffman");
    }
    if (id == 16) {
        return VCDiff_InternalFail(d, VCDIFF_INTERNAL,
                                   "unavailable secondary compressor: FGK Adaptive Huffman");
    }
    return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "unknown secondary compressor ID");
}

// Copies bytes of a header blob (code table, application data) as they arrive.
static int VCDiff_InternalBlob(VCDiffStruct *d, uint8_t *dest, uint32_t length) {
    uint32_t want = length - (uint32_t)d->FieldIndex;
    uint32_t n = want < d->InputLeft ? want : d->InputLeft;
    // A blob of length 0 is complete without any input, while one that still lacks bytes has to
    // wait. Returning here also keeps memcpy away from a null input pointer.
    if (n == 0) {
        return want == 0;
    }
    memcpy(dest + d->FieldIndex, d->Input, n);
    d->Input += n;
    d->InputLeft -= n;
    d->TotalIn += n;
    d->FieldIndex += (int)n;
    return (uint32_t)d->FieldIndex == length;
}

static State VCDiff_InternalAfterCodeTable(VCDiffStruct *d) {
    return (d->HdrIndicator & kVcdAppHeader) ? ST_APP_LEN : ST_WIN_IND;
}

// File header: everything before the first window.
static int VCDiff_InternalFileHeader(VCDiffStruct *d) {
    int code = 0;
    uint8_t b;
    uint32_t v = 0;
    switch (d->St) {
    case ST_MAGIC:
        return VCDiff_InternalMagic(d);
    case ST_HDR_IND:
        if (!VCDiff_InternalByte(d, &b)) {
            return VCDIFF_INPUT;
        }
        if (b & ~0x07) {
            return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT,
                                       "unrecognized header indicator bits set");
        }
        // Inside a code table's own delta these features are refused, which bounds the recursion.
        if (d->Nested && (b & (kVcdDecompress | kVcdCodeTable))) {
            return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "corrupt code-table encoding");
        }
        d->HdrIndicator = b;
        d->St = (b & kVcdDecompress)  ? ST_SEC_ID
                : (b & kVcdCodeTable) ? ST_CT_LEN
                                      : VCDiff_InternalAfterCodeTable(d);
        return 0;
    case ST_SEC_ID:
        return VCDiff_InternalSecondaryId(d);
    case ST_CT_LEN: {
        int r = VCDiff_InternalInt32Field(d, &v, &code);
        if (r <= 0) {
            return r < 0 ? code : VCDIFF_INPUT;
        }
        // The length includes the near and same bytes, so at least one byte of table data must
        // remain; CodeTableLen - 2 is above 0 from here on.
        if (v <= 2) {
            return VCDiff_InternalFail(d, VCDIFF_NOMEM, "invalid code table size");
        }
        if (v > kMaxCodeTableDelta) {
            return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "code table delta too large");
        }
        d->CodeTableLen = v;
        d->St = ST_CT_NEAR;
        return 0;
    }
    case ST_CT_NEAR:
    case ST_CT_SAME:
        if (!VCDiff_InternalByte(d, &b)) {
            return VCDIFF_INPUT;
        }
        if (d->St == ST_CT_NEAR) {
            d->Near = b;
            d->St = ST_CT_SAME;
            return 0;
        }
        d->Same = b;
        // Modes are stored in one byte, so there can be no more than 256. This also limits Near to
        // 254, within NearCache.
        if (d->Near + d->Same + 2 > 256) {
            return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "invalid code-table mode");
        }
        d->CodeTableData = static_cast<uint8_t *>(VCDiff_InternalAlloc(d, d->CodeTableLen));
        if (d->CodeTableData == nullptr) {
            return VCDiff_InternalFail(d, VCDIFF_NOMEM, "out of memory");
        }
        d->FieldIndex = 0;
        d->St = ST_CT_DATA;
        return 0;
    case ST_CT_DATA:
        if (!VCDiff_InternalBlob(d, d->CodeTableData, d->CodeTableLen - 2)) {
            return VCDIFF_INPUT;
        }
        d->FieldIndex = 0;
        // Runs before the next state is chosen, because the new table and the cache sizes have to
        // be in force for the first window.
        code = VCDiff_InternalLoadCodeTable(d);
        if (code != 0) {
            return code;
        }
        d->St = VCDiff_InternalAfterCodeTable(d);
        return 0;
    case ST_APP_LEN: {
        int r = VCDiff_InternalInt32Field(d, &v, &code);
        if (r <= 0) {
            return r < 0 ? code : VCDIFF_INPUT;
        }
        if (v > kMaxAppData) {
            return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "application header too large");
        }
        d->AppLen = v;
        // One byte more than the data for the terminator; the limit above keeps v + 1 from
        // overflowing.
        d->AppData = static_cast<uint8_t *>(VCDiff_InternalAlloc(d, v + 1));
        if (d->AppData == nullptr) {
            return VCDiff_InternalFail(d, VCDIFF_NOMEM, "out of memory");
        }
        d->FieldIndex = 0;
        d->St = ST_APP_DATA;
        return 0;
    }
    case ST_APP_DATA:
        if (!VCDiff_InternalBlob(d, d->AppData, d->AppLen)) {
            return VCDIFF_INPUT;
        }
        d->FieldIndex = 0;
        d->St = ST_WIN_IND;
        return 0;
    default:
        return VCDiff_InternalFail(d, VCDIFF_INTERNAL, "bad decoder state");
    }
}

// ---------------------------------------------------------------------------
// Window header
// ---------------------------------------------------------------------------

static int VCDiff_InternalCheckCopyWindow(VCDiffStruct *d) {
    // Makes sure the sums of offset and length below cannot wrap.
    if (d->CpyOff > UINT64_MAX - d->CpyLen) {
        return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT,
                                   "decoder copy window overflows a file offset");
    }
    if (d->WinIndicator & kVcdTarget) {
        if (d->CpyOff + d->CpyLen > d->TotalOut) {
            return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "VCD_TARGET window out of bounds");
        }
        // Just one earlier window is kept, so the copy window must lie inside it. Example: after
        // two windows of 100 bytes, TotalOut is 200 and PrevStart 100; a copy window from 120 to
        // 180 is accepted, one that starts at 50 is refused.
        if (!d->HavePrev || d->CpyOff < d->PrevStart) {
            return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "unsupported VCD_TARGET offset");
        }
    }
    if ((d->WinIndicator & kVcdSource) && d->Source == nullptr) {
        return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "source input required");
    }
    return 0;
}

static int VCDiff_InternalCheckLengths(VCDiffStruct *d) {
    // Addresses run over the copy window followed by the target window. Keeping their joint length
    // within 32 bits lets the address code use uint32_t without wrapping.
    if ((uint64_t)d->CpyLen + d->TgtLen > 0xFFFFFFFFull) {
        return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT,
                                   "decoder target window overflows a usize_t");
    }
    if (d->TgtLen > VCDIFF_HARD_MAX_WINSIZE) {
        return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "hard window size exceeded");
    }
    if (d->TotalOut > UINT64_MAX - d->TgtLen) {
        return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "decoder file offset overflow");
    }
    // Refused before the window is read or decoded: a few bytes of delta must not
    // make the decoder produce more than the result can hold.
    if (d->Settings.MaxTargetSize >= 0 &&
        d->TotalOut + d->TgtLen > (uint64_t)d->Settings.MaxTargetSize) {
        return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT,
                                   "target window passes the expected size");
    }
    return 0;
}

// Called once the section lengths (and checksum) are read.
static int VCDiff_InternalCheckEncoding(VCDiffStruct *d) {
    // Bytes read since the encoding length: target length, delta indicator, three section lengths
    // and the checksum if present. Example: five one-byte fields, 4 checksum bytes and sections of
    // 20 + 5 + 3 need an encoding length of 37. As that length has 32 bits, the match also proves
    // that the sum of the sections fits in 32 bits.
    uint64_t fields = d->TotalIn - d->EncMark;
    uint64_t sections = (uint64_t)d->DataLen + d->InstLen + d->AddrLen;
    if (fields + sections != d->EncLen) {
        return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT,
                                   "incorrect encoding length (redundent)");
    }
    // Ties the memory for the sections to the target size; the constant leaves room for small
    // windows.
    if (sections > (uint64_t)d->TgtLen * kMaxSectionFactor + 4096) {
        return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "window sections too large");
    }
    return 0;
}

// Reads one 32-bit window field and moves to `next`.
static int VCDiff_InternalWinInt(VCDiffStruct *d, uint32_t *field, State next) {
    int code = 0;
    int r = VCDiff_InternalInt32Field(d, field, &code);
    if (r <= 0) {
        return r < 0 ? code : VCDIFF_INPUT;
    }
    d->St = next;
    return 0;
}

static int VCDiff_InternalWindowHeader(VCDiffStruct *d) {
    uint8_t b;
    uint64_t v = 0;
    int r;
    switch (d->St) {
    case ST_WIN_IND:
        if (!VCDiff_InternalByte(d, &b)) {
            return VCDIFF_INPUT;
        }
        if (b & ~0x07) {
            return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT,
                                       "unrecognized window indicator bits set");
        }
        if ((b & kVcdSource) && (b & kVcdTarget)) {
            return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT,
                                       "VCD_SOURCE and VCD_TARGET cannot both be set");
        }
        d->WinIndicator = b;
        // A window without a copy part skips both states that would set these, so values of the
        // previous window must not remain. With CpyLen 0, addresses refer to the window's own
        // output alone.
        d->CpyLen = 0;
        d->CpyOff = 0;
        d->St = (b & (kVcdSource | kVcdTarget)) ? ST_CPY_LEN : ST_ENC_LEN;
        return 0;
    case ST_CPY_LEN:
        return VCDiff_InternalWinInt(d, &d->CpyLen, ST_CPY_OFF);
    case ST_CPY_OFF:
        r = VCDiff_InternalInt(d, UINT64_MAX, &v);
        if (r < 0) {
            return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "overflow in decode_integer");
        }
        if (r == 0) {
            return VCDIFF_INPUT;
        }
        d->CpyOff = v;
        r = VCDiff_InternalCheckCopyWindow(d);
        if (r != 0) {
            return r;
        }
        d->St = ST_ENC_LEN;
        return 0;
    case ST_ENC_LEN:
        r = VCDiff_InternalWinInt(d, &d->EncLen, ST_TGT_LEN);
        // Assigned on incomplete reads as well; the value that stays is the one from the call that
        // finished the integer.
        d->EncMark = d->TotalIn;
        return r;
    case ST_TGT_LEN:
        r = VCDiff_InternalWinInt(d, &d->TgtLen, ST_DEL_IND);
        // The next state is already set at this point, but a refusal replaces it with ST_FAILED.
        return r != 0 ? r : VCDiff_InternalCheckLengths(d);
    case ST_DEL_IND:
        if (!VCDiff_InternalByte(d, &b)) {
            return VCDIFF_INPUT;
        }
        if (b & ~0x07) {
            return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT,
                                       "unrecognized delta indicator bits set");
        }
        // The known bits would mark sections as compressed by a secondary compressor, which this
        // decoder does not have.
        if (b != 0) {
            return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "invalid delta indicator bits set");
        }
        d->DelIndicator = b;
        d->St = ST_DATA_LEN;
        return 0;
    case ST_DATA_LEN:
        return VCDiff_InternalWinInt(d, &d->DataLen, ST_INST_LEN);
    case ST_INST_LEN:
        return VCDiff_InternalWinInt(d, &d->InstLen, ST_ADDR_LEN);
    case ST_ADDR_LEN:
        r = VCDiff_InternalWinInt(d, &d->AddrLen, ST_CKSUM);
        // Without a checksum the header ends here. With one, the length check waits for ST_CKSUM,
        // since those four bytes count towards the encoding length.
        if (r == 0 && !(d->WinIndicator & kVcdAdler32)) {
            d->St = ST_WIN_READY;
            return VCDiff_InternalCheckEncoding(d);
        }
        d->FieldIndex = 0;
        d->Adler = 0;
        return r;
    case ST_CKSUM:
        while (d->FieldIndex < 4 && VCDiff_InternalByte(d, &b)) {
            // Highest byte first; the partial value survives a pause.
            d->Adler = (d->Adler << 8) | b;
            d->FieldIndex++;
        }
        if (d->FieldIndex < 4) {
            return VCDIFF_INPUT;
        }
        d->FieldIndex = 0;
        d->St = ST_WIN_READY;
        return VCDiff_InternalCheckEncoding(d);
    default:
        return VCDiff_InternalFail(d, VCDIFF_INTERNAL, "bad decoder state");
    }
}

// Prepares the window's buffers and caches once its header is complete.
static int VCDiff_InternalStartWindow(VCDiffStruct *d) {
    uint32_t total = d->DataLen + d->InstLen + d->AddrLen; // bounded by CheckEncoding
    uint32_t first = total < 0x100000 ? total : 0x100000;  // grows as bytes arrive
    if (!VCDiff_InternalReserve(d, &d->Sections, &d->SectionsCap, first, 0) ||
        !VCDiff_InternalReserve(d, &d->Out, &d->OutCap, d->TgtLen, 0)) {
        return VCDiff_InternalFail(d, VCDIFF_NOMEM, "out of memory");
    }
    // The same cache is allocated once and reused, because Same does not change after the file
    // header. Clearing both caches for each window is part of the format: the encoder's caches
    // start empty there too.
    uint32_t sameCount = (uint32_t)d->Same * 256;
    if (d->SameCache == nullptr && sameCount > 0) {
        d->SameCache = static_cast<uint32_t *>(VCDiff_InternalAlloc(d, sameCount * 4));
        if (d->SameCache == nullptr) {
            return VCDiff_InternalFail(d, VCDIFF_NOMEM, "out of memory");
        }
        d->SameCount = sameCount;
    }
    memset(d->NearCache, 0, sizeof(d->NearCache));
    if (d->SameCache != nullptr) {
        memset(d->SameCache, 0, d->SameCount * 4);
    }
    d->NextSlot = 0;
    d->SectionsHave = 0;
    d->DataPos = d->InstPos = d->AddrPos = 0;
    d->OutLen = 0;
    d->HavePending = 0;
    // Cursors, pending half and running copy are all reset together; a leftover from the previous
    // window would be carried out in this one.
    d->CopyLeft = 0;
    d->St = ST_SECTIONS;
    // The first window is announced by VCDIFF_GOTHEADER in place of VCDIFF_WINSTART, so the caller
    // gets one event per window start, not two.
    int first_window = d->WindowsSeen++ == 0;
    if (first_window && !d->HeaderReported) {
        d->HeaderReported = 1;
        return VCDIFF_GOTHEADER;
    }
    return VCDIFF_WINSTART;
}

static int VCDiff_InternalGatherSections(VCDiffStruct *d) {
    uint32_t total = d->DataLen + d->InstLen + d->AddrLen;
    while (d->SectionsHave < total) {
        if (d->InputLeft == 0) {
            return VCDIFF_INPUT;
        }
        uint32_t want = total - d->SectionsHave;
        uint32_t n = want < d->InputLeft ? want : d->InputLeft;
        if (d->SectionsHave + n > d->SectionsCap) {
            // Doubles up to the real total. Example: sections of 3 MiB start with 1 MiB, then grow
            // to 2 MiB and to 3 MiB. A large input piece can need more than the doubled size,
            // which the next test covers. A claimed length thus costs memory only as its bytes
            // arrive.
            uint64_t grow = (uint64_t)d->SectionsCap * 2;
            uint32_t need = grow > total ? total : (uint32_t)grow;
            if (need < d->SectionsHave + n) {
                need = d->SectionsHave + n;
            }
            // Bytes gathered so far must be carried over, hence the keep argument.
            if (!VCDiff_InternalReserve(d, &d->Sections, &d->SectionsCap, need, d->SectionsHave)) {
                return VCDiff_InternalFail(d, VCDIFF_NOMEM, "out of memory");
            }
        }
        memcpy(d->Sections + d->SectionsHave, d->Input, n);
        d->SectionsHave += n;
        d->Input += n;
        d->InputLeft -= n;
        d->TotalIn += n;
    }
    d->St = ST_DECODE;
    return 0;
}

// ---------------------------------------------------------------------------
// Instructions
// ---------------------------------------------------------------------------

// Reads a 32-bit integer from a section. 1, or 0 with the message set.
static int VCDiff_InternalSectionInt(VCDiffStruct *d, const uint8_t *base, uint32_t length,
                                     uint32_t *pos, uint32_t *out) {
    uint64_t v = 0;
    // Same encoding as VCDiff_InternalInt, but the section is fully in memory, so running out of
    // bytes is an error and not a pause.
    while (*pos < length) {
        uint8_t b = base[(*pos)++];
        if (v > (0xFFFFFFFFull >> 7)) {
            VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "overflow in read_intger");
            return 0;
        }
        v = (v << 7) | (b & 0x7F);
        if ((b & 0x80) == 0) {
            if (v > 0xFFFFFFFFull) {
                VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "overflow in read_intger");
                return 0;
            }
            *out = (uint32_t)v;
            return 1;
        }
    }
    VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "end-of-input in read_integer");
    return 0;
}

static int VCDiff_InternalDecodeAddress(VCDiffStruct *d, int mode, uint32_t *address) {
    const uint8_t *addr = d->Sections + d->DataLen + d->InstLen;
    // The address space as this instruction sees it: the copy window, then the output built up to
    // now. It moves with OutLen, so addresses have to be decoded just before their copy runs.
    uint32_t here = d->CpyLen + d->OutLen;
    uint32_t v = 0;
    uint64_t a;
    if (d->AddrPos >= d->AddrLen) {
        VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "address underflow");
        return 0;
    }
    if (mode >= 2 + d->Near) { // same cache: one byte
        // Each same mode owns 256 slots and the byte picks one. Example with 4 near slots and 3
        // same blocks: mode 8 and byte 5 give slot 2 * 256 + 5 = 517, where an earlier address
        // 1285 was stored, as 1285 % 768 = 517.
        uint32_t slot = (uint32_t)(mode - 2 - d->Near) * 256 + addr[d->AddrPos++];
        a = d->SameCache[slot];
    } else {
        if (!VCDiff_InternalSectionInt(d, addr, d->AddrLen, &d->AddrPos, &v)) {
            return 0;
        }
        if (mode == 0) {
            a = v;
        } else if (mode == 1) {
            // Counted backwards from the current position. A distance beyond the start becomes a
            // huge value, which the common check below refuses.
            a = v <= here ? here - v : UINT64_MAX;
        } else {
            a = (uint64_t)d->NearCache[mode - 2] + v;
        }
    }
    // The start must lie before the current position. VCDiff_InternalRunCopy needs this to have a
    // distance above 0; the end of the copy may well pass this point.
    if (a >= here) {
        VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "address too large");
        return 0;
    }
    // Both caches take in every decoded address, whatever its mode. The encoder does the same, and
    // skipping one update would shift the meaning of later addresses.
    if (d->Near > 0) {
        d->NearCache[d->NextSlot] = (uint32_t)a;
        d->NextSlot = (d->NextSlot + 1) % d->Near;
    }
    if (d->SameCount > 0) {
        d->SameCache[a % d->SameCount] = (uint32_t)a;
    }
    *address = (uint32_t)a;
    return 1;
}

// Starts one instruction: ADD and RUN complete at once, COPY sets CopyLeft.
// Returns 0 or a failure code.
static int VCDiff_InternalStart(VCDiffStruct *d, int type, uint32_t size, int mode) {
    const uint8_t *inst = d->Sections + d->DataLen;
    // An explicit size may itself be 0, which is why the copies below test for it again.
    if (size == 0 && !VCDiff_InternalSectionInt(d, inst, d->InstLen, &d->InstPos, &size)) {
        return VCDIFF_INVALID_INPUT;
    }
    // Stated as a subtraction, which cannot wrap because OutLen never passes TgtLen. It is the
    // bound that keeps ADD, RUN and COPY inside the output buffer.
    if (size > d->TgtLen - d->OutLen) {
        return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "size too large");
    }
    const uint8_t *data = d->Sections;
    if (type == kAdd) {
        if (size > d->DataLen - d->DataPos) {
            return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "data underflow");
        }
        if (size > 0) {
            memcpy(d->Out + d->OutLen, data + d->DataPos, size);
        }
        d->DataPos += size;
        d->OutLen += size;
        return 0;
    }
    if (type == kRun) {
        if (d->DataPos >= d->DataLen) {
            return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "data underflow");
        }
        uint8_t value = data[d->DataPos++];
        if (size > 0) {
            memset(d->Out + d->OutLen, value, size);
        }
        d->OutLen += size;
        return 0;
    }
    // What remains is a COPY: VCDiff_InternalNextInstruction filters out no-ops and the table
    // holds no higher types.
    uint32_t address = 0;
    if (!VCDiff_InternalDecodeAddress(d, mode, &address)) {
        return VCDIFF_INVALID_INPUT;
    }
    d->CopyAddr = address;
    d->CopyLeft = size;
    return 0;
}

// Copies from the source file through the caller's blocks; may ask for a block.
static int VCDiff_InternalCopySource(VCDiffStruct *d, uint32_t n, uint32_t *done) {
    VCDiffSourceStruct *s = d->Source;
    uint64_t offset = d->CpyOff + d->CopyAddr;
    int64_t block = (int64_t)(offset >> s->BlockShift);
    uint32_t within = (uint32_t)(offset & (s->BlockSize - 1));
    if (block >= s->BlockCount) {
        return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "source file too short");
    }
    // Nothing has been changed in the copy yet, so once the caller has supplied the block, the
    // next VCDiff_Decode call arrives here with the same offset and goes on.
    if (s->CurrentBlock != block || s->Block == nullptr) {
        s->RequestedBlock = block;
        return VCDIFF_GETSRCBLK;
    }
    // The last block is usually shorter, and the caller must supply precisely the expected number
    // of bytes. Example: in a source of 5000 bytes with 2048-byte blocks, offset 5000 is byte 904
    // of block 2, just past its 904 bytes, and is refused.
    uint32_t expect = block == s->BlockCount - 1 ? s->LastBlockSize : s->BlockSize;
    if (s->OnBlock != expect) {
        return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "getblk returned short block");
    }
    if (within >= expect) {
        return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "source file too short");
    }
    // Stops at the end of the block; the loop in VCDiff_InternalRunCopy returns for the next one.
    uint32_t m = expect - within < n ? expect - within : n;
    memcpy(d->Out + d->OutLen, s->Block + within, m);
    *done = m;
    return 0;
}

// Advances the COPY in progress. Returns 0 when it finished, or a code.
static int VCDiff_InternalRunCopy(VCDiffStruct *d) {
    while (d->CopyLeft > 0) {
        uint32_t n = d->CopyLeft;
        uint32_t done = 0;
        if (d->CopyAddr < d->CpyLen) {
            // A copy may begin in the copy window and continue in the output. Example: CpyLen 100,
            // address 90, size 30 takes 10 bytes from the window, then 20 from the start of the
            // output.
            uint64_t inCopyWindow = d->CpyLen - d->CopyAddr;
            n = inCopyWindow < n ? (uint32_t)inCopyWindow : n;
            if (d->WinIndicator & kVcdSource) {
                int r = VCDiff_InternalCopySource(d, n, &done);
                if (r != 0) {
                    return r;
                }
            } else { // VCD_TARGET: the copy window lies inside the previous window
                // The header check placed the whole copy window inside Prev, so this index needs
                // no further test.
                uint64_t at = d->CpyOff - d->PrevStart + d->CopyAddr;
                memcpy(d->Out + d->OutLen, d->Prev + at, n);
                done = n;
            }
        } else {
            uint32_t from = (uint32_t)(d->CopyAddr - d->CpyLen);
            // Stays the same on each pass, as both ends advance together. With "ab" in the output
            // and a copy of 5 from its start, the passes take 2, 2 and 1 bytes and leave
            // "abababa". Limiting a pass to this distance keeps source and destination of memcpy
            // apart.
            uint32_t distance = d->OutLen - from; // above 0: addresses are below here
            done = n < distance ? n : distance;   // an overlap repeats the pattern
            memcpy(d->Out + d->OutLen, d->Out + from, done);
        }
        d->OutLen += done;
        d->CopyAddr += done;
        d->CopyLeft -= done;
    }
    return 0;
}

static int VCDiff_InternalNextInstruction(VCDiffStruct *d) {
    // The second half of an opcode goes before a new opcode is read.
    if (d->HavePending) {
        d->HavePending = 0;
        return VCDiff_InternalStart(d, d->PendType, (uint32_t)d->PendSize, d->PendMode);
    }
    if (d->InstPos >= d->InstLen) {
        return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "instruction underflow");
    }
    const CodeEntry &e = d->Table[d->Sections[d->DataLen + d->InstPos++]];
    // Put aside before the first half starts, because that half may be a COPY that pauses for a
    // source block. The second half must wait for its end, since its output position and address
    // depend on it.
    if (e.Type2 != kNoop) {
        d->PendType = e.Type2;
        d->PendSize = e.Size2;
        d->PendMode = e.Mode2;
        d->HavePending = 1;
    }
    if (e.Type1 != kNoop) {
        return VCDiff_InternalStart(d, e.Type1, e.Size1, e.Mode1);
    }
    return 0;
}

static int VCDiff_InternalDecodeWindow(VCDiffStruct *d) {
    for (;;) {
        // Comes first in the loop, so a call that resumes after a block request finishes the open
        // COPY before any new instruction is read.
        int r = VCDiff_InternalRunCopy(d);
        if (r != 0) {
            return r;
        }
        if (d->OutLen == d->TgtLen) {
            break;
        }
        r = VCDiff_InternalNextInstruction(d);
        if (r != 0) {
            return r;
        }
    }
    // Filling the output is not enough: instructions, data and addresses must be used up exactly,
    // or the window is refused as inconsistent.
    if (d->InstPos < d->InstLen || d->HavePending) {
        return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "wrong window length");
    }
    if (d->DataPos < d->DataLen) {
        return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "extra data section");
    }
    if (d->AddrPos < d->AddrLen) {
        return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "extra address section");
    }
    if (d->WinIndicator & kVcdAdler32) {
        // Checked before ST_OUTPUT is set, so a window with a wrong sum is not offered to the
        // caller. The start value for Adler-32 is 1.
        uint32_t sum = VCDiff_Adler32(1, d->Out, d->TgtLen);
        if (sum != d->Adler) {
            return VCDiff_InternalFail(d, VCDIFF_INVALID_INPUT, "target window checksum mismatch");
        }
    }
    d->St = ST_OUTPUT;
    return VCDIFF_OUTPUT;
}

// The delivered window becomes the previous one.
static int VCDiff_InternalFinishWindow(VCDiffStruct *d) {
    // The two buffers change places instead of being copied. Each capacity moves with its buffer,
    // as it is needed for growing and freeing.
    uint8_t *buffer = d->Prev;
    uint32_t cap = d->PrevCap;
    d->Prev = d->Out;
    d->PrevCap = d->OutCap;
    d->PrevLen = d->TgtLen;
    // Must be taken before TotalOut advances: it is the offset at which this window began.
    d->PrevStart = d->TotalOut;
    d->HavePrev = 1;
    d->Out = buffer;
    d->OutCap = cap;
    d->OutLen = 0;
    d->TotalOut += d->TgtLen;
    d->St = ST_WIN_IND;
    return VCDIFF_WINFINISH;
}

int VCDiff_Decode(VCDiffStruct *d) {
    ZYL_CHECK_TAG(d, kVCDiffTag);
    // Steps that return 0 have moved the state on and the loop continues; any other value is an
    // event or failure for the caller, with the state kept for the next call.
    for (;;) {
        int r = 0;
        switch (d->St) {
        case ST_FAILED:
            // A failed state without a stored code, as before configuration, is reported as
            // VCDIFF_INVALID.
            return d->FailCode != 0 ? d->FailCode : VCDIFF_INVALID;
        case ST_WIN_READY:
            return VCDiff_InternalStartWindow(d);
        case ST_SECTIONS:
            r = VCDiff_InternalGatherSections(d);
            break;
        case ST_DECODE:
            return VCDiff_InternalDecodeWindow(d);
        case ST_OUTPUT:
            return VCDIFF_OUTPUT;
        case ST_FINISH:
            return VCDiff_InternalFinishWindow(d);
        default:
            r = d->St < ST_WIN_IND ? VCDiff_InternalFileHeader(d) : VCDiff_InternalWindowHeader(d);
            break;
        }
        if (r != 0) {
            return r;
        }
    }
}
