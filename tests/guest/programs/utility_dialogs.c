// A game's use of the utility dialogs: the on-screen keyboard asked for a
// name three times (an initial text within the output buffer, none so the
// answer comes from elsewhere, one whose last character does not fit), the
// message dialog in its two record layouts and in error mode, and the
// game-data install. Every status the game polls, every result and the
// dialog records stay in memory for the test to read.
int sceUtilityOskInitStart(void* params);
// Each start, update, poll and shutdown is a separate call made by the game, so the order of these
// calls in the helpers below is itself part of what is recorded.
int sceUtilityOskUpdate(int speed);
int sceUtilityOskGetStatus(void);
int sceUtilityOskShutdownStart(void);
int sceUtilityMsgDialogInitStart(void* params);
int sceUtilityMsgDialogUpdate(int speed);
int sceUtilityMsgDialogGetStatus(void);
int sceUtilityMsgDialogShutdownStart(void);
int sceUtilityGamedataInstallInitStart(void* params);
int sceUtilityGamedataInstallUpdate(int speed);
int sceUtilityGamedataInstallGetStatus(void);
int sceUtilityGamedataInstallShutdownStart(void);
int sceUtilityGamedataInstallAbort(void);

#define POLLS 8

#include "osk_records.h"

// Up to and including `options` the record is 576 bytes and `button` brings it to 580. Those two
// sizes are the layouts main passes, so the order and widths of these fields must not change.
struct MsgParams {
    unsigned int size;
    unsigned int unused[6];
    unsigned int result;
    unsigned int unused2[5];
    unsigned int mode;
    unsigned int error;
    char message[512];
    unsigned int options;
    unsigned int button;
};

// One keyboard run's record of what the game saw.
struct OskRun {
    unsigned int init;
    unsigned int second_init;
    unsigned int early_shutdown;
    // Entry i of `polls` and entry i of `states` belong together: the status returned and, read
    // right after it, the state word in the dialog's record.
    unsigned int polls[POLLS];
    unsigned int states[POLLS];
    unsigned int shutdown;
    unsigned int closing[3];
    unsigned int field_result;
    unsigned int dialog_result;
    unsigned short output[12];
};

struct OskRun osk_runs[3];
unsigned int msg_polls[3][POLLS];
// One row per run: the shutdown asked before the start, the start, the shutdown during the polls,
// and the record's result word at the end.
unsigned int msg_results[3][4];
unsigned int msg_buttons[3];
unsigned int install_polls[POLLS];
unsigned int install_results[6];

static unsigned short description[] = {'Y', 'o', 'u', 'r', ' ', 'n', 'a', 'm', 'e', 0};
static unsigned short initial_ren[] = {'R', 'e', 'n', 0};
static unsigned short initial_none[] = {0};
// "abcde" and U+1F600 as a surrogate pair.
static unsigned short initial_wide[] = {'a', 'b', 'c', 'd', 'e', 0xD83D, 0xDE00, 0};

static struct OskField field;
static struct OskParams osk;
static struct MsgParams msg;
static unsigned int install[16];

static void fill(void* at, unsigned int bytes, unsigned char value) {
    unsigned char* p = at;
    for (unsigned int i = 0; i < bytes; ++i) {
        p[i] = value;
    }
}

