// Registry keys and values over the file-backed store of platform/regstore: an
// open key is its root and path, re-found by every operation, so a key deleted
// by another process makes later operations on it fail instead of writing a ghost.
#include "core/registry.h"

#include <cerrno>

#include "core/zyl.h"
#include "platform/regstore.h"

// Stamped on a record by Registry_New and checked by the public functions that take an open key.
// Registry_CloseKey overwrites it with Zyl_DeadTag.
static const char kRegistryTag[] = "registry";

// Holds no handle to the store, only what is needed to find the key again. Root is already
// normalised to 1..6 and Path has lost its one leading separator, so both can be passed on without
// another check.
struct RegistryStruct {
    const char *Tag;
    int Verbose; // 1: value-level failures are logged
    int Root;    // REGISTRY_ROOT_*
    char Path[REGISTRY_PATH_SIZE];
};

// Indexed by REGISTRY_ROOT_*, so the order must follow that enum. Slot 0 only fills the gap below
// index 1; Registry_GetRootKey never yields 0.
static const char *const kRootNames[] = {
    "HKEY_CURRENT_USER",  "HKEY_CURRENT_USER", "HKEY_DYN_DATA",       "HKEY_PERFORMANCE_DATA",
    "HKEY_LOCAL_MACHINE", "HKEY_CLASSES_ROOT", "HKEY_CURRENT_CONFIG",
};

// The range test relies on the listed indexes being contiguous. A new root has to extend the enum
// at its end, this upper bound and kRootNames together.
int Registry_GetRootKey(int root) {
    return (root >= REGISTRY_ROOT_DYN_DATA && root <= REGISTRY_ROOT_CURRENT_CONFIG)
               ? root
               : REGISTRY_ROOT_CURRENT_USER;
}

// Normalising first keeps the table access in bounds for any int: -3 or 99 both read slot 1. The
// string is static and must not be freed.
const char *Registry_GetRootName(int root) {
    return kRootNames[Registry_GetRootKey(root)];
}

// The store does not log: a store that cannot be read or written, or a change
// it refuses for its size, is reported here, once, naming the operation.
// Returns status.
static int Registry_Report(int status, const char *function, int root) {
    // Saved before anything else, because the calls below may overwrite errno and the last message
    // prints the value the failed operation left.
    int error = errno;
    char aside[REGISTRY_PATH_SIZE];
    int reason = 0;
    // Asked whatever the status is: an operation can succeed on the fresh empty store, and the
    // loss of the old contents would otherwise go unmentioned.
    if (RegStore_TakeSetAside(aside, sizeof(aside), &reason)) {
        const char *why = reason == EINVAL  ? "not a regular file"
                          : reason == EFBIG ? "too large"
                                            : "damaged";
        Zyl_Print("%s() store %s %s: set aside as [%s], starting an empty store\n", function,
                  Registry_GetRootName(root), why, aside);
    }
    errno = error;
    if (status == REGSTORE_FULL)
        Zyl_Print("%s() store %s full: the change would pass %I64d bytes, refused\n", function,
                  Registry_GetRootName(root), RegStore_GetFileLimit());
    // REGSTORE_FULL leaves here too, with its message already printed. Only REGSTORE_IO_ERROR goes
    // on to name the folder and the errno.
    if (status != REGSTORE_IO_ERROR)
        return status;
    char folder[REGISTRY_PATH_SIZE];
    RegStore_GetFolder(folder, sizeof(folder));
    Zyl_Print("%s() store %s unusable [%s] %d\n", function, Registry_GetRootName(root), folder,
              error);
    return status;
}

// 1 when Registry_Report has logged this status already.
static int Registry_Logged(int status) {
    // Callers ask this before printing their own message, so one failure does not produce two
    // lines for the same cause.
    return status == REGSTORE_IO_ERROR || status == REGSTORE_FULL;
}

// Copies path without one leading separator. 0 (logged) when it is too long.
static int Registry_CopyPath(char *out, const char *path) {
    // Only one separator goes: "\Software\X" becomes "Software\X", while "//A" keeps its second
    // slash.
    if (path[0] == '\\' || path[0] == '/')
        path++;
    if (!Zyl_StrCopy(out, path, REGISTRY_PATH_SIZE)) {
        Zyl_Print("Registry_CopyPath() path too long [%s]\n", path);
        out[0] = 0;
        return 0;
    }
    return 1;
}

