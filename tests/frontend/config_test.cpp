// The configuration file: every element and conversion, defaults for what is
// missing, and the refusal of files that are missing or not XML.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tinyxml.h>

#include "frontend/config.h"
#include "frontend/xmlload.h"
#include "tests/support/log_capture.h"
#include "tests/support/support.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// Reads body (the text inside the root element) as a configuration.
CConfig ReadConfig(const TempDir &dir, const std::string &body, int *result = nullptr) {
    // Each call writes the same file name in dir, so configurations read through one TempDir
    // replace each other on disk. The configuration is returned even when the read failed, which
    // lets a caller check both the result and the values left behind.
    std::string path = dir / "launcher.config.xml";
    WriteFile(path, "<?xml version=\"1.0\"?>\n<Config>" + body + "</Config>\n");
    CConfig config;
    int read = config.Read(path.c_str());
    if (result != nullptr)
        *result = read;
    return config;
}

// Apart from the updater's mode, the switches and choices here are set to something other than
// their defaults, so an element that was skipped would show up as a wrong value.
TEST(Config, ReadsEveryElementOfEverySection) {
    TempDir dir;
    int result = 0;
    CConfig c = ReadConfig(
        dir,
        "<Launcher><PackageName>launcher</PackageName>"
        "<Url>http://h/launcher.package</Url><AppName>Portico Game</AppName>"
        "<AppRegistryPath>Software\\Portico</AppRegistryPath>"
        "<GlobalSettingsUrl>http://h/settings.ffs</GlobalSettingsUrl>"
        "<ConfigureFirewall>no</ConfigureFirewall><MinimizeToTray>On</MinimizeToTray>"
        "<DisplayEULA>FALSE</DisplayEULA>"
        "<OptionalPatchDownloadDefault>resume</OptionalPatchDownloadDefault>"
        "<MiniDumpType>FULL</MiniDumpType></Launcher>"
        "<Events><OnPlay><RelativePath>bin\\game.sh -w</RelativePath></OnPlay></Events>"
        "<Ports><RandomPortMin>6881</RandomPortMin><RandomPortMax>6999</RandomPortMax></Ports>"
        "<RateLimit><RateLimitEnabled>yes</RateLimitEnabled>"
        "<UploadRate><Default>1000</Default><Max>5000</Max></UploadRate>"
        "<DownloadRate><Max>9000000000</Max><Default>8000000000</Default></DownloadRate>"
        "</RateLimit>"
        "<LayoutInfo><Url>skin/index.html</Url><Width>800</Width><Height>600</Height>"
        "<FrameBitmap>skin\\frame.bmp</FrameBitmap>"
        "<TransparencyColor>255,0,128</TransparencyColor></LayoutInfo>"
        "<Updater><Mode>patcher</Mode><Target>http://h/list.xml</Target>"
        "<OutputPath>game\\data</OutputPath>"
        "<AuthorizationUrl>http://h/auth</AuthorizationUrl></Updater>",
        &result);
    // Stops the test here on a failed read, since each comparison below would then only report a
    // default.
    ASSERT_EQ(result, 1);
    EXPECT_STREQ(c.Launcher.PackageName, "launcher");
    EXPECT_STREQ(c.Launcher.Url, "http://h/launcher.package");
    // Presence needs both the name and the address. The defaults test gives a name alone and gets
    // 0.
    EXPECT_EQ(c.Launcher.IsPresent(), 1);
    EXPECT_STREQ(c.AppName, "Portico Game");
    // The registry path keeps its backslash, unlike the file paths further down, which are
    // rewritten with forward slashes.
    EXPECT_STREQ(c.AppRegistryPath, "Software\\Portico");
    EXPECT_STREQ(c.GlobalSettingsUrl, "http://h/settings.ffs");
    EXPECT_EQ(c.ConfigureFirewall, 0);
    EXPECT_EQ(c.MinimizeToTray, 1);
    EXPECT_EQ(c.DisplayEULA, 0);
    EXPECT_EQ(c.OptionalPatchDownloadDefault, CONFIG_PLAY_RESUME);
    EXPECT_EQ(c.MiniDumpType, 0);
    // Only the separators change: "bin\game.sh -w" becomes "bin/game.sh -w", and the argument
    // after the path stays part of the same text.
    EXPECT_STREQ(c.OnPlayRelativePath, "bin/game.sh -w");
    EXPECT_EQ(c.RandomPortMin, 6881);
    EXPECT_EQ(c.RandomPortMax, 6999);
    EXPECT_EQ(c.RateLimitEnabled, 1);
    EXPECT_EQ(c.UploadRate.Default, 1000);
    EXPECT_EQ(c.UploadRate.Max, 5000);
    // Both download rates exceed 2147483647, so they come through whole only if parsing and
    // storage are wider than 32 bits. This section also gives Max before Default, the reverse of
    // the upload section, so the order of the two must not matter.
    EXPECT_EQ(c.DownloadRate.Default, 8000000000LL);
    EXPECT_EQ(c.DownloadRate.Max, 9000000000LL);
    EXPECT_STREQ(c.LayoutUrl, "skin/index.html");
    EXPECT_EQ(c.LayoutWidth, 800);
    EXPECT_EQ(c.LayoutHeight, 600);
    EXPECT_STREQ(c.FrameBitmap, "skin/frame.bmp");
    // The three numbers are stored in the order written. With 255, 0 and 128 all different, a
    // swapped pair would be noticed.
    EXPECT_EQ(c.TransparencyColor[0], 255);
    EXPECT_EQ(c.TransparencyColor[1], 0);
    EXPECT_EQ(c.TransparencyColor[2], 128);
    // The word "patcher" names the mode that is also the default, so it is the Download case in
    // the conversion table that shows the element being read.
    EXPECT_EQ(c.Updater.Mode, CONFIG_MODE_PACKAGE_LIST);
    EXPECT_STREQ(c.Updater.Target, "http://h/list.xml");
    EXPECT_STREQ(c.Updater.OutputPath, "game/data");
    EXPECT_STREQ(c.Updater.AuthorizationUrl, "http://h/auth");
}

