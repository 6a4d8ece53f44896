#include "platform/atomic_file.h"

#include <fstream>

namespace platform {

FileReplacement replace_file(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                             std::string_view temporary_suffix) {
    FileReplacement result;
    result.temporary = path;
    result.temporary += temporary_suffix;
    bool written = false;
    {
        std::ofstream out(result.temporary, std::ios::binary | std::ios::trunc);
        if (out) {
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            out.close();
            written = static_cast<bool>(out);
        }
    }
    std::error_code ignored;
    if (!written) {
        std::filesystem::remove(result.temporary, ignored);
        result.failure = ReplaceFailure::write;
        return result;
    }
    std::filesystem::rename(result.temporary, path, result.error);
    if (result.error) {
        std::filesystem::remove(result.temporary, ignored);
        result.failure = ReplaceFailure::rename;
    }
    return result;
}

}  // namespace platform
