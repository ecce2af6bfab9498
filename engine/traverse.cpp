// NAT traversal's thread: discovers UPnP gateways and a NAT-PMP gateway, maps
// the manager's listening port for TCP and UDP, checks the UPnP mappings now
// and then and removes ours when it stops. Tuned for rare work: one step per
// pass, passes a second apart, every gateway answer bounded.
#include "engine/traverse.h"

#include "core/alert.h"
#include "core/mutex.h"
#include "core/thread.h"
#include "core/zyl.h"
#include "engine/traverse_internal.h"
#include "net/natpmp.h"
#include "net/socket.h"
#include "net/upnp.h"

#include <atomic>
#include <cerrno>
#include <cstring>

// Keeps the listening port mapped on the local gateway from one background thread.
// Traverse_SetActive starts and stops that thread under Lock. The thread does one step per pass:
// UPnP discovery if it is pending, else NAT-PMP mapping if that is pending, else the periodic
// check that walks the gateways' tables and adds what is absent. PassState carries the pending
// steps and times between passes, while Checks and NatPmpMapped are atomic words for readers on
// other threads. The UPnP and NAT-PMP clients are used without a lock, so they belong to the
// thread while it runs and are freed only after it is joined.
static const char kTraverseTag[] = "TraverseStruct";
static const char kGatewaySearch[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
// Also the mark by which entries are recognised as ours. With another description, entries left in
// a gateway under this one are no longer removed by the cleanup.
static const char kDefaultDescription[] = "QTR-Dynamic";

// The arguments are evaluated only when Verbose is set, so they must not have side effects the
// code depends on. The do/while form makes the macro a single statement after an unbraced if.
#define TRAVERSE_PROGRESS(t, ...)                                                                  \
    do {                                                                                           \
        if ((t)->Settings.Verbose)                                                                 \
            Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, __VA_ARGS__);                        \
    } while (0)

// Gives atomic access to fields declared as plain int. It holds only if other accesses made while
// the thread runs go through LoadWord and StoreWord too.
static int LoadWord(int &word) {
    return std::atomic_ref<int>(word).load();
}

static void StoreWord(int &word, int value) {
    std::atomic_ref<int>(word).store(value);
}

// Scan and check times are differences on this clock, in seconds. It follows the manager's clock
// once the hooks are set and the system tick before that.
static double InternalNow(TraverseStruct *t) {
    return t->Owner.User != nullptr ? t->Owner.Now(t->Owner.User) : Zyl_GetTickSeconds();
}

// Cancel callback for the UPnP client, also polled between adapters in InternalNatPmp. A failed
// poll counts as no stop requested.
static int InternalStopRequested(void *argument) {
    TraverseStruct *t = static_cast<TraverseStruct *>(argument);
    int stop = 0;
    return Event_Poll(t->StopEvent, &stop) && stop;
}

static int Clamp(int value, int low, int high) {
    return value < low ? low : (value > high ? high : value);
}

// ---------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------

int Traverse_InitSettings(TraverseSettingsStruct *settings) {
    ZYL_CHECK_PTR(settings);
    memset(settings, 0, sizeof *settings);
    settings->RescanInterval = TRAVERSE_RESCAN_SECONDS;
    settings->CheckInterval = TRAVERSE_CHECK_SECONDS;
    settings->PassWaitMs = TRAVERSE_PASS_WAIT_MS;
    settings->DiscoveryMX = TRAVERSE_DISCOVERY_MX;
    settings->Verbose = 1;
    Zyl_StrCopy(settings->Description, kDefaultDescription, sizeof settings->Description);
    return 1;
}

// Thread, Active, Owner and the two counters are not set here: the rest of the code relies on
// ZYL_NEW returning zeroed memory. The settings must be filled before Upnp_SetMX reads DiscoveryMX
// from them.
int Traverse_Create(TraverseStruct **traverse) {
    ZYL_CHECK_PTR(traverse);
    *traverse = nullptr;
    TraverseStruct *t = ZYL_NEW(TraverseStruct);
    t->Tag = kTraverseTag;
    Traverse_InitSettings(&t->Settings);
    Mutex_Create(&t->Lock);
    Event_Create(&t->StopEvent);
    Upnp_Create(&t->Upnp);
    Upnp_SetMX(t->Upnp, t->Settings.DiscoveryMX);
    // The client keeps t as the callback's argument, so the record has to outlive the client;
    // Traverse_Destroy frees them in that order.
    Upnp_SetCancel(t->Upnp, InternalStopRequested, t);
    NatPmp_Create(&t->NatPmp);
    *traverse = t;
    return 1;
}

