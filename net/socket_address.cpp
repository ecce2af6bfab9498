// Socket layer helpers without a socket record: the WinSock error table and the
// errno mapping onto it, URL splitting, name resolution, byte order, host and
// adapter queries (through platform/iphlpapi) and the layer's start-up.
#include "net/socket.h"

#include "core/zyl.h"
#include "platform/iphlpapi.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

namespace {

// One row pairs a WinSock number with its display text. The text is a string literal, so the
// pointer Socket_GetErrorString hands out stays valid for the whole run and must not be freed.
struct ErrorRow {
    int Code;
    const char *Text;
};

// Searched in this order; the first match wins.
const ErrorRow kErrors[] = {
    {0, "No Error"},
    {10013, "Permission denied"},
    {10048, "Address already in use"},
    {10049, "Cannot assign requested address"},
    {10047, "Address family not supported by protocol family"},
    {10037, "Operation already in progress"},
    {10009, "Bad file number"},
    {10103, "Cancelled"},
    {10053, "Software caused connection abort"},
    {10061, "Connection refused"},
    {10054, "Connection reset by peer"},
    {10039, "Destination address required"},
    {10101, "Graceful shutdown in progress"},
    {10069, "Disk quota"},
    {10014, "Bad address"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10036, "Operation now in progress"},
    {10004, "Interrupted function call"},
    {10022, "Invalid argument"},
    {10104, "Invalid proctable"},
    {10105, "Invalid provider"},
    {10056, "Socket is already connected"},
    {10062, "Loop"},
    {10024, "Too many open files"},
    {10040, "Message too long"},
    {10063, "Name too long"},
    {10050, "Network is down"},
    {10052, "Network dropped connection on reset"},
    {10051, "Network is unreachable"},
    {10055, "No buffer space available"},
    {10102, "No more"},
    {10042, "Bad protocol option"},
    {10057, "Socket is not connected"},
    {10066, "Directory not empty"},
    {10038, "Socket operation on non-socket"},
    {10045, "Operation not supported"},
    {10046, "Protocol family not supported"},
    {10067, "Too many processes"},
    {10043, "Protocol not supported"},
    {10041, "Protocol wrong type for socket"},
    {10106, "Provider failed to init"},
    {10112, "Refused"},
    {10071, "Remote"},
    {10058, "Cannot send after socket shutdown"},
    {10044, "Socket type not supported"},
    {10070, "Stale"},
    {10060, "Connection timed out"},
    {10059, "Too many references"},
    {10068, "Too many users"},
    {10035, "Resource temporarily unavailable"},
    {11001, "Host not found"},
    {10093, "Successful WSAStartup not yet performed"},
    {11004, "Valid name, no data record of requested type"},
    {11003, "This is a non-recoverable error"},
    {10108, "Service not found"},
    {10107, "Network subsystem call failed"},
    {10091, "Network subsystem is unavailable"},
    {11002, "Non-authoritative host not found"},
    {10109, "Type not found"},
    {10092, "WINSOCK.DLL version out of range"},
    {10111, "Cancelled"},
    {10110, "No more"},
    {1460, "Timeout"},
};

// One row of the errno translation. Codes are plain WinSock numbers, so a mapped result can go
// straight into Socket_GetErrorString.
struct ErrnoRow {
    int OsError;
    int Code;
};

// Several errno values share one code (EACCES and EPERM both give 10013, ENOBUFS and ENOMEM both
// give 10055), so the original errno can't be recovered from the result.
const ErrnoRow kErrnoMap[] = {
    {0, 0},
    {EINTR, 10004},
    {EBADF, 10009},
    {EACCES, 10013},
    {EPERM, 10013},
    {EFAULT, 10014},
    {EINVAL, 10022},
    {EMFILE, 10024},
    {ENFILE, 10024},
    {EAGAIN, 10035},
    {EINPROGRESS, 10036},
    {EALREADY, 10037},
    {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039},
    {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},
    {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},
    {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},
    {ENETUNREACH, 10051},
    {ENETRESET, 10052},
    {ECONNABORTED, 10053},
    {ECONNRESET, 10054},
    {EPIPE, 10054}, // writing after the peer went away
    {ENOBUFS, 10055},
    {ENOMEM, 10055},
    {EISCONN, 10056},
    {ENOTCONN, 10057},
    {ESHUTDOWN, 10058},
    {ETOOMANYREFS, 10059},
    {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061},
    {ELOOP, 10062},
    {ENAMETOOLONG, 10063},
    {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065},
    {ENOTEMPTY, 10066},
    {EUSERS, 10068},
    {EDQUOT, 10069},
    {ESTALE, 10070},
    {EREMOTE, 10071},
};

// Copies a slice that has no terminator of its own, cutting it to fit and always ending it with a
// NUL: with size 4 and length 10, three characters and the NUL are written. A null destination or
// a size of 0 or less is skipped as success, which lets callers of Socket_ParseURL leave out parts
// they don't need. The length must not be negative.
int CopyPart(char *dst, int size, const char *src, int length) {
    if (dst == nullptr || size <= 0)
        return 1;
    if (length > size - 1)
        length = size - 1;
    memcpy(dst, src, (size_t)length);
    dst[length] = '\0';
    return 1;
}

// Tolerates the same null or zero-size outputs as CopyPart.
void ClearOut(char *dst, int size) {
    if (dst != nullptr && size > 0)
        dst[0] = '\0';
}

// Index of the first match within `length` characters, or -1. The explicit length matters because
// the URL pieces searched are slices of a longer string.
int FindCharIn(const char *text, int length, char c) {
    for (int i = 0; i < length; i++) {
        if (text[i] == c)
            return i;
    }
    return -1;
}

int FindLastCharIn(const char *text, int length, char c) {
    for (int i = length - 1; i >= 0; i--) {
        if (text[i] == c)
            return i;
    }
    return -1;
}

// Decimal port text of `length` characters: 1 with the value, 0 when it is not
// a number or lies outside 0-65535. Empty text is port 0.
int ParsePort(const char *text, int length, int *port) {
    *port = 0;
    // Five digits are enough for 65535, and the cap keeps the sum below at 99999 or less, so it
    // can't overflow. It also turns away longer text with leading zeros, such as 000080.
    if (length > 5)
        return 0;
    int value = 0;
    for (int i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9')
            return 0;
        value = value * 10 + (text[i] - '0');
    }
    // Five digits can still be too large: 65536 passes the loop and is refused here, with *port
    // left at 0.
    if (value > 65535)
        return 0;
    *port = value;
    return 1;
}

// Matches without regard to case. An unknown scheme gives 0, which Socket_ParseURL passes on as a
// successful parse with port 0.
int DefaultPort(const char *scheme) {
    if (Zyl_StrEqualNoCase(scheme, "http"))
        return 80;
    if (Zyl_StrEqualNoCase(scheme, "https"))
        return 443;
    if (Zyl_StrEqualNoCase(scheme, "ftp"))
        return 21;
    if (Zyl_StrEqualNoCase(scheme, "telnet"))
        return 23;
    if (Zyl_StrEqualNoCase(scheme, "shout"))
        return 8000;
    return 0;
}

// Fetches a fresh adapter list on each call and copies out entry n, so an index is only meaningful
// against the list as it is at that moment. On failure the adapter is left zeroed.
int GetAdapter(int n, IpHlpAdapter *adapter) {
    IpHlpAdapter list[IPHLP_MAX_ADAPTERS];
    memset(adapter, 0, sizeof *adapter);
    int count = 0;
    // The order of the tests matters: count is meaningful only once the query has succeeded, and n
    // must be below it before list[n] is read.
    if (n < 0 || !IpHlp_GetAdapters(list, IPHLP_MAX_ADAPTERS, &count) || n >= count)
        return 0;
    *adapter = list[n];
    return 1;
}

} // namespace