// An empty element, written as <AppName/> or as <Url></Url>, must read like a missing one. The Url
// inside the unknown section must not end up in the launcher or the layout, which is why both are
// checked below.
TEST(Config, DefaultsWhenElementsAreMissingOrEmpty) {
    TempDir dir;
    CConfig c =
        ReadConfig(dir, "<Launcher><AppName/><PackageName>only</PackageName></Launcher>"
                        "<Unknown><Url>x</Url></Unknown><LayoutInfo><Url></Url></LayoutInfo>");
    EXPECT_STREQ(c.AppName, "");
    EXPECT_EQ(c.Launcher.IsPresent(), 0); // a name without an address
    // The defaults are not all zero: the firewall, the EULA and the dump type start at 1. Clearing
    // the structure to zero bytes would therefore not give a default configuration.
    EXPECT_EQ(c.ConfigureFirewall, 1);
    EXPECT_EQ(c.MinimizeToTray, 0);
    EXPECT_EQ(c.DisplayEULA, 1);
    EXPECT_EQ(c.OptionalPatchDownloadDefault, CONFIG_PLAY_CLOSE);
    EXPECT_EQ(c.MiniDumpType, 1);
    EXPECT_EQ(c.RateLimitEnabled, 0);
    EXPECT_STREQ(c.LayoutUrl, "");
    EXPECT_EQ(c.Updater.IsPresent(), 0);
    EXPECT_EQ(c.Updater.Mode, CONFIG_MODE_PACKAGE_LIST);
}

// One element's text and what it reads as, one case per conversion rule.
struct ConversionCase {
    // XML placed inside the root element. It is also printed on failure, where it identifies the
    // case.
    const char *Body;
    // Picks the one number to compare, so that fields of different types fit one table. It is a
    // plain function pointer, so the lambdas in the table must not capture anything.
    int (*Read)(const CConfig &);
    long long Expected;
};

