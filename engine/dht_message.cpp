// The DHT node's messages: bencoded queries we build, the decoding of every
// datagram received (each may come from anyone, so every item is type- and
// length-checked before use), the replies we give and what replies to our
// queries teach us. Packets we send stay within 512 bytes.
#include "core/random.h"
#include "core/sha1.h"
#include "core/zyl.h"
#include "engine/dht.h"
#include "engine/dht_internal.h"
#include "engine/metafile.h"
#include "engine/metafile_internal.h"

#include <cstring>

// Carries each message between its wire form and a transaction. A received packet enters at
// DHT_InternalHandlePacket and is decoded into dht->Input; a query is then queued, while a
// response is matched to the query we sent, whose method decides how the answer is read.
// DHT_InternalBuildReply later parses a queued query again and overwrites its packet with the
// answer. Whatever is built goes through dht->Output, so new queries can be queued while Input is
// still being read. Both documents, the SHA-1 state and the transaction list are shared and no
// lock is taken here, so the caller must hold the node's mutex.
enum {
    kSearchDepth = 4, // keys are looked for this deep
    kMaxValues = 48,  // stored peers a get_peers reply starts from
};

// Indexed by the DHT_TYPE_* values, so the order must follow that enum, and a new type needs both
// an entry here and a wider range check in DHT_TypeName.
static const char *const kTypeNames[] = {"Unknown", "Query", "Response", "Error"};
// Indexed by the DHT_METHOD_* values in the same way, with DHT_MethodName holding the range check.
static const char *const kMethodNames[] = {"Unknown", "Ping", "Find Node", "Get Peers",
                                           "Announce Peer"};

// Returns a static string for whatever number it is given, so log calls can pass a type without
// checking it first.
const char *DHT_TypeName(int type) {
    return type >= 0 && type <= 3 ? kTypeNames[type] : "Unknown beyond";
}

const char *DHT_MethodName(int method) {
    return method >= 0 && method <= 4 ? kMethodNames[method] : "Unknown beyond";
}

// Does nothing unless the node is verbose, so the hex dump at its end is skipped as well. The
// failure paths call DHT_InternalHexDump directly and so dump even on a quiet node.
int DHT_InternalLogTransaction(DHTStruct *dht, DHTTransactionStruct *t) {
    if (!dht->Verbose)
        return 1;
    const uint8_t *a = t->Address;
    const char *direction = t->Direction == DHT_DIRECTION_RECEIVED ? "In " : "Out";
    // The two line formats tell whether the transaction is tied to a contact of the tree: without
    // one the address stands in square brackets, with one in round brackets followed by the
    // contact's reply count and average reply time. The average is guarded against a contact that
    // has not replied yet.
    if (t->Node == nullptr) {
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_VERBOSE,
                  "Literal %s %d [%d.%d.%d.%d:%d] %d (%s:%s)", direction, t->IdLength, a[0], a[1],
                  a[2], a[3], t->Port, t->Length, DHT_TypeName(t->Type), DHT_MethodName(t->Method));
    } else {
        const DHTNodeStruct *n = t->Node;
        Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_VERBOSE,
                  "Pointer %s %d (%d.%d.%d.%d:%d) %d (%s:%s) [%d]/%.2f", direction, t->IdLength,
                  a[0], a[1], a[2], a[3], t->Port, t->Length, DHT_TypeName(t->Type),
                  DHT_MethodName(t->Method), n->Responses,
                  n->Responses ? n->ReplyTimeSum / n->Responses : 0.0);
    }
    DHT_InternalHexDump(dht, t);
    return 1;
}

void DHT_InternalHexDump(DHTStruct *dht, const DHTTransactionStruct *t) {
    // A flood of bad datagrams must not flood the log: a few dumps a second,
    // the next one counting those left out.
    const double second = (double)(int64_t)dht->Now;
    // The budget is counted per whole second of the node's clock. If 11 packets come in one
    // second, 8 are dumped and 3 counted as skipped; the next dump, in a later second, reports
    // those 3 and resets the count.
    if (second != dht->DumpSecond) {
        dht->DumpSecond = second;
        dht->DumpsThisSecond = 0;
    }
    if (dht->DumpsThisSecond >= DHT_DUMPS_PER_SECOND) {
        dht->DumpsSkipped++;
        return;
    }
    dht->DumpsThisSecond++;
    const uint8_t *a = t->Address;
    // The length is clamped to the packet buffer, so a transaction with an odd Length can still be
    // dumped without reading outside Packet.
    const int length = t->Length < 0                 ? 0
                       : t->Length > DHT_BUFFER_SIZE ? DHT_BUFFER_SIZE
                                                     : t->Length;
    Zyl_Print("Packet %s %d.%d.%d.%d:%d [%d] (%d not dumped before it)\n",
              t->Direction == DHT_DIRECTION_SENT ? "to" : "from", a[0], a[1], a[2], a[3], t->Port,
              length, dht->DumpsSkipped);
    dht->DumpsSkipped = 0;
    static const char digits[] = "0123456789ABCDEF";
    for (int at = 0; at < length; at += DHT_DUMP_LINE) {
        char hex[3 * DHT_DUMP_LINE + 1];
        char text[DHT_DUMP_LINE + 1];
        const int n = length - at < DHT_DUMP_LINE ? length - at : DHT_DUMP_LINE;
        for (int i = 0; i < DHT_DUMP_LINE; i++) {
            // Read even past the end of the data on a short last row. This stays inside Packet
            // because rows start at multiples of 16 and the buffer size, 2048, is itself a
            // multiple of 16; changing either constant must keep that true.
            const uint8_t b = t->Packet[at + i];
            // Missing bytes become spaces so the text column lines up: a 20-byte packet gives a
            // full row, then a row of 4 bytes and 12 blanks. The text part is not padded but ended
            // after n characters.
            hex[3 * i] = i < n ? digits[b >> 4] : ' ';
            hex[3 * i + 1] = i < n ? digits[b & 15] : ' ';
            hex[3 * i + 2] = ' ';
            if (i < n)
                text[i] = b >= 0x20 && b < 0x7F ? (char)b : '.';
        }
        hex[3 * DHT_DUMP_LINE] = 0;
        text[n] = 0;
        Zyl_Print("%.4X  %s %s\n", at, hex, text);
    }
}

