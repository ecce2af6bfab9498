// The patch engine's line log file: every log and error line the engine reports
// to the front end is appended here too, one open-append-close per line, so the
// file stays complete when the process ends abruptly. The file is bounded: a
// flood of lines stops at BUFFER_LOG_SIZE_MAX with one line that says so.
#pragma once

#include <cstdarg>
#include <cstdint>

struct BufferLogStruct;

enum {
    BUFFER_LOG_LINE_SIZE = 1024,
    BUFFER_LOG_SIZE_MAX = 8 << 20, // bytes of the file; past them lines are left out
};

// Creates the log for path (at most 319 characters) into *log: deletes a file of
// that name, then tries once to open it for writing; a failure is reported
// ("Unable to open buffer log file [%s]", Alert notice) and the log is created
// all the same (its lines are then dropped silently). Returns 1.
int BufferLog_Create(BufferLogStruct **log, const char *path);
// Frees the log and clears *log. Accepts a null *log. Returns 1.
int BufferLog_Destroy(BufferLogStruct **log);
// Appends text as it is (no line end added) under the log's mutex. 1 when
// written; 0 when the file cannot be opened or written, or when the text would
// carry the file past its bound: then, once, the line "BufferLog_Write() [path]
// bound of N bytes reached: the lines after this one are left out" is written
// and every later text is left out. Safe from any thread.
int BufferLog_Write(BufferLogStruct *log, const char *text);
// Sets the file's bound in bytes (BUFFER_LOG_SIZE_MAX at creation; tests set
// less). Returns 1.
int BufferLog_SetLimit(BufferLogStruct *log, int64_t bytes);
// Formats (at most 1,023 characters), adds "\n" and writes. Same result.
int BufferLog_Printf(BufferLogStruct *log, const char *format, ...);
