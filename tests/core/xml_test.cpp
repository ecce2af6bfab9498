// XML document: the reader's tolerance rules, entity handling, printing, the
// exact size estimate, searches and paths, the text decoder, atomic saving (also
// under SIGKILL), xmllint acceptance and hostile input.
#include "core/xml.h"
#include "core/zyl.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Compact picture of a tree: kind mark ('?' declaration, '!' bang), prefix:,
// name, [attributes], ="data" when not empty, {children}; siblings by ','.
std::string Describe(XmlStruct *xml, XmlNodeStruct *node) {
    std::string out;
    // The return value is ignored: the loop ends because the call sets node to null after the last
    // sibling. Siblings are walked here and children by recursion, so the stack used follows the
    // depth of the tree, which the reader limits.
    for (; node; Xml_GetNextSibling(xml, node, &node)) {
        if (!out.empty())
            out += ",";
        const char *prefix = nullptr, *name = nullptr, *data = nullptr;
        int kind = 0;
        Xml_GetNodeInfo(xml, node, &prefix, &name, &data);
        Xml_GetKind(xml, node, &kind);
        out += kind == XML_KIND_DECLARATION ? "?" : kind == XML_KIND_BANG ? "!" : "";
        // Tested for null and not for emptiness, so that "<:a>" shows as ":a" while a node without
        // a prefix shows as "a".
        if (prefix)
            out += std::string(prefix) + ":";
        out += name;
        XmlNodeStruct *attribute = nullptr;
        if (Xml_GetFirstAttribute(xml, node, &attribute)) {
            out += "[";
            for (int first = 1; attribute; Xml_GetNextSibling(xml, attribute, &attribute)) {
                const char *value = nullptr;
                // The name pointer is used again for the attributes, which is possible because the
                // element's name is already copied into the result. No prefix is asked for: an
                // attribute's name comes back whole, as a:b.
                Xml_GetNodeInfo(xml, attribute, nullptr, &name, &value);
                out += std::string(first ? "" : " ") + name;
                // A missing value leaves out the equals sign and an empty one keeps it, so "y" and
                // "y=" are different pictures.
                if (value)
                    out += std::string("=") + value;
                first = 0;
            }
            out += "]";
        }
        // No text and empty text look the same in the picture; a test that depends on the
        // difference has to look at the return value of Xml_GetData.
        if (data && *data)
            out += std::string("=\"") + data + "\"";
        XmlNodeStruct *child = nullptr;
        if (Xml_GetFirstChild(xml, node, &child))
            out += "{" + Describe(xml, child) + "}";
    }
    return out;
}

// Gives each test a fresh document and checks at the end that destroying it also clears the
// caller's pointer. A parse replaces what the document held, so one test can read many texts in
// turn.
struct XmlTest : ::testing::Test {
    XmlStruct *xml = nullptr;
    void SetUp() override { ASSERT_EQ(1, Xml_Create(&xml)); }
    void TearDown() override {
        EXPECT_EQ(1, Xml_Destroy(&xml));
        EXPECT_EQ(nullptr, xml);
    }
    std::string Parse(const std::string &text) {
        // Success is expected for broken markup and for empty text too, since the reader tolerates
        // both. The text is passed as a C string and would end at a NUL, so the tests with NUL
        // bytes go through a file instead.
        EXPECT_EQ(1, Xml_ParseBuffer(xml, text.c_str()));
        return Tree();
    }
    std::string Tree() {
        // Stays null for a document without nodes, and Describe then returns an empty string.
        XmlNodeStruct *root = nullptr;
        Xml_GetRoot(xml, &root);
        return Describe(xml, root);
    }
    // Asks for the size first, prints into a buffer slightly larger than that and cuts the spare
    // bytes off. As the written length is compared with the announced size, each test that prints
    // also checks that the estimate is exact.
    std::string Print() {
        int64_t size = 0;
        Xml_GetPrintSize(xml, &size);
        std::string buffer((size_t)size + 16, '\0');
        int length = 0;
        EXPECT_EQ(1, Xml_PrintToBuffer(xml, buffer.data(), (int)buffer.size(), &length));
        EXPECT_EQ(size, length);
        return buffer.substr(0, (size_t)length);
    }
};

// Tree is written in the notation of Describe, and Name only labels a failure. The test for NUL
// bytes uses the same record with a Text that goes on behind its first NUL.
struct ParseCase {
    const char *Name;
    const char *Text;
    const char *Tree;
};

// A closing tag is compared with the innermost open element only, and one that does not match
// opens an element. In "<a></b><c/></a>" the </b> opens b inside a, c goes into b, and </a> then
// meets b instead of a and becomes a new element, which gives a{b{c,a}}.
const ParseCase kParseCases[] = {
    {"nested text", "<a><b>x</b></a>", "a{b=\"x\"}"},
    {"attribute with and without value", "<a x=\"1\" y/>", "a[x=1 y]"},
    {"empty without blank", "<a/><b />", "a,b"},
    {"blanks around text trimmed", "<a>  x y \r\n</a>", "a=\"x y\""},
    {"text before the first tag ignored", "junk<a>t</a>", "a=\"t\""},
    {"text after children not kept", "<a>one<b/>two<c/>three</a>",
     "a=\"one\"{b=\"two\",c=\"three\"}"},
    {"comment stays in the text", "<a>x<!-- <c> -->y</a>", "a=\"x<!-- <c> -->y\""},
    {"CDATA stays in the text", "<a><![CDATA[<b>&amp;]]></a>", "a=\"<![CDATA[<b>&amp;]]>\""},
    {"unmatched closing tag nests", "<a></b><c/></a>", "a{b{c,a}}"},
    {"unclosed element runs to the end", "<a><b>text", "a{b=\"text\"}"},
    {"'>' in a quoted value ends the tag", "<a x=\"1>2\">t</a>", "a[x=1]=\"2\">t\""},
    {"declaration never closes", "<?xml version=\"1.0\"?><r><s/></r><t/>",
     "?xml[version=1.0]{r{s},t}"},
    {"bang declaration", "<!DOCTYPE html><p/>", "!DOCTYPE[html]{p}"},
    {"prefix split", "<s:Env a:b=\"c\"><s:Body/></s:Env>", "s:Env[a:b=c]{s:Body}"},
    {"prefix after blanks and text", "t<  p:a>x< \tq:b/></p:a>", "p:a=\"x\"{q:b}"},
    {"empty prefix", "<:a><:b/></:a>", ":a{:b}"},
    {"closing tag ignores case", "<A>x</a><b/>", "A=\"x\",b"},
    {"'<' before '>' abandons the tag", "<a>1 < 2</a>", "a=\"1 < 2\""},
    {"unquoted value ends at a blank", "<a x=1 y = 2 z=\"p q\"/>", "a[x=1 y=2 z=p q]"},
    {"standard entities decoded", "<a v=\"&quot;&amp;&apos;\">&lt;&gt;&amp;</a>",
     "a[v=\"&']=\"<>&\""},
    {"numeric references decoded", "<a>&#65;&#x42;&#xe9;&#8364;</a>",
     "a=\"AB\xc3\xa9\xe2\x82\xac\""},
    {"unknown and refused references kept", "<a>&#0; &nbsp; & &#x110000; &#xD800; &amp</a>",
     "a=\"&#0; &nbsp; & &#x110000; &#xD800; &amp\""},
    {"BR is no tag", "<a>x<br>y</a>", "a=\"x<br>y\""},
    // Names, values and blank runs longer than the reader's 16-byte scans.
    {"long prefix, name, value and blanks",
     "<abcdefghijklmnopqrst:uvwxyz0123456789   \t\n                 "
     "attribute_name_past_16=\"a value longer than sixteen bytes\"                 b=\"x\"/>",
     "abcdefghijklmnopqrst:uvwxyz0123456789[attribute_name_past_16=a value longer than sixteen "
     "bytes b=x]"},
    {"quote left open runs to the end of the tag", "<a x=\"1 2 3\" y=\"open z=4/><b/>",
     "a[x=1 2 3 y=open z=4],b"},
    {"text ends inside a tag", "<a>t<b c=\"d", "a=\"t<b c=\"d\""},
    {"text ends in blanks after a tag", "<a/>                                      ", "a"},
    {"empty input", "", ""},
    {"only text", "no markup at all", ""},
};

