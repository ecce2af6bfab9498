// The page's scripting object: method lookup, the parse of a call's event name
// and parameter text ("type:value|type:value"), and the hand-over to the facade.
#include "frontend/scriptdispatcher.h"

#include "core/zyl.h"
#include "frontend/frontendlog.h"
#include "frontend/scriptfacade.h"

#include <cstring>
#include <string>

namespace {

// The one table behind GetIDOfName and Invoke. The ids must stay consecutive in this order:
// ScriptFacadeWebKit::HandleCall adds a message code to SCRIPT_DISPID_RETURNBOOL, so code 2 has to
// land on 0x1032B, the string method.
const struct {
    const char *Name;
    int Id;
} kMethods[] = {
    {"XRBLauncher_ReturnBool", SCRIPT_DISPID_RETURNBOOL},
    {"XRBLauncher_ReturnSettings", SCRIPT_DISPID_RETURNSETTINGS},
    {"XRBLauncher_ReturnString", SCRIPT_DISPID_RETURNSTRING},
    {"XRBLauncher_ReturnPackageOptions", SCRIPT_DISPID_RETURNPACKAGEOPTIONS},
};

// Fills parameter from one "type:value" token; a string value keeps its first
// 127 bytes (cut before a character that would not fit whole).
void ParseToken(ScriptParameter *parameter, const std::string &token) {
    // The zeroed record is already a string parameter with an empty text. A token without a colon
    // ends as just that and still takes its place in the array, so the parameters after it keep
    // their positions.
    std::memset(parameter, 0, sizeof(*parameter));
    parameter->Type = SCRIPT_VALUE_STRING;
    size_t colon = token.find(':');
    if (colon == std::string::npos) {
        Frontend_Log(FRONTEND_LOG_WARNING, "Unable to properly parse [%s]", token.c_str());
        return;
    }
    // Only the first colon splits, so a value may hold more of them: "string:a:b" gives type
    // "string" and value "a:b".
    std::string type = token.substr(0, colon);
    std::string value = token.substr(colon + 1);
    if (Zyl_StrEqualNoCase(type.c_str(), "int")) {
        parameter->Type = SCRIPT_VALUE_INT;
        parameter->Value.Int = Frontend_ParseInt32(value.c_str());
    } else if (Zyl_StrEqualNoCase(type.c_str(), "double")) {
        parameter->Type = SCRIPT_VALUE_DOUBLE;
        parameter->Value.Double = Zyl_AtoF(value.c_str());
    } else if (Zyl_StrEqualNoCase(type.c_str(), "numeric")) {
        parameter->Type = SCRIPT_VALUE_NUMERIC;
        parameter->Value.Numeric = Frontend_ParseInt64(value.c_str());
    } else if (Zyl_StrEqualNoCase(type.c_str(), "bool")) {
        int flag = 0;
        Zyl_ParseBool(value.c_str(), &flag, 0);
        parameter->Type = SCRIPT_VALUE_BOOL;
        parameter->Value.Bool = flag;
    } else {
        // "string" and any unknown type name.
        Frontend_CopyUtf8(parameter->Value.Text, value.c_str(), SCRIPT_PARAMETER_VALUE_SIZE);
    }
}

} // namespace

ScriptDispatcher::ScriptDispatcher(ScriptFacade *facade) : Facade(facade) {}

int ScriptDispatcher::AddRef() {
    return ++References;
}

int ScriptDispatcher::Release() {
    // The new count is kept in a local because the member is gone after the delete. The destructor
    // is private, so outside code can end the object only through here.
    int left = --References;
    if (left == 0)
        delete this;
    return left;
}

int ScriptDispatcher::GetIDOfName(const char *name) {
    for (const auto &method : kMethods)
        if (name != nullptr && std::strcmp(name, method.Name) == 0)
            return method.Id;
    return SCRIPT_DISPID_UNKNOWN;
}

