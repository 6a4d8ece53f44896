// Runs a script of file calls that the test writes into `ops` before the
// program starts, and notes each call's result, so one program serves every
// table of reads, writes, seeks and asynchronous calls. Descriptors live in
// numbered slots; buffer arguments are offsets into `buffer`.
#include "io_script.h"

int sceIoOpen(const char* path, int flags, int mode);
int sceIoClose(int fd);
int sceIoRead(int fd, void* data, unsigned int size);
int sceIoWrite(int fd, const void* data, unsigned int size);
int sceIoLseek32(int fd, int offset, int whence);
int sceIoOpenAsync(const char* path, int flags, int mode);
int sceIoCloseAsync(int fd);
int sceIoReadAsync(int fd, void* data, unsigned int size);
int sceIoWriteAsync(int fd, const void* data, unsigned int size);
int sceIoLseek32Async(int fd, int offset, int whence);
int sceIoWaitAsync(int fd, long long* result);
int sceIoPollAsync(int fd, long long* result);
int sceIoGetAsyncStat(int fd, int poll, long long* result);
int sceIoSetAsyncCallback(int fd, int callback, void* argument);
int sceIoChangeAsyncPriority(int fd, int priority);
int sceKernelExitGame(void);
// io_script_seek.S: the 64-bit forms, whose whence travels in t0.
long long io_lseek64(int fd, unsigned int low, unsigned int high, int whence);
int io_lseek64_async(int fd, unsigned int low, unsigned int high, int whence);

// The meaning of a, b and c depends on code: a read takes a as buffer offset and b as size, an
// open takes a as string index and b as flags. Only the 64-bit seeks (whence) and the priority
// change (a selector) look at c.
struct Op {
    unsigned int code;
    unsigned int slot;
    unsigned int a;
    unsigned int b;
    unsigned int c;
};

#define kMaxOps 64

// Steps past the 64th are not run, even when op_count is larger.
struct Op ops[kMaxOps];
unsigned int op_count;
char strings[16][128];
int slots[8];
int results[kMaxOps];
// Upper halves of 64-bit seek positions; entries of other steps are not written.
unsigned int results_high[kMaxOps];
// Indexed by the step that waits, polls or asks for the status, not by the step that started the
// asynchronous call.
long long collected[kMaxOps];
// Count of steps finished. If a call never returns, this is the index of the step that is stuck.
unsigned int done;
// Offsets are used as given, so a script must keep a + b within 0x60000 for each transfer.
unsigned char buffer[0x60000];

int main(void) {
    for (unsigned int i = 0; i < op_count && i < kMaxOps; ++i) {
        const struct Op* op = &ops[i];
        // The mask wraps slot numbers, so slot 9 means slot 1.
        const int fd = slots[op->slot & 7];
        int r = 0;
        switch (op->code) {
            case op_open:
                r = sceIoOpen(strings[op->a & 15], (int)op->b, 0777);
                // An error code is stored as well, so later steps on this slot pass it on as their
                // descriptor.
                slots[op->slot & 7] = r;
                break;
            case op_close:
                // The slot keeps its old value, which lets a later step use the closed descriptor.
                r = sceIoClose(fd);
                break;
            case op_read:
                r = sceIoRead(fd, buffer + op->a, op->b);
                break;
            case op_write:
                r = sceIoWrite(fd, buffer + op->a, op->b);
                break;
            case op_lseek32:
                r = sceIoLseek32(fd, (int)op->a, (int)op->b);
                break;
            case op_lseek: {
                // Position 0x100000002 is noted as 2 in results and 1 in results_high.
                const long long position = io_lseek64(fd, op->a, op->b, (int)op->c);
                r = (int)position;
                results_high[i] = (unsigned int)((unsigned long long)position >> 32);
                break;
            }
            case op_open_async:
                r = sceIoOpenAsync(strings[op->a & 15], (int)op->b, 0777);
                slots[op->slot & 7] = r;
                break;
            case op_close_async:
                r = sceIoCloseAsync(fd);
                break;
            case op_read_async:
                r = sceIoReadAsync(fd, buffer + op->a, op->b);
                break;
            case op_write_async:
                r = sceIoWriteAsync(fd, buffer + op->a, op->b);
                break;
            case op_lseek32_async:
                r = sceIoLseek32Async(fd, (int)op->a, (int)op->b);
                break;
            case op_lseek_async:
                r = io_lseek64_async(fd, op->a, op->b, (int)op->c);
                break;
            case op_wait_async:
                // With a zero the call gets a null result pointer, and collected[i] stays as it
                // was.
                r = sceIoWaitAsync(fd, op->a ? &collected[i] : 0);
                break;
            case op_poll_async:
                r = sceIoPollAsync(fd, &collected[i]);
                break;
            case op_get_async_stat:
                r = sceIoGetAsyncStat(fd, 0, &collected[i]);
                break;
            case op_set_async_callback:
                r = sceIoSetAsyncCallback(fd, (int)op->a, (void*)op->b);
                break;
            case op_change_async_priority:
                // c set: a is the descriptor itself.
                r = sceIoChangeAsyncPriority(op->c ? (int)op->a : fd, 0x20);
                break;
            default:
                // An unknown code, 0 included, is noted as -1 and the script goes on.
                r = -1;
                break;
        }
        results[i] = r;
        done = i + 1;
    }
    sceKernelExitGame();
    return 0;
}
