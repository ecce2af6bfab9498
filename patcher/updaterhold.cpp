// The hold on a failed self-update: a record "<target version> <deploy stamp>
// <failure time>", then the failure's reason on a line of its own (none in
// records of earlier releases), beside the version document, written by the
// self-updater and read by the launcher before it allows another restart.
#include "patcher/updaterhold.h"

#include "core/alert.h"
#include "core/file.h"
#include "core/zyl.h"
#include "patcher/packageversion.h"
#include "patcher/taskstatus.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

static const char kSuffix[] = ".failed";
// The environment variable a record is handed over in: "<target> <stamp>
// <time>\n<version document>\n<reason>".
static const char kHandOver[] = "PORTICO_UPDATER_HOLD";
// Room for the record's path: a version document's path and the suffix.
enum {
    UPDATERHOLD_PATH_SIZE = 4096,
    UPDATERHOLD_HANDOVER_SIZE = 4096 + 128 + 512, // path, record and reason
};

// This process's record: the hold stands for the process's life even when the
// file cannot be written or read (a folder in its place), so the launcher and
// the self-updater never hand a failed release back and forth without end.
static struct {
    std::mutex Lock;
    int Set;
    char VersionFile[UPDATERHOLD_PATH_SIZE];
    int64_t Values[3];
    char Reason[UPDATERHOLD_REASON_SIZE];
} gRemembered;

// reason on one line, cut to UPDATERHOLD_REASON_SIZE - 1 bytes, into out.
static void UpdaterHold_OneLine(char *out, const char *reason) {
    int i = 0;
    for (; reason[i] != 0 && i < UPDATERHOLD_REASON_SIZE - 1; i++)
        out[i] = reason[i] == '\n' || reason[i] == '\r' ? ' ' : reason[i];
    out[i] = 0;
}

// Whether a and b name the same version document (the same path, or the same
// file by another spelling).
static int UpdaterHold_SameDocument(const char *a, const char *b) {
    if (Zyl_StrEqual(a, b))
        return 1;
    struct stat first, second;
    return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

static void UpdaterHold_Remember(const char *versionFile, const int64_t values[3],
                                 const char *reason) {
    std::lock_guard<std::mutex> guard(gRemembered.Lock);
    if (!Zyl_StrCopy(gRemembered.VersionFile, versionFile, sizeof(gRemembered.VersionFile)))
        return;
    memcpy(gRemembered.Values, values, sizeof(gRemembered.Values));
    UpdaterHold_OneLine(gRemembered.Reason, reason);
    gRemembered.Set = 1;
}

// This process's record of versionFile: 1 with values; else 0.
static int UpdaterHold_Remembered(const char *versionFile, int64_t values[3]) {
    std::lock_guard<std::mutex> guard(gRemembered.Lock);
    if (!gRemembered.Set || !UpdaterHold_SameDocument(gRemembered.VersionFile, versionFile))
        return 0;
    memcpy(values, gRemembered.Values, sizeof(gRemembered.Values));
    return 1;
}

int UpdaterHold_RecordPath(const char *versionFile, char *path, int size) {
    ZYL_CHECK_PTR(versionFile);
    ZYL_CHECK_PTR(path);
    if (!Zyl_StrCopy(path, versionFile, size) || !Zyl_StrAppend(path, kSuffix, size)) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "UpdaterHold: path too long [%s%s]",
                  versionFile, kSuffix);
        path[0] = 0;
        return 0;
    }
    return 1;
}

int UpdaterHold_Record(const char *versionFile, int32_t targetVersion, int32_t deployStamp,
                       int64_t now, const char *reason) {
    ZYL_CHECK_PTR(reason);
    char path[UPDATERHOLD_PATH_SIZE];
    if (!UpdaterHold_RecordPath(versionFile, path, sizeof(path)))
        return 0;
    const int64_t values[3] = {targetVersion, deployStamp, now};
    UpdaterHold_Remember(versionFile, values, reason);
    // Only beside a regular version document: never "/dev/zero.failed".
    struct stat info;
    if (stat(versionFile, &info) != 0 || !S_ISREG(info.st_mode)) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL,
                  "UpdaterHold: [%s] is no regular file: the failure is held in memory only",
                  versionFile);
        return 0;
    }
    char line[UPDATERHOLD_REASON_SIZE];
    UpdaterHold_OneLine(line, reason);
    char text[UPDATERHOLD_RECORD_SIZE];
    int length = Zyl_FormatString(text, sizeof(text), "%d %d %I64d\n%s%s", targetVersion,
                                  deployStamp, now, line, line[0] != 0 ? "\n" : "");
    if (!File_ReplaceAtomic(path, text, length)) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL,
                  "UpdaterHold: unable to write [%s]: the failure is held in memory only", path);
        return 0;
    }
    return 1;
}

