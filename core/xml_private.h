// Records of the XML document shared by its reader (xml_parse.cpp), writer
// (xml_print.cpp) and tree functions (xml.cpp). Nothing outside these files
// includes this header: callers use the accessors of core/xml.h.
#pragma once

#include "core/xml.h"

#include <cstdint>

struct FileStruct;
struct PoolStruct;

// Every node begins with these 32 bytes, and an attribute is nothing more: a
// document holds about two attributes for each element, so the attribute record
// is kept small and the element's owner, lists and name facts live in its own
// record (XmlElementStruct). An attribute's owner is found by a walk of the
// tree when it is removed. Nodes written by the reader point into its text.
struct XmlNodeStruct {
    char *Name;             // NUL-terminated, owned by the document's text
    char *Data;             // element text / attribute value, or null
    XmlNodeStruct *Next;    // next node of the same list
    int Kind;               // XML_KIND_*
    uint32_t DataSize : 30; // bytes writable at Data without the NUL (0: not owned)
    uint32_t IsElement : 1; // 1: the record is an XmlElementStruct (whatever Kind says)
    uint32_t HasPrefix : 1; // 1: a parsed "prefix:" comes before Name (see Xml_GetPrefix)
};

// An element, declaration or <!...> node: 72 bytes.
struct XmlElementStruct {
    XmlNodeStruct Node;        // first: a pointer to the element is one to its node
    XmlElementStruct *Parent;  // owner of the list holding this node; null at the top level
    XmlNodeStruct *Attributes; // first attribute, document order
    XmlNodeStruct *FirstChild;
    XmlNodeStruct *LastChild; // kept for O(1) appends
    uint32_t NameHash;        // CRC-32 of the name with a-z raised; 0 for ""
    int NameLength;           // bytes
};

static_assert(sizeof(XmlNodeStruct) == 32 && sizeof(XmlElementStruct) == 72,
              "node records grew: a large document's memory grows with them");

enum {
    XML_INDENT_SIZE = 81,              // 80 blanks and the NUL
    XML_TEXT_SLOT_SIZE = 20480,        // text pool chunk (bytes)
    XML_FIRST_CHUNK_BYTES = 16 * 1024, // a small document takes 16 KB of nodes
    // Each chunk twice the one before, up to 8 MiB with the allocator's header:
    // the allocator gives blocks that large huge pages for every whole 2 MiB
    // step, which such a chunk fills.
    XML_LAST_CHUNK_BYTES = 8 * 1024 * 1024 - 64,
    // Largest DataSize kept; a larger buffer is recorded as this many bytes.
    XML_MAX_DATA_SIZE = (1 << 30) - 1,
};

// Nodes come in chunks that live as long as their document, without a header per
// node: a large tree takes no more memory than its nodes. Each chunk is twice
// the one before, so a small document stays small.
struct XmlNodeChunk {
    XmlNodeChunk *Next;
    int64_t Size; // bytes of records that follow this header
};

struct XmlStruct {
    const char *Tag;
    int Newline;        // 1: each printed tag line ends with "\n"
    int ShortEmptyTags; // 1: "<name />" for an element without text or children
    FileStruct *File;
    char FileName[XML_NAME_SIZE];
    int IndentWidth;
    char IndentText[XML_INDENT_SIZE];
    int NodeCount;
    XmlNodeStruct *Top;          // first top-level node
    XmlNodeStruct *TopLast;      // a top-level node near the end (appends walk on from it), or null
    XmlNodeChunk *Chunks;        // every node chunk, oldest first
    XmlNodeChunk *ChunkInUse;    // the chunk records are taken from, or null before the first
    char *ChunkNext;             // next free byte of ChunkInUse (null before the first)
    char *ChunkEnd;              // end of ChunkInUse's records
    XmlNodeStruct *FreeNodes;    // removed attribute records, linked through Next
    XmlNodeStruct *FreeElements; // removed element records, linked through Next
    PoolStruct *TextPool;        // string mode: names and texts set after parsing
    char *Source;                // the text parsed in place (nodes point into it), or null
    int64_t SourceSize;          // bytes allocated at Source
};

extern const char Xml_Tag[];

// Blank: any byte from 1 to 32.
inline bool Xml_IsBlank(unsigned char c) {
    return c >= 1 && c <= 32;
}