// A thread left running by a stop that timed out must end before its record
// or its clients go: waits without limit.
static void InternalJoinThread(TraverseStruct *t) {
    if (t->Thread == nullptr)
        return;
    if (!Thread_HasEnded(t->Thread)) {
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL,
                  "Waiting on the traverse thread before release");
        // Set again although a stop has normally done so already: without the event the wait
        // below, which has no limit, might not end.
        Event_Set(t->StopEvent, 1);
        Thread_Wait(t->Thread, THREAD_WAIT_INFINITE);
    }
    Thread_Close(&t->Thread);
}

int Traverse_Destroy(TraverseStruct **traverse) {
    ZYL_CHECK_PTR(traverse);
    TraverseStruct *t = *traverse;
    if (t == nullptr)
        return 1;
    ZYL_CHECK_TAG(t, kTraverseTag);
    // This can return with the thread still running, after a timeout or when the lock cannot be
    // taken. The join that follows covers both cases, and only then may the clients the thread
    // uses be destroyed.
    Traverse_SetActive(t, 0);
    InternalJoinThread(t);
    // Taking the lock once and dropping it waits for a call that still holds it before the mutex
    // is closed.
    if (!MUTEX_LOCK(t->Lock))
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL, "Unable to lock traverse mutex");
    else
        MUTEX_UNLOCK(t->Lock);
    Mutex_Close(&t->Lock);
    Event_Close(&t->StopEvent);
    NatPmp_Destroy(&t->NatPmp);
    Upnp_Destroy(&t->Upnp);
    *traverse = nullptr;
    t->Tag = Zyl_DeadTag;
    ZYL_FREE(t, sizeof(TraverseStruct));
    return 1;
}

int Traverse_SetManager(TraverseStruct *traverse, const TraverseOwnerHooks *manager) {
    ZYL_CHECK_TAG(traverse, kTraverseTag);
    ZYL_CHECK_PTR(manager);
    ZYL_CHECK_PTR(manager->User);
    ZYL_CHECK_PTR(manager->Now);
    ZYL_CHECK_PTR(manager->GetLocalPort);
    // Owner.User doubles as the "already bound" flag, which is why a null User is refused above.
    if (traverse->Owner.User != nullptr) {
        ZYL_FATAL("Parent handle already set\n");
    }
    // The hooks are copied, so the caller's struct may go afterwards. The thread reads Owner
    // without a lock, so bind the manager before starting it.
    traverse->Owner = *manager;
    return 1;
}

int Traverse_GetSettings(TraverseStruct *traverse, TraverseSettingsStruct *settings) {
    ZYL_CHECK_TAG(traverse, kTraverseTag);
    ZYL_CHECK_PTR(settings);
    *settings = traverse->Settings;
    return 1;
}

// Out-of-range values are pulled to the nearest limit, not refused: a PassWaitMs of 5000 becomes
// 1000 and a CheckInterval of 0 becomes 1. Verbose is reduced to 0 or 1.
int Traverse_Configure(TraverseStruct *traverse, const TraverseSettingsStruct *settings) {
    ZYL_CHECK_TAG(traverse, kTraverseTag);
    ZYL_CHECK_PTR(settings);
    if (!MUTEX_LOCK(traverse->Lock)) {
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL, "Unable to lock traverse mutex");
        return 0;
    }
    // A thread left running by a stop that timed out still reads them.
    if (traverse->Thread != nullptr) {
        MUTEX_UNLOCK(traverse->Lock);
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL,
                  "Traverse settings cannot change while the thread runs");
        return 0;
    }
    TraverseSettingsStruct &s = traverse->Settings;
    s.RescanInterval = Clamp(settings->RescanInterval, 1, 0x7FFFFFFF);
    s.CheckInterval = Clamp(settings->CheckInterval, 1, 0x7FFFFFFF);
    s.PassWaitMs = Clamp(settings->PassWaitMs, 1, TRAVERSE_PASS_WAIT_MS);
    s.DiscoveryMX = Clamp(settings->DiscoveryMX, 0, 120);
    s.Verbose = settings->Verbose ? 1 : 0;
    if (settings->Description[0] != '\0')
        Zyl_StrCopy(s.Description, settings->Description, sizeof s.Description);
    // The client was given its MX at creation and does not look at Settings, so a change has to be
    // handed on here.
    Upnp_SetMX(traverse->Upnp, s.DiscoveryMX);
    MUTEX_UNLOCK(traverse->Lock);
    return 1;
}

