// The memory block functions a game imports under the NIDs the PSP exports
// them by, which are not the hashes of their names: a block allocated, its
// address asked for, the block freed, and the compiled SDK versions set. It prints what it saw with sceKernelPrintf and ends the game
// by returning from main.
int sceKernelAllocMemoryBlock(const char* name, int type, unsigned int size, void* options);
int sceKernelGetMemoryBlockAddr(int uid, void** address);
int sceKernelFreeMemoryBlock(int uid);
int sceKernelSetCompiledSdkVersion370(unsigned int version);
int sceKernelSetCompiledSdkVersion603_605(unsigned int version);
int sceKernelPrintf(const char* format, unsigned int a, unsigned int b, unsigned int c, unsigned int d);

int main(void) {
    const int uid = sceKernelAllocMemoryBlock("nid block", 0, 0x1000, 0);
    void* address = 0;
    const unsigned int asked = sceKernelGetMemoryBlockAddr(uid, &address);
    sceKernelPrintf("block: uid %u address %u asked %x\n", uid > 0, address != 0, asked, 0);
    sceKernelPrintf("freed %x then %x\n", (unsigned int)sceKernelFreeMemoryBlock(uid),
                    (unsigned int)sceKernelGetMemoryBlockAddr(uid, &address), 0, 0);
    sceKernelPrintf("sdk %x %x\n", (unsigned int)sceKernelSetCompiledSdkVersion370(0x03070010),
                    (unsigned int)sceKernelSetCompiledSdkVersion603_605(0x06060010), 0, 0);
    return 0;
}