// The element record of node, or null for an attribute record.
inline XmlElementStruct *Xml_AsElement(XmlNodeStruct *node) {
    return node->IsElement ? reinterpret_cast<XmlElementStruct *>(node) : nullptr;
}
inline const XmlElementStruct *Xml_AsElement(const XmlNodeStruct *node) {
    return node->IsElement ? reinterpret_cast<const XmlElementStruct *>(node) : nullptr;
}
// Lists and name facts of any node (an attribute record has no lists).
inline XmlNodeStruct *Xml_FirstChildOf(const XmlNodeStruct *node) {
    const XmlElementStruct *element = Xml_AsElement(node);
    return element ? element->FirstChild : nullptr;
}
inline XmlNodeStruct *Xml_AttributesOf(const XmlNodeStruct *node) {
    const XmlElementStruct *element = Xml_AsElement(node);
    return element ? element->Attributes : nullptr;
}
// The owner of an element's list (null at the top level and for an attribute).
inline XmlNodeStruct *Xml_ParentOf(const XmlNodeStruct *node) {
    const XmlElementStruct *element = Xml_AsElement(node);
    return element && element->Parent ? &element->Parent->Node : nullptr;
}
int Xml_NameLengthOf(const XmlNodeStruct *node);
// The part before ':' of a parsed tag name, or null.
const char *Xml_GetPrefix(const XmlNodeStruct *node);

// Takes a zeroed node from the document (an element record with element 1),
// names it (copyName 0: name is kept as given and must live as long as the
// document), counts it. Not linked anywhere.
XmlNodeStruct *Xml_NewNode(XmlStruct *xml, char *name, int nameLength, int copyName, int element);
// A record of size bytes (sizeof XmlNodeStruct or XmlElementStruct), not
// initialised, not counted: a removed one, else the next of the chunk in use,
// else the first of the next chunk.
void *Xml_TakeRecord(XmlStruct *xml, int64_t size);

// The next size bytes of the chunk in use, or a record from Xml_TakeRecord.
// Inline: the reader takes a record for every tag and attribute, nearly always
// the next one of the chunk in use.
inline void *Xml_NextRecord(XmlStruct *xml, int64_t size, XmlNodeStruct *freeList) {
    char *next = xml->ChunkNext;
    if (freeList == nullptr && next != nullptr && size <= xml->ChunkEnd - next) {
        xml->ChunkNext = next + size;
        return next;
    }
    return Xml_TakeRecord(xml, size);
}

// A counted element record named by the caller's text, with the hash of its
// name (see XmlElementStruct.NameHash).
inline XmlElementStruct *Xml_NewHashedElement(XmlStruct *xml, char *name, int nameLength,
                                              uint32_t nameHash) {
    auto *element = static_cast<XmlElementStruct *>(
        Xml_NextRecord(xml, (int64_t)sizeof(XmlElementStruct), xml->FreeElements));
    *element = XmlElementStruct{};
    element->Node.Name = name;
    element->Node.IsElement = 1;
    element->NameHash = nameHash;
    element->NameLength = nameLength;
    xml->NodeCount++;
    return element;
}

// A counted attribute record named by the caller's text.
inline XmlNodeStruct *Xml_NewAttributeRecord(XmlStruct *xml, char *name) {
    auto *node = static_cast<XmlNodeStruct *>(
        Xml_NextRecord(xml, (int64_t)sizeof(XmlNodeStruct), xml->FreeNodes));
    *node = XmlNodeStruct{};
    node->Name = name;
    node->Kind = XML_KIND_ATTRIBUTE;
    xml->NodeCount++;
    return node;
}
// Appends node to owner's child list (owner null: the top-level list).
void Xml_LinkChild(XmlStruct *xml, XmlElementStruct *owner, XmlNodeStruct *node);
// Appends an attribute node to owner's attribute list.
void Xml_LinkAttribute(XmlElementStruct *owner, XmlNodeStruct *attribute);

// Reader: parses the length bytes at text in place (they are cut and decoded)
// and appends the nodes to the top-level list. A NUL ends the text; the byte at
// text + length must be one.
void Xml_ParseText(XmlStruct *xml, char *text, int64_t length);
