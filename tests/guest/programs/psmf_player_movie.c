// A movie file played through scePsmfPlayer the way a game plays one: set,
// configured, started, then once per frame updated, asked for the picture
// due and for the next block of sound, until the player reports the end.
// Each new picture lands in a frame buffer of its own; the test reads them.
#define FRAME_BYTES (480 * 272 * 4)
#define FINISHED 0x200

int scePsmfPlayerCreate(unsigned int* handle, unsigned int* parameters);
int scePsmfPlayerSetPsmf(unsigned int* handle, const char* path);
int scePsmfPlayerGetPsmfInfo(unsigned int* handle, unsigned int* info, unsigned int* width,
                             unsigned int* height);
int scePsmfPlayerConfigPlayer(unsigned int* handle, int setting, int value);
int scePsmfPlayerStart(unsigned int* handle, unsigned int* parameters, int start_time);
int scePsmfPlayerUpdate(unsigned int* handle);
int scePsmfPlayerGetVideoData(unsigned int* handle, unsigned int* request);
int scePsmfPlayerGetAudioData(unsigned int* handle, void* buffer);
int scePsmfPlayerGetCurrentStatus(unsigned int* handle);
int scePsmfPlayerStop(unsigned int* handle);
int scePsmfPlayerDelete(unsigned int* handle);
int sceKernelDelayThread(unsigned int microseconds);
int sceKernelExitGame(void);

// Input: where picture n goes, frames_address + n x FRAME_BYTES.
volatile unsigned int frames_address;

volatile int create_result = -1;
volatile int set_result = -1;
volatile unsigned int info[5];
volatile unsigned int movie_width;
volatile unsigned int movie_height;
volatile int start_result = -1;
volatile int picture_count;
volatile unsigned int picture_pts[32];
volatile int video_calls;
volatile int audio_blocks;
volatile int audio_end_result;
volatile unsigned int final_status;
volatile int delete_result = -1;

unsigned int handle;
unsigned int create_parameters[3] = {0, 0x285800, 0};
unsigned int start_parameters[6] = {0, 0, 0, 0, 0, 0};
unsigned int request[3];
unsigned char audio[8192];

int main(void) {
    create_result = scePsmfPlayerCreate(&handle, create_parameters);
    set_result = scePsmfPlayerSetPsmf(&handle, "ms0:/movie.pmf");
    scePsmfPlayerGetPsmfInfo(&handle, (unsigned int*)info, (unsigned int*)&movie_width,
                             (unsigned int*)&movie_height);
    scePsmfPlayerConfigPlayer(&handle, 1, 3);
    start_result = scePsmfPlayerStart(&handle, start_parameters, 0);

    unsigned int last_pts = 0xFFFFFFFF;
    for (int frame = 0; frame < 200; ++frame) {
        scePsmfPlayerUpdate(&handle);
        if (scePsmfPlayerGetCurrentStatus(&handle) == FINISHED) break;
        request[0] = 480;
        request[1] = frames_address + (unsigned int)picture_count * FRAME_BYTES;
        if (scePsmfPlayerGetVideoData(&handle, request) == 0) {
            ++video_calls;
            // A picture shown again is written again over the same buffer.
            if (request[2] != last_pts && picture_count < 15) {
                last_pts = request[2];
                picture_pts[picture_count++] = request[2];
            }
        }
        int audio_result = scePsmfPlayerGetAudioData(&handle, audio);
        if (audio_result == 0) {
            ++audio_blocks;
        } else {
            audio_end_result = audio_result;
        }
        sceKernelDelayThread(16666);
    }
    final_status = (unsigned int)scePsmfPlayerGetCurrentStatus(&handle);
    scePsmfPlayerStop(&handle);
    delete_result = scePsmfPlayerDelete(&handle);
    sceKernelExitGame();
    return 0;
}
