// Case folding of UTF-8 names (see casefold.h). Letters beyond ASCII are
// mapped through the C library's wide-character case tables of the "C.UTF-8"
// locale, made once for the process; without that locale only ASCII folds.
#include "platform/casefold.h"

#include "platform/utf8.h"

#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The locale whose tables fold letters beyond ASCII; null when it cannot be made.
locale_t CaseFold_Locale() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
    return locale;
}

// The dotted capital I and the dotless small i pair with ASCII letters only in
// Turkic languages: simple case folding keeps them apart from "i" and "I".
bool CaseFold_Turkic(uint32_t point) {
    return point == 0x130 || point == 0x131;
}

// The folded point: the lower case of its upper case, so that every spelling
// of a letter ("s", "S" and the long s) meets in one.
uint32_t CaseFold_Point(uint32_t point, locale_t locale) {
    if (locale == (locale_t)0 || CaseFold_Turkic(point))
        return point;
    const wint_t upper = towupper_l((wint_t)point, locale);
    return (uint32_t)towlower_l(upper, locale);
}

// The point in its other case; the point itself when it has none.
uint32_t CaseFold_Other(uint32_t point, locale_t locale) {
    if (locale == (locale_t)0 || CaseFold_Turkic(point))
        return point;
    const wint_t upper = towupper_l((wint_t)point, locale);
    return upper != (wint_t)point ? (uint32_t)upper : (uint32_t)towlower_l((wint_t)point, locale);
}

// Maps name into out through map (one code point to one) and ASCII through
// ascii; *changed counts the characters map or ascii changed. 1 when it all fit.
template <typename Ascii, typename Map>
int CaseFold_Map(char *out, int size, const char *name, int *changed, Ascii ascii, Map map) {
    *changed = 0;
    if (size <= 0)
        return 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
    int at = 0;
    const locale_t locale = CaseFold_Locale();
    while (*p != 0) {
        if (*p < 0x80) {
            if (at + 1 >= size)
                break;
            const char c = ascii((char)*p);
            *changed += c != (char)*p;
            out[at++] = c;
            p++;
            continue;
        }
        uint32_t point = 0;
        int length = Utf8_Decode(p, &point);
        char bytes[4];
        int written = 1;
        if (length == 0) {
            bytes[0] = (char)*p; // not UTF-8: the byte as it is
            length = 1;
        } else {
            const uint32_t mapped = map(point, locale);
            *changed += mapped != point;
            written = Utf8_Encode(mapped, bytes);
        }
        if (at + written >= size)
            break;
        memcpy(out + at, bytes, (size_t)written);
        at += written;
        p += length;
    }
    out[at] = 0;
    return *p == 0;
}

} // namespace

int CaseFold_Name(char *out, int size, const char *name) {
    int changed = 0;
    return CaseFold_Map(
        out, size, name, &changed,
        [](char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }, CaseFold_Point);
}

int CaseFold_Swap(char *out, int size, const char *name) {
    int changed = 0;
    const int fit = CaseFold_Map(
        out, size, name, &changed,
        [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ? (char)(c ^ 0x20) : c;
        },
        CaseFold_Other);
    return fit && changed > 0;
}

int CaseFold_DriveIgnoresCase(const char *folder, int *ignores, int *error) {
    *ignores = 0;
    *error = 0;
    // The probe's name holds letters of both cases and no others that vary.
    static const char kProbe[] = "/.Case-Probe-";
    char path[4096], swapped[4096];
    const size_t length = strlen(folder);
    if (length + sizeof(kProbe) + 6 >= sizeof(path)) {
        *error = ENAMETOOLONG;
        return 0;
    }
    memcpy(path, folder, length + 1);
    // The nearest folder that is there: the drive of a folder not made yet.
    struct stat info;
    size_t end = length;
    while (end > 1 && path[end - 1] == '/')
        path[--end] = 0;
    while (stat(path, &info) != 0 || !S_ISDIR(info.st_mode)) {
        char *slash = strrchr(path, '/');
        if (slash == nullptr || slash == path) {
            *error = ENOENT;
            return 0;
        }
        *slash = 0;
    }
    end = strlen(path);
    memcpy(path + end, kProbe, sizeof(kProbe));
    end += sizeof(kProbe) - 1;
    for (unsigned attempt = 0;; attempt++) {
        // A name no one else uses; digits only, so that its swap is the probe's letters.
        snprintf(path + end, sizeof(path) - end, "%d-%u", (int)getpid(), attempt);
        int descriptor = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (descriptor < 0 && errno == EEXIST && attempt < 100)
            continue;
        if (descriptor < 0) {
            *error = errno;
            return 0;
        }
        close(descriptor);
        break;
    }
    const size_t folderEnd = end - (sizeof(kProbe) - 1);
    memcpy(swapped, path, folderEnd);
    CaseFold_Swap(swapped + folderEnd, (int)(sizeof(swapped) - folderEnd), path + folderEnd);
    // The swapped name is no one else's (it holds the process's number): when
    // it is there, it is the file just made. Inode numbers cannot tell, as a
    // user-space drive may give each spelling a node of its own.
    struct stat other;
    *ignores = lstat(swapped, &other) == 0;
    unlink(path);
    return 1;
}

