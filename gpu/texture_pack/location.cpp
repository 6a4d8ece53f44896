// Where packs live on the host: a picked folder's review, the installed pack's summary, free space.
#include "gpu/texture_pack/location.h"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include "config/env.h"
#include "config/user_data_folder.h"
#include "gpu/texture_pack/pack_text.h"
#include "gpu/texture_pack/texture_pack.h"
#include "platform/file.h"

namespace kelvane::gpu {

namespace fs = std::filesystem;

namespace {

// Lower case with the leading dot, because the extension is lower-cased before it is looked up
// here. The list decides what check_texture_pack counts as an image; files of other kinds still
// add to its file and byte totals.
constexpr std::array<const char*, 6> kImageExtensions = {".png", ".dds", ".zim", ".jpg", ".jpeg", ".ktx2"};

// The whole text must match, ignoring case and without trimming: "On" is a switch word, while
// "./on" is not and so can still name a folder.
bool is_switch_word(const std::string& text) {
    static constexpr std::array<const char*, 8> words = {"1", "0", "on", "off", "yes", "no", "true", "false"};
    const std::string lower = lowercase(text);
    return std::find(words.begin(), words.end(), lower) != words.end();
}

// The error_code overload turns a missing or unreadable path into false instead of an exception.
// Links are followed, so a link to a folder counts as one.
bool is_folder(const fs::path& path) {
    std::error_code failed;
    return !path.empty() && fs::is_directory(path, failed);
}

bool is_regular(const fs::path& path) {
    std::error_code failed;
    return fs::is_regular_file(path, failed);
}

// A failed UTF-8 conversion falls back to the system's narrow conversion, so that text from the
// environment or the settings does not make the location lookup throw.
fs::path from_utf8(const std::string& text) {
    try {
        return install::path_from_utf8(text);
    } catch (const std::exception&) {
        return fs::path(text);
    }
}

std::string name_of(const fs::path& path) { return path_to_utf8(path.filename()); }

// A path's text with the system's narrow conversion.
fs::path narrow(const std::string& text) { return fs::path(text); }

}  // namespace

std::string path_to_utf8(const fs::path& path) { return install::path_to_utf8(path); }

// Tries the variable, the setting and the installed folder in that order and returns the first
// that applies. The folder is not checked for existence here, so callers must expect a path that
// leads nowhere.
TexturePackLocation texture_pack_location(const fs::path& textures_root, const std::string& game_id,
                                          const std::string& folder_setting) {
    const char* variable = env("TEXTURE_PACK");
    // A switch word such as "off" names no folder, so the search moves on to the setting as if the
    // variable were unset.
    if (variable != nullptr && *variable != '\0' && !is_switch_word(variable)) {
        return {from_utf8(variable), TexturePackSource::environment};
    }
    if (!folder_setting.empty()) {
        return {from_utf8(folder_setting), TexturePackSource::setting};
    }
    return {textures_root / narrow(game_id), TexturePackSource::installed};
}

bool holds_pack_file(const fs::path& folder) {
    return !folder.empty() && (is_regular(folder / "textures.ini") || is_regular(folder / "textures.zip"));
}

// Matches names without regard to case, so "Textures" is found on a case-sensitive file system
// too. The result is empty when nothing matches, and an empty parent gives an empty result, which
// lets check_texture_pack nest calls without testing each step.
fs::path find_child_folder(const fs::path& parent, const std::string& name) {
    if (parent.empty()) {
        return {};
    }
    const std::string lower = lowercase(name);
    fs::path first;
    std::error_code failed;
    fs::directory_iterator entries(parent, failed);
    for (const fs::directory_iterator end; !failed && entries != end; entries.increment(failed)) {
        const std::string entry = name_of(entries->path());
        if (lowercase(entry) != lower || !is_folder(entries->path())) {
            continue;
        }
        // An exact spelling wins at once, even over a differently cased folder met earlier;
        // otherwise the first match in directory order is returned after the loop.
        if (entry == name) {
            return entries->path();
        }
        if (first.empty()) {
            first = entries->path();
        }
    }
    return first;
}

// Four ASCII letters of either case followed by five digits, as in "ABCD12345". This tests the
// form alone, not whether such a game exists.
bool looks_like_game_id(const std::string& text) {
    if (text.size() != 9) {
        return false;
    }
    for (size_t i = 0; i < 9; ++i) {
        const char c = text[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (i < 4 ? !letter : !digit) {
            return false;
        }
    }
    return true;
}

bool list_contains_ignoring_case(const std::vector<std::string>& list, const std::string& text) {
    const std::string lower = lowercase(text);
    return std::any_of(list.begin(), list.end(), [&](const std::string& entry) { return lowercase(entry) == lower; });
}

namespace {

// A link is followed only to a file inside the pack, so that a pack can
// neither count nor bring in a file from elsewhere.
bool link_stays_inside(const fs::path& link, const fs::path& inside) {
    std::error_code failed;
    const fs::path target = fs::canonical(link, failed);
    return !failed && !inside.empty() && platform::lies_within(target, inside);
}

}  // namespace

std::vector<PackFile> list_pack_files(const fs::path& folder, std::string& message) {
    std::vector<PackFile> files;
    std::error_code failed;
    std::error_code root_failed;
    // The resolved root serves the link test alone. The walk starts from the folder as given, so
    // that the relative names below can be cut from its paths. If the root cannot be resolved,
    // `inside` is empty and links to files are left out.
    const fs::path inside = fs::canonical(folder, root_failed);
    fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied, failed);
    const fs::recursive_directory_iterator end;
    while (!failed && walk != end) {
        const fs::directory_entry& entry = *walk;
        const std::string name = name_of(entry.path());
        const std::string lower = lowercase(name);
        std::error_code status_failed;
        if (name.empty() || name[0] == '.' || lower == "desktop.ini" || lower == "thumbs.db") {
            if (entry.is_directory(status_failed)) {
                // This must come before the increment, which would otherwise step into the hidden
                // folder and list its contents.
                walk.disable_recursion_pending();
            }
        } else if (entry.is_regular_file(status_failed)) {
            std::error_code link_failed;
            // The regular-file test follows links, so a linked file gets this far and its target
            // has to be checked separately.
            if (entry.is_symlink(link_failed) && !link_stays_inside(entry.path(), inside)) {
                // The loop header does not advance the walk, so this branch must do so before it
                // continues, or it would meet the same entry again without end.
                walk.increment(failed);
                continue;
            }
            std::error_code size_failed;
            const uintmax_t size = entry.file_size(size_failed);
            // Worked out from the path text without resolving links, so a linked file keeps the
            // name it has in the pack. The separators become "/" to match the image names that
            // load_ini stores.
            std::string relative = path_to_utf8(entry.path().lexically_relative(folder));
            std::replace(relative.begin(), relative.end(), '\\', '/');
            // A file whose size cannot be read is still listed, with size 0, so it counts as
            // present but adds no bytes.
            files.push_back({entry.path(), std::move(relative), size_failed ? 0 : static_cast<uint64_t>(size)});
        } else if (entry.is_directory(status_failed) && !entry.is_symlink(status_failed)) {
            // A folder that cannot be opened is passed over; only a failure
            // of the walk itself stops the listing.
            std::error_code open_failed;
            // Opening the folder once beforehand shows whether the walk could enter it. The
            // skip_permission_denied option covers refused permission alone; other failures to
            // open would end the whole walk.
            fs::directory_iterator probe(entry.path(), open_failed);
            if (open_failed) {
                walk.disable_recursion_pending();
            }
        }
        walk.increment(failed);
    }
    if (failed) {
        message = "cannot read " + path_to_utf8(folder) + ": " + failed.message();
    }
    // Directory order differs between systems; sorting by the relative name makes the result
    // repeatable.
    std::sort(files.begin(), files.end(), [](const PackFile& a, const PackFile& b) { return a.relative < b.relative; });
    return files;
}

// Works in stages: find the pack folder, make sure it belongs to the game, parse it, then count
// its files. A refusal sets `problem` and returns early, so the later fields keep their defaults.
// `pack` may already be set by then, so callers must look at `problem` to know whether the pack is
// usable.
TexturePackCheck check_texture_pack(const fs::path& folder, const std::string& game_id) {
    TexturePackCheck check;
    check.folder = folder;
    const std::string& g = game_id;
    if (holds_pack_file(folder)) {
        check.pack = folder;
        check.found = "The folder holds textures.ini.";
    } else {
        const fs::path textures = find_child_folder(folder, "textures");
        const fs::path psp = find_child_folder(find_child_folder(folder, "PSP"), "TEXTURES");
        // The order is the priority. With game ABCD12345, textures/ABCD12345 is preferred to
        // ABCD12345 directly in the folder, and PSP/TEXTURES/ABCD12345 comes last. Parents that do
        // not exist give empty candidates, which holds_pack_file rejects.
        const std::pair<fs::path, const char*> candidates[] = {
            {find_child_folder(textures, g), "Found in its textures folder."},
            {find_child_folder(folder, g), "Found in the folder."},
            {find_child_folder(psp, g), "Found in the PSP/TEXTURES folder."},
        };
        for (const auto& [candidate, sentence] : candidates) {
            if (holds_pack_file(candidate)) {
                check.pack = candidate;
                check.found = sentence;
                break;
            }
        }
        // Fallback for a pack stored under another name: each child folder with a textures.ini is
        // asked whether its [games] section lists this game. Once a pack is found, the remaining
        // parents are skipped.
        for (const fs::path& parent : {folder, textures, psp}) {
            if (!check.pack.empty() || parent.empty()) {
                continue;
            }
            std::vector<fs::path> entries;
            std::error_code failed;
            fs::directory_iterator list(parent, failed);
            for (const fs::directory_iterator end; !failed && list != end; list.increment(failed)) {
                if (is_folder(list->path()) && is_regular(list->path() / "textures.ini")) {
                    entries.push_back(list->path());
                }
            }
            // Sorted so that when several packs list the game, the choice does not depend on
            // directory order.
            std::sort(entries.begin(), entries.end());
            for (const fs::path& entry : entries) {
                if (list_contains_ignoring_case(texture_pack_games(entry / "textures.ini"), g)) {
                    const std::string n = name_of(entry);
                    check.pack = entry;
                    check.found = "Found as " + n + ", whose textures.ini lists " + g + ".";
                    // The name is recorded when it has the form of a game id, so the player can be
                    // told that the pack was made for a different release.
                    if (looks_like_game_id(n)) {
                        check.pack_game = n;
                    }
                    break;
                }
            }
        }
    }
    if (check.pack.empty()) {
        check.problem = "No texture pack for " + g +
                        " was found here. Choose the folder that holds textures.ini, or one that holds it in "
                        "textures/" +
                        g + ", " + g + " or PSP/TEXTURES/" + g + ".";
        // The hint about archives looks at files directly in the chosen folder, and one .zip is
        // enough to add it.
        std::error_code failed;
        fs::directory_iterator list(folder, failed);
        for (const fs::directory_iterator end; !failed && list != end; list.increment(failed)) {
            if (lowercase(path_to_utf8(list->path().extension())) == ".zip") {
                check.problem += " A .zip file is not read: unpack it first.";
                break;
            }
        }
        return check;
    }

    // The name and the [games] list are checked again here because a folder that directly holds
    // the pack was accepted above whatever it is called.
    const std::string n = name_of(check.pack);
    const std::vector<std::string> listed = texture_pack_games(check.pack / "textures.ini");
    const bool named_for_game = lowercase(n) == lowercase(g);
    // Either the folder's name or a [games] entry is enough. A folder called "MyPack" with no
    // [games] entries passes as well, since nothing in it names another game.
    if (named_for_game || list_contains_ignoring_case(listed, g)) {
        if (!named_for_game && looks_like_game_id(n)) {
            check.pack_game = n;
        }
    } else if (looks_like_game_id(n)) {
        check.problem = "This pack is for " + n + ", and its textures.ini does not list " + g +
                        " under [games], so its textures would not match this release.";
        return check;
    } else if (!listed.empty()) {
        // Names the first listed game and adds an ellipsis when there are more.
        check.problem = "This pack's textures.ini lists other games under [games] (" + listed.front() +
                        (listed.size() >= 2 ? ", \u2026" : "") + ") but not " + g + ".";
        return check;
    }

    TexturePackInfo info;
    std::string message;
    if (!TexturePack::inspect(check.pack, g, info, message)) {
        // The cases are told apart by the wording of the messages from load_ini and parse.
        // Changing "hash = " or "zipped" there would send these packs to the general sentence
        // below.
        if (lowercase(message).find("hash = quick") != std::string::npos) {
            check.problem = "The pack uses the old \"quick\" hash, which is not supported. Only packs that use xxh64 "
                            "or xxh32 work.";
        } else if (message.find("zipped") != std::string::npos) {
            check.problem = "The pack is zipped (textures.zip). Unpack it first, then choose the unpacked folder.";
        } else {
            check.problem = "textures.ini cannot be used: " + message;
        }
        return check;
    }
    check.hash = info.options.hash;
    check.ignore_address = info.options.ignore_address;
    check.key_count = info.key_count;

    std::string failure;
    const std::vector<PackFile> files = list_pack_files(check.pack, failure);
    // A partial listing would give wrong totals and report images as missing that were merely not
    // reached, so the check stops here.
    if (!failure.empty()) {
        check.problem = "The folder cannot be read completely: " + failure;
        return check;
    }
    // Lower-cased relative names, so an image that textures.ini spells with different capitals is
    // not reported as missing.
    std::set<std::string> present;
    for (const PackFile& file : files) {
        check.files += 1;
        check.bytes += file.size;
        const std::string extension = lowercase(path_to_utf8(file.path.extension()));
        if (std::find(kImageExtensions.begin(), kImageExtensions.end(), extension) != kImageExtensions.end()) {
            check.image_files += 1;
        }
        present.insert(lowercase(file.relative));
    }
    // inspect returns each image name once, so an image shared by several keys counts as one
    // missing file. Missing images do not set `problem`; the pack stays usable.
    for (const std::string& image : info.images) {
        if (present.count(lowercase(image)) == 0) {
            check.missing += 1;
            // Three names are kept as examples, while `missing` holds the full count.
            if (check.missing_examples.size() < 3) {
                check.missing_examples.push_back(image);
            }
        }
    }
    return check;
}

// Counts the files first and parses afterwards, so a pack that cannot be used still reports its
// size next to the reason in `error`. A path that is not a folder returns the defaults with
// `present` false.
InstalledTexturePack summarize_texture_pack(const fs::path& folder, const std::string& game_id) {
    InstalledTexturePack installed;
    if (!is_folder(folder)) {
        return installed;
    }
    installed.present = true;
    std::string message;
    for (const PackFile& file : list_pack_files(folder, message)) {
        installed.files += 1;
        installed.bytes += file.size;
    }
    TexturePackInfo info;
    if (TexturePack::inspect(folder, game_id, info, message)) {
        installed.key_count = info.key_count;
    } else {
        installed.error = message;
    }
    return installed;
}

// Lets the caller ask about a destination that has not been created yet, by climbing to the
// nearest ancestor whose status can be read. An empty result means that the space could not be
// determined.
std::optional<uint64_t> texture_pack_free_space(const fs::path& where) {
    std::error_code failed;
    // Made absolute first, so that climbing from a relative path passes through the current folder
    // rather than running out of parents.
    fs::path path = where.empty() ? where : fs::absolute(where, failed);
    if (failed) {
        path = where;
    }
    for (;;) {
        std::error_code missing;
        const fs::file_status status = fs::status(path, missing);
        // With only /data existing, /data/packs/new climbs to /data/packs and then to /data, where
        // the loop ends.
        if (path.empty() || (!missing && status.type() != fs::file_type::not_found)) {
            break;
        }
        const fs::path parent = path.parent_path();
        // The parent of a root is the root itself, so without this test an unreadable root would
        // loop forever.
        if (parent == path) {
            break;
        }
        path = parent;
    }
    std::error_code space_failed;
    const fs::space_info space = fs::space(path, space_failed);
    if (space_failed) {
        return std::nullopt;
    }
    // `available` is used rather than `free` because it leaves out space that an ordinary process
    // may not use.
    return static_cast<uint64_t>(space.available);
}

}  // namespace kelvane::gpu