TEST(Config, ConvertsEachValueByItsRule) {
    // Numbers are clamped to their range: -5 gives 0 and 99999999999 gives 2147483647. Text after
    // the digits is ignored, so "480px" gives 480. An unknown switch word keeps the value held so
    // far rather than restoring the default: "1" followed by "what" leaves the rate limit at 1,
    // though its default is 0. PackageList fills the same Updater fields: mode 0 times 10 plus
    // presence 1 gives the expected 1.
    const ConversionCase cases[] = {
        {"<Launcher><ConfigureFirewall>maybe</ConfigureFirewall></Launcher>",
         [](const CConfig &c) { return c.ConfigureFirewall; }, 1},
        {"<Launcher><DisplayEULA>off</DisplayEULA></Launcher>",
         [](const CConfig &c) { return c.DisplayEULA; }, 0},
        {"<Launcher><OptionalPatchDownloadDefault>Continue</OptionalPatchDownloadDefault></"
         "Launcher>",
         [](const CConfig &c) { return c.OptionalPatchDownloadDefault; }, 2},
        {"<Launcher><OptionalPatchDownloadDefault>pause</OptionalPatchDownloadDefault></Launcher>",
         [](const CConfig &c) { return c.OptionalPatchDownloadDefault; }, 0},
        {"<Launcher><MiniDumpType>Normal</MiniDumpType></Launcher>",
         [](const CConfig &c) { return c.MiniDumpType; }, 1},
        {"<Ports><RandomPortMin>-5</RandomPortMin></Ports>",
         [](const CConfig &c) { return c.RandomPortMin; }, 0},
        {"<Ports><RandomPortMax>99999999999</RandomPortMax></Ports>",
         [](const CConfig &c) { return c.RandomPortMax; }, 2147483647},
        {"<RateLimit><RateLimitEnabled>1</RateLimitEnabled><RateLimitEnabled>what</"
         "RateLimitEnabled></RateLimit>",
         [](const CConfig &c) { return c.RateLimitEnabled; }, 1},
        {"<RateLimit><UploadRate><Max>-100</Max></UploadRate></RateLimit>",
         [](const CConfig &c) { return (int)c.UploadRate.Max; }, 0},
        {"<LayoutInfo><Width>-1</Width></LayoutInfo>",
         [](const CConfig &c) { return c.LayoutWidth; }, 0},
        {"<LayoutInfo><Height>480px</Height></LayoutInfo>",
         [](const CConfig &c) { return c.LayoutHeight; }, 480},
        {"<LayoutInfo><TransparencyColor>255,0</TransparencyColor></LayoutInfo>",
         [](const CConfig &c) {
             // Packs the three components into one number with three decimal digits each. For
             // "255,0" that is 255 * 1000000 + 0 * 1000 + 0 = 255000000, so the missing third
             // component must read as 0.
             return c.TransparencyColor[0] * 1000000 + c.TransparencyColor[1] * 1000 +
                    c.TransparencyColor[2];
         },
         255000000},
        {"<Updater><Mode>Download</Mode></Updater>",
         [](const CConfig &c) { return c.Updater.Mode; }, 1},
        {"<PackageList><Url>http://h/l</Url><Mode>PATCHER</Mode></PackageList>",
         [](const CConfig &c) { return c.Updater.Mode * 10 + c.Updater.IsPresent(); }, 1},
        // Within a section a later element overwrites an earlier one.
        {"<Ports><RandomPortMin>1</RandomPortMin><RandomPortMin>2</RandomPortMin></Ports>",
         [](const CConfig &c) { return c.RandomPortMin; }, 2},
        // Names are compared ignoring case.
        {"<lAUNCHER><displayeula>0</displayeula></lAUNCHER>",
         [](const CConfig &c) { return c.DisplayEULA; }, 0},
    };
    for (const ConversionCase &each : cases) {
        // A new directory for each case keeps one case's file from being read by the next.
        TempDir dir;
        CConfig c = ReadConfig(dir, each.Body);
        EXPECT_EQ(each.Read(c), each.Expected) << each.Body;
    }
}

TEST(Config, CutsTextsToTheirFields) {
    TempDir dir;
    // 400 characters are more than either field holds, so both texts have to be cut.
    std::string longText(400, 'a');
    CConfig c = ReadConfig(dir, "<Launcher><AppName>" + longText +
                                    "</AppName></Launcher>"
                                    "<LayoutInfo><Url>" +
                                    longText + "</Url></LayoutInfo>");
    // 319 characters survive. Building a std::string from the field reads up to its NUL, so the
    // comparison also fails if the cut text were left without a terminator.
    EXPECT_EQ(std::string(c.AppName), longText.substr(0, 319));
    EXPECT_EQ(std::string(c.LayoutUrl), longText.substr(0, 319));
}

