// The undo journal of a self-update. The folder "upkeep_undo" beside the version
// document holds "journal", a text of lines:
//   T <target version> <deploy stamp>   the release, first
//   V <path>                            its version document
//   S <n> <path>                        <path> is kept as the hard link "<n>"
//   N <path>                            <path> will be created
//   D <path>                            the folder <path> will be created
// It is written in "upkeep_undo.new" and armed by renaming that folder, so a
// journal is armed whole or not at all. Undo renames each kept file back (a
// link that is gone was put back already), deletes the created files and then
// the created folders, last first, and removes the journal file before the
// folder, so a run killed on the way repeats it from the start.
#include "patcher/updaterjournal.h"

#include "core/alert.h"
#include "core/file.h"
#include "core/hashtable.h"
#include "core/zyl.h"
#include "patcher/deletehelper.h"
#include "patcher/delta/patcherstore.h"
#include "patcher/expansionhelper.h"
#include "patcher/folderlistings.h"
#include "patcher/packageversion.h"
#include "patcher/patcher_types.h"
#include "patcher/pathsafety.h"
#include "patcher/taskstatus.h"
#include "platform/fileio.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static const char kFolderName[] = "upkeep_undo";
static const char kStagingSuffix[] = ".new";
static const char kJournalName[] = "journal";

// The journal being written: its file and the next link's number.
struct UpdaterJournalWriter {
    int Descriptor;
    int Count;
    int Failed;
    char Folder[UPDATERJOURNAL_PATH_SIZE]; // the staging folder, with '/'
    const char *Base;                      // the installation folder, with '/'
};

static int UpdaterJournal_JoinPath(char *path, const char *folder, const char *name) {
    if (Zyl_FormatString(path, UPDATERJOURNAL_PATH_SIZE, "%s%s", folder, name) >=
        UPDATERJOURNAL_PATH_SIZE - 1) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "UpdaterJournal: path too long [%s%s]",
                  folder, name);
        return 0;
    }
    return 1;
}

int UpdaterJournal_Folder(const char *versionFile, char *folder, int size) {
    ZYL_CHECK_PTR(versionFile);
    ZYL_CHECK_PTR(folder);
    const char *slash = strrchr(versionFile, '/');
    int length = slash == nullptr ? 0 : (int)(slash - versionFile) + 1;
    if (length + (int)sizeof(kFolderName) > size) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "UpdaterJournal: path too long [%s]",
                  versionFile);
        folder[0] = 0;
        return 0;
    }
    memcpy(folder, versionFile, (size_t)length);
    memcpy(folder + length, kFolderName, sizeof(kFolderName));
    return 1;
}

// The armed folder and its journal file for the launcher's folder (with '/').
static int UpdaterJournal_Paths(const char *launcherFolder, char *folder, char *journal) {
    return UpdaterJournal_JoinPath(folder, launcherFolder, kFolderName) &&
           UpdaterJournal_JoinPath(journal, folder, "/journal");
}

int UpdaterJournal_IsArmed(const char *launcherFolder) {
    ZYL_CHECK_PTR(launcherFolder);
    char folder[UPDATERJOURNAL_PATH_SIZE];
    char journal[UPDATERJOURNAL_PATH_SIZE];
    return UpdaterJournal_Paths(launcherFolder, folder, journal) && access(journal, F_OK) == 0;
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

// Appends one line: a tag, an optional number and a path.
static void UpdaterJournal_Line(UpdaterJournalWriter *writer, char tag, int number,
                                const char *path) {
    if (writer->Failed)
        return;
    char line[UPDATERJOURNAL_PATH_SIZE + 64];
    int length = number >= 0 ? Zyl_FormatString(line, sizeof(line), "%c %d %s\n", tag, number, path)
                             : Zyl_FormatString(line, sizeof(line), "%c %s\n", tag, path);
    int error = FileIo_WriteAll(writer->Descriptor, line, length, nullptr);
    if (error != 0) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "write() [%s%s] failed: %s", writer->Folder,
                  kJournalName, strerror(error));
        writer->Failed = 1;
    }
}

// Syncs the folder that holds path, so a rename or removal in it lasts.
static void UpdaterJournal_SyncFolderOf(const char *path) {
    char folder[UPDATERJOURNAL_PATH_SIZE];
    Zyl_StrCopy(folder, path, sizeof(folder));
    char *slash = strrchr(folder, '/');
    if (slash == nullptr)
        return;
    slash[1] = 0;
    int descriptor = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor >= 0) {
        fsync(descriptor);
        close(descriptor);
    }
}

