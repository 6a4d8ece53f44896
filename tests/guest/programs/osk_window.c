// A game that asks the on-screen keyboard for a name and shows frames until
// the player answers: the keyboard of a windowed run answers only between
// frames, so the game polls once per vertical blank as games do.
int sceUtilityOskInitStart(void* params);
int sceUtilityOskUpdate(int speed);
int sceUtilityOskGetStatus(void);
int sceUtilityOskShutdownStart(void);
int sceDisplaySetFrameBuf(void* top, int width, int format, int sync);
int sceDisplayWaitVblankStart(void);

#define FRAMES 240

#include "osk_records.h"

static unsigned short description[] = {'N', 'a', 'm', 'e', 0};
static unsigned short initial[] = {'R', 'e', 'n', 0};
static unsigned short output[17];
static struct OskField field;
static struct OskParams osk;

static void next_frame(void) {
    sceDisplaySetFrameBuf((void*)0x04000000, 512, 3, 1);
    sceDisplayWaitVblankStart();
}

int main(void) {
    field.description = description;
    field.initial = initial;
    field.output_length = 17;
    field.output = output;
    field.limit = 16;
    osk.size = sizeof osk;
    osk.field_count = 1;
    osk.field = &field;
    if (sceUtilityOskInitStart(&osk) != 0) {
        return 1;
    }
    int status = 0;
    for (int frame = 0; frame < FRAMES && status != 3; ++frame) {
        sceUtilityOskUpdate(1);
        status = sceUtilityOskGetStatus();
        next_frame();
    }
    if (status != 3) {
        return 2;
    }
    sceUtilityOskShutdownStart();
    for (int frame = 0; frame < 10 && status != 0; ++frame) {
        status = sceUtilityOskGetStatus();
        next_frame();
    }
    return 0;
}