TEST(Config, RefusesMissingAndMalformedFiles) {
    TempDir dir;
    CConfig c;
    // The capture has to exist before the read whose message it is to hold.
    testsupport::ConsoleCapture console;
    EXPECT_EQ(c.Read((dir / "absent.xml").c_str()), 0);
    EXPECT_TRUE(console.Contains("CConfig::Read() unable to load")) << console.Text();
    // The elements are opened and never closed, so this file exists but is not complete XML.
    testsupport::WriteFile(dir / "bad.xml", "<Config><Launcher>");
    EXPECT_EQ(c.Read((dir / "bad.xml").c_str()), 0);
    // A declaration with no root element after it also counts as a failed read.
    testsupport::WriteFile(dir / "empty.xml", "<?xml version=\"1.0\"?>");
    EXPECT_EQ(c.Read((dir / "empty.xml").c_str()), 0);
    // A failed read leaves the defaults, whatever was read before.
    CConfig read = ReadConfig(dir, "<Launcher><AppName>x</AppName></Launcher>");
    // Reuses the bad.xml written above on an object that already holds a name from a good read.
    EXPECT_EQ(read.Read((dir / "bad.xml").c_str()), 0);
    EXPECT_STREQ(read.AppName, "");
}

// Hostile files are refused before the parser sees them: nesting that would
// exhaust the stack, and a size that would cost hundreds of megabytes.
TEST(Config, RefusesFilesTooDeepOrTooLargeBeforeParsing) {
    TempDir dir;
    // Builds balanced nesting: a depth of 2 gives <a><a></a></a>.
    auto nested = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; i++)
            text += "<a>";
        for (int i = 0; i < depth; i++)
            text += "</a>";
        return text;
    };
    // ReadConfig adds the root, which counts as a level: 63 nested elements make 64 and pass, 64
    // make 65 and are refused. The size cases work alike: XMLLOAD_SIZE_MAX spaces fill the bound
    // before any markup is added, while 200 fewer leave room for the 81 bytes around them.
    struct {
        const char *name;
        std::string body;
        int result;
        // Null for the cases that are accepted, where no message is looked for.
        const char *logged;
    } cases[] = {
        // Open tags alone: a file within the size bound.
        {"nested 300000 deep",
         [] {
             // At 3 bytes a level this is 900,000 bytes, below the bound of 1,048,576. With
             // closing tags it would take 7 bytes a level, about 2,100,000, and be refused for its
             // size before showing anything about depth.
             std::string text;
             for (int i = 0; i < 300000; i++)
                 text += "<a>";
             return text;
         }(),
         0, "nested deeper than 64"},
        {"nested at the bound", nested(XMLLOAD_DEPTH_MAX - 1), 1, nullptr},
        {"nested past the bound", nested(XMLLOAD_DEPTH_MAX), 0, "nested deeper than 64"},
        {"over the size", std::string(XMLLOAD_SIZE_MAX, ' '), 0, "larger than 1048576"},
        {"within the size", std::string(XMLLOAD_SIZE_MAX - 200, ' '), 1, nullptr},
    };
    for (const auto &c : cases) {
        testsupport::ConsoleCapture console;
        // Neither success (1) nor failure (0), so a result that was never stored cannot pass for
        // one.
        int result = -1;
        CConfig config =
            ReadConfig(dir, c.body + "<Launcher><AppName>x</AppName></Launcher>", &result);
        EXPECT_EQ(result, c.result) << c.name << ": " << console.Text();
        // The name stands after the body, so reading "x" shows that the parser got through all of
        // the nesting or padding before it.
        EXPECT_STREQ(config.AppName, c.result == 1 ? "x" : "") << c.name;
        if (c.logged != nullptr) {
            // The message tells which bound refused the file, as the result is 0 for both.
            EXPECT_TRUE(console.Contains(c.logged)) << c.name << ": " << console.Text();
        }
    }
}

