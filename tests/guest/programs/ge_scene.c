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
        scene_show_frame(list, &scene, vram, frame);
    }
    sceKernelExitGame();
    return 0;
}
