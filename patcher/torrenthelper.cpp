// The torrent helper: one command line and one job record become a member of the
// download manager with its content loaded and its save place settled; a stop
// applies the autodelete rules. The prompt, message texts, free-space source
// and last error are process-wide, as one job is started at a time.
#include "patcher/torrenthelper.h"

#include "core/alert.h"
#include "core/bitfield.h"
#include "core/file.h"
#include "core/mutex.h"
#include "core/oshelper.h"
#include "core/zyl.h"
#include "engine/base.h"
#include "engine/content.h"
#include "engine/dht.h"
#include "engine/filelist.h"
#include "engine/iplist.h"
#include "engine/kickstart.h"
#include "engine/manager.h"
#include "engine/metafile.h"
#include "engine/storage.h"
#include "engine/swarm.h"
#include "engine/tracker.h"
#include "engine/webbase.h"
#include "patcher/deletehelper.h"
#include "patcher/pathsafety.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/statvfs.h>

// The first three names shorten sizes from the header. kErrorNameSize is also a demand on callers:
// TorrentHelper_GetErrorName copies with this bound, so the buffer handed to it must hold 320
// bytes.
enum {
    kPathSize = TORRENTHELPER_PATH_SIZE,
    kUrlSize = TORRENTHELPER_URL_SIZE,
    kMessageSize = TORRENTHELPER_MESSAGE_SIZE,
    kErrorNameSize = 320,
};

static const char kOverwriteText[] = "You are about to overwrite files\nthat do not appear to be "
                                     "the\nsame file you are downloading.\n\nAre you sure?";
static const char kDiskSpaceText[] = "The selected drive does not have enough free space.";
static const char kSameNameText[] = "Another download already saves files of this name\n"
                                    "in the selected folder.";

// Answers 0 to whatever is asked. At the disk-space and same-name questions 0 means that no new
// place is wanted, so there a start without an installed prompt fails with an error code instead
// of opening a dialog.
static int TorrentHelper_InternalDefaultPrompt(void *, const char *, const char *, int, void *) {
    return 0;
}

// g_prompt is never null, because its initial value and both functions that change it fall back to
// the default. g_message and g_freeSpace may be null, which selects the built-in texts and
// statvfs().
static TorrentHelperPrompt g_prompt = TorrentHelper_InternalDefaultPrompt;
static void *g_promptValue = nullptr;
static TorrentHelperMessageFunc g_message = nullptr;
static TorrentHelperFreeSpaceFunc g_freeSpace = nullptr;
// Atomic, so TorrentHelper_GetError can be called from another thread while a job is being
// started. The settings above are plain variables without that protection.
static std::atomic<int> g_error{0};

// ---------------------------------------------------------------------------
// Process-wide settings
// ---------------------------------------------------------------------------

int TorrentHelper_ResetPrompt(void) {
    g_prompt = TorrentHelper_InternalDefaultPrompt;
    g_promptValue = nullptr;
    return 1;
}

// A null prompt brings back the default one, while value is stored either way. A job receives
// copies of both in TorrentHelper_StartJob, so a later change here reaches only jobs started
// afterwards.
int TorrentHelper_SetPrompt(TorrentHelperPrompt prompt, void *value) {
    g_prompt = prompt != nullptr ? prompt : TorrentHelper_InternalDefaultPrompt;
    g_promptValue = value;
    return 1;
}

int TorrentHelper_SetMessageCallback(TorrentHelperMessageFunc callback) {
    g_message = callback;
    return 1;
}

// The callback is asked first, and the built-in text is used when there is none or when it returns
// 0. A callback that returns nonzero must have filled out itself, since nothing more is written.
// The buffer needs kMessageSize bytes.
int TorrentHelper_GetMessage(const char *builtIn, char *out, const char *key) {
    ZYL_CHECK_PTR(builtIn);
    ZYL_CHECK_PTR(out);
    ZYL_CHECK_PTR(key);
    if (g_message == nullptr || !g_message(key, out, kMessageSize))
        Zyl_StrCopy(out, builtIn, kMessageSize);
    return 1;
}

int TorrentHelper_SetFreeSpaceFunction(TorrentHelperFreeSpaceFunc function) {
    g_freeSpace = function;
    return 1;
}

int TorrentHelper_GetError(void) {
    return g_error.load();
}

// Looks the code up in a fixed table. For a code that is not listed, text is left untouched, so a
// caller must test the result before printing it.
int TorrentHelper_GetErrorName(int code, char *text) {
    ZYL_CHECK_PTR(text);
    static const struct {
        int Code;
        const char *Name;
    } kNames[] = {
        {TORRENTHELPER_ERROR_INVALIDMETAFILE, "TORRENTHELPER_ERROR_INVALIDMETAFILE"},
        {TORRENTHELPER_ERROR_ALREADYDOWNLOADING, "TORRENTHELPER_ERROR_ALREADYDOWNLOADING"},
        {TORRENTHELPER_ERROR_USERABORT, "TORRENTHELPER_ERROR_USERABORT"},
        {TORRENTHELPER_ERROR_NOTENOUGHSPACE, "TORRENTHELPER_ERROR_NOTENOUGHSPACE"},
        {TORRENTHELPER_ERROR_FILESEXIST, "TORRENTHELPER_ERROR_FILESEXIST"},
    };
    for (const auto &entry : kNames) {
        if (entry.Code == code) {
            Zyl_StrCopy(text, entry.Name, kErrorNameSize);
            return 1;
        }
    }
    return 0;
}