TEST_F(XmlTest, ToleranceRules) {
    // All rows go through one document, so nodes left over from an earlier row would show up in
    // the next picture.
    for (const ParseCase &c : kParseCases)
        EXPECT_EQ(c.Tree, Parse(c.Text)) << c.Name;
}

TEST_F(XmlTest, DataSizesAndNodeCount) {
    Parse("<a x=\"1\"><b>hello</b><c/></a>");
    XmlNodeStruct *b = nullptr;
    ASSERT_EQ(1, Xml_FindPath(xml, "a.b", &b));
    // A shorter text is written in place, a longer one gets its own buffer.
    EXPECT_EQ(1, Xml_SetData(xml, b, "hi"));
    EXPECT_EQ(1, Xml_SetData(xml, b, "a much longer text than before"));
    const char *data = nullptr;
    EXPECT_EQ(1, Xml_GetData(xml, b, &data));
    EXPECT_STREQ("a much longer text than before", data);
    int count = 0;
    Xml_GetNodeCount(xml, &count);
    EXPECT_EQ(4, count); // a, x, b, c
    XmlNodeStruct *c = nullptr;
    ASSERT_EQ(1, Xml_FindPath(xml, "a.c", &c));
    char buffer[8] = "junk";
    EXPECT_EQ(1, Xml_GetData(xml, c, &data)); // the (empty) text after it
    EXPECT_STREQ("", data);
    XmlNodeStruct *created = nullptr;
    // Added without any text, in contrast to c, which was parsed and therefore has an empty one.
    Xml_AddElement(xml, c, nullptr, &created, "new");
    // The return value is 0, but the pointer is still set to an empty string, so a caller may read
    // it without a null check.
    EXPECT_EQ(0, Xml_GetData(xml, created, &data)); // no text at all
    EXPECT_STREQ("", data);
    // The buffer held "junk" before the call, so the empty string shows that a failing copy writes
    // its terminator too.
    EXPECT_EQ(0, Xml_CopyData(xml, created, buffer, sizeof buffer));
    EXPECT_STREQ("", buffer);
    // Eight bytes hold seven characters and the NUL, so the blank after "much" is the last one
    // kept; the 0 is what tells the caller that the text is incomplete.
    EXPECT_EQ(0, Xml_CopyData(xml, b, buffer, sizeof buffer)); // cut
    EXPECT_STREQ("a much ", buffer);
}

// A borrowed text is the node's data as it stands (no copy), is written out
// with the document, and is never written into: the next Xml_SetData, even a
// shorter one, takes a buffer of the document's own.
TEST_F(XmlTest, BorrowedDataIsUsedInPlaceAndNeverWritten) {
    Parse("<a><b>old</b></a>");
    XmlNodeStruct *b = nullptr;
    ASSERT_EQ(1, Xml_FindPath(xml, "a.b", &b));
    const char borrowed[] = "borrowed text";
    EXPECT_EQ(1, Xml_SetDataPointer(xml, b, borrowed));
    const char *data = nullptr;
    ASSERT_EQ(1, Xml_GetData(xml, b, &data));
    // Compares the two addresses and not the characters; equal text in a copy would fail here.
    EXPECT_EQ(borrowed, data);
    EXPECT_EQ("<a>\n    <b>borrowed text</b>\n</a>\n", Print());
    // From here on the node no longer points at the local array, which goes out of scope before
    // TearDown destroys the document.
    EXPECT_EQ(1, Xml_SetData(xml, b, "hi"));
    EXPECT_STREQ("borrowed text", borrowed);
    ASSERT_EQ(1, Xml_GetData(xml, b, &data));
    EXPECT_STREQ("hi", data);
}

TEST_F(XmlTest, PrintsIndentedLines) {
    Parse("<a><b>x</b></a>");
    EXPECT_EQ("<a>\n    <b>x</b>\n</a>\n", Print());
    Parse("<a x=\"1\" y/>");
    // An attribute without a value is written with an empty one, because XML does not allow a bare
    // name.
    EXPECT_EQ("<a x=\"1\" y=\"\" />\n", Print());
    Parse("<a/><b />");
    Xml_SetShortEmptyTags(xml, 0);
    EXPECT_EQ("<a></a>\n<b></b>\n", Print());
    Xml_SetShortEmptyTags(xml, 1);
    // Set before the parse on purpose: print settings belong to the document and stay when a new
    // text replaces the tree.
    Xml_SetIndent(xml, 2);
    Parse("<?xml version=\"1.0\"?><r><s><t>1</t></s></r>");
    // The reader puts r inside the declaration, yet r is printed at the left edge and the
    // declaration gets no closing tag, because a declaration adds no depth.
    EXPECT_EQ("<?xml version=\"1.0\"?>\n<r>\n  <s>\n    <t>1</t>\n  </s>\n</r>\n", Print());
}

// A document as the program's writers build it.
XmlNodeStruct *BuildDocument(XmlStruct *xml, const char *text) {
    XmlNodeStruct *declaration = nullptr, *root = nullptr, *item = nullptr;
    Xml_AddElement(xml, nullptr, nullptr, &declaration, "xml");
    Xml_SetKind(xml, declaration, XML_KIND_DECLARATION);
    Xml_AddAttribute(xml, declaration, "version", "1.0");
    // No parent is given here, yet the round trip test expects this tree to look like the one the
    // reader makes, where everything after a declaration lies inside it.
    Xml_AddElement(xml, nullptr, nullptr, &root, "PackageVersion");
    Xml_AddAttribute(xml, root, "name", text);
    Xml_AddAttribute(xml, root, "empty", "");
    Xml_AddElement(xml, root, nullptr, &item, "Text");
    // The same text is used as attribute value and as element data, so both ways of escaping are
    // covered.
    Xml_SetData(xml, item, text);
    Xml_AddElement(xml, root, nullptr, &item, "Empty");
    return root;
}

