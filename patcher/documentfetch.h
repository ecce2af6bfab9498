// Fetches one small document (a ".package" document or a package list) over
// HTTP for the Patcher's thread: one GET with a 10 s I/O time-out, asked
// once more with empty Basic credentials after a 401, held to 16 MiB; one
// attempt each, as the callers retry on their own schedule.
#pragma once

#include <cstdint>

// Bytes a fetched document may have; a longer one fails the fetch.
constexpr int64_t PATCHER_DOCUMENT_LIMIT = 16LL * 1024 * 1024;
// Seconds a fetch runs before it is named as slow (and again after each such span).
constexpr double PATCHER_FETCH_SLOW_SECONDS = 5.0;
// Milliseconds a fetch waits for more of a reply before it looks at the stop again.
constexpr int PATCHER_FETCH_WAIT_MS = 50;

struct Patcher;

// GETs url and hands back the content as a NUL-terminated copy in *content
// (ZYL_ALLOC'd, *size + 1 bytes; free with PatcherFetch_Free). Returns 1; 0 with
// *content null and "Error retrieving [%s] ErrorCode %d" logged at level 0 when
// the request failed, the reply was not 2xx or the document exceeds the limit
// (a redirect refused because it led from a server outside into the local
// network adds ": refused its redirect into the local network, to [%s] at
// %d.%d.%d.%d", its target and the target's address). A patcher being destroyed (null: none) ends
// the request at once, whatever phase it is in. A fetch that runs longer than
// PATCHER_FETCH_SLOW_SECONDS is named in a warning ("Slow transfer of [%s]: %I64d bytes in %d s")
// once per such span, so that whoever waits on it can tell what it waits for.
int PatcherFetch_Get(const char *url, char **content, int64_t *size, Patcher *patcher);
// Frees what PatcherFetch_Get handed out and clears *content; accepts null.
int PatcherFetch_Free(char **content, int64_t size);
