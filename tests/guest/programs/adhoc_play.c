// Ad hoc play between two runs of this program, each with a MAC of its own:
// the one whose MAC ends in 01 creates a group, the other scans until it
// finds the group and joins it. They trade PDP datagrams (one of them a
// broadcast), then the joiner opens a PTP stream to the host's listener and
// 100 KB go each way. Each prints what it got with sceKernelPrintf.
//
// A run without a window does not pace the guest clock to real time, so
// every wait for the network is a timed ad hoc call, which the host waits
// out in real time: between polls, a timed receive on a socket nobody
// sends to.
typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;

int sceNetInit(int pool, int calloutprio, int calloutstack, int netintrprio, int netintrstack);
int sceNetTerm(void);
int sceNetGetLocalEtherAddr(u8* mac);
int sceNetEtherNtostr(const u8* mac, char* text);
int sceNetAdhocInit(void);
int sceNetAdhocTerm(void);
int sceNetAdhocctlInit(int stack, int priority, void* product);
int sceNetAdhocctlTerm(void);
int sceNetAdhocctlAddHandler(void (*handler)(int, int, void*), void* argument);
int sceNetAdhocctlScan(void);
int sceNetAdhocctlGetScanInfo(int* length, void* buffer);
int sceNetAdhocctlCreate(const char* name);
int sceNetAdhocctlJoin(void* entry);
int sceNetAdhocctlGetPeerList(int* length, void* buffer);
int sceNetAdhocctlGetNameByAddr(const u8* mac, char* name);
int sceNetAdhocPdpCreate(const u8* mac, u32 port, u32 size, int flags);
int sceNetAdhocPdpDelete(int id, int flags);
int sceNetAdhocPdpSend(int id, const u8* mac, u32 port, const void* data, u32 length, u32 timeout, int flags);
int sceNetAdhocPdpRecv(int id, u8* mac, u16* port, void* data, int* length, u32 timeout, int flags);
int sceNetAdhocPtpOpen(const u8* source, u32 source_port, const u8* destination, u32 destination_port, u32 size,
                       u32 interval, int count, int flags);
int sceNetAdhocPtpConnect(int id, u32 timeout, int flags);
int sceNetAdhocPtpListen(const u8* source, u32 source_port, u32 size, u32 interval, int count, int backlog,
                         int flags);
int sceNetAdhocPtpAccept(int id, u8* mac, u16* port, u32 timeout, int flags);
int sceNetAdhocPtpSend(int id, const void* data, int* length, u32 timeout, int flags);
int sceNetAdhocPtpRecv(int id, void* data, int* length, u32 timeout, int flags);
int sceNetAdhocPtpFlush(int id, u32 timeout, int flags);
int sceNetAdhocPtpClose(int id, int flags);
// Four fixed 32-bit arguments instead of a variable list: callers cast string pointers to u32,
// which holds a guest address, and pass 0 for the unused ones.
int sceKernelPrintf(const char* format, u32 a, u32 b, u32 c, u32 d);

#define GROUP "VESKPLAY"
#define STREAM_BYTES 102400
#define PDP_PORT 100
#define PTP_PORT 200
#define SECONDS(n) ((n) * 1000000u)
#define EVENT_CONNECT 1
#define EVENT_SCAN 3

static const u8 broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

static u8 own[6];
static int idle_socket;
// Counts per event number, written by on_event and polled by wait_for_event; volatile makes each
// poll read memory again.
static volatile int events[4];
static u8 outbound[STREAM_BYTES];
static u8 inbound[STREAM_BYTES];
static u8 scan_entries[16 * 28];
static u8 peer_entries[8 * 152];
// Scratch shared by wait_ms, mac_text and receive_text: a string returned by mac_text must be used
// before any of them runs again.
static char text[64];

static void on_event(int event, int error, void* argument) {
    (void)error;
    (void)argument;
    if (event >= 0 && event < 4) {
        events[event] = events[event] + 1;
    }
}

// The receive blocks until its timeout because idle_socket gets no traffic, so a timeout is the
// normal outcome and the result is ignored. idle_socket must exist first.
static void wait_ms(u32 ms) {
    int length = sizeof text;
    sceNetAdhocPdpRecv(idle_socket, 0, 0, text, &length, ms * 1000u, 0);
}

