// A movie played through sceMpeg the way a game plays one: a ring buffer of
// eight packs filled by the program's own callback from the movie file the
// test placed in memory, access units taken one by one and each picture
// decoded into a frame buffer of its own. The callback takes an audio unit
// itself while the put waits on it, which moves the ring's read side under
// the put. The test sets the inputs below and reads the results.
#define RING_PACKETS 8
#define PACK 2048
#define FRAME_BYTES (480 * 272 * 4)
#define NO_DATA 0x80618001u

int sceMpegInit(void);
int sceMpegRingbufferQueryMemSize(int packets);
int sceMpegRingbufferConstruct(void* ring, int packets, void* data, int size,
                               int (*callback)(void*, int, void*), void* argument);
int sceMpegRingbufferAvailableSize(void* ring);
int sceMpegRingbufferPut(void* ring, int packets, int available);
int sceMpegRingbufferDestruct(void* ring);
int sceMpegQueryMemSize(int mode);
int sceMpegCreate(void* handle, void* work, int work_size, void* ring, int frame_width, int mode,
                  int ddr_top);
int sceMpegDelete(void* handle);
int sceMpegFinish(void);
int sceMpegQueryStreamOffset(void* handle, void* header, unsigned int* offset);
int sceMpegQueryStreamSize(void* header, unsigned int* size);
int sceMpegRegistStream(void* handle, int type, int number);
int sceMpegInitAu(void* handle, int es_buffer, void* au);
int sceMpegMallocAvcEsBuf(void* handle);
int sceMpegGetAvcAu(void* handle, int stream, void* au, int* attribute);
int sceMpegGetAtracAu(void* handle, int stream, void* au, int* attribute);
int sceMpegAvcDecode(void* handle, void* au, int frame_width, void* buffer, int* done);
int sceMpegAvcDecodeStop(void* handle, int frame_width, void* buffer, int* status);
int sceMpegAtracDecode(void* handle, void* au, void* buffer, int init);
int sceKernelExitGame(void);

// Inputs.
volatile unsigned int movie_address;
volatile unsigned int frames_address;
volatile unsigned int query_offset = 1;

// Results.
volatile int create_result;
volatile unsigned int stream_offset;
volatile unsigned int stream_size;
volatile int picture_count;
volatile unsigned int picture_pts[16];
volatile unsigned int picture_size[16];
volatile int callback_calls;
volatile unsigned int callback_args[16][3];
volatile int audio_result = -1;
volatile unsigned int filled_before_callback_read;
volatile unsigned int filled_after_callback_read;
volatile unsigned int delivered_in_that_call;
volatile unsigned int filled_after_that_put;
volatile int atrac_result = -1;
volatile int stop_status = -1;
volatile int no_data_answers;

unsigned int ring[11];
unsigned char ring_data[RING_PACKETS * PACK];
unsigned int handle;
unsigned char work[0x10000];
unsigned int video_au[6];
unsigned int audio_au[6];
unsigned char audio_out[8192];
unsigned int read_at;
unsigned int read_end;
int audio_taken;

static int fill(void* destination, int packets, void* argument) {
    int call = callback_calls++;
    if (call < 16) {
        callback_args[call][0] = (unsigned int)destination;
        callback_args[call][1] = (unsigned int)packets;
        callback_args[call][2] = (unsigned int)argument;
    }
    // Once the ring holds packs, take audio units until one of them needs
    // a pack out of the ring, while this put is still running.
    if (!audio_taken && ring[3] != 0) {
        int attribute = -1;
        audio_taken = 1;
        filled_before_callback_read = ring[3];
        for (int i = 0; i < 32 && ring[3] == filled_before_callback_read; ++i) {
            audio_result = sceMpegGetAtracAu(&handle, 0, audio_au, &attribute);
            if (audio_result != 0) break;
        }
        filled_after_callback_read = ring[3];
    }
    unsigned int count = 0;
    unsigned int* out = (unsigned int*)destination;
    while (count < (unsigned int)packets && read_at < read_end) {
        const unsigned int* in = (const unsigned int*)read_at;
        for (int i = 0; i < PACK / 4; ++i) out[i] = in[i];
        out += PACK / 4;
        read_at += PACK;
        ++count;
    }
    if (audio_taken == 1) {
        audio_taken = 2;
        delivered_in_that_call = count;
    }
    return (int)count;
}

int main(void) {
    sceMpegInit();
    sceMpegQueryMemSize(0);
    int ring_size = sceMpegRingbufferQueryMemSize(RING_PACKETS);
    sceMpegRingbufferConstruct(ring, RING_PACKETS, ring_data, ring_size, fill, (void*)0x1234);
    create_result = sceMpegCreate(&handle, work, sizeof work, ring, 480, 0, 0);
    if (query_offset) {
        sceMpegQueryStreamOffset(&handle, (void*)movie_address, (unsigned int*)&stream_offset);
    } else {
        stream_offset = PACK;
    }
    sceMpegQueryStreamSize((void*)movie_address, (unsigned int*)&stream_size);
    read_at = movie_address + stream_offset;
    read_end = read_at + stream_size;
    int video = sceMpegRegistStream(&handle, 0, 0);
    sceMpegRegistStream(&handle, 1, 0);
    sceMpegInitAu(&handle, sceMpegMallocAvcEsBuf(&handle), video_au);

    for (int step = 0; step < 400 && picture_count < 16; ++step) {
        int result = sceMpegGetAvcAu(&handle, video, video_au, 0);
        if ((unsigned int)result == NO_DATA) {
            ++no_data_answers;
            int free = sceMpegRingbufferAvailableSize(ring);
            // A short first fill leaves the write side part-way round the
            // ring, so a later put wraps and calls back twice.
            int want = callback_calls == 0 ? 5 : free;
            int put = sceMpegRingbufferPut(ring, want, free);
            if (audio_taken == 2) {
                audio_taken = 3;
                filled_after_that_put = ring[3];
            }
            if (put <= 0 && no_data_answers > 2 * RING_PACKETS + 40) break;
            continue;
        }
        unsigned int buffer = frames_address + (unsigned int)picture_count * FRAME_BYTES;
        int done = 0;
        sceMpegAvcDecode(&handle, video_au, 480, &buffer, &done);
        if (done) {
            picture_pts[picture_count] = video_au[1];
            picture_size[picture_count] = video_au[5];
            ++picture_count;
        }
    }
    unsigned int spare = frames_address + (unsigned int)picture_count * FRAME_BYTES;
    int status = -1;
    sceMpegAvcDecodeStop(&handle, 480, &spare, &status);
    stop_status = status;
    atrac_result = sceMpegAtracDecode(&handle, audio_au, audio_out, 1);
    sceMpegDelete(&handle);
    sceMpegRingbufferDestruct(ring);
    sceMpegFinish();
    sceKernelExitGame();
    return 0;
}
