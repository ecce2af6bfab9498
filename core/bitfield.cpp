// Bit fields of piece flags with a cached count of set bits. Bulk operations
// work a byte at a time and recount with a table-free popcount; spare bits of
// the last byte are kept clear so the bytes can go on the wire as they are.
#include "core/bitfield.h"
#include "core/bitfield_internal.h"

#include "core/zyl.h"

#include <cstring>

// Stores flags one bit each, most significant bit first, in a heap byte array, and keeps the
// number of set bits beside it so that counts and completeness are answered without a scan.
// Creation sets only the tag, so Bitfield_SetSize has to give a field its bits before they are
// used. Public calls check the tag, then any index, size or length, and a violation is fatal
// rather than a returned error. Changes to bits bring the count up to date by a step of one, by
// arithmetic or by a full recount, then pass through the debug check.
static const char kBitfieldTag[] = "bitfield";

// Mask of the real bits of the last byte (0xFF when the bits fill it).
static uint8_t Bitfield_LastByteMask(const BitfieldStruct *field) {
    // With 10 bits, used is 2 and 0xFF << 6 cut to a byte gives 0xC0: the top two bits are real,
    // the low six spare.
    const int used = field->Bits & 7;
    return used == 0 ? (uint8_t)0xFF : (uint8_t)(0xFF << (8 - used));
}

static void Bitfield_ClearSpareBits(BitfieldStruct *field) {
    if (field->ByteLength > 0) {
        field->Bytes[field->ByteLength - 1] &= Bitfield_LastByteMask(field);
    }
}

// Counts the set bits; the spare bits are clear, so whole bytes can be counted.
static void Bitfield_Recount(BitfieldStruct *field) {
    // Eight bytes at a time, then the rest singly: 13 bytes take one word and five single bytes.
    // The memcpy allows any alignment, and byte order has no effect on a bit count.
    int count = 0;
    int at = 0;
    for (; at + 8 <= field->ByteLength; at += 8) {
        uint64_t word;
        memcpy(&word, field->Bytes + at, 8);
        count += __builtin_popcountll(word);
    }
    for (; at < field->ByteLength; at++) {
        count += __builtin_popcount(field->Bytes[at]);
    }
    field->SetCount = count;
}

// Debug builds run the full check once per about as many changes as it reads
// bytes, so that checking keeps single-bit work O(1) amortised.
static void Bitfield_DebugCheck(BitfieldStruct *field) {
#ifndef NDEBUG
    // The countdown is restarted by Bitfield_CheckInvariants at ByteLength + 1, so a field of 1000
    // bits (125 bytes) is checked about once in 126 changes.
    if (--field->CheckCountdown <= 0)
        Bitfield_CheckInvariants(field);
#else
    (void)field;
#endif
}

static void Bitfield_CheckIndex(const BitfieldStruct *field, int index) {
    // Index equal to Bits is already outside, even when it would land on a spare bit of the last
    // byte. A field of size 0 accepts no index.
    if (index < 0 || index >= field->Bits) {
        ZYL_FATAL("Bit outside boundary %d >= %d\n", index, field->Bits);
    }
}

static void Bitfield_CheckSameSize(const BitfieldStruct *field, const BitfieldStruct *other,
                                   const char *what) {
    if (field->Bits != other->Bits) {
        ZYL_FATAL("Bit mismatch on %s (%d != %d)\n", what, field->Bits, other->Bits);
    }
}

int Bitfield_Create(BitfieldStruct **field) {
    ZYL_CHECK_PTR(field);
    *field = nullptr;
    BitfieldStruct *created = ZYL_NEW(BitfieldStruct);
    created->Tag = kBitfieldTag;
    *field = created;
    return 1;
}

// Accepts a pointer to a null field and clears the caller's pointer afterwards, so a second call
// through the same variable does nothing.
int Bitfield_Destroy(BitfieldStruct **field) {
    ZYL_CHECK_PTR(field);
    BitfieldStruct *victim = *field;
    if (victim == nullptr) {
        return 1;
    }
    ZYL_CHECK_TAG(victim, kBitfieldTag);
    if (victim->Bytes != nullptr) {
        ZYL_FREE(victim->Bytes, victim->ByteLength);
    }
    // Marked dead before the release, so that a stale pointer can fail the tag check instead of
    // passing as a live field.
    victim->Tag = Zyl_DeadTag;
    ZYL_FREE(victim, sizeof(BitfieldStruct));
    *field = nullptr;
    return 1;
}

