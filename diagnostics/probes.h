// The memory probes: developer tools that find where the game keeps a value
// in its RAM (a float, a whole number, a field that steps while the camera
// turns, the camera's own orientation, angles and turn rates) and force
// values there while it runs. Each is off until its environment variable is
// set; all run from the display flip after each presented frame.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace ambrel {
class Runtime;
}

namespace kelvane::probe {

// What the probes use of the renderer's camera reading of the presented
// frame: whether a camera was ever extracted, its pitch, its yaw change since
// the reading before (both in degrees) and its view matrix in rows of four.
struct CameraSample {
    bool found = false;
    float pitch = 0;
    float turn = 0;
    std::array<float, 16> view{};
};

// Where the probes take the camera from; null restores the window's renderer.
using CameraSource = CameraSample (*)();
void set_camera_source(CameraSource source);

// The frame entry: the pokes and scans, then, with a camera reading, the
// step search and the camera search. The frame number is not used.
void camera_frame(ambrel::Runtime& runtime, uint32_t frame);

void poke_floats(ambrel::Runtime& runtime);
void find_and_poke_copies(ambrel::Runtime& runtime);
void find_and_poke_int32(ambrel::Runtime& runtime);
void find_step_field(ambrel::Runtime& runtime, float turn);
// The addresses a poke writes of the matches `places` of a scan: all of one
// match, none of several until VESK_POKE_WHICH chooses "all" or an index.
std::vector<uint32_t> chosen_places(const std::vector<uint32_t>& places, const char* description);

// Forgets every probe's state and the variables read, for tests.
void reset_for_tests();

}  // namespace kelvane::probe
