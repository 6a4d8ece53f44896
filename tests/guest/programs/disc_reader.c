// Reads the game's disc the way a game's loader does: files opened by disc
// path in several spellings, seeks from each end, reads at odd offsets and
// sizes that cross sector boundaries and run past the end, a raw sector
// range named by its first sector, a file's status and a folder's listing.
// Everything read, and every result, goes to ms0:/out.bin for the test to
// compare with the files the disc was made from; one line goes to fd 1.
//
// out.bin: kResultWords little-endian words of results, the bytes of every
// read in the order made, then one "name|D or F|size" line per entry of the
// listing.
#include "io_records.h"

int sceIoOpen(const char* path, int flags, int mode);
int sceIoClose(int fd);
int sceIoRead(int fd, void* data, unsigned int size);
int sceIoWrite(int fd, const void* data, unsigned int size);
int sceIoLseek32(int fd, int offset, int whence);
long long sceIoLseek(int fd, long long offset, int whence);
int sceKernelExitGame(void);

#define kResultWords 32

int results[kResultWords];
unsigned char data[16384];
unsigned int data_size;
char listing[2048];
unsigned int listing_size;
char line[96];

static struct Stat stat;
static struct Dirent entry;

// Reads into the next free bytes of `data`; the count or the error.
static int read_next(int fd, unsigned int size) {
    if (size > sizeof data - data_size) {
        size = sizeof data - data_size;
    }
    const int got = sceIoRead(fd, data + data_size, size);
    if (got > 0) {
        data_size += (unsigned int)got;
    }
    return got;
}

static char* put_text(char* at, const char* text) {
    while (*text != 0) {
        *at++ = *text++;
    }
    return at;
}

static char* put_decimal(char* at, unsigned int value) {
    char digits[10];
    int count = 0;
    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) {
        *at++ = digits[--count];
    }
    return at;
}

static char* put_hex(char* at, unsigned int value) {
    int shift = 28;
    while (shift > 0 && ((value >> shift) & 0xF) == 0) {
        shift -= 4;
    }
    for (; shift >= 0; shift -= 4) {
        *at++ = "0123456789ABCDEF"[(value >> shift) & 0xF];
    }
    return at;
}

static void list_folder(const char* path) {
    const int fd = sceIoDopen(path);
    results[21] = fd;
    if (fd < 0) {
        return;
    }
    int count = 0;
    while (listing_size < sizeof listing - 300 && sceIoDread(fd, &entry) > 0) {
        char* at = listing + listing_size;
        for (unsigned int i = 0; i < 255 && entry.name[i] != 0; ++i) {
            *at++ = entry.name[i];
        }
        at = put_text(at, (entry.stat.mode & 0x1000) != 0 ? "|D|" : "|F|");
        at = put_decimal(at, entry.stat.size_low);
        *at++ = '\n';
        listing_size = (unsigned int)(at - listing);
        ++count;
    }
    results[22] = count;
    results[23] = sceIoDclose(fd);
}

int main(void) {
    const int pattern = sceIoOpen("disc0:/DATA/PATTERN.BIN", 0x0001, 0);
    results[0] = pattern;
    results[1] = sceIoLseek32(pattern, 2047, 0);
    results[2] = read_next(pattern, 3);
    results[3] = read_next(pattern, 2050);
    results[4] = (int)sceIoLseek(pattern, -701, 2);
    results[5] = read_next(pattern, 1000);
    results[6] = read_next(pattern, 16);
    results[7] = sceIoLseek32(pattern, -5000, 1);
    results[8] = read_next(pattern, 9);
    results[24] = sceIoWrite(pattern, "x", 1);
    results[25] = sceIoClose(pattern);

    const int small = sceIoOpen("umd0:/SMALL.TXT", 0x0001, 0);
    results[9] = small;
    results[10] = read_next(small, 100);
    results[26] = sceIoClose(small);

    const int nested = sceIoOpen("disc0:\\DATA\\SUB\\..\\SUB\\NESTED.TXT", 0x0001, 0);
    results[11] = nested;
    results[12] = read_next(nested, 64);
    results[27] = sceIoClose(nested);

    results[13] = sceIoGetstat("disc0:/DATA/PATTERN.BIN", &stat);
    results[14] = (int)stat.mode;
    results[15] = (int)stat.attributes;
    results[16] = (int)stat.size_low;
    results[17] = (int)stat.private_words[0];

    // The second sector of PATTERN.BIN and a quarter of its third, by sector.
    char path[64];
    char* at = put_text(path, "disc0:/sce_lbn0x");
    at = put_hex(at, stat.private_words[0] + 1);
    at = put_text(at, "_size0x900");
    *at = 0;
    const int raw = sceIoOpen(path, 0x0001, 0);
    results[18] = raw;
    results[19] = sceIoLseek32(raw, 5, 0);
    results[20] = read_next(raw, 3000);
    results[28] = sceIoClose(raw);

    list_folder("disc0:/DATA");

    const int out = sceIoOpen("ms0:/out.bin", 0x0602, 0777);
    results[29] = out;
    sceIoWrite(out, results, sizeof results);
    sceIoWrite(out, data, data_size);
    sceIoWrite(out, listing, listing_size);
    sceIoClose(out);

    at = put_text(line, "disc_reader: ");
    at = put_decimal(at, data_size);
    at = put_text(at, " bytes read from the disc\n");
    sceIoWrite(1, line, (unsigned int)(at - line));
    sceKernelExitGame();
    return 0;
}