namespace {

// One name of the search: a file, or a folder on the way to one.
struct CaseFoldEntry {
    const char *Name; // the spelling: a file's whole name, or a folder's start of one
    int Length;       // bytes of Name that belong to it
    int Index;        // of the file in the list
    int Folder;       // 1 for a folder on the way
    char *Folded;     // the folded spelling (owned)
};

int CaseFold_CompareEntries(const void *a, const void *b) {
    const CaseFoldEntry *x = static_cast<const CaseFoldEntry *>(a);
    const CaseFoldEntry *y = static_cast<const CaseFoldEntry *>(b);
    int order = strcmp(x->Folded, y->Folded);
    return order != 0 ? order : x->Index - y->Index;
}

// The folded spelling of the first length bytes of name (malloc'd); null when out of memory.
char *CaseFold_FoldedCopy(const char *name, int length) {
    char *part = static_cast<char *>(malloc((size_t)length + 1));
    // A folded letter takes at most 3 bytes for 2 of its spelling (and 1 more
    // for 1): twice the length bounds it.
    char *folded = static_cast<char *>(malloc((size_t)length * 2 + 1));
    if (part == nullptr || folded == nullptr) {
        free(part);
        free(folded);
        return nullptr;
    }
    memcpy(part, name, (size_t)length);
    part[length] = 0;
    CaseFold_Name(folded, length * 2 + 1, part);
    free(part);
    return folded;
}

void CaseFold_CopyOut(char *out, int size, const CaseFoldEntry *entry) {
    const int length = entry->Length < size - 1 ? entry->Length : size - 1;
    memcpy(out, entry->Name, (size_t)length);
    out[length] = 0;
}

} // namespace

int CaseFold_FindTwins(const char *const *names, int count, char *first, char *second, int size) {
    first[0] = 0;
    second[0] = 0;
    int room = 0;
    for (int i = 0; i < count; i++) {
        room++;
        for (const char *p = names[i]; *p; p++)
            room += *p == '/';
    }
    CaseFoldEntry *entries =
        static_cast<CaseFoldEntry *>(calloc(room > 0 ? (size_t)room : 1, sizeof(CaseFoldEntry)));
    if (entries == nullptr)
        return -1;
    int filled = 0, result = 0;
    for (int i = 0; i < count && result == 0; i++) {
        const char *name = names[i];
        const int length = (int)strlen(name);
        for (int at = 0; at <= length && result == 0; at++) {
            if (at < length && name[at] != '/')
                continue;
            if (at == 0)
                continue; // no folder before a leading '/'
            CaseFoldEntry *entry = &entries[filled];
            *entry = {name, at, i, at < length ? 1 : 0, CaseFold_FoldedCopy(name, at)};
            if (entry->Folded == nullptr)
                result = -1;
            else
                filled++;
        }
    }
    if (result == 0)
        qsort(entries, (size_t)filled, sizeof(CaseFoldEntry), CaseFold_CompareEntries);
    // Within a run of one folded spelling, a file meets any other spelling.
    for (int start = 0; start < filled && result == 0;) {
        int end = start + 1, file = entries[start].Folder ? -1 : start;
        while (end < filled && strcmp(entries[end].Folded, entries[start].Folded) == 0) {
            if (file < 0 && !entries[end].Folder)
                file = end;
            end++;
        }
        for (int other = start; file >= 0 && other < end && result == 0; other++) {
            const CaseFoldEntry &x = entries[file], &y = entries[other];
            if (x.Length == y.Length && memcmp(x.Name, y.Name, (size_t)x.Length) == 0)
                continue;
            const bool later = x.Index > y.Index;
            CaseFold_CopyOut(first, size, later ? &x : &y);
            CaseFold_CopyOut(second, size, later ? &y : &x);
            result = 1;
        }
        start = end;
    }
    for (int i = 0; i < filled; i++)
        free(entries[i].Folded);
    free(entries);
    return result;
}