int TorrentHelperJob_SetDefaults(TorrentHelperJob *job) {
    ZYL_CHECK_PTR(job);
    // Everything not named below stays 0. That keeps the autodelete rules off: with
    // AutodeleteThreshold 0 the test "percent < 0" in TorrentHelper_StopJob cannot hold, and
    // AutodeleteWhenEmpty and DeleteMetafileOnSuccess both need to be 1.
    memset(job, 0, sizeof *job);
    job->AskForLocation = 1;
    job->MaxOpenFiles = 10;
    job->CopyTempFile = 1;
    job->ListenPort = 6881;
    job->HaveSuppression = 1;
    job->HaveQueueSize = 16;
    job->PureSource = 1;
    job->KeepAliveInterval = 120;
    job->IPListMaxAttempts = 1;
    job->IPListRetryInterval = 120;
    job->ConnectInterval = 2;
    job->ConnectTimeout = 15;
    job->PieceOrder = 2;
    job->RateSplit = 1;
    job->PeerParameter = 30;
    Zyl_StrCopy(job->SeedingMode, "Normal", TORRENTHELPER_TEXT_SIZE);
    job->UsePartialExtension = 1;
    Zyl_StrCopy(job->PartialExtension, ".partial", TORRENTHELPER_TEXT_SIZE);
    job->TrackerMaxFailures = 3;
    job->TrackerRetryInterval = 30;
    job->MaxPeers = 50;
    Zyl_GetSpecialFolder(ZYL_FOLDER_DESKTOPDIRECTORY, job->OutputPath, kPathSize);
    // An exponent, not a size: TorrentHelper_StartJob passes 1 << 14, that is 16384, to the
    // content.
    job->SliceSizeExponent = 14;
    job->AddContentFolder = 1;
    job->CreateMissingFolder = 1;
    // Only a placeholder until the start, when TorrentHelper_StartJob replaces Prompt and
    // PromptValue with the process-wide pair.
    job->Prompt = TorrentHelper_InternalDefaultPrompt;
    return 1;
}

// ---------------------------------------------------------------------------
// Command line
// ---------------------------------------------------------------------------

// Reads argument index into buffer; logs the refusal that ends the parsing.
static int TorrentHelper_InternalField(const char *line, int index, int count, char *buffer,
                                       int size) {
    // The index test catches an option that ends the line without its value. With two arguments
    // and "/Port" as the second, the value would be index 2, which is not below the count of 2.
    if (index >= count || !Zyl_ArgGet(line, index, buffer, size)) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Couldn't get field (%d)", index);
        return 0;
    }
    return 1;
}

