// The connection's handshakes: identifying an accepted connection's kind and
// download, the plain (68 bytes) and Munge (48 bytes) forms, read as bytes
// arrive, the client identification, the refusal of a second connection to
// one peer, the first announcement of our pieces and the allowed-fast set.
#include <cstring>

#include "core/alert.h"
#include "core/bitfield.h"
#include "core/random.h"
#include "core/sha1.h"
#include "core/zyl.h"
#include "engine/bigint.h"
#include "engine/content.h"
#include "engine/iplist.h"
#include "engine/peer_internal.h"
#include "engine/peerid.h"
#include "engine/stream.h"
#include "engine/transport.h"

// Turns the first bytes of a connection into a known download, a known peer and a first
// announcement. An accepted connection is matched against the manager's downloads as plain, then
// Munge, then encrypted; later reads check the peer's handshake against the chosen download. The
// readers work on peeked bytes and consume only a complete handshake, so a call that finds too few
// bytes returns 1 and is repeated from the start. A finished handshake passes through the
// duplicate check, client identification, the Fast decision and the bitfield before the state
// becomes good. That order matters: the duplicate check reads the list that identification writes,
// and the bitfield's form depends on the Fast flag.
static const char kProtocol[] = "BitTorrent protocol";
// In the plain form the reserved bytes follow the length byte and the 19 letters, so they start at
// offset 20 and the last of them, which holds the Fast bit, is byte 20 + 7 = 27.
enum { kProtocolLength = 19, kFastByte = 27, kFastBit = 0x04 };

// Fast is offered only when the manager's option is on and the download's
// tracker asked for it ("UseFast"). The answer is fixed at its first reading
// (our handshake, or the peer's when it comes first), so what we announce and
// what we use never differ.
static int InternalOfferFast(BitPeerStruct *p) {
    // Once set, the stored answer wins even if the option or the tracker's wish changes later in
    // the connection.
    if (p->FastOfferedSet)
        return p->FastOffered;
    int option = 0;
    const PeerPartsStruct parts = BitPeer_InternalParts(p);
    if (p->Manager)
        BitPeer_Owner()->GetFastExtension(p->Manager, &option);
    // Without a manager the option stays 0, so Fast is not offered, and that answer is then kept
    // too.
    p->FastOffered = option == 1 && parts.TrackerFast == 1 ? 1 : 0;
    p->FastOfferedSet = 1;
    return p->FastOffered;
}

// The 20-byte mask of the Munge form. Sender and readers XOR with the same key derived from the
// download, so only a side that knows the download can produce or check the bytes.
static void InternalMungeKey(ContentStruct *content, uint8_t key[20]) {
    Content_GetInfoHashDigest(content, key);
}

// ---------------------------------------------------------------------------
// Accepted connections
// ---------------------------------------------------------------------------

// The first download of the manager whose test matches; the member carries a use.
template <typename Match>
static ManagerMemberStruct *InternalFindDownload(ManagerStruct *m, Match match) {
    // A lambda without captures converts to the plain callback type, so the real test travels
    // through the context pointer. It points at this call's own parameter and is valid only while
    // FindDownload runs.
    const PeerMatchContent call = [](void *context, ContentStruct *content) {
        return (*static_cast<Match *>(context))(content) ? 1 : 0;
    };
    return BitPeer_Owner()->FindDownload(m, call, &match);
}

// An accepted connection inside stream encryption: the key exchange up to
// req1, then the download whose req2 XOR req3 starts the buffered bytes (they
// stay buffered for the swarm's step, which takes them).
static int InternalIdentifyEncrypted(BitPeerStruct *p, ManagerStruct *m,
                                     ManagerMemberStruct **member) {
    // Phases 0 to 2 (read key, send key, req1) need no download, so they can run before one is
    // known. Returning 1 with the member still null tells the caller to come back when more bytes
    // arrive.
    if (p->CryptoPhase < 3) {
        if (!BitPeer_CryptoAcceptStep(p, m))
            return 0;
        if (p->CryptoPhase < 3)
            return 1;
    }
    if (!Stream_Fill(p->Stream)) {
        BitPeer_Log(p, "Key Exchange failed - connection closed");
        return 0;
    }
    uint8_t *data = nullptr;
    int n = 0;
    Stream_Peek(p->Stream, &data, &n);
    if (n < 20)
        return 1;
    // The test reads the buffer in place, which works because nothing is filled or consumed during
    // the search. The phase stays at 3, so BitPeer_CryptoReadReq2 later checks the same 20 bytes
    // again, takes them and keys both directions.
    ManagerMemberStruct *found = InternalFindDownload(m, [&](ContentStruct *content) {
        return BitPeer_CryptoMatchesContent(p, m, content, data) == 1;
    });
    if (found == nullptr) {
        BitPeer_Log(p, "Unable to find content match - connection closed");
        return 0;
    }
    // Provisional: BitPeer_CryptoReceiverReply replaces it with the method picked from the peer's
    // offer, which may be plaintext.
    p->ConnectionType = BITPEER_TYPE_PE;
    *member = found;
    return 1;
}