// Plays one whole keyboard session on the shared static records, clearing them first so that
// nothing of the previous run remains. With `update` 0 the status is polled without a single
// update call.
static void run_osk(struct OskRun* run, unsigned short* initial, unsigned int length, unsigned int limit,
                    int update) {
    fill(&field, sizeof field, 0);
    fill(&osk, sizeof osk, 0);
    // Units the keyboard leaves alone still read 0xAAAA, which tells them from a written zero. The
    // array has 12 units and the runs offer 11 or 7, so a write past the end would show.
    fill(run->output, sizeof run->output, 0xAA);
    field.description = description;
    field.initial = initial;
    field.output_length = length;
    field.output = run->output;
    field.limit = limit;
    osk.size = sizeof osk;
    osk.field_count = 1;
    osk.field = &field;
    // A nonzero start value, so that a result of 0 must have been written.
    osk.result = 0x55;

    run->init = sceUtilityOskInitStart(&osk);
    // Asked while the first start is still in force; its answer goes to its own field, as does
    // that of the shutdown asked before the first poll.
    run->second_init = sceUtilityOskInitStart(&osk);
    run->early_shutdown = sceUtilityOskShutdownStart();
    for (int i = 0; i < POLLS; ++i) {
        if (update) {
            sceUtilityOskUpdate(1);
        }
        run->polls[i] = sceUtilityOskGetStatus();
        run->states[i] = osk.state;
    }
    run->shutdown = sceUtilityOskShutdownStart();
    for (int i = 0; i < 3; ++i) {
        run->closing[i] = sceUtilityOskGetStatus();
    }
    run->field_result = field.result;
    run->dialog_result = osk.result;
}

// Shutdown is asked just before poll `shutdown_at`: with 4, polls 0 to 3 come before it and 4 to 7
// after it. A value outside 0 to 7 would never ask for it.
static void run_msg(int index, unsigned int size, unsigned int mode, unsigned int options, int shutdown_at) {
    fill(&msg, sizeof msg, 0);
    msg.size = size;
    msg.mode = mode;
    msg.error = 0x80110F01;
    const char text[] = "Save your progress?\nThe old save is lost.";
    // `sizeof text` counts the closing zero, so the message is copied with its end.
    for (unsigned int i = 0; i < sizeof text; ++i) {
        msg.message[i] = text[i];
    }
    msg.options = options;
    msg.button = 0x77;
    msg.result = 0x55;
    msg_results[index][0] = sceUtilityMsgDialogShutdownStart();
    msg_results[index][1] = sceUtilityMsgDialogInitStart(&msg);
    for (int i = 0; i < POLLS; ++i) {
        if (i == shutdown_at) {
            msg_results[index][2] = sceUtilityMsgDialogShutdownStart();
        }
        msg_polls[index][i] = sceUtilityMsgDialogGetStatus();
    }
    msg_results[index][3] = msg.result;
    msg_buttons[index] = msg.button;
}

int main(void) {
    run_osk(&osk_runs[0], initial_ren, 11, 0, 0);
    run_osk(&osk_runs[1], initial_none, 11, 6, 0);
    // Five letters and a surrogate pair make 7 units, 8 with the closing zero, against an output
    // length of 7.
    run_osk(&osk_runs[2], initial_wide, 7, 0, 1);

    run_msg(0, sizeof msg, 1, 0x110, 4);
    // At 576 bytes the record ends just before `button`, whose 0x77 shows whether the dialog wrote
    // there all the same.
    run_msg(1, 576, 1, 0x110, 4);
    run_msg(2, sizeof msg, 0, 0, 1);

    install[0] = sizeof install;
    // Word 7 lies at byte 28, where the message record has its result too.
    install[7] = 0x55;
    install_results[0] = sceUtilityGamedataInstallAbort();
    install_results[1] = sceUtilityGamedataInstallShutdownStart();
    install_results[2] = sceUtilityGamedataInstallInitStart(install);
    install_results[3] = sceUtilityGamedataInstallInitStart(install);
    // One update comes before poll 1 and the abort before poll 5, so poll 0 sees the start alone
    // and polls 5 to 7 what follows the abort.
    for (int i = 0; i < POLLS; ++i) {
        if (i == 1) {
            sceUtilityGamedataInstallUpdate(1);
        }
        if (i == 5) {
            install_results[4] = sceUtilityGamedataInstallAbort();
        }
        install_polls[i] = sceUtilityGamedataInstallGetStatus();
    }
    install_results[5] = install[7];
    return 0;
}