// Waits until the count exceeds before, in steps of 20 ms: a limit of 5000 gives 250 steps. The
// caller takes before, or knows it to be 0, ahead of the request, so an event that arrives before
// the wait starts still counts.
static int wait_for_event(int event, int before, u32 limit_ms) {
    for (u32 waited = 0; waited < limit_ms; waited += 20) {
        if (events[event] > before) {
            return 1;
        }
        wait_ms(20);
    }
    return events[event] > before;
}

static int same(const char* a, const char* b) {
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

static const char* mac_text(const u8* mac) {
    sceNetEtherNtostr(mac, text);
    return text;
}

// One step of the seed shifts every byte by 7, so the two sides' patterns differ everywhere: seed
// 1 starts 7, 38 and seed 2 starts 14, 45. A side that got its own data back would fail at byte 0.
static void fill(u8* bytes, u32 seed) {
    for (u32 i = 0; i < STREAM_BYTES; ++i) {
        bytes[i] = (u8)(i * 31u + seed * 7u);
    }
}

// The offset of the first byte that is not the other side's pattern, or
// STREAM_BYTES when all are.
static u32 first_wrong(const u8* bytes, u32 seed) {
    for (u32 i = 0; i < STREAM_BYTES; ++i) {
        if (bytes[i] != (u8)(i * 31u + seed * 7u)) {
            return i;
        }
    }
    return STREAM_BYTES;
}

static int send_all(int stream, const char* who) {
    u32 sent = 0;
    u32 calls = 0;
    while (sent < STREAM_BYTES) {
        // length goes in as the bytes offered and comes back as the bytes taken, so a partial send
        // goes on from there: after 8192 bytes the next call offers 94208.
        int length = (int)(STREAM_BYTES - sent);
        const int result = sceNetAdhocPtpSend(stream, outbound + sent, &length, SECONDS(20), 0);
        if (result != 0) {
            sceKernelPrintf("%s: ptp send failed %x after %u bytes\n", (u32)who, (u32)result, sent, 0);
            return 0;
        }
        sent += (u32)length;
        ++calls;
    }
    const int flushed = sceNetAdhocPtpFlush(stream, SECONDS(20), 0);
    sceKernelPrintf("%s: ptp sent %u bytes in %u calls, flush %x\n", (u32)who, sent, calls, (u32)flushed);
    return 1;
}

static int receive_all(int stream, const char* who, u32 seed) {
    u32 got = 0;
    while (got < STREAM_BYTES) {
        // Asking for no more than what is missing keeps the receive inside inbound.
        int length = (int)(STREAM_BYTES - got);
        const int result = sceNetAdhocPtpRecv(stream, inbound + got, &length, SECONDS(20), 0);
        if (result != 0) {
            sceKernelPrintf("%s: ptp receive failed %x after %u bytes\n", (u32)who, (u32)result, got, 0);
            return 0;
        }
        got += (u32)length;
    }
    const u32 wrong = first_wrong(inbound, seed);
    sceKernelPrintf("%s: ptp got %u bytes, %s\n", (u32)who, got, (u32)(wrong == STREAM_BYTES ? "intact" : "corrupt"),
                    0);
    return wrong == STREAM_BYTES;
}

// Receives on the socket until a datagram with that text comes, skipping
// others; 0 when none came in time.
static int receive_text(int pdp, const char* wanted, u8* from, u16* port, u32 timeout) {
    // The timeout applies to each receive, so other datagrams can stretch the total to nearly 50
    // times it. A failed receive ends the search at once.
    for (int tries = 0; tries < 50; ++tries) {
        // One byte is kept back for the terminator written at text[length]; a datagram need not
        // bring its own.
        int length = sizeof text - 1;
        const int result = sceNetAdhocPdpRecv(pdp, from, port, text, &length, timeout, 0);
        if (result != 0) {
            return 0;
        }
        text[length] = 0;
        if (same(text, wanted)) {
            return 1;
        }
    }
    return 0;
}

static int host(void) {
    if (sceNetAdhocctlCreate(GROUP) != 0 || !wait_for_event(EVENT_CONNECT, 0, 10000)) {
        sceKernelPrintf("host: no group\n", 0, 0, 0, 0);
        return 1;
    }
    sceKernelPrintf("host: created %s\n", (u32)GROUP, 0, 0, 0);
    const int pdp = sceNetAdhocPdpCreate(own, PDP_PORT, 8192, 0);
    u8 joiner[6];
    u16 port = 0;
    if (!receive_text(pdp, "hello", joiner, &port, SECONDS(30))) {
        sceKernelPrintf("host: no hello\n", 0, 0, 0, 0);
        return 1;
    }
    sceKernelPrintf("host: pdp \"hello\" from %s port %u\n", (u32)mac_text(joiner), port, 0, 0);
    char name[128];
    if (sceNetAdhocctlGetNameByAddr(joiner, name) == 0) {
        sceKernelPrintf("host: the joiner is %s\n", (u32)name, 0, 0, 0);
    }
    // The listener must exist before the welcome goes out, because the joiner opens its stream
    // only after that answer.
    const int listener = sceNetAdhocPtpListen(own, PTP_PORT, 8192, 200000, 10, 1, 0);
    // The lengths include the terminating zero: seven letters and one make 8.
    sceNetAdhocPdpSend(pdp, joiner, port, "welcome", 8, 0, 0);
    sceNetAdhocPdpSend(pdp, broadcast, PDP_PORT, "everyone", 9, 0, 0);

    u8 peer[6];
    u16 peer_port = 0;
    const int stream = sceNetAdhocPtpAccept(listener, peer, &peer_port, SECONDS(30), 0);
    if (stream <= 0) {
        sceKernelPrintf("host: accept failed %x\n", (u32)stream, 0, 0, 0);
        return 1;
    }
    sceKernelPrintf("host: accepted a stream from %s\n", (u32)mac_text(peer), 0, 0, 0);
    fill(outbound, 1);
    // The host receives first while the joiner sends first. If both sent first, each could block
    // on full buffers with nobody reading.
    const int received = receive_all(stream, "host", 2);
    const int sent = send_all(stream, "host");
    // The joiner says bye after its own receive has ended, so closing the stream after this does
    // not cut off data it still waits for. Hellos repeated during the greeting may still be queued
    // and are skipped.
    if (!receive_text(pdp, "bye", joiner, &port, SECONDS(30))) {
        sceKernelPrintf("host: no bye\n", 0, 0, 0, 0);
        return 1;
    }
    sceKernelPrintf("host: pdp \"bye\"\n", 0, 0, 0, 0);
    sceNetAdhocPtpClose(stream, 0);
    sceNetAdhocPtpClose(listener, 0);
    sceNetAdhocPdpDelete(pdp, 0);
    return received && sent ? 0 : 1;
}

static int join(void) {
    const u8* found = 0;
    for (int attempt = 0; attempt < 50 && found == 0; ++attempt) {
        // Read before the scan starts, since the handler may run before the call returns.
        const int before = events[EVENT_SCAN];
        sceNetAdhocctlScan();
        wait_for_event(EVENT_SCAN, before, 5000);
        int length = sizeof scan_entries;
        sceNetAdhocctlGetScanInfo(&length, scan_entries);
        // Only whole 28-byte entries are read; a length of 56 gives offsets 0 and 28.
        for (int at = 0; at + 28 <= length; at += 28) {
            // The name field is 8 bytes and has no room for a terminator when full, as VESKPLAY
            // fills it, so it is copied and ended here.
            char name[9];
            for (int i = 0; i < 8; ++i) {
                name[i] = (char)scan_entries[at + 8 + i];
            }
            name[8] = 0;
            if (same(name, GROUP)) {
                found = scan_entries + at;
            }
        }
        if (found == 0) {
            wait_ms(100);
        }
    }
    if (found == 0) {
        sceKernelPrintf("joiner: no group found\n", 0, 0, 0, 0);
        return 1;
    }
    u8 host_mac[6];
    for (int i = 0; i < 6; ++i) {
        host_mac[i] = found[16 + i];
    }
    sceKernelPrintf("joiner: found %s hosted by %s\n", (u32)GROUP, (u32)mac_text(host_mac), 0, 0);
    if (sceNetAdhocctlJoin((void*)found) != 0 || !wait_for_event(EVENT_CONNECT, 0, 10000)) {
        sceKernelPrintf("joiner: join failed\n", 0, 0, 0, 0);
        return 1;
    }
    // length is in bytes both ways: 304 coming back means two peers of 152 bytes.
    int length = sizeof peer_entries;
    sceNetAdhocctlGetPeerList(&length, peer_entries);
    sceKernelPrintf("joiner: joined, %u peers, first %s\n", (u32)(length / 152), (u32)(peer_entries + 4), 0, 0);

    const int pdp = sceNetAdhocPdpCreate(own, PDP_PORT, 8192, 0);
    u8 from[6];
    u16 port = 0;
    int welcomed = 0;
    // Datagrams drop until the relay link is up; say hello until answered.
    for (int attempt = 0; attempt < 100 && !welcomed; ++attempt) {
        sceNetAdhocPdpSend(pdp, host_mac, PDP_PORT, "hello", 6, 0, 0);
        // A silent try lasts 0.3 s, so 100 of them keep asking for about 30 s.
        welcomed = receive_text(pdp, "welcome", from, &port, 300000);
    }
    if (!welcomed) {
        sceKernelPrintf("joiner: no welcome\n", 0, 0, 0, 0);
        return 1;
    }
    sceKernelPrintf("joiner: pdp \"welcome\" from %s port %u\n", (u32)mac_text(from), port, 0, 0);
    // A missing broadcast only leaves out a line; the run goes on and can still succeed.
    if (receive_text(pdp, "everyone", from, &port, SECONDS(10))) {
        sceKernelPrintf("joiner: broadcast \"everyone\" from %s\n", (u32)mac_text(from), 0, 0, 0);
    }

    const int stream = sceNetAdhocPtpOpen(own, 0, host_mac, PTP_PORT, 8192, 200000, 50, 0);
    const int connected = sceNetAdhocPtpConnect(stream, SECONDS(30), 0);
    sceKernelPrintf("joiner: ptp connect %x\n", (u32)connected, 0, 0, 0);
    if (connected != 0) {
        return 1;
    }
    // The joiner fills with seed 2 and checks for seed 1, the host the reverse.
    fill(outbound, 2);
    const int sent = send_all(stream, "joiner");
    const int received = receive_all(stream, "joiner", 1);
    // Sent even after a failed exchange, so that the host need not sit out its 30 s wait.
    sceNetAdhocPdpSend(pdp, host_mac, PDP_PORT, "bye", 4, 0, 0);
    // Time for the last datagram to leave before the client stops.
    wait_ms(1000);
    sceNetAdhocPtpClose(stream, 0);
    sceNetAdhocPdpDelete(pdp, 0);
    return received && sent ? 0 : 1;
}

int main(void) {
    sceNetInit(0x20000, 0x20, 0x1000, 0x20, 0x1000);
    sceNetAdhocInit();
    sceNetAdhocctlInit(0x2000, 0x20, 0);
    // Registered before any scan, create or join, so that their events are counted from the first
    // one.
    sceNetAdhocctlAddHandler(on_event, 0);
    sceNetGetLocalEtherAddr(own);
    // Needs own, filled just above, and must come before the first wait_ms.
    idle_socket = sceNetAdhocPdpCreate(own, 99, 64, 0);
    const int hosting = own[5] == 1;
    sceKernelPrintf("%s: mac %s\n", (u32)(hosting ? "host" : "joiner"), (u32)mac_text(own), 0, 0);
    const int failed = hosting ? host() : join();
    sceNetAdhocPdpDelete(idle_socket, 0);
    sceNetAdhocctlTerm();
    sceNetAdhocTerm();
    sceNetTerm();
    sceKernelPrintf("%s: %s\n", (u32)(hosting ? "host" : "joiner"), (u32)(failed ? "failed" : "done"), 0, 0);
    // The exit code is 0 either way; the last printed line tells the outcome.
    return 0;
}