int Traverse_GetChecks(TraverseStruct *traverse, int *checks) {
    ZYL_CHECK_TAG(traverse, kTraverseTag);
    ZYL_CHECK_PTR(checks);
    *checks = LoadWord(traverse->Checks);
    return 1;
}

int Traverse_GetNatPmpMapped(TraverseStruct *traverse, int *mapped) {
    ZYL_CHECK_TAG(traverse, kTraverseTag);
    ZYL_CHECK_PTR(mapped);
    *mapped = LoadWord(traverse->NatPmpMapped);
    return 1;
}

// ---------------------------------------------------------------------------
// UPnP mapping table
// ---------------------------------------------------------------------------

// The first service of the device that offers GetGenericPortMappingEntry.
static UpnpServiceStruct *InternalMappingService(UpnpStruct *upnp, UpnpDeviceStruct *device) {
    UpnpServiceStruct *service = nullptr;
    // The action is only looked up, not run: a service that can list its mappings is taken as the
    // one to add to and delete from as well.
    for (Upnp_GetFirstService(upnp, device, &service); service != nullptr;
         Upnp_GetNextService(upnp, service, &service)) {
        UpnpActionStruct *action = nullptr;
        if (Upnp_FindAction(upnp, service, "GetGenericPortMappingEntry", &action))
            return service;
    }
    return nullptr;
}

// Bundles what each command to one gateway service needs. Client points into a buffer on the stack
// of UPnP_SyncPortMappings, so a target must not outlive that loop pass.
struct SyncTarget {
    UpnpBaseStruct *Base;
    UpnpDeviceStruct *Device;
    UpnpServiceStruct *Service;
    const char *Client; // our address toward this gateway, dotted
};

// Remote host, external port and protocol together identify a mapping in UPnP IGD, so they are
// sent back exactly as the gateway listed them. The 3 is the number of name and value pairs that
// follow.
static int InternalDelete(TraverseStruct *t, const SyncTarget &g, const UpnpMappingEntry &e) {
    UpnpActionStruct *action = nullptr;
    if (!Upnp_FindAction(t->Upnp, g.Service, "DeletePortMapping", &action) ||
        !Upnp_Command(t->Upnp, g.Base, g.Device, g.Service, action, 3, "NewRemoteHost",
                      e.RemoteHost, "NewExternalPort", e.ExternalPort, "NewProtocol", e.Protocol)) {
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL,
                  "Traverse unable to remove mapping [%s] [%s] [%s]", e.RemoteHost, e.ExternalPort,
                  e.Protocol);
        return 0;
    }
    return 1;
}

// Uses the same port inside and outside. The 8 counts the name and value pairs and must change
// with them. Lease duration 0 asks an IGD version 1 gateway for a mapping that does not expire, so
// it stays until it is deleted, which the thread does as it ends.
static int InternalAdd(TraverseStruct *t, const SyncTarget &g, const char *port,
                       const char *protocol) {
    TRAVERSE_PROGRESS(t, "Member not found - adding [%s] [%s] [%s] [%s]", "", g.Client, port,
                      protocol);
    UpnpActionStruct *action = nullptr;
    if (!Upnp_FindAction(t->Upnp, g.Service, "AddPortMapping", &action) ||
        !Upnp_Command(t->Upnp, g.Base, g.Device, g.Service, action, 8, "NewEnabled", "1",
                      "NewRemoteHost", "", "NewLeaseDuration", "0", "NewInternalPort", port,
                      "NewExternalPort", port, "NewProtocol", protocol, "NewInternalClient",
                      g.Client, "NewPortMappingDescription", t->Settings.Description)) {
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL,
                  "Traverse unable to add mapping [%s] [%s] [%s]", g.Client, port, protocol);
        return 0;
    }
    return 1;
}

