// Reads "launcher.config.xml" with TinyXML: sections under the root, element
// names compared ignoring case, empty elements skipped, unknown ones ignored.
#include "frontend/config.h"

#include "core/zyl.h"
#include "frontend/frontendlog.h"
#include "frontend/xmlload.h"

#include <tinyxml.h>

// Fills the configuration object from one XML file. Read puts every field back to its default,
// loads the document and hands each recognised section under the root to a reader function, which
// compares element names in a chain and stores the converted text. The readers report no failures:
// an element that is absent or has no text leaves its field alone, so the outcome is the defaults
// with the file's values laid over them. Sections may come in any order and may repeat; where two
// elements set the same field, the later one wins.
void CConfig::Reset() {
    // Plain data fields: the copy keeps this object's own vtable pointer.
    *this = CConfig();
}

namespace {

int NameIs(const TiXmlElement *element, const char *name) {
    return Zyl_StrEqualNoCase(element->Value(), name);
}

// The element's text, or null when it has none (such elements are skipped).
const char *TextOf(const TiXmlElement *element) {
    // TinyXML's GetText looks only at the first child node, so an element that opens with a
    // comment or a nested element counts as having no text. The pointer belongs to the document,
    // which is why callers copy the text into fixed fields.
    const char *text = element->GetText();
    return text != nullptr && text[0] != 0 ? text : nullptr;
}

// Clamps instead of rejecting: -5 becomes 0, and 0 and above pass unchanged.
int32_t NotNegative(int32_t value) {
    return value < 0 ? 0 : value;
}

// "1"/"0", "TRUE"/"FALSE", "YES"/"NO", "ON"/"OFF" in any case; other texts
// give fallback.
int32_t BoolOr(const char *text, int32_t fallback) {
    int value = 0;
    // The parsed value counts only when the parser returns exactly 1; every other return gives
    // fallback.
    return Zyl_ParseBool(text, &value, fallback) == 1 ? value : fallback;
}

// Only PackageName and Url go into the nested Launcher package; the other elements of this section
// fill fields of the configuration itself.
void ReadLauncher(CConfig *config, const TiXmlElement *section) {
    for (const TiXmlElement *e = section->FirstChildElement(); e; e = e->NextSiblingElement()) {
        const char *text = TextOf(e);
        if (text == nullptr)
            continue;
        // The fallback of 1 is for text that is not a boolean, while an absent element keeps the
        // class default, which for MinimizeToTray is 0. The two word choices also have a
        // catch-all: OptionalPatchDownloadDefault becomes CONFIG_PLAY_CLOSE for any text but
        // RESUME or CONTINUE, and MiniDumpType becomes 1 for any text but Full.
        if (NameIs(e, "PackageName"))
            Zyl_StrCopy(config->Launcher.PackageName, text, CONFIG_TEXT_SIZE);
        else if (NameIs(e, "Url"))
            Zyl_StrCopy(config->Launcher.Url, text, CONFIG_TEXT_SIZE);
        else if (NameIs(e, "AppName"))
            Zyl_StrCopy(config->AppName, text, CONFIG_TEXT_SIZE);
        else if (NameIs(e, "AppRegistryPath"))
            Zyl_StrCopy(config->AppRegistryPath, text, CONFIG_TEXT_SIZE);
        else if (NameIs(e, "GlobalSettingsUrl"))
            Zyl_StrCopy(config->GlobalSettingsUrl, text, CONFIG_TEXT_SIZE);
        else if (NameIs(e, "ConfigureFirewall"))
            config->ConfigureFirewall = BoolOr(text, 1);
        else if (NameIs(e, "MinimizeToTray"))
            config->MinimizeToTray = BoolOr(text, 1);
        else if (NameIs(e, "DisplayEULA"))
            config->DisplayEULA = BoolOr(text, 1);
        else if (NameIs(e, "OptionalPatchDownloadDefault"))
            config->OptionalPatchDownloadDefault =
                Zyl_StrEqualNoCase(text, "RESUME")     ? CONFIG_PLAY_RESUME
                : Zyl_StrEqualNoCase(text, "CONTINUE") ? CONFIG_PLAY_CONTINUE
                                                       : CONFIG_PLAY_CLOSE;
        else if (NameIs(e, "MiniDumpType"))
            config->MiniDumpType = Zyl_StrEqualNoCase(text, "Full") ? 0 : 1;
    }
}

// The command line sits one level deeper than in the other sections, as OnPlay/RelativePath, hence
// the second loop. Other events are passed over.
void ReadEvents(CConfig *config, const TiXmlElement *section) {
    for (const TiXmlElement *e = section->FirstChildElement(); e; e = e->NextSiblingElement()) {
        if (!NameIs(e, "OnPlay"))
            continue;
        for (const TiXmlElement *c = e->FirstChildElement(); c; c = c->NextSiblingElement()) {
            const char *text = TextOf(c);
            if (text != nullptr && NameIs(c, "RelativePath")) {
                Zyl_StrCopy(config->OnPlayRelativePath, text, CONFIG_TEXT_SIZE);
                // Runs on the field after the copy because it needs writable text; the XML's own
                // text is const.
                Frontend_SlashPath(config->OnPlayRelativePath);
            }
        }
    }
}

void ReadPorts(CConfig *config, const TiXmlElement *section) {
    for (const TiXmlElement *e = section->FirstChildElement(); e; e = e->NextSiblingElement()) {
        const char *text = TextOf(e);
        if (text == nullptr)
            continue;
        if (NameIs(e, "RandomPortMin"))
            config->RandomPortMin = NotNegative(Frontend_ParseInt32(text));
        else if (NameIs(e, "RandomPortMax"))
            config->RandomPortMax = NotNegative(Frontend_ParseInt32(text));
    }
}

// Default is stored as parsed, sign included; only Max is clamped.
void ReadRate(CConfigRate *rate, const TiXmlElement *element) {
    for (const TiXmlElement *c = element->FirstChildElement(); c; c = c->NextSiblingElement()) {
        const char *text = TextOf(c);
        if (text == nullptr)
            continue;
        if (NameIs(c, "Default"))
            rate->Default = Frontend_ParseInt64(text);
        else if (NameIs(c, "Max")) {
            // A negative bound would make every rate negative: it reads as 0.
            int64_t max = Frontend_ParseInt64(text);
            rate->Max = max < 0 ? 0 : max;
        }
    }
}

void ReadRateLimit(CConfig *config, const TiXmlElement *section) {
    for (const TiXmlElement *e = section->FirstChildElement(); e; e = e->NextSiblingElement()) {
        // The rate elements hold child elements rather than text, so this loop cannot skip
        // textless elements up front as the other readers do: both rates would be lost. Only
        // RateLimitEnabled is tested for text, and an unreadable value there keeps the current
        // setting.
        if (NameIs(e, "UploadRate"))
            ReadRate(&config->UploadRate, e);
        else if (NameIs(e, "DownloadRate"))
            ReadRate(&config->DownloadRate, e);
        else if (NameIs(e, "RateLimitEnabled") && TextOf(e) != nullptr)
            config->RateLimitEnabled = BoolOr(TextOf(e), config->RateLimitEnabled);
    }
}

// "red,green,blue"; missing pieces stay 0.
void ReadColor(CConfig *config, const char *text) {
    // Each pass parses from the start of the remaining text, so the number parser has to stop at
    // the comma by itself. For "10,20" the first pass stores 10 and steps past the comma, the
    // second stores 20 and returns at the end of the text, and the third component is left as it
    // was. Anything after a third number is ignored.
    for (int i = 0; i < 3; i++) {
        config->TransparencyColor[i] = Frontend_ParseInt32(text);
        while (*text != 0 && *text != ',')
            text++;
        // Returning here keeps the step below from moving past the terminating zero.
        if (*text == 0)
            return;
        text++;
    }
}

void ReadLayout(CConfig *config, const TiXmlElement *section) {
    for (const TiXmlElement *e = section->FirstChildElement(); e; e = e->NextSiblingElement()) {
        const char *text = TextOf(e);
        if (text == nullptr)
            continue;
        // The copy is held to the ordinary 320-byte text size although LayoutUrl has 4096 bytes;
        // the rest is room for macro expansion.
        if (NameIs(e, "Url"))
            Zyl_StrCopy(config->LayoutUrl, text, CONFIG_TEXT_SIZE);
        else if (NameIs(e, "Width"))
            config->LayoutWidth = NotNegative(Frontend_ParseInt32(text));
        else if (NameIs(e, "Height"))
            config->LayoutHeight = NotNegative(Frontend_ParseInt32(text));
        else if (NameIs(e, "FrameBitmap")) {
            Zyl_StrCopy(config->FrameBitmap, text, CONFIG_TEXT_SIZE);
            Frontend_SlashPath(config->FrameBitmap);
        } else if (NameIs(e, "TransparencyColor")) {
            ReadColor(config, text);
        } else if (NameIs(e, "LoadTimeout")) {
            int32_t seconds = Frontend_ParseInt32(text);
            // A value such as "0" or "-3" leaves the timeout as it was, 30 after a reset, rather
            // than being clamped.
            if (seconds >= 1)
                config->LayoutLoadTimeout = seconds;
        }
    }
}

// Serves both the Updater and the PackageList section, which fill the same object. Target and Url
// are two names for one field.
void ReadUpdater(CConfig *config, const TiXmlElement *section) {
    CUpdaterInfo &updater = config->Updater;
    for (const TiXmlElement *e = section->FirstChildElement(); e; e = e->NextSiblingElement()) {
        const char *text = TextOf(e);
        if (text == nullptr)
            continue;
        // Without a Mode element the default, package list, stands; with one, any text other than
        // Patcher selects the download mode.
        if (NameIs(e, "Mode"))
            updater.Mode = Zyl_StrEqualNoCase(text, "Patcher") ? CONFIG_MODE_PACKAGE_LIST
                                                               : CONFIG_MODE_DOWNLOAD;
        else if (NameIs(e, "Target") || NameIs(e, "Url"))
            Zyl_StrCopy(updater.Target, text, CONFIG_TEXT_SIZE);
        else if (NameIs(e, "OutputPath")) {
            Zyl_StrCopy(updater.OutputPath, text, CONFIG_TEXT_SIZE);
            Frontend_SlashPath(updater.OutputPath);
        } else if (NameIs(e, "AuthorizationUrl"))
            Zyl_StrCopy(updater.AuthorizationUrl, text, CONFIG_TEXT_SIZE);
    }
}

} // namespace

