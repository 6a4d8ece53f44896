// A game's direct savedata requests, each walked through the dialog states
// as a game does (init, poll to finished, shut down, poll to none): saves
// with and without a game key, loads into a larger and a smaller buffer,
// the size answers, LIST, deletes, the modes that are not implemented, and
// requests whose names, buffers and records the utility must refuse. Every
// result word, call return, status poll and answer record stays in memory.
#include "savedata_records.h"

#define STEPS 40
#define GAME "QRZX31740"

unsigned int results[STEPS];
unsigned int returns[STEPS];
unsigned int status_walk[8];
unsigned int step_count;

struct SavedataParam request;
struct SavedataParam load_big;
struct SavedataParam load_small;

unsigned char save_data[100];
unsigned char big_buffer[256];
unsigned char small_buffer[40];
unsigned char icon[24];

unsigned int ms_free[5];
unsigned int ms_data[16];
unsigned int utility_data[7];
unsigned int missing_data[16];
unsigned int list_header[3];
unsigned int list_entries[18 * 4];
unsigned int list_counts[4];

static void prepare(struct SavedataParam* p, unsigned int mode, const char* save_name) {
    clear_bytes(p, sizeof *p);
    p->size = sizeof *p;
    p->mode = mode;
    put_text(p->game_name, GAME);
    put_text(p->save_name, save_name);
    put_text(p->file_name, "DATA.BIN");
    p->buf = (unsigned int)save_data;
    p->buf_size = sizeof save_data;
    p->data_size = sizeof save_data;
    put_text(p->title, "Kelvane Test");
    put_text(p->savedata_title, "Chapter 1");
    put_text(p->detail, "Day 3 at the harbour");
    p->parental_level = 1;
    p->result = 0x55;
}

static void finish_dialog(void) {
    for (int i = 0; i < 6 && sceUtilitySavedataGetStatus() != 3; ++i) {
    }
    sceUtilitySavedataShutdownStart();
    for (int i = 0; i < 4 && sceUtilitySavedataGetStatus() != 0; ++i) {
    }
}

static void run(struct SavedataParam* p) {
    returns[step_count] = sceUtilitySavedataInitStart(p);
    finish_dialog();
    results[step_count] = p->result;
    ++step_count;
}

static void set_key(struct SavedataParam* p) {
    for (int i = 0; i < 16; ++i) {
        p->key[i] = (unsigned char)(0x21 + 5 * i);
    }
}