// Contains pieces that already look escaped. If the writer left "&#65;" as it is, the reader would
// turn it into "A" and the text would change on its way through the file.
const char kEscapes[] = "a&b<c>d\"e'f &amp; &#65; ]]> <!-- x --> end";

TEST_F(XmlTest, RoundTripEscapesEveryMarkupCharacter) {
    testsupport::TempDir dir;
    BuildDocument(xml, kEscapes);
    // The folder "sub" is not made by the test, so the save has to create it.
    std::string path = dir / "sub/round.xml";
    ASSERT_EQ(1, Xml_SaveFile(xml, path.c_str()));
    std::string saved = testsupport::ReadFile(path);
    // An ampersand is escaped even in front of "amp;", which gives "&amp;amp;", while the
    // apostrophe may stay because the values are written in double quotes.
    EXPECT_NE(std::string::npos, saved.find("a&amp;b&lt;c&gt;d&quot;e'f &amp;amp;")) << saved;
    // Taken before the load, which replaces the tree in the same document.
    std::string before = Tree();
    ASSERT_EQ(1, Xml_LoadFile(xml, path.c_str()));
    EXPECT_EQ(before, Tree());
    char name[XML_NAME_SIZE];
    Xml_GetFileName(xml, name, sizeof name);
    EXPECT_EQ(path, name);
    XmlNodeStruct *text = nullptr;
    ASSERT_EQ(1, Xml_FindPath(xml, "PackageVersion.Text", &text));
    const char *data = nullptr;
    Xml_GetData(xml, text, &data);
    EXPECT_STREQ(kEscapes, data);
    // Saving what was loaded gives the same bytes.
    std::string again = dir / "again.xml";
    ASSERT_EQ(1, Xml_SaveFile(xml, again.c_str()));
    EXPECT_EQ(saved, testsupport::ReadFile(again));
}

TEST_F(XmlTest, XmllintAcceptsWhatTheWriterSaves) {
    if (!testsupport::HaveProgram("xmllint"))
        GTEST_SKIP() << "xmllint not installed";
    testsupport::TempDir dir;
    XmlNodeStruct *root = BuildDocument(xml, kEscapes);
    XmlNodeStruct *node = root;
    // The node is both the parent and the place where the new element is returned, so each turn
    // goes one level further down.
    for (int i = 0; i < 20; i++) // nested levels
        Xml_AddElement(xml, node, nullptr, &node, i % 2 ? "Level" : "Deeper");
    // The declaration names no encoding, so xmllint takes the file as UTF-8, and these bytes are
    // valid UTF-8.
    Xml_SetData(xml, node, "\xc3\xa9t\xc3\xa9 <\"&\">");
    std::string path = dir / "lint.xml";
    ASSERT_EQ(1, Xml_SaveFile(xml, path.c_str()));
    std::string output;
    EXPECT_EQ(0, testsupport::RunCommand("xmllint --noout '" + path + "' 2>&1", &output))
        << output << testsupport::ReadFile(path);
    // The second pass writes empty elements as a pair of tags, the other form that has to be
    // well-formed.
    Xml_SetShortEmptyTags(xml, 0);
    ASSERT_EQ(1, Xml_SaveFile(xml, path.c_str()));
    EXPECT_EQ(0, testsupport::RunCommand("xmllint --noout '" + path + "' 2>&1", &output)) << output;
}

TEST_F(XmlTest, PrintSizeIsExactForAttributeHeavyDocuments) {
    XmlNodeStruct *root = nullptr, *item = nullptr;
    Xml_AddElement(xml, nullptr, nullptr, &root, "r");
    // 200 elements with 20 attributes each make 4000 values to escape, so an estimate that is
    // wrong by one byte per value would be 4000 bytes off.
    for (int i = 0; i < 200; i++) {
        Xml_AddElement(xml, root, nullptr, &item, "i");
        for (int a = 0; a < 20; a++) {
            char name[16];
            Zyl_FormatString(name, sizeof name, "attr%d", a);
            Xml_AddAttribute(xml, item, name, "<&\"long value needing escapes\"&>");
        }
    }
    int64_t size = 0;
    ASSERT_EQ(1, Xml_GetPrintSize(xml, &size));
    std::string buffer((size_t)size + 11, '\0');
    int length = 0;
    ASSERT_EQ(1, Xml_PrintToBuffer(xml, buffer.data(), (int)buffer.size(), &length));
    EXPECT_EQ(size, length);
    // Holds only if no NUL stands inside the printed text and the byte behind it is still zero.
    EXPECT_EQ(strlen(buffer.c_str()), (size_t)length);
    testsupport::ConsoleCapture capture;
    // With half the space the call has to fail as a whole: it returns 0 and sets the length to 0,
    // not to the number of bytes that did fit.
    EXPECT_EQ(0, Xml_PrintToBuffer(xml, buffer.data(), (int)size / 2, &length));
    EXPECT_EQ(0, length);
    EXPECT_TRUE(capture.Contains("Buffer boundary hit")) << capture.Text();
    testsupport::TempDir dir;
    EXPECT_EQ(1, Xml_SaveFile(xml, (dir / "heavy.xml").c_str()));
    // The file is as long as the estimate, so saving adds nothing to the printed text.
    EXPECT_EQ((size_t)size, testsupport::ReadFile(dir / "heavy.xml").size());
}

// Documents as gateways send them: byte order mark, CR LF, namespaces, entities.
TEST_F(XmlTest, GatewayDocuments) {
    struct {
        const char *File, *Path, *Text;
    } cases[] = {
        {"soap_reply.xml", "Envelope.Body.GetExternalIPAddressResponse.NewExternalIPAddress",
         "203.0.113.7"},
        {"device.xml", "root.device.friendlyName", "Home Gateway & Router"},
        {"device.xml", "root.URLBase", "http://192.168.1.1:5000/"},
        {"device.xml", "root.device.deviceList.device.serviceList.service.controlURL",
         "/ctl/IPConn"},
    };
    for (const auto &c : cases) {
        std::string path = std::string(PORTICO_TEST_DATA) + "/xml/" + c.File;
        // Each row loads its file again, which also replaces the tree of the row before.
        ASSERT_EQ(1, Xml_LoadFile(xml, path.c_str())) << path;
        XmlNodeStruct *node = nullptr;
        ASSERT_EQ(1, Xml_FindPath(xml, c.Path, &node)) << c.Path;
        const char *data = nullptr;
        Xml_GetData(xml, node, &data);
        EXPECT_STREQ(c.Text, data) << c.Path;
    }
    XmlNodeStruct *found = nullptr;
    // The device document of the last row is still loaded here, and a null start node makes the
    // search begin at the root.
    ASSERT_EQ(1, Xml_Find(xml, "serviceType", XML_NO_DEPTH_LIMIT, 0, nullptr, &found));
    char buffer[64];
    EXPECT_EQ(1, Xml_CopyData(xml, found, buffer, sizeof buffer));
    EXPECT_STREQ("urn:schemas-upnp-org:service:WANIPConnection:1", buffer);
}

