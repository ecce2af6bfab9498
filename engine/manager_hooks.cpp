// The hooks through which the manager's parts (NAT traversal, hole punching,
// the DHT, kick start) reach their manager: each part stays below it and calls
// up only through the record the manager fills here when it creates the part.
#include "engine/base.h"
#include "engine/holepunch.h"
#include "engine/kickstart.h"
#include "engine/manager_internal.h"
#include "engine/traverse.h"

static double InternalNow(void *user) {
    return Manager_Now(static_cast<ManagerStruct *>(user));
}

static int InternalLocalPort(void *user, int *port) {
    return Manager_GetLocalPort(static_cast<ManagerStruct *>(user), port);
}

TraverseOwnerHooks Manager_TraverseHooks(ManagerStruct *manager) {
    TraverseOwnerHooks hooks = {};
    hooks.User = manager;
    hooks.Now = InternalNow;
    hooks.GetLocalPort = InternalLocalPort;
    return hooks;
}

static int InternalPort(void *user) {
    ManagerStruct *manager = static_cast<ManagerStruct *>(user);
    int port = 0;
    if (!Manager_GetLocalPort(manager, &port) || port == 0)
        Manager_GetListenPort(manager, &port);
    return port;
}

static int InternalDownload(void *, BaseStruct *base, TrackerStruct **tracker,
                            ContentStruct **content) {
    *tracker = nullptr;
    *content = nullptr;
    return Base_GetTracker(base, tracker) && *tracker != nullptr &&
           Base_GetContent(base, content) && *content != nullptr;
}

HolePunchOwnerHooks Manager_HolePunchHooks(ManagerStruct *manager) {
    HolePunchOwnerHooks hooks = {};
    hooks.User = manager;
    hooks.Now = InternalNow;
    hooks.GetPort = InternalPort;
    hooks.GetDownload = InternalDownload;
    return hooks;
}

static ContentStruct *InternalContent(BaseStruct *base) {
    ContentStruct *content = nullptr;
    Base_GetContent(base, &content);
    return content;
}

static int InternalActive(BaseStruct *base) {
    int active = 0;
    Base_GetActive(base, &active);
    return active;
}

static int InternalForEachDownload(ManagerStruct *manager,
                                   int (*visit)(void *context, BaseStruct *base), void *context) {
    ManagerMemberStruct *m = nullptr;
    int ok = 1;
    for (int more = Manager_GetFirstMember(manager, &m); more && m && ok;
         more = Manager_GetNextMember(manager, m, &m)) {
        BaseStruct *base = nullptr;
        ManagerMember_GetBase(m, &base);
        ok = visit(context, base);
    }
    if (m)
        Manager_ReleaseMember(manager, &m);
    return ok;
}

KickStartOwnerHooks Manager_KickStartHooks(void) {
    KickStartOwnerHooks hooks = {};
    hooks.GetContent = InternalContent;
    hooks.GetActive = InternalActive;
    hooks.ForEachDownload = InternalForEachDownload;
    return hooks;
}