// Notes the folders from the installation down to path's folder that do not
// exist yet, the outermost first.
static void UpdaterJournal_NoteFolders(UpdaterJournalWriter *writer, const char *path) {
    char folder[UPDATERJOURNAL_PATH_SIZE];
    Zyl_StrCopy(folder, path, sizeof(folder));
    size_t base = strlen(writer->Base);
    for (char *at = folder + base; (at = strchr(at, '/')) != nullptr; at++) {
        *at = 0;
        struct stat info;
        if (lstat(folder, &info) != 0)
            UpdaterJournal_Line(writer, 'D', -1, folder);
        *at = '/';
    }
}

// One file the expansion will write: kept when it is there, else noted as new.
static void UpdaterJournal_NoteFile(UpdaterJournalWriter *writer, const char *path) {
    if (writer->Failed)
        return;
    if (strchr(path, '\n') != nullptr) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "UpdaterJournal: refusing [%s]", path);
        writer->Failed = 1;
        return;
    }
    struct stat info;
    if (lstat(path, &info) != 0) {
        UpdaterJournal_NoteFolders(writer, path);
        UpdaterJournal_Line(writer, 'N', -1, path);
        return;
    }
    char link[UPDATERJOURNAL_PATH_SIZE];
    Zyl_FormatString(link, sizeof(link), "%s%d", writer->Folder, writer->Count);
    if (!S_ISREG(info.st_mode) || ::link(path, link) != 0) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "link() [%s] to [%s] failed: %s", path,
                  link, S_ISREG(info.st_mode) ? strerror(errno) : "not a regular file");
        writer->Failed = 1;
        return;
    }
    UpdaterJournal_Line(writer, 'S', writer->Count, path);
    writer->Count++;
}

// The installed files a patch store's expansion writes, as the expansion finds
// them (an existing file of another case stands for its member unless the
// release names that file itself).
static int UpdaterJournal_NoteStore(UpdaterJournalWriter *writer, const PatcherTaskData *data) {
    char storeName[EXPANSION_PATH_SIZE];
    char source[EXPANSION_PATH_SIZE];
    if (!ExpansionHelper_GenerateDiffName(storeName, data->PackageName, data->PackageType,
                                          data->CurrentVersion, data->TargetVersion,
                                          data->HasBaseLine, data->AvailableReleases) ||
        !PatcherTask_GenerateOutputPath(source, data->BasePath, data->PackageName,
                                        data->PackageType, data->TargetVersion))
        return 0;
    PatcherStoreStruct *store = nullptr;
    PatcherStore_Create(&store);
    int ok = PatcherStore_Open(store, source, storeName, data->UseDeployExtension);
    PatcherStoreMember *member = nullptr;
    FolderListingsStruct *listings = nullptr; // each folder listed once for all its members
    FolderListings_Create(&listings);
    HashTableStruct *named = nullptr;
    HashTable_Create(&named);
    if (ok)
        ExpansionHelper_NameRelease(named, store, source);
    for (int more = ok && PatcherStore_MemberFirst(&member, store); more && !writer->Failed;
         more = PatcherStore_MemberNext(&member, member, store)) {
        char name[EXPANSION_PATH_SIZE];
        char path[PATHSAFETY_PATH_SIZE];
        char installed[PATHSAFETY_PATH_SIZE];
        PatcherStore_MemberGetName(store, member, name, (int)sizeof(name));
        if (!PathSafety_JoinInside(path, data->BasePath, name)) {
            writer->Failed = 1;
            break;
        }
        if (!PathSafety_Exists(path) &&
            PathSafety_FindNoCaseListed(installed, data->BasePath, name, listings, named))
            Zyl_StrCopy(path, installed, sizeof(path));
        UpdaterJournal_NoteFile(writer, path);
    }
    FolderListings_Destroy(&listings);
    HashTable_Destroy(&named);
    PatcherStore_Close(store);
    PatcherStore_Destroy(&store);
    return ok && !writer->Failed;
}