TEST_F(XmlTest, LoadFailuresLeaveTheDocumentCleared) {
    testsupport::TempDir dir;
    // Gives the document some content, so that the empty tree after the failed load shows that it
    // was cleared.
    Parse("<a/>");
    testsupport::ConsoleCapture capture;
    EXPECT_EQ(0, Xml_LoadFile(xml, (dir / "missing.xml").c_str()));
    EXPECT_EQ("", Tree());
    // Backslashes from server documents are accepted.
    testsupport::WriteFile(dir / "w.xml", "<w>1</w>");
    EXPECT_EQ(1, Xml_LoadFile(xml, (dir.path() + "\\w.xml").c_str()));
    EXPECT_EQ("w=\"1\"", Tree());
    testsupport::WriteFile(dir / "empty.xml", "");
    // An empty file counts as a successful load of an empty document, unlike a missing file,
    // although both leave no tree.
    EXPECT_EQ(1, Xml_LoadFile(xml, (dir / "empty.xml").c_str()));
    EXPECT_EQ("", Tree());
}

// A NUL byte in a file ends its text there, wherever it falls; the bytes
// after it are not read.
TEST_F(XmlTest, LoadedTextEndsAtTheFirstNul) {
    // Each literal has one NUL with more markup behind it. For "in a tag" the text ends as <a
    // b="1, a tag that is never finished, so no node is made and the tree is empty.
    const ParseCase kCases[] = {
        {"between tags", "<a>x</a>\0<b/>", "a=\"x\""},
        {"in a text", "<a>x\0</a><b/>", "a=\"x\""},
        {"in a tag", "<a b=\"1\0\"/><c/>", ""},
        {"after '<'", "<a>x< \0b/><c/>", "a=\"x<\""},
        {"in a comment", "<a>x<!-- \0 --><c/></a>", "a=\"x<!--\""},
        {"before an entity", "<r><a b=\"1\"/>\0<c d=\"&amp;\"/></r>", "r{a[b=1]}"},
    };
    testsupport::TempDir dir;
    for (const ParseCase &c : kCases) {
        // The length has to be given, because a string built from the pointer alone would stop at
        // the NUL. It is the part before the NUL, the NUL itself and the part after it: 8 + 1 + 4
        // = 13 bytes for "between tags".
        std::string text(c.Text, strlen(c.Text) + 1 + strlen(c.Text + strlen(c.Text) + 1));
        testsupport::WriteFile(dir / "nul.xml", text);
        EXPECT_EQ(1, Xml_LoadFile(xml, (dir / "nul.xml").c_str())) << c.Name;
        EXPECT_EQ(c.Tree, Tree()) << c.Name;
    }
}

TEST_F(XmlTest, SaveFailureLeavesTheOldFile) {
    testsupport::TempDir dir;
    std::string path = dir / "keep.xml";
    testsupport::WriteFile(path, "<old/>");
    Parse("<new/>");
    testsupport::ConsoleCapture capture;
    // With the extension this is a single name of 404 characters, more than the 255 that common
    // Linux file systems allow.
    std::string tooLong = dir.path() + "/" + std::string(400, 'x') + ".xml";
    EXPECT_EQ(0, Xml_SaveFile(xml, tooLong.c_str()));
    EXPECT_EQ(0, Xml_SaveFile(xml, (path + "/inside.xml").c_str())); // folder is a file
    ASSERT_EQ(0, mkdir((dir / "folder").c_str(), 0700));
    EXPECT_EQ(0, Xml_SaveFile(xml, (dir / "folder").c_str())); // target is a folder
    // Checked after all three failures, so that none of them may have touched the existing file.
    EXPECT_EQ("<old/>", testsupport::ReadFile(path));
    EXPECT_EQ(1, Xml_SaveFile(xml, path.c_str()));
    EXPECT_EQ("<new />\n", testsupport::ReadFile(path));
    // Nothing but the two entries is left in the folder.
    std::string listing;
    // The option -A lists names with a leading dot as well, so a temporary file left behind by a
    // save would show up even if it were hidden.
    testsupport::RunCommand("ls -A '" + dir.path() + "'", &listing);
    EXPECT_EQ("folder\nkeep.xml\n", listing);
}

TEST_F(XmlTest, AddAndRemoveNodes) {
    XmlNodeStruct *root = nullptr, *a = nullptr, *b = nullptr, *c = nullptr, *x = nullptr;
    Xml_AddElement(xml, nullptr, nullptr, &root, "r");
    Xml_AddElement(xml, root, nullptr, &a, "a");
    Xml_AddElement(xml, root, nullptr, &c, "c");
    // With no parent given, the new node takes its place from the node it follows: it becomes a
    // child of r, between a and c.
    Xml_AddElement(xml, nullptr, a, &b, "b"); // after a
    Xml_AddElement(xml, a, nullptr, &x, "x");
    Xml_AddAttribute(xml, x, "k", "v");
    EXPECT_EQ(0, Xml_AddAttribute(xml, x, "K", "w")); // names ignore case
    EXPECT_EQ("r{a{x[k=v]},b,c}", Tree());
    int count = 0;
    Xml_GetNodeCount(xml, &count);
    // Attributes count as nodes: r, a, x, k, b and c.
    EXPECT_EQ(6, count);
    EXPECT_EQ(1, Xml_RemoveNode(xml, a));
    Xml_GetNodeCount(xml, &count);
    // Removing a takes its child x and the attribute k of x along, so three of the six nodes go.
    EXPECT_EQ(3, count);
    EXPECT_EQ(1, Xml_RemoveNode(xml, c)); // the last child: appends go after b again
    Xml_AddElement(xml, root, nullptr, &c, "d");
    EXPECT_EQ("r{b,d}", Tree());
    XmlNodeStruct *attribute = nullptr;
    Xml_AddAttribute(xml, root, "z", "1");
    ASSERT_EQ(1, Xml_FindAttribute(xml, root, "Z", &attribute));
    EXPECT_EQ(1, Xml_RemoveNode(xml, attribute));
    EXPECT_EQ(0, Xml_HasAttribute(xml, root, "z"));
    // The root still has the children b and d; removing it removes them too.
    EXPECT_EQ(1, Xml_RemoveNode(xml, root));
    EXPECT_EQ("", Tree());
}