// Walks the arguments once, storing the source and place options in command and applying the
// others directly to the objects. Both manager and base may be null, in which case the options
// meant for them are still consumed and counted but change nothing. When a value is missing the
// parsing stops with 0, and the settings applied up to then stay in force.
int TorrentHelper_ParseCommandLine(const char *line, ManagerStruct *manager, BaseStruct *base,
                                   TorrentHelperCommand *command) {
    ZYL_CHECK_PTR(line);
    ZYL_CHECK_PTR(command);
    memset(command, 0, sizeof *command);
    BitBaseStruct *swarm = nullptr;
    ContentStruct *content = nullptr;
    TrackerStruct *tracker = nullptr;
    if (base != nullptr) {
        Base_GetBitBase(base, &swarm);
        Base_GetContent(base, &content);
        Base_GetTracker(base, &tracker);
    }
    // The listen port and bind address belong to the manager, which all its members share. While
    // it is active, /Port and /IP are read and counted but not applied.
    int running = 0;
    if (manager != nullptr)
        Manager_GetActive(manager, &running);
    int count = 0;
    Zyl_ArgCount(line, &count);
    char arg[kUrlSize], value[kUrlSize], second[kUrlSize];
    // Argument 0 is skipped. The index is also advanced inside the loop, once for each value an
    // option takes.
    for (int i = 1; i < count; i++) {
        if (!TorrentHelper_InternalField(line, i, count, arg, kUrlSize))
            return 0;
        if (arg[0] != '/')
            continue; // a value of an option this helper does not read
        const char *name = arg + 1;
        if (Zyl_StrEqualNoCase(name, "NotPureSource")) {
            if (swarm != nullptr)
                BitBase_SetPureSource(swarm, 0);
        } else if (Zyl_StrEqualNoCase(name, "HaveSuppression")) {
            if (swarm != nullptr)
                BitBase_SetHaveSuppression(swarm, 1);
        } else if (Zyl_StrEqualNoCase(name, "NoStrictEnforcement")) {
            // The request is recorded in command whether or not there is a metafile document to
            // change at this moment.
            command->NoStrict = 1;
            MetaFileStruct *doc = nullptr;
            if (content != nullptr && Content_GetMetaFile(content, &doc) && doc != nullptr)
                MetaFile_DisableStrict(doc);
        } else if (Zyl_StrEqualNoCase(name, "NoReliable")) {
            if (base != nullptr)
                Base_SetWebEnabled(base, 0);
        } else if (Zyl_StrEqualNoCase(name, "NoPeer")) {
            if (base != nullptr)
                Base_SetPeerEnabled(base, 0);
        } else if (Zyl_StrEqualNoCase(name, "Filename") || Zyl_StrEqualNoCase(name, "Path") ||
                   Zyl_StrEqualNoCase(name, "TorrentAgent") ||
                   Zyl_StrEqualNoCase(name, "MetaFile") || Zyl_StrEqualNoCase(name, "MetaURL") ||
                   Zyl_StrEqualNoCase(name, "DownloadURL") || Zyl_StrEqualNoCase(name, "Port") ||
                   Zyl_StrEqualNoCase(name, "IP") || Zyl_StrEqualNoCase(name, "Order") ||
                   Zyl_StrEqualNoCase(name, "MaxPeers")) {
            // Consuming the value here keeps it from being taken for an option on the next round.
            // In "/Path /home/games" the second argument starts with '/' too, and would otherwise
            // be looked up as an option name.
            if (!TorrentHelper_InternalField(line, ++i, count, value, kUrlSize))
                return 0;
            if (Zyl_StrEqualNoCase(name, "Filename")) {
                Zyl_StrCopy(command->FileName, value, kPathSize);
            } else if (Zyl_StrEqualNoCase(name, "Path")) {
                Zyl_StrCopy(command->Path, value, kPathSize);
            } else if (Zyl_StrEqualNoCase(name, "TorrentAgent")) {
                Zyl_StrCopy(command->Agent, value, TORRENTHELPER_TEXT_SIZE);
                if (tracker != nullptr)
                    Tracker_SetUserAgent(tracker, value);
            } else if (Zyl_StrEqualNoCase(name, "MetaFile")) {
                // Each of the three source options overwrites both the type and the text, so the
                // last one on the line wins. With none of them SourceType stays 0, which
                // TorrentHelper_StartJob treats as no source.
                command->SourceType = CONTENT_SOURCE_METAFILE;
                Zyl_StrCopy(command->Source, value, kUrlSize);
            } else if (Zyl_StrEqualNoCase(name, "MetaURL")) {
                command->SourceType = CONTENT_SOURCE_URL;
                Zyl_StrCopy(command->Source, value, kUrlSize);
            } else if (Zyl_StrEqualNoCase(name, "DownloadURL")) {
                command->SourceType = CONTENT_SOURCE_DOWNLOAD_URL;
                Zyl_StrCopy(command->Source, value, kUrlSize);
            } else if (Zyl_StrEqualNoCase(name, "Port")) {
                if (manager != nullptr && !running)
                    Manager_SetListenPort(manager, Zyl_AtoI(value));
            } else if (Zyl_StrEqualNoCase(name, "IP")) {
                uint8_t address[4];
                if (manager != nullptr && !running && Zyl_ParseIPv4(value, address))
                    Manager_SetBindAddress(manager, address);
            } else if (Zyl_StrEqualNoCase(name, "Order")) {
                if (base != nullptr)
                    Base_SetChunkSelection(base, Zyl_AtoI(value));
            } else if (swarm != nullptr) { // MaxPeers
                // This last branch takes whatever name the outer condition let in and no branch
                // above handled, which today is MaxPeers alone. A name added to the outer list
                // needs its own branch before this one, or its value would become the peer limit.
                BitBase_SetMaxPeers(swarm, Zyl_AtoI(value));
            }
        } else if (Zyl_StrEqualNoCase(name, "RateLimit")) {
            // This option takes two values. Both are read even when base is null, so the options
            // that follow are still found at the right index.
            if (!TorrentHelper_InternalField(line, ++i, count, value, kUrlSize) ||
                !TorrentHelper_InternalField(line, ++i, count, second, kUrlSize))
                return 0;
            if (base != nullptr)
                Base_SetRateLimit(base, Zyl_AtoF(value), Zyl_AtoF(second));
        } else {
            // Skips the count below, so Options holds just the options recognised here. The values
            // of a foreign option are passed over on later rounds, as they do not start with '/'.
            continue; // an option of another reader
        }
        command->Options++;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Job start
// ---------------------------------------------------------------------------

static int TorrentHelper_InternalSeedingMode(const char *text) {
    // Case does not matter, and any other text, including an empty one, means normal seeding.
    if (Zyl_StrEqualNoCase(text, "Super"))
        return TORRENTHELPER_SEED_SUPER;
    if (Zyl_StrEqualNoCase(text, "Stealth"))
        return TORRENTHELPER_SEED_STEALTH;
    return TORRENTHELPER_SEED_NORMAL;
}

// Pushes the job's values into the manager, its storage and the member's swarm, address list and
// tracker. It has to run before TorrentHelper_ParseCommandLine, because both set some of the same
// values and the later one wins: "/MaxPeers 20" must replace the job's 50.
static void TorrentHelper_InternalApplyJob(const TorrentHelperJob *job, ManagerStruct *manager,
                                           BaseStruct *base) {
    StorageStruct *storage = nullptr;
    Manager_GetStorage(manager, &storage);
    Storage_SetMaxOpenFiles(storage, job->MaxOpenFiles);
    // An empty text stands for "no partial extension", the same convention the place checks below
    // use.
    Storage_SetPartialExtension(storage, job->UsePartialExtension ? job->PartialExtension : "");
    Manager_SetBindAddress(manager, job->BindAddress);
    Manager_SetListenPort(manager, job->ListenPort);
    BitBaseStruct *swarm = nullptr;
    IPListStruct *list = nullptr;
    TrackerStruct *tracker = nullptr;
    Base_GetBitBase(base, &swarm);
    Base_GetIPList(base, &list);
    Base_GetTracker(base, &tracker);
    BitBase_SetPeerLogging(swarm, job->PeerLogging);
    WebBaseStruct *web = nullptr;
    Base_GetWebBase(base, &web);
    if (web != nullptr)
        WebBase_SetPeerLogging(web, job->PeerLogging);
    BitBase_SetHaveSuppression(swarm, job->HaveSuppression);
    BitBase_SetHaveQueueSize(job->HaveQueueSize, swarm);
    BitBase_SetChokeHandoff(swarm, job->ChokeHandoff);
    BitBase_SetPureSource(swarm, job->PureSource);
    BitBase_SetKeepAliveInterval(swarm, job->KeepAliveInterval);
    IPList_SetMaxAttempts(list, job->IPListMaxAttempts);
    IPList_SetRetryInterval(list, job->IPListRetryInterval);
    BitBase_SetConnectInterval(swarm, job->ConnectInterval);
    BitBase_SetConnectTimeout(swarm, job->ConnectTimeout);
    Base_SetChunkSelection(base, job->PieceOrder);
    BitBase_SetRateSplit(swarm, job->RateSplit);
    BitBase_SetPeerParameter(swarm, job->PeerParameter);
    BitBase_SetSeedingMode(swarm, TorrentHelper_InternalSeedingMode(job->SeedingMode));
    Tracker_SetMaxFailures(tracker, job->TrackerMaxFailures);
    Tracker_SetRetryInterval(tracker, job->TrackerRetryInterval);
    BitBase_SetMaxPeers(swarm, job->MaxPeers);
    // The job's limits are scaled by 1024 here, so a DownloadLimit of 100 is passed on as 102400.
    BitBase_SetRateLimits(swarm, (double)job->DownloadLimit * 1024.0,
                          (double)job->UploadLimit * 1024.0);
}

// Free bytes for files under path: the nearest folder of it that exists.
static int64_t TorrentHelper_InternalFreeSpace(const char *path) {
    char folder[kPathSize];
    Zyl_StrCopy(folder, path, kPathSize);
    // Climbs until a folder exists, since a save folder is often not made yet. For
    // "/data/new/app/" the trailing slash is cut, then the text after the last slash, giving
    // "/data/new/" and then "/data/". A relative path that runs out of slashes is measured at ".",
    // and the climb ends at "/" at the latest.
    for (;;) {
        if (PathSafety_Exists(folder))
            break;
        int slash = 0;
        int length = Zyl_StrLen(folder);
        if (length > 0 && folder[length - 1] == '/')
            folder[--length] = 0;
        if (!Zyl_StrFindLastChar(folder, '/', &slash)) {
            Zyl_StrCopy(folder, ".", kPathSize);
            break;
        }
        folder[slash + 1] = 0;
        if (slash == 0)
            break;
    }
    int64_t bytes = 0;
    // An installed function replaces statvfs() completely. If either of them fails the result is 0
    // bytes, so a download that still needs space is treated as having no room.
    if (g_freeSpace != nullptr) {
        if (!g_freeSpace(folder, &bytes))
            return 0;
        return bytes;
    }
    struct statvfs info;
    if (statvfs(folder, &info) != 0) {
        char reason[128];
        Zyl_GetErrorTextFor(errno, reason, sizeof(reason));
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "statvfs() failed [%s]: %s", folder,
                  reason);
        return 0;
    }
    // f_bavail counts the blocks open to ordinary users, without the reserved ones, in units of
    // f_frsize. Both are widened before the multiplication so a large drive does not overflow a
    // narrower type.
    return (int64_t)info.f_bavail * (int64_t)info.f_frsize;
}

// Gives -1 for a missing path or a folder and 0 for an empty file. Callers use "< 0" to mean that
// there is no such file.
static int64_t TorrentHelper_InternalFileSize(const char *path) {
    FileStruct *file = nullptr;
    File_New(&file);
    int64_t size = -1;
    if (File_Stat(file, path) && !File_IsDirectory(file))
        File_GetSize(file, &size);
    File_Delete(&file);
    return size;
}

// The state of the save-place choice.
struct TorrentHelperPlace {
    int Single;                    // one file: a save-file dialog; else a folder dialog
    char Folder[kPathSize];        // F, with a trailing '/'
    char Name[kPathSize];          // N (one file)
    char Default[kPathSize];       // the default folder (several files)
    char ContentFolder[kPathSize]; // the content's own folder name (several files)
    // Filled only with a folder that did not exist before, because it may later be deleted
    // together with its content.
    char Created[kPathSize];       // a folder made for the choice ("" none)
    int Saved;                     // 1: the output path came from the resume files
    int64_t Total;                 // the content's bytes
};

// Does nothing for a folder that already exists, so such a folder never ends up in Created. Only
// the first folder made is remembered; a later one does not replace it until the field has been
// cleared.
static void TorrentHelper_InternalMakeFolder(const TorrentHelperJob *job, TorrentHelperPlace *place,
                                             const char *folder) {
    if (!job->CreateMissingFolder || folder[0] == 0 || PathSafety_Exists(folder))
        return;
    if (Zyl_CreateDirectory(folder, 0, 0) && place->Created[0] == 0)
        Zyl_StrCopy(place->Created, folder, kPathSize);
}

// Fetches the text through the message callback and returns the prompt's raw answer. The meaning
// of that answer depends on the question: the overwrite question looks for
// TORRENTHELPER_ANSWER_NO, the other two for 0.
static int TorrentHelper_InternalPrompt(const TorrentHelperJob *job, const char *key,
                                        const char *builtIn, int style) {
    char text[kMessageSize];
    TorrentHelper_GetMessage(builtIn, text, key);
    TorrentHelperPrompt prompt =
        job->Prompt != nullptr ? job->Prompt : TorrentHelper_InternalDefaultPrompt;
    return prompt(nullptr, text, nullptr, style, job->PromptValue);
}

// Asks the user for a new place. 1 when one was picked.
static int TorrentHelper_InternalChooseAgain(TorrentHelperPlace *place) {
    if (place->Single) {
        // The dialog works on copies, so a cancelled dialog or an unusable name leaves the place
        // as it was.
        char folder[kPathSize], name[kPathSize];
        Zyl_StrCopy(folder, place->Folder, kPathSize);
        Zyl_StrCopy(name, place->Name, kPathSize);
        if (!Zyl_SaveFileDialog(nullptr, "Save As", folder, name, ZYL_SAVE_ALL_FILES, 0))
            return 0;
        // Only the last component of the returned name is kept, as the folder is stored
        // separately. If nothing remains the choice counts as cancelled.
        char cut[kPathSize];
        Zyl_GetFileName(name, cut, kPathSize, 0);
        if (cut[0] == 0)
            return 0;
        Zyl_StrCopy(place->Folder, folder, kPathSize);
        Zyl_NormalizePath(place->Folder, 1, kPathSize);
        Zyl_StrCopy(place->Name, cut, kPathSize);
        return 1;
    }
    char chosen[kPathSize] = "";
    if (!Zyl_BrowseForFolder(nullptr, "Choose a folder", chosen, place->Default))
        return 0;
    Zyl_NormalizePath(chosen, 1, kPathSize);
    // The default folder already ends with the content's own folder, any other pick does not. With
    // the default "/games/Foo/", picking "/data/" gives "/data/Foo/", while accepting
    // "/games/Foo/" leaves it unchanged instead of nesting a second Foo.
    if (!Zyl_StrEqual(chosen, place->Default) && place->ContentFolder[0] != 0) {
        Zyl_StrAppend(chosen, place->ContentFolder, kPathSize);
        Zyl_NormalizePath(chosen, 1, kPathSize);
    }
    Zyl_StrCopy(place->Folder, chosen, kPathSize);
    return 1;
}

// Bytes of the content's files already under folder (also with the partial
// extension).
static int64_t TorrentHelper_InternalCheckExistingFiles(ContentStruct *content, const char *folder,
                                                        const char *extension) {
    // Adds up sizes on disk only; the bytes are not compared with the content. A list entry whose
    // relative path is refused, or does not fit when joined, contributes nothing.
    FileListStruct *list = nullptr;
    Content_GetFileList(content, &list);
    int64_t sum = 0;
    FileListMemberStruct *member = nullptr;
    for (int ok = FileList_FirstMember(list, &member); ok && member != nullptr;
         ok = FileList_NextMember(member, &member)) {
        char relative[FILELIST_TEXT_SIZE];
        char path[kPathSize];
        if (!FileList_GetMemberPath(member, relative) || !PathSafety_IsSafeRelativePath(relative) ||
            !PathSafety_Join(path, folder, relative))
            continue;
        int64_t size = TorrentHelper_InternalFileSize(path);
        // The name with the partial extension is tried only when the plain file is missing, so one
        // member is never counted twice.
        if (size < 0 && extension[0] != 0 && Zyl_StrAppend(path, extension, kPathSize))
            size = TorrentHelper_InternalFileSize(path);
        if (size > 0)
            sum += size;
    }
    return sum;
}

// Bytes already present at the place (one file: F+N, else F+N+extension).
static int64_t TorrentHelper_InternalExisting(ContentStruct *content, TorrentHelperPlace *place,
                                              const char *extension) {
    // A folder download is summed over its file list. For a single file the plain name is tried
    // first and the partial one second, and the first that exists decides, even with a size of 0.
    if (!place->Single)
        return TorrentHelper_InternalCheckExistingFiles(content, place->Folder, extension);
    char path[kPathSize];
    if (!PathSafety_Join(path, place->Folder, place->Name))
        return 0;
    int64_t size = TorrentHelper_InternalFileSize(path);
    if (size >= 0) {
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_DETAIL, "Existing file [%s] [%I64d]", path, size);
        return size;
    }
    if (extension[0] != 0 && Zyl_StrAppend(path, extension, kPathSize)) {
        size = TorrentHelper_InternalFileSize(path);
        if (size >= 0) {
            Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_DETAIL, "Existing file [%s] [%I64d]", path,
                      size);
            return size;
        }
    }
    Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_DETAIL, "File doesn't exist [%s][%I64d]", path,
              (int64_t)0);
    return 0;
}