// A new size discards the old flags; nothing is carried over. The same size returns early and
// leaves the flags as they are.
int Bitfield_SetSize(BitfieldStruct *field, int bits) {
    ZYL_CHECK_TAG(field, kBitfieldTag);
    if (bits < 0) {
        ZYL_FATAL("Bitfield_SetSize() negative size %d\n", bits);
    }
    if (bits == field->Bits) {
        return 1;
    }
    // Must come before ByteLength changes, because the release is given the size of the old block.
    if (field->Bytes != nullptr) {
        ZYL_FREE(field->Bytes, field->ByteLength);
    }
    field->SetCount = 0;
    field->Bits = bits;
    // Rounds up to whole bytes: 10 bits take 2, 16 take 2, 17 take 3. The sum is made in 64 bits
    // because bits + 7 can pass INT_MAX.
    field->ByteLength = (int)(((int64_t)bits + 7) / 8);
    if (field->ByteLength > 0) {
        // The count of 0 set above relies on this block arriving zeroed, as nothing here clears
        // it.
        field->Bytes = static_cast<uint8_t *>(ZYL_ALLOC(field->ByteLength));
    }
    Bitfield_DebugCheck(field);
    return 1;
}

int Bitfield_GetSize(BitfieldStruct *field, int *bits) {
    ZYL_CHECK_TAG(field, kBitfieldTag);
    ZYL_CHECK_PTR(bits);
    *bits = field->Bits;
    return 1;
}

int Bitfield_GetByteLength(BitfieldStruct *field, int *length) {
    ZYL_CHECK_TAG(field, kBitfieldTag);
    ZYL_CHECK_PTR(length);
    *length = field->ByteLength;
    return 1;
}

int Bitfield_GetSetCount(BitfieldStruct *field, int *count) {
    ZYL_CHECK_TAG(field, kBitfieldTag);
    ZYL_CHECK_PTR(count);
    *count = field->SetCount;
    return 1;
}

int Bitfield_GetUnsetCount(BitfieldStruct *field, int *count) {
    ZYL_CHECK_TAG(field, kBitfieldTag);
    ZYL_CHECK_PTR(count);
    *count = field->Bits - field->SetCount;
    return 1;
}

int Bitfield_Set(BitfieldStruct *field, int index) {
    ZYL_CHECK_TAG(field, kBitfieldTag);
    Bitfield_CheckIndex(field, index);
    // Index 10 is mask 0x20 in byte 1: 10 >> 3 is 1 and 10 & 7 is 2.
    const uint8_t mask = (uint8_t)(0x80 >> (index & 7));
    uint8_t *byte = &field->Bytes[index >> 3];
    // Counts only a real change, so setting a bit twice leaves the count right.
    if ((*byte & mask) == 0) {
        *byte |= mask;
        field->SetCount++;
    }
    Bitfield_DebugCheck(field);
    return 1;
}

int Bitfield_Clear(BitfieldStruct *field, int index) {
    ZYL_CHECK_TAG(field, kBitfieldTag);
    Bitfield_CheckIndex(field, index);
    const uint8_t mask = (uint8_t)(0x80 >> (index & 7));
    uint8_t *byte = &field->Bytes[index >> 3];
    if ((*byte & mask) != 0) {
        *byte &= (uint8_t)~mask;
        field->SetCount--;
    }
    Bitfield_DebugCheck(field);
    return 1;
}

int Bitfield_Test(BitfieldStruct *field, int index) {
    ZYL_CHECK_TAG(field, kBitfieldTag);
    Bitfield_CheckIndex(field, index);
    return (field->Bytes[index >> 3] & (0x80 >> (index & 7))) != 0 ? 1 : 0;
}

int Bitfield_SetAll(BitfieldStruct *field) {
    ZYL_CHECK_TAG(field, kBitfieldTag);
    if (field->ByteLength > 0) {
        memset(field->Bytes, 0xFF, (size_t)field->ByteLength);
        Bitfield_ClearSpareBits(field);
    }
    // Equals Bits without a recount, since the spare bits filled by the memset were cleared again.
    field->SetCount = field->Bits;
    Bitfield_DebugCheck(field);
    return 1;
}

int Bitfield_ClearAll(BitfieldStruct *field) {
    ZYL_CHECK_TAG(field, kBitfieldTag);
    if (field->ByteLength > 0) {
        memset(field->Bytes, 0, (size_t)field->ByteLength);
    }
    field->SetCount = 0;
    Bitfield_DebugCheck(field);
    return 1;
}

int Bitfield_Invert(BitfieldStruct *field) {
    ZYL_CHECK_TAG(field, kBitfieldTag);
    for (int k = 0; k < field->ByteLength; k++) {
        field->Bytes[k] = (uint8_t)~field->Bytes[k];
    }
    // The inversion turned the clear spare bits into ones; left so, they would break later
    // whole-byte counts.
    Bitfield_ClearSpareBits(field);
    // Set and unset bits swap roles: 3 set of 10 become 7.
    field->SetCount = field->Bits - field->SetCount;
    Bitfield_DebugCheck(field);
    return 1;
}