int UpdaterHold_Clear(const char *versionFile) {
    char path[UPDATERHOLD_PATH_SIZE];
    if (!UpdaterHold_RecordPath(versionFile, path, sizeof(path)))
        return 0;
    {
        std::lock_guard<std::mutex> guard(gRemembered.Lock);
        if (gRemembered.Set && UpdaterHold_SameDocument(gRemembered.VersionFile, versionFile))
            gRemembered.Set = 0;
    }
    if (unlink(path) != 0 && errno != ENOENT) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "unlink() [%s] failed: %s", path,
                  strerror(errno));
        return 0;
    }
    return 1;
}

// Reads the record's three numbers. 1 when it holds exactly three; 0 otherwise.
static int UpdaterHold_Parse(char *text, int64_t values[3]) {
    int count = 0;
    char *word = text;
    while (*word != 0) {
        while (*word == ' ' || *word == '\n')
            word++;
        if (*word == 0)
            break;
        char *end = word;
        while (*end != 0 && *end != ' ' && *end != '\n')
            end++;
        char saved = *end;
        *end = 0;
        if (count == 3 || !Zyl_ParseInt64(word, &values[count]))
            return 0;
        count++;
        *end = saved;
        word = end;
    }
    return count == 3;
}

// The record's release and time, and its reason into reason (when not null,
// UPDATERHOLD_REASON_SIZE bytes). 1 when read; 0 when there is none (nothing
// logged) or it is unreadable (logged).
static int UpdaterHold_Read(const char *versionFile, int64_t values[3], char *reason = nullptr) {
    char path[UPDATERHOLD_PATH_SIZE];
    if (!UpdaterHold_RecordPath(versionFile, path, sizeof(path)))
        return 0;
    if (access(path, F_OK) != 0)
        return 0;
    char *data = nullptr;
    int64_t length = 0;
    if (!File_ReadAll(path, UPDATERHOLD_RECORD_SIZE, &data, &length))
        return 0;
    // The numbers' line, then the reason's (when there is one).
    char *why = strchr(data, '\n');
    if (why != nullptr)
        *why++ = 0;
    int result = UpdaterHold_Parse(data, values);
    if (result && reason != nullptr) {
        char *end = why != nullptr ? strchr(why, '\n') : nullptr;
        if (end != nullptr)
            *end = 0;
        UpdaterHold_OneLine(reason, why != nullptr ? why : "");
    }
    ZYL_FREE(data, length + 1);
    if (!result)
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "UpdaterHold: unreadable record [%s]",
                  path);
    return result;
}

// The record, when it is younger than pause at now: 1 with values; else 0.
// Of the file's and this process's, the later failure counts.
static int UpdaterHold_ReadRecent(const char *versionFile, int64_t now, int64_t pause,
                                  int64_t values[3], int64_t *recordedAt) {
    int64_t remembered[3] = {0, 0, 0};
    int fromFile = UpdaterHold_Read(versionFile, values);
    int fromMemory = UpdaterHold_Remembered(versionFile, remembered);
    if (!fromFile && !fromMemory)
        return 0;
    if (!fromFile || (fromMemory && remembered[2] > values[2]))
        memcpy(values, remembered, sizeof(remembered));
    *recordedAt = values[2];
    int64_t age = now - values[2];
    return age >= 0 && age < pause;
}

int UpdaterHold_IsReleaseHeld(const char *versionFile, int32_t targetVersion, int32_t deployStamp,
                              int64_t now, int64_t pause, int64_t *left, int64_t *recordedAt) {
    ZYL_CHECK_PTR(versionFile);
    ZYL_CHECK_PTR(left);
    ZYL_CHECK_PTR(recordedAt);
    *left = 0;
    *recordedAt = 0;
    int64_t record[3] = {0, 0, 0};
    if (!UpdaterHold_ReadRecent(versionFile, now, pause, record, recordedAt))
        return 0;
    int held = record[0] == -1 || (record[0] == targetVersion && record[1] == deployStamp);
    if (held)
        *left = pause - (now - record[2]);
    return held;
}