// Settles F (and N for one file). 1 when settled; 0 when the user cancelled
// (*error TORRENTHELPER_ERROR_USERABORT) or the drive has no room for the
// download and no other place was chosen (TORRENTHELPER_ERROR_NOTENOUGHSPACE,
// logged with the folder and the bytes needed and free).
static int TorrentHelper_InternalChoosePlace(const TorrentHelperJob *job, ContentStruct *content,
                                             TorrentHelperPlace *place, int64_t *freeBytes,
                                             int *error) {
    *error = TORRENTHELPER_ERROR_USERABORT;
    const char *extension = job->UsePartialExtension ? job->PartialExtension : "";
    // The first question comes before any check. The starting folder is made beforehand so that
    // the dialog can open in it; if the user then goes elsewhere,
    // TorrentHelper_InternalSettlePlace removes it again. A place restored from the resume files
    // is not asked for.
    if (job->AskForLocation && !place->Saved) {
        if (place->Single) {
            TorrentHelper_InternalMakeFolder(job, place, place->Folder);
            if (!TorrentHelper_InternalChooseAgain(place))
                return 0;
        } else {
            TorrentHelper_InternalMakeFolder(job, place, place->Default);
            if (!TorrentHelper_InternalChooseAgain(place))
                return 0;
        }
    }
    // Each newly picked place goes through both checks from the start, as existing files and free
    // space depend on the folder.
    for (;;) {
        int64_t existing = TorrentHelper_InternalExisting(content, place, extension);
        // Nothing on disk, or exactly the full size, passes without a question. With a Total of
        // 1000, 400 existing bytes lead to the overwrite question, while 1000 are taken for an
        // already complete download.
        if (existing > 0 && existing != place->Total &&
            TorrentHelper_InternalPrompt(job, "MessageOverwrite", kOverwriteText,
                                         TORRENTHELPER_STYLE_OVERWRITE) ==
                TORRENTHELPER_ANSWER_NO) {
            if (!TorrentHelper_InternalChooseAgain(place))
                return 0;
            continue;
        }
        *freeBytes = TorrentHelper_InternalFreeSpace(place->Folder);
        // Bytes already present need no new room: with 1000 in total and 400 on disk, 600 must be
        // free. If more is present than the total, the difference is negative and the space check
        // is skipped.
        int64_t needed = place->Total - existing;
        if (needed > 0 && *freeBytes < needed) {
            // Only a new place chosen in the dialog goes on; a notice merely
            // acknowledged leaves the drive without room, which is what is said.
            if (TorrentHelper_InternalPrompt(job, "MessageDiskSpace", kDiskSpaceText,
                                             TORRENTHELPER_STYLE_DISKSPACE) != 0) {
                if (TorrentHelper_InternalChooseAgain(place))
                    continue;
                // The user agreed to pick another place but then cancelled the dialog, so the
                // error stays at the user abort set at the top.
                return 0;
            }
            Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL,
                      "Not enough free space for the download in [%s]: %I64d bytes needed, "
                      "%I64d free",
                      place->Folder, needed, *freeBytes);
            *error = TORRENTHELPER_ERROR_NOTENOUGHSPACE;
            return 0;
        }
        return 1;
    }
}