// Has three outcomes: 0 means the connection is refused, 1 with a null member means too few bytes
// so far, and 1 with a member means the download is found. That member carries a use which passes
// to the caller; the paths that refuse after a match release it here.
int BitPeer_Identify(BitPeerStruct *peer, ManagerStruct *manager, ManagerMemberStruct **member) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    ZYL_CHECK_PTR(manager);
    ZYL_CHECK_PTR(member);
    BitPeerStruct *p = peer;
    *member = nullptr;
    // An earlier call already chose encryption and may have consumed the peer's key, so the buffer
    // no longer starts at the first byte of the connection and the plain and Munge tests would
    // compare the wrong bytes.
    if (p->State == BITPEER_STATE_IDENTIFY)
        return InternalIdentifyEncrypted(p, manager, member);
    if (!Stream_Fill(p->Stream)) {
        BitPeer_Log(p, "Scan failed - connection closed");
        return 0;
    }
    uint8_t *data = nullptr;
    int n = 0;
    Stream_Peek(p->Stream, &data, &n);
    // 48 bytes are enough to tell the forms apart: the plain info hash occupies bytes 28 to 47,
    // and the Munge form is 48 bytes long in total. Nothing is consumed here, so the handshake
    // readers see the same bytes again.
    if (n < BITPEER_MUNGE_HANDSHAKE)
        return 1;
    int accepted = 0;
    BitPeer_Owner()->GetAcceptedTypes(manager, &accepted);
    if (data[0] == kProtocolLength &&
        Zyl_StrEqualNNoCase(reinterpret_cast<const char *>(data + 1), kProtocol, kProtocolLength)) {
        if ((accepted & BITPEER_TYPE_NORMAL) == 0) {
            Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL,
                      "Identified as normal connection - not currently acceptable type\n");
            return 0;
        }
        // Each tested candidate is stored before its hash is compared, so after a hit this holds
        // the download that matched and its closed flag and name can be read without going through
        // the member.
        ContentStruct *content = nullptr;
        ManagerMemberStruct *found = InternalFindDownload(manager, [&](ContentStruct *candidate) {
            uint8_t hash[20];
            Content_GetInfoHash(candidate, hash);
            content = candidate;
            return memcmp(hash, data + 28, 20) == 0;
        });
        if (found) {
            int closed = 0;
            Content_GetClosed(content, &closed);
            if (closed) {
                char name[CONTENT_TEXT_SIZE];
                Content_GetName(content, name);
                Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL,
                          "Closed torrent '%s' - client rejected - attempting to contact as a "
                          "non-secure connection",
                          name);
                // The search took a use on the download; it has to be given back because the
                // caller receives no member on this path.
                BitPeer_Owner()->ReleaseDownload(manager, &found);
                BitPeer_SetState(p, BITPEER_STATE_FAILURE);
                return 0;
            }
            p->ConnectionType = BITPEER_TYPE_NORMAL;
            *member = found;
            return 1;
        }
    }
    // Also reached when the protocol text matched but no download had that info hash. The first 20
    // bytes of a Munge handshake are the info hash XOR the key, so each download is tested by
    // building that value.
    ManagerMemberStruct *munge = InternalFindDownload(manager, [&](ContentStruct *content) {
        uint8_t hash[20], key[20];
        Content_GetInfoHash(content, hash);
        InternalMungeKey(content, key);
        for (int i = 0; i < 20; i++)
            if ((uint8_t)(hash[i] ^ key[i]) != data[i])
                return false;
        return true;
    });
    if (munge) {
        // Checked only after the match, because the form cannot be recognised without finding its
        // download; the use taken by the search is therefore released before refusing.
        if ((accepted & BITPEER_TYPE_MUNGE) == 0) {
            BitPeer_Owner()->ReleaseDownload(manager, &munge);
            Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL,
                      "Identified as munge connection - not currently acceptable type");
            return 0;
        }
        p->ConnectionType = BITPEER_TYPE_MUNGE;
        *member = munge;
        return 1;
    }
    if (accepted & BITPEER_TYPE_PE) {
        // The accepting side reads the peer's key before it sends its own, and InternalReadKey
        // fails while the prime has no bits, so the key pair must be loaded before phase 0 runs.
        if (!BitPeer_Owner()->GetKeyPair(manager, p->PrivateKey, p->PublicKey, p->Prime, nullptr))
            return 0;
        p->CryptoPhase = 0;
        p->CryptoScan = 0;
        BitPeer_SetState(p, BITPEER_STATE_IDENTIFY);
        // Runs at once because the bytes that ruled out the other forms are still buffered and are
        // the start of the peer's public key; waiting for the next arrival could stall the
        // exchange.
        return InternalIdentifyEncrypted(p, manager, member);
    }
    Alert_Log(ALERT_KIND_MESSAGE, ALERT_LEVEL_NORMAL,
              "Unable to identify acceptable connection type");
    return 0;
}