int Socket_MapErrno(int osError) {
    // Tested apart from the table, which lists only EAGAIN. POSIX allows the two values to differ,
    // and both must come out as would-block.
    if (osError == EWOULDBLOCK)
        return SOCKET_ERROR_WOULD_BLOCK;
    for (const ErrnoRow &row : kErrnoMap) {
        if (row.OsError == osError)
            return row.Code;
    }
    return 10107; // "Network subsystem call failed"
}

const char *Socket_GetErrorString(int code) {
    for (const ErrorRow &row : kErrors) {
        if (row.Code == code)
            return row.Text;
    }
    // Only numbers absent from the table are printed, in decimal and hex, since the returned text
    // doesn't carry the number.
    Zyl_Print("\nUnknown (%d) (0x%.8X)\n", code, (unsigned)code);
    return "Unknown error code";
}

// Works on a local copy by cutting slices: scheme, then path, then credentials, then host and
// port. Each step narrows the range the next one searches, so the order can't be changed freely.
int Socket_ParseURL(const char *url, char *scheme, int schemeSize, char *host, int hostSize,
                    int *port, char *directory, int directorySize, char *fileName, int fileNameSize,
                    char *user, int userSize, char *password, int passwordSize) {
    ZYL_CHECK_PTR(url);
    ZYL_CHECK_PTR(port);
    ClearOut(scheme, schemeSize);
    ClearOut(host, hostSize);
    ClearOut(directory, directorySize);
    ClearOut(fileName, fileNameSize);
    ClearOut(user, userSize);
    ClearOut(password, passwordSize);
    *port = 0;
    char copy[512];
    Zyl_StrCopy(copy, url, sizeof copy);
    const char *rest = copy;
    // A private copy of the scheme, because the default port depends on it even when the caller
    // passes a null scheme output.
    char schemeText[16] = {0};
    int separator = -1;
    // The limit of 10 keeps an accepted scheme to nine characters, which fits schemeText uncut.
    // Without an accepted scheme the whole text is taken as host and path, and no default port is
    // applied.
    if (Zyl_StrFind(copy, "://", &separator) && separator >= 0 && separator < 10) {
        CopyPart(schemeText, sizeof schemeText, copy, separator);
        CopyPart(scheme, schemeSize, copy, separator);
        rest = copy + separator + 3;
    }
    int restLength = Zyl_StrLen(rest);
    int slash = FindCharIn(rest, restLength, '/');
    // The host part ends at the first slash, so an '@' or ':' in the path is never mistaken for
    // credentials or a port.
    int hostEnd = slash >= 0 ? slash : restLength;
    if (slash >= 0) {
        const char *path = rest + slash;
        int pathLength = restLength - slash;
        // The path begins with a slash, so a match is certain. The directory keeps its slashes:
        // /a/b.txt has its last slash at 2, giving directory /a/ and file name b.txt.
        int last = FindLastCharIn(path, pathLength, '/');
        CopyPart(directory, directorySize, path, last + 1);
        CopyPart(fileName, fileNameSize, path + last + 1, pathLength - last - 1);
    }
    const char *hostPart = rest;
    int hostLength = hostEnd;
    // The last '@' divides credentials from host, so a password may itself contain one.
    int at = FindLastCharIn(hostPart, hostLength, '@');
    if (at >= 0) {
        // The first colon ends the user name, so later colons belong to the password. For
        // u:p@h:81, at is 3 and colon is 1: user u, password p, and h:81 remains for the host
        // search.
        int colon = FindCharIn(hostPart, at, ':');
        CopyPart(user, userSize, hostPart, colon >= 0 ? colon : at);
        if (colon >= 0)
            CopyPart(password, passwordSize, hostPart + colon + 1, at - colon - 1);
        hostPart += at + 1;
        hostLength -= at + 1;
    }
    // Searched only after the credentials are stripped, otherwise the colon before a password
    // would be read as the start of a port.
    int colon = FindCharIn(hostPart, hostLength, ':');
    // On a bad port the host output stays empty, but scheme, path and credential outputs have
    // already been filled, so callers must go by the return value.
    if (colon >= 0 && !ParsePort(hostPart + colon + 1, hostLength - colon - 1, port))
        return 0;
    CopyPart(host, hostSize, hostPart, colon >= 0 ? colon : hostLength);
    // A port written as 0, or a colon with nothing after it, also ends up here and takes the
    // scheme's default.
    if (*port == 0 && schemeText[0] != '\0')
        *port = DefaultPort(schemeText);
    return 1;
}