// One service's table: listed from index 0, bounded in entries read and in
// restarts after removals. Returns 0 when a removal or the addition failed.
static int InternalSyncService(TraverseStruct *t, const SyncTarget &g, const char *port, int add,
                               const char *protocol) {
    int ok = 1;
    int index = 0;
    int reads = 0;
    int restarts = 0;
    int found = 0;
    for (;;) {
        if (reads >= TRAVERSE_MAX_LIST_INDICES) {
            Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL,
                      "Traverse mapping list stopped after %d entries", reads);
            break;
        }
        UpnpMappingEntry e;
        // The table's length is not asked for: a failed read at an index is taken as its end, so
        // it does not clear ok.
        if (!Upnp_GetMappingEntry(t->Upnp, g.Base, g.Device, g.Service, index, &e))
            break;
        reads++;
        if (t->Settings.Verbose)
            Zyl_Print("Map %d:%s [%s] [%s] (%s) /%s/ [%s] (%s) : %s\n", index + 1, e.Enabled,
                      e.Description, e.RemoteHost, e.ExternalPort, e.Protocol, e.InternalClient,
                      e.InternalPort, e.LeaseDuration);
        // Ours: our description and our address. Another host's entry with our
        // description belongs to another copy of this engine.
        const int ours = Zyl_StrEqual(e.Description, t->Settings.Description) &&
                         Zyl_StrEqual(e.InternalClient, g.Client);
        // Adding and removing share this walk. Each branch either steps to the next index or falls
        // through to the deletion below.
        if (add) {
            // The mapping we want, held for this host under another description
            // or internal port (a NAT-PMP entry of ours, say): AddPortMapping
            // should overwrite it, but some gateways keep the old description,
            // so it is removed first and ours added after the listing.
            const int same = e.RemoteHost[0] == '\0' && Zyl_StrEqual(e.ExternalPort, port) &&
                             Zyl_StrEqualNoCase(e.Protocol, protocol) &&
                             Zyl_StrEqual(e.InternalClient, g.Client);
            if (same && ours && Zyl_StrEqual(e.InternalPort, port))
                found = 1;
            // Once our exact entry has been seen, nothing more is deleted and the rest of the
            // table is only read through.
            if (!same || found) {
                index++;
                continue;
            }
            TRAVERSE_PROGRESS(t, "Traverse replacing this host's mapping [%s] [%s] [%s]",
                              e.Description, e.ExternalPort, e.Protocol);
        } else if (!ours) {
            index++;
            continue;
        } else {
            TRAVERSE_PROGRESS(t, "Dangling member found - removing");
        }
        // After a failed deletion the entry is still in its place, so the walk must step past it
        // or it would try the same one again.
        if (!InternalDelete(t, g, e)) {
            ok = 0;
            index++;
            continue;
        }
        // The entry is already gone when this is tested, so with a limit of 64 the walk ends after
        // the 65th removal.
        if (restarts >= TRAVERSE_MAX_LIST_RESTARTS) {
            Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL,
                      "Traverse mapping list stopped after %d restarts", restarts);
            break;
        }
        // A removal can shift the later entries down, so going on from the old index could miss
        // one. Example for add 0 with the table ours, other, ours: index 0 is deleted, restart;
        // index 0 is now the other host's, index 1 is ours and deleted, restart; index 0 is
        // skipped and the read at index 1 fails, ending the walk after four entries read and two
        // restarts.
        restarts++;
        index = 0;
    }
    // Done after the walk, so a conflicting entry is out of the way first. It is tried even when a
    // deletion failed or a bound cut the listing short.
    if (add && !found && !InternalAdd(t, g, port, protocol))
        ok = 0;
    return ok;
}