int ScriptDispatcher::ParseParameters(ScriptCall *call, const ScriptPageValue *arguments,
                                      int count) {
    // Cleared before any check, so a refused call leaves an empty event name and no parameters.
    std::memset(&call->Event, 0, sizeof(call->Event));
    call->Parameters.clear();
    if (count <= 0 || count >= 3) {
        Frontend_Log(FRONTEND_LOG_WARNING,
                     "ScriptDispatcher::ParseParameters() insufficient # of parameters");
        return SCRIPT_PARSE_FAILED;
    }
    // Both arguments are checked before either is used; a number or other non-text value in any
    // place refuses the whole call.
    for (int i = 0; i < count; i++) {
        if (arguments[i].IsText != 1 || arguments[i].Text == nullptr) {
            Frontend_Log(FRONTEND_LOG_WARNING,
                         "ScriptDispatcher::ParseParameters() argument not a BSTR");
            return SCRIPT_PARSE_FAILED;
        }
    }
    Frontend_CopyUtf8(call->Event.Name, arguments[0].Text, SCRIPT_EVENT_NAME_SIZE);
    if (count == 1)
        return SCRIPT_PARSE_OK;
    // Only the first 319 bytes of the parameter text count.
    char counted[SCRIPT_PARAMETER_TEXT_MAX + 1];
    // The limit applies to the whole text before it is split, so the token that straddles byte 319
    // is parsed from what remains of it.
    Frontend_CopyUtf8(counted, arguments[1].Text, sizeof(counted));
    std::string text = counted;
    size_t start = 0;
    // "int:5||bool:1" (13 bytes) gives tokens at 0 and 7; the empty one at 6 is skipped, then
    // start becomes 14 and the loop ends. With <=, a trailing '|' yields one more empty token,
    // skipped as well.
    while (start <= text.size()) {
        size_t end = text.find('|', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start) {
            ScriptParameter parameter;
            ParseToken(&parameter, text.substr(start, end - start));
            call->Parameters.push_back(parameter);
        }
        start = end + 1;
    }
    // Taken only after the last push_back, since growth moves the array. Parameters must not
    // change while Event is in use.
    call->Event.Parameters = call->Parameters.empty() ? nullptr : call->Parameters.data();
    call->Event.Count = (int32_t)call->Parameters.size();
    return SCRIPT_PARSE_OK;
}

int ScriptDispatcher::Invoke(int dispid, const ScriptPageValue *arguments, int count,
                             int *boolAnswer, char *text, int size) {
    int known = 0;
    for (const auto &method : kMethods)
        known |= method.Id == dispid;
    if (!known)
        return 1; // the answers stay untouched
    // Preset before the parse, so a call of the wrong shape answers false or an empty text.
    if (dispid == SCRIPT_DISPID_RETURNBOOL)
        *boolAnswer = 0;
    else if (size > 0)
        text[0] = 0;
    ScriptCall call;
    if (ParseParameters(&call, arguments, count) != SCRIPT_PARSE_OK)
        return 1;
    // The handlers write into a full-size buffer of their own; the copy at the end fits the answer
    // to the caller's size.
    char answer[SCRIPT_ANSWER_SIZE] = "";
    switch (dispid) {
    case SCRIPT_DISPID_RETURNBOOL:
        *boolAnswer = Facade->ReceiveScriptBool(&call.Event) == 1 ? 1 : 0;
        return 1;
    case SCRIPT_DISPID_RETURNSETTINGS:
        Facade->ReceiveScriptSettings(&call.Event, answer, sizeof(answer));
        break;
    case SCRIPT_DISPID_RETURNSTRING:
        Facade->ReceiveScriptString(&call.Event, answer, sizeof(answer));
        break;
    // Package options: unknown numbers have already returned above.
    default:
        Facade->ReceiveScriptPackageOptions(&call.Event, answer, sizeof(answer));
        break;
    }
    Frontend_CopyUtf8(text, answer, size);
    return 1;
}