// Elements and attributes are records of two sizes: removed ones are taken
// again only by nodes of their own sort, and an attribute holds neither
// elements nor attributes.
TEST_F(XmlTest, RemovedNodesAreTakenAgainByTheirOwnSort) {
    // Gives the document records of both sorts to take back: 600 elements (e and f) and 900
    // attributes.
    std::string text = "<r>";
    for (int i = 0; i < 300; i++)
        text += "<e a=\"1\" b=\"2\" c=\"3\"><f/></e>";
    Parse(text + "</r>");
    XmlNodeStruct *root = nullptr, *node = nullptr;
    Xml_GetRoot(xml, &root);
    // Asks for the first child again on each turn, because a removed node can no longer lead to
    // its sibling.
    while (Xml_GetFirstChild(xml, root, &node))
        ASSERT_EQ(1, Xml_RemoveNode(xml, node));
    std::string expected;
    // The new nodes are 300 elements, fewer than were removed, and 1500 attributes, more than were
    // removed. So both removed and new attribute records are in use, and one handed out twice
    // would spoil the picture compared below.
    for (int i = 0; i < 300; i++) {
        XmlNodeStruct *element = nullptr;
        Xml_AddElement(xml, root, nullptr, &element, "n");
        for (const char *name : {"p", "q", "s", "t", "u"})
            Xml_AddAttribute(xml, element, name, "value");
        expected += std::string(i ? "," : "") + "n[p=value q=value s=value t=value u=value]";
    }
    EXPECT_EQ("r{" + expected + "}", Tree());
    int count = 0;
    Xml_GetNodeCount(xml, &count);
    EXPECT_EQ(1 + 300 * 6, count);

    XmlNodeStruct *attribute = nullptr, *added = nullptr;
    Xml_GetFirstChild(xml, root, &node);
    ASSERT_EQ(1, Xml_GetFirstAttribute(xml, node, &attribute));
    testsupport::ConsoleCapture capture;
    EXPECT_EQ(0, Xml_AddElement(xml, attribute, nullptr, &added, "x"));
    EXPECT_EQ(nullptr, added);
    EXPECT_EQ(0, Xml_AddAttribute(xml, attribute, "y", "1"));
    // An attribute is refused as the node to follow as well; otherwise an element would end up in
    // a list of attributes.
    EXPECT_EQ(0, Xml_AddElement(xml, nullptr, attribute, &added, "z")); // after it
    EXPECT_TRUE(capture.Contains("Xml_AddElement() an attribute holds no elements [p]"))
        << capture.Text();
    EXPECT_TRUE(capture.Contains("Xml_AddAttribute() an attribute holds no attributes [p]"));
    EXPECT_EQ(0, Xml_GetFirstChild(xml, attribute, &added));
    EXPECT_EQ(0, Xml_GetFirstAttribute(xml, attribute, &added));
    // The count is unchanged, so the refused calls left no half-made node behind.
    Xml_GetNodeCount(xml, &count);
    EXPECT_EQ(1 + 300 * 6, count);
}

// An attribute is removed from its element at any depth, once, and only from
// the document it belongs to.
TEST_F(XmlTest, RemovesAttributesAtAnyDepth) {
    const char kText[] = "<r><a x=\"1\"><b y=\"2\" z=\"3\"/></a><c w=\"4\"/></r><s v=\"5\"/>";
    Parse(kText);
    XmlStruct *other = nullptr;
    Xml_Create(&other);
    // The second document has the same text, so only the ownership of a node, not its name or
    // place, can tell the two apart.
    Xml_ParseBuffer(other, kText);
    XmlNodeStruct *b = nullptr, *c = nullptr, *s = nullptr, *z = nullptr, *w = nullptr;
    ASSERT_EQ(1, Xml_FindPath(xml, "r.a.b", &b));
    ASSERT_EQ(1, Xml_FindPath(xml, "r.c", &c));
    ASSERT_EQ(1, Xml_FindPath(xml, "s", &s));
    ASSERT_EQ(1, Xml_FindAttribute(xml, b, "z", &z));
    ASSERT_EQ(1, Xml_FindAttribute(xml, c, "w", &w));
    testsupport::ConsoleCapture capture;
    EXPECT_EQ(0, Xml_RemoveNode(other, z)); // not one of its nodes
    // The same node is removed through its own document after the refused attempt, which shows
    // that the refusal left it linked.
    EXPECT_EQ(1, Xml_RemoveNode(xml, z));
    EXPECT_EQ(1, Xml_RemoveNode(xml, w));
    XmlNodeStruct *v = nullptr;
    ASSERT_EQ(1, Xml_FindAttribute(xml, s, "v", &v));
    EXPECT_EQ(1, Xml_RemoveNode(xml, v));
    EXPECT_EQ("r{a[x=1]{b[y=2]},c},s", Tree());
    XmlNodeStruct *root = nullptr;
    Xml_GetRoot(other, &root);
    EXPECT_EQ("r{a[x=1]{b[y=2 z=3]},c[w=4]},s[v=5]", Describe(other, root));
    EXPECT_TRUE(capture.Contains("is in no list of this document")) << capture.Text();
    int count = 0;
    Xml_GetNodeCount(xml, &count);
    // The text holds ten nodes, five elements and five attributes, and three attributes are gone.
    EXPECT_EQ(7, count);
    Xml_Destroy(&other);
}

TEST_F(XmlTest, Attributes) {
    Parse("<a x=\"1\" bare/>");
    XmlNodeStruct *a = nullptr;
    Xml_GetRoot(xml, &a);
    char value[8];
    EXPECT_EQ(1, Xml_GetAttribute(xml, a, "X", value, sizeof value));
    EXPECT_STREQ("1", value);
    // A bare attribute is found and gives an empty value, so the return value is what separates it
    // from a missing one.
    EXPECT_EQ(1, Xml_GetAttribute(xml, a, "bare", value, sizeof value));
    EXPECT_STREQ("", value);
    EXPECT_EQ(0, Xml_GetAttribute(xml, a, "none", value, sizeof value));
    // Setting changes an existing attribute only; the picture at the end of the test shows that
    // "none" was not added.
    EXPECT_EQ(0, Xml_SetAttribute(xml, a, "none", "v"));
    EXPECT_EQ(1, Xml_SetAttribute(xml, a, "bare", "now"));
    EXPECT_EQ(1, Xml_SetAttribute(xml, a, "x", "12345678901"));
    // The new value has 11 characters and the buffer room for 7, so the copy fails although the
    // attribute itself holds the full value.
    EXPECT_EQ(0, Xml_GetAttribute(xml, a, "x", value, sizeof value)); // cut
    EXPECT_EQ("a[x=12345678901 bare=now]", Tree());
}