// ---------------------------------------------------------------------------
// Sending and reading
// ---------------------------------------------------------------------------

int BitPeer_SendHandshake(BitPeerStruct *peer) {
    // Sends our handshake at most once per connection. The encryption steps call it too, to place
    // the handshake behind the offer or the reply, and the output cipher they have set decides
    // whether it leaves encrypted; a later call then returns 1 without writing.
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    BitPeerStruct *p = peer;
    if (p->HandshakeSent)
        return 1;
    uint8_t hash[20], id[20], reserved[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    Content_GetInfoHash(p->Content, hash);
    BitPeer_Owner()->GetPeerID(p->Manager, id);
    const int fast = InternalOfferFast(p);
    if (fast)
        reserved[7] |= kFastBit;
    uint8_t bytes[BITPEER_PLAIN_HANDSHAKE];
    int n = 0;
    if (p->ConnectionType == BITPEER_TYPE_MUNGE) {
        uint8_t key[20];
        InternalMungeKey(p->Content, key);
        for (int i = 0; i < 20; i++)
            bytes[i] = hash[i] ^ key[i];
        // The 20-byte key starts over for each field, so the Fast bit in reserved[7] is masked
        // with key[7], which is how InternalReadMunge takes it off again.
        for (int i = 0; i < 8; i++)
            bytes[20 + i] = reserved[i] ^ key[i];
        for (int i = 0; i < 20; i++)
            bytes[28 + i] = id[i] ^ key[i];
        n = BITPEER_MUNGE_HANDSHAKE;
    } else {
        bytes[0] = kProtocolLength;
        memcpy(bytes + 1, kProtocol, kProtocolLength);
        memcpy(bytes + 20, reserved, 8);
        memcpy(bytes + 28, hash, 20);
        memcpy(bytes + 48, id, 20);
        n = BITPEER_PLAIN_HANDSHAKE;
    }
    if (!Stream_WriteBuffer(p->Stream, bytes, n))
        return 0;
    char type[80];
    BitPeer_GetConnectionTypeName(p, type, sizeof type);
    BitPeer_Log(p, "Handshake Sent (%s)", type);
    // Set only after the write succeeded, so a failed write is not remembered as sent.
    p->HandshakeSent = 1;
    BitPeer_LogMessage(p, BITPEER_LOG_SENT, -1, "Handshake sent: FastExtension(%d)", fast);
    return 1;
}

int BitPeer_StartHandshake(BitPeerStruct *peer) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    if (!BitPeer_SendHandshake(peer))
        return 0;
    return BitPeer_SetState(peer, BITPEER_STATE_NEGOTIATE);
}

// Fast is used only when both sides announce it. It must run before BitPeer_SendBitfield, which
// picks the message form by this flag.
static void InternalSetFast(BitPeerStruct *p, uint8_t reserved7) {
    p->Fast = (reserved7 & kFastBit) && InternalOfferFast(p) ? 1 : 0;
}