// The files a tree copy from folder (below the output folder at from) writes
// below the copy folder.
static int UpdaterJournal_NoteTree(UpdaterJournalWriter *writer, const PatcherTaskData *data,
                                   const char *folder, int depth) {
    DIR *listing = opendir(folder);
    if (listing == nullptr || depth > 64) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "opendir() [%s] failed: %s", folder,
                  strerror(errno));
        if (listing != nullptr)
            closedir(listing);
        return 0;
    }
    int ok = 1;
    size_t outputLength = strlen(data->OutputPath);
    while (dirent *entry = readdir(listing)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        char path[UPDATERJOURNAL_PATH_SIZE];
        char target[PATHSAFETY_PATH_SIZE];
        struct stat info;
        if (!UpdaterJournal_JoinPath(path, folder, entry->d_name) || lstat(path, &info) != 0) {
            ok = 0;
            break;
        }
        if (S_ISDIR(info.st_mode)) {
            ok = Zyl_StrAppend(path, "/", sizeof(path)) &&
                 UpdaterJournal_NoteTree(writer, data, path, depth + 1);
        } else if (S_ISREG(info.st_mode)) {
            ok = PathSafety_JoinInside(target, data->CopyPath, path + outputLength);
            size_t length = strlen(target);
            if (ok && data->UseDeployExtension && length > 7 &&
                strcmp(target + length - 7, ".deploy") == 0)
                target[length - 7] = 0;
            if (ok)
                UpdaterJournal_NoteFile(writer, target);
        }
        if (!ok || writer->Failed)
            break;
    }
    closedir(listing);
    return ok && !writer->Failed;
}

// Writes the journal into the staging folder. 1 when complete and synced.
static int UpdaterJournal_Write(UpdaterJournalWriter *writer, const char *versionFile,
                                const PatcherTaskData *data) {
    char release[64];
    Zyl_FormatString(release, sizeof(release), "%d", data->DeployStamp);
    UpdaterJournal_Line(writer, 'T', data->TargetVersion, release);
    UpdaterJournal_Line(writer, 'V', -1, versionFile);
    int vcdiff = data->PackageType == PACKAGE_TYPE_INCREMENTAL_VCDIFF ||
                 data->PackageType == PACKAGE_TYPE_PROGRESSIVE_VCDIFF;
    int ok = vcdiff ? UpdaterJournal_NoteStore(writer, data)
                    : UpdaterJournal_NoteTree(writer, data, data->OutputPath, 0);
    if (ok && !writer->Failed && fsync(writer->Descriptor) != 0) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "fsync() [%s%s] failed: %s", writer->Folder,
                  kJournalName, strerror(errno));
        ok = 0;
    }
    return ok && !writer->Failed;
}

// Removes folder (below root) and everything in it; a missing one counts.
static int UpdaterJournal_RemoveFolder(const char *root, const char *folder) {
    return DeleteHelper_DeleteDirectory(root, folder);
}

int UpdaterJournal_Arm(const char *versionFile, const PatcherTaskData *data) {
    ZYL_CHECK_PTR(versionFile);
    ZYL_CHECK_PTR(data);
    char armed[UPDATERJOURNAL_PATH_SIZE];
    char root[UPDATERJOURNAL_PATH_SIZE];
    if (!UpdaterJournal_Folder(versionFile, armed, sizeof(armed)))
        return 0;
    Zyl_StrCopy(root, armed, sizeof(root));
    root[strlen(root) - strlen(kFolderName)] = 0;
    if (UpdaterJournal_IsArmed(root)) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "UpdaterJournal: [%s] is still armed",
                  armed);
        return 0;
    }
    UpdaterJournalWriter writer = {};
    writer.Base = data->BasePath;
    Zyl_FormatString(writer.Folder, sizeof(writer.Folder), "%s%s/", armed, kStagingSuffix);
    char staging[UPDATERJOURNAL_PATH_SIZE];
    char journal[UPDATERJOURNAL_PATH_SIZE];
    Zyl_FormatString(staging, sizeof(staging), "%s%s", armed, kStagingSuffix);
    Zyl_FormatString(journal, sizeof(journal), "%s%s", writer.Folder, kJournalName);
    // What an earlier run left unarmed or half removed goes first.
    if (!UpdaterJournal_RemoveFolder(root, staging) || !UpdaterJournal_RemoveFolder(root, armed))
        return 0;
    if (mkdir(staging, 0700) != 0) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "mkdir() [%s] failed: %s", staging,
                  strerror(errno));
        return 0;
    }
    writer.Descriptor = open(journal, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    int ok = writer.Descriptor >= 0 && UpdaterJournal_Write(&writer, versionFile, data);
    if (writer.Descriptor < 0)
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "open() [%s] failed: %s", journal,
                  strerror(errno));
    else
        close(writer.Descriptor);
    if (ok && rename(staging, armed) != 0) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "rename() [%s] failed: %s", staging,
                  strerror(errno));
        ok = 0;
    }
    if (ok)
        UpdaterJournal_SyncFolderOf(armed);
    else
        UpdaterJournal_RemoveFolder(root, staging);
    return ok;
}