// Path must come from Registry_CopyPath. It then fits the record's buffer of the same size, which
// is why the copy's result is not examined here. Callers have already had REGSTORE_OK for the key.
static void Registry_New(RegistryStruct **key, int root, const char *path) {
    RegistryStruct *record = ZYL_NEW(RegistryStruct);
    record->Tag = kRegistryTag;
    record->Root = Registry_GetRootKey(root);
    Zyl_StrCopy(record->Path, path, sizeof(record->Path));
    *key = record;
}

// A result of 0 covers a missing key, a path that is too long and a store failure alike; only the
// log tells them apart.
int Registry_KeyExists(int root, const char *path) {
    ZYL_CHECK_PTR(path);
    char copy[REGISTRY_PATH_SIZE];
    if (!Registry_CopyPath(copy, path))
        return 0;
    return Registry_Report(RegStore_KeyExists(Registry_GetRootName(root), copy),
                           "Registry_KeyExists", root) == REGSTORE_OK;
}

int Registry_OpenExistingKey(RegistryStruct **key, int root, const char *path) {
    ZYL_CHECK_PTR(key);
    ZYL_CHECK_PTR(path);
    *key = nullptr;
    char copy[REGISTRY_PATH_SIZE];
    // The order matters: a path that is too long stops the expression before the store is asked.
    // The store call is only an existence test, so nothing in the store stays open or locked on
    // behalf of the new record.
    if (!Registry_CopyPath(copy, path) ||
        Registry_Report(RegStore_KeyExists(Registry_GetRootName(root), copy),
                        "Registry_OpenExistingKey", root) != REGSTORE_OK)
        return 0;
    Registry_New(key, root, copy);
    return 1;
}

int Registry_CreateKey(RegistryStruct **key, int root, const char *path) {
    ZYL_CHECK_PTR(key);
    ZYL_CHECK_PTR(path);
    *key = nullptr;
    char copy[REGISTRY_PATH_SIZE];
    if (!Registry_CopyPath(copy, path))
        return 0;
    // One transaction creates the key with its missing parents, so a crash or a
    // second writer never sees half a path.
    int status = Registry_Report(RegStore_CreateKey(Registry_GetRootName(root), copy),
                                 "Registry_CreateKey", root);
    if (status != REGSTORE_OK) {
        // The message shows the root as the caller passed it, not normalised: index 9 prints as 9
        // although the key would belong to HKEY_CURRENT_USER.
        if (!Registry_Logged(status))
            Zyl_Print("Create failed %d:[%s]:%d\n", root, copy, status);
        return 0;
    }
    Registry_New(key, root, copy);
    return 1;
}

int Registry_OpenKey(RegistryStruct **key, int root, const char *path) {
    ZYL_CHECK_PTR(key);
    ZYL_CHECK_PTR(path);
    *key = nullptr;
    // A 0 caused by an unreadable store or an overlong path also leads to the create branch, which
    // then fails and reports in its turn.
    if (Registry_KeyExists(root, path)) {
        if (!Registry_OpenExistingKey(key, root, path)) {
            Zyl_Print("Unable to open key '%s'\n", path);
            return 0;
        }
        return 1;
    }
    if (!Registry_CreateKey(key, root, path)) {
        Zyl_Print("Unable to create key '%s'\n", path);
        return 0;
    }
    return 1;
}

int Registry_CloseKey(RegistryStruct **key) {
    ZYL_CHECK_PTR(key);
    if (*key == nullptr)
        return 1;
    // The live tag is replaced before the memory is released, so the record does not go back still
    // marked as an open key. Nothing needs flushing, since each setter has already handed its
    // value to the store.
    ZYL_CHECK_TAG(*key, kRegistryTag);
    (*key)->Tag = Zyl_DeadTag;
    ZYL_FREE(*key, sizeof(RegistryStruct));
    return 1;
}

