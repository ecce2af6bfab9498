// The front end's XML files (configuration, settings, strings) read within
// bounds before TinyXML sees them: the file's size, so a huge file is refused
// before anything is allocated for it, and the elements' nesting depth, which
// TinyXML's recursive parser would otherwise follow until the stack runs out.
#pragma once

#include <cstddef>

class TiXmlDocument;

enum {
    XMLLOAD_SIZE_MAX = 1 << 20, // largest file read, bytes
    XMLLOAD_DEPTH_MAX = 64,     // deepest element nesting accepted
};

// The deepest element nesting TinyXML's parser will descend into text (size
// bytes) when it reads it as UTF-8: the scan steps through the text as the
// parser does (so "<?" and "<!" end at the first '>', an entity or a UTF-8 lead
// byte may cover the bytes after it, a NUL byte ends what is being read). An
// element counts when its start tag is not "/>". Stops counting past limit
// (then answers limit + 1). -1 where the parser fails (a construct left open at
// the end, a wrong end tag, a bad attribute or numeric entity) and for an end
// tag outside every element, which the parser would keep as markup.
int Frontend_XmlDepth(const char *text, size_t size, int limit);

// Reads the file at path (at most XMLLOAD_SIZE_MAX bytes) and parses it into
// document when its nesting stays within XMLLOAD_DEPTH_MAX. 1 when parsed; 0
// (logged once with what, the path and the reason) when the file cannot be
// read, is too large, is nested too deep or is not XML.
int Frontend_LoadXml(TiXmlDocument *document, const char *path, const char *what);