// ---------------------------------------------------------------------------
// Undo and removal
// ---------------------------------------------------------------------------

// The launcher's folder (with '/') and the armed folder of a version document.
static int UpdaterJournal_Locate(const char *versionFile, char *root, char *armed) {
    if (!UpdaterJournal_Folder(versionFile, armed, UPDATERJOURNAL_PATH_SIZE))
        return 0;
    Zyl_StrCopy(root, armed, UPDATERJOURNAL_PATH_SIZE);
    root[strlen(root) - strlen(kFolderName)] = 0;
    return 1;
}

// Removes the journal file (the disarming step), then its folder.
static int UpdaterJournal_Remove(const char *root, const char *armed) {
    char journal[UPDATERJOURNAL_PATH_SIZE];
    if (!UpdaterJournal_JoinPath(journal, armed, "/journal"))
        return 0;
    if (unlink(journal) != 0 && errno != ENOENT) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "unlink() [%s] failed: %s", journal,
                  strerror(errno));
        return 0;
    }
    UpdaterJournal_SyncFolderOf(journal);
    return UpdaterJournal_RemoveFolder(root, armed);
}

int UpdaterJournal_Disarm(const char *versionFile) {
    ZYL_CHECK_PTR(versionFile);
    char root[UPDATERJOURNAL_PATH_SIZE];
    char armed[UPDATERJOURNAL_PATH_SIZE];
    return UpdaterJournal_Locate(versionFile, root, armed) && UpdaterJournal_Remove(root, armed);
}

// Undoes one line; "D" lines are left to the second pass. 1 when done.
static int UpdaterJournal_UndoLine(const char *armed, char *line) {
    char link[UPDATERJOURNAL_PATH_SIZE];
    if (line[0] == 'S') {
        char *path = strchr(line + 2, ' ');
        if (path == nullptr)
            return 0;
        *path++ = 0;
        Zyl_FormatString(link, sizeof(link), "%s/%s", armed, line + 2);
        if (rename(link, path) != 0 && errno != ENOENT) {
            Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "rename() [%s] to [%s] failed: %s",
                      link, path, strerror(errno));
            return 0;
        }
        return 1;
    }
    if (line[0] == 'N' && unlink(line + 2) != 0 && errno != ENOENT) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "unlink() [%s] failed: %s", line + 2,
                  strerror(errno));
        return 0;
    }
    return line[0] == 'N' || line[0] == 'D' || line[0] == 'T' || line[0] == 'V';
}

// Splits text into its lines in place; *count lines into lines (at most max).
static int UpdaterJournal_Split(char *text, char **lines, int max) {
    int count = 0;
    for (char *line = text; *line != 0 && count < max;) {
        char *end = strchr(line, '\n');
        if (end == nullptr)
            break; // a line cut short was never complete: the journal is whole
        *end = 0;
        lines[count++] = line;
        line = end + 1;
    }
    return count;
}

static int UpdaterJournal_UndoText(const char *armed, char *text, int64_t length) {
    int max = (int)(length / 4) + 1;
    char **lines = static_cast<char **>(ZYL_ALLOC(sizeof(char *) * (size_t)max));
    int count = UpdaterJournal_Split(text, lines, max);
    int ok = 1;
    for (int i = 0; i < count && ok; i++)
        ok = UpdaterJournal_UndoLine(armed, lines[i]);
    for (int i = count - 1; i >= 0 && ok; i--)
        if (lines[i][0] == 'D')
            rmdir(lines[i] + 2); // a folder that holds more stays
    ZYL_FREE(lines, sizeof(char *) * (size_t)max);
    return ok;
}

int UpdaterJournal_Undo(const char *versionFile) {
    ZYL_CHECK_PTR(versionFile);
    char root[UPDATERJOURNAL_PATH_SIZE];
    char armed[UPDATERJOURNAL_PATH_SIZE];
    char journal[UPDATERJOURNAL_PATH_SIZE];
    if (!UpdaterJournal_Locate(versionFile, root, armed) ||
        !UpdaterJournal_JoinPath(journal, armed, "/journal"))
        return 0;
    if (access(journal, F_OK) != 0)
        return 1;
    char *text = nullptr;
    int64_t length = 0;
    if (!File_ReadAll(journal, UPDATERJOURNAL_LIMIT, &text, &length))
        return 0;
    int ok = UpdaterJournal_UndoText(armed, text, length);
    ZYL_FREE(text, length + 1);
    if (!ok)
        return 0;
    Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL, "Undid the expansion journalled in [%s]",
              armed);
    return UpdaterJournal_Remove(root, armed);
}