TEST_F(XmlTest, FindTakesTheNearestMatch) {
    Parse("<?xml?><r><a><t>deep</t></a><t>near</t><s><t>later</t></s></r>");
    XmlNodeStruct *found = nullptr;
    const char *data = nullptr;
    // The first t in the text lies at depth 2 and the second at depth 1. The shallower one wins,
    // so the search goes by depth and not by the order of the text.
    ASSERT_EQ(1, Xml_Find(xml, "T", XML_NO_DEPTH_LIMIT, 0, nullptr, &found));
    Xml_GetData(xml, found, &data);
    EXPECT_STREQ("near", data);
    EXPECT_EQ(0, Xml_Find(xml, "t", 0, 0, nullptr, &found)); // r is depth 0, t depth 1
    // A failed search sets the result to null, so the node found before cannot be used by mistake.
    EXPECT_EQ(nullptr, found);
    XmlNodeStruct *r = nullptr;
    ASSERT_EQ(1, Xml_Find(xml, "r", 0, 0, nullptr, &r)); // the declaration adds no depth
    ASSERT_EQ(1, Xml_FindChild(xml, r, "t", 0, &found));
    Xml_GetData(xml, found, &data);
    EXPECT_STREQ("near", data);
    // With the skip flag the start node is no candidate; deeper ones and later
    // siblings are.
    Parse("<t>start<t>child</t></t><t>sibling</t>");
    XmlNodeStruct *start = nullptr;
    Xml_GetRoot(xml, &start);
    ASSERT_EQ(1, Xml_Find(xml, "t", XML_NO_DEPTH_LIMIT, 1, start, &found));
    EXPECT_NE(start, found);
    Xml_GetData(xml, found, &data);
    // The sibling is on the level of the start node and the child one level below, so the sibling
    // is nearer although it comes later in the text.
    EXPECT_STREQ("sibling", data);
    Parse("<t>start<t>child</t></t>");
    Xml_GetRoot(xml, &start);
    ASSERT_EQ(1, Xml_Find(xml, "t", XML_NO_DEPTH_LIMIT, 1, start, &found));
    Xml_GetData(xml, found, &data);
    EXPECT_STREQ("child", data);
}

// The reader reuses the hash of a recently seen name: names that share a slot
// of that memory, and names too long for it, must each keep their own hash.
TEST_F(XmlTest, FindsEveryParsedNameByItsHash) {
    // Some names differ only in case, some in a middle or last character; the two long ones have
    // 33 characters and differ only in the last.
    std::vector<std::string> names = {"axb",
                                      "ayb",
                                      "AXB",
                                      "pq",
                                      "pr",
                                      "ElementNameLongerThanTwentyFour_1",
                                      "ElementNameLongerThanTwentyFour_2"};
    // Pairs of one length that differ in one middle byte only.
    for (int length : {5, 7, 8, 12, 16, 20, 24}) {
        // For length 5 this gives "nnxnn" and "nnynn", so a comparison that looks only at the
        // length and both ends would mix the two up.
        std::string name((size_t)length, 'n');
        name[(size_t)length / 2] = 'x';
        names.push_back(name);
        name[(size_t)length / 2] = 'y';
        names.push_back(name);
    }
    // Each name is used for an element, for its attribute with "_at" added and for its text, so
    // the text shows which element a search has found.
    std::string text = "<r>";
    for (const std::string &name : names)
        text += "<" + name + " " + name + "_at=\"" + name + "\">" + name + "</" + name + ">";
    text += "</r>";
    Parse(text);
    XmlNodeStruct *r = nullptr;
    ASSERT_EQ(1, Xml_Find(xml, "r", 0, 0, nullptr, &r));
    for (const std::string &name : names) {
        XmlNodeStruct *found = nullptr;
        const char *data = nullptr;
        ASSERT_EQ(1, Xml_FindChild(xml, r, name.c_str(), 0, &found)) << name;
        Xml_GetData(xml, found, &data);
        // Compared without case, because the search ignores case too: looking for "AXB" may return
        // the element "axb".
        EXPECT_STRCASEEQ(name.c_str(), data) << name;
        char value[64];
        EXPECT_EQ(1, Xml_GetAttribute(xml, found, (name + "_at").c_str(), value, sizeof value))
            << name;
    }
}

TEST_F(XmlTest, DottedPaths) {
    Parse("<?xml version=\"1.0\"?><Package><Name>p</Name><Releases><Incremental>i</Incremental>"
          "</Releases></Package>");
    XmlNodeStruct *found = nullptr;
    const char *data = nullptr;
    // The path starts at Package: the declaration around it takes no segment, and case does not
    // matter.
    ASSERT_EQ(1, Xml_FindPath(xml, "package.releases.incremental", &found));
    Xml_GetData(xml, found, &data);
    EXPECT_STREQ("i", data);
    EXPECT_EQ(0, Xml_FindPath(xml, "Package.Incremental", &found)); // one level per segment
    // An empty segment matches no element; it is not skipped, so a doubled dot makes the whole
    // path fail.
    EXPECT_EQ(0, Xml_FindPath(xml, "Package..Name", &found));
    EXPECT_EQ(0, Xml_FindPath(xml, "", &found));
    // Returns the first child of the element that the path names, ready to be walked with
    // Xml_GetNextSibling, and fails below when that element has no children.
    ASSERT_EQ(1, Xml_FindPathChildren(xml, "Package.Releases", &found));
    const char *name = nullptr;
    Xml_GetName(xml, found, &name);
    EXPECT_STREQ("Incremental", name);
    EXPECT_EQ(0, Xml_FindPathChildren(xml, "Package.Releases.Incremental", &found));
    // A's own child B comes before a later sibling B.
    Parse("<A><B>inside</B></A><B>top</B>");
    ASSERT_EQ(1, Xml_FindPath(xml, "A.B", &found));
    Xml_GetData(xml, found, &data);
    EXPECT_STREQ("inside", data);
    // A segment of 320 characters is refused, never cut.
    testsupport::ConsoleCapture capture;
    std::string longName(320, 'n');
    Parse("<" + longName + "/>");
    // Refused although an element with exactly this name exists, so a caller cannot tell from the
    // 0 alone whether a name is missing or too long; the message makes the difference.
    EXPECT_EQ(0, Xml_FindPath(xml, longName.c_str(), &found));
    EXPECT_TRUE(capture.Contains("path segment too long"));
    // One character fewer is an allowed segment that simply matches nothing. It would be found if
    // the reader had stored the long name cut to 319 characters.
    EXPECT_EQ(0, Xml_FindPath(xml, longName.substr(0, 319).c_str(), &found));
}

// Size is what the decoder is told, not the true size of the buffer, so small values test the cut.
// Result is 0 when the output was cut.
struct DecodeCase {
    const char *In;
    int Size;
    const char *Out;
    int Result;
};

// The rules differ from those of the document reader. A numeric reference becomes a single byte
// here, where the reader writes UTF-8, and names such as "&GT;" match without regard to case. CR
// LF becomes LF and <br> a line break, but inside CDATA both the markup and the CR LF stay as they
// are.
const DecodeCase kDecodeCases[] = {
    {"&lt;b&GT; &amp;&quot;&apos;", 64, "<b> &\"'", 1},
    {"&nbsp;&copy;", 64, " \xa9", 1},
    {"&#65;&#9;&#321;", 64, "A\tA", 1}, // 321 mod 256 = 65
    {"&#1234;", 64, "&#1234;", 1},      // four digits: no ';' within reach
    {"&#0; &#ab;", 64, "&#0; &#ab;", 1},
    {"a\r\nb<br>c<BR>d", 64, "ab\nc\nd", 1},
    {"x<![CDATA[<&>\r\n]]>y", 64, "x<&>\r\ny", 1},
    {"a < b", 64, "a < b", 1},
    {"abcdef", 4, "abc", 0},
    {"abc", 4, "abc", 0}, // reaching size - 1 stops, even at the end
    {"<![CDATA[abcdef]]>", 4, "abc", 0},
    {"ab", 4, "ab", 1},
};