// ---------------------------------------------------------------------------
// Decoding
// ---------------------------------------------------------------------------

// 1 when the counted text equals word exactly (ASCII case ignored when asked).
static int InternalIs(const char *text, int length, const char *word, int ignoreCase) {
    // Comparing the lengths first makes this a whole-word match, so "t" does not match "token",
    // and it keeps the comparison within the counted text. A null text matches nothing.
    if (text == nullptr || length != Zyl_StrLen(word))
        return 0;
    return ignoreCase ? Zyl_StrEqualNNoCase(text, word, length) : Zyl_StrEqualN(text, word, length);
}

// Accepts null, so callers can pass a Next pointer without testing it. The functions below use it
// before they treat member data as bytes.
static int InternalIsString(MetaFileMemberStruct *m) {
    int type = 0;
    return m && MetaFile_GetMemberType(m, &type) && type == METAFILE_TYPE_STRING;
}

// An integer text to a number, saturating; 0 for a text that is not one.
static int InternalParseInteger(const char *data, int length, int64_t *value) {
    *value = 0;
    int i = 0, negative = 0;
    if (length > 0 && data[0] == '-') {
        negative = 1;
        i = 1;
    }
    // Catches both the empty text and a lone "-", neither of which has a digit.
    if (i >= length)
        return 0;
    int64_t v = 0;
    for (; i < length; i++) {
        if (data[i] < '0' || data[i] > '9')
            return 0;
        // Once v reaches this bound further digits are still checked but no longer added. The
        // largest v that passes is 922337203685477578, which with a final 9 becomes
        // 9223372036854775789, still below INT64_MAX, so neither v nor its negation can overflow.
        if (v < (INT64_MAX - 9) / 10)
            v = v * 10 + (data[i] - '0');
    }
    *value = negative ? -v : v;
    return 1;
}

