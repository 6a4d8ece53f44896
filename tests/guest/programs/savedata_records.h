// The savedata utility's request record and its answer records, laid out at
// the offsets the utility reads, and the few helpers the savedata kit
// programs share (there is no libc).
#ifndef SAVEDATA_RECORDS_H
#define SAVEDATA_RECORDS_H

int sceUtilitySavedataInitStart(void* params);
int sceUtilitySavedataUpdate(int speed);
int sceUtilitySavedataGetStatus(void);
int sceUtilitySavedataShutdownStart(void);

struct FileRecord {
    unsigned int buf;
    unsigned int buf_size;
    unsigned int file_size;
    unsigned int unused;
};

struct SavedataParam {
    unsigned int size;              // 0x000
    unsigned int unused0;
    unsigned int button_swap;       // 0x008
    unsigned int unused1[4];
    unsigned int result;            // 0x01C
    unsigned int unused2[4];
    unsigned int mode;              // 0x030
    unsigned int bind;
    unsigned int overwrite;         // 0x038
    char game_name[13];             // 0x03C
    char pad0[3];
    char save_name[20];             // 0x04C
    unsigned int save_name_list;    // 0x060
    char file_name[13];             // 0x064
    char pad1[3];
    unsigned int buf;               // 0x074
    unsigned int buf_size;          // 0x078
    unsigned int data_size;         // 0x07C
    char title[128];                // 0x080
    char savedata_title[128];       // 0x100
    char detail[1024];              // 0x180
    unsigned char parental_level;   // 0x580
    char pad2[3];
    struct FileRecord icon0;        // 0x584
    struct FileRecord icon1;        // 0x594
    struct FileRecord pic1;         // 0x5A4
    struct FileRecord snd0;         // 0x5B4
    unsigned int new_data;          // 0x5C4
    unsigned int focus;             // 0x5C8
    unsigned int unused3;
    unsigned int ms_free;           // 0x5D0
    unsigned int ms_data;           // 0x5D4
    unsigned int utility_data;      // 0x5D8
    unsigned char key[16];          // 0x5DC
    unsigned int secure_version;    // 0x5EC
    unsigned int multi_status;
    unsigned int id_list;           // 0x5F4
    unsigned int unused4[2];
};

static void clear_bytes(void* to, unsigned int count) {
    volatile unsigned char* bytes = (volatile unsigned char*)to;
    for (unsigned int i = 0; i < count; ++i) {
        bytes[i] = 0;
    }
}

// Copies the text and its zero byte.
static void put_text(char* to, const char* text) {
    unsigned int i = 0;
    for (; text[i] != 0; ++i) {
        to[i] = text[i];
    }
    to[i] = 0;
}

#endif
