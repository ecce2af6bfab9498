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

// The deepest element nesting of text (size bytes), comments, CDATA sections,
// processing instructions, declarations and quoted attribute values skipped;
// stops counting past limit (then answers limit + 1). -1 when a construct is
// left open at the end or an end tag closes more than was opened.
int Frontend_XmlDepth(const char *text, size_t size, int limit);

// Reads the file at path (at most XMLLOAD_SIZE_MAX bytes) and parses it into
// document when its nesting stays within XMLLOAD_DEPTH_MAX. 1 when parsed; 0
// (logged once with what, the path and the reason) when the file cannot be
// read, is too large, is nested too deep or is not XML.
int Frontend_LoadXml(TiXmlDocument *document, const char *path, const char *what);
