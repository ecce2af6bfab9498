// The hooks through which the manager's parts (NAT traversal, hole punching,
// the DHT, kick start) reach their manager: each part stays below it and calls
// up only through the record the manager fills here when it creates the part.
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
