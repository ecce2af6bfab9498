// The hooks through which the manager's parts (NAT traversal, hole punching,
// the DHT, kick start, the streaming, each download) reach their manager: each part stays below it
// and calls up only through the record the manager fills here when it creates the part.
#include "engine/base.h"
#include "engine/dht.h"
#include "engine/holepunch.h"
#include "engine/kickstart.h"
#include "engine/manager_internal.h"
#include "engine/traverse.h"
#include "engine/webstream.h"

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

static IPListStruct *InternalIPList(BaseStruct *base) {
    IPListStruct *list = nullptr;
    Base_GetIPList(base, &list);
    return list;
}

static IPFilterStruct *InternalIPFilter(void *user) {
    IPFilterStruct *filter = nullptr;
    Manager_GetIPFilter(static_cast<ManagerStruct *>(user), &filter);
    return filter;
}

static void InternalWakeIn(void *user, double seconds) {
    ManagerStruct *manager = static_cast<ManagerStruct *>(user);
    Manager_WakeAt(manager, Manager_Now(manager) + seconds);
}

DHTOwnerHooks Manager_DHTHooks(ManagerStruct *manager) {
    DHTOwnerHooks hooks = {};
    hooks.User = manager;
    hooks.GetIPList = InternalIPList;
    hooks.GetIPFilter = InternalIPFilter;
    hooks.WakeIn = InternalWakeIn;
    return hooks;
}

// One of the manager's services through its getter, or null.
template <typename T, int (*Get)(ManagerStruct *, T **)>
static T *InternalService(ManagerStruct *manager) {
    T *service = nullptr;
    Get(manager, &service);
    return service;
}

BaseOwnerHooks Manager_BaseHooks(void) {
    BaseOwnerHooks hooks = {};
    hooks.Now = Manager_Now;
    hooks.GetKickStart = InternalService<KickStartStruct, Manager_GetKickStart>;
    hooks.GetCache = InternalService<CacheStruct, Manager_GetCache>;
    hooks.GetStorage = InternalService<StorageStruct, Manager_GetStorage>;
    hooks.GetDHT = InternalService<DHTStruct, Manager_GetDHT>;
    hooks.GetTrafficShape = InternalService<TrafficShapeStruct, Manager_GetTrafficShape>;
    return hooks;
}

WebStreamOwnerHooks Manager_WebStreamHooks(void) {
    WebStreamOwnerHooks hooks = {};
    hooks.GetWebServer = Manager_GetWebServer;
    hooks.GetFirstMember = Manager_GetFirstMember;
    hooks.GetNextMember = Manager_GetNextMember;
    hooks.ReleaseMember = Manager_ReleaseMember;
    hooks.GetMemberBase = ManagerMember_GetBase;
    return hooks;
}