int Registry_DeleteKeyTree(int root, const char *path) {
    ZYL_CHECK_PTR(path);
    char copy[REGISTRY_PATH_SIZE];
    if (!Registry_CopyPath(copy, path))
        return 0;
    // Works by root and path, so open records for this key or its subkeys are not touched and
    // still have to be closed by their owners.
    int status = Registry_Report(RegStore_DeleteTree(Registry_GetRootName(root), copy),
                                 "Registry_DeleteKeyTree", root);
    if (status == REGSTORE_OK || status == REGSTORE_NOT_FOUND)
        return 1;
    if (!Registry_Logged(status))
        Zyl_Print("Unable to delete key '%s'(0x%.8X)\n", copy, status);
    return 0;
}

int Registry_EnumKey(RegistryStruct *key, int index, char *name, int nameSize) {
    ZYL_CHECK_TAG(key, kRegistryTag);
    ZYL_CHECK_PTR(name);
    // Emptied up front so that a failure leaves "". With a size of 0 or less there is no byte that
    // may be written.
    if (nameSize > 0)
        name[0] = 0;
    // An index is a position at the time of the call, not a lasting handle. With subkeys A, B, C,
    // deleting A after reading index 0 moves B to 0, and index 1 then gives C. To delete while
    // enumerating, keep asking for index 0.
    int status =
        RegStore_EnumKey(Registry_GetRootName(key->Root), key->Path, index, name, nameSize);
    return Registry_Report(status, "Registry_EnumKey", key->Root) == REGSTORE_OK;
}

// Type code of the table in registry.h for a stored platform type.
static int Registry_TypeCode(uint32_t type) {
    switch (type) {
    case REGSTORE_TYPE_SZ:
        return REGISTRY_TYPE_STRING;
    case REGSTORE_TYPE_EXPAND_SZ:
        return REGISTRY_TYPE_EXPAND_STRING;
    case REGSTORE_TYPE_MULTI_SZ:
        return REGISTRY_TYPE_MULTI_STRING;
    case REGSTORE_TYPE_DWORD:
        return REGISTRY_TYPE_DWORD;
    case REGSTORE_TYPE_DWORD_BIG_ENDIAN:
        return REGISTRY_TYPE_DWORD_BIG_ENDIAN;
    // The original platform type is lost here: such a value, read and written back through
    // Registry_SetBinary, is stored as REGSTORE_TYPE_BINARY.
    default:
        return REGISTRY_TYPE_BINARY;
    }
}

// Inverse of Registry_TypeCode for the listed codes. An unknown code such as 0 or 99 is not
// refused but stored as binary.
static uint32_t Registry_PlatformType(int code) {
    switch (code) {
    case REGISTRY_TYPE_STRING:
        return REGSTORE_TYPE_SZ;
    case REGISTRY_TYPE_EXPAND_STRING:
        return REGSTORE_TYPE_EXPAND_SZ;
    case REGISTRY_TYPE_MULTI_STRING:
        return REGSTORE_TYPE_MULTI_SZ;
    case REGISTRY_TYPE_DWORD:
        return REGSTORE_TYPE_DWORD;
    case REGISTRY_TYPE_DWORD_BIG_ENDIAN:
        return REGSTORE_TYPE_DWORD_BIG_ENDIAN;
    default:
        return REGSTORE_TYPE_BINARY;
    }
}

int Registry_EnumValue(RegistryStruct *key, int index, char *name, int nameSize, void *data,
                       int dataSize, int *dataLength, int *type) {
    ZYL_CHECK_TAG(key, kRegistryTag);
    ZYL_CHECK_PTR(name);
    ZYL_CHECK_PTR(dataLength);
    ZYL_CHECK_PTR(type);
    *dataLength = 0;
    *type = 0;
    if (nameSize > 0)
        name[0] = 0;
    uint32_t stored = 0;
    // Null data is passed on with size 0, so a caller can first learn length and type, then call
    // again with a large enough buffer.
    int status = RegStore_EnumValue(Registry_GetRootName(key->Root), key->Path, index, name,
                                    nameSize, data, data ? dataSize : 0, dataLength, &stored);
    Registry_Report(status, "Registry_EnumValue", key->Root);
    // REGSTORE_MORE_DATA has two meanings, told apart by the outputs. A 10-byte value with
    // dataSize 4 sets *dataLength to 10 and counts as found; when the name did not fit, length and
    // type stay unset and the result is 0.
    if (status == REGSTORE_OK || (status == REGSTORE_MORE_DATA && *dataLength > 0) ||
        (status == REGSTORE_MORE_DATA && stored != REGSTORE_TYPE_NONE)) {
        *type = Registry_TypeCode(stored);
        return 1;
    }
    // The excluded statuses are ordinary ends of an enumeration or, for the I/O error, already
    // logged. This message does not depend on Verbose.
    if (status != REGSTORE_NO_MORE_ITEMS && status != REGSTORE_NOT_FOUND &&
        status != REGSTORE_MORE_DATA && status != REGSTORE_IO_ERROR)
        Zyl_Print("Unable to get enum %d:%.8X\n", status, status);
    return 0;
}

