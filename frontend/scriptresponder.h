// The page's command table: every command the page can call, by its exact
// name and the scripting method it answers through, its parameter count and
// types checked, then the model, the view or the patch engine asked.
// Stateless; owned by its facade.
#pragma once

#include "frontend/hostlink.h"

class ScriptFacade;

// A parameter's text: its value when it is a string, else "".
const char *ScriptParameter_Text(const ScriptParameter *parameter);

// The scripting object's method a command answers through: ReturnBool answers
// true or false, the other three a text.
enum ScriptMethod {
    SCRIPT_METHOD_BOOL,
    SCRIPT_METHOD_STRING,
    SCRIPT_METHOD_SETTINGS,
    SCRIPT_METHOD_PACKAGE_OPTIONS,
};

enum {
    SCRIPT_RESPONSE_UNKNOWN = -1, // no command of that name for that method
};

class ScriptResponder {
  public:
    explicit ScriptResponder(ScriptFacade *facade) : Facade(facade) {}
    // Runs the command of event's name answered through method. A text command
    // puts its answer into answer (size bytes; left as given when it has none).
    // Returns the command's result (boolean commands 1 or 0; text commands 1,
    // or 0 once the engine is gone), the method's answer to wrong parameters
    // (logged), or SCRIPT_RESPONSE_UNKNOWN when no command matched.
    int Respond(ScriptMethod method, const ScriptEvent *event, char *answer, int size);
    // 1 when a command of that name answered 1 (wrong parameters are logged and
    // answered 1); 0 when none matched or the command's work failed.
    int HandleBoolEvent(const ScriptEvent *event);
    // "openNativeDirectoryBrowserPage": the chosen folder into answer. 1 when
    // the command matched (whatever the picker did), else 0.
    int HandleStringEvent(const ScriptEvent *event, char *answer, int size);

  private:
    ScriptFacade *Facade; // not owned
};
