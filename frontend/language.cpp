// Reads the language module with TinyXML: every <String id="N"> under the root,
// the id in decimal (1 to 65535), the text as UTF-8; later duplicates win.
#include "frontend/language.h"

#include "frontend/frontendlog.h"
#include "frontend/xmlload.h"

#include <tinyxml.h>

// Keeps a table of numbered texts filled from one XML file and answers lookups from it. Load
// empties the table first, so a failed load leaves no strings behind, and Loaded becomes 1 after
// the elements are read. Get returns a pointer into the table, which a later Load or Free can
// invalidate.
std::string CLanguageModule::FileNameFor(const char *code) {
    return std::string("launcher.lang-") + code + ".xml";
}

int CLanguageModule::Load(const char *path) {
    Free();
    TiXmlDocument document;
    if (Frontend_LoadXml(&document, path, "CLanguageModule::Load()") != 1)
        return 0;
    const TiXmlElement *root = document.RootElement();
    if (root == nullptr) {
        Frontend_Log(FRONTEND_LOG_WARNING, "CLanguageModule::Load() [%s] has no root", path);
        return 0;
    }
    for (const TiXmlElement *e = root->FirstChildElement("String"); e;
         e = e->NextSiblingElement("String")) {
        const char *id = e->Attribute("id");
        if (id == nullptr)
            continue;
        int64_t number = Frontend_ParseInt64(id);
        // An id without digits reads as 0 and a huge one saturates, so this range test drops both.
        if (number < 1 || number > 65535)
            continue;
        const char *text = e->GetText();
        char copy[LANGUAGE_TEXT_SIZE];
        // An element without text is stored as an empty string.
        Frontend_CopyUtf8(copy, text != nullptr ? text : "", sizeof(copy));
        Strings[static_cast<int>(number)] = copy;
    }
    Loaded = 1;
    return 1;
}

const char *CLanguageModule::Get(int id) const {
    auto found = Strings.find(id);
    return found == Strings.end() ? "" : found->second.c_str();
}

void CLanguageModule::Free() {
    Strings.clear();
    Loaded = 0;
}