// The reset comes before loading, so a failed read leaves plain defaults and no values from an
// earlier file. The document is local and dies on return; that works because the readers copy all
// text they keep.
int CConfig::Read(const char *path) {
    Reset();
    TiXmlDocument document;
    if (Frontend_LoadXml(&document, path, "CConfig::Read()") != 1)
        return 0;
    const TiXmlElement *root = document.RootElement();
    // A document can load and still have no root, for example when it holds only a comment.
    if (root == nullptr) {
        Frontend_Log(FRONTEND_LOG_WARNING, "CConfig::Read() no root element in [%s]", path);
        return 0;
    }
    for (const TiXmlElement *s = root->FirstChildElement(); s; s = s->NextSiblingElement()) {
        if (NameIs(s, "Launcher"))
            ReadLauncher(this, s);
        else if (NameIs(s, "Events"))
            ReadEvents(this, s);
        else if (NameIs(s, "Ports"))
            ReadPorts(this, s);
        else if (NameIs(s, "RateLimit"))
            ReadRateLimit(this, s);
        else if (NameIs(s, "LayoutInfo"))
            ReadLayout(this, s);
        else if (NameIs(s, "Updater") || NameIs(s, "PackageList"))
            ReadUpdater(this, s);
    }
    // Success means the file was loaded and has a root, not that any known section was found in
    // it.
    return 1;
}
