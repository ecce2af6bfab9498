// Bounded reading of the front end's XML files: the size checked while
// reading, the nesting measured by a flat scan, then TinyXML on the bytes.
#include "frontend/xmlload.h"

#include "core/oshelper.h"
#include "frontend/frontendlog.h"
#include "platform/fileio.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <tinyxml.h>
#include <unistd.h>

namespace {

// The position just after the first occurrence of end at or after from, or
// size when there is none.
size_t SkipPast(const char *text, size_t size, size_t from, const char *end) {
    size_t length = std::strlen(end);
    for (size_t i = from; i + length <= size; i++)
        if (std::memcmp(text + i, end, length) == 0)
            return i + length;
    return size + 1;
}

// The position after the '>' ending the tag opened at from, quoted values
// skipped; *empty tells whether it was an empty-element tag ("/>").
size_t SkipTag(const char *text, size_t size, size_t from, int *empty) {
    char quote = 0;
    for (size_t i = from; i < size; i++) {
        char c = text[i];
        if (quote != 0) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            *empty = i > from && text[i - 1] == '/';
            return i + 1;
        }
    }
    return size + 1;
}

// Reads the whole file when it holds at most limit bytes. 1 with *bytes set;
// 0 with *why set.
int ReadBounded(const char *path, size_t limit, std::string *bytes, std::string *why) {
    // Regular files only: a FIFO would hold the launcher in open() for ever.
    int error = 0;
    int fd = FileIo_OpenRegular(path, &error);
    if (fd < 0) {
        char reason[256];
        Zyl_GetErrorTextFor(error, reason, sizeof(reason));
        *why = error == EINVAL ? "not a regular file" : reason;
        return 0;
    }
    bytes->clear();
    char chunk[65536];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            char reason[256];
            Zyl_GetErrorTextFor(errno, reason, sizeof(reason));
            *why = reason;
            close(fd);
            return 0;
        }
        if (got == 0)
            break;
        if (bytes->size() + (size_t)got > limit) {
            *why = "larger than " + std::to_string(limit) + " bytes";
            close(fd);
            bytes->clear();
            return 0;
        }
        bytes->append(chunk, (size_t)got);
    }
    close(fd);
    return 1;
}

} // namespace

int Frontend_XmlDepth(const char *text, size_t size, int limit) {
    int depth = 0;
    int deepest = 0;
    size_t i = 0;
    while (i < size) {
        if (text[i] != '<') {
            i++;
            continue;
        }
        if (size - i >= 4 && std::memcmp(text + i, "<!--", 4) == 0) {
            i = SkipPast(text, size, i + 4, "-->");
        } else if (size - i >= 9 && std::memcmp(text + i, "<![CDATA[", 9) == 0) {
            i = SkipPast(text, size, i + 9, "]]>");
        } else if (size - i >= 2 && text[i + 1] == '?') {
            i = SkipPast(text, size, i + 2, "?>");
        } else if (size - i >= 2 && text[i + 1] == '!') {
            int empty = 0;
            i = SkipTag(text, size, i + 2, &empty);
        } else if (size - i >= 2 && text[i + 1] == '/') {
            int empty = 0;
            i = SkipTag(text, size, i + 2, &empty);
            if (--depth < 0)
                return -1;
        } else {
            int empty = 0;
            i = SkipTag(text, size, i + 1, &empty);
            if (!empty && ++depth > deepest) {
                deepest = depth;
                if (deepest > limit)
                    return limit + 1;
            }
        }
    }
    return i > size ? -1 : deepest;
}

int Frontend_LoadXml(TiXmlDocument *document, const char *path, const char *what) {
    std::string bytes;
    std::string why;
    if (ReadBounded(path, XMLLOAD_SIZE_MAX, &bytes, &why) == 1) {
        int depth = Frontend_XmlDepth(bytes.data(), bytes.size(), XMLLOAD_DEPTH_MAX);
        if (depth > XMLLOAD_DEPTH_MAX)
            why = "elements nested deeper than " + std::to_string(XMLLOAD_DEPTH_MAX);
        else if (depth < 0)
            why = "not well-formed";
        else if (document->Parse(bytes.c_str(), nullptr, TIXML_ENCODING_UTF8), !document->Error())
            return 1;
        else
            why = document->ErrorDesc();
    }
    Frontend_Log(FRONTEND_LOG_WARNING, "%s unable to load [%s] (%s)", what, path, why.c_str());
    return 0;
}