// 1 when another member saves a content of the same name into the same folder.
static int TorrentHelper_InternalSameName(ManagerStruct *manager, ManagerMemberStruct *member,
                                          const char *folder, const char *name) {
    // Both folder and name must match exactly. Folder downloads are stored with an empty name, so
    // two of them clash when they share a folder, but one of them does not clash with a single
    // file saved there.
    int same = 0;
    ManagerMemberStruct *other = nullptr;
    Manager_GetFirstMember(manager, &other);
    while (other != nullptr && !same) {
        if (other != member) {
            BaseStruct *base = nullptr;
            ContentStruct *content = nullptr;
            ManagerMember_GetBase(other, &base);
            Base_GetContent(base, &content);
            char otherPath[CONTENT_TEXT_SIZE], otherName[CONTENT_TEXT_SIZE];
            Content_GetPath(content, otherPath);
            Content_GetName(content, otherName);
            same = Zyl_StrEqual(otherPath, folder) && Zyl_StrEqual(otherName, name);
        }
        if (same) {
            // Leaving the walk early means that other is not handed on to Manager_GetNextMember,
            // so its reference has to be released here.
            Manager_ReleaseMember(manager, &other);
            break;
        }
        ManagerMemberStruct *next = nullptr;
        Manager_GetNextMember(manager, other, &next);
        other = next;
    }
    return same;
}