// A field of size 0 is both complete and empty, as its count and its size are both 0.
int Bitfield_IsComplete(BitfieldStruct *field) {
    ZYL_CHECK_TAG(field, kBitfieldTag);
    return field->SetCount == field->Bits ? 1 : 0;
}

int Bitfield_IsEmpty(BitfieldStruct *field) {
    ZYL_CHECK_TAG(field, kBitfieldTag);
    return field->SetCount < 1 ? 1 : 0;
}

static void Bitfield_CheckLength(const BitfieldStruct *field, int length, const char *what) {
    if (length != field->ByteLength) {
        ZYL_FATAL("Bitfield_%s() length mismatch (%d != %d)\n", what, length, field->ByteLength);
    }
}

int Bitfield_GetBytes(BitfieldStruct *field, uint8_t *buffer, int length) {
    ZYL_CHECK_TAG(field, kBitfieldTag);
    Bitfield_CheckLength(field, length, "GetBytes");
    // With length 0 the buffer is not looked at and may be null.
    if (length > 0) {
        ZYL_CHECK_PTR(buffer);
        memcpy(buffer, field->Bytes, (size_t)length);
    }
    return 1;
}

int Bitfield_SetBytes(BitfieldStruct *field, const uint8_t *buffer, int length) {
    ZYL_CHECK_TAG(field, kBitfieldTag);
    Bitfield_CheckLength(field, length, "SetBytes");
    if (length > 0) {
        ZYL_CHECK_PTR(buffer);
        memcpy(field->Bytes, buffer, (size_t)length);
    }
    // Spare bits in the caller's bytes are dropped silently, not refused. This has to precede the
    // recount, which counts whole bytes.
    Bitfield_ClearSpareBits(field);
    Bitfield_Recount(field);
    Bitfield_DebugCheck(field);
    return 1;
}

int Bitfield_Copy(BitfieldStruct *field, BitfieldStruct *source) {
    ZYL_CHECK_TAG(field, kBitfieldTag);
    ZYL_CHECK_TAG(source, kBitfieldTag);
    if (field == source) {
        return 1;
    }
    // Gives the target the source's size; its old flags are lost either way, here or in the copy
    // below.
    Bitfield_SetSize(field, source->Bits);
    if (field->ByteLength > 0) {
        memcpy(field->Bytes, source->Bytes, (size_t)field->ByteLength);
    }
    field->SetCount = source->SetCount;
    Bitfield_DebugCheck(field);
    return 1;
}

int Bitfield_Combine(BitfieldStruct *field, BitfieldStruct *other) {
    ZYL_CHECK_TAG(field, kBitfieldTag);
    ZYL_CHECK_TAG(other, kBitfieldTag);
    Bitfield_CheckSameSize(field, other, "combine");
    // Spare bits are clear in both operands, so OR keeps them clear and no masking is needed.
    for (int k = 0; k < field->ByteLength; k++) {
        field->Bytes[k] |= other->Bytes[k];
    }
    Bitfield_Recount(field);
    Bitfield_DebugCheck(field);
    return 1;
}

int Bitfield_Except(BitfieldStruct *field, BitfieldStruct *other) {
    ZYL_CHECK_TAG(field, kBitfieldTag);
    ZYL_CHECK_TAG(other, kBitfieldTag);
    Bitfield_CheckSameSize(field, other, "except");
    for (int k = 0; k < field->ByteLength; k++) {
        // The complement has its spare bits set, but AND with the field's clear ones keeps them
        // clear.
        field->Bytes[k] &= (uint8_t)~other->Bytes[k];
    }
    Bitfield_Recount(field);
    Bitfield_DebugCheck(field);
    return 1;
}

int Bitfield_Intersect(BitfieldStruct *field, BitfieldStruct *other) {
    ZYL_CHECK_TAG(field, kBitfieldTag);
    ZYL_CHECK_TAG(other, kBitfieldTag);
    Bitfield_CheckSameSize(field, other, "intersect");
    for (int k = 0; k < field->ByteLength; k++) {
        field->Bytes[k] &= other->Bytes[k];
    }
    Bitfield_Recount(field);
    Bitfield_DebugCheck(field);
    return 1;
}

int Bitfield_CheckInvariants(BitfieldStruct *field) {
    ZYL_CHECK_TAG(field, kBitfieldTag);
    // Saved first because the recount overwrites SetCount, and the two values are then compared.
    const int cached = field->SetCount;
    const int spare = field->ByteLength > 0
                          ? field->Bytes[field->ByteLength - 1] & ~Bitfield_LastByteMask(field)
                          : 0;
    Bitfield_Recount(field);
    if (field->SetCount != cached || spare != 0 || field->ByteLength != (field->Bits + 7) / 8) {
        ZYL_FATAL("Bitfield count mismatch (%d != %d, spare 0x%x)\n", cached, field->SetCount,
                  spare);
    }
    field->CheckCountdown = field->ByteLength + 1;
    return 1;
}