// Uses the UPnP client without locking, so it has to run on the traverse thread while that is
// alive. With add 0 port and protocol are not looked at, which is why the cleanup calls pass empty
// strings. A device without a mapping service is passed over and does not count as a failure.
int UPnP_SyncPortMappings(const char *port, TraverseStruct *traverse, int add,
                          const char *protocol) {
    ZYL_CHECK_PTR(port);
    ZYL_CHECK_TAG(traverse, kTraverseTag);
    ZYL_CHECK_PTR(protocol);
    TraverseStruct *t = traverse;
    UpnpStruct *upnp = t->Upnp;
    int ok = 1;
    UpnpBaseStruct *base = nullptr;
    for (Upnp_GetFirstBase(upnp, &base); base != nullptr; Upnp_GetNextBase(upnp, base, &base)) {
        // Taken per gateway, because a host with several interfaces can have a different address
        // toward each, and that address is part of what makes an entry ours.
        uint8_t local[4];
        Upnp_GetBaseAddress(upnp, base, local);
        char client[32];
        Zyl_FormatString(client, sizeof client, "%d.%d.%d.%d", local[0], local[1], local[2],
                         local[3]);
        UpnpDeviceStruct *device = nullptr;
        for (Upnp_GetFirstDevice(upnp, base, &device); device != nullptr;
             Upnp_GetNextDevice(upnp, device, &device)) {
            UpnpServiceStruct *service = InternalMappingService(upnp, device);
            if (service == nullptr)
                continue;
            const SyncTarget target = {base, device, service, client};
            if (!InternalSyncService(t, target, port, add, protocol))
                ok = 0;
        }
    }
    return ok;
}

// ---------------------------------------------------------------------------
// The thread
// ---------------------------------------------------------------------------

struct PassState {
    int UpnpPending;
    int NatPmpPending;
    int Discoveries;   // discoveries that found a gateway
    int NatPmpCleared; // 1 once our earlier NAT-PMP entries were removed
    double LastScan;
    double LastCheck;
};

static void InternalDiscover(TraverseStruct *t, PassState *p) {
    TRAVERSE_PROGRESS(t, "Traverse UPNP discovery started (%d)", p->Discoveries);
    Upnp_Discover(t->Upnp, kGatewaySearch);
    UpnpBaseStruct *base = nullptr;
    if (Upnp_GetFirstBase(t->Upnp, &base)) {
        // Only the first successful discovery of a run clears entries, such as those left by an
        // earlier run that did not end normally. Later discoveries leave working mappings in
        // place.
        if (p->Discoveries == 0) {
            TRAVERSE_PROGRESS(t, "Traverse clearing any previous UPNP entries");
            UPnP_SyncPortMappings("", t, 0, "");
            // Counts the rescan interval from the end of the cleanup, which may have taken a
            // while.
            p->LastScan = InternalNow(t);
        }
        p->Discoveries++;
    }
    // Cleared even when no gateway was found, so the thread can move on to NAT-PMP. The next check
    // finds no base and asks for discovery again.
    p->UpnpPending = 0;
}

