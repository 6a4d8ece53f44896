// Decodes replacement PNGs made from the input and read from a file: a
// header the input chooses, then chunks of its choosing with right CRCs (so
// that the decoder goes past them), image data deflated from the input's
// rows or taken as it is, cut anywhere. Whatever the file, a decode either
// gives a canvas of the image's size or fails with a reason and no pixels,
// holds little besides the canvas, and never has a canvas for a file
// without image data.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gpu/texture_pack/png_canvas.h"
#include "platform/file.h"
#include "tests/fuzz/scratch_folder.h"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "png_canvas_fuzz: %s\n", what.c_str());
    std::abort();
}

// Small images keep each run quick; the limits the decoder checks are the
// same at any size.
constexpr uint32_t kMaxSide = 512;

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    std::vector<uint8_t> bytes(size_t count) {
        count = std::min(count, size - at);
        std::vector<uint8_t> out(data + at, data + at + count);
        at += count;
        return out;
    }
};

void put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    put32(out, static_cast<uint32_t>(data.size()));
    const size_t body = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put32(out, static_cast<uint32_t>(crc32(0, out.data() + body, static_cast<uInt>(out.size() - body))));
}

std::vector<uint8_t> deflated(const std::vector<uint8_t>& raw) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> out(size);
    compress(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
    out.resize(size);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    const uint32_t width = (in.byte() | in.byte() << 8) % 600;
    const uint32_t height = (in.byte() | in.byte() << 8) % 600;
    put32(header, width);
    put32(header, height);
    const std::vector<uint8_t> rest = in.bytes(3);  // depth, colour type, interlace
    header.insert(header.end(), {rest.size() > 0 ? rest[0] : uint8_t{8}, rest.size() > 1 ? rest[1] : uint8_t{6},
                                 0, 0, rest.size() > 2 ? static_cast<uint8_t>(rest[2] & 1) : uint8_t{0}});
    chunk(file, "IHDR", header);
    bool image_data = false;
    static const char* const kTypes[] = {"IDAT", "IDAT", "PLTE", "tRNS", "tEXt", "zTXt", "iCCP", "gAMA", "zzZz",
                                         "IEND"};
    while (in.at < in.size) {
        const uint8_t pick = in.byte();
        const char* type = kTypes[pick % std::size(kTypes)];
        std::vector<uint8_t> body = in.bytes(in.byte() | (in.byte() & 0x0F) << 8);
        if (pick % std::size(kTypes) == 0) {
            body = deflated(body);
        }
        image_data |= type[0] == 'I' && type[1] == 'D';
        chunk(file, type, body);
    }
    // Cut where the last input byte says, or keep it whole.
    if (size > 0 && (data[size - 1] & 0x80) != 0) {
        file.resize(file.size() - std::min<size_t>(file.size(), data[size - 1] & 0x7F));
    }

    const fs::path path = vesk_fuzz::scratch_folder("png_canvas_fuzz") / "image.png";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        if (!out) {
            fail("cannot write the input");
        }
    }
    platform::ReadOnlyFile opened;
    std::string error;
    if (!opened.open(path, error)) {
        fail("cannot open the input: " + error);
    }
    kelvane::gpu::PngCanvas canvas;
    kelvane::gpu::PngDecodeFigures figures;
    std::string reason;
    const bool decoded = kelvane::gpu::decode_png(
        opened, kMaxSide,
        [](uint32_t w, uint32_t h, uint32_t& out_w, uint32_t& out_h) {
            out_w = w;
            out_h = h;
        },
        canvas, reason, &figures);
    if (decoded) {
        if (canvas.width != width || canvas.height != height ||
            canvas.pixels.size() != size_t{width} * height * 4) {
            fail("a canvas of another size than the image");
        }
    } else if (!canvas.pixels.empty() || reason.empty()) {
        fail("a failed decode kept pixels or gave no reason");
    }
    if (!image_data && figures.canvas_bytes != 0) {
        fail("a canvas for a file without image data");
    }
    if (figures.decoder_peak_bytes > (1u << 20)) {
        fail("the decoder held " + std::to_string(figures.decoder_peak_bytes) + " bytes");
    }
    return 0;
}
