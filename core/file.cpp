// The file object over Linux descriptors: mode bits with an advisory flock for
// the exclusive share modes, open retries and folder creation, loops over short
// reads and writes, sorted wildcard listings, recursive walks and atomic replace.
#include "core/file.h"

#include "core/oshelper.h"
#include "core/zyl.h"
#include "platform/durable.h"
#include "platform/fileio.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// An object owns at most one open descriptor, one listing and one replacement in progress, and the
// functions hand results to each other through its fields. Opening fills Descriptor, Mode and the
// Info fields; reading, writing and seeking then use that descriptor and note a failing call with
// its errno. A listing is loaded whole by File_FindFirst and stepped by File_FindNext, and the
// recursive walk builds on the same listing code. A replacement borrows Descriptor and Path until
// it is committed or discarded. An object must be closed before it can open another file.
static const char kFileTag[] = "file";

// With the defaults, an existing file that cannot be opened is tried 20 times with 19 pauses of
// 100 ms, so a locked file holds the caller for about 1.9 seconds before File_Open fails.
enum { kDefaultOpenAttempts = 20, kRetryMilliseconds = 100 };

// Holds an offset and not a pointer, because the name block moves to a new address whenever it
// grows.
struct FileListEntry {
    int64_t NameOffset; // into FileListing::Names
    int64_t Size;
    int Attributes;
};

// A listing read whole and sorted when it starts, so that entries come in a
// stable order whatever the file system returns.
struct FileListing {
    FileListEntry *Entries;
    int Count;
    int Capacity;
    char *Names;
    int64_t NamesUsed;
    int64_t NamesCapacity;
    int Current; // index of the current entry
    int Active;
};

// Attributes is shared by path queries, opens and listings, so it describes whichever of them ran
// last. The Info fields are a snapshot from the last path query or open and do not follow later
// writes.
struct FileStruct {
    const char *Tag;
    int ReportErrors;
    int OpenAttempts;
    int CreatePath;
    int LeftoverScan;  // 1: a replacement lists its folder for what killed runs left
    char *PrintBuffer; // FILE_PRINT_SIZE bytes once the first print ran
    FileListing Listing;
    char Path[FILE_PATH_SIZE];
    int Mode;
    int Descriptor; // -1 when closed
    int Attributes; // of the path or of the current listing entry
    int64_t InfoSize;
    int64_t InfoModified; // seconds since 1970 UTC
    char FoundName[FILE_NAME_SIZE];
    int64_t FoundSize;
    int HaveFound;
    int LastError;        // errno of the last failed open, read, write, seek, cut or sync; else 0
    const char *LastCall; // the system call that failed with LastError ("" when none)
    DurableReplace *Replace; // while a replacement is open (File_OpenReplacement), else null
};

// ---------------------------------------------------------------------------
// Paths and information
// ---------------------------------------------------------------------------

// Copies path into out ('\' becomes '/'); refuses a path that does not fit.
static int File_TakePath(const char *path, char *out, const char *function) {
    int length = Zyl_StrLen(path);
    if (length >= FILE_PATH_SIZE) {
        Zyl_Print("%s() path too long [%d] [%s]\n", function, length, path);
        out[0] = 0;
        return 0;
    }
    for (int i = 0; i <= length; i++) {
        out[i] = path[i] == '\\' ? '/' : path[i];
    }
    return 1;
}

// Attribute flags of a stat record for an entry named name.
static int File_AttributesOf(const struct stat *info, const char *name, int writable) {
    int flags = 0;
    if (S_ISDIR(info->st_mode)) {
        flags |= FILE_ATTR_DIRECTORY;
    } else {
        flags |= FILE_ATTR_ARCHIVE;
    }
    if (!writable) {
        flags |= FILE_ATTR_READONLY;
    }
    if (name[0] == '.' && !Zyl_StrEqual(name, ".") && !Zyl_StrEqual(name, "..")) {
        flags |= FILE_ATTR_HIDDEN;
    }
    return flags;
}

