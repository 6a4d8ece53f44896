// A loop of one HLE call, for the ad hoc benchmarks: the host sets the kind
// of call, the count, the socket and the destination before it starts.
// Kinds: 0 a plain call (sceKernelGetSystemTimeLow), 1 a non-blocking
// sceNetAdhocPdpSend, 2 a non-blocking sceNetAdhocPdpRecv.
typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;

u32 sceKernelGetSystemTimeLow(void);
int sceNetAdhocPdpSend(int id, const u8* mac, u32 port, const void* data, u32 length, u32 timeout, int flags);
int sceNetAdhocPdpRecv(int id, u8* mac, u16* port, void* data, int* length, u32 timeout, int flags);

volatile u32 call_kind;
volatile u32 call_count;
volatile int socket_id;
volatile u32 failures;
u8 destination[6];
u8 source[6];
u16 source_port;
u8 payload[2048];

int main(void) {
    const u32 count = call_count;
    const u32 kind = call_kind;
    for (u32 i = 0; i < count; ++i) {
        int result = 0;
        if (kind == 0) {
            sceKernelGetSystemTimeLow();
        } else if (kind == 1) {
            result = sceNetAdhocPdpSend(socket_id, destination, 300, payload, 64, 0, 1);
        } else {
            int length = sizeof payload;
            result = sceNetAdhocPdpRecv(socket_id, source, &source_port, payload, &length, 0, 1);
        }
        if (result != 0) {
            failures = failures + 1;
        }
    }
    return 0;
}