// 1 when another member downloads the content of this info hash.
static int TorrentHelper_InternalDuplicate(ManagerStruct *manager, ManagerMemberStruct *member,
                                           const uint8_t hash[20]) {
    // The member being started is already in the manager's list and has to be left out, or it
    // would match its own hash.
    int duplicate = 0;
    ManagerMemberStruct *other = nullptr;
    Manager_GetFirstMember(manager, &other);
    while (other != nullptr) {
        if (other != member) {
            BaseStruct *base = nullptr;
            ContentStruct *content = nullptr;
            ManagerMember_GetBase(other, &base);
            Base_GetContent(base, &content);
            uint8_t otherHash[20];
            Content_GetInfoHash(content, otherHash);
            duplicate = memcmp(otherHash, hash, 20) == 0;
        }
        if (duplicate) {
            // As in the walk above, the reference to the matching member is released because the
            // loop ends before the next step.
            Manager_ReleaseMember(manager, &other);
            break;
        }
        ManagerMemberStruct *next = nullptr;
        Manager_GetNextMember(manager, other, &next);
        other = next;
    }
    return duplicate;
}

// Loads the content from the command's source. 1 on success.
static int TorrentHelper_InternalLoad(const char *line, const TorrentHelperCommand *command,
                                      ContentStruct *content) {
    // A direct download is set up from the command line again, because it may carry a second
    // option, URLUniqueID, that TorrentHelper_ParseCommandLine passes over. Without that option
    // the URL itself serves as the identifier.
    if (command->SourceType == CONTENT_SOURCE_DOWNLOAD_URL) {
        char url[kUrlSize], id[kUrlSize];
        Zyl_ArgGetOption(line, "DownloadURL", url, kUrlSize);
        if (!Zyl_ArgGetOption(line, "URLUniqueID", id, kUrlSize) || id[0] == 0)
            Zyl_StrCopy(id, url, kUrlSize);
        return url[0] != 0 && Content_SetupFromURL(url, id, content);
    }
    Content_SetSource(content, command->Source, command->SourceType);
    return Content_Open(content);
}

// Removes a folder made for the choice with what is in it.
static void TorrentHelper_InternalRemoveCreated(const char *created) {
    if (created[0] == 0)
        return;
    char parent[kPathSize];
    Zyl_StrCopy(parent, created, kPathSize);
    Zyl_NormalizePath(parent, 0, kPathSize);
    int slash = 0;
    // Splits the path into its parent: "/games/Foo/" becomes "/games/Foo", the last slash is at
    // index 6, and the parent is "/games/". A folder directly below the root, or a name without a
    // slash, is left in place.
    if (!Zyl_StrFindLastChar(parent, '/', &slash) || slash == 0)
        return;
    parent[slash + 1] = 0;
    Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Removing temp [%s]", created);
    DeleteHelper_DeleteDirectory(parent, created);
}

