// libFuzzer target for the front end's nesting scan (Frontend_XmlDepth): the
// same bytes go to the scan and to TinyXML, whose tree must never be deeper
// than the scan counted; when TinyXML reads them without an error, the scan
// must not count more than one level past the tree (an element with no
// children may have been "<a></a>"). A limit must cut the count, not change it.
#include "frontend/xmlload.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <tinyxml.h>

namespace {

enum {
    INPUT_MAX = 65536, // larger inputs are left out: TinyXML's stack is what is tested
    CUT_LIMIT = 2,
};

// Element ancestors of the deepest node below node (which has depth levels).
int TreeDepth(const TiXmlNode *node, int depth) {
    int deepest = depth;
    int below = node->ToElement() != nullptr ? depth + 1 : depth;
    for (const TiXmlNode *child = node->FirstChild(); child; child = child->NextSibling()) {
        int found = TreeDepth(child, below);
        if (found > deepest)
            deepest = found;
    }
    return deepest;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > INPUT_MAX)
        return 0;
    const char *text = reinterpret_cast<const char *>(data);
    int depth = Frontend_XmlDepth(text, size, INPUT_MAX);
    int cut = Frontend_XmlDepth(text, size, CUT_LIMIT);
    if (depth > CUT_LIMIT ? cut != CUT_LIMIT + 1
        : depth >= 0      ? cut != depth
                          : cut != -1 && cut != CUT_LIMIT + 1)
        abort();
    // As Frontend_LoadXml hands the bytes over: NUL bytes after them.
    std::string padded(text, size);
    padded.append(8, '\0');
    TiXmlDocument document;
    document.Parse(padded.c_str(), nullptr, TIXML_ENCODING_UTF8);
    int tree = TreeDepth(&document, 0);
    if (depth >= 0 && tree > depth)
        abort();
    if (depth >= 0 && !document.Error() && depth > tree + 1)
        abort();
    return 0;
}