// Walks the top-level dictionary once and copies what the transaction needs into t. The parsed
// document stays in doc, where the handlers look up the nested values such as "id" or "nodes"
// afterwards, so doc must not be reloaded between decoding and handling.
int DHT_InternalDecode(MetaFileStruct *doc, DHTTransactionStruct *t) {
    t->Type = DHT_TYPE_UNKNOWN;
    t->Method = DHT_METHOD_UNKNOWN;
    if (!MetaFile_LoadBuffer(doc, t->Packet, t->Length)) {
        DHT_ERROR("Unable to load transaction buffer (%d)", t->Length);
        return 0;
    }
    MetaFile_SetFileName(doc, "TransactionDecode");
    MetaFileMemberStruct *first = nullptr, *key = nullptr;
    int type = 0;
    if (!MetaFile_GetFirstMember(doc, &first) || first == nullptr) {
        DHT_ERROR("Unable to get first member from buffer");
        return 0;
    }
    MetaFile_GetMemberType(first, &type);
    // A message is one bencoded dictionary; a packet that parses as a list, string or integer is
    // refused here.
    if (type != METAFILE_TYPE_DICTIONARY) {
        DHT_ERROR("Unexpected first member type [%d]", type);
        return 0;
    }
    if (!MetaFile_GetFirstChild(first, &key) || key == nullptr) {
        DHT_ERROR("Unable to get child");
        return 0;
    }
    int arguments = 0, reply = 0;
    // Keys and values are siblings in one chain, key, value, key, value, so each step moves two
    // members. The null test ends the walk when a last key has no value.
    for (; key; key = key->Next ? key->Next->Next : nullptr) {
        MetaFileMemberStruct *value = key->Next;
        const char *name = nullptr, *data = nullptr;
        int nameLength = 0, length = 0;
        if (!InternalIsString(key)) {
            DHT_WARN("Dictionary key of type %d ignored", key->Type);
            continue;
        }
        MetaFile_GetMemberData(key, &name, &nameLength);
        if (value == nullptr) {
            DHT_WARN("No content member for [%s]", name);
            break;
        }
        MetaFile_GetMemberType(value, &type);
        const int text = type == METAFILE_TYPE_STRING;
        // Only strings and integers have their data fetched. For a list or dictionary data stays
        // null and length 0, which is why the branches below test the type before reading data.
        if (type == METAFILE_TYPE_STRING || type == METAFILE_TYPE_INTEGER)
            MetaFile_GetMemberData(value, &data, &length);
        if (InternalIs(name, nameLength, "y", 1)) {
            if (text && length == 1 && data[0] == 'q')
                t->Type = DHT_TYPE_QUERY;
            else if (text && length == 1 && data[0] == 'r')
                t->Type = DHT_TYPE_RESPONSE;
            else if (text && length == 1 && data[0] == 'e')
                t->Type = DHT_TYPE_ERROR;
        } else if (InternalIs(name, nameLength, "t", 1)) {
            // A transaction id may come as an integer or as a string. The form is remembered
            // through IdLength, 0 meaning the number, so that InternalAddTransactionId can send it
            // back in the form it came in.
            if (type == METAFILE_TYPE_INTEGER) {
                InternalParseInteger(data, length, &t->NumericId);
                t->IdLength = 0;
            } else if (text) {
                // Bounded by the size of Id, since the sender chooses the length.
                t->IdLength = length < DHT_ID_SIZE ? length : DHT_ID_SIZE;
                memcpy(t->Id, data, (size_t)t->IdLength);
            }
        } else if (InternalIs(name, nameLength, "q", 1)) {
            // A method name that is not listed leaves the method unknown without failing the
            // decode. Such a query is still queued, and DHT_InternalBuildReply is what refuses to
            // answer it.
            t->Method = DHT_METHOD_UNKNOWN;
            if (text && InternalIs(data, length, "ping", 0))
                t->Method = DHT_METHOD_PING;
            else if (text && InternalIs(data, length, "find_node", 0))
                t->Method = DHT_METHOD_FIND_NODE;
            else if (text && InternalIs(data, length, "get_peers", 0))
                t->Method = DHT_METHOD_GET_PEERS;
            else if (text && InternalIs(data, length, "announce_peer", 0))
                t->Method = DHT_METHOD_ANNOUNCE_PEER;
        } else if (InternalIs(name, nameLength, "a", 1)) {
            // Only the presence of the dictionary is noted here. Its content is looked up later by
            // key, once the message type is known.
            arguments = type == METAFILE_TYPE_DICTIONARY;
        } else if (InternalIs(name, nameLength, "r", 1)) {
            reply = type == METAFILE_TYPE_DICTIONARY;
        } else if (InternalIs(name, nameLength, "v", 1)) {
            if (text) {
                // Version has 4 bytes, so a longer text is cut. A shorter one leaves the remaining
                // bytes as they were, which is zero in a fresh transaction.
                t->VersionLength = length < 4 ? length : 4;
                memcpy(t->Version, data, (size_t)t->VersionLength);
            }
        } else {
            DHT_WARN("Unknown dht base field [T:%d] %d:[%.40s]", type, nameLength, name);
        }
    }
    // Checked after the walk because the keys may come in another order than expected, with "y"
    // before or after "r" and "a". A message without a usable "y" passes with an unknown type and
    // is dropped by DHT_InternalHandlePacket.
    if (t->Type == DHT_TYPE_RESPONSE && !reply) {
        DHT_ERROR("Response doesn't contain response field");
        return 0;
    }
    if (t->Type == DHT_TYPE_QUERY && !arguments) {
        DHT_ERROR("Query doesn't contain arguments field");
        return 0;
    }
    return 1;
}

// The value member of key (shallowest match), or null.
static MetaFileMemberStruct *InternalFind(MetaFileStruct *doc, const char *key) {
    // The search finds the key's own member; the value is the sibling after it. The result can
    // therefore be null or of any type, and callers check it before use.
    MetaFileMemberStruct *found = nullptr;
    if (!MetaFile_Find(doc, nullptr, key, kSearchDepth, &found) || found == nullptr)
        return nullptr;
    return found->Next;
}

// Copies a string value into the caller's buffer, which must hold DHT_ID_SIZE bytes. On failure
// *length is 0 and value is left untouched.
int DHT_InternalGetValue(MetaFileStruct *doc, const char *key, uint8_t *value, int *length) {
    *length = 0;
    MetaFileMemberStruct *found = nullptr;
    if (!MetaFile_Find(doc, nullptr, key, kSearchDepth, &found) || found == nullptr) {
        DHT_ERROR("Unable to find '%s'", key);
        return 0;
    }
    MetaFileMemberStruct *m = found->Next;
    if (!InternalIsString(m)) {
        DHT_ERROR("Unable to find pair for '%s'", key);
        return 0;
    }
    const char *data = nullptr;
    int n = 0;
    MetaFile_GetMemberData(m, &data, &n);
    // A longer value is refused rather than cut, because a shortened id or hash would silently
    // name something else.
    if (n > DHT_ID_SIZE) {
        DHT_ERROR("Output buffer for '%s' too small (%d < %d)", key, DHT_ID_SIZE, n);
        return 0;
    }
    memcpy(value, data, (size_t)n);
    *length = n;
    return 1;
}

