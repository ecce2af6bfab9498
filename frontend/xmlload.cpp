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
#include <string_view>
#include <tinyxml.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace {

enum { XMLLOAD_PADDING = 8 }; // NUL bytes after the text handed to TinyXML

// TinyXML's reading of UTF-8 text, step by step and without its recursion:
// each function stops where the parser's function of the same part stops, so
// the nesting counted is the nesting the parser will descend. Where the parser
// gives up, the scan does too (TinyXML goes no deeper from there).
class NestingScan {
  public:
    NestingScan(const char *text, size_t size, int limit)
        : text_(reinterpret_cast<const unsigned char *>(text)), size_(size), limit_(limit) {}

    // The deepest nesting, limit + 1 past the limit, -1 where the parser fails.
    int Run() {
        size_t p = SkipSpace(0);
        int deepest = 0;
        while (At(p) != 0) {
            // Top-level text ends the parser's document without an error.
            if (open_.empty() && At(p) != '<')
                return deepest;
            if (!(open_.empty() ? Node(&p) : Content(&p)))
                return -1;
            if ((int)open_.size() > deepest && (deepest = (int)open_.size()) > limit_)
                return limit_ + 1;
            p = SkipSpace(p);
        }
        return open_.empty() ? deepest : -1;
    }

  private:
    enum Kind { KIND_DECLARATION, KIND_COMMENT, KIND_CDATA, KIND_UNKNOWN, KIND_ELEMENT };

