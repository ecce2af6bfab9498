// File removal for the update task: a recursive folder delete that never
// follows symbolic links nor leaves the folder it is given, and the delete
// manifest ("remove.manifest"), whose lines name installed files to remove.
#pragma once

struct FileStruct;
struct PatcherTaskStatus;
struct StopFlag;

// Handles one manifest line instead of deleting it: (file object, patcher,
// task, status, line); 1 counts the entry as done.
typedef int (*DeleteManifestCallback)(FileStruct *file, void *patcher, void *task,
                                      PatcherTaskStatus *status, const char *line);

// Deletes the folder path and everything below it. path must lie strictly below
// root (both absolute, root not "/"; root itself and anything above it are
// refused, as is a ".." part); a path that is a symbolic link loses only the link, and links
// inside are deleted, never followed. 1 when the folder is gone (a missing one
// counts); 0 (logged) when refused or something could not be deleted.
int DeleteHelper_DeleteDirectory(const char *root, const char *path);
// Removes what the download of a patch store put in folder (strictly below
// root): the store's table and data files (storeName + ".tocstore" and
// storeName + ".<n>.store", each with ".deploy" when deploy is 1),
// "remove.manifest" and, when baseline is 1, the "baseline" folder with what
// is below it; then the folder itself when nothing else is left in it. With an
// empty storeName (a tree of files, which the copy into the installation
// moved) the manifest and the folders below that hold no file go. Anything
// else there (a folder of the installation of the same name, files a release
// installed into it) stays, and the folder with it (one log line). Links are
// removed as links. 1 when the download's files are gone (a missing folder
// counts); 0 (logged) when refused or something could not be removed.
int DeleteHelper_RemoveDownload(const char *root, const char *folder, const char *storeName,
                                int deploy, int baseline);
// Walk callback of the delete: erases folder + name through file (a file, an
// emptied folder or a link). Always returns 1.
int DeleteHelper_EraseFileCallback(FileStruct *file, void *user, int depth, const char *folder,
                                   const char *name);

// Removes CopyPath + line (trailing blanks dropped, '\\' read as '/'). A name
// missing as written is looked up ignoring ASCII case, part by part, and taken
// when exactly one file matches and the release's patch store does not name
// that file or a folder on its way itself (an incremental package's names are
// taken as written only). 1 when deleted or already missing, and when
// the line is refused (a path outside CopyPath or through a symbolic link:
// logged and skipped); 0 with "Unable to delete file [%s]." when it could not
// be deleted.
int DeleteHelper_DeleteManifestEntry(FileStruct *file, PatcherTaskStatus *status, const char *line);
// Processes OutputPath + "remove.manifest": every line except empty and '#'
// ones goes to callback in manifest order, or when callback is null is deleted
// as by DeleteHelper_DeleteManifestEntry, folder by folder: of up to 65,536
// lines read ahead, the files each folder holds as written go first (each
// folder's in manifest order, the folders in the order they first appear),
// then the other lines in manifest order. A missing manifest is nothing to
// delete (one log line); one that cannot be read is tried again; when the last
// entry of the manifest failed the whole manifest is processed again;
// *stop != 0 ends every loop. At most one failure line is logged per call.
// Always returns 1.
int DeleteHelper_ProcessDeleteManifest(DeleteManifestCallback callback, void *patcher, void *task,
                                       PatcherTaskStatus *status, StopFlag *stop);
// Whether the task's delete manifest, processed on the installation as it
// stands now, would remove the file at path: one of its entries leads to that
// file, as DeleteHelper_DeleteManifestEntry finds it (any spelling: the same
// file counts). Sets *removes (0 when the file or the manifest is missing).
// 1 when answered; 0 (logged) when the manifest is there but cannot be read.
int DeleteHelper_ManifestRemoves(PatcherTaskStatus *status, const char *path, int *removes);
// Pause between passes over a missing or failed manifest, in milliseconds
// (default 250; tests use 0). Returns 1.
int DeleteHelper_SetRetryPause(int milliseconds);
