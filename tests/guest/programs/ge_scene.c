// The scene of ge_scene.h drawn the same way every frame into one of two
// frame buffers, shown with a flip and a vblank wait, for SCENE_FRAMES frames;
// then the game ends. The window tests capture a frame and compare it with
// the pixels the GE stores.
#include "ge_scene.h"

int sceKernelExitGame(void);

#define SCENE_FRAMES 40

volatile unsigned int list[512];
SceneData scene;

int main(void) {
    const unsigned int vram = sceGeEdramGetAddr();
    sceDisplaySetMode(0, 480, 272);
    scene_prepare(&scene, 0);
    for (int frame = 0; frame < SCENE_FRAMES; ++frame) {
        const unsigned int frame_buffer = vram + (unsigned int)(frame & 1) * 0x88000;
        GeList ge;
        ge_begin(&ge, list);
        scene_draw(&ge, &scene, frame_buffer, vram + 0x110000);
        ge_finish(&ge, 0);
        sceGeListEnQueue(ge_list_start(&ge), 0, -1, 0);
        sceGeDrawSync(0);
        sceDisplaySetFrameBuf(frame_buffer, 512, 3, 1);
        sceDisplayWaitVblankStart();
    }
    sceKernelExitGame();
    return 0;
}
