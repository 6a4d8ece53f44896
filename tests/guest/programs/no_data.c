// A game without data or bss: its second loadable segment holds nothing,
// which the kit's link lays at address 0. It ends the game at once.
int sceKernelExitGame(void);

int main(void) {
    sceKernelExitGame();
    return 0;
}