// The save place of the loaded content: the files' folder into place->Folder.
// 1 when settled; 0 with the last error set.
static int TorrentHelper_InternalSettlePlace(const TorrentHelperCommand *command,
                                             TorrentHelperJob *job, ManagerStruct *manager,
                                             ManagerMemberStruct *member, ContentStruct *content,
                                             TorrentHelperPlace *place) {
    // Works out a default place from the command line, the job and the content, lets
    // TorrentHelper_InternalChoosePlace check or change it, and stores it in the content once no
    // other member uses it. The content must be loaded, as its file count, size and own folder are
    // read first.
    int files = 0;
    Content_GetFileCount(content, &files);
    Content_GetFileListSize(content, &place->Total);
    // A content with a folder of its own (a metafile listing its files, even
    // one) is saved as a folder.
    char own[CONTENT_TEXT_SIZE];
    Content_GetPath(content, own);
    place->Single = files <= 1 && own[0] == 0;
    char output[kPathSize];
    // A Path option on the command line takes precedence over the job's folder.
    Zyl_StrCopy(output, command->Path[0] != 0 ? command->Path : job->OutputPath, kPathSize);
    Zyl_NormalizePath(output, 1, kPathSize);
    if (place->Single) {
        char name[kPathSize];
        if (command->FileName[0] != 0)
            Zyl_StrCopy(name, command->FileName, kPathSize);
        else
            Content_GetName(content, name);
        // A save name is one name, never a path.
        Zyl_GetFileName(name, place->Name, kPathSize, 0);
        Zyl_StrCopy(place->Folder, output, kPathSize);
    } else {
        Zyl_NormalizePath(own, 0, CONTENT_TEXT_SIZE);
        Zyl_GetFileName(own, place->ContentFolder, kPathSize, 0);
        // A saved output path is already the complete folder. Adding the content's folder again
        // would turn "/games/Foo/" into "/games/Foo/Foo/". The cleared name also stops
        // TorrentHelper_InternalChooseAgain from appending it.
        if (!job->AddContentFolder || place->Saved)
            place->ContentFolder[0] = 0;
        Zyl_FormatString(place->Default, kPathSize, "%s%s", output, place->ContentFolder);
        Zyl_NormalizePath(place->Default, 1, kPathSize);
        Zyl_StrCopy(place->Folder, place->Default, kPathSize);
        // When the user is going to be asked, TorrentHelper_InternalChoosePlace makes this folder
        // just before its dialog, so it is made here only for the silent cases.
        if (!job->AskForLocation || place->Saved)
            TorrentHelper_InternalMakeFolder(job, place, place->Default);
    }
    for (;;) {
        int64_t freeBytes = 0;
        int error = 0;
        if (!TorrentHelper_InternalChoosePlace(job, content, place, &freeBytes, &error)) {
            g_error = error;
            return 0;
        }
        if (place->Single) {
            char path[kPathSize];
            PathSafety_Join(path, place->Folder, place->Name);
            Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Save file [%s]", path);
            int extension = Zyl_StrLen(job->PartialExtension);
            int length = Zyl_StrLen(place->Name);
            // Storage was given the same extension, so the name must be the final one:
            // "setup.exe.partial" has 17 characters, the extension 8, and the name is cut at 9 to
            // "setup.exe". A name that is nothing but the extension is kept, as cutting it would
            // leave it empty.
            if (job->UsePartialExtension && extension > 0 && length > extension &&
                Zyl_StrEqualNoCase(place->Name + length - extension, job->PartialExtension)) {
                place->Name[length - extension] = 0;
                Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL,
                          "Partial extension removed from save file [%s] [%s]", place->Name,
                          job->PartialExtension);
            }
        }
        // The folder made for the dialog is dropped when the settled place lies outside it.
        // Clearing Created afterwards keeps the cleanup in TorrentHelper_StartJob from deleting it
        // a second time.
        if (place->Created[0] != 0 && !PathSafety_IsWithin(place->Folder, place->Created)) {
            TorrentHelper_InternalRemoveCreated(place->Created);
            place->Created[0] = 0;
        }
        // The content's own folder is made when the download writes its files.
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Save path [%s]", place->Folder);
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Save space [%I64dk] [%I64dk]",
                  place->Total / 1024, freeBytes / 1024);
        if (!TorrentHelper_InternalSameName(manager, member, place->Folder,
                                            place->Single ? place->Name : "")) {
            // Written only after every check has passed. Before this point the content's path is
            // the folder name it was loaded with, which the code above relies on.
            Content_SetPath(content, place->Folder);
            Content_SetName(content, place->Single ? place->Name : "");
            return 1;
        }
        // A nonzero answer followed by a picked place goes round the loop again, so the new place
        // gets the existing-file, space and name checks too. Anything else ends as a user abort.
        if (TorrentHelper_InternalPrompt(job, "MessageSameName", kSameNameText,
                                         TORRENTHELPER_STYLE_DISKSPACE) == 0 ||
            !TorrentHelper_InternalChooseAgain(place)) {
            g_error = TORRENTHELPER_ERROR_USERABORT;
            return 0;
        }
    }
}

// Adds the member first, configures it, loads the content, refuses a duplicate and settles the
// save place. Every failure after the member was added runs through the one cleanup at the end.
// The job record is changed on the way: its prompt is replaced, and OutputPath too when a saved
// place is found. The member handed out has not been set active here.
int TorrentHelper_StartJob(const char *line, ManagerStruct *manager, TorrentHelperJob *job,
                           ManagerMemberStruct **out) {
    ZYL_CHECK_PTR(line);
    ZYL_CHECK_PTR(manager);
    ZYL_CHECK_PTR(job);
    ZYL_CHECK_PTR(out);
    *out = nullptr;
    g_error = 0;
    job->Prompt = g_prompt;
    job->PromptValue = g_promptValue;
    ManagerMemberStruct *member = nullptr;
    // A failure here, like a missing source below, returns 0 while the last error stays 0, so
    // callers cannot rely on the error code alone.
    if (!Manager_AddMember(manager, &member))
        return 0;
    BaseStruct *base = nullptr;
    ContentStruct *content = nullptr;
    ManagerMember_GetBase(member, &base);
    Base_GetContent(base, &content);
    TorrentHelper_InternalApplyJob(job, manager, base);
    TorrentHelperCommand command;
    TorrentHelper_ParseCommandLine(line, manager, base, &command);
    EventStruct *event = nullptr;
    TorrentHelperPlace place;
    // The cleanup reads place.Created on every failure, including those before a place is looked
    // at, so it must start out empty.
    memset(&place, 0, sizeof place);
    int ok = 0;
    if (command.SourceType == 0) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "No source specified");
    } else {
        // The DHT is the manager's, so this job's switch takes effect for the other members as
        // well.
        DHTStruct *dht = nullptr;
        if (Manager_GetDHT(manager, &dht) && dht != nullptr)
            DHT_SetActive(dht, job->DHTOn);
        // The event belongs to the job: the member only carries the pointer, and either the
        // cleanup below or TorrentHelper_StopJob takes it back and closes it.
        Event_Create(&event);
        Event_Set(event, 1);
        ManagerMember_SetEvent(member, event);
        int exponent = job->SliceSizeExponent;
        // Limits the shift to what a signed 32-bit int can hold; 1 << 31 would overflow. An
        // exponent out of range leaves the content's slice size as it is.
        if (exponent >= 0 && exponent < 31)
            Content_SetSliceSize(content, 1 << exponent);
        uint8_t hash[20];
        // The order matters, since the info hash is known only once the content is loaded. The
        // comma expression in the next condition fetches it just before the comparison with the
        // other members.
        if (!TorrentHelper_InternalLoad(line, &command, content)) {
            g_error = TORRENTHELPER_ERROR_INVALIDMETAFILE;
        } else if (Content_GetInfoHash(content, hash),
                   TorrentHelper_InternalDuplicate(manager, member, hash)) {
            g_error = TORRENTHELPER_ERROR_ALREADYDOWNLOADING;
        } else {
            // A download resumed with the user's earlier choice keeps it.
            KickStartStruct *kick = nullptr;
            char saved[TORRENTHELPER_PATH_SIZE];
            if (job->AskForLocation == 1 && Manager_GetKickStart(manager, &kick) &&
                kick != nullptr && KickStart_LoadOutputPath(saved, kick, base) && saved[0] != 0) {
                Zyl_StrCopy(job->OutputPath, saved, kPathSize);
                // Marks the place as chosen earlier: no first dialog, and no content folder added
                // to the path.
                place.Saved = 1;
            }
            ok = TorrentHelper_InternalSettlePlace(&command, job, manager, member, content, &place);
        }
    }
    if (ok) {
        *out = member;
        // The member and its event now pass to the caller, who gives both back through
        // TorrentHelper_StopJob.
        return 1;
    }
    // Undoes the start: the folder made for the choice goes first, then the event is detached so
    // that the member does not keep a pointer to a closed one, and the member is closed before its
    // reference is released.
    TorrentHelper_InternalRemoveCreated(place.Created);
    ManagerMember_SetEvent(member, nullptr);
    Manager_CloseMember(manager, member);
    Manager_ReleaseMember(manager, &member);
    Event_Close(&event);
    return 0;
}