// Maps the port on the first adapter whose gateway answers NAT-PMP. Returns 0
// when there is no listening port yet (the step is tried again).
static int InternalNatPmp(TraverseStruct *t, PassState *p) {
    // Reset first, so readers see 0 while the mapping is being renewed and also when no gateway
    // answers.
    StoreWord(t->NatPmpMapped, 0);
    int port = 0;
    // Returning 0 keeps NatPmpPending set, and the thread then repeats this step on each pass and
    // does not reach InternalCheck until a port exists.
    if (t->Owner.User == nullptr || !t->Owner.GetLocalPort(t->Owner.User, &port))
        return 0;
    // The lifetime equals the rescan interval because each rescan asks for the mappings again.
    const int lifetime = t->Settings.RescanInterval;
    for (int n = 0; n < TRAVERSE_MAX_ADAPTERS; n++) {
        if (InternalStopRequested(t))
            break;
        char text[TRAVERSE_GATEWAY_TEXT_SIZE];
        // Adapters are numbered from 0, and the first one that yields no gateway text ends the
        // search. A disconnected adapter or an unusable address is only skipped.
        if (!Socket_GetAdapterGateway(n, text, sizeof text) || text[0] == '\0')
            break;
        int connected = 0;
        uint8_t gateway[4];
        const uint8_t none[4] = {0, 0, 0, 0};
        if (!Socket_IsAdapterConnected(n, &connected) || !connected ||
            !Zyl_ParseIPv4(text, gateway) || Socket_AddressEqual(gateway, none))
            continue;
        NatPmp_SetGateway(t->NatPmp, gateway);
        TRAVERSE_PROGRESS(t, "Traverse NATPMP discovery started (%s:%d)", text, NATPMP_PORT);
        if (!NatPmp_GetExternalAddress(t->NatPmp))
            continue;
        int mapped = 1;
        // Done once per run, before the first mapping. Repeating it at every rescan would drop the
        // mappings that the rescan is meant to renew.
        if (!p->NatPmpCleared) {
            TRAVERSE_PROGRESS(t, "Traverse clearing any previous NATPMP entries");
            NatPmp_UnmapPorts(t->NatPmp, NATPMP_UDP, port, port);
            NatPmp_UnmapPorts(t->NatPmp, NATPMP_TCP, port, port);
            p->NatPmpCleared = 1;
        }
        TRAVERSE_PROGRESS(t, "Traverse mapping NATPMP entries (%d)", port);
        int udpPort = 0;
        int tcpPort = 0;
        int granted = 0;
        const int udp =
            NatPmp_MapPorts(t->NatPmp, NATPMP_UDP, port, port, lifetime, &udpPort, &granted);
        const int tcp =
            NatPmp_MapPorts(t->NatPmp, NATPMP_TCP, port, port, lifetime, &tcpPort, &granted);
        if (!udp || !tcp)
            mapped = 0;
        StoreWord(t->NatPmpMapped, mapped);
        // TCP decides whether this gateway is good enough: without it the next adapter is tried.
        // If only UDP failed, the search ends here with NatPmpMapped at 0.
        if (!tcp)
            continue;
        // Listening elsewhere would drop the connections on this port and
        // leave the UPnP mappings pointing at it: the listener stays.
        if ((udp && udpPort != port) || tcpPort != port)
            Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL,
                      "Traverse NATPMP gateway granted other ports (TCP %d, UDP %d) for %d; "
                      "listener stays on %d",
                      tcpPort, udp ? udpPort : 0, port, port);
        break;
    }
    // Also reached when no adapter had a usable gateway, so the next attempt waits for the rescan
    // instead of the next pass.
    return 1;
}

// Runs only in passes with nothing pending. Both tests use the time taken at entry, so the time
// spent on the gateways counts toward the next interval.
static void InternalCheck(TraverseStruct *t, PassState *p) {
    const double now = InternalNow(t);
    if (now - p->LastCheck > t->Settings.CheckInterval) {
        int port = 0;
        UpnpBaseStruct *base = nullptr;
        if (t->Owner.User == nullptr || !t->Owner.GetLocalPort(t->Owner.User, &port))
            return; // not listening yet: checked at a later pass
        TRAVERSE_PROGRESS(t, "Traverse check interval triggered");
        if (Upnp_GetFirstBase(t->Upnp, &base)) {
            char text[16];
            Zyl_FormatString(text, sizeof text, "%d", port);
            // Each call walks the tables for one protocol, so TCP and UDP are repaired
            // independently of each other.
            UPnP_SyncPortMappings(text, t, 1, "TCP");
            UPnP_SyncPortMappings(text, t, 1, "UDP");
        } else {
            // No gateway is known, so the next pass runs discovery. The check still counts as
            // done, and the next one is due a full CheckInterval later.
            p->UpnpPending = 1;
        }
        p->LastCheck = now;
        StoreWord(t->Checks, LoadWord(t->Checks) + 1);
    }
    // Both steps are queued together but run in separate passes: discovery in the next one,
    // NAT-PMP in the one after, and checks resume after that.
    if (now - p->LastScan > t->Settings.RescanInterval) {
        TRAVERSE_PROGRESS(t, "Traverse rescanning");
        p->LastScan = now;
        p->UpnpPending = 1;
        p->NatPmpPending = 1;
    }
}