TEST(XmlDecodeText, Table) {
    testsupport::ConsoleCapture capture;
    for (const DecodeCase &c : kDecodeCases) {
        char buffer[64];
        EXPECT_EQ(c.Result, Xml_DecodeText(c.In, buffer, c.Size)) << c.In;
        EXPECT_STREQ(c.Out, buffer) << c.In;
    }
    // Comes from the row "&#1234;", whose text is kept but reported.
    EXPECT_TRUE(capture.Contains("Unknown escape character (&)[#12]")) << capture.Text();
}

TEST_F(XmlTest, DumpListsTheTree) {
    Parse("<a x=\"1\" y><b>t</b></a>");
    testsupport::ConsoleCapture capture;
    Xml_Dump(xml);
    std::string text = capture.Text();
    // Looks for parts of the output only, so other text around them does not matter. The attribute
    // y has no value and is listed by its name alone.
    EXPECT_NE(std::string::npos, text.find("() a (1): [A:N(x) B(1) N(y)] [  0] \"\"")) << text;
    EXPECT_NE(std::string::npos, text.find(":01      () b (1): [A:] [  1] \"t\"")) << text;
}

// Hostile input: bounded depth, no crash, memory proportional to the input.
TEST_F(XmlTest, DeepNestingIsCutAtTheDepthLimit) {
    testsupport::ConsoleCapture capture;
    std::string deep;
    for (int i = 0; i < 100000; i++)
        deep += "<a>";
    deep += "x";
    Parse(deep + "<after/>");
    int count = 0;
    Xml_GetNodeCount(xml, &count);
    // Levels count from 0, so the limit leaves one node more than its number. The text "x" and the
    // element after it lie beyond the limit and add no node.
    EXPECT_EQ(XML_MAX_DEPTH + 1, count);
    EXPECT_TRUE(capture.Contains("nesting deeper than 256 levels dropped"));
    // Well-formed content past the limit is skipped up to its closing tag.
    std::string closed;
    // Of 300 levels 257 are kept and 43 dropped. If the closing tags of the dropped ones were
    // applied to kept elements, 43 would be left over at the end; taken in pairs, the last would
    // open another a, and "after" would land inside it instead of at depth 0, where it is
    // searched.
    for (int i = 0; i < 300; i++)
        closed += "<a>";
    for (int i = 0; i < 300; i++)
        closed += "</a>";
    Parse(closed + "<after>1</after>");
    XmlNodeStruct *after = nullptr;
    EXPECT_EQ(1, Xml_Find(xml, "after", 0, 0, nullptr, &after));
    int64_t size = 0;
    Xml_GetPrintSize(xml, &size);
    EXPECT_GT(size, 0);
    EXPECT_EQ(1, Xml_Find(xml, "a", XML_NO_DEPTH_LIMIT, 0, nullptr, &after));
    // Chains of declarations (which add no depth) are bounded as well.
    std::string declarations;
    // Each declaration owns what follows it, so these nest in one another although their depth
    // stays 0; a limit on depth alone would not stop them.
    for (int i = 0; i < 100000; i++)
        declarations += "<?x?>";
    Parse(declarations);
    Xml_GetNodeCount(xml, &count);
    EXPECT_EQ(XML_MAX_DEPTH + 1, count);
    EXPECT_EQ(0, Xml_Find(xml, "none", XML_NO_DEPTH_LIMIT, 0, nullptr, &after));
}

// A repeated closing tag alternately opens and closes an element; alternating
// names nest without end under the tolerance rules.
TEST_F(XmlTest, MillionUnmatchedClosingTags) {
    testsupport::ConsoleCapture capture;
    // The first round repeats one name, so the tags pair up into 500,000 elements side by side.
    // The second alternates two names, which never match the innermost open element and so keep
    // nesting until the depth limit.
    for (int alternate = 0; alternate < 2; alternate++) {
        std::string text = "<r>";
        // Alternating names print with deep indentation: fewer of them.
        for (int i = 0; i < (alternate ? 200000 : 1000000); i++)
            text += alternate && i % 2 ? "</b>" : "</a>";
        int64_t blocks = 0, before = 0, after = 0;
        Zyl_MemoryGetUsage(&blocks, &before);
        Parse(text);
        Zyl_MemoryGetUsage(&blocks, &after);
        int count = 0;
        Xml_GetNodeCount(xml, &count);
        if (!alternate) {
            EXPECT_EQ(500001, count); // r and 500,000 empty a
        }
        EXPECT_LE(count, 500001);
        // Read while the tree is still loaded. For 500,001 nodes the bound comes to about 268
        // bytes each.
        EXPECT_LT(after - before, 128 * 1024 * 1024) << count;
        EXPECT_FALSE(Print().empty());
        XmlNodeStruct *found = nullptr;
        EXPECT_EQ(0, Xml_Find(xml, "none", XML_NO_DEPTH_LIMIT, 0, nullptr, &found));
        // Empties the document before the next round takes its starting figure; otherwise the old
        // tree would be counted there, be freed by the next parse and make the growth look
        // smaller.
        Xml_Clear(xml);
    }
}

// Appends stay O(1) for many top-level nodes and many attributes of one tag.
TEST_F(XmlTest, WideListsParseInLinearTime) {
    std::string text;
    for (int i = 0; i < 200000; i++)
        text += "<a/>";
    Parse(text);
    text = "<r";
    // The reader keeps attributes of the same name, unlike Xml_AddAttribute, which refuses a
    // second one. No time is measured here; an append that walked the list would show only as a
    // very slow test.
    for (int i = 0; i < 200000; i++)
        text += " x";
    Parse(text + "/><t/>");
    int count = 0;
    Xml_GetNodeCount(xml, &count);
    // The nodes are r, its 200,000 attributes and t; the nodes of the first parse are gone.
    EXPECT_EQ(200002, count);
    XmlNodeStruct *r = nullptr, *t = nullptr;
    Xml_GetRoot(xml, &r);
    XmlNodeStruct *added = nullptr;
    Xml_AddElement(xml, nullptr, r, &added, "after"); // between r and t at the top
    ASSERT_EQ(1, Xml_RemoveNode(xml, r));
    ASSERT_EQ(1, Xml_GetRoot(xml, &r));
    // When the first top-level node is removed, the next one becomes the root, which also shows
    // that the new node was put right behind r and not at the end.
    EXPECT_EQ(added, r);
    ASSERT_EQ(1, Xml_GetNextSibling(xml, r, &t));
    EXPECT_EQ(0, Xml_GetNextSibling(xml, t, &r));
}

TEST_F(XmlTest, NodeCountIsCapped) {
    testsupport::ConsoleCapture capture;
    std::string text = "<r>";
    // Each element makes four nodes, itself and three attributes, so ten elements more than a
    // quarter of the limit are sure to pass it.
    for (int i = 0; i < XML_MAX_NODES / 4 + 10; i++)
        text += "<a x y z/>";
    Parse(text);
    int count = 0;
    Xml_GetNodeCount(xml, &count);
    EXPECT_EQ(XML_MAX_NODES, count);
    // Only the first 200 characters are shown on failure, since the captured output may be long.
    EXPECT_TRUE(capture.Contains("more than")) << capture.Text().substr(0, 200);
}