// Common path of the typed writers, which have checked the tag. The label only serves the log
// text.
static int Registry_SetValue(RegistryStruct *key, const char *name, uint32_t type, const void *data,
                             int length, const char *label) {
    const char *valueName = name ? name : "";
    int status = RegStore_SetValue(Registry_GetRootName(key->Root), key->Path, valueName, type,
                                   data, length);
    if (Registry_Report(status, "Registry_SetValue", key->Root) == REGSTORE_OK)
        return 1;
    // Verbose silences only this line; store-level messages from Registry_Report appear
    // regardless.
    if (key->Verbose && !Registry_Logged(status))
        Zyl_Print("Unable to set registry '%s' %s\n", valueName, label);
    return 0;
}

int Registry_SetString(RegistryStruct *key, const char *name, const char *text) {
    ZYL_CHECK_TAG(key, kRegistryTag);
    ZYL_CHECK_PTR(text);
    // The length leaves out the NUL; Registry_GetText puts one back when reading.
    return Registry_SetValue(key, name, REGSTORE_TYPE_SZ, text, Zyl_StrLen(text), "String");
}

int Registry_SetExpandString(RegistryStruct *key, const char *name, const char *text) {
    ZYL_CHECK_TAG(key, kRegistryTag);
    ZYL_CHECK_PTR(text);
    return Registry_SetValue(key, name, REGSTORE_TYPE_EXPAND_SZ, text, Zyl_StrLen(text),
                             "Expand String");
}

int Registry_SetInt32(RegistryStruct *key, const char *name, int32_t value) {
    ZYL_CHECK_TAG(key, kRegistryTag);
    // Split by shifts, so the stored order does not depend on the host: 0x12345678 becomes 78 56
    // 34 12. Registry_GetInt32 reverses it.
    uint8_t bytes[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16),
                        (uint8_t)(value >> 24)}; // REG_DWORD is little-endian
    return Registry_SetValue(key, name, REGSTORE_TYPE_DWORD, bytes, 4, "Int32");
}

int Registry_SetBinary(RegistryStruct *key, const char *name, int type, const void *data,
                       int length) {
    ZYL_CHECK_TAG(key, kRegistryTag);
    // Null data is acceptable only for an empty value.
    if (length > 0)
        ZYL_CHECK_PTR(data);
    // The limit is inclusive: 1048576 bytes pass, 1048577 are refused before the store is touched.
    if (length < 0 || length > REGISTRY_VALUE_MAX) {
        Zyl_Print("Registry_SetBinary() bad length %d\n", length);
        return 0;
    }
    return Registry_SetValue(key, name, Registry_PlatformType(type), data, length, "Binary");
}

// Reads a value of the expected type into buffer (up to size bytes). 1 and the
// byte count in *length; 0 (logged when verbose) otherwise.
static int Registry_GetValue(RegistryStruct *key, const char *name, uint32_t expected, void *buffer,
                             int size, int *length, const char *label) {
    const char *valueName = name ? name : "";
    uint32_t stored = 0;
    int status = RegStore_QueryValue(Registry_GetRootName(key->Root), key->Path, valueName, &stored,
                                     buffer, size, length);
    // The type must match exactly, so an expandable string is not readable through
    // Registry_GetString. The store call gets the buffer before this test, so on 0 the buffer's
    // contents must not be used.
    if (Registry_Report(status, "Registry_GetValue", key->Root) == REGSTORE_OK &&
        stored == expected)
        return 1;
    if (key->Verbose && status != REGSTORE_IO_ERROR) {
        // A wrong type outranks a small buffer as the cause: reading a 10-byte string as Int32 is
        // reported as a bad type, not as a failed read.
        if (status == REGSTORE_OK || (status == REGSTORE_MORE_DATA && stored != expected))
            Zyl_Print("Bad type for '%s' [0x%.8X != 0x%.8X]\n", valueName, stored, expected);
        else
            Zyl_Print("Unable to get registry '%s' %s\n", valueName, label);
    }
    return 0;
}

