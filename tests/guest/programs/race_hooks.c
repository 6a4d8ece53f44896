// A stand-in for the supported game's race, for the test switches: its seed
// and random functions and their call sites sit at the game's addresses
// (race_hooks_placed.S, race_hooks.ld), and it plants the game's state where
// the switches look for it: the random state, the race clock, a player
// object behind a decoy, the ship records. It flips 34 frames; each frame
// asks the system time from the frame-time call site, draws two random
// numbers and stores what it saw in the report words at 0x08A20000:
//   [0] [1]  the system time's low and high word
//   [2]      sceKernelGetGPI
//   [3]      the random seed after the seed calls of frame 2
//   [4..8]   a0, a1, a2, LO, v0 after the first random call; [9..13] the second
//   [14]     a counter that grows by 3 a frame; [15] a float that grows by 0.5
// The player's mark is gone on frame 4 only. When frame 2's race seed came
// back pinned to 0x5678, frame 33 points the state, the race clock and the
// ship tuning past the end of RAM and calls the seed function again (the
// game's own random function would fault there, so it is not); frame 34
// puts the state back, the race clock staying past the end. Each frame ends
// with a 16 ms delay, so the guest clock moves between flips.
unsigned long long time_site(void);
void team_seed_site(unsigned int seed);
void race_seed_site(unsigned int seed);
void rand_site(volatile unsigned int* out);
int sceKernelGetGPI(void);
int sceDisplaySetFrameBuf(void* top, int width, int format, int sync);
int sceKernelDelayThread(unsigned int microseconds);
int sceKernelExitGame(void);

#define WORD(address) (*(volatile unsigned int*)(address))
#define FLOAT(address) (*(volatile float*)(address))

#define kStatePointer 0x08AB1A6C
#define kState 0x08A00000
#define kRaceClockPointer 0x08B17C18
#define kRaceClock 0x08A01000
#define kDecoy 0x08A0F000
#define kPlayer 0x08A10000
#define kTuning 0x08A11000
#define kShipTuning 0x08A12000
#define kShips 0x08B71FF0
#define kReport 0x08A20000
#define kPlayerMark 0x08AC259C
#define kPastRam 0x09FFFFF0

static void plant_object(unsigned int object, unsigned int ai) {
    WORD(object + 60) = kPlayerMark;
    WORD(object + 1160) = ai;
    *(volatile unsigned char*)(object + 204) = 0;
    WORD(object + 1152) = 3;
}

static void plant_ship(unsigned int index, float x) {
    const unsigned int base = kShips + 448 * index;
    FLOAT(base + 0) = x;
    FLOAT(base + 4) = 0.0f;
    FLOAT(base + 8) = 0.0f;
    FLOAT(base + 32) = 1.0f;
    FLOAT(base + 36) = 2.0f;
    FLOAT(base + 40) = 3.0f;
    WORD(base + 48) = 2;
    FLOAT(base + 56) = 100.5f;
    FLOAT(base + 60) = 7.25f;
}

int main(void) {
    volatile unsigned int* report = (volatile unsigned int*)kReport;
    WORD(kStatePointer) = kState;
    WORD(kState + 88) = 1;
    WORD(kRaceClockPointer) = kRaceClock;
    FLOAT(kRaceClock + 68) = 12.5f;
    plant_object(kDecoy, 5);
    plant_object(kPlayer, 0);
    FLOAT(kPlayer + 248) = 10.0f;
    WORD(kPlayer + 200) = kTuning;
    WORD(kTuning + 116) = kShipTuning;
    FLOAT(kShipTuning + 132) = 100.0f;
    for (unsigned int k = 0; k < 8; ++k) {
        plant_ship(k, 0.0f);
    }
    int pinned = 0;
    float grow = 0.0f;
    for (int frame = 1; frame <= 34; ++frame) {
        if (frame == 34) {
            WORD(kStatePointer) = kState;
        }
        const unsigned long long now = time_site();
        report[0] = (unsigned int)now;
        report[1] = (unsigned int)(now >> 32);
        if (frame == 2) {
            team_seed_site(0xAAAA);
            race_seed_site(0xBBBB);
            report[3] = WORD(kState + 88);
            pinned = report[3] == 0x5678;
        }
        rand_site(report + 4);
        rand_site(report + 9);
        report[2] = (unsigned int)sceKernelGetGPI();
        report[14] += 3;
        grow += 0.5f;
        FLOAT(kReport + 60) = grow;
        FLOAT(kRaceClock + 68) = 12.5f + grow;
        plant_ship(3, (float)frame);
        WORD(kPlayer + 60) = frame == 4 ? 0 : kPlayerMark;
        if (frame == 33 && pinned) {
            WORD(kPlayer + 200) = kPastRam;
            WORD(kRaceClockPointer) = kPastRam;
            WORD(kStatePointer) = kPastRam - 0x30;
            team_seed_site(0x1);
        }
        sceDisplaySetFrameBuf((void*)0x04000000, 512, 3, 1);
        sceKernelDelayThread(16000);
    }
    return 0;
}
