// A save's life on the memory stick and a look at the disc, in the calls a
// game makes for them: the drive and the stick are asked first, folders are
// made, a file is written under a temporary name, renamed, described and
// listed; another file and a folder are removed; a disc file is described,
// its first sector asked for, and its folder listed. Every result is noted
// for the test to compare with the host folder and the disc image.
#include "io_records.h"

int sceIoOpen(const char* path, int flags, int mode);
int sceIoClose(int fd);
int sceIoWrite(int fd, const void* data, unsigned int size);
int sceIoChdir(const char* path);
int sceIoMkdir(const char* path, int mode);
int sceIoRmdir(const char* path);
int sceIoRemove(const char* path);
int sceIoRename(const char* from, const char* to);
int sceUmdCheckMedium(void);
int sceUmdWaitDriveStat(int state);
int sceUmdGetDriveStat(void);
int sceKernelExitGame(void);
// io_tree_calls.S: the six-argument calls, whose last two travel in t0, t1.
int io_devctl6(const char* device, unsigned int command, void* in, int in_length, void* out, int out_length);
int io_ioctl6(int fd, unsigned int command, void* in, int in_length, void* out, int out_length);

#define kMaxNames 8

int results[32];
unsigned int drive_state;
unsigned int free_space[5];
unsigned char payload[300];
struct Stat save_stat;
struct Stat disc_stat;
unsigned int first_sector;
char names[kMaxNames][64];
unsigned int name_count;
char disc_names[kMaxNames][64];
unsigned int disc_name_count;
unsigned int done;

static struct Dirent entry;

// Lists a folder into `into`; the number of names, or the error of the open.
static int list(const char* path, char (*into)[64], unsigned int* count) {
    const int fd = sceIoDopen(path);
    if (fd < 0) {
        return fd;
    }
    while (*count < kMaxNames && sceIoDread(fd, &entry) == 1) {
        unsigned int i = 0;
        for (; i < 63 && entry.name[i] != 0; ++i) {
            into[*count][i] = entry.name[i];
        }
        into[*count][i] = 0;
        ++*count;
    }
    return sceIoDclose(fd);
}

int main(void) {
    unsigned int* space = free_space;
    results[0] = sceUmdCheckMedium();
    results[1] = sceUmdWaitDriveStat(0x20);
    drive_state = (unsigned int)sceUmdGetDriveStat();
    results[2] = io_devctl6("fatms0:", 0x02425818, &space, 4, 0, 0);

    results[3] = sceIoMkdir("ms0:/PSP", 0777);
    results[4] = sceIoMkdir("ms0:/PSP/SAVEDATA", 0777);
    results[5] = sceIoMkdir("ms0:/PSP/SAVEDATA/GAME0", 0777);
    results[6] = sceIoMkdir("ms0:/PSP/SAVEDATA/GAME0", 0777);
    results[7] = sceIoChdir("ms0:/PSP/SAVEDATA/GAME0");

    for (unsigned int i = 0; i < sizeof payload; ++i) {
        payload[i] = (unsigned char)(i * 7 + 3);
    }
    const int fd = sceIoOpen("DATA.TMP", 0x0602, 0777);
    results[8] = fd;
    results[9] = sceIoWrite(fd, payload, sizeof payload);
    results[10] = sceIoClose(fd);
    results[11] = sceIoRename("DATA.TMP", "DATA.BIN");
    results[12] = sceIoGetstat("DATA.BIN", &save_stat);

    const int old = sceIoOpen("OLD.BIN", 0x0602, 0777);
    results[13] = sceIoClose(old);
    results[14] = sceIoRemove("OLD.BIN");
    results[15] = sceIoMkdir("EMPTY", 0777);
    results[16] = sceIoRmdir("ms0:/PSP/SAVEDATA/GAME0/EMPTY");
    results[17] = list(".", names, &name_count);

    results[18] = sceIoGetstat("disc0:/PSP_GAME/PARAM.SFO", &disc_stat);
    const int sfo = sceIoOpen("disc0:/PSP_GAME/PARAM.SFO", 0x0001, 0);
    results[19] = io_ioctl6(sfo, 0x01020006, 0, 0, &first_sector, 4);
    results[20] = sceIoClose(sfo);
    results[21] = list("umd0:PSP_GAME", disc_names, &disc_name_count);
    results[22] = sceIoRemove("disc0:/PSP_GAME/PARAM.SFO");
    results[23] = sceIoRename("DATA.BIN", "disc0:/DATA.BIN");
    done = 1;
    sceKernelExitGame();
    return 0;
}