    unsigned char At(size_t i) const { return i < size_ ? text_[i] : 0; }
    static bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
    // Bytes from 127 up count as letters, as the parser takes them.
    static bool IsAlpha(unsigned char c) {
        return c >= 127 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    static bool IsAlnum(unsigned char c) { return IsAlpha(c) || (c >= '0' && c <= '9'); }
    static bool IsHex(unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    static unsigned char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

    bool Starts(size_t p, const char *literal, bool anyCase) const {
        for (size_t i = 0; literal[i] != 0; i++) {
            unsigned char c = At(p + i);
            unsigned char want = (unsigned char)literal[i];
            if (c == 0 || (anyCase ? Lower(c) != Lower(want) : c != want))
                return false;
        }
        return true;
    }

    // White space and the three byte sequences the parser skips with it.
    size_t SkipSpace(size_t p) const {
        while (At(p) != 0) {
            if (At(p) == 0xef && ((At(p + 1) == 0xbb && At(p + 2) == 0xbf) ||
                                  (At(p + 1) == 0xbf && (At(p + 2) == 0xbe || At(p + 2) == 0xbf))))
                p += 3;
            else if (IsSpace(At(p)))
                p++;
            else
                break;
        }
        return p;
    }

    // One character of text: a UTF-8 sequence as long as its lead byte says
    // (whatever the bytes after it are), or an entity. false where the parser
    // rejects a numeric entity.
    bool Char(size_t *p) const {
        unsigned char lead = At(*p);
        size_t length = lead >= 0xf5   ? 1
                        : lead >= 0xf0 ? 4
                        : lead >= 0xe0 ? 3
                        : lead >= 0xc2 ? 2
                                       : 1;
        if (length > 1 || lead != '&') {
            *p += length;
            return true;
        }
        return Entity(p);
    }

    // A numeric entity runs to the first ';' and only its digits after the last
    // 'x' (or '#') are checked; a named one is one of the five.
    bool Entity(size_t *p) const {
        size_t at = *p;
        if (At(at + 1) == '#' && At(at + 2) != 0) {
            int hex = At(at + 2) == 'x';
            size_t end = at + 2 + hex;
            if (At(end) == 0)
                return false;
            while (At(end) != 0 && At(end) != ';')
                end++;
            if (At(end) != ';')
                return false;
            const unsigned char mark = hex ? 'x' : '#';
            for (size_t q = end - 1; At(q) != mark; q--)
                if (hex ? !IsHex(At(q)) : !(At(q) >= '0' && At(q) <= '9'))
                    return false;
            *p = end + 1;
            return true;
        }
        static const char *const named[] = {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"};
        for (const char *entity : named)
            if (Starts(at, entity, false)) {
                *p = at + std::strlen(entity);
                return true;
            }
        *p = at + 1;
        return true;
    }

    Kind Identify(size_t p) const {
        if (Starts(p, "<?xml", true))
            return KIND_DECLARATION;
        if (Starts(p, "<!--", false))
            return KIND_COMMENT;
        if (Starts(p, "<![CDATA[", false))
            return KIND_CDATA;
        if (Starts(p, "<!", false))
            return KIND_UNKNOWN;
        return IsAlpha(At(p + 1)) || At(p + 1) == '_' ? KIND_ELEMENT : KIND_UNKNOWN;
    }

    // A name: a letter or '_', then letters, digits and "_-.:". false when
    // none starts at *p.
    bool Name(size_t *p, std::string_view *name) const {
        size_t start = *p;
        if (!(IsAlpha(At(start)) || At(start) == '_'))
            return false;
        size_t end = start;
        while (IsAlnum(At(end)) || At(end) == '_' || At(end) == '-' || At(end) == '.' ||
               At(end) == ':')
            end++;
        *name = std::string_view(reinterpret_cast<const char *>(text_) + start, end - start);
        *p = end;
        return true;
    }

    // name=value, the value quoted (entities and UTF-8 sequences read as in
    // text) or bare up to white space, '/' or '>'.
    bool Attribute(size_t *p, std::string_view *name) const {
        size_t at = SkipSpace(*p);
        if (At(at) == 0 || !Name(&at, name) || At(at) == 0)
            return false;
        at = SkipSpace(at);
        if (At(at) != '=')
            return false;
        at = SkipSpace(at + 1);
        unsigned char quote = At(at);
        if (quote == 0)
            return false;
        if (quote == '\'' || quote == '"') {
            for (at++; At(at) != 0 && At(at) != quote;)
                if (!Char(&at))
                    return false;
            if (At(at) == 0)
                return false;
            *p = at + 1;
            return true;
        }
        for (; At(at) != 0 && !IsSpace(At(at)) && At(at) != '/' && At(at) != '>'; at++)
            if (At(at) == '\'' || At(at) == '"')
                return false;
        *p = at;
        return true;
    }

    // "<?xml" up to the first '>' outside its version, encoding and
    // standalone values.
    bool Declaration(size_t *p) const {
        size_t at = *p + 5;
        while (At(at) != 0) {
            if (At(at) == '>') {
                *p = at + 1;
                return true;
            }
            at = SkipSpace(at);
            std::string_view name;
            if (Starts(at, "version", true) || Starts(at, "encoding", true) ||
                Starts(at, "standalone", true)) {
                if (!Attribute(&at, &name))
                    return false;
            } else {
                while (At(at) != 0 && At(at) != '>' && !IsSpace(At(at)))
                    at++;
            }
        }
        return false;
    }

    // The position after the first end at or after from; that of the first
    // NUL byte (or the end of the text) when none comes before it.
    size_t Past(size_t from, const char *end) const {
        while (At(from) != 0 && !Starts(from, end, false))
            from++;
        return At(from) != 0 ? from + std::strlen(end) : from;
    }

    // A start tag: *open tells whether content follows (not "/>"). The same
    // attribute twice ends the parser's reading there.
    bool StartTag(size_t *p, bool *open) {
        size_t at = SkipSpace(*p + 1);
        std::string_view name;
        if (!Name(&at, &name) || At(at) == 0)
            return false;
        names_.clear();
        for (;;) {
            at = SkipSpace(at);
            if (At(at) == '/') {
                if (At(at + 1) != '>')
                    return false;
                *p = at + 2;
                *open = false;
                return true;
            }
            if (At(at) == '>') {
                *p = at + 1;
                *open = true;
                open_.push_back(name);
                return true;
            }
            std::string_view attribute;
            if (!Attribute(&at, &attribute) || At(at) == 0 || !names_.insert(attribute).second)
                return false;
        }
    }

    // One node at '<' outside text: an element's start tag, or markup that
    // holds no elements ("<!" and any '<' not starting a name end at the first
    // '>'). An end tag where no element is open is refused.
    bool Node(size_t *p) {
        bool open = false;
        switch (Identify(*p)) {
        case KIND_ELEMENT:
            return StartTag(p, &open);
        case KIND_DECLARATION:
            return Declaration(p);
        case KIND_COMMENT:
            *p = Past(*p + 4, "-->");
            return true;
        case KIND_CDATA:
            *p = Past(*p + 9, "]]>");
            return true;
        case KIND_UNKNOWN:
            if (open_.empty() && At(*p + 1) == '/')
                return false;
            for (*p += 1; At(*p) != 0 && At(*p) != '>';)
                *p += 1;
            if (At(*p) == '>')
                *p += 1;
            return true;
        }
        return false;
    }

    // One step inside the innermost open element: text up to the next '<', the
    // element's end tag, or a node.
    bool Content(size_t *p) {
        if (At(*p) != '<') {
            while (At(*p) != 0 && At(*p) != '<')
                if (IsSpace(At(*p)))
                    *p += 1;
                else if (!Char(p))
                    return false;
            return true;
        }
        if (At(*p + 1) != '/')
            return Node(p);
        std::string_view name = open_.back();
        if (!Starts(*p + 2, std::string(name).append(">").c_str(), false))
            return false;
        *p += 3 + name.size();
        open_.pop_back();
        return true;
    }

    const unsigned char *text_;
    size_t size_;
    int limit_;
    std::vector<std::string_view> open_;         // names of the open elements, outermost first
    std::unordered_set<std::string_view> names_; // attribute names of the tag being read
};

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
    NestingScan scan(text, size, limit);
    return scan.Run();
}

int Frontend_LoadXml(TiXmlDocument *document, const char *path, const char *what) {
    std::string bytes;
    std::string why;
    if (ReadBounded(path, XMLLOAD_SIZE_MAX, &bytes, &why) == 1) {
        int depth = Frontend_XmlDepth(bytes.data(), bytes.size(), XMLLOAD_DEPTH_MAX);
        // TinyXML steps over what follows a UTF-8 lead byte, NUL or not (up to
        // three bytes): the NUL bytes after the text keep it inside the buffer.
        bytes.append(XMLLOAD_PADDING, '\0');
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
