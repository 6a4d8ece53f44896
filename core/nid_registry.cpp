/*
 * Maps a pair of module name and 32-bit NID to a function name. The table starts with the rows
 * built into the code, and CSV files can then extend or override it. The constructor, the CSV
 * loader and outside callers all store through one insertion method, in which the latest row for a
 * pair wins, so the order of loading decides which name is found. Lookup builds the same text key
 * as insertion. Parse errors leave as exceptions, whereas an unknown NID is an ordinary empty
 * result.
 */
#include "core/nid_registry.h"

#include "core/error.h"
#include "platform/hex_digit.h"
#include "platform/file_stream.h"

#include <algorithm>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>

namespace ambrel {

namespace {

// Known before any table is added, so that the core can name the functions
// that every game calls even when it runs without the start-up table.
constexpr BuiltinNid kCoreRows[] = {
    {"IoFileMgrForUser", 0x109F50BC, "sceIoOpen"},
    {"IoFileMgrForUser", 0x810C4BC3, "sceIoClose"},
    {"IoFileMgrForUser", 0x6A638D83, "sceIoRead"},
    {"IoFileMgrForUser", 0x42EC03AC, "sceIoWrite"},
    {"IoFileMgrForUser", 0x27EB27B8, "sceIoLseek"},
    {"IoFileMgrForUser", 0x68963324, "sceIoLseek32"},
    {"IoFileMgrForUser", 0xACE946E8, "sceIoGetstat"},
    {"IoFileMgrForUser", 0x54F5FB11, "sceIoDevctl"},
    {"IoFileMgrForUser", 0xB293727F, "sceIoChangeAsyncPriority"},
    {"IoFileMgrForUser", 0xB29DDF9C, "sceIoDopen"},
    {"IoFileMgrForUser", 0xE3EB004C, "sceIoDread"},
    {"IoFileMgrForUser", 0xEB092469, "sceIoDclose"},

    {"SysMemUserForUser", 0xA291F107, "sceKernelMaxFreeMemSize"},
    {"SysMemUserForUser", 0x7591C7DB, "sceKernelSetCompiledSdkVersion"},
    {"SysMemUserForUser", 0xF77D77CB, "sceKernelSetCompilerVersion"},
    {"SysMemUserForUser", 0x237DBD4F, "sceKernelAllocPartitionMemory"},
    {"SysMemUserForUser", 0xB6D61D02, "sceKernelFreePartitionMemory"},
    {"SysMemUserForUser", 0x9D9A5BA1, "sceKernelGetBlockHeadAddr"},
    {"SysMemUserForUser", 0x13A5ABEF, "sceKernelPrintf"},

    {"ThreadManForUser", 0x446D8DE6, "sceKernelCreateThread"},
    {"ThreadManForUser", 0xF475845D, "sceKernelStartThread"},
    {"ThreadManForUser", 0x809CE29B, "sceKernelExitDeleteThread"},
    {"ThreadManForUser", 0x293B45B8, "sceKernelGetThreadId"},
    {"ThreadManForUser", 0xCEADEB47, "sceKernelDelayThread"},
    {"ThreadManForUser", 0x278C0DF5, "sceKernelWaitThreadEnd"},
    {"ThreadManForUser", 0x68DA9E36, "sceKernelDelayThreadCB"},
    {"ThreadManForUser", 0xE81CAF8F, "sceKernelCreateCallback"},
    {"ThreadManForUser", 0xEDBA5844, "sceKernelDeleteCallback"},
    {"ThreadManForUser", 0xD6DA4BA1, "sceKernelCreateSema"},
    {"ThreadManForUser", 0x28B6489C, "sceKernelDeleteSema"},
    {"ThreadManForUser", 0x3F53E640, "sceKernelSignalSema"},
    {"ThreadManForUser", 0x4E3A1105, "sceKernelWaitSema"},
    {"ThreadManForUser", 0x110DEC9A, "sceKernelUSec2SysClock"},
    {"ThreadManForUser", 0xC8CD158C, "sceKernelUSec2SysClockWide"},
    {"ThreadManForUser", 0xBA6B92E2, "sceKernelSysClock2USec"},
    {"ThreadManForUser", 0xE1619D7C, "sceKernelSysClock2USecWide"},
    {"ThreadManForUser", 0xDB738F35, "sceKernelGetSystemTime"},
    {"ThreadManForUser", 0x82BC5777, "sceKernelGetSystemTimeWide"},
    {"ThreadManForUser", 0x369ED59D, "sceKernelGetSystemTimeLow"},
    {"ThreadManForUser", 0xEA748E31, "sceKernelChangeCurrentThreadAttr"},
    {"ThreadManForUser", 0x55C20A00, "sceKernelCreateEventFlag"},
    {"ThreadManForUser", 0xEF9E4C70, "sceKernelDeleteEventFlag"},
    {"ThreadManForUser", 0x1FB15A32, "sceKernelSetEventFlag"},
    {"ThreadManForUser", 0x812346E4, "sceKernelClearEventFlag"},
    {"ThreadManForUser", 0x402FCF22, "sceKernelWaitEventFlag"},
    {"ThreadManForUser", 0x328C546A, "sceKernelWaitEventFlagCB"},
    {"ThreadManForUser", 0x30FD48F0, "sceKernelPollEventFlag"},
    {"ThreadManForUser", 0xC07BB470, "sceKernelCreateFpl"},
    {"ThreadManForUser", 0xD979E9BF, "sceKernelAllocateFpl"},

    {"sceSuspendForUser", 0xEADB1BD7, "sceKernelPowerLock"},
    {"sceSuspendForUser", 0x3AEE7261, "sceKernelPowerUnlock"},
    {"sceSuspendForUser", 0x090CCB3F, "sceKernelPowerTick"},
    {"sceSuspendForUser", 0x3E0271D3, "sceKernelVolatileMemLock"},
    {"sceSuspendForUser", 0xA14F40B2, "sceKernelVolatileMemTryLock"},
    {"sceSuspendForUser", 0xA569E425, "sceKernelVolatileMemUnlock"},

    {"UtilsForUser", 0x37FB5C42, "sceKernelGetGPI"},
    {"UtilsForUser", 0x6AD345D7, "sceKernelSetGPO"},
    {"UtilsForUser", 0xBFA98062, "sceKernelDcacheInvalidateRange"},
    {"UtilsForUser", 0x79D1C3FA, "sceKernelDcacheWritebackAll"},
    {"UtilsForUser", 0xB435DEC5, "sceKernelDcacheWritebackInvalidateAll"},
    {"UtilsForUser", 0x3EE30821, "sceKernelDcacheWritebackRange"},
    {"UtilsForUser", 0x34B9FA9E, "sceKernelDcacheWritebackInvalidateRange"},
    {"UtilsForUser", 0x80001C4C, "sceKernelDcacheProbe"},
    {"UtilsForUser", 0x16641D70, "sceKernelDcacheReadTag"},
    {"UtilsForUser", 0x4FD31C9D, "sceKernelIcacheProbe"},
    {"UtilsForUser", 0xFB05FAD0, "sceKernelIcacheReadTag"},
    {"UtilsForUser", 0x920F104A, "sceKernelIcacheInvalidateAll"},
    {"UtilsForUser", 0xC2DF770E, "sceKernelIcacheInvalidateRange"},

    {"sceCtrl", 0x6A2774F3, "sceCtrlSetSamplingCycle"},
    {"sceCtrl", 0x02BAAD91, "sceCtrlGetSamplingCycle"},
    {"sceCtrl", 0x1F4011E6, "sceCtrlSetSamplingMode"},
    {"sceCtrl", 0xDA6B76A1, "sceCtrlGetSamplingMode"},
    {"sceCtrl", 0x3A622550, "sceCtrlPeekBufferPositive"},
    {"sceCtrl", 0xC152080A, "sceCtrlPeekBufferNegative"},
    {"sceCtrl", 0x1F803938, "sceCtrlReadBufferPositive"},
    {"sceCtrl", 0x60B81F86, "sceCtrlReadBufferNegative"},
    {"sceCtrl", 0xB1D0E5CD, "sceCtrlPeekLatch"},
    {"sceCtrl", 0x0B588501, "sceCtrlReadLatch"},

    {"sceGe_user", 0xE47E40E4, "sceGeEdramGetAddr"},
    {"sceGe_user", 0x1F6752AD, "sceGeEdramGetSize"},
    {"sceGe_user", 0xB77905EA, "sceGeEdramSetAddrTranslation"},

    {"sceUmdUser", 0x46EBB729, "sceUmdCheckMedium"},
    {"sceUmdUser", 0x6B4A146C, "sceUmdGetDriveStat"},
    {"sceUmdUser", 0x8EF08FCE, "sceUmdWaitDriveStat"},
    {"sceUmdUser", 0xAEE7404D, "sceUmdRegisterUMDCallBack"},
    {"sceUmdUser", 0xBD2BDE07, "sceUmdUnRegisterUMDCallBack"},
    {"sceUmdUser", 0xC6183D47, "sceUmdActivate"},

    {"LoadExecForUser", 0x4AC57943, "sceKernelRegisterExitCallback"},
};

// Turns the signed result of the platform helper into a success flag. `value` is written only on
// success, so a caller may not rely on it after false.
bool hex_digit(char c, uint32_t& value) {
    const int digit = platform::hex_digit(c);
    if (digit < 0) {
        return false;
    }
    value = static_cast<uint32_t>(digit);
    return true;
}

// An optional 0x prefix, then hexadecimal digits up to the first other
// character; whatever follows the digits is ignored.
std::optional<uint32_t> parse_nid_field(std::string_view field) {
    // The prefix is dropped only as a pair, so a plain "0" or "0123" keeps its leading zero as a
    // digit.
    if (field.size() >= 2 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X')) {
        field.remove_prefix(2);
    }
    // Wider than the result so that overflow can be seen. Before each step the value is at most
    // 0xFFFFFFFF, so multiplying by 16 and adding 15 stays far within 64 bits.
    uint64_t value = 0;
    size_t digits = 0;
    for (char c : field) {
        uint32_t digit = 0;
        if (!hex_digit(c, digit)) {
            break;
        }
        // For "0x1F" the value goes 0, 1, then 1 * 16 + 15 = 31.
        value = value * 16 + digit;
        // The test is on the value and not on the number of digits: "100000000" is refused, while
        // "000000001" gives 1.
        if (value > 0xFFFFFFFFull) {
            return std::nullopt;
        }
        ++digits;
    }
    // Without this count an empty field, a lone "0x" or a field that begins with a space would
    // pass as NID 0.
    if (digits == 0) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

// The built-in rows go in first, so a row added later for the same module and NID replaces the
// built-in name.
NidRegistry::NidRegistry() {
    for (const BuiltinNid& row : kCoreRows) {
        add(row.module, row.nid, row.name);
    }
}

// The one place where the key is formed; `add` and `resolve` must both use it, or stored rows
// would not be found. The module is part of the key, so the same NID may stand for different
// functions in different modules. It is compared exactly, including case.
std::string NidRegistry::key(const std::string& module, uint32_t nid) {
    return module + ":" + hex32(nid);
}

void NidRegistry::add(std::string module, uint32_t nid, std::string name) {
    // The key is built before `module` is moved into the symbol below; afterwards the string could
    // no longer be read for it.
    std::string row_key = key(module, nid);
    // Assigns over an existing entry, where a plain insert would keep the old name and make later
    // tables unable to override earlier ones.
    symbols.insert_or_assign(std::move(row_key), NidSymbol{std::move(module), nid, std::move(name)});
}

// Returns a copy of the name, so the result stays valid when the table changes later. An unknown
// pair gives no value and leaves the fallback to the caller.
std::optional<std::string> NidRegistry::resolve(const std::string& module, uint32_t nid) const {
    const auto found = symbols.find(key(module, nid));
    if (found == symbols.end()) {
        return std::nullopt;
    }
    return found->second.name;
}

std::vector<NidSymbol> NidRegistry::all() const {
    std::vector<NidSymbol> rows;
    rows.reserve(symbols.size());
    for (const auto& entry : symbols) {
        rows.push_back(entry.second);
    }
    // Orders by module and then by numeric NID, whatever order the map yields. No two rows share
    // both fields, because they would share a key, so the result is the same for the same
    // contents.
    std::sort(rows.begin(), rows.end(), [](const NidSymbol& a, const NidSymbol& b) {
        if (a.module != b.module) {
            return a.module < b.module;
        }
        return a.nid < b.nid;
    });
    return rows;
}

// Rows are added as they are read, and nothing is rolled back: when a bad line throws, the rows
// before it stay in the registry. A pair that occurs twice in the file keeps its last name.
void NidRegistry::load_csv(const std::filesystem::path& path) {
    // A directory opens like an empty file on some hosts; loading nothing
    // from it would hide a wrong path.
    std::error_code error;
    // The overload with an error code does not throw for a missing path; it returns false, and the
    // failed open below reports the problem.
    if (std::filesystem::is_directory(path, error)) {
        throw Error("Cannot open NID CSV: " + path.string());
    }
    platform::InputFileStream file(path);
    if (!file) {
        throw Error("Cannot open NID CSV: " + path.string());
    }
    std::string line;
    uint64_t line_number = 0;
    while (std::getline(file, line)) {
        // Counted before blank lines and comments are skipped, so that the number in an error
        // matches the one an editor shows.
        ++line_number;
        // Files with CRLF line ends leave the carriage return in the line, where it would become
        // part of the name and hide the suffix tested below.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // A comment is recognised only by '#' in the first column.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const size_t first = line.find(',');
        const size_t second = first == std::string::npos ? std::string::npos : line.find(',', first + 1);
        // Refuses a line with fewer than two commas or with nothing after the second. Further
        // commas are allowed and belong to the name.
        if (second == std::string::npos || second + 1 == line.size()) {
            throw Error("Invalid NID CSV line " + std::to_string(line_number));
        }
        const std::string_view text(line);
        // In "sceCtrl,0x6A2774F3,name" the commas are at 7 and 18, so the field starts at 8 and is
        // 18 - 7 - 1 = 10 characters long.
        const std::optional<uint32_t> nid = parse_nid_field(text.substr(first + 1, second - first - 1));
        if (!nid) {
            throw Error("Invalid NID at CSV line " + std::to_string(line_number));
        }
        // A row of the built-in table whose NID the PSP assigned rather than
        // hashed from the name says so after the name; no function name ends
        // so, and the table stays loadable as it is.
        constexpr std::string_view kAssigned = ",assigned";
        std::string name = line.substr(second + 1);
        // The name must be longer than the suffix, so that cutting it off cannot leave an empty
        // name. "foo,assigned" is stored as "foo".
        if (name.size() > kAssigned.size() && name.ends_with(kAssigned)) {
            name.resize(name.size() - kAssigned.size());
        }
        add(line.substr(0, first), *nid, std::move(name));
    }
    // Reaching the end of the file also ends the loop but does not set the bad bit, so this
    // separates a read error from a normal end. The number given is that of the last line read in
    // full.
    if (file.bad()) {
        throw Error("Cannot read NID CSV: " + path.string() + " (after line " + std::to_string(line_number) + ")");
    }
}

}  // namespace ambrel