int main(void) {
    for (unsigned int i = 0; i < sizeof save_data; ++i) {
        save_data[i] = (unsigned char)(i * 7 + 3);
    }
    for (unsigned int i = 0; i < sizeof icon; ++i) {
        icon[i] = (unsigned char)(0xA0 + i);
    }
    returns[STEPS - 1] = sceUtilitySavedataShutdownStart();

    // 0: the first save walks the states one poll at a time. Its record is
    // one byte short of carrying a key, so its key bytes do not count.
    prepare(&request, 3, "SLOT1");
    request.size = 1516;
    set_key(&request);
    request.icon0.buf = (unsigned int)icon;
    request.icon0.buf_size = sizeof icon;
    request.icon0.file_size = sizeof icon;
    returns[0] = sceUtilitySavedataInitStart(&request);
    for (int i = 0; i < 4; ++i) {
        status_walk[i] = sceUtilitySavedataGetStatus();
    }
    status_walk[4] = sceUtilitySavedataShutdownStart();
    status_walk[5] = sceUtilitySavedataGetStatus();
    status_walk[6] = sceUtilitySavedataGetStatus();
    status_walk[7] = sceUtilitySavedataShutdownStart();
    results[0] = request.result;
    step_count = 1;

    // 1: a save with the game key.
    prepare(&request, 1, "SLOT2");
    set_key(&request);
    run(&request);

    // 2, 3: loads into a larger and a smaller buffer.
    prepare(&load_big, 2, "SLOT1");
    load_big.buf = (unsigned int)big_buffer;
    load_big.buf_size = sizeof big_buffer;
    load_big.data_size = 0;
    for (int i = 0; i < 20; ++i) {
        load_big.title[i] = 'Z';
    }
    load_big.title[20] = 0;
    run(&load_big);
    prepare(&load_small, 0, "SLOT2");
    set_key(&load_small);
    load_small.buf = (unsigned int)small_buffer;
    load_small.buf_size = sizeof small_buffer;
    load_small.data_size = 0;
    run(&load_small);

    // 4: the three size answers.
    prepare(&request, 8, "");
    request.icon0.file_size = 3000;
    request.ms_free = (unsigned int)ms_free;
    request.ms_data = (unsigned int)ms_data;
    request.utility_data = (unsigned int)utility_data;
    put_text((char*)ms_data, GAME);
    put_text((char*)ms_data + 0x10, "SLOT1");
    run(&request);
    // 5: the used space of a save that is not there.
    prepare(&request, 22, "");
    request.ms_data = (unsigned int)missing_data;
    put_text((char*)missing_data, GAME);
    put_text((char*)missing_data + 0x10, "SLOT9");
    run(&request);

    // 6 to 8: LIST with room for every match, for one, and without a header.
    prepare(&request, 11, "SLOT?");
    list_header[0] = 4;
    list_header[2] = (unsigned int)list_entries;
    request.id_list = (unsigned int)list_header;
    run(&request);
    list_counts[0] = list_header[1];
    list_header[0] = 1;
    run(&request);
    list_counts[1] = list_header[1];
    request.id_list = 0;
    run(&request);

    // 9 to 11: delete, load the deleted save, delete it again.
    prepare(&request, 7, "SLOT1");
    run(&request);
    prepare(&request, 2, "SLOT1");
    request.buf = (unsigned int)big_buffer;
    request.buf_size = sizeof big_buffer;
    run(&request);
    prepare(&request, 9, "SLOT1");
    run(&request);

    // 12 to 22: modes 12 to 21 and 23.
    for (unsigned int mode = 12; mode <= 22; ++mode) {
        prepare(&request, mode == 22 ? 23 : mode, "SLOT2");
        run(&request);
    }

    // 23 to 30: requests the utility refuses.
    prepare(&request, 2, "SLOT2");
    request.buf = 0x0C000000;
    request.buf_size = 64;
    run(&request);
    prepare(&request, 3, "SLOT3");
    request.data_size = 0xFFFFFF00;
    run(&request);
    prepare(&request, 3, "../OUTSIDE");
    run(&request);
    prepare(&request, 3, "SLOT3");
    request.icon0.buf = 0x0C000000;
    request.icon0.buf_size = 64;
    request.icon0.file_size = 64;
    run(&request);
    prepare(&request, 8, "");
    request.ms_free = 0x0C000000;
    run(&request);
    prepare(&request, 9, "");
    request.game_name[0] = 0;
    run(&request);
    prepare(&request, 10, "");
    request.game_name[0] = 0;
    run(&request);
    prepare(&request, 2, "SLOT2");
    request.file_name[0] = 0;
    run(&request);

    // 31: a delete of a save that is not there.
    prepare(&request, 10, "NOSUCH");
    run(&request);

    // 32, 33: "<>" names the folder of the game name alone; an empty LIST
    // pattern finds only that one.
    prepare(&request, 3, "<>");
    run(&request);
    prepare(&request, 11, "");
    list_header[0] = 4;
    list_header[2] = (unsigned int)list_entries + 72 * 2;
    request.id_list = (unsigned int)list_header;
    run(&request);
    list_counts[2] = list_header[1];

    // 34: a game name of all 13 bytes, with no zero byte before the save name.
    prepare(&request, 3, "SLOT1");
    for (int i = 0; i < 13; ++i) {
        request.game_name[i] = (char)('A' + i);
    }
    request.pad0[0] = 'X';
    request.pad0[1] = 'Y';
    request.pad0[2] = 'Z';
    run(&request);

    // 35 to 37: names that would lead out of the save folder.
    prepare(&request, 2, "..\\SLOT2");
    request.buf = (unsigned int)big_buffer;
    request.buf_size = sizeof big_buffer;
    run(&request);
    prepare(&request, 9, "/../..");
    run(&request);
    prepare(&request, 3, "");
    put_text(request.game_name, "..");
    run(&request);
    return 0;
}