// The last step of both readers, run after the handshake is consumed and our pieces are announced,
// so the state becomes good only once nothing of the handshake is left in the buffer.
static int InternalVerified(BitPeerStruct *p) {
    if (p->Fast)
        BitPeer_Log(p, "Fast extension support detected");
    BitPeer_SetState(p, BITPEER_STATE_GOOD);
    char type[80];
    BitPeer_GetConnectionTypeName(p, type, sizeof type);
    BitPeer_Log(p, "Handshake Verified (%s)", type);
    return 1;
}

// Checks whatever has arrived, so a wrong download fails before all 48 bytes are there. Needs n of
// at least 1, which BitPeer_ReadHandshake ensures.
static int InternalReadMunge(BitPeerStruct *p, const uint8_t *data, int n) {
    uint8_t hash[20], key[20];
    Content_GetInfoHash(p->Content, hash);
    InternalMungeKey(p->Content, key);
    // The newest byte is left for a later call while fewer than 21 are buffered: with n = 5 four
    // bytes are compared, from n = 21 on all 20.
    const int check = n - 1 < 20 ? n - 1 : 20;
    for (int i = 0; i < check; i++) {
        if ((uint8_t)(hash[i] ^ key[i]) != data[i]) {
            BitPeer_Log(p, "Handshake failed on hash");
            return 0;
        }
    }
    if (n < BITPEER_MUNGE_HANDSHAKE)
        return 1;
    const uint8_t reserved7 = data[27] ^ key[7];
    uint8_t id[20];
    for (int i = 0; i < 20; i++)
        id[i] = data[28 + i] ^ key[i];
    // Must come before BitPeer_IdentifyClient, which writes this id into the address list; in the
    // other order the lookup could find this connection's own entry and refuse it.
    if (BitPeer_IsAlreadyConnected(p, id)) {
        BitPeer_Log(p, "BitPeer already connected");
        return 0;
    }
    BitPeer_IdentifyClient(p, id);
    InternalSetFast(p, reserved7);
    if (!Stream_Consume(p->Stream, BITPEER_MUNGE_HANDSHAKE)) {
        BitPeer_Log(p, "Handshake failed on pickup");
        return 0;
    }
    BitPeer_LogMessage(p, BITPEER_LOG_RECEIVED, -1, "Handshake received: FastExtension(%d)",
                       p->Fast);
    BitPeer_SendBitfield(p);
    return InternalVerified(p);
}

// Checks length byte, text, hash and id in the order they arrive, each as far as the buffer
// reaches. A repeated call starts again at byte 0, which is harmless because nothing is consumed
// before the end and the Fast answer is fixed.
static int InternalReadPlain(BitPeerStruct *p, const uint8_t *data, int n) {
    if (data[0] != kProtocolLength) {
        BitPeer_Log(p, "Handshake failed on protocol length (%d:%d)", p->ConnectionType, data[0]);
        return 0;
    }
    // With n = 1 this is 0 and the comparison passes trivially; with n = 8 it covers seven
    // letters, and from n = 20 on all 19.
    const int text = n - 1 < kProtocolLength ? n - 1 : kProtocolLength;
    if (memcmp(data + 1, kProtocol, (size_t)text) != 0) {
        BitPeer_Log(p, "Handshake failed on protocol");
        return 0;
    }
    if (n < 28)
        return 1;
    InternalSetFast(p, data[kFastByte]);
    uint8_t hash[20];
    Content_GetInfoHash(p->Content, hash);
    // The part of the hash that has arrived: 0 at n = 28, 12 at n = 40, and 20 from n = 48 on.
    const int have = n - 28 < 20 ? n - 28 : 20;
    if (memcmp(data + 28, hash, (size_t)have) != 0) {
        BitPeer_Log(p, "Handshake failed on hash");
        return 0;
    }
    if (n < BITPEER_PLAIN_HANDSHAKE)
        return 1;
    uint8_t id[20];
    memcpy(id, data + 48, 20);
    // Checked before our pieces go out, so a refused peer learns nothing.
    if (BitPeer_IsAlreadyConnected(p, id)) {
        BitPeer_Log(p, "BitPeer already connected");
        return 0;
    }
    BitPeer_LogMessage(p, BITPEER_LOG_RECEIVED, -1, "Handshake received: FastExtension(%d)",
                       p->Fast);
    BitPeer_IdentifyClient(p, id);
    if (!Stream_Consume(p->Stream, BITPEER_PLAIN_HANDSHAKE)) {
        BitPeer_Log(p, "Handshake failed on pickup");
        return 0;
    }
    BitPeer_SendBitfield(p);
    return InternalVerified(p);
}

