/*
 * Judges a chosen image by a chain of checks, cheapest first, and turns the first failure into an
 * InstallError worded for the player. The chain runs from file type and magic bytes through the
 * ISO directory and the disc id in PARAM.SFO to the SHA-256 of the executable. inspect_disc_image
 * hands back the executable it read, and prepare_executable checks those bytes again by digest
 * before they are installed. Both rest on the profile that game() returns. Sizes and offsets read
 * from the image are held against limits before memory is allocated or read through them.
 */
#include "io/install/image_checks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "config/sha256.h"
#include "config/user_data_folder.h"
#include "core/elf_image.h"
#include "core/error.h"
#include "platform/file.h"
#include "platform/line_writer.h"

namespace kelvane::install {

namespace {

// The sizes in bytes of the fixed header and of one index entry; the parser below finds entry i at
// 20 + 16 * i, so entry 2 starts at byte 52.
constexpr uint64_t kSfoHeaderSize = 20;
constexpr uint64_t kSfoEntrySize = 16;
constexpr uint16_t kSfoTextFormat = 0x0204;
// A disc's PARAM.SFO holds a few short entries in well under 2 KiB.
constexpr uint64_t kMaxParamSfoSize = 65536;

// Little-endian, whatever the host: the bytes 04 02 give 0x0204. Neither reader checks its range,
// so the caller must have made sure that `at` plus the width lies inside the span.
uint16_t le16(std::span<const uint8_t> bytes, uint64_t at) {
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

uint32_t le32(std::span<const uint8_t> bytes, uint64_t at) {
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// The size test comes first so that the indexing stays in range; a file of just the four magic
// bytes does not count.
bool is_plain_elf(std::span<const uint8_t> bytes) {
    return bytes.size() >= 5 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F';
}

// An unset or empty digest matches nothing.
bool digest_equals(const char* expected, std::string_view digest) {
    return expected != nullptr && expected[0] != '\0' && digest == expected;
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// True when the first four bytes could be read; `head` then holds them.
bool read_head(const std::filesystem::path& image, std::array<uint8_t, 4>& head) {
    platform::ReadOnlyFile file;
    std::string error;
    if (!file.open(image, error)) {
        return false;
    }
    // A file shorter than four bytes gives a short read and so counts as unreadable, which covers
    // the empty file too.
    return file.read_at(0, head) == head.size();
}

// A directory under the wanted name counts as absent, so its extent is never read as if it were a
// file's contents.
std::optional<IsoImage::Entry> find_file(const IsoImage& iso, std::string_view path) {
    std::optional<IsoImage::Entry> entry = iso.find(path);
    if (entry && entry->is_dir) {
        return std::nullopt;
    }
    return entry;
}

// The directory's size of a file is only a claim: a crafted image may list
// gigabytes for a file that is read whole into memory.
void require_plausible_size(const std::string& name, const IsoImage::Entry& entry, const char* path,
                            uint64_t limit) {
    if (entry.size > limit) {
        throw InstallError(quoted(name) + " lists " + path + " as " + megabytes_text(entry.size) +
                           ", far larger than a real one. The image is damaged or modified; make it again "
                           "from your disc.");
    }
}

// Names the disc by its TITLE when there is a filled one, as in "Title (id)", and otherwise as
// "disc id". The last sentence comes from the profile's list when the disc is a release it knows.
std::string wrong_disc_message(const std::string& name, const std::map<std::string, std::string>& sfo,
                               const std::string& disc_id) {
    const GameProfile& g = game();
    std::string message = quoted(name) + " is ";
    const auto title = sfo.find("TITLE");
    if (title != sfo.end() && !title->second.empty()) {
        message += title->second + " (" + disc_id + ")";
    } else {
        message += "disc " + disc_id;
    }
    message += std::string(". ") + g.long_title + " supports only " + g.title;
    if (g.release_description != nullptr) {
        message += std::string(", ") + g.release_description + " with disc id ";
    } else {
        message += ", disc id ";
    }
    message += std::string(g.disc_id_dashed) + ".";
    if (const OtherRelease* other = find_other_release(g.other_releases, disc_id)) {
        message += std::string(" ") + other->sentence;
    } else {
        message += " Other releases and regions are not supported.";
    }
    return message;
}

// This build carries no decoder for the disc's protected executable format,
// so the stored file itself is the candidate: the digest check that follows
// accepts it only where the profile records that the two are the same.
std::vector<uint8_t> prepare_from_disc_file(std::vector<uint8_t> disc_executable) {
    return disc_executable;
}

}  // namespace

const OtherRelease* find_other_release(std::span<const OtherRelease> releases, std::string_view disc_id) {
    for (const OtherRelease& release : releases) {
        // A release without an identifier is passed over; the null test has to come first because
        // comparing a string_view with a null pointer is undefined.
        if (release.disc_id != nullptr && disc_id == release.disc_id) {
            return &release;
        }
    }
    return nullptr;
}

std::map<std::string, std::string> read_param_sfo(std::span<const uint8_t> bytes) {
    std::map<std::string, std::string> values;
    const uint64_t size = bytes.size();
    // The size test protects the reads that follow: the last header field starts at byte 16 and
    // ends at byte 20.
    if (size < kSfoHeaderSize || bytes[0] != 0x00 || bytes[1] != 'P' || bytes[2] != 'S' || bytes[3] != 'F') {
        return values;
    }
    // Held in 64 bits so that adding 32-bit offsets from the file cannot wrap round to a small,
    // valid-looking position. The key table also caps the entry count: with it at 68 there is room
    // for (68 - 20) / 16 = 3 entries, even if the header claims 100.
    const uint64_t key_table = le32(bytes, 8);
    const uint64_t data_table = le32(bytes, 12);
    // The entries lie between the header and the key table, and the keys
    // between the key table and the data table when that follows it.
    const uint64_t count = std::min<uint64_t>(
        le32(bytes, 16), key_table > kSfoHeaderSize ? (key_table - kSfoHeaderSize) / kSfoEntrySize : 0);
    // When the data table does not follow the key table inside the file, keys may run up to the
    // end of the file instead.
    const uint64_t keys_end = data_table > key_table && data_table < size ? data_table : size;
    // Keys and values of a real file do not share bytes, so together they
    // fit in the file: entries crafted to name the same long text over and
    // over stop there instead of costing time and memory for each one.
    uint64_t budget = size;
    // Finds where a text starting at `from` stops: at its NUL, or at `end` when there is none.
    // Empty means the budget ran out before either was reached: with 10 bytes left and no NUL
    // among them, a text that may be 100 long gives nothing. Callers must pass from <= end <=
    // size.
    const auto text_end = [&](uint64_t from, uint64_t end) -> std::optional<uint64_t> {
        const uint64_t limit = std::min(end, from + budget);
        const auto* nul = static_cast<const uint8_t*>(std::memchr(bytes.data() + from, 0, limit - from));
        const uint64_t stop = nul != nullptr ? static_cast<uint64_t>(nul - bytes.data()) : limit;
        if (nul == nullptr && limit < end) {
            return std::nullopt;
        }
        budget -= stop - from;
        return stop;
    };
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = kSfoHeaderSize + kSfoEntrySize * i;
        // The entry count was capped by the key table's offset, which may itself lie past the end
        // of the file, so each entry is still checked against the real size.
        if (size < at + kSfoEntrySize) {
            break;
        }
        const uint64_t key_at = key_table + le16(bytes, at);
        const uint16_t format = le16(bytes, at + 2);
        const uint64_t used = le32(bytes, at + 4);
        const uint64_t data_at = data_table + le32(bytes, at + 12);
        // Since keys_end never exceeds the file's size, this also keeps the key search inside the
        // buffer. Entries in another format, such as numbers, are passed over.
        if (key_at >= keys_end || format != kSfoTextFormat) {
            continue;
        }
        // The sum of three 32-bit values cannot overflow here, and passing this test makes data_at
        // + used a valid end for the value search.
        if (data_at + used > size) {
            continue;
        }
        const std::optional<uint64_t> key_end = text_end(key_at, keys_end);
        // The stored length may include the terminator: "ABC" with a length of 4 yields three
        // characters, because the search stops at the NUL.
        const std::optional<uint64_t> value_end = key_end ? text_end(data_at, data_at + used) : std::nullopt;
        // A spent budget ends the whole parse rather than this entry alone; the entries read so
        // far are kept.
        if (!value_end) {
            break;
        }
        std::string key(reinterpret_cast<const char*>(bytes.data() + key_at), *key_end - key_at);
        // When a key occurs twice, the later entry replaces the earlier one.
        values[std::move(key)] =
            std::string(reinterpret_cast<const char*>(bytes.data() + data_at), *value_end - data_at);
    }
    return values;
}

std::vector<uint8_t> read_image_file(const IsoImage& iso, const IsoImage::Entry& entry) {
    static const char* const kIncomplete =
        "The disc image is incomplete: it ends before the files it lists. The file may be truncated or "
        "damaged; make the image again.";
    // Widened before multiplying so that a high sector number cannot wrap at 32 bits. The test
    // below compares the offset with the image size first, which keeps its subtraction from going
    // below zero.
    const uint64_t offset = uint64_t{entry.lba} * IsoImage::kSectorSize;
    // The directory's size is checked against the image before anything is
    // allocated for it.
    if (offset > iso.size() || iso.size() - offset < entry.size) {
        throw InstallError(kIncomplete);
    }
    std::vector<uint8_t> bytes(entry.size);
    // A short read is an error as well, so a caller gets either the entry's full contents or an
    // exception, not a zero-filled tail.
    if (iso.read(offset, bytes) != bytes.size()) {
        throw InstallError(kIncomplete);
    }
    return bytes;
}

InspectedImage inspect_disc_image(const std::filesystem::path& image, UnknownEdition unknown) {
    const GameProfile& g = game();
    std::error_code status_error;
    // The error_code form reports a missing or unreachable path without throwing, so the player
    // gets the sentence below instead of a filesystem_error.
    const std::filesystem::file_status status = std::filesystem::status(image, status_error);
    if (status_error || !std::filesystem::is_regular_file(status)) {
        throw InstallError(quoted(path_to_utf8(image)) + " is not a file " + g.long_title + " can open.");
    }
    const std::string name = path_to_utf8(image.filename());

    // The magic is looked at before the ISO parser runs, so that a compressed image gets advice to
    // decompress it and not the general "not a disc image" message.
    std::array<uint8_t, 4> head{};
    if (!read_head(image, head)) {
        throw InstallError(quoted(name) + " is empty or cannot be read.");
    }
    const std::string magic(head.begin(), head.end());
    if (magic == "CISO" || magic == "ZISO") {
        throw InstallError(quoted(name) + " is a compressed image. " + g.long_title +
                           " needs an uncompressed .iso image of the disc; decompress it first.");
    }

    // The optional lets the image be opened inside the try block and used after it; errors from
    // the later checks then keep their own messages.
    std::optional<IsoImage> opened;
    try {
        opened.emplace(image);
    } catch (const std::exception&) {
        throw InstallError(quoted(name) + " is not a disc image " + g.long_title +
                           " can read. Choose an uncompressed .iso image of the game's PSP disc.");
    }
    const IsoImage& iso = *opened;

    const std::optional<IsoImage::Entry> param = find_file(iso, g.disc_param_path);
    if (!param) {
        // The PlayStation 3 path is tried just to choose a more helpful message; both branches
        // throw.
        if (iso.find("PS3_GAME/PARAM.SFO")) {
            throw InstallError(quoted(name) + " is a PlayStation 3 disc image. " + g.long_title +
                               " needs the PSP disc image of " + g.title +
                               ": an .iso whose top level holds a PSP_GAME folder.");
        }
        throw InstallError(quoted(name) + " is not a PSP game disc image: it has no PSP_GAME/PARAM.SFO.");
    }
    require_plausible_size(name, *param, g.disc_param_path, kMaxParamSfoSize);
    const std::map<std::string, std::string> sfo = read_param_sfo(read_image_file(iso, *param));
    const auto disc_id = sfo.find("DISC_ID");
    if (disc_id == sfo.end()) {
        throw InstallError(quoted(name) + " has no disc id in PSP_GAME/PARAM.SFO, so it is not an image " +
                           g.long_title + " supports.");
    }
    // Compared exactly, so a different spelling of the id, with a dash for instance, is taken for
    // another disc.
    if (disc_id->second != g.disc_id) {
        throw InstallError(wrong_disc_message(name, sfo, disc_id->second));
    }

    const std::optional<IsoImage::Entry> executable_entry = find_file(iso, g.disc_executable_path);
    if (!executable_entry) {
        throw InstallError(quoted(name) + " has the right disc id but no " + g.disc_executable_path +
                           ". The image is incomplete or modified; make it again from your disc.");
    }
    // Must come before the read, which allocates as many bytes as the directory entry states.
    require_plausible_size(name, *executable_entry, g.disc_executable_path, ambrel::kMaxExecutableSize);
    std::vector<uint8_t> executable = read_image_file(iso, *executable_entry);
    const std::string digest = ambrel::sha256_bytes(executable);
    const bool plain_elf = is_plain_elf(executable);
    // A digest other than the profile's main one is still accepted when it belongs to a known
    // variant, or when the file is a plain ELF listed as known.
    if (!digest_equals(g.disc_executable_sha256, digest)) {
        const bool recognised =
            find_variant_by_disc_digest(digest) != nullptr || (plain_elf && is_known_executable(digest));
        if (!recognised) {
            // Leniency reaches plain ELF files alone. A file in the protected format has to match
            // a recorded digest, since prepare_executable would refuse it otherwise.
            if (plain_elf && g.allow_unrecognised_executable) {
                if (unknown == UnknownEdition::warn) {
                    platform::print_line(std::cerr, "warning: ", name, " holds an edition of ", g.title,
                                         " this build does not know (executable SHA-256 ", digest,
                                         "); it will run under the interpreter");
                }
            } else {
                throw InstallError(quoted(name) + " is " + g.title + " (" + g.disc_id_dashed +
                                   "), but its executable is not the version " + g.long_title +
                                   " supports. The image may be patched, modified or damaged; make it again "
                                   "from an unmodified disc.");
            }
        }
    }

    InspectedImage result;
    result.info.image_size = iso.size();
    // Moved, so that the executable is not held twice; the digest was taken beforehand.
    result.executable = std::move(executable);
    return result;
}

ImageInfo check_image(const std::filesystem::path& image, UnknownEdition unknown) {
    return inspect_disc_image(image, unknown).info;
}

std::vector<uint8_t> prepare_executable(std::vector<uint8_t> disc_executable, const PrepareProgress& progress) {
    const GameProfile& g = game();
    const std::string digest = ambrel::sha256_bytes(disc_executable);
    // A plain ELF is returned unchanged once it is known or the profile allows unknown ones, the
    // same rule as in inspect_disc_image. Anything else must match a disc digest first and the
    // digest of the prepared result afterwards.
    if (is_plain_elf(disc_executable)) {
        if (!is_known_executable(digest) && !g.allow_unrecognised_executable) {
            throw ambrel::Error(std::string("EBOOT.BIN is not an executable of ") + g.title + " (" +
                                g.disc_id_dashed + ") this build knows");
        }
        const uint64_t n = disc_executable.size();
        if (progress) {
            // There is nothing to convert, so one call reports the step as complete. The total is
            // at least 5 here, so a caller may divide by it.
            progress(n, n);
        }
        return disc_executable;
    }
    const ProfileVariant* variant = find_variant_by_disc_digest(digest);
    if (variant == nullptr && !digest_equals(g.disc_executable_sha256, digest)) {
        throw ambrel::Error(std::string("EBOOT.BIN is not the supported executable of ") + g.title + " (" +
                            g.disc_id_dashed + ")");
    }
    // The parameter is empty or unspecified after this move; the digest and the variant were
    // worked out above for that reason.
    std::vector<uint8_t> prepared = prepare_from_disc_file(std::move(disc_executable));
    // The variant picked by the disc file's digest decides which result is expected, and the
    // profile's main digest applies without one. If that digest is unset, digest_equals fails and
    // the executable is refused.
    const char* expected = variant != nullptr ? variant->executable_sha256 : g.executable_sha256;
    if (!digest_equals(expected, ambrel::sha256_bytes(prepared))) {
        throw ambrel::Error("The prepared executable does not match the supported one");
    }
    return prepared;
}

}  // namespace kelvane::install
