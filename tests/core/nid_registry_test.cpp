/*
 * Checks the lookup from a module name and a NID to a function name, and the table of known NIDs
 * compiled into the program. A registry is filled in three ways here, by its constructor with the
 * core rows, by add, and by load_csv from text written to a temporary folder; resolve and all then
 * show what it holds. No registry is shared between tests, so row counts can be stated as 88 core
 * rows plus whatever the test added. The last two tests check builtin_nid_table on its own, then
 * replay it over a new registry and compare the result with the quoted rows.
 */
#include "core/nid_registry.h"

#include "core/error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/core/core_test_support.h"

namespace ambrel {
namespace {

namespace fs = std::filesystem;
using core_test::TempFolder;

// Plain pointers keep the rows constexpr. The checks below turn module and name into std::string
// before comparing, since comparing the pointers would test addresses and not text.
struct Quoted {
    const char* module;
    const char* name;
    uint32_t nid;
};

// The rows every new registry starts with, in the order they are added.
constexpr Quoted kCoreRows[] = {
    {"IoFileMgrForUser", "sceIoOpen", 0x109F50BC},
    {"IoFileMgrForUser", "sceIoClose", 0x810C4BC3},
    {"IoFileMgrForUser", "sceIoRead", 0x6A638D83},
    {"IoFileMgrForUser", "sceIoWrite", 0x42EC03AC},
    {"IoFileMgrForUser", "sceIoLseek", 0x27EB27B8},
    {"IoFileMgrForUser", "sceIoLseek32", 0x68963324},
    {"IoFileMgrForUser", "sceIoGetstat", 0xACE946E8},
    {"IoFileMgrForUser", "sceIoDevctl", 0x54F5FB11},
    {"IoFileMgrForUser", "sceIoChangeAsyncPriority", 0xB293727F},
    {"IoFileMgrForUser", "sceIoDopen", 0xB29DDF9C},
    {"IoFileMgrForUser", "sceIoDread", 0xE3EB004C},
    {"IoFileMgrForUser", "sceIoDclose", 0xEB092469},
    {"SysMemUserForUser", "sceKernelMaxFreeMemSize", 0xA291F107},
    {"SysMemUserForUser", "sceKernelSetCompiledSdkVersion", 0x7591C7DB},
    {"SysMemUserForUser", "sceKernelSetCompilerVersion", 0xF77D77CB},
    {"SysMemUserForUser", "sceKernelAllocPartitionMemory", 0x237DBD4F},
    {"SysMemUserForUser", "sceKernelFreePartitionMemory", 0xB6D61D02},
    {"SysMemUserForUser", "sceKernelGetBlockHeadAddr", 0x9D9A5BA1},
    {"SysMemUserForUser", "sceKernelPrintf", 0x13A5ABEF},
    {"ThreadManForUser", "sceKernelCreateThread", 0x446D8DE6},
    {"ThreadManForUser", "sceKernelStartThread", 0xF475845D},
    {"ThreadManForUser", "sceKernelExitDeleteThread", 0x809CE29B},
    {"ThreadManForUser", "sceKernelGetThreadId", 0x293B45B8},
    {"ThreadManForUser", "sceKernelDelayThread", 0xCEADEB47},
    {"ThreadManForUser", "sceKernelWaitThreadEnd", 0x278C0DF5},
    {"ThreadManForUser", "sceKernelDelayThreadCB", 0x68DA9E36},
    {"ThreadManForUser", "sceKernelCreateCallback", 0xE81CAF8F},
    {"ThreadManForUser", "sceKernelDeleteCallback", 0xEDBA5844},
    {"ThreadManForUser", "sceKernelCreateSema", 0xD6DA4BA1},
    {"ThreadManForUser", "sceKernelDeleteSema", 0x28B6489C},
    {"ThreadManForUser", "sceKernelSignalSema", 0x3F53E640},
    {"ThreadManForUser", "sceKernelWaitSema", 0x4E3A1105},
    {"ThreadManForUser", "sceKernelUSec2SysClock", 0x110DEC9A},
    {"ThreadManForUser", "sceKernelUSec2SysClockWide", 0xC8CD158C},
    {"ThreadManForUser", "sceKernelSysClock2USec", 0xBA6B92E2},
    {"ThreadManForUser", "sceKernelSysClock2USecWide", 0xE1619D7C},
    {"ThreadManForUser", "sceKernelGetSystemTime", 0xDB738F35},
    {"ThreadManForUser", "sceKernelGetSystemTimeWide", 0x82BC5777},
    {"ThreadManForUser", "sceKernelGetSystemTimeLow", 0x369ED59D},
    {"ThreadManForUser", "sceKernelChangeCurrentThreadAttr", 0xEA748E31},
    {"ThreadManForUser", "sceKernelCreateEventFlag", 0x55C20A00},
    {"ThreadManForUser", "sceKernelDeleteEventFlag", 0xEF9E4C70},
    {"ThreadManForUser", "sceKernelSetEventFlag", 0x1FB15A32},
    {"ThreadManForUser", "sceKernelClearEventFlag", 0x812346E4},
    {"ThreadManForUser", "sceKernelWaitEventFlag", 0x402FCF22},
    {"ThreadManForUser", "sceKernelWaitEventFlagCB", 0x328C546A},
    {"ThreadManForUser", "sceKernelPollEventFlag", 0x30FD48F0},
    {"ThreadManForUser", "sceKernelCreateFpl", 0xC07BB470},
    {"ThreadManForUser", "sceKernelAllocateFpl", 0xD979E9BF},
    {"sceSuspendForUser", "sceKernelPowerLock", 0xEADB1BD7},
    {"sceSuspendForUser", "sceKernelPowerUnlock", 0x3AEE7261},
    {"sceSuspendForUser", "sceKernelPowerTick", 0x090CCB3F},
    {"sceSuspendForUser", "sceKernelVolatileMemLock", 0x3E0271D3},
    {"sceSuspendForUser", "sceKernelVolatileMemTryLock", 0xA14F40B2},
    {"sceSuspendForUser", "sceKernelVolatileMemUnlock", 0xA569E425},
    {"UtilsForUser", "sceKernelGetGPI", 0x37FB5C42},
    {"UtilsForUser", "sceKernelSetGPO", 0x6AD345D7},
    {"UtilsForUser", "sceKernelDcacheInvalidateRange", 0xBFA98062},
    {"UtilsForUser", "sceKernelDcacheWritebackAll", 0x79D1C3FA},
    {"UtilsForUser", "sceKernelDcacheWritebackInvalidateAll", 0xB435DEC5},
    {"UtilsForUser", "sceKernelDcacheWritebackRange", 0x3EE30821},
    {"UtilsForUser", "sceKernelDcacheWritebackInvalidateRange", 0x34B9FA9E},
    {"UtilsForUser", "sceKernelDcacheProbe", 0x80001C4C},
    {"UtilsForUser", "sceKernelDcacheReadTag", 0x16641D70},
    {"UtilsForUser", "sceKernelIcacheProbe", 0x4FD31C9D},
    {"UtilsForUser", "sceKernelIcacheReadTag", 0xFB05FAD0},
    {"UtilsForUser", "sceKernelIcacheInvalidateAll", 0x920F104A},
    {"UtilsForUser", "sceKernelIcacheInvalidateRange", 0xC2DF770E},
    {"sceCtrl", "sceCtrlSetSamplingCycle", 0x6A2774F3},
    {"sceCtrl", "sceCtrlGetSamplingCycle", 0x02BAAD91},
    {"sceCtrl", "sceCtrlSetSamplingMode", 0x1F4011E6},
    {"sceCtrl", "sceCtrlGetSamplingMode", 0xDA6B76A1},
    {"sceCtrl", "sceCtrlPeekBufferPositive", 0x3A622550},
    {"sceCtrl", "sceCtrlPeekBufferNegative", 0xC152080A},
    {"sceCtrl", "sceCtrlReadBufferPositive", 0x1F803938},
    {"sceCtrl", "sceCtrlReadBufferNegative", 0x60B81F86},
    {"sceCtrl", "sceCtrlPeekLatch", 0xB1D0E5CD},
    {"sceCtrl", "sceCtrlReadLatch", 0x0B588501},
    {"sceGe_user", "sceGeEdramGetAddr", 0xE47E40E4},
    {"sceGe_user", "sceGeEdramGetSize", 0x1F6752AD},
    {"sceGe_user", "sceGeEdramSetAddrTranslation", 0xB77905EA},
    {"sceUmdUser", "sceUmdCheckMedium", 0x46EBB729},
    {"sceUmdUser", "sceUmdGetDriveStat", 0x6B4A146C},
    {"sceUmdUser", "sceUmdWaitDriveStat", 0x8EF08FCE},
    {"sceUmdUser", "sceUmdRegisterUMDCallBack", 0xAEE7404D},
    {"sceUmdUser", "sceUmdUnRegisterUMDCallBack", 0xBD2BDE07},
    {"sceUmdUser", "sceUmdActivate", 0xC6183D47},
    {"LoadExecForUser", "sceKernelRegisterExitCallback", 0x4AC57943},
};

// NIDs that other parts of the system bind or wrap by number, so the table
// built from configs/nids.csv must name them exactly.
constexpr Quoted kBoundByNumber[] = {
    {"IoFileMgrForUser", "sceIoOpen", 0x109F50BC},
    {"IoFileMgrForUser", "sceIoRead", 0x6A638D83},
    {"IoFileMgrForUser", "sceIoWrite", 0x42EC03AC},
    {"InterruptManager", "sceKernelRegisterSubIntrHandler", 0xCA04A2B9},
    {"sceDisplay", "sceDisplaySetFrameBuf", 0x289D82FE},
    {"sceGe_user", "sceGeDrawSync", 0xB287BD61},
    {"ThreadManForUser", "sceKernelGetSystemTimeWide", 0x82BC5777},
    {"sceAudio", "sceAudioChReserve", 0x5EC81C55},
    {"sceAudio", "sceAudioSetChannelDataLen", 0xCB2E439E},
    {"sceAudio", "sceAudioChangeChannelConfig", 0x95FD0C2D},
    {"sceAudio", "sceAudioOutputPannedBlocking", 0x13F592BC},
    {"sceAudio", "sceAudioOutputPanned", 0xE2D56B2D},
    {"sceAudio", "sceAudioOutputBlocking", 0x136CAF51},
    {"scePower", "scePower_EBD177D6", 0xEBD177D6},
    // Exported under NIDs the PSP assigned, not the hashes of their names.
    {"SysMemUserForUser", "sceKernelAllocMemoryBlock", 0xFE707FDF},
    {"SysMemUserForUser", "sceKernelFreeMemoryBlock", 0x50F61D8A},
    {"SysMemUserForUser", "sceKernelGetMemoryBlockAddr", 0xDB83A952},
    {"SysMemUserForUser", "sceKernelSetCompiledSdkVersion370", 0x342061E5},
    {"SysMemUserForUser", "sceKernelSetCompiledSdkVersion603_605", 0x1B4217BC},
};

// Returns the message of the Error that load_csv throws, or an empty string when the load
// succeeds, so one comparison covers both a wrong message and a missing error. Any other exception
// type passes through and fails the test. The registry is taken by reference because callers look
// at the rows that stayed in it after the failure.
std::string error_of(NidRegistry& registry, const fs::path& file) {
    try {
        registry.load_csv(file);
    } catch (const Error& error) {
        return error.what();
    }
    return "";
}

// The key is the exact pair: module names are compared byte for byte, with no case folding or
// trimming, and a NID found under one module says nothing about another.
TEST(NidRegistry, ResolvesOnlyTheExactModuleAndNid) {
    const NidRegistry registry;
    struct Case {
        const char* module;
        uint32_t nid;
        // nullopt is the expected answer for an unknown pair; resolve reports a miss through its
        // result and does not throw.
        std::optional<std::string> name;
    };
    // The misses each differ from a hit in one detail: the NID is one higher (0x6A2774F4), the
    // module has a capital S, a trailing space or no text at all, or a NID of LoadExecForUser is
    // asked for under ThreadManForUser.
    const Case cases[] = {
        {"sceCtrl", 0x6A2774F3, "sceCtrlSetSamplingCycle"},
        {"sceCtrl", 0x6A2774F4, std::nullopt},
        {"SceCtrl", 0x6A2774F3, std::nullopt},
        {"sceCtrl ", 0x6A2774F3, std::nullopt},
        {"", 0x6A2774F3, std::nullopt},
        {"LoadExecForUser", 0x4AC57943, "sceKernelRegisterExitCallback"},
        {"ThreadManForUser", 0x4AC57943, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(registry.resolve(c.module, c.nid), c.name) << c.module << " " << hex32(c.nid);
    }
}

TEST(NidRegistry, StartsWithTheCoreRows) {
    const NidRegistry registry;
    // The two sets guard the expected table itself. A row pasted twice would shrink a set below 88
    // while the lookups still passed.
    std::set<std::pair<std::string, uint32_t>> pairs;
    std::set<std::string> names;
    for (const Quoted& row : kCoreRows) {
        EXPECT_EQ(registry.resolve(row.module, row.nid), std::optional<std::string>(row.name)) << row.name;
        pairs.emplace(row.module, row.nid);
        names.insert(row.name);
    }
    // Taken together these counts prove equality and not just inclusion: 88 different pairs
    // resolve, and the registry lists 88 rows, so it starts with nothing beyond the table above.
    EXPECT_EQ(std::size(kCoreRows), 88u);
    EXPECT_EQ(pairs.size(), 88u);
    EXPECT_EQ(names.size(), 88u);
    EXPECT_EQ(registry.all().size(), 88u);
}

// Adding under an existing module and NID overwrites the name; a different module with the same
// NID makes a new row.
TEST(NidRegistry, AddReplacesTheRowWithTheSameKey) {
    NidRegistry registry;
    registry.add("sceCtrl", 0x6A2774F3, "renamed");
    EXPECT_EQ(registry.resolve("sceCtrl", 0x6A2774F3), std::optional<std::string>("renamed"));
    std::vector<NidSymbol> rows = registry.all();
    EXPECT_EQ(rows.size(), 88u);
    // Counting in the full list matters because resolve returns a single name and would hide a
    // stale row left beside the new one.
    int matches = 0;
    for (const NidSymbol& row : rows) {
        if (row.module == "sceCtrl" && row.nid == 0x6A2774F3) {
            ++matches;
            EXPECT_EQ(row.name, "renamed");
        }
    }
    EXPECT_EQ(matches, 1);

    // The key is replaced a second time, to show that the latest name wins, while sceCtrlX shares
    // the NID but not the module. One new key gives 88 + 1 = 89 rows.
    registry.add("sceCtrl", 0x6A2774F3, "again");
    registry.add("sceCtrlX", 0x6A2774F3, "elsewhere");
    EXPECT_EQ(registry.resolve("sceCtrl", 0x6A2774F3), std::optional<std::string>("again"));
    EXPECT_EQ(registry.resolve("sceCtrlX", 0x6A2774F3), std::optional<std::string>("elsewhere"));
    EXPECT_EQ(registry.all().size(), 89u);
}

TEST(NidRegistry, AllSortsByModuleBytesThenUnsignedNid) {
    NidRegistry registry;
    const std::vector<NidSymbol> fresh = registry.all();
    ASSERT_EQ(fresh.size(), 88u);
    // The three lowest NIDs of the first module. They are the first, fifth and fourth rows in the
    // order of adding, so a list that kept insertion order would fail here.
    const uint32_t first_io[] = {0x109F50BC, 0x27EB27B8, 0x42EC03AC};
    for (size_t i = 0; i < std::size(first_io); ++i) {
        EXPECT_EQ(fresh[i].module, "IoFileMgrForUser");
        EXPECT_EQ(fresh[i].nid, first_io[i]);
    }
    // Byte order puts every capitalised module before the lower-case ones.
    const char* module_order[] = {"IoFileMgrForUser", "LoadExecForUser", "SysMemUserForUser", "ThreadManForUser",
                                  "UtilsForUser",     "sceCtrl",         "sceGe_user",        "sceSuspendForUser",
                                  "sceUmdUser"};
    // Runs of equal module names collapse to one entry. If a module's rows were split into two
    // groups its name would turn up twice, and the comparison with the nine expected names would
    // fail.
    std::vector<std::string> seen;
    for (const NidSymbol& row : fresh) {
        if (seen.empty() || seen.back() != row.module) {
            seen.push_back(row.module);
        }
    }
    EXPECT_EQ(seen, std::vector<std::string>(std::begin(module_order), std::end(module_order)));

    // 0x80000000 is negative when read as a signed number and would then sort before 0x7FFFFFFF;
    // unsigned order puts "low" first. "sce" carries the highest NID and "sceAB" the lowest, yet
    // they come first and last of this group, because the module decides before the NID does and a
    // prefix sorts before the longer name.
    registry.add("sceA", 0x80000000, "high");
    registry.add("sceA", 0x7FFFFFFF, "low");
    registry.add("sce", 0xFFFFFFFF, "shorter");
    registry.add("sceAB", 0, "longer");
    registry.add("", 5, "empty module");
    const std::vector<NidSymbol> rows = registry.all();
    ASSERT_EQ(rows.size(), 93u);
    // An empty module name is accepted as a key and sorts before every other string.
    EXPECT_EQ(rows.front().name, "empty module");
    std::vector<std::string> added;
    for (const NidSymbol& row : rows) {
        if (row.module == "sce" || row.module == "sceA" || row.module == "sceAB") {
            added.push_back(row.name);
        }
    }
    EXPECT_EQ(added, (std::vector<std::string>{"shorter", "low", "high", "longer"}));
    for (size_t i = 1; i < rows.size(); ++i) {
        // The comparison is strict, so two neighbours with the same module and NID fail as well:
        // the list is sorted and free of repeated keys.
        const bool ordered =
            rows[i - 1].module < rows[i].module || (rows[i - 1].module == rows[i].module && rows[i - 1].nid < rows[i].nid);
        EXPECT_TRUE(ordered) << rows[i - 1].module << hex32(rows[i - 1].nid) << " / " << rows[i].module
                             << hex32(rows[i].nid);
    }
}

// The NID is hexadecimal with or without a 0x or 0X prefix, and reading stops at the first
// character that is not a hex digit.
TEST(NidRegistry, LoadCsvReadsEveryFormOfTheNidField) {
    TempFolder folder;
    struct Case {
        const char* field;
        uint32_t nid;
    };
    // "0xabcdzz" and "abcd efgh" both end after abcd. "0x0x5" loses one prefix, reads the 0 and
    // stops at the x, giving 0 and not 5. The long run of zeros before FFFFFFFF is accepted
    // because the limit applies to the value and not to the number of digits.
    const Case cases[] = {
        {"0x0000ABCD", 0xABCD},  {"ABCD", 0xABCD},          {"0XABCD", 0xABCD},
        {"0xabcdzz", 0xABCD},    {"abcd efgh", 0xABCD},     {"0", 0},
        {"0xFFFFFFFF", 0xFFFFFFFF}, {"000000000FFFFFFFF", 0xFFFFFFFF}, {"0x0x5", 0},
    };
    // Five of the forms yield 0xABCD, so a registry kept across cases would let an earlier row
    // satisfy a later lookup.
    for (const Case& c : cases) {
        NidRegistry registry;
        const fs::path file = folder.write("forms.csv", std::string("sceFoo,") + c.field + ",sceFooBar\n");
        ASSERT_NO_THROW(registry.load_csv(file)) << c.field;
        EXPECT_EQ(registry.resolve("sceFoo", c.nid), std::optional<std::string>("sceFooBar")) << c.field;
        // One more than the core rows: the line produced a single row.
        EXPECT_EQ(registry.all().size(), 89u) << c.field;
    }
}

TEST(NidRegistry, LoadCsvSkipsCommentsAndEmptyLinesAndKeepsFieldsUntrimmed) {
    TempFolder folder;
    NidRegistry registry;
    // What the lines exercise, in order: a comment, an empty line, a plain row, a comma inside the
    // name (only the first two commas split), spaces kept in module and name, an empty module, a
    // carriage return dropped from the end, a line that is empty once its carriage return is gone,
    // a core row being replaced, and a last row without a line end.
    const fs::path file = folder.write("list.csv",
                                       "# module,nid,name\n"
                                       "\n"
                                       "sceFoo,0x0000ABCD,sceFooBar\n"
                                       "sceFoo,0x1,a,b\n"
                                       " sceFoo,0x2, spaced \n"
                                       ",0x3,no module\n"
                                       "sceCrlf,0x4,name\r\n"
                                       "\r\n"
                                       "sceCtrl,0x6A2774F3,replaced\n"
                                       "sceLast,0x5,no line end");
    registry.load_csv(file);
    struct Case {
        const char* module;
        uint32_t nid;
        const char* name;
    };
    const Case cases[] = {
        {"sceFoo", 0xABCD, "sceFooBar"}, {"sceFoo", 0x1, "a,b"},       {" sceFoo", 0x2, " spaced "},
        {"", 0x3, "no module"},          {"sceCrlf", 0x4, "name"},     {"sceCtrl", 0x6A2774F3, "replaced"},
        {"sceLast", 0x5, "no line end"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(registry.resolve(c.module, c.nid), std::optional<std::string>(c.name)) << c.name;
    }
    // The row with 0x2 was stored under " sceFoo", leading space included, so the name without the
    // space does not find it.
    EXPECT_FALSE(registry.resolve("sceFoo", 0x2));
    // Seven rows are loaded but the sceCtrl one takes the place of a core row, which leaves six
    // new ones.
    EXPECT_EQ(registry.all().size(), 88u + 6u);
}

// The built-in table's own rows load as they are: a NID the PSP assigned is
// marked after the name, and the mark is no part of it.
TEST(NidRegistry, LoadCsvTakesTheAssignedMarkOffTheName) {
    TempFolder folder;
    NidRegistry registry;
    registry.load_csv(folder.write("assigned.csv",
                                   "SysMemUserForUser,0xFE707FDF,sceKernelAllocMemoryBlock,assigned\n"
                                   "sceFoo,0x9,,assigned\n"));
    EXPECT_EQ(registry.resolve("SysMemUserForUser", 0xFE707FDF),
              std::optional<std::string>("sceKernelAllocMemoryBlock"));
    // The third field is empty, so the text after the second comma is ",assigned". Removing the
    // mark would leave no name at all, and the whole text is kept as the name instead.
    EXPECT_EQ(registry.resolve("sceFoo", 0x9), std::optional<std::string>(",assigned"));
}

// Two messages separate two failures: "Invalid NID CSV line" for a row without two commas or
// without a name, and "Invalid NID at CSV line" for a NID field that has no leading hex digit or a
// value above 0xFFFFFFFF.
TEST(NidRegistry, LoadCsvNamesTheFailingLine) {
    TempFolder folder;
    struct Case {
        const char* text;
        const char* message;
    };
    // 100000000 is 2^32, the first value that does not fit. A header row without # is read as data
    // and fails on "nid". A # counts as a comment mark only as the first character, and a line
    // holding one space is not empty. The name followed by a carriage return is judged after that
    // character is dropped, so it counts as empty. Comments and blank lines are included in the
    // line number, which gives 3 and 5 in the last two cases.
    const Case cases[] = {
        {"sceFoo,0x,name\n", "Invalid NID at CSV line 1"},
        {"sceFoo,zz,name\n", "Invalid NID at CSV line 1"},
        {"sceFoo,100000000,name\n", "Invalid NID at CSV line 1"},
        {"sceFoo,0x1FFFFFFFF,name\n", "Invalid NID at CSV line 1"},
        {"sceFoo,,name\n", "Invalid NID at CSV line 1"},
        {"module,nid,name\n", "Invalid NID at CSV line 1"},
        {"sceFoo,0x1\n", "Invalid NID CSV line 1"},
        {"sceFoo,0x1,\n", "Invalid NID CSV line 1"},
        {"sceFoo,0x1,\r\n", "Invalid NID CSV line 1"},
        {"sceFoo\n", "Invalid NID CSV line 1"},
        {" \n", "Invalid NID CSV line 1"},
        {" # not a comment\n", "Invalid NID CSV line 1"},
        {"# one\n# two\nsceFoo,0x1\n", "Invalid NID CSV line 3"},
        {"\n\r\n# c\nsceFoo,0x1,ok\nsceFoo,zz,bad\n", "Invalid NID at CSV line 5"},
    };
    for (const Case& c : cases) {
        NidRegistry registry;
        EXPECT_EQ(error_of(registry, folder.write("bad.csv", c.text)), c.message) << c.text;
    }
}

// Loading is not all or nothing: rows go into the registry as they are read, and an error leaves
// the earlier ones in place.
TEST(NidRegistry, LoadCsvKeepsTheRowsBeforeAFailure) {
    TempFolder folder;
    NidRegistry registry;
    // The third row has no name and stops the load, so the row with 0x4 after it is not read.
    const fs::path file = folder.write("partial.csv", "sceFoo,0x1,first\nsceFoo,0x2,second\nsceFoo,0x3\nsceFoo,0x4,after\n");
    EXPECT_EQ(error_of(registry, file), "Invalid NID CSV line 3");
    EXPECT_EQ(registry.resolve("sceFoo", 0x1), std::optional<std::string>("first"));
    EXPECT_EQ(registry.resolve("sceFoo", 0x2), std::optional<std::string>("second"));
    EXPECT_FALSE(registry.resolve("sceFoo", 0x4));
}

TEST(NidRegistry, LoadCsvRefusesWhatCannotBeOpened) {
    TempFolder folder;
    NidRegistry registry;
    const fs::path missing = folder.path() / "missing.csv";
    EXPECT_EQ(error_of(registry, missing), "Cannot open NID CSV: " + missing.string());
    // On some platforms a directory can be opened as a file stream and fails only when read. It
    // has to give the same error as a missing file, not pass for an empty list.
    EXPECT_EQ(error_of(registry, folder.path()), "Cannot open NID CSV: " + folder.path().string());
    EXPECT_EQ(registry.all().size(), 88u);
}

TEST(BuiltinNidTable, NamesEachModuleAndNidOnce) {
    const std::span<const BuiltinNid> table = builtin_nid_table();
    // Without this an empty table would pass, as the loop below would have nothing to check.
    ASSERT_FALSE(table.empty());
    // Two indexes over the same rows, one for each direction. A name may appear in several
    // modules, because the module is part of both keys.
    std::map<std::pair<std::string, uint32_t>, std::string> by_nid;
    std::map<std::pair<std::string, std::string>, uint32_t> by_name;
    for (const BuiltinNid& row : table) {
        // These are assertions and not expectations because building a std::string from a null
        // pointer, as the next checks do, is undefined.
        ASSERT_NE(row.module, nullptr);
        ASSERT_NE(row.name, nullptr);
        EXPECT_NE(std::string(row.module), "");
        EXPECT_NE(std::string(row.name), "");
        // emplace leaves an existing entry alone and returns false in its second member, which is
        // how a repeated key shows up.
        EXPECT_TRUE(by_nid.emplace(std::make_pair(row.module, row.nid), row.name).second)
            << row.module << " " << hex32(row.nid) << " repeats";
        EXPECT_TRUE(by_name.emplace(std::make_pair(row.module, row.name), row.nid).second)
            << row.module << "::" << row.name << " repeats";
    }
}

// Start-up adds the table to a new registry; afterwards every quoted NID
// resolves to its name and no function is known under two NIDs, which would
// make the HLE registrar bind the wrong one.
TEST(BuiltinNidTable, AgreesWithTheNidsTheSystemQuotes) {
    // Function to NID, the reverse of what the registry looks up, so that the table's NID can be
    // compared with the quoted one directly.
    std::map<std::pair<std::string, std::string>, uint32_t> table_nids;
    for (const BuiltinNid& row : builtin_nid_table()) {
        table_nids.emplace(std::make_pair(row.module, row.name), row.nid);
    }
    for (const Quoted& quoted : kBoundByNumber) {
        const auto found = table_nids.find({quoted.module, quoted.name});
        // Stops the test when the function is absent, since the next line reads through the
        // iterator.
        ASSERT_NE(found, table_nids.end()) << quoted.module << "::" << quoted.name;
        EXPECT_EQ(found->second, quoted.nid) << quoted.module << "::" << quoted.name;
    }
    // The table is allowed to leave out a core function, but where it has one it must give the
    // same NID.
    for (const Quoted& core : kCoreRows) {
        const auto found = table_nids.find({core.module, core.name});
        if (found != table_nids.end()) {
            EXPECT_EQ(found->second, core.nid) << core.module << "::" << core.name;
        }
    }

    // The table goes in on top of the constructor's core rows, so for a shared key the table's
    // name is the one that resolves.
    NidRegistry registry;
    for (const BuiltinNid& row : builtin_nid_table()) {
        registry.add(row.module, row.nid, row.name);
    }
    for (const Quoted& quoted : kCoreRows) {
        EXPECT_EQ(registry.resolve(quoted.module, quoted.nid), std::optional<std::string>(quoted.name)) << quoted.name;
    }
    for (const Quoted& quoted : kBoundByNumber) {
        EXPECT_EQ(registry.resolve(quoted.module, quoted.nid), std::optional<std::string>(quoted.name)) << quoted.name;
    }
    // Rows are keyed by NID, so a function listed under two NIDs would keep both rows and both
    // would resolve correctly. Had the table given sceIoOpen a NID other than 0x109F50BC, for
    // example, the core row would remain beside it. Indexing by name is what exposes the pair.
    std::map<std::pair<std::string, std::string>, uint32_t> nid_of_name;
    for (const NidSymbol& row : registry.all()) {
        // On a clash the iterator points at the row seen first, which is the lower NID because
        // all() is sorted, and the message prints both.
        const auto [it, inserted] = nid_of_name.emplace(std::make_pair(row.module, row.name), row.nid);
        EXPECT_TRUE(inserted) << row.module << "::" << row.name << " is known as " << hex32(it->second) << " and "
                              << hex32(row.nid);
    }
}

}  // namespace
}  // namespace ambrel