// Reads what has arrived and shows all of it unconsumed; 0 (logged with the
// step's name) when the connection has closed.
static int InternalFillAndPeek(BitPeerStruct *p, const char *step, uint8_t **data, int *n) {
    *data = nullptr;
    *n = 0;
    if (!Stream_Fill(p->Stream)) {
        BitPeer_Log(p, "%s failed - connection closed", step);
        return 0;
    }
    Stream_Peek(p->Stream, data, n);
    return 1;
}

// Returns 1 both when the handshake is complete and when bytes are still missing; the state tells
// them apart. The empty buffer is handled here because both readers look at the first byte.
int BitPeer_ReadHandshake(BitPeerStruct *peer) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    BitPeerStruct *p = peer;
    uint8_t *data = nullptr;
    int n = 0;
    if (!InternalFillAndPeek(p, "Handshake", &data, &n))
        return 0;
    if (n == 0)
        return 1;
    if (p->ConnectionType == BITPEER_TYPE_MUNGE)
        return InternalReadMunge(p, data, n);
    return InternalReadPlain(p, data, n);
}

// Checks only the download's hash, for either form despite the name, and consumes nothing, so the
// whole handshake can still be read afterwards.
int BitPeer_SyncMungeHandshake(BitPeerStruct *peer) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    BitPeerStruct *p = peer;
    uint8_t *data = nullptr;
    int n = 0;
    if (!InternalFillAndPeek(p, "Sync", &data, &n))
        return 0;
    if (n == 0)
        return 1;
    uint8_t hash[20];
    Content_GetInfoHash(p->Content, hash);
    int match = 1;
    if (p->ConnectionType == BITPEER_TYPE_MUNGE) {
        uint8_t key[20];
        InternalMungeKey(p->Content, key);
        const int check = n - 1 < 20 ? n - 1 : 20;
        for (int i = 0; i < check && match; i++)
            match = (uint8_t)(hash[i] ^ key[i]) == data[i];
    } else if (n > 28) {
        const int have = n - 28 < 20 ? n - 28 : 20;
        match = memcmp(data + 28, hash, (size_t)have) == 0;
    }
    if (!match) {
        BitPeer_Log(p, "Sync failed on hash");
        return 0;
    }
    // From 48 bytes on the hash is complete in both forms: it ends at byte 20 in Munge and at byte
    // 48 in plain. With fewer bytes the state stays and the call is repeated.
    if (n > 47) {
        BitPeer_SetState(p, BITPEER_STATE_SELECT);
        char type[80];
        BitPeer_GetConnectionTypeName(p, type, sizeof type);
        BitPeer_Log(p, "Handshake Sync (%s)", type);
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Identity
// ---------------------------------------------------------------------------

int BitPeer_IdentifyClient(BitPeerStruct *peer, const uint8_t id[20]) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    ZYL_CHECK_PTR(id);
    BitPeerStruct *p = peer;
    memcpy(p->PeerId, id, 20);
    char text[80];
    BitPeer_FormatPeerId(id, text, sizeof text);
    BitPeer_Log(p, "Client type [%s]", text);
    char code[8];
    // Lowers the request depth to 3 for this one client code; a depth that is already 3 or less is
    // left as it is.
    if (Manager_GetClientCode(id, code) && Zyl_StrEqual(code, "V08") && p->RequestDepth > 3)
        p->RequestDepth = 3;
    IPListStruct *list = BitPeer_InternalParts(p).List;
    IPListMemberStruct *entry = nullptr;
    uint8_t address[4] = {0, 0, 0, 0};
    int port = 0;
    // Stores the id with the peer's list entry, which is what lets BitPeer_IsAlreadyConnected
    // recognise the same peer on another connection. Without a transport, a list or an entry this
    // is skipped and the call still succeeds.
    if (p->Transport && list && Transport_GetRemoteAddress(p->Transport, address, &port) &&
        IPList_Find(address, list, &entry, 1, port) && entry)
        IPList_SetPeerId(entry, id);
    return 1;
}