// A 20-byte value (ids, hashes, targets); 0 when missing or of another length.
static int InternalGetId(MetaFileStruct *doc, const char *key, uint8_t id[DHT_ID_SIZE]) {
    // The value is copied before its length is checked, so id may be partly overwritten when this
    // returns 0. Callers must use id only after a 1.
    int length = 0;
    if (!DHT_InternalGetValue(doc, key, id, &length))
        return 0;
    if (length != DHT_ID_SIZE) {
        DHT_ERROR("Value of '%s' is %d bytes, not %d", key, length, DHT_ID_SIZE);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Building
// ---------------------------------------------------------------------------

static MetaFileMemberStruct *InternalAddKey(MetaFileStruct *doc, MetaFileMemberStruct *dict,
                                            const char *key) {
    // A dictionary is built as a flat run of members, so each key added here must be followed by
    // exactly one value before the next key. An extra or missing value would shift all the pairs
    // after it.
    MetaFileMemberStruct *k = nullptr;
    MetaFile_AddString(doc, dict, nullptr, &k, key);
    return k;
}

static void InternalAddBytes(MetaFileStruct *doc, MetaFileMemberStruct *dict, const char *key,
                             const void *bytes, int length) {
    MetaFileMemberStruct *v = nullptr;
    InternalAddKey(doc, dict, key);
    MetaFile_AddBytes(doc, dict, nullptr, &v, bytes, length);
}

// Used for queries and replies alike. In a reply, t is the received query, so its id goes back
// unchanged in kind, integer or string, and the asker can match it.
static void InternalAddTransactionId(MetaFileStruct *doc, MetaFileMemberStruct *dict,
                                     DHTTransactionStruct *t) {
    if (t->IdLength == 0) {
        MetaFileMemberStruct *v = nullptr;
        InternalAddKey(doc, dict, "t");
        MetaFile_AddInteger(doc, dict, nullptr, &v, t->NumericId);
    } else {
        InternalAddBytes(doc, dict, "t", t->Id, t->IdLength);
    }
}

// Builds a query and queues it; nothing is sent here. Target must be given for find_node and
// object for get_peers, since their bytes are read without a null check. Keys are added in sorted
// order, as bencoded dictionaries require: "a", "q", "t", "y" outside and "id" before "target" or
// "info_hash" inside.
static int InternalQuery(DHTStruct *dht, int method, const uint8_t address[4], int port,
                         DHTNodeStruct *node, DHTObjectStruct *object,
                         const uint8_t target[DHT_ID_SIZE]) {
    DHTTransactionStruct *t = DHT_InternalNewTransaction(dht);
    t->Type = DHT_TYPE_QUERY;
    t->Method = (uint8_t)method;
    t->Direction = DHT_DIRECTION_SENT;
    // The random number becomes a 4-byte id, lowest byte first: 0x01020304 is stored as 04 03 02
    // 01. The order does not matter to the other side, which only echoes the bytes for
    // InternalHandleResponse to compare.
    const uint32_t id = Random_Next(dht->Random);
    for (int i = 0; i < 4; i++)
        t->Id[i] = (uint8_t)(id >> (8 * i));
    t->IdLength = 4;
    memcpy(t->Address, address, 4);
    t->Port = port;
    // Null when the address is not in the tree yet. InternalHandleReply takes that as the sign
    // that a ping reply introduces a new contact.
    t->Node = node;
    t->Object = object;
    MetaFileStruct *doc = dht->Output;
    MetaFile_Clear(doc);
    MetaFileMemberStruct *top = nullptr, *args = nullptr;
    MetaFile_AddDictionary(doc, nullptr, nullptr, &top);
    InternalAddKey(doc, top, "a");
    MetaFile_AddDictionary(doc, top, nullptr, &args);
    InternalAddBytes(doc, args, "id", dht->NodeId, DHT_ID_SIZE);
    const char *name = "ping";
    if (method == DHT_METHOD_FIND_NODE) {
        InternalAddBytes(doc, args, "target", target, DHT_ID_SIZE);
        name = "find_node";
    } else if (method == DHT_METHOD_GET_PEERS) {
        InternalAddBytes(doc, args, "info_hash", object->Hash, DHT_ID_SIZE);
        name = "get_peers";
    }
    MetaFileMemberStruct *v = nullptr;
    InternalAddKey(doc, top, "q");
    MetaFile_AddString(doc, top, nullptr, &v, name);
    InternalAddTransactionId(doc, top, t);
    InternalAddKey(doc, top, "y");
    MetaFile_AddString(doc, top, nullptr, &v, "q");
    char buffer[METAFILE_SAVE_BUFFER_SIZE];
    int size = 0;
    // Saving can fail, so the size is used only after success. At this point t is not linked into
    // the list, so nobody else would free it.
    if (!MetaFile_SaveBuffer(doc, buffer, &size)) {
        DHT_ERROR("Unable to build %s query", name);
        DHT_InternalFreeTransaction(dht, t);
        return 0;
    }
    memcpy(t->Packet, buffer, (size_t)size);
    t->Length = size;
    // From here the list owns t, and it stays there until a matching response removes it or other
    // code of the node does. It goes to the end so that replies, queued at the head, come before
    // our own queries.
    DHT_InternalQueueLast(dht, t);
    DHT_InternalLogTransaction(dht, t);
    return 1;
}

int DHT_SendPing(DHTStruct *dht, const uint8_t address[4], int port, DHTNodeStruct *node) {
    return InternalQuery(dht, DHT_METHOD_PING, address, port, node, nullptr, nullptr);
}

int DHT_SendFindNode(DHTStruct *dht, const uint8_t address[4], int port, DHTNodeStruct *node,
                     const uint8_t target[DHT_ID_SIZE]) {
    return InternalQuery(dht, DHT_METHOD_FIND_NODE, address, port, node, nullptr, target);
}

// The object's hash is copied into the packet now, while the object pointer stays in the
// transaction so that peers in the reply can be stored with it.
int DHT_SendGetPeers(DHTStruct *dht, const uint8_t address[4], int port, DHTNodeStruct *node,
                     DHTObjectStruct *object) {
    return InternalQuery(dht, DHT_METHOD_GET_PEERS, address, port, node, object, nullptr);
}

int DHT_InternalMakeToken(DHTStruct *dht, const uint8_t address[4], int port,
                          uint8_t token[DHT_ID_SIZE]) {
    char text[128];
    Zyl_FormatString(text, sizeof text, "%d.%d.%d.%d:%d %s", address[0], address[1], address[2],
                     address[3], port, dht->TokenSecret);
    Sha1_Init(dht->Sha1);
    Sha1_Update(dht->Sha1, text, Zyl_StrLen(text));
    Sha1_Final(dht->Sha1);
    Sha1_GetDigest(dht->Sha1, token, DHT_ID_SIZE);
    return 1;
}

// ---------------------------------------------------------------------------
// Replies we give
// ---------------------------------------------------------------------------

static void InternalCompactNode(const DHTNodeStruct *n, uint8_t *out) {
    // Writes the 26-byte wire form: 20 bytes of id, 4 of address, 2 of port with the high byte
    // first. Port 6881 is 0x1AE1 and becomes 1A E1. InternalReadNodes reads the same layout, so
    // the two must change together.
    memcpy(out, n->Id, DHT_ID_SIZE);
    memcpy(out + DHT_ID_SIZE, n->Address, 4);
    out[24] = (uint8_t)(n->Port >> 8);
    out[25] = (uint8_t)n->Port;
}

// Builds the reply with at most `values` peers of object (none when null).
static int InternalSaveReply(DHTStruct *dht, DHTTransactionStruct *t, const uint8_t *nodes,
                             int nodesLength, DHTObjectStruct *object, int values,
                             char buffer[METAFILE_SAVE_BUFFER_SIZE], int *size) {
    // Starts from an empty document on each call, because DHT_InternalBuildReply calls it again
    // with fewer peers until the result fits. The keys go in sorted order here too: "id", "nodes",
    // "token", "values" inside "r", then "t" and "y".
    MetaFileStruct *doc = dht->Output;
    MetaFile_Clear(doc);
    MetaFileMemberStruct *top = nullptr, *r = nullptr, *v = nullptr;
    MetaFile_AddDictionary(doc, nullptr, nullptr, &top);
    InternalAddKey(doc, top, "r");
    MetaFile_AddDictionary(doc, top, nullptr, &r);
    InternalAddBytes(doc, r, "id", dht->NodeId, DHT_ID_SIZE);
    if (nodes)
        InternalAddBytes(doc, r, "nodes", nodes, nodesLength);
    // The token goes into each get_peers reply, whether it carries peers or contacts.
    if (t->Method == DHT_METHOD_GET_PEERS) {
        uint8_t token[DHT_ID_SIZE];
        DHT_InternalMakeToken(dht, t->Address, t->Port, token);
        InternalAddBytes(doc, r, "token", token, DHT_ID_SIZE);
    }
    if (object) {
        MetaFileMemberStruct *list = nullptr;
        InternalAddKey(doc, r, "values");
        MetaFile_AddList(doc, r, nullptr, &list);
        int n = 0;
        // The list is newest first, so lowering the limit drops the peers that were added longest
        // ago.
        for (DHTPeerStruct *p = object->Peers; p && n < values; p = p->Next, n++) {
            uint8_t compact[DHT_COMPACT_PEER_SIZE];
            memcpy(compact, p->Address, 4);
            compact[4] = (uint8_t)(p->Port >> 8);
            compact[5] = (uint8_t)p->Port;
            MetaFile_AddBytes(doc, list, nullptr, &v, compact, DHT_COMPACT_PEER_SIZE);
        }
    }
    InternalAddTransactionId(doc, top, t);
    InternalAddKey(doc, top, "y");
    MetaFile_AddString(doc, top, nullptr, &v, "r");
    return MetaFile_SaveBuffer(doc, buffer, size);
}

// Removed objects stay in the list until the purge, so they must be skipped or a stopped download
// would still be answered for.
static DHTObjectStruct *InternalObjectFor(DHTStruct *dht, const uint8_t hash[DHT_ID_SIZE]) {
    for (DHTObjectStruct *o = dht->Objects; o; o = o->Next) {
        if (!o->Removed && DHT_IdEqual(o->Hash, hash))
            return o;
    }
    return nullptr;
}

// The compact contacts for a find_node or get_peers reply; 0 when none.
static int InternalNodesFor(DHTStruct *dht, const uint8_t id[DHT_ID_SIZE], int exact,
                            uint8_t nodes[DHT_CLOSEST * DHT_COMPACT_NODE_SIZE], int *length) {
    *length = 0;
    DHTNodeStruct *found = nullptr;
    // With exact set, as for find_node, a contact whose id is the target is returned alone, as 26
    // bytes. Otherwise up to 8 contacts near the id are packed one after another, at most 208
    // bytes, which is the size of the caller's buffer.
    if (exact && DHT_InternalFindNode(dht, id, &found)) {
        InternalCompactNode(found, nodes);
        *length = DHT_COMPACT_NODE_SIZE;
        return 1;
    }
    DHTNodeStruct *closest[DHT_CLOSEST];
    int count = 0;
    // Without a tree there is nothing to search, so the root is tested before the closest search
    // is called.
    if (dht->Root == nullptr || !DHT_InternalClosestNodes(dht, id, closest, &count))
        return 0;
    for (int i = 0; i < count; i++)
        InternalCompactNode(closest[i], nodes + i * DHT_COMPACT_NODE_SIZE);
    *length = count * DHT_COMPACT_NODE_SIZE;
    DHT_INFO("Found %d nodes", count);
    return 1;
}

// Turns a queued query into its answer in place: on 1, t->Packet and t->Length hold the reply, and
// on 0 they still hold the query. The transaction id, method and address in t are kept because the
// reply is made from them.
int DHT_InternalBuildReply(DHTStruct *dht, DHTTransactionStruct *t) {
    MetaFileStruct *doc = dht->Input;
    DHTTransactionStruct check;
    // The query is parsed again because Input is shared and may have been loaded with other
    // packets since this one was queued.
    if (t->Length > DHT_BUFFER_SIZE || !MetaFile_LoadBuffer(doc, t->Packet, t->Length)) {
        DHT_ERROR("Unable to load incoming response buffer (%d)", t->Length);
        DHT_InternalHexDump(dht, t);
        return 0;
    }
    MetaFile_SetFileName(doc, "IncomingQuery");
    uint8_t id[DHT_ID_SIZE];
    uint8_t nodes[DHT_CLOSEST * DHT_COMPACT_NODE_SIZE];
    int nodesLength = 0;
    DHTObjectStruct *object = nullptr;
    switch (t->Method) {
    case DHT_METHOD_PING:
        break;
    case DHT_METHOD_GET_PEERS:
        if (!InternalGetId(doc, "info_hash", id))
            return 0;
        object = InternalObjectFor(dht, id);
        // A known download with peers is answered with peers only. An unknown hash, or an object
        // that has no peers yet, is answered with the closest contacts instead.
        if (object && object->PeerCount > 0) {
            DHT_VERBOSE(dht, "Returning top peers (%d)", object->PeerCount);
        } else {
            // Cleared so that InternalSaveReply does not write an empty "values" list next to the
            // contacts.
            object = nullptr;
            if (!InternalNodesFor(dht, id, 0, nodes, &nodesLength)) {
                DHT_ERROR("Failed on node %d", 0);
                return 0;
            }
        }
        break;
    case DHT_METHOD_FIND_NODE:
        if (!InternalGetId(doc, "target", id))
            return 0;
        // With no contacts to offer the query gets no answer at all, rather than a reply with an
        // empty "nodes".
        if (!InternalNodesFor(dht, id, 1, nodes, &nodesLength))
            return 0;
        break;
    default:
        DHT_ERROR("Unhandled incoming query type (%d:%s)", t->Method, DHT_MethodName(t->Method));
        return 0;
    }
    char buffer[METAFILE_SAVE_BUFFER_SIZE];
    int size = 0;
    int values = object ? (object->PeerCount < kMaxValues ? object->PeerCount : kMaxValues) : 0;
    int saved = InternalSaveReply(dht, t, nodesLength ? nodes : nullptr, nodesLength, object,
                                  values, buffer, &size);
    // Fewer peers until the reply fits the packet.
    while (!saved && object && values > 1) {
        // Steps of 8 at first, then single peers: 48, 40, 32, 24, 16, 8, 7 and so on to 1. No
        // contacts are passed, since a reply that has an object never has any. If one peer still
        // does not fit, the loop ends with saved at 0.
        values = values > 8 ? values - 8 : values - 1;
        saved = InternalSaveReply(dht, t, nullptr, 0, object, values, buffer, &size);
    }
    // The finished reply is decoded as if it had been received, into a separate transaction so
    // that t's type and method are not changed. This replaces the parsed query in Input, which is
    // fine because the id was copied out before.
    memset(&check, 0, sizeof check);
    if (saved) {
        memcpy(check.Packet, buffer, (size_t)size);
        check.Length = size;
    }
    if (!saved || !DHT_InternalDecode(dht->Input, &check) || check.Type != DHT_TYPE_RESPONSE) {
        DHT_ERROR("%s response generation failed", DHT_MethodName(t->Method));
        return 0;
    }
    // Only now is the query's packet overwritten, after every failure path has been passed.
    memcpy(t->Packet, buffer, (size_t)size);
    t->Length = size;
    return 1;
}

// ---------------------------------------------------------------------------
// Replies to our queries
// ---------------------------------------------------------------------------

static void InternalReadNodes(DHTStruct *dht, MetaFileMemberStruct *value) {
    if (!InternalIsString(value)) {
        DHT_ERROR("Unable to find node members");
        return;
    }
    const char *data = nullptr;
    int length = 0;
    MetaFile_GetMemberData(value, &data, &length);
    // Copied: pinging a contact builds into the other document, not this one,
    // but the copy keeps the walk independent of both.
    uint8_t copy[DHT_BUFFER_SIZE];
    // Whole entries only, a partial one at the end being ignored: 100 bytes give 3 entries, 78
    // bytes, and the last 22 are left. The cap keeps the copy inside the buffer, at 78 entries or
    // 2028 bytes.
    const int count = (length < DHT_BUFFER_SIZE ? length : DHT_BUFFER_SIZE) / DHT_COMPACT_NODE_SIZE;
    memcpy(copy, data, (size_t)count * DHT_COMPACT_NODE_SIZE);
    DHT_VERBOSE(dht, "Decoding nodes (%d)[%d]", length, count);
    for (int i = 0; i < count; i++) {
        const uint8_t *entry = copy + i * DHT_COMPACT_NODE_SIZE;
        const uint8_t *address = entry + DHT_ID_SIZE;
        const int port = (entry[24] << 8) | entry[25];
        DHTNodeStruct *known = nullptr;
        if (DHT_InternalFindNode(dht, entry, &known)) {
            DHT_VERBOSE(dht, "Existing DHT Node");
            known->LastResponse = dht->Now;
        } else if (!DHT_IdEqual(entry, dht->NodeId)) {
            DHT_InternalConsider(dht, address, port);
        }
    }
}

static void InternalReadValues(DHTStruct *dht, DHTObjectStruct *object,
                               MetaFileMemberStruct *value) {
    int type = 0;
    MetaFileMemberStruct *element = nullptr;
    // A missing value, one that is not a list, and an empty list all end here, so the loop below
    // starts with a real element.
    if (value == nullptr || !MetaFile_GetMemberType(value, &type) || type != METAFILE_TYPE_LIST ||
        !MetaFile_GetFirstChild(value, &element) || element == nullptr) {
        DHT_ERROR("Unable to get child for value list");
        return;
    }
    for (int i = 0; element; element = element->Next, i++) {
        const char *data = nullptr;
        int length = 0;
        // One bad element is skipped without giving up the rest of the list. A longer string is
        // accepted and only its first six bytes are used, four of address and two of port.
        if (!InternalIsString(element) || !MetaFile_GetMemberData(element, &data, &length) ||
            length < DHT_COMPACT_PEER_SIZE)
            continue; // too short to hold a peer
        const uint8_t *p = reinterpret_cast<const uint8_t *>(data);
        const int port = (p[4] << 8) | p[5];
        DHT_VERBOSE(dht, "Member Value :[%d] : %d.%d.%d.%d:%d", i, p[0], p[1], p[2], p[3], port);
        // Port 0 cannot be connected to, and a query without an object has nowhere to store peers.
        if (port > 0 && object)
            DHT_InternalAddPeer(dht, object, p, port);
    }
}

// Here t is the response and q our query, which the caller has already unlinked and frees
// afterwards. What the response means depends on q->Method, and its content is still in
// dht->Input.
static void InternalHandleReply(DHTStruct *dht, DHTTransactionStruct *t, DHTTransactionStruct *q) {
    MetaFileStruct *doc = dht->Input;
    DHTNodeStruct *node = q->Node;
    if (node) {
        node->Responses++;
        // Measured from the latest send, not the first. A query sent at 100 and again at 105 that
        // is answered at 105.4 adds 0.4 seconds.
        node->ReplyTimeSum += dht->Now - q->LastSent;
    }
    switch (q->Method) {
    case DHT_METHOD_PING: {
        // The ping went to an address that had no contact yet. The id comes from the reply itself,
        // the address from where it came.
        if (node == nullptr) {
            uint8_t id[DHT_ID_SIZE];
            if (!InternalGetId(doc, "id", id))
                return;
            // The id can have entered the tree while the ping was under way, or be known under
            // another address. The existing contact is kept and only its response time is updated
            // below.
            if (DHT_InternalFindNode(dht, id, &node)) {
                DHT_VERBOSE(dht, "Duplicate DHT Node");
            } else if (DHT_InternalAddNode(dht, id, t->Address, t->Port, &node)) {
                node->Responses = 1;
                if (t->VersionLength)
                    memcpy(node->Version, t->Version, 4);
                // A new contact is asked at once about each active download instead of waiting for
                // the next search. The limit is tested before each query, since each one adds a
                // transaction; a limit of 0 or less means none.
                for (DHTObjectStruct *o = dht->Objects; o; o = o->Next) {
                    if (dht->TransactionLimit > 0 &&
                        DHT_TransactionsInUse(dht) >= dht->TransactionLimit)
                        break;
                    if (!o->Removed)
                        DHT_SendGetPeers(dht, t->Address, t->Port, node, o);
                }
            }
        }
        // Still null when the contact was not added, for example because the tree already holds
        // the maximum.
        if (node) {
            node->LastResponse = dht->Now;
            DHT_VERBOSE(dht, "Ping RTT %.2f (%.2f avg)", dht->Now - q->LastSent,
                        node->Responses ? node->ReplyTimeSum / node->Responses : 0.0);
        }
        break;
    }
    case DHT_METHOD_GET_PEERS: {
        // Peers are kept also without a token: the node never announces.
        MetaFileMemberStruct *nodes = InternalFind(doc, "nodes");
        MetaFileMemberStruct *values = InternalFind(doc, "values");
        // Either one is enough, and a reply may carry both. A reply with neither teaches nothing,
        // but the caller still frees the query.
        if (nodes == nullptr && values == nullptr) {
            DHT_ERROR("Unable to find nodes or values");
            return;
        }
        // Values first: reading nodes may reuse the document by sending.
        if (values)
            InternalReadValues(dht, q->Object, values);
        if (nodes)
            InternalReadNodes(dht, nodes);
        break;
    }
    case DHT_METHOD_FIND_NODE: {
        MetaFileMemberStruct *nodes = InternalFind(doc, "nodes");
        if (nodes == nullptr) {
            DHT_ERROR("Unable to find nodes");
            return;
        }
        InternalReadNodes(dht, nodes);
        break;
    }
    default:
        DHT_ERROR("Unhandled outgoing query type (%d:%s)", q->Method, DHT_MethodName(q->Method));
        break;
    }
}

static int InternalSameId(const DHTTransactionStruct *a, const DHTTransactionStruct *b) {
    // Equal lengths are required first, so an integer id, whose length is 0, never matches a byte
    // id, and the byte comparison covers the same count on both sides.
    if (a->IdLength != b->IdLength)
        return 0;
    if (a->IdLength == 0)
        return a->NumericId == b->NumericId;
    return memcmp(a->Id, b->Id, (size_t)a->IdLength) == 0;
}

// A 1 means t now belongs to the transaction list and must not be freed by the caller; on 0 the
// caller keeps it. The reply itself is built later.
static int InternalHandleQuery(DHTStruct *dht, DHTTransactionStruct *t) {
    uint8_t id[DHT_ID_SIZE];
    if (!InternalGetId(dht->Input, "id", id))
        return 0;
    // Tested before the tree is touched, so a query dropped for load neither updates a contact nor
    // leads to a new one.
    if (dht->TransactionLimit > 0 && DHT_TransactionsInUse(dht) > dht->TransactionLimit) {
        DHT_VERBOSE(dht, "Too many transactions already in progress, query dropped");
        return 0;
    }
    DHTNodeStruct *node = nullptr;
    if (DHT_InternalFindNode(dht, id, &node)) {
        DHT_INFO("Inbound duplicate (%d/%d)", (int)(dht->Now - node->LastResponse),
                 (int)(dht->Now - node->LastQuery));
        // A zero first byte means no version has been stored yet, so the first one received is
        // kept.
        if (node->Version[0] == 0 && t->VersionLength)
            memcpy(node->Version, t->Version, 4);
        node->LastResponse = node->LastQuery = dht->Now;
        t->Node = node;
    } else if (!DHT_IdEqual(id, dht->NodeId)) {
        DHT_InternalConsider(dht, t->Address, t->Port);
    }
    DHT_InternalQueueFirst(dht, t);
    DHT_INFO("Inbound message queued for response");
    return 1;
}

// Returns 0 on all paths, because a response is finished once handled and the caller frees t. A
// match also ends the query it answers; a response refused by the checks leaves that query
// pending.
static int InternalHandleResponse(DHTStruct *dht, DHTTransactionStruct *t) {
    uint8_t id[DHT_ID_SIZE];
    if (!InternalGetId(dht->Input, "id", id))
        return 0;
    DHTTransactionStruct *q = dht->Transactions;
    // Only sent transactions are compared. Received queries share the list and their ids are
    // chosen by others, so one of them could equal an id of ours.
    while (q && !(q->Direction == DHT_DIRECTION_SENT && InternalSameId(q, t)))
        q = q->Next;
    if (q == nullptr) {
        DHT_ERROR("Unbound message (%d)", t->IdLength);
        return 0;
    }
    // The answer must come from the address and port that were asked. Otherwise the query stays in
    // the list, so the real answer can still be matched later.
    if (memcmp(q->Address, t->Address, 4) != 0 || q->Port != t->Port) {
        DHT_ERROR("Differing address for transaction (%d.%d.%d.%d:%d != %d.%d.%d.%d:%d)",
                  q->Address[0], q->Address[1], q->Address[2], q->Address[3], q->Port,
                  t->Address[0], t->Address[1], t->Address[2], t->Address[3], t->Port);
        return 0;
    }
    // Possible only when the contact was known at sending time. For a new contact there is no id
    // to compare, and the reply supplies it.
    if (q->Node && !DHT_IdEqual(q->Node->Id, id)) {
        DHT_ERROR("Differing Node ID's for same transaction");
        return 0;
    }
    DHT_INFO("Mapped to previous request (%s)", DHT_MethodName(q->Method));
    // A response does not name its method, so it is taken from the query it answers.
    t->Method = q->Method;
    t->Node = q->Node;
    t->Object = q->Object;
    if (q->Node) {
        if (q->Node->Version[0] == 0 && t->VersionLength)
            memcpy(q->Node->Version, t->Version, 4);
        q->Node->LastResponse = q->Node->LastQuery = dht->Now;
    }
    // Unlinked first: handling may queue queries and must not see this one.
    DHTTransactionStruct **link = &dht->Transactions;
    // Finds the pointer that leads to q so that it can be bypassed, whether it is the list head or
    // a Next field. The search above found q in this list, so the walk reaches it.
    while (*link != q)
        link = &(*link)->Next;
    *link = q->Next;
    q->Next = nullptr;
    InternalHandleReply(dht, t, q);
    // Freed only after handling, which still reads the query's method, send time and object.
    DHT_InternalFreeTransaction(dht, q);
    return 0;
}

// Expects Packet, Length, Address and Port to be filled in. Returns 1 only for a query that was
// queued; in all other cases the caller frees t.
int DHT_InternalHandlePacket(DHTStruct *dht, DHTTransactionStruct *t) {
    t->Created = dht->Now;
    t->Direction = DHT_DIRECTION_RECEIVED;
    if (!DHT_InternalDecode(dht->Input, t)) {
        dht->PacketsDropped++;
        // The raw bytes are dumped here because decoding failed before DHT_InternalLogTransaction
        // could show the packet.
        DHT_InternalHexDump(dht, t);
        return 0;
    }
    DHT_InternalLogTransaction(dht, t);
    switch (t->Type) {
    case DHT_TYPE_QUERY:
        return InternalHandleQuery(dht, t);
    case DHT_TYPE_RESPONSE:
        return InternalHandleResponse(dht, t);
    // An error is only logged. It is not matched to the query that caused it, which stays in the
    // list as if no answer had come.
    case DHT_TYPE_ERROR:
        DHT_WARN("DHT error reported");
        return 0;
    default:
        DHT_ERROR("Unknown transaction type (%d)", t->Type);
        dht->PacketsDropped++;
        return 0;
    }
}