TEST_F(XmlTest, TruncatedInputAtEveryLength) {
    const std::string text =
        "<?xml version=\"1.0\"?><Package name=\"p&amp;q\" x='1'><!-- c --><Releases>"
        "<Incremental id=\"5\">&#65;<![CDATA[z]]></Incremental></Releases><e/></Package>";
    // Runs up to and including the full length, so both the empty text and the complete document
    // are covered.
    for (size_t cut = 0; cut <= text.size(); cut++) {
        Parse(text.substr(0, cut));
        std::string printed = Print();
        // What was printed reads again, and prints the same: printing is stable.
        Xml_ParseBuffer(xml, printed.c_str());
        EXPECT_EQ(printed, Print()) << "cut at " << cut;
    }
}

TEST_F(XmlTest, RandomBytes) {
    unsigned seed = (unsigned)std::random_device{}();
    // The seed changes with each run, so it is printed; putting the number in place of the random
    // one repeats a failing run.
    std::printf("XmlTest.RandomBytes seed %u\n", seed);
    std::mt19937 rng(seed);
    const char alphabet[] = "<>/?!=\"' \n&#;:ax[]-";
    const char markup[] = "<<>>//  \nabx;#:";
    for (int round = 0; round < 300; round++) {
        std::string text;
        // Odd rounds stay below 200 characters and even ones below 2000.
        size_t length = rng() % (round % 2 ? 200 : 2000);
        // Odd rounds draw from markup without declarations, <!...> and names
        // that markup cannot hold, so that stability is checked often.
        for (size_t i = 0; i < length; i++) {
            if (round % 2) {
                text += markup[rng() % (sizeof markup - 1)];
                continue;
            }
            // Half of the characters come from the markup set and half are bytes from 1 to 255.
            // Zero is left out because it would end the text that Parse passes on.
            text += rng() % 2 ? alphabet[rng() % (sizeof alphabet - 1)] : (char)(1 + rng() % 255);
        }
        Parse(text);
        int64_t size = 0;
        // Printing is stable (what was printed reads again and prints the same)
        // for every tree that can be printed (no name that markup cannot hold)
        // and holds no declaration or <!...> node: those own the nodes after
        // them, and an owner's closing tag inside one reads as a new element.
        bool stable = text.find_first_of("?!") == std::string::npos;
        // A tree with a name that cannot be written gives 0 here. Print must not be called for it,
        // as its own checks expect success.
        if (Xml_GetPrintSize(xml, &size)) {
            std::string printed = Print();
            if (stable) {
                Xml_ParseBuffer(xml, printed.c_str());
                EXPECT_EQ(printed, Print()) << "round " << round << " read from: " << text;
            }
        }
        // The results are not checked: with random input either answer is right, and the searches
        // only have to come to an end.
        XmlNodeStruct *found = nullptr;
        Xml_Find(xml, "a", XML_NO_DEPTH_LIMIT, 0, nullptr, &found);
        Xml_FindPath(xml, "a.x.a", &found);
    }
}

// Saves two documents alternately until killed.
PORTICO_TEST_CHILD(XmlSaveLoop) {
    XmlStruct *xml = nullptr;
    Xml_Create(&xml);
    XmlNodeStruct *root = nullptr, *item = nullptr;
    Xml_AddElement(xml, nullptr, nullptr, &root, "Doc");
    for (int i = 0; i < 20000; i++) {
        Xml_AddElement(xml, root, nullptr, &item, "Item");
        Xml_SetData(xml, item, "some text that makes the document large");
    }
    // The attribute has to exist before the loop, because Xml_SetAttribute changes an attribute
    // but does not add one.
    Xml_AddAttribute(xml, root, "round", "even");
    // Has no end of its own: the process leaves it only when a save fails, with exit code 1, or
    // when it is killed.
    for (int round = 0;; round++) {
        Xml_SetAttribute(xml, root, "round", round % 2 ? "odd" : "even");
        if (!Xml_SaveFile(xml, args[0].c_str()))
            return 1;
        // Written after the second save, so when the parent sees the marker a complete file is in
        // place and the "odd" state has replaced the "even" one.
        if (round == 1)
            testsupport::WriteFile(args[1], "saved");
    }
}

TEST(XmlSave, KilledWhileSavingLeavesALoadableDocument) {
    testsupport::TempDir dir;
    std::string path = dir / "doc.xml", marker = dir / "marker";
    for (int kill = 0; kill < 5; kill++) {
        // The marker of the round before has to go first, or the wait below would end before the
        // new child has saved anything.
        unlink(marker.c_str());
        pid_t child = testsupport::SpawnChild("XmlSaveLoop", {path, marker});
        ASSERT_GT(child, 0);
        // Waits for the child's first two saves, not for a time; a child that
        // ended before them fails the test instead of leaving it waiting.
        int status = 0;
        // With WNOHANG the call returns 0 as long as the child is running, so any other value
        // means that it ended early.
        while (!testsupport::FileExists(marker)) {
            ASSERT_EQ(0, waitpid(child, &status, WNOHANG)) << "save loop ended, status " << status;
            usleep(1000);
        }
        // Moves the moment of the kill from round to round: 0, 7, 14, 1 and 8 milliseconds after
        // the marker was seen.
        usleep(1000 * (kill * 7 % 20));
        ::kill(child, SIGKILL);
        // A child ended by a signal is expected to give -1. Waiting for it also makes sure that
        // nothing writes the file any more when it is loaded.
        EXPECT_EQ(-1, testsupport::WaitChild(child));
        XmlStruct *xml = nullptr;
        Xml_Create(&xml);
        ASSERT_EQ(1, Xml_LoadFile(xml, path.c_str()));
        XmlNodeStruct *root = nullptr;
        ASSERT_EQ(1, Xml_FindPath(xml, "Doc", &root));
        char round[8];
        ASSERT_EQ(1, Xml_GetAttribute(xml, root, "round", round, sizeof round));
        // Either state is right, as the kill may fall before or after a save takes effect; the
        // count below then shows that the document is whole.
        EXPECT_TRUE(strcmp(round, "odd") == 0 || strcmp(round, "even") == 0) << round;
        int count = 0;
        Xml_GetNodeCount(xml, &count);
        // The element Doc, its attribute and the 20,000 items.
        EXPECT_EQ(20002, count);
        Xml_Destroy(&xml);
    }
}

TEST(XmlDeath, WrongTagStopsTheProgram) {
    // Holds a tag and nothing else, so the check has to stop the program before any further field
    // of the record is read.
    struct Fake {
        const char *Tag;
    } fake = {"other"};
    // The call runs in a child process, so the test itself goes on; the text is matched against
    // what the child wrote to its error output.
    EXPECT_DEATH(Xml_Clear(reinterpret_cast<XmlStruct *>(&fake)), "Struct mismatch pointer");
    EXPECT_DEATH(Xml_Clear(nullptr), "Pointer is NULL");
}

} // namespace
