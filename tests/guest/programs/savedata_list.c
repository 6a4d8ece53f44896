// A game's list requests over its saves A and C with a free name B between
// them: it stores A and C, shows frames, then asks to load, to save and to
// delete from the list [A, B, C], polling once a frame as games do until the
// utility reports each request finished. The results stay in memory and the
// loaded bytes in the buffer.
#include "savedata_records.h"

int sceDisplaySetFrameBuf(void* top, int width, int format, int sync);
int sceDisplayWaitVblankStart(void);

#define GAME "QRZX31740"
#define POLL_FRAMES 600

unsigned int results[5];
unsigned int polls[5];
struct SavedataParam request;
char names[4][20];
unsigned char data[64];
unsigned char loaded[64];

static void next_frame(void) {
    sceDisplaySetFrameBuf((void*)0x04000000, 512, 3, 1);
    sceDisplayWaitVblankStart();
}

static void prepare(unsigned int mode, const char* save_name, unsigned char fill) {
    clear_bytes(&request, sizeof request);
    request.size = sizeof request;
    request.mode = mode;
    put_text(request.game_name, GAME);
    put_text(request.save_name, save_name);
    put_text(request.file_name, "DATA.BIN");
    for (unsigned int i = 0; i < sizeof data; ++i) {
        data[i] = fill;
    }
    request.buf = (unsigned int)data;
    request.buf_size = sizeof data;
    request.data_size = sizeof data;
    put_text(request.savedata_title, save_name);
    request.save_name_list = (unsigned int)names;
    request.result = 0x55;
}

static void run(int index) {
    sceUtilitySavedataInitStart(&request);
    unsigned int count = 0;
    for (; count < POLL_FRAMES && sceUtilitySavedataGetStatus() != 3; ++count) {
        sceUtilitySavedataUpdate(1);
        next_frame();
    }
    sceUtilitySavedataShutdownStart();
    for (int i = 0; i < 4 && sceUtilitySavedataGetStatus() != 0; ++i) {
        next_frame();
    }
    results[index] = request.result;
    polls[index] = count;
}

int main(void) {
    put_text(names[0], "A");
    put_text(names[1], "B");
    put_text(names[2], "C");
    prepare(3, "A", 0xAA);
    request.save_name_list = 0;
    run(0);
    for (int i = 0; i < 10; ++i) {
        next_frame();
    }
    prepare(3, "C", 0xCC);
    request.save_name_list = 0;
    run(1);
    for (int i = 0; i < 20; ++i) {
        next_frame();
    }

    prepare(4, "", 0);
    request.buf = (unsigned int)loaded;
    request.buf_size = sizeof loaded;
    run(2);
    prepare(5, "", 0xBB);
    run(3);
    prepare(6, "", 0);
    run(4);
    return 0;
}
