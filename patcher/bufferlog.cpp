// The patch engine's line log file.
#include "patcher/bufferlog.h"

#include "core/alert.h"
#include "core/file.h"
#include "core/mutex.h"
#include "core/zyl.h"

// Keeps a size-bounded text log that several threads can append to. Create clears the old file and
// tries the path once, but leaves no file open: each append opens, writes and closes again. Printf
// only builds a line on its own stack and passes it to Write, where the bound is tested. The mutex
// covers the byte count, the bound and the file together.
static const char kTag[] = "BufferLogStruct";

struct BufferLogStruct {
    const char *Tag;
    FileStruct *File;
    MutexStruct *Mutex;
    char Path[FILE_PATH_SIZE];
    int64_t Limit;   // bytes the file may hold
    int64_t Written; // bytes written since the file was started (under Mutex)
    int Capped;      // 1 once the bound's line is written: later lines are left out
};

int BufferLog_Create(BufferLogStruct **log, const char *path) {
    ZYL_CHECK_PTR(log);
    ZYL_CHECK_PTR(path);
    BufferLogStruct *created = ZYL_NEW(BufferLogStruct);
    created->Tag = kTag;
    Zyl_StrCopy(created->Path, path, sizeof(created->Path));
    created->Limit = BUFFER_LOG_SIZE_MAX;
    Mutex_Create(&created->Mutex);
    File_New(&created->File);
    File_SetOpenRetries(created->File, 1);
    File_SetReportErrors(created->File, 0);
    if (File_Stat(created->File, created->Path) == 1)
        File_Erase(created->File, created->Path);
    if (File_Open(created->File, created->Path, FILE_MODE_WRITE | FILE_MODE_TEXT) == 1)
        File_Close(created->File);
    else
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL, "Unable to open buffer log file [%s]",
                  created->Path);
    *log = created;
    return 1;
}

// Does not take the mutex, so no other thread may still be using the log when this is called.
int BufferLog_Destroy(BufferLogStruct **log) {
    ZYL_CHECK_PTR(log);
    BufferLogStruct *doomed = *log;
    if (doomed == nullptr)
        return 1;
    ZYL_CHECK_TAG(doomed, kTag);
    File_Delete(&doomed->File);
    Mutex_Close(&doomed->Mutex);
    doomed->Tag = Zyl_DeadTag;
    ZYL_FREE(doomed, sizeof(BufferLogStruct));
    *log = nullptr;
    return 1;
}

int BufferLog_SetLimit(BufferLogStruct *log, int64_t bytes) {
    ZYL_CHECK_TAG(log, kTag);
    MUTEX_LOCK(log->Mutex);
    // A bound below Written cuts nothing from the file; it only makes later writes fail the test.
    log->Limit = bytes;
    MUTEX_UNLOCK(log->Mutex);
    return 1;
}

// Appends text to the file (the mutex held). 1 when written.
static int BufferLog_InternalAppend(BufferLogStruct *log, const char *text, int length) {
    int result =
        File_Open(log->File, log->Path, FILE_MODE_WRITE | FILE_MODE_APPEND | FILE_MODE_TEXT);
    if (result == 1) {
        int written = 0;
        result = File_Write(log->File, text, length, &written);
        // Added whatever the result, so bytes reported by a failed write still count towards the
        // bound.
        log->Written += written;
        File_Close(log->File);
    }
    return result;
}

int BufferLog_Write(BufferLogStruct *log, const char *text) {
    ZYL_CHECK_TAG(log, kTag);
    ZYL_CHECK_PTR(text);
    int length = Zyl_StrLen(text);
    MUTEX_LOCK(log->Mutex);
    int result = 0;
    // The bound is inclusive: with Limit 100 and Written 90, a text of 10 bytes goes in and one of
    // 11 is refused.
    if (log->Written + length <= log->Limit) {
        result = BufferLog_InternalAppend(log, text, length);
    } else if (!log->Capped) {
        // Said once, and written even past the bound: a reader learns why the
        // file ends here.
        log->Capped = 1;
        char line[2 * FILE_PATH_SIZE];
        Zyl_FormatString(line, sizeof(line),
                         "BufferLog_Write() [%s] bound of %I64d bytes reached: the lines after "
                         "this one are left out\n",
                         log->Path, log->Limit);
        // Appends directly, as the mutex is already held; result stays 0 because the caller's own
        // text was dropped.
        BufferLog_InternalAppend(log, line, Zyl_StrLen(line));
    }
    MUTEX_UNLOCK(log->Mutex);
    return result;
}

int BufferLog_Printf(BufferLogStruct *log, const char *format, ...) {
    ZYL_CHECK_PTR(format);
    char line[BUFFER_LOG_LINE_SIZE + 1];
    va_list args;
    va_start(args, format);
    Zyl_FormatStringV(line, BUFFER_LOG_LINE_SIZE, format, args);
    va_end(args);
    int length = Zyl_StrLen(line);
    // At most 1,023 characters were formatted, so the line end lands at index 1023 at the latest
    // and the terminator at 1024, the array's last element.
    line[length] = '\n';
    line[length + 1] = '\0';
    return BufferLog_Write(log, line);
}