// Answers 1 for our own id or for an id whose list entry is connected. An entry in another state
// does not count, so a peer that was known before can connect again.
int BitPeer_IsAlreadyConnected(BitPeerStruct *peer, const uint8_t id[20]) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    ZYL_CHECK_PTR(id);
    // Trackers hand out our own address too: a connection to ourselves goes.
    uint8_t own[20];
    if (peer->Manager && BitPeer_Owner()->GetPeerID(peer->Manager, own) && memcmp(own, id, 20) == 0)
        return 1;
    IPListStruct *list = BitPeer_InternalParts(peer).List;
    IPListMemberStruct *entry = nullptr;
    if (list == nullptr || !IPList_FindByPeerId(id, list, &entry) || entry == nullptr)
        return 0;
    int state = 0;
    IPList_GetState(entry, &state);
    return state == IPLIST_STATE_CONNECTED ? 1 : 0;
}

// ---------------------------------------------------------------------------
// First announcement and the allowed-fast set
// ---------------------------------------------------------------------------

static const char *InternalSeedName(int mode, int *share) {
    switch (mode) {
    case BITPEER_SEED_NORMAL:
        *share = 100;
        return "Normal";
    case BITPEER_SEED_SUPER:
        *share = 5;
        return "Super";
    case BITPEER_SEED_STEALTH:
        *share = 80;
        return "Stealth";
    default:
        *share = 90;
        return "Unknown";
    }
}

// Announces our pieces, so p->Fast must already be decided. Only a complete download goes through
// the seeding mode and rewrites p->Advertised; a partial one is announced straight from the held
// pieces.
int BitPeer_SendBitfield(BitPeerStruct *peer) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    BitPeerStruct *p = peer;
    BitfieldStruct *held = nullptr;
    Content_GetBitfield(p->Content, &held);
    int n = 0, m = 0;
    Bitfield_GetSize(held, &n);
    Bitfield_GetByteLength(held, &m);
    // At least one byte is allocated so that a download without pieces still has a valid buffer;
    // the release below has to pass the same size.
    uint8_t *buffer = static_cast<uint8_t *>(ZYL_ALLOC(m > 0 ? m : 1));
    const int complete = n > 0 && Bitfield_IsComplete(held);
    if (complete) {
        int share = 100;
        const char *name = InternalSeedName(p->SeedingMode, &share);
        if (p->SeedingMode == BITPEER_SEED_NORMAL) {
            Bitfield_Copy(p->Advertised, held);
        } else {
            RandomStruct *random = BitPeer_InternalParts(p).Random;
            Bitfield_SetSize(p->Advertised, n);
            Bitfield_ClearAll(p->Advertised);
            for (int i = 0; i < n; i++)
                if (Random_Next(random) % 100 < (uint32_t)share)
                    Bitfield_Set(p->Advertised, i);
        }
        p->SeedingTime = BitPeer_Now(p);
        int set = 0;
        Bitfield_GetSetCount(p->Advertised, &set);
        BitPeer_Log(p, "Seeding mode (%s) - %d of %d (%.2f%%)", name, set, n,
                    100.0 * set / (double)n);
        Bitfield_GetBytes(p->Advertised, buffer, m);
    } else if (m > 0) {
        Bitfield_GetBytes(held, buffer, m);
    }
    // A Fast peer gets one of three messages, and the bitfield only when we hold some but not all
    // pieces. The allowed-fast set follows the announcement and goes to Fast peers only.
    if (p->Fast) {
        if (complete)
            Stream_WriteHaveAll(p->Stream);
        else if (Bitfield_IsEmpty(held))
            Stream_WriteHaveNone(p->Stream);
        else
            Stream_WriteBitField(p->Stream, buffer, m, n);
        BitPeer_GenerateFastSet(p);
    } else {
        Stream_WriteBitField(p->Stream, buffer, m, n);
    }
    ZYL_FREE(buffer, m > 0 ? m : 1);
    p->ContactTime = BitPeer_Now(p);
    return 1;
}