TEST(Config, DepthScanSkipsWhatHoldsNoElements) {
    struct {
        // A std::string with an explicit length where the text holds a NUL; a plain literal would
        // end there and the case would test something shorter.
        std::string text;
        // The deepest level of open elements, or -1 for text that is cut short, mismatched or
        // otherwise refused. An element closed in its own tag adds no level, so <a/> alone gives
        // 0.
        int depth;
    } cases[] = {
        {"<?xml version=\"1.0\"?><a><b/><c></c></a>", 2},
        {"<a><!-- <b><c><d> --></a>", 1},
        {"<a><![CDATA[<b><c>]]></a>", 1},
        {"<a x='>' y=\"<b>\"><b>text</b></a>", 2},
        {"<!DOCTYPE a><a/>", 0},
        {"<a>&lt;b&gt;&#60;&#x3c;</a>", 1},
        {"<a/> text <b><c></c></b>", 0}, // the parser stops at text outside the root
        {"<a><b>", -1},
        {"<a><!-- open", -1},
        {"<a></a></b>", -1},
        {"<a x='>", -1},
        {"<a></b>", -1},
        {"<a x='1' x='2'><b></b></a>", -1},
        {std::string("<a><!--\0--></a>", 15), -1}, // the parser stops at the NUL
        {std::string("<a x='\0' ></a>", 14), -1},
        {"<a><a><a><a></a></a></a></a>", 4},
    };
    // The limit of 8 lies above the deepest case, which is 4, so it does not affect these results.
    for (const auto &c : cases)
        EXPECT_EQ(Frontend_XmlDepth(c.text.data(), c.text.size(), 8), c.depth) << c.text;
    // Four open tags of 3 bytes against a limit of 3: the scan reports 4 as soon as the limit is
    // passed. Had it read on to the end, the unclosed tags would have given -1.
    EXPECT_EQ(Frontend_XmlDepth("<a><a><a><a>", 12, 3), 4);
}

// Markup TinyXML ends sooner than the XML rules would, or bytes it steps over:
// what follows is read as elements, and the scan counts them as it will.
TEST(Config, DepthScanCountsNestingHiddenWhereTheParserReadsElements) {
    // In "<?x ><a>..." the first '>' already ends the instruction, so a, b and c count as 3
    // levels. In "<a>&#x</a>x;<b>" the entity runs to the ';' and swallows the end tag, so b opens
    // inside r and a, at level 3. The byte 0xC3 starts a two-byte character and takes the next
    // byte with it, be it a quote, a '<' or a NUL.
    struct {
        const char *name;
        std::string text;
        int depth;
    } cases[] = {
        {"processing instruction", "<?x ><a><b><c></c></b></a> ?>", 3},
        {"declaration", "<?xml version='1' ><a><b></b></a>?>", 2},
        {"quote in unknown markup", "<!x '><a><b></b></a>'>", 2},
        {"entity over an end tag", "<r><a>&#x</a>x;<b></b></a></r>", 3},
        {"entity over elements", "<r>&#x<a><b>x;</r>", 1},
        {"lead byte over a quote", "<r a=\"\xc3\"\" ><a><b></b></a></r>", 3},
        {"lead byte over a '<'", "<r>\xc3<a></r>", 1},
        {"lead byte over a NUL", std::string("<r>\xc3\0<a><b></b></a></r>", 24), 3},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Frontend_XmlDepth(c.text.data(), c.text.size(), 8), c.depth) << c.name;
        // What TinyXML reads: the same bytes, NUL bytes after them.
        std::string padded = c.text + std::string(8, '\0');
        TiXmlDocument document;
        // The encoding is given explicitly because TinyXML joins a lead byte with the byte after
        // it only when reading UTF-8.
        document.Parse(padded.c_str(), nullptr, TIXML_ENCODING_UTF8);
        // Shows that TinyXML accepts each text, so the depths in the table belong to input the
        // parser would really go through. The parsed tree itself is not measured.
        EXPECT_FALSE(document.Error()) << c.name << ": " << document.ErrorDesc();
    }
}

// 40,000 levels hidden behind "<?": the file is refused before TinyXML's
// recursion could overflow the stack.
TEST(Config, DeepNestingHiddenInMarkupIsRefused) {
    // Open tags alone come to 120,000 bytes, well within the size bound, so depth is what must
    // stop the file.
    std::string levels;
    for (int i = 0; i < 40000; i++)
        levels += "<a>";
    for (const char *opening : {"<?x ", "<!DOCTYPE x "}) {
        SCOPED_TRACE(opening);
        TempDir dir;
        testsupport::ConsoleCapture console;
        std::string path = dir / "launcher.config.xml";
        // Written directly, as ReadConfig would put its own declaration and root in front. The '>'
        // right after the opening is where TinyXML ends the markup; the "?>" at the far end is
        // where the XML rules would end an instruction.
        WriteFile(path, std::string(opening) + ">" + levels + "?>");
        CConfig config;
        EXPECT_EQ(config.Read(path.c_str()), 0);
        // The unclosed tags would make the read fail anyway, so only the message proves that the
        // depth scan refused the file.
        EXPECT_TRUE(console.Contains("elements nested deeper than 64")) << console.Text();
    }
}

} // namespace