static uint32_t InternalThreadProc(void *argument) {
    TraverseStruct *t = static_cast<TraverseStruct *>(argument);
    // Drops gateways found by an earlier run, so that this one works only with what it discovers
    // itself.
    Upnp_RemoveAllBases(t->Upnp);
    TRAVERSE_PROGRESS(t, "Traverse thread running");
    PassState p = {};
    p.UpnpPending = 1;
    p.NatPmpPending = 1;
    p.LastScan = InternalNow(t);
    // The first check comes as soon as discovery is done.
    p.LastCheck = p.LastScan - 2.0 * t->Settings.CheckInterval;
    for (;;) {
        int stop = 0;
        // The wait comes before the step, so a stop is noticed between any two steps and the first
        // step starts one pass wait after the thread. A failed wait ends the thread too, since it
        // could no longer be told to stop.
        if (!EVENT_WAIT(t->StopEvent, &stop, t->Settings.PassWaitMs) || stop)
            break;
        if (p.UpnpPending)
            InternalDiscover(t, &p);
        else if (p.NatPmpPending)
            p.NatPmpPending = InternalNatPmp(t, &p) ? 0 : 1;
        else
            InternalCheck(t, &p);
    }
    // NAT-PMP mappings are left to expire with their lifetime.
    StoreWord(t->NatPmpMapped, 0);
    TRAVERSE_PROGRESS(t, "Shutting down active mapping");
    // Done on this thread because the UPnP client is its own, and before returning because these
    // mappings were requested without an expiry.
    UPnP_SyncPortMappings("", t, 0, "");
    TRAVERSE_PROGRESS(t, "Traverse thread shutting down");
    return 0;
}

// ---------------------------------------------------------------------------
// Start and stop
// ---------------------------------------------------------------------------

static int InternalStart(TraverseStruct *t) {
    Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Starting traverse thread");
    // A thread left over from a timed-out stop would share the clients with the new one, so it has
    // to end first. The join may set StopEvent, so the event is cleared after it, and before the
    // new thread could see it and quit.
    InternalJoinThread(t);
    Event_Set(t->StopEvent, 0);
    if (!Thread_Create(&t->Thread, t, InternalThreadProc)) {
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL, "Unable to create traverse thread (%d)",
                  errno);
        return 0;
    }
    return 1;
}

static void InternalStop(TraverseStruct *t) {
    Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Shutting down traverse thread");
    Event_Set(t->StopEvent, 1);
    // The caller holds Lock during this wait, so the thread itself must not take Lock, or neither
    // could go on.
    if (Thread_Wait(t->Thread, TRAVERSE_STOP_WAIT_MS)) {
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL, "Traverse thread shut down successful");
        Thread_Close(&t->Thread);
    } else {
        // Kept: the next start and the release wait for it.
        Alert_Log(ALERT_KIND_ERROR, ALERT_LEVEL_NORMAL,
                  "Timeout waiting on traverse thread shutdown");
    }
}

int Traverse_SetActive(TraverseStruct *traverse, int active) {
    ZYL_CHECK_TAG(traverse, kTraverseTag);
    TraverseStruct *t = traverse;
    if (!MUTEX_LOCK(t->Lock)) {
        Alert_Log(ALERT_KIND_NOTICE, ALERT_LEVEL_NORMAL, "Unable to lock traverse mutex");
        return 0;
    }
    // Only exactly 1 means on; a value such as 2 stops the thread.
    const int want = active == 1 ? 1 : 0;
    int ok = 1;
    if (want != LoadWord(t->Active)) {
        if (want)
            ok = InternalStart(t);
        else
            InternalStop(t);
        // A failed start leaves Active at 0, so the next call tries again. A stop that timed out
        // still stores 0, and the remaining Thread handle is what shows that the thread was not
        // joined.
        if (ok)
            StoreWord(t->Active, want);
    }
    MUTEX_UNLOCK(t->Lock);
    return ok;
}