// Derives up to BITPEER_FAST_SIZE distinct piece numbers from the address and info hash alone, so
// equal input gives an equal list. The caller's list must have room for BITPEER_FAST_SIZE entries.
// Returns 0 with a count of 0 when there are no pieces.
int BitPeer_ComputeFastSet(int pieces, const uint8_t address[4], const uint8_t hash[20], int *list,
                           int *count) {
    ZYL_CHECK_PTR(address);
    ZYL_CHECK_PTR(hash);
    ZYL_CHECK_PTR(list);
    ZYL_CHECK_PTR(count);
    *count = 0;
    if (pieces <= 0)
        return 0;
    // Small downloads list every piece. This also keeps the loop below finite: it needs
    // BITPEER_FAST_SIZE different indexes, which fewer pieces could not supply.
    if (pieces <= BITPEER_FAST_SIZE - 1) {
        for (int i = 0; i < pieces; i++)
            list[(*count)++] = i;
        return 1;
    }
    uint8_t x[24];
    x[0] = address[0];
    x[1] = address[1];
    x[2] = address[2];
    // The last address byte is zeroed, so all addresses that share the first three bytes get the
    // same set.
    x[3] = 0;
    memcpy(x + 4, hash, 20);
    int length = 24;
    Sha1Struct *sha = nullptr;
    Sha1_Create(&sha);
    while (*count < BITPEER_FAST_SIZE) {
        Sha1_Init(sha);
        Sha1_Update(sha, x, length);
        Sha1_Final(sha);
        // The digest overwrites the input, so each further round hashes the 20 bytes of the round
        // before. Only the first round hashes all 24 bytes of address and info hash.
        Sha1_GetDigest(sha, x, 20);
        length = 20;
        for (int w = 0; w < 5 && *count < BITPEER_FAST_SIZE; w++) {
            const uint32_t word = (uint32_t)x[4 * w] << 24 | (uint32_t)x[4 * w + 1] << 16 |
                                  (uint32_t)x[4 * w + 2] << 8 | (uint32_t)x[4 * w + 3];
            // Each digest yields five big-endian words. For example bytes 00 00 01 05 make 261,
            // which with 100 pieces gives index 61; an index already listed is skipped.
            const int index = (int)(word % (uint32_t)pieces);
            int seen = 0;
            for (int k = 0; k < *count; k++)
                seen |= list[k] == index;
            if (!seen)
                list[(*count)++] = index;
        }
    }
    Sha1_Destroy(&sha);
    return 1;
}

int BitPeer_GenerateFastSet(BitPeerStruct *peer) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    BitPeerStruct *p = peer;
    if (p->Manager == nullptr) {
        ZYL_FATAL("Assertion failed (BitPeer->ManagerHandle != 0)\nBitPeer_GenerateFastSet() "
                  "ManagerHandle not initialized");
    }
    int pieces = 0;
    Content_GetPieceCount(p->Content, &pieces);
    // Reset first, so a repeated call replaces the recorded set and the writes below stay within
    // BITPEER_FAST_SIZE entries.
    p->SentFastCount = 0;
    if (pieces <= 0) {
        BitPeer_Log(p, "No allowed-fast set for a content without pieces");
        return 1;
    }
    uint8_t address[4], hash[20];
    BitPeer_Owner()->GetBindAddress(p->Manager, address);
    Content_GetInfoHash(p->Content, hash);
    int list[BITPEER_FAST_SIZE], count = 0;
    BitPeer_ComputeFastSet(pieces, address, hash, list, &count);
    for (int i = 0; i < count; i++) {
        p->SentFast[p->SentFastCount++] = list[i];
        Stream_WriteAllowFast(p->Stream, (uint32_t)list[i]);
    }
    // A second pass, so all allowed-fast messages go out before the first suggestion. Only pieces
    // marked in p->Advertised are suggested.
    for (int i = 0; i < count; i++)
        if (Bitfield_Test(p->Advertised, list[i]))
            Stream_WriteSuggest(p->Stream, (uint32_t)list[i]);
    return 1;
}

// Fills the connection's keys and prime ahead of the exchange. InternalReadKey needs the prime
// already loaded, while InternalSendKey fetches the pair itself when the prime is still empty.
// Returns 0 without a manager, which owns the pair.
int BitPeer_LoadKeyPair(BitPeerStruct *peer) {
    ZYL_CHECK_TAG(peer, BitPeer_Tag);
    if (peer->Manager == nullptr)
        return 0;
    return BitPeer_Owner()->GetKeyPair(peer->Manager, peer->PrivateKey, peer->PublicKey,
                                       peer->Prime, nullptr);
}
