// The window's parts that need no display: the shape's runs from frame pixels,
// the language module, the agreement's text conversion and the log's copy text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/bitmapregion.h"
#include "frontend/dialogs.h"
#include "frontend/language.h"
#include "tests/support/support.h"

namespace {

// Pixels from rows of characters: '#' opaque (white), '.' the transparency
// colour (magenta), in 3 or 4 channels with a padded stride.
struct Frame {
    // pixels.data points into this buffer. Moving a Frame keeps the buffer and so the pointer; a
    // copied Frame would still point at the pixels of the one it was copied from.
    std::vector<uint8_t> bytes;
    BitmapRegionPixels pixels;
};

// The width comes from the first row alone, and the other rows are indexed with it, so no row may
// be shorter than the first. No rows at all give width and height 0.
Frame MakeFrame(const std::vector<std::string> &rows, int channels) {
    Frame frame;
    int width = rows.empty() ? 0 : static_cast<int>(rows[0].size());
    // Five spare bytes end each row, so the stride is not width times channels. "##" in 3 channels
    // has 6 bytes of pixels in an 11-byte row, and a reader that stepped by the width would go
    // wrong from the second row on.
    int stride = width * channels + 5;
    frame.bytes.assign(static_cast<size_t>(stride) * rows.size(), 0);
    for (size_t y = 0; y < rows.size(); y++) {
        for (int x = 0; x < width; x++) {
            uint8_t *p = frame.bytes.data() + y * stride + x * channels;
            bool opaque = rows[y][x] == '#';
            p[0] = 255;
            // White and magenta differ in this middle channel alone, so the frame reads the same
            // whether the bytes are taken as RGB or BGR.
            p[1] = opaque ? 255 : 0;
            p[2] = 255;
            if (channels == 4)
                p[3] = 0; // alpha plays no part
        }
    }
    frame.pixels = {frame.bytes.data(), width, static_cast<int>(rows.size()), stride, channels};
    return frame;
}

// Must stay equal to the three bytes MakeFrame writes for '.', or no pixel would count as
// transparent.
const uint8_t kMagenta[3] = {255, 0, 255};

// Each run becomes "x,y+WxH" and a space, the last one too, which is why the expected texts end in
// a space. The order of the runs is compared along with their sizes.
std::string Show(const std::vector<cairo_rectangle_int_t> &runs) {
    std::string text;
    for (const cairo_rectangle_int_t &r : runs)
        text += std::to_string(r.x) + "," + std::to_string(r.y) + "+" + std::to_string(r.width) +
                "x" + std::to_string(r.height) + " ";
    return text;
}

// The clip size stands for the window and may be smaller or larger than the rows. The expected
// runs go top to bottom, and left to right within a row.
struct RunCase {
    const char *name;
    std::vector<std::string> rows;
    int clipWidth, clipHeight;
    const char *expected;
};

TEST(BitmapRegionTest, RunsOfEachRow) {
    const RunCase cases[] = {
        {"transparent row adds nothing, full row one run", {"....", "####"}, 4, 2, "0,1+4x1 "},
        {"runs end at transparency and at the row's end",
         {"##.#", ".##."},
         4,
         2,
         "0,0+2x1 3,0+1x1 1,1+2x1 "},
        {"window narrower and lower than the bitmap",
         {"####", "####", "####"},
         2,
         2,
         "0,0+2x1 0,1+2x1 "},
        {"window larger than the bitmap", {"#."}, 100, 100, "0,0+1x1 "},
        {"no window", {"##"}, 0, 0, ""},
    };
    // Both channel counts must give the same runs. With 4 channels the fourth byte is 0 even for
    // opaque pixels, so a reader that looked at alpha would show up here.
    for (int channels : {3, 4}) {
        for (const RunCase &c : cases) {
            Frame frame = MakeFrame(c.rows, channels);
            std::vector<cairo_rectangle_int_t> runs;
            // The result is 1 for a valid bitmap even if it yields no run, as in the case with a 0
            // by 0 window; success and an empty list go together there.
            ASSERT_EQ(
                BitmapRegion_CollectRuns(frame.pixels, kMagenta, c.clipWidth, c.clipHeight, &runs),
                1)
                << c.name;
            EXPECT_EQ(Show(runs), c.expected) << c.name << " with " << channels << " channels";
        }
    }
}

TEST(BitmapRegionTest, CheckerboardRegionHoldsExactlyItsRuns) {
    std::vector<std::string> rows;
    for (int y = 0; y < 16; y++) {
        std::string row;
        // Cells are two pixels wide and one high: row 0 is "##..##..", row 1 "..##..##". That
        // makes 4 runs a row and 64 in all, and no run has another straight above or below it to
        // merge with.
        for (int x = 0; x < 16; x++)
            row += ((x / 2 + y) % 2 == 0) ? '#' : '.';
        rows.push_back(row);
    }
    Frame frame = MakeFrame(rows, 3);
    cairo_region_t *region = BitmapRegion_Create(frame.pixels, kMagenta, 16, 16);
    ASSERT_NE(region, nullptr);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            EXPECT_EQ(cairo_region_contains_point(region, x, y) != 0, rows[y][x] == '#')
                << x << "," << y;
    // Column 16 is the first past the right edge. The pattern would be opaque there, so a run that
    // went beyond the clip width would be caught.
    EXPECT_FALSE(cairo_region_contains_point(region, 16, 0));
    cairo_region_destroy(region);
}

TEST(BitmapRegionTest, RefusesInvalidPixels) {
    Frame frame = MakeFrame({"##"}, 3);
    std::vector<cairo_rectangle_int_t> runs;
    // One thing is wrong in each entry: no data, 2 channels, a stride of 5 where 2 pixels of 3
    // bytes need 6, a width over 8192, a negative width. The stride of 30000 exceeds 8193 * 3 =
    // 24579, so the width itself is what gets refused there.
    BitmapRegionPixels bad[] = {
        {nullptr, 2, 1, 11, 3},
        {frame.bytes.data(), 2, 1, 11, 2},
        {frame.bytes.data(), 2, 1, 5, 3},
        {frame.bytes.data(), 8193, 1, 30000, 3},
        {frame.bytes.data(), -1, 1, 11, 3},
    };
    for (const BitmapRegionPixels &pixels : bad) {
        EXPECT_EQ(BitmapRegion_CollectRuns(pixels, kMagenta, 2, 1, &runs), 0);
        EXPECT_EQ(BitmapRegion_Create(pixels, kMagenta, 2, 1), nullptr);
    }
    // The same list went through all the refused calls, so none of them may have added a run
    // before failing.
    EXPECT_TRUE(runs.empty());
}

TEST(LanguageModuleTest, ReadsStringsById) {
    testsupport::TempDir dir;
    std::string path = dir.path() + "/launcher.lang-en.xml";
    testsupport::WriteFile(path, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<Strings><String id=\"127\">Cannot start</String>"
                                 "<String id=\"136\">Acc\xC3\xA9pter</String>"
                                 "<String id=\"0\">zero</String><String id=\"x\">bad</String>"
                                 "<String>none</String><String id=\"159\"/></Strings>");
    CLanguageModule language;
    ASSERT_EQ(language.Load(path.c_str()), 1);
    EXPECT_STREQ(language.Get(127), "Cannot start");
    EXPECT_STREQ(language.Get(136), "Acc\xC3\xA9pter");
    // An element without text, an id not in the file and id 0 all read as the empty string, so a
    // caller cannot tell them apart and needs no null check.
    EXPECT_STREQ(language.Get(159), "");
    EXPECT_STREQ(language.Get(140), "");
    EXPECT_STREQ(language.Get(0), "");
    EXPECT_EQ(CLanguageModule::FileNameFor("en"), "launcher.lang-en.xml");
}

TEST(LanguageModuleTest, MissingOrBrokenFileLoadsNothing) {
    testsupport::TempDir dir;
    std::string broken = dir.path() + "/broken.xml";
    testsupport::WriteFile(broken, "<Strings><String id=\"127\">open");
    // The broken file has the opening tag and text of string 127 but ends before it closes.
    // Get(127) must still be empty: what was read before the error is not kept.
    for (const std::string &path : {dir.path() + "/missing.xml", broken}) {
        CLanguageModule language;
        EXPECT_EQ(language.Load(path.c_str()), 0) << path;
        EXPECT_EQ(language.IsLoaded(), 0);
        EXPECT_STREQ(language.Get(127), "");
    }
}

TEST(LanguageModuleTest, ShippedModuleHasEveryString) {
    CLanguageModule language;
    std::string path = std::string(PORTICO_SOURCE_DIR) + "/frontend/launcher.lang-en.xml";
    ASSERT_EQ(language.Load(path.c_str()), 1);
    // Get answers an unknown id with an empty string, so comparing with "" finds a string that is
    // missing as well as one left blank.
    for (int id : {116, 122, 123, 127, 134, 135, 136, 137, 138, 140, 161, 162, 163})
        EXPECT_STRNE(language.Get(id), "") << id;
}

TEST(EulaTextTest, KeepsUtf8AndConvertsWindows1252) {
    EXPECT_EQ(EULA_ToUtf8("plain \xE2\x80\x9Cquoted\xE2\x80\x9D"),
              "plain \xE2\x80\x9Cquoted\xE2\x80\x9D");
    // The byte E9 followed by a space is not valid UTF-8, so the text has to be taken as
    // Windows-1252. There 93 and 94 are curly quotes and 80 is the euro sign, each of which grows
    // from one byte to three.
    EXPECT_EQ(EULA_ToUtf8("caf\xE9 \x93q\x94 \x80"),
              "caf\xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D \xE2\x82\xAC");
    EXPECT_EQ(EULA_ToUtf8(""), "");
}

TEST(LogDialogTest, CopyTextEndsEveryLine) {
    EXPECT_EQ(LogDlg_Text({}), "");
    // The newline ends a line rather than separating two, so an empty line still gives one and the
    // last line has its own. An empty log gives no newline at all.
    EXPECT_EQ(LogDlg_Text({"a b", "", "c"}), "a b\n\nc\n");
}

} // namespace