int UpdaterHold_IsHeld(const char *versionFile, int64_t now, int64_t pause, int64_t *left,
                       int64_t *recordedAt) {
    ZYL_CHECK_PTR(versionFile);
    ZYL_CHECK_PTR(left);
    ZYL_CHECK_PTR(recordedAt);
    *left = 0;
    *recordedAt = 0;
    PackageVersion *version = nullptr;
    PackageVersion_Create(&version);
    int held = 0;
    int32_t inProgress = 0;
    PatcherTaskStatus *status = nullptr;
    PatcherTaskData *data = nullptr;
    if (PackageVersion_LoadVersion(version, versionFile) &&
        PackageVersion_GetInProgress(version, &inProgress) && inProgress &&
        PackageVersion_GetTaskStatus(version, &status) && PatcherTaskStatus_GetData(status, &data))
        held = UpdaterHold_IsReleaseHeld(versionFile, data->TargetVersion, data->DeployStamp, now,
                                         pause, left, recordedAt);
    PackageVersion_Destroy(&version);
    return held;
}

int UpdaterHold_GetReason(const char *versionFile, char *reason, int size, int *told) {
    ZYL_CHECK_PTR(versionFile);
    ZYL_CHECK_PTR(reason);
    ZYL_CHECK_PTR(told);
    reason[0] = 0;
    *told = 0;
    {
        std::lock_guard<std::mutex> guard(gRemembered.Lock);
        if (gRemembered.Set && UpdaterHold_SameDocument(gRemembered.VersionFile, versionFile)) {
            Zyl_StrCopy(reason, gRemembered.Reason, size);
            *told = 1;
            return 1;
        }
    }
    int64_t values[3] = {0, 0, 0};
    char line[UPDATERHOLD_REASON_SIZE] = "";
    if (!UpdaterHold_Read(versionFile, values, line))
        return 0;
    Zyl_StrCopy(reason, line, size);
    return 1;
}

int UpdaterHold_Export(const char *versionFile, const char *reason) {
    ZYL_CHECK_PTR(versionFile);
    ZYL_CHECK_PTR(reason);
    int64_t values[3] = {0, 0, 0};
    if (!UpdaterHold_Remembered(versionFile, values) || strchr(versionFile, '\n') != nullptr)
        return 0;
    char text[UPDATERHOLD_HANDOVER_SIZE];
    int length = Zyl_FormatString(text, sizeof(text), "%I64d %I64d %I64d\n%s\n", values[0],
                                  values[1], values[2], versionFile);
    if (length <= 0 || length >= (int)sizeof(text) - 1)
        return 0;
    // The reason on one line, cut to its bound.
    for (int i = 0; reason[i] != 0 && i < UPDATERHOLD_REASON_SIZE - 1; i++)
        text[length++] = reason[i] == '\n' || reason[i] == '\r' ? ' ' : reason[i];
    text[length] = 0;
    return setenv(kHandOver, text, 1) == 0;
}

int UpdaterHold_Import(int32_t *targetVersion, char *versionFile, char *reason, int size) {
    ZYL_CHECK_PTR(targetVersion);
    ZYL_CHECK_PTR(versionFile);
    ZYL_CHECK_PTR(reason);
    *targetVersion = -1;
    versionFile[0] = 0;
    reason[0] = 0;
    const char *handed = getenv(kHandOver);
    if (handed == nullptr)
        return 0;
    char text[UPDATERHOLD_HANDOVER_SIZE];
    int whole = Zyl_StrCopy(text, handed, sizeof(text));
    unsetenv(kHandOver);
    char *path = whole ? strchr(text, '\n') : nullptr;
    char *why = path != nullptr ? strchr(path + 1, '\n') : nullptr;
    int64_t values[3] = {0, 0, 0};
    if (why == nullptr)
        return 0;
    *path++ = 0;
    *why++ = 0;
    if (!UpdaterHold_Parse(text, values) || path[0] == 0 || values[0] < -1 ||
        values[0] > 0x7FFFFFFF) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "UpdaterHold: unreadable hand-over [%s]",
                  text);
        return 0;
    }
    UpdaterHold_Remember(path, values, why);
    *targetVersion = (int32_t)values[0];
    Zyl_StrCopy(versionFile, path, size);
    Zyl_StrCopy(reason, why, size);
    return 1;
}