static int Registry_GetText(RegistryStruct *key, const char *name, char *buffer, int size,
                            uint32_t type, const char *label) {
    // Must precede the write to buffer[0], which needs at least one byte.
    if (size <= 0)
        return 0;
    buffer[0] = 0;
    int length = 0;
    // One byte stays free for the terminator.
    if (!Registry_GetValue(key, name, type, buffer, size - 1, &length, label)) {
        // Cleared a second time because a failed read may have left bytes of a value of another
        // type.
        buffer[0] = 0;
        return 0;
    }
    // In range because a successful read returns at most size - 1 bytes: a 16-byte buffer takes 15
    // and the NUL lands at index 15 at the latest.
    buffer[length] = 0;
    return 1;
}

int Registry_GetString(RegistryStruct *key, const char *name, char *buffer, int size) {
    ZYL_CHECK_TAG(key, kRegistryTag);
    ZYL_CHECK_PTR(buffer);
    return Registry_GetText(key, name, buffer, size, REGSTORE_TYPE_SZ, "String");
}

int Registry_GetExpandString(RegistryStruct *key, const char *name, char *buffer, int size) {
    ZYL_CHECK_TAG(key, kRegistryTag);
    ZYL_CHECK_PTR(buffer);
    // The text comes back as stored; variable references inside it are not expanded.
    return Registry_GetText(key, name, buffer, size, REGSTORE_TYPE_EXPAND_SZ, "Expand String");
}

int Registry_GetInt32(RegistryStruct *key, const char *name, int32_t *value) {
    ZYL_CHECK_TAG(key, kRegistryTag);
    ZYL_CHECK_PTR(value);
    uint8_t bytes[4];
    int length = 0;
    if (!Registry_GetValue(key, name, REGSTORE_TYPE_DWORD, bytes, 4, &length, "Int32"))
        return 0;
    // Catches values that are too short, such as 2 bytes written by Registry_SetBinary with the
    // DWORD type. Registry_GetValue succeeded for these and logged nothing, so the message is
    // printed here.
    if (length != 4) {
        if (key->Verbose)
            Zyl_Print("Unable to get registry '%s' %s\n", name ? name : "", "Int32");
        return 0;
    }
    *value = (int32_t)((uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) |
                       ((uint32_t)bytes[3] << 24));
    return 1;
}

int Registry_DeleteValue(RegistryStruct *key, const char *name) {
    ZYL_CHECK_TAG(key, kRegistryTag);
    const char *valueName = name ? name : "";
    int status = RegStore_DeleteValue(Registry_GetRootName(key->Root), key->Path, valueName);
    // Unlike Registry_DeleteKeyTree, a missing value counts as a failure here.
    if (Registry_Report(status, "Registry_DeleteValue", key->Root) == REGSTORE_OK)
        return 1;
    if (key->Verbose && !Registry_Logged(status))
        Zyl_Print("Unable to delete value '%s'(0x%.8X)\n", valueName, status);
    return 0;
}

int Registry_GetKeyInfo(RegistryStruct *key, int *subkeys, int *values) {
    ZYL_CHECK_TAG(key, kRegistryTag);
    ZYL_CHECK_PTR(subkeys);
    ZYL_CHECK_PTR(values);
    int status = RegStore_GetKeyInfo(Registry_GetRootName(key->Root), key->Path, subkeys, values);
    // A vanished key gives 0 without a message, even when Verbose is set.
    return Registry_Report(status, "Registry_GetKeyInfo", key->Root) == REGSTORE_OK;
}

int Registry_SetVerbose(RegistryStruct *key, int verbose) {
    ZYL_CHECK_TAG(key, kRegistryTag);
    // Kept per record: two opens of the same path have separate settings, and the flag is not
    // stored with the key.
    key->Verbose = verbose;
    return 1;
}