// Shared by the whole process and accessed only through the atomic store and load below.
static SocketResolveHook gResolveHook = nullptr;

int Socket_SetResolveHook(SocketResolveHook hook) {
    // Release pairs with the acquire in Socket_Resolve, so a lookup that sees the new hook also
    // sees whatever was written before it was installed. A lookup that has already loaded the old
    // hook may still call it afterwards.
    __atomic_store_n(&gResolveHook, hook, __ATOMIC_RELEASE);
    return 1;
}

// Tries dotted text, then the hook, then the OS, and stops at the first answer. Port is left at 0
// for the caller to set.
int Socket_Resolve(HostAddress *host, const char *name) {
    ZYL_CHECK_PTR(host);
    ZYL_CHECK_PTR(name);
    memset(host, 0, sizeof *host);
    struct in_addr dotted;
    // inet_pton accepts only the full four-part form and gives the bytes in network order, so they
    // are copied without swapping.
    if (inet_pton(AF_INET, name, &dotted) == 1) {
        memcpy(host->Address, &dotted.s_addr, 4);
        Zyl_StrCopy(host->Name, name, sizeof host->Name);
        return 1;
    }
    // An empty name fails before the hook or the OS is asked.
    if (name[0] == '\0')
        return 0;
    const SocketResolveHook hook = __atomic_load_n(&gResolveHook, __ATOMIC_ACQUIRE);
    if (hook != nullptr && hook(name, host->Address)) {
        Zyl_StrCopy(host->Name, name, sizeof host->Name);
        return 1;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // Restricting the family to IPv4 is what makes the sockaddr_in cast on the result valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo *result = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &result);
    if (rc != 0 || result == nullptr)
        return 0;
    // Only the first address returned is used, even if the name has several.
    memcpy(host->Address, &((struct sockaddr_in *)result->ai_addr)->sin_addr.s_addr, 4);
    // The canonical name lives in the result list, so it must be copied before freeaddrinfo. The
    // name asked for stands in when the OS gives none.
    Zyl_StrCopy(host->Name, result->ai_canonname != nullptr ? result->ai_canonname : name,
                sizeof host->Name);
    freeaddrinfo(result);
    return 1;
}

int Socket_ResolveURL(HostAddress *host, const char *url) {
    ZYL_CHECK_PTR(host);
    ZYL_CHECK_PTR(url);
    // Cleared here as well as in Socket_Resolve, because a URL that fails to parse returns before
    // that call.
    memset(host, 0, sizeof *host);
    char hostName[121];
    int port = 0;
    if (!Socket_ParseURL(url, nullptr, 0, hostName, sizeof hostName, &port, nullptr, 0, nullptr, 0,
                         nullptr, 0, nullptr, 0))
        return 0;
    if (!Socket_Resolve(host, hostName))
        return 0;
    // Must come after Socket_Resolve, which zeroes the whole record including Port.
    host->Port = port;
    return 1;
}

// Goes through a local value, so source and destination may be the same address. The three
// conversions that follow work the same way.
int Socket_NetToHost32(void *destination, const void *source) {
    ZYL_CHECK_PTR(destination);
    ZYL_CHECK_PTR(source);
    uint32_t value;
    memcpy(&value, source, 4);
    value = ntohl(value);
    memcpy(destination, &value, 4);
    return 1;
}

int Socket_HostToNet32(void *destination, const void *source) {
    ZYL_CHECK_PTR(destination);
    ZYL_CHECK_PTR(source);
    uint32_t value;
    memcpy(&value, source, 4);
    value = htonl(value);
    memcpy(destination, &value, 4);
    return 1;
}

int Socket_NetToHost16(void *destination, const void *source) {
    ZYL_CHECK_PTR(destination);
    ZYL_CHECK_PTR(source);
    uint16_t value;
    memcpy(&value, source, 2);
    value = ntohs(value);
    memcpy(destination, &value, 2);
    return 1;
}

int Socket_HostToNet16(void *destination, const void *source) {
    ZYL_CHECK_PTR(destination);
    ZYL_CHECK_PTR(source);
    uint16_t value;
    memcpy(&value, source, 2);
    value = htons(value);
    memcpy(destination, &value, 2);
    return 1;
}

// Builds the value by shifts, so the host's byte order and the pointer's alignment don't matter:
// bytes 0A 00 00 01 give 0x0A000001. The casts keep a high first byte from being shifted into the
// sign bit of an int.
uint32_t Socket_ReadBigEndian32(const void *bytes) {
    ZYL_CHECK_PTR(bytes);
    const uint8_t *b = static_cast<const uint8_t *>(bytes);
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

int Socket_AddressEqual(const uint8_t a[4], const uint8_t b[4]) {
    ZYL_CHECK_PTR(a);
    ZYL_CHECK_PTR(b);
    return memcmp(a, b, 4) == 0 ? 1 : 0;
}

// Compares field by field rather than with one memcmp, so differing padding in sin_zero doesn't
// make equal addresses unequal.
int Socket_AddressEqual16(const void *a, const void *b) {
    ZYL_CHECK_PTR(a);
    ZYL_CHECK_PTR(b);
    struct sockaddr_in x;
    struct sockaddr_in y;
    memcpy(&x, a, sizeof x);
    memcpy(&y, b, sizeof y);
    return x.sin_family == y.sin_family && x.sin_port == y.sin_port &&
                   x.sin_addr.s_addr == y.sin_addr.s_addr
               ? 1
               : 0;
}

int Socket_GetHostAddress(int n, uint8_t address[4]) {
    ZYL_CHECK_PTR(address);
    memset(address, 0, 4);
    IpHlpAdapter adapter;
    if (!GetAdapter(n, &adapter))
        return 0;
    memcpy(address, adapter.Address, 4);
    return 1;
}

int Socket_GetPrivateHostAddress(uint8_t address[4]) {
    ZYL_CHECK_PTR(address);
    memset(address, 0, 4);
    uint8_t a[4];
    // Walks the adapters from 0 until Socket_GetHostAddress fails, which marks the end of the
    // list.
    for (int n = 0; Socket_GetHostAddress(n, a); n++) {
        // The mask keeps the top four bits of the second byte, so 16 to 31 match: 20 & 0xF0 is 16,
        // while 32 & 0xF0 is 32.
        if (a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168)) {
            memcpy(address, a, 4);
            return 1;
        }
    }
    return 0;
}

int Socket_GetAdapterMAC(int n, uint8_t *buffer, int length) {
    ZYL_CHECK_PTR(buffer);
    // Checked before anything is written, since the clear and the copy below always touch six
    // bytes whatever the length says.
    if (length != 6) {
        ZYL_FATAL("MAC addresses are 6 bytes in length (%d)\n", length);
    }
    memset(buffer, 0, 6);
    IpHlpAdapter adapter;
    if (!GetAdapter(n, &adapter))
        return 0;
    memcpy(buffer, adapter.Mac, 6);
    return 1;
}

int Socket_GetAdapterName(int n, char *buffer, int size) {
    ZYL_CHECK_PTR(buffer);
    ClearOut(buffer, size);
    IpHlpAdapter adapter;
    if (!GetAdapter(n, &adapter))
        return 0;
    Zyl_StrCopy(buffer, adapter.Name, size);
    return 1;
}

int Socket_GetAdapterGateway(int n, char *buffer, int size) {
    ZYL_CHECK_PTR(buffer);
    ClearOut(buffer, size);
    IpHlpAdapter adapter;
    if (!GetAdapter(n, &adapter))
        return 0;
    const uint8_t *g = adapter.Gateway;
    Zyl_FormatString(buffer, size, "%d.%d.%d.%d", g[0], g[1], g[2], g[3]);
    return 1;
}

// The return value says whether the adapter exists and *connected gives its link state, so a
// caller needs both to tell a missing adapter from a disconnected one. Up and Running must both be
// set.
int Socket_IsAdapterConnected(int n, int *connected) {
    ZYL_CHECK_PTR(connected);
    *connected = 0;
    IpHlpAdapter adapter;
    if (!GetAdapter(n, &adapter))
        return 0;
    *connected = adapter.Up && adapter.Running ? 1 : 0;
    return 1;
}

int Socket_IsNetworkAlive(int *alive) {
    ZYL_CHECK_PTR(alive);
    return IpHlp_IsNetworkAlive(alive);
}

// Nothing to start on this OS: sockets need no library start-up and SIGPIPE is
// avoided per call (MSG_NOSIGNAL).
int Socket_Init(void) {
    return 1;
}

// Releases nothing, and a resolve hook that was installed stays in place.
int Socket_Remove(void) {
    return 1;
}