// ---------------------------------------------------------------------------
// Job stop
// ---------------------------------------------------------------------------

// Deletes the metafile file the content was loaded from: the source path of a
// metafile file, or the reply's file name (one name) in the save folder.
static void TorrentHelper_InternalDeleteMetafile(ContentStruct *content) {
    // A content set up from a direct download URL matches neither branch below, so path stays
    // empty and nothing is deleted.
    int type = 0;
    char source[CONTENT_SOURCE_SIZE];
    if (!Content_GetSource(content, &type, source))
        return;
    char path[kPathSize] = "";
    if (type == CONTENT_SOURCE_METAFILE) {
        Zyl_StrCopy(path, source, kPathSize);
    } else if (type == CONTENT_SOURCE_URL) {
        char name[kPathSize], cut[kPathSize], folder[CONTENT_TEXT_SIZE];
        Content_GetSourceFileName(content, name, kPathSize);
        Zyl_GetFileName(name, cut, kPathSize, 0);
        Content_GetPath(content, folder);
        // The name comes from the source's reply, so it is reduced to one component and checked
        // before it is joined to the save folder. This keeps the deletion inside that folder.
        if (cut[0] == 0 || !PathSafety_IsSafeRelativePath(cut) ||
            !PathSafety_Join(path, folder, cut))
            return;
    }
    // The size is -1 for a missing file and for a folder, so neither is passed to File_Erase.
    if (path[0] == 0 || TorrentHelper_InternalFileSize(path) < 0)
        return;
    FileStruct *file = nullptr;
    File_New(&file);
    File_Erase(file, path);
    File_Delete(&file);
}

// Stops the transfer, judges by the pieces held what to delete, and only then closes the member,
// because the content examined here is reached through it. A null *member counts as already
// stopped.
int TorrentHelper_StopJob(TorrentHelperJob *job, ManagerStruct *manager,
                          ManagerMemberStruct **member) {
    ZYL_CHECK_PTR(job);
    ZYL_CHECK_PTR(manager);
    ZYL_CHECK_PTR(member);
    if (*member == nullptr)
        return 1;
    Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Transfer stop");
    BaseStruct *base = nullptr;
    ContentStruct *content = nullptr;
    ManagerMember_GetBase(*member, &base);
    Base_GetContent(base, &content);
    // The transfer is switched off before the event is closed and the pieces are counted.
    Base_SetActive(base, 0);
    void *event = nullptr;
    ManagerMember_GetEvent(*member, &event);
    ManagerMember_SetEvent(*member, nullptr);
    EventStruct *owned = static_cast<EventStruct *>(event);
    Event_Close(&owned);
    BitfieldStruct *heldField = nullptr;
    int held = 0, total = 0;
    Content_GetBitfield(content, &heldField);
    if (heldField != nullptr)
        Bitfield_GetSetCount(heldField, &held);
    Content_GetPieceCount(content, &total);
    // Rounds down, so 199 of 200 pieces give 99 and only a complete content gives 100. The 64-bit
    // product avoids an overflow that a 32-bit int would reach above 21474836 held pieces. Without
    // any pieces the result is 0.
    int percent = total > 0 ? (int)((int64_t)held * 100 / total) : 0;
    Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Autodelete test (%d/%d:%d)[%d < %d]", held,
              total, job->AutodeleteWhenEmpty, percent, job->AutodeleteThreshold);
    // With a threshold of 100, 99 percent leads to erasing and a complete content is kept. The
    // second test covers a job without a threshold that should still leave nothing behind when no
    // piece has arrived.
    if (percent < job->AutodeleteThreshold || (held == 0 && job->AutodeleteWhenEmpty == 1)) {
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Autodelete activated");
        Content_Erase(content);
    }
    // The total must be above 0, or a content whose pieces are unknown would count as complete
    // with 0 of 0.
    if (total > 0 && held == total && job->DeleteMetafileOnSuccess == 1) {
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Autodelete torrect on success");
        TorrentHelper_InternalDeleteMetafile(content);
    }
    Manager_CloseMember(manager, *member);
    Manager_ReleaseMember(manager, member);
    return 1;
}