// Returns a pointer into path, not a copy. a/b.txt gives b.txt, b.txt gives itself, and a/ gives
// an empty text, by which File_ReplaceAtomicNoted recognises a target without a file name.
static const char *File_BaseName(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

static void File_ClearInfo(FileStruct *file) {
    file->Attributes = 0;
    file->InfoSize = 0;
    file->InfoModified = 0;
}

static void File_TakeInfo(FileStruct *file, const struct stat *info) {
    file->InfoSize = (int64_t)info->st_size;
    file->InfoModified = (int64_t)info->st_mtime;
}

// Fields not assigned here, such as PrintBuffer, Replace and HaveFound, are later tested for null
// or 0, so the code relies on ZYL_NEW returning zeroed memory. Descriptor and Listing.Current need
// -1 because 0 is a valid value for both.
int File_New(FileStruct **file) {
    ZYL_CHECK_PTR(file);
    *file = nullptr;
    FileStruct *created = ZYL_NEW(FileStruct);
    created->Tag = kFileTag;
    created->OpenAttempts = kDefaultOpenAttempts;
    created->CreatePath = 1;
    created->Descriptor = -1;
    created->Listing.Current = -1;
    created->ReportErrors = 1;
    created->LeftoverScan = 1;
    created->LastCall = "";
    *file = created;
    return 1;
}

// The count is taken as given: 1 means a single try, and with 0 or less the loop in File_Open does
// not run and the open fails as ENOENT.
int File_SetOpenRetries(FileStruct *file, int count) {
    ZYL_CHECK_TAG(file, kFileTag);
    file->OpenAttempts = count;
    return 1;
}

int File_SetCreatePath(FileStruct *file, int on) {
    ZYL_CHECK_TAG(file, kFileTag);
    file->CreatePath = (on == 1);
    return 1;
}

// Notes a failed system call for File_GetLastError and File_GetLastCall.
static void File_NoteFailure(FileStruct *file, const char *call, int error) {
    // Keeps the pointer and does not copy the text, so call must stay valid for as long as the
    // object may be asked for it, as a string literal does.
    file->LastCall = call;
    file->LastError = error;
}

static void File_NoteSuccess(FileStruct *file) {
    file->LastCall = "";
    file->LastError = 0;
}

int File_SetReportErrors(FileStruct *file, int on) {
    ZYL_CHECK_TAG(file, kFileTag);
    file->ReportErrors = (on == 1);
    return 1;
}

int File_SetLeftoverScan(FileStruct *file, int on) {
    ZYL_CHECK_TAG(file, kFileTag);
    file->LeftoverScan = (on == 1);
    return 1;
}

// Remembers a path and loads its facts without opening it. When the stat fails the result is 0 but
// the path is still stored, with size, time and attributes zero; a path that is too long leaves
// Path empty.
int File_SetPath(FileStruct *file, const char *path) {
    ZYL_CHECK_TAG(file, kFileTag);
    ZYL_CHECK_PTR(path);
    if (file->Descriptor >= 0) {
        Zyl_Print("Previous file [%s] must be closed before opening [%s]\n", file->Path, path);
        return 0;
    }
    File_ClearInfo(file);
    if (!File_TakePath(path, file->Path, "File_SetPath")) {
        return 0;
    }
    struct stat info;
    if (!Zyl_StatPath(file->Path, &info)) {
        return 0;
    }
    File_TakeInfo(file, &info);
    file->Attributes = S_ISDIR(info.st_mode) ? FILE_ATTR_DIRECTORY : 0;
    return 1;
}

// Works on a local copy of the path, so it can run while a file is open without touching Path or
// the descriptor. It does overwrite Attributes and the Info fields that the open had filled.
int File_Stat(FileStruct *file, const char *path) {
    ZYL_CHECK_TAG(file, kFileTag);
    ZYL_CHECK_PTR(path);
    File_ClearInfo(file);
    char taken[FILE_PATH_SIZE];
    if (!File_TakePath(path, taken, "File_Stat")) {
        return 0;
    }
    struct stat info;
    if (!Zyl_StatPath(taken, &info)) {
        return 0;
    }
    File_TakeInfo(file, &info);
    file->Attributes = File_AttributesOf(&info, File_BaseName(taken), access(taken, W_OK) == 0);
    return 1;
}

int File_IsOpen(FileStruct *file) {
    ZYL_CHECK_TAG(file, kFileTag);
    return file->Descriptor >= 0 ? 1 : 0;
}

int File_GetPath(FileStruct *file, char *buffer, int size) {
    ZYL_CHECK_TAG(file, kFileTag);
    ZYL_CHECK_PTR(buffer);
    if (!Zyl_StrCopy(buffer, file->Path, size)) {
        if (size > 0) {
            buffer[0] = 0;
        }
        return 0;
    }
    return 1;
}

int File_IsDirectory(FileStruct *file) {
    ZYL_CHECK_TAG(file, kFileTag);
    return (file->Attributes & FILE_ATTR_DIRECTORY) ? 1 : 0;
}

int File_GetAttributes(FileStruct *file, int *flags) {
    ZYL_CHECK_TAG(file, kFileTag);
    ZYL_CHECK_PTR(flags);
    *flags = file->Attributes;
    return 1;
}

// Gives the size recorded by the last path query or open. Data written since then is not counted,
// so a caller that needs the current length must ask again, for example with File_Stat.
int File_GetSize(FileStruct *file, int64_t *size) {
    ZYL_CHECK_TAG(file, kFileTag);
    ZYL_CHECK_PTR(size);
    *size = file->InfoSize;
    return 1;
}

// Whole minutes since 1970 UTC, with the remainder dropped: 1700000000 seconds become 28333333
// minutes. The division also keeps the value within 32 bits far longer than seconds would.
int File_GetModifiedTime(FileStruct *file, int32_t *minutes) {
    ZYL_CHECK_TAG(file, kFileTag);
    ZYL_CHECK_PTR(minutes);
    *minutes = (int32_t)(file->InfoModified / 60);
    return 1;
}

// ---------------------------------------------------------------------------
// Open and close
// ---------------------------------------------------------------------------

// The advisory lock a mode asks for: exclusive modes and writers that deny
// writing lock exclusively, readers that deny writing share, the rest none.
static int File_LockFor(int mode) {
    int shareRead = (mode & FILE_MODE_SHARE_READ) != 0;
    int shareWrite = (mode & FILE_MODE_SHARE_WRITE) != 0;
    if (shareRead && shareWrite) {
        return 0;
    }
    if (!shareRead && !shareWrite) {
        return LOCK_EX;
    }
    if (shareRead) {
        return (mode & FILE_MODE_WRITE) ? LOCK_EX : LOCK_SH;
    }
    // Reached when only writing is shared: flock has no kind of lock that keeps readers out but
    // admits writers.
    return 0;
}

// Opens and locks; on success applies the mode's positioning and cutting.
// Returns the descriptor, or -1 with errno.
static int File_OpenOnce(FileStruct *file, int flags) {
    int descriptor;
    do {
        descriptor = open(file->Path, flags, 0666);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        return -1;
    }
    int lock = File_LockFor(file->Mode);
    // LOCK_NB turns a conflicting lock into an immediate failure, which File_Open answers with a
    // pause and a new try. The lock belongs to the open file description, so two objects in the
    // same process also exclude each other.
    if (lock != 0 && flock(descriptor, lock | LOCK_NB) != 0) {
        // close may change errno, so the first error is kept across it; File_Open reads errno to
        // decide whether to go on trying.
        int error = errno;
        close(descriptor);
        errno = error;
        return -1;
    }
    struct stat info;
    // An fstat failure and a folder are folded into one error number. A folder can be opened
    // read-only, so without this test the error would only show at the first read.
    int statError = fstat(descriptor, &info) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : 0;
    if (statError != 0) {
        int error = statError;
        close(descriptor);
        errno = error;
        return -1;
    }
    int writes = (file->Mode & FILE_MODE_WRITE) != 0;
    int reads = (file->Mode & FILE_MODE_READ) != 0;
    int appends = (file->Mode & FILE_MODE_APPEND) != 0;
    // The append position is set once, without O_APPEND, so a later File_Seek moves where writes
    // go. A pipe cannot seek, so appending to one fails here.
    off_t position = appends ? lseek(descriptor, 0, SEEK_END) : 0;
    // A writer that does not append starts an empty file. Cut only once the
    // lock is held, so a refused open never empties a file; devices and pipes
    // have nothing to cut. An appender keeps everything: cutting at the end it
    // just found would cost a truncation per log line and could drop what a
    // writer outside our locks added in between.
    int cut = writes && !reads && !appends && S_ISREG(info.st_mode);
    if (position < 0 || (cut && ftruncate(descriptor, 0) != 0)) {
        int error = errno;
        close(descriptor);
        errno = error;
        return -1;
    }
    if (cut) {
        info.st_size = 0;
    }
    File_TakeInfo(file, &info);
    file->Attributes = 0;
    return descriptor;
}

// O_TRUNC is left out because File_OpenOnce empties the file itself after locking. Read plus write
// gives O_RDWR with O_CREAT and keeps old contents, write alone gives O_WRONLY with O_CREAT, and
// read alone never creates. O_CLOEXEC keeps the descriptor out of programs started by exec.
static int File_OpenFlags(int mode) {
    int reads = (mode & FILE_MODE_READ) != 0;
    int writes = (mode & FILE_MODE_WRITE) != 0;
    int flags = O_CLOEXEC | (reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY);
    if (mode & FILE_MODE_NO_LINK) {
        flags |= O_NOFOLLOW;
    }
    return writes ? flags | O_CREAT : flags;
}

// There are three ways through the loop: an existing file is opened with pauses between tries, a
// missing file to read is looked up again at once, and a missing file to write is created in a
// single try. On failure Descriptor stays -1 and the error is kept for File_GetLastError.
int File_Open(FileStruct *file, const char *path, int mode) {
    ZYL_CHECK_TAG(file, kFileTag);
    ZYL_CHECK_PTR(path);
    if (file->Descriptor >= 0) {
        Zyl_Print("Previous file [%s] must be closed before opening [%s]\n", file->Path, path);
        return 0;
    }
    if ((mode & (FILE_MODE_READ | FILE_MODE_WRITE)) == 0) {
        Zyl_Print("Unknown mode [%d]\n", mode);
        return 0;
    }
    if (!File_TakePath(path, file->Path, "File_Open")) {
        return 0;
    }
    file->Mode = mode;
    File_ClearInfo(file);
    int flags = File_OpenFlags(mode);
    int writes = (mode & FILE_MODE_WRITE) != 0;
    int error = ENOENT;
    for (int attempt = 0; attempt < file->OpenAttempts; attempt++) {
        struct stat info;
        // The stat chooses between opening and creating. It follows links, so a dangling link
        // counts as missing; a writer with FILE_MODE_NO_LINK then has it refused in File_OpenOnce
        // by O_NOFOLLOW.
        if (stat(file->Path, &info) == 0) {
            int descriptor = File_OpenOnce(file, flags);
            if (descriptor >= 0) {
                file->Descriptor = descriptor;
                File_NoteSuccess(file);
                return 1;
            }
            error = errno;
            if (error == EISDIR || error == ELOOP) {
                break; // a folder or a refused link never becomes openable as a file
            }
            if (file->OpenAttempts > 1 && attempt + 1 < file->OpenAttempts) {
                Zyl_SleepMilliseconds(kRetryMilliseconds);
            }
            continue;
        }
        error = errno;
        if (!writes) {
            continue; // a missing file to read: try again without sleeping
        }
        // Folders are created ahead of the only creation try, and only for a path that has a
        // folder part. The result is not tested, because the open that follows fails by itself
        // when the folder is still missing.
        if (attempt == 0 && file->CreatePath && strchr(file->Path, '/')) {
            Zyl_CreateDirectory(file->Path, 1, 0);
        }
        int descriptor = File_OpenOnce(file, flags);
        if (descriptor >= 0) {
            file->Descriptor = descriptor;
            File_NoteSuccess(file);
            return 1;
        }
        error = errno;
        break;
    }
    File_NoteFailure(file, "open", error);
    if (file->ReportErrors) {
        Zyl_Print("Unable to open file [%s][%.8X](%d : %.8X)\n", file->Path, flags, error, error);
    }
    return 0;
}

// Accepts regular files only and takes a shared lock. Unlike File_Open it makes a single try, and
// it prints a failure whatever ReportErrors says.
int File_OpenDocument(FileStruct *file, const char *path) {
    ZYL_CHECK_TAG(file, kFileTag);
    ZYL_CHECK_PTR(path);
    if (file->Descriptor >= 0) {
        Zyl_Print("Previous file [%s] must be closed before opening [%s]\n", file->Path, path);
        return 0;
    }
    if (!File_TakePath(path, file->Path, "File_OpenDocument")) {
        return 0;
    }
    file->Mode = FILE_MODE_READ | FILE_MODE_SHARE_READ;
    File_ClearInfo(file);
    // Non-blocking, so that a FIFO or a device never holds the caller in open().
    int descriptor = -1;
    do {
        descriptor = open(file->Path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    struct stat info = {};
    int error = descriptor < 0 ? errno : 0;
    // The order matters: O_NONBLOCK is taken off only after the type check has passed, and the
    // lock comes last. A failing test skips the ones after it, so errno belongs to the first call
    // that failed.
    if (error == 0 && (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode) ||
                       fcntl(descriptor, F_SETFL, O_RDONLY) != 0 ||
                       flock(descriptor, File_LockFor(file->Mode) | LOCK_NB) != 0)) {
        // A FIFO, a device or a folder is refused as EINVAL.
        error = S_ISREG(info.st_mode) && errno != 0 ? errno : EINVAL;
    }
    if (error != 0) {
        File_NoteFailure(file, "open", error);
        Zyl_Print("File_OpenDocument() %s [%s] (%d)\n",
                  error == EINVAL ? "not a regular file" : "cannot open", file->Path, error);
        if (descriptor >= 0) {
            close(descriptor);
        }
        return 0;
    }
    File_TakeInfo(file, &info);
    file->Attributes = 0;
    file->Descriptor = descriptor;
    File_NoteSuccess(file);
    return 1;
}

// Closing an object with an open replacement throws the new contents away, so
// File_CommitReplacement has to come first when they are to be kept. Closing an object that is not
// open succeeds.
int File_Close(FileStruct *file) {
    ZYL_CHECK_TAG(file, kFileTag);
    if (file->Replace != nullptr) {
        return File_DiscardReplacement(file); // a replacement is never left half done
    }
    if (file->Descriptor < 0) {
        return 1;
    }
    int descriptor = file->Descriptor;
    // The field is cleared before the call, because Linux releases the number even when close
    // reports an error; a second close could hit a descriptor that another thread has opened
    // since. EINTR is therefore counted as closed.
    file->Descriptor = -1;
    if (close(descriptor) != 0 && errno != EINTR) {
        File_NoteFailure(file, "close", errno);
        if (file->ReportErrors) {
            Zyl_Print("Unable to close file [%s](%d : %.8X)\n", file->Path, errno, errno);
        }
        return 0;
    }
    return 1;
}

static void File_ListingFree(FileListing *listing);

// Accepts a null object. A file left open is reported and closed, which also discards an
// uncommitted replacement; the listing and the print buffer are freed next, since only this record
// points to them.
int File_Delete(FileStruct **file) {
    ZYL_CHECK_PTR(file);
    FileStruct *doomed = *file;
    if (doomed == nullptr) {
        return 1;
    }
    ZYL_CHECK_TAG(doomed, kFileTag);
    if (doomed->Descriptor >= 0) {
        Zyl_Print("File not properly closed on delete [%s]\n", doomed->Path);
        File_Close(doomed);
    }
    File_ListingFree(&doomed->Listing);
    if (doomed->PrintBuffer) {
        ZYL_FREE(doomed->PrintBuffer, FILE_PRINT_SIZE);
    }
    doomed->Tag = Zyl_DeadTag;
    ZYL_FREE(doomed, sizeof(FileStruct));
    *file = nullptr;
    return 1;
}

// ---------------------------------------------------------------------------
// Data
// ---------------------------------------------------------------------------

int File_Read(FileStruct *file, void *buffer, int length, int *count) {
    ZYL_CHECK_PTR(count);
    *count = 0;
    ZYL_CHECK_TAG(file, kFileTag);
    ZYL_CHECK_PTR(buffer);
    if (file->Descriptor < 0) {
        Zyl_Print("File not opened for read [%s](%d)\n", file->Path, length);
        return 0;
    }
    int error = 0;
    int done = (int)FileIo_ReadUpTo(file->Descriptor, buffer, length, &error);
    File_NoteFailure(file, error != 0 ? "read" : "", error);
    if (error != 0 && file->ReportErrors) {
        // Bytes read before the failure are still handed back.
        Zyl_Print("Failed on File_Read [%s] %d (%d)\n", file->Path, length, error);
    }
    *count = done;
    // A 0 covers both end of file and failure; LastError, which is 0 at end of file, tells them
    // apart. A failure after some bytes still returns 1, with the error noted.
    return done > 0 ? 1 : 0;
}

int File_Write(FileStruct *file, const void *data, int length, int *count) {
    ZYL_CHECK_PTR(count);
    *count = 0;
    ZYL_CHECK_TAG(file, kFileTag);
    ZYL_CHECK_PTR(data);
    if (file->Descriptor < 0) {
        Zyl_Print("File not opened for write [%s](%d)\n", file->Path, length);
        return 0;
    }
    int64_t done = 0;
    // The count is passed on even on failure: those bytes are already in the file, so repeating
    // the whole write from the new position would store them twice.
    int error = FileIo_WriteAll(file->Descriptor, data, length, &done);
    *count = (int)done;
    File_NoteFailure(file, error != 0 ? "write" : "", error);
    if (error != 0) {
        if (file->ReportErrors) {
            Zyl_Print("Failed on File_Write [%s] %d (%d)\n", file->Path, length, error);
        }
        return 0;
    }
    return 1;
}

// The parentheses around the name stop a function-like macro of that name from expanding here. The
// text is formatted into a buffer allocated at the first print and kept until File_Delete, then
// sent through File_Write.
int(File_Print)(FileStruct *file, const char *format, ...) {
    ZYL_CHECK_TAG(file, kFileTag);
    ZYL_CHECK_PTR(format);
    if (file->Descriptor < 0) {
        Zyl_Print("File not opened for print [%s](%s)\n", file->Path, format);
        return 0;
    }
    if (file->PrintBuffer == nullptr) {
        file->PrintBuffer = static_cast<char *>(ZYL_ALLOC(FILE_PRINT_SIZE));
    }
    va_list args;
    va_start(args, format);
    int length = Zyl_FormatStringV(file->PrintBuffer, FILE_PRINT_SIZE, format, args);
    va_end(args);
    int written;
    // One line for a failed print: the write's own report is held back.
    const int report = file->ReportErrors;
    // ReportErrors is off only around the write and is restored at once, so File_Write still
    // records the error while the object's own setting survives both outcomes.
    file->ReportErrors = 0;
    const int ok = File_Write(file, file->PrintBuffer, length, &written);
    file->ReportErrors = report;
    if (!ok) {
        if (file->ReportErrors) {
            Zyl_Print("Failed on write [%s](%d)\n", file->Path, length);
        }
        return 0;
    }
    return 1;
}

int File_Seek(FileStruct *file, int64_t offset, int origin) {
    ZYL_CHECK_TAG(file, kFileTag);
    if (file->Descriptor < 0) {
        Zyl_Print("No file handle is open - cannot seek\n");
        return 0;
    }
    // Origin 0 counts from the start, 1 from the current position and 2 from the end: offset -4
    // with origin 2 on a 10-byte file lands at 6. Another origin becomes -1 and is noted as EINVAL
    // without calling lseek.
    int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
    if (whence < 0 || lseek(file->Descriptor, (off_t)offset, whence) < 0) {
        File_NoteFailure(file, "lseek", whence < 0 ? EINVAL : errno);
        if (file->ReportErrors) {
            Zyl_Print("Failed to seek [%s] (%d:%I64d) (%d)\n", file->Path, origin, offset,
                      file->LastError);
        }
        return 0;
    }
    File_NoteSuccess(file);
    return 1;
}

int File_SetPosition(FileStruct *file, int64_t offset) {
    return File_Seek(file, offset, 0);
}

int File_SeekEnd(FileStruct *file, int64_t offset) {
    return File_Seek(file, offset, 2);
}

int File_Tell(FileStruct *file, int64_t *position) {
    ZYL_CHECK_PTR(position);
    *position = 0;
    ZYL_CHECK_TAG(file, kFileTag);
    if (file->Descriptor < 0) {
        Zyl_Print("No file handle is open - cannot tell\n");
        return 0;
    }
    off_t at = lseek(file->Descriptor, 0, SEEK_CUR);
    if (at < 0) {
        Zyl_Print("File_Tell() lseek failed [%s] (%d)\n", file->Path, errno);
        return 0;
    }
    *position = (int64_t)at;
    return 1;
}

// Cuts at the current position, so the caller seeks to the wanted length first. A position past
// the end makes the file longer, with zero bytes in the gap.
int File_Truncate(FileStruct *file) {
    ZYL_CHECK_TAG(file, kFileTag);
    if (file->Descriptor < 0) {
        Zyl_Print("No file handle is open - cannot truncate\n");
        return 0;
    }
    off_t at = lseek(file->Descriptor, 0, SEEK_CUR);
    if (at < 0 || ftruncate(file->Descriptor, at) != 0) {
        File_NoteFailure(file, "ftruncate", errno);
        if (file->ReportErrors) {
            Zyl_Print("Unable to truncate file [%s] [%I64d] [%d:%.8X]\n", file->Path, (int64_t)at,
                      file->LastError, file->LastError);
        }
        return 0;
    }
    File_NoteSuccess(file);
    return 1;
}

int File_Flush(FileStruct *file) {
    ZYL_CHECK_TAG(file, kFileTag);
    if (file->Descriptor < 0) {
        Zyl_Print("No file handle is open - cannot flush\n");
        return 0;
    }
    if (!Durable_Sync(file->Descriptor, file->Path)) {
        File_NoteFailure(file, "fsync", errno);
        if (file->ReportErrors) {
            Zyl_Print("Unable to flush file [%s] (%d)\n", file->Path, file->LastError);
        }
        return 0;
    }
    File_NoteSuccess(file);
    return 1;
}

int File_SetSparse(FileStruct *file) {
    ZYL_CHECK_TAG(file, kFileTag);
    if (file->Descriptor < 0) {
        if (file->ReportErrors) {
            Zyl_Print("Failed to set file to sparse mode (%d:%.8X)\n", EBADF, EBADF);
        }
        return 0;
    }
    return 1; // every Linux file system here allocates lazily
}

int File_SetAccessPattern(FileStruct *file, int pattern) {
    ZYL_CHECK_TAG(file, kFileTag);
    if (file->Descriptor < 0)
        return 0;
    int advice = pattern == FILE_ACCESS_SEQUENTIAL ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_NORMAL;
    // Offset 0 with length 0 covers the whole file. posix_fadvise returns its error number
    // directly and does not set errno, so the result is compared with 0 and nothing is noted.
    return posix_fadvise(file->Descriptor, 0, 0, advice) == 0 ? 1 : 0;
}

int File_StartWriteBack(FileStruct *file) {
    ZYL_CHECK_TAG(file, kFileTag);
    if (file->Descriptor < 0)
        return 0;
    // Starts writing dirty pages from offset 0 to the end of the file without waiting for them to
    // finish. A 1 is no promise that the data has reached the disk; File_Flush is the call for
    // that.
    return sync_file_range(file->Descriptor, 0, 0, SYNC_FILE_RANGE_WRITE) == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

int File_Erase(FileStruct *file, const char *path) {
    ZYL_CHECK_TAG(file, kFileTag);
    ZYL_CHECK_PTR(path);
    char taken[FILE_PATH_SIZE];
    if (!File_TakePath(path, taken, "File_Erase")) {
        return 0;
    }
    int length = Zyl_StrLen(taken);
    // A trailing slash would make lstat follow a link to its folder, so one is removed; the length
    // test leaves the root path / alone.
    if (length > 1 && taken[length - 1] == '/') {
        taken[length - 1] = 0;
    }
    struct stat info;
    // lstat looks at the link itself, so erasing a symbolic link removes the link and leaves its
    // target.
    if (lstat(taken, &info) != 0) {
        Zyl_Print("Unable to get info to erase [%s]\n", taken);
        return 0;
    }
    File_TakeInfo(file, &info);
    file->Attributes = S_ISDIR(info.st_mode) ? FILE_ATTR_DIRECTORY : 0;
    if (S_ISDIR(info.st_mode)) {
        if (rmdir(taken) != 0) {
            Zyl_Print("Unable to erase directory [%s] [%d:%.8X]\n", taken, errno, errno);
            return 0;
        }
        return 1;
    }
    if (unlink(taken) != 0) {
        Zyl_Print("Unable to erase file [%s] [%d:%.8X]\n", taken, errno, errno);
        return 0;
    }
    return 1;
}

int File_Rename(FileStruct *file, const char *oldPath, const char *newPath) {
    ZYL_CHECK_TAG(file, kFileTag);
    ZYL_CHECK_PTR(oldPath);
    ZYL_CHECK_PTR(newPath);
    char from[FILE_PATH_SIZE];
    char to[FILE_PATH_SIZE];
    if (!File_TakePath(oldPath, from, "File_Rename") ||
        !File_TakePath(newPath, to, "File_Rename")) {
        return 0;
    }
    int error;
    if (!FileIo_RenameNoReplace(from, to, &error)) {
        Zyl_Print("Unable to rename file [%s] to [%s] [%d:%.8X]\n", from, to, error, error);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Wildcards and listings
// ---------------------------------------------------------------------------

static char File_Fold(char c) {
    // Only A to Z are folded, whatever the locale, so matching and sorting agree with each other
    // and leave UTF-8 bytes as they are.
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

// In a pattern * stands for any run of characters, also an empty one, and ? for exactly one; the
// whole name must match, ignoring ASCII case. The pattern *.* also accepts README, because the
// shorter pattern * is tried first.
int File_MatchWildcard(const char *pattern, const char *name) {
    ZYL_CHECK_PTR(pattern);
    ZYL_CHECK_PTR(name);
    int patternLength = Zyl_StrLen(pattern);
    // A final ".*" also matches "no extension": try the pattern without it when
    // the name has no dot.
    if (patternLength >= 2 && pattern[patternLength - 2] == '.' &&
        pattern[patternLength - 1] == '*' && strchr(name, '.') == nullptr) {
        char shorter[FILE_PATH_SIZE];
        if (patternLength - 2 < FILE_PATH_SIZE) {
            memcpy(shorter, pattern, (size_t)patternLength - 2);
            shorter[patternLength - 2] = 0;
            // For the pattern .* nothing is left, which counts as a match for a name without a
            // dot. Each recursion drops two characters, so a pattern like a.*.* comes to an end
            // too.
            if (shorter[0] == 0 || File_MatchWildcard(shorter, name)) {
                return 1;
            }
        }
    }
    // Greedy match with one back-track point: linear in practice, never exponential.
    const char *p = pattern;
    const char *n = name;
    const char *star = nullptr;
    const char *resume = nullptr;
    while (*n) {
        if (*p == '*') {
            // star remembers the last * and resume the first character it has not yet swallowed.
            // For a*bc against abbc, the second b fails against c, so the * takes the first b and
            // matching restarts at the second one, which succeeds.
            star = p++;
            resume = n;
        } else if (*p && (*p == '?' || File_Fold(*p) == File_Fold(*n))) {
            p++;
            n++;
        } else if (star) {
            p = star + 1;
            n = ++resume;
        } else {
            return 0;
        }
    }
    while (*p == '*') {
        p++;
    }
    return *p == 0 ? 1 : 0;
}

static void File_ListingFree(FileListing *listing) {
    if (listing->Entries) {
        ZYL_FREE(listing->Entries, listing->Capacity * (int64_t)sizeof(FileListEntry));
    }
    if (listing->Names) {
        ZYL_FREE(listing->Names, listing->NamesCapacity);
    }
    memset(listing, 0, sizeof(*listing));
    listing->Current = -1;
}

// Appends one entry, growing both blocks by doubling so that a large folder costs few copies: the
// entry array goes 64, 128, 256 and so on. Pointers into either block may be invalid after a call.
static void File_ListingAdd(FileListing *listing, const char *name, int64_t size, int flags) {
    int64_t length = Zyl_StrLen(name) + 1;
    if (listing->Count == listing->Capacity) {
        int capacity = listing->Capacity ? listing->Capacity * 2 : 64;
        FileListEntry *grown =
            static_cast<FileListEntry *>(ZYL_ALLOC(capacity * (int64_t)sizeof(FileListEntry)));
        if (listing->Entries) {
            memcpy(grown, listing->Entries, listing->Count * sizeof(FileListEntry));
            ZYL_FREE(listing->Entries, listing->Capacity * (int64_t)sizeof(FileListEntry));
        }
        listing->Entries = grown;
        listing->Capacity = capacity;
    }
    if (listing->Names == nullptr || listing->NamesUsed + length > listing->NamesCapacity) {
        int64_t capacity = listing->NamesCapacity ? listing->NamesCapacity * 2 : 4096;
        while (capacity < listing->NamesUsed + length) {
            capacity *= 2;
        }
        char *grown = static_cast<char *>(ZYL_ALLOC(capacity));
        if (listing->Names) {
            memcpy(grown, listing->Names, (size_t)listing->NamesUsed);
            ZYL_FREE(listing->Names, listing->NamesCapacity);
        }
        listing->Names = grown;
        listing->NamesCapacity = capacity;
    }
    memcpy(listing->Names + listing->NamesUsed, name, (size_t)length);
    FileListEntry *entry = &listing->Entries[listing->Count++];
    entry->NameOffset = listing->NamesUsed;
    entry->Size = size;
    entry->Attributes = flags;
    listing->NamesUsed += length;
}

// Reads the entries of folder matching pattern, sorted ASCII case-blind (then
// by bytes); with foldersOnly, its folders only. 1 when the folder could be read
// (even with no match); 0 with errno.
static int File_ListingRead(FileListing *listing, const char *folder, const char *pattern,
                            int foldersOnly) {
    File_ListingFree(listing);
    DIR *directory = opendir(folder);
    if (directory == nullptr) {
        return 0;
    }
    int folderDescriptor = dirfd(directory);
    struct dirent *entry;
    while ((entry = readdir(directory)) != nullptr) {
        if (Zyl_StrLen(entry->d_name) >= FILE_NAME_SIZE ||
            !File_MatchWildcard(pattern, entry->d_name)) {
            continue;
        }
        // The walk's folder pass wants folders only: what readdir already
        // knows to be something else (a link included) costs no stat.
        if (foldersOnly && entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) {
            continue;
        }
        struct stat info;
        // Links are described and not followed, so a link to a folder lacks the folder flag;
        // File_WalkFolder relies on this to stay out of link loops.
        if (fstatat(folderDescriptor, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            continue; // gone since readdir
        }
        int writable = faccessat(folderDescriptor, entry->d_name, W_OK, AT_EACCESS) == 0;
        File_ListingAdd(listing, entry->d_name, (int64_t)info.st_size,
                        File_AttributesOf(&info, entry->d_name, writable));
    }
    closedir(directory);
    const char *names = listing->Names;
    // The lambda needs the name block because entries carry only offsets. Names that differ just
    // by case, such as a.txt and A.txt, fall through to strcmp, which puts A.txt first, so the
    // order does not depend on how readdir returned them.
    std::sort(listing->Entries, listing->Entries + listing->Count,
              [names](const FileListEntry &a, const FileListEntry &b) {
                  const char *x = names + a.NameOffset;
                  const char *y = names + b.NameOffset;
                  for (; *x && File_Fold(*x) == File_Fold(*y); x++, y++) {
                  }
                  if (File_Fold(*x) != File_Fold(*y)) {
                      return (unsigned char)File_Fold(*x) < (unsigned char)File_Fold(*y);
                  }
                  return strcmp(names + a.NameOffset, names + b.NameOffset) < 0;
              });
    listing->Active = 1;
    listing->Current = 0;
    return 1;
}

static const char *File_ListingName(const FileListing *listing) {
    return listing->Names + listing->Entries[listing->Current].NameOffset;
}

// Makes the listing's current entry the object's found entry.
static void File_TakeEntry(FileStruct *file, const FileListing *listing) {
    const FileListEntry *entry = &listing->Entries[listing->Current];
    // The name is copied out, so the found entry stays readable after its listing is freed, as
    // happens with the local listing of File_WalkFolder.
    Zyl_StrCopy(file->FoundName, listing->Names + entry->NameOffset, FILE_NAME_SIZE);
    file->FoundSize = entry->Size;
    file->Attributes = entry->Attributes;
    file->HaveFound = 1;
}

// Splits a listing path into folder and pattern (out buffers of FILE_PATH_SIZE).
static void File_SplitPattern(const char *path, char *folder, char *pattern) {
    const char *slash = strrchr(path, '/');
    if (slash == nullptr) {
        Zyl_StrCopy(folder, ".", FILE_PATH_SIZE);
        Zyl_StrCopy(pattern, path, FILE_PATH_SIZE);
        return;
    }
    int length = (int)(slash - path);
    memcpy(folder, path, (size_t)length);
    folder[length] = 0;
    if (length == 0) {
        Zyl_StrCopy(folder, "/", FILE_PATH_SIZE);
    }
    Zyl_StrCopy(pattern, slash + 1, FILE_PATH_SIZE);
}

int File_FindFirst(FileStruct *file, int isPattern, const char *path) {
    ZYL_CHECK_TAG(file, kFileTag);
    ZYL_CHECK_PTR(path);
    // An earlier listing is dropped first, so an object steps through one folder at a time; a
    // nested listing needs an object of its own.
    File_FindClose(file);
    char full[FILE_PATH_SIZE + 2];
    if (!File_TakePath(path, full, "File_FindFirst")) {
        return 0;
    }
    if (isPattern != 1) {
        int length = Zyl_StrLen(full);
        if (length > 0 && full[length - 1] != '/') {
            full[length++] = '/';
        }
        // Up to two characters are added before the length is checked, which is what the two extra
        // bytes of full are for: a path of FILE_PATH_SIZE - 1 characters ends with its NUL at
        // index FILE_PATH_SIZE + 1.
        full[length++] = '*';
        full[length] = 0;
        if (length >= FILE_PATH_SIZE) {
            Zyl_Print("File_FindFirst() path too long [%d] [%s]\n", length, path);
            return 0;
        }
    }
    char folder[FILE_PATH_SIZE];
    char pattern[FILE_PATH_SIZE];
    File_SplitPattern(full, folder, pattern);
    if (pattern[0] == 0 || !File_ListingRead(&file->Listing, folder, pattern, 0)) {
        // errno is looked at only when File_ListingRead has run, since an empty pattern, from a
        // path ending in / with isPattern 1, skips it. A folder that does not exist gives a quiet
        // 0.
        if (pattern[0] != 0 && errno != ENOENT && errno != ENOTDIR) {
            Zyl_Print("File_FindFirst() opendir failed [%s] (%d)\n", folder, errno);
        }
        File_FindClose(file);
        return 0;
    }
    if (file->Listing.Count == 0) {
        File_FindClose(file);
        return 0;
    }
    File_TakeEntry(file, &file->Listing);
    return 1;
}

int File_FindNext(FileStruct *file) {
    ZYL_CHECK_TAG(file, kFileTag);
    FileListing *listing = &file->Listing;
    if (!listing->Active || listing->Current + 1 >= listing->Count) {
        file->HaveFound = 0;
        return 0;
    }
    listing->Current++;
    File_TakeEntry(file, listing);
    return 1;
}

int File_GetFoundName(FileStruct *file, char *buffer, int size) {
    ZYL_CHECK_TAG(file, kFileTag);
    ZYL_CHECK_PTR(buffer);
    if (size > 0) {
        buffer[0] = 0;
    }
    if (!file->HaveFound || Zyl_StrLen(file->FoundName) >= size) {
        return 0;
    }
    Zyl_StrCopy(buffer, file->FoundName, size);
    return 1;
}

int File_GetFoundSize(FileStruct *file, int64_t *size) {
    ZYL_CHECK_PTR(size);
    *size = 0;
    ZYL_CHECK_TAG(file, kFileTag);
    if (!file->HaveFound) {
        return 0;
    }
    *size = file->FoundSize;
    return 1;
}

int File_FindClose(FileStruct *file) {
    ZYL_CHECK_TAG(file, kFileTag);
    File_ListingFree(&file->Listing);
    file->HaveFound = 0;
    return 1;
}

// ---------------------------------------------------------------------------
// Walk
// ---------------------------------------------------------------------------

struct FileWalk {
    FileStruct *File;
    const char *Patterns;
    void *User;
    FileWalkFolderCallback FolderCallback;
    FileWalkEntryCallback EntryCallback;
};

// Lists folder + pattern through the file-pass object; 0 when a callback stopped.
static int File_WalkPattern(FileWalk *walk, FileStruct *pass, const char *folder,
                            const char *pattern, int depth) {
    char path[FILE_PATH_SIZE];
    Zyl_StrCopy(path, folder, FILE_PATH_SIZE);
    // The pattern *. is listed as *.*, which accepts names with and without a dot. A pattern that
    // makes the path too long is reported and skipped, so the walk goes on.
    if (!Zyl_StrAppend(path, Zyl_StrEqual(pattern, "*.") ? "*.*" : pattern, FILE_PATH_SIZE)) {
        Zyl_Print("File_Walk() pattern path too long [%s%s]\n", folder, pattern);
        return 1;
    }
    int result = 1;
    char name[FILE_NAME_SIZE];
    // The listing was read whole by File_FindFirst, so a callback that erases entries does not
    // disturb the loop. It must not start another listing on pass, which would replace the one
    // being stepped.
    for (int found = File_FindFirst(pass, 1, path); found; found = File_FindNext(pass)) {
        File_GetFoundName(pass, name, FILE_NAME_SIZE);
        if (Zyl_StrEqual(name, ".") || Zyl_StrEqual(name, "..")) {
            continue;
        }
        if (!walk->EntryCallback(pass, walk->User, depth, folder, name)) {
            result = 0;
            break;
        }
    }
    File_FindClose(pass);
    return result;
}

// The file pass: every pattern of the list in turn (all run even after a stop).
static int File_WalkEntries(FileWalk *walk, const char *folder, int depth) {
    // The pass lists whatever matches, folders included, and a name that fits two patterns of the
    // list is handed to the callback twice.
    FileStruct *pass;
    File_New(&pass);
    int result = 1;
    const char *p = walk->Patterns;
    while (*p) {
        while (*p && (*p == ',' || *p == ';' || (unsigned char)*p <= 32)) {
            p++;
        }
        const char *start = p;
        while (*p && *p != ',' && *p != ';' && (unsigned char)*p > 32) {
            p++;
        }
        int length = (int)(p - start);
        if (length == 0) {
            continue;
        }
        char pattern[FILE_PATH_SIZE];
        if (length >= FILE_PATH_SIZE) {
            Zyl_Print("File_Walk() pattern too long [%d]\n", length);
            continue;
        }
        memcpy(pattern, start, (size_t)length);
        pattern[length] = 0;
        if (!File_WalkPattern(walk, pass, folder, pattern, depth)) {
            result = 0;
        }
    }
    File_Delete(&pass);
    return result;
}

// Goes depth first: a subfolder is announced, then walked completely, and the folder's own entries
// come last. A folder that cannot be read is reported and counted as done, so the walk continues
// with its neighbours.
static int File_WalkFolder(FileWalk *walk, const char *folder, int depth) {
    FileListing listing = {};
    listing.Current = -1;
    // The directory stream is closed before this returns, so a deep tree does not hold one
    // descriptor per level; the listing itself stays in memory until the subfolders are finished.
    if (!File_ListingRead(&listing, folder, "*", 1)) {
        Zyl_Print("File_Walk() opendir failed [%s] (%d)\n", folder, errno);
        return 1;
    }
    int result = 1;
    for (listing.Current = 0; listing.Current < listing.Count; listing.Current++) {
        const FileListEntry *entry = &listing.Entries[listing.Current];
        const char *name = File_ListingName(&listing);
        if (!(entry->Attributes & FILE_ATTR_DIRECTORY) || Zyl_StrEqual(name, ".") ||
            Zyl_StrEqual(name, "..")) {
            continue; // symbolic links are not folders here: lstat above
        }
        char sub[FILE_PATH_SIZE];
        if (Zyl_FormatString(sub, FILE_PATH_SIZE, "%s%s/", folder, name) !=
            Zyl_StrLen(folder) + Zyl_StrLen(name) + 1) {
            Zyl_Print("File_Walk() path too long - skipped [%s%s]\n", folder, name);
            continue;
        }
        File_TakeEntry(walk->File, &listing);
        // A 0 from the folder callback skips just this subfolder, whereas a 0 from the entry
        // callback further down ends the loop over the remaining siblings.
        if (walk->FolderCallback && !walk->FolderCallback(walk->File, walk->User, depth, sub)) {
            continue;
        }
        if (!File_WalkFolder(walk, sub, depth + 1)) {
            result = 0;
            break;
        }
    }
    File_ListingFree(&listing);
    // Runs also after a stop further down, so the enclosing folders still hand their own entries
    // to the callback while the 0 travels up to File_Walk.
    if (walk->EntryCallback && !File_WalkEntries(walk, folder, depth)) {
        result = 0;
    }
    return result;
}

int File_Walk(FileStruct *file, const char *root, const char *patterns, void *user,
              FileWalkFolderCallback folderCallback, FileWalkEntryCallback entryCallback) {
    ZYL_CHECK_TAG(file, kFileTag);
    ZYL_CHECK_PTR(root);
    ZYL_CHECK_PTR(patterns);
    char folder[FILE_PATH_SIZE];
    if (!File_TakePath(root, folder, "File_Walk")) {
        return 0;
    }
    int length = Zyl_StrLen(folder);
    if (length == 0 || folder[length - 1] != '/') {
        if (length + 1 >= FILE_PATH_SIZE) {
            Zyl_Print("File_Walk() path too long [%d] [%s]\n", length, root);
            return 0;
        }
        folder[length] = '/';
        folder[length + 1] = 0;
    }
    FileWalk walk = {file, patterns, user, folderCallback, entryCallback};
    return File_WalkFolder(&walk, folder, 0);
}

// ---------------------------------------------------------------------------
// Whole files
// ---------------------------------------------------------------------------

int File_ReplaceAtomic(const char *path, const void *data, int64_t length) {
    return File_ReplaceAtomicNoted(nullptr, path, data, length);
}

int File_ReplaceAtomicNoted(FileStruct *note, const char *path, const void *data, int64_t length) {
    ZYL_CHECK_PTR(path);
    ZYL_CHECK_PTR(data);
    if (note != nullptr) {
        ZYL_CHECK_TAG(note, kFileTag);
        // Clears an older error, so that what the caller reads afterwards belongs to this call. A
        // refusal over the length or the name returns 0 with LastError still 0.
        File_NoteSuccess(note);
    }
    char target[FILE_PATH_SIZE];
    if (length < 0 || !File_TakePath(path, target, "File_ReplaceAtomic")) {
        return 0;
    }
    if (File_BaseName(target)[0] == 0) {
        Zyl_Print("File_ReplaceAtomic() no file name [%s]\n", target);
        return 0;
    }
    if (strchr(target, '/') != nullptr && !Zyl_CreateDirectory(target, 1, 0)) {
        if (note != nullptr) {
            // EIO is used when errno is 0, so that this failure is not noted with the number that
            // means success.
            File_NoteFailure(note, "mkdir", errno != 0 ? errno : EIO);
        }
        return 0;
    }
    DurableReplace replace;
    if (!Durable_WriteFile(&replace, target, data, length, -1)) {
        if (note != nullptr) {
            File_NoteFailure(note, replace.Call, replace.Error);
        }
        Zyl_Print("File_ReplaceAtomic() %s failed [%s] (%d)\n", replace.Call, target,
                  replace.Error);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Replacements
// ---------------------------------------------------------------------------

int File_OpenReplacement(FileStruct *file, const char *target, const char *suffix, int mode) {
    ZYL_CHECK_TAG(file, kFileTag);
    ZYL_CHECK_PTR(target);
    ZYL_CHECK_PTR(suffix);
    if (file->Descriptor >= 0 || file->Replace != nullptr) {
        Zyl_Print("Previous file [%s] must be closed before opening [%s]\n", file->Path, target);
        return 0;
    }
    char taken[FILE_PATH_SIZE];
    if (!File_TakePath(target, taken, "File_OpenReplacement")) {
        return 0;
    }
    if (file->CreatePath && strchr(taken, '/') != nullptr) {
        Zyl_CreateDirectory(taken, 1, 0);
    }
    DurableReplace *replace = ZYL_NEW(DurableReplace);
    if (!Durable_BeginIn(replace, taken, suffix, mode, file->LeftoverScan)) {
        File_NoteFailure(file, replace->Call, replace->Error);
        if (file->ReportErrors) {
            Zyl_Print("File_OpenReplacement() %s failed [%s%s] (%d)\n", replace->Call, taken,
                      suffix, replace->Error);
        }
        ZYL_FREE(replace, sizeof(DurableReplace));
        return 0;
    }
    static_assert((int)DURABLE_PATH_SIZE <= (int)FILE_PATH_SIZE,
                  "a temporary name fits the file's path");
    // Path now names the temporary file, so messages about failed writes show the file actually
    // being written; the final name stays in replace->Target.
    Zyl_StrCopy(file->Path, replace->Temporary, FILE_PATH_SIZE);
    file->Replace = replace;
    file->Descriptor = replace->Descriptor;
    file->Mode = FILE_MODE_WRITE;
    File_ClearInfo(file);
    file->LastError = 0;
    return 1;
}

// Hands the descriptor back to the replacement record and frees the record.
static void File_EndReplacement(FileStruct *file) {
    // Nothing is closed here, so this must follow Durable_Commit or Durable_Abort. Setting -1
    // marks the object as closed and ready for another open.
    file->Descriptor = -1;
    ZYL_FREE(file->Replace, sizeof(DurableReplace));
    file->Replace = nullptr;
}

int File_CommitReplacement(FileStruct *file) {
    ZYL_CHECK_TAG(file, kFileTag);
    if (file->Replace == nullptr) {
        Zyl_Print("File_CommitReplacement() no replacement open [%s]\n", file->Path);
        return 0;
    }
    DurableReplace *replace = file->Replace;
    int ok = Durable_Commit(replace);
    if (!ok) {
        File_NoteFailure(file, replace->Call, replace->Error);
        if (file->ReportErrors) {
            Zyl_Print("File_CommitReplacement() %s failed [%s] (%d)\n", replace->Call,
                      replace->Target, replace->Error);
        }
    }
    // The record goes on success and failure alike, so a failed commit cannot be tried again; the
    // caller starts over with File_OpenReplacement and writes the contents anew.
    File_EndReplacement(file);
    return ok;
}

int File_DiscardReplacement(FileStruct *file) {
    ZYL_CHECK_TAG(file, kFileTag);
    if (file->Replace != nullptr) {
        Durable_Abort(file->Replace);
        File_EndReplacement(file);
    }
    return 1;
}

int File_GetLastError(FileStruct *file) {
    ZYL_CHECK_TAG(file, kFileTag);
    return file->LastError;
}

const char *File_GetLastCall(FileStruct *file) {
    ZYL_CHECK_TAG(file, kFileTag);
    return file->LastCall;
}

// Gives the caller a block of *length + 1 bytes with a NUL after the data, to be freed with that
// size. On failure *data is null and *length is 0. An empty file succeeds with length 0 and a
// one-byte block.
int File_ReadAll(const char *path, int64_t maxLength, char **data, int64_t *length) {
    ZYL_CHECK_PTR(data);
    ZYL_CHECK_PTR(length);
    *data = nullptr;
    *length = 0;
    ZYL_CHECK_PTR(path);
    char taken[FILE_PATH_SIZE];
    if (!File_TakePath(path, taken, "File_ReadAll")) {
        return 0;
    }
    int descriptor = open(taken, O_RDONLY | O_NONBLOCK | O_CLOEXEC); // a FIFO never blocks
    struct stat info;
    // The buffer is sized from st_size, which is meaningful for a regular file; folders, devices
    // and pipes are refused and printed with the error EISDIR.
    if (descriptor < 0 || fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        int error = descriptor < 0 ? errno : EISDIR;
        Zyl_Print("File_ReadAll() cannot read [%s] (%d)\n", taken, error);
        if (descriptor >= 0) {
            close(descriptor);
        }
        return 0;
    }
    if ((int64_t)info.st_size > maxLength) {
        Zyl_Print("File_ReadAll() file too large [%s] %I64d > %I64d\n", taken,
                  (int64_t)info.st_size, maxLength);
        close(descriptor);
        return 0;
    }
    int64_t size = (int64_t)info.st_size;
    char *buffer = static_cast<char *>(ZYL_ALLOC(size + 1));
    int error = 0;
    int64_t done = FileIo_ReadUpTo(descriptor, buffer, size, &error); // a file that shrank
    close(descriptor);                                                // keeps what is there
    if (error != 0) {
        Zyl_Print("File_ReadAll() read failed [%s] (%d)\n", taken, error);
        ZYL_FREE(buffer, size + 1);
        return 0;
    }
    buffer[done] = 0;
    if (done != size) {
        // Hand back a block whose size matches the length the caller frees with.
        char *exact = static_cast<char *>(ZYL_ALLOC(done + 1));
        memcpy(exact, buffer, (size_t)done + 1);
        ZYL_FREE(buffer, size + 1);
        buffer = exact;
    }
    *data = buffer;
    *length = done;
    return 1;
}