// ---------------------------------------------------------------------------
// Recovery at a start
// ---------------------------------------------------------------------------

// "T <target> <stamp>": 1 with both numbers when the line is exactly that.
static int UpdaterJournal_ParseRelease(char *line, int32_t *target, int32_t *stamp) {
    if (line[0] != 'T' || line[1] != ' ')
        return 0;
    char *second = strchr(line + 2, ' ');
    if (second == nullptr)
        return 0;
    *second++ = 0;
    int64_t values[2] = {0, 0};
    if (!Zyl_ParseInt64(line + 2, &values[0]) || !Zyl_ParseInt64(second, &values[1]) ||
        values[0] < INT32_MIN || values[0] > INT32_MAX || values[1] < INT32_MIN ||
        values[1] > INT32_MAX)
        return 0;
    *target = (int32_t)values[0];
    *stamp = (int32_t)values[1];
    return 1;
}

// The release the journal is of and its version document (the "T" and "V"
// lines). 1 when read.
static int UpdaterJournal_ReadRelease(const char *journal, int32_t *target, int32_t *stamp,
                                      char *versionFile) {
    char *text = nullptr;
    int64_t length = 0;
    if (!File_ReadAll(journal, UPDATERJOURNAL_LIMIT, &text, &length))
        return 0;
    char *lines[2] = {nullptr, nullptr};
    int ok = UpdaterJournal_Split(text, lines, 2) == 2 &&
             UpdaterJournal_ParseRelease(lines[0], target, stamp) && lines[1][0] == 'V' &&
             lines[1][1] == ' ' && Zyl_StrCopy(versionFile, lines[1] + 2, UPDATERJOURNAL_PATH_SIZE);
    ZYL_FREE(text, length + 1);
    if (!ok)
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "UpdaterJournal: unreadable [%s]", journal);
    return ok;
}

// Whether the version document records the release as applied by the
// self-updater: its task at PROCESS or after, or the release installed.
static int UpdaterJournal_IsApplied(const char *versionFile, int32_t target, int32_t stamp) {
    PackageVersion *version = nullptr;
    PackageVersion_Create(&version);
    int applied = 0;
    int32_t inProgress = 0;
    int32_t installed = -1;
    PatcherTaskStatus *status = nullptr;
    PatcherTaskData *data = nullptr;
    if (PackageVersion_LoadVersion(version, versionFile) &&
        PackageVersion_GetInProgress(version, &inProgress) &&
        PackageVersion_GetVersion(version, &installed) &&
        PackageVersion_GetTaskStatus(version, &status) &&
        PatcherTaskStatus_GetData(status, &data)) {
        int state = data->PatcherState;
        applied = inProgress
                      ? data->TargetVersion == target && data->DeployStamp == stamp &&
                            (state == PATCHER_STATE_PROCESS || state == PATCHER_STATE_POSTPROCESS ||
                             state == PATCHER_STATE_SAVE)
                      : installed >= target;
    }
    PackageVersion_Destroy(&version);
    return applied;
}

int UpdaterJournal_Recover(const char *launcherFolder, int *undone) {
    ZYL_CHECK_PTR(launcherFolder);
    ZYL_CHECK_PTR(undone);
    *undone = 0;
    char armed[UPDATERJOURNAL_PATH_SIZE];
    char journal[UPDATERJOURNAL_PATH_SIZE];
    if (!UpdaterJournal_Paths(launcherFolder, armed, journal))
        return 0;
    if (access(journal, F_OK) != 0)
        return 1;
    int32_t target = -1;
    int32_t stamp = 0;
    char versionFile[UPDATERJOURNAL_PATH_SIZE];
    if (!UpdaterJournal_ReadRelease(journal, &target, &stamp, versionFile))
        return 0;
    if (UpdaterJournal_IsApplied(versionFile, target, stamp))
        return UpdaterJournal_Remove(launcherFolder, armed);
    if (!UpdaterJournal_Undo(versionFile))
        return 0;
    *undone = 1;
    return 1;
}
