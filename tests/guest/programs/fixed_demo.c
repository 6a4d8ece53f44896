// A fixed-address executable: loads at its link addresses, needs no
// relocation, and calls into an assembly source.
int sceDisplayWaitVblankStart(void);
int sceDisplaySetMode(int mode, int width, int height);
int sceKernelDelayThread(unsigned int microseconds);

int sum_words(const int *words, int count);

int frame_count = 3;
int results[4];
const int weights[4] = {1, 2, 3, 4};
int *const result_slots[2] = {&results[0], &results[3]};

int main(void) {
    sceDisplaySetMode(0, 480, 272);
    for (int i = 0; i < frame_count; ++i) {
        sceDisplayWaitVblankStart();
    }
    *result_slots[0] = sum_words(weights, 4);
    *result_slots[1] = sum_words(results, 3);
    sceKernelDelayThread(1000);
    return results[0];
}
