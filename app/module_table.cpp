/*
 * Pairs each HLE module's name with a callable that registers it, and hands the list out with the
 * overlay installer as one shared table. Nothing is registered here: that happens when a caller
 * invokes the callables.
 */
#include "app/module_table.h"

#include "overlay/overlay.h"
#include "io/open_files.h"
#include "kernel/module_registrations.h"
#include "kernel/thread_manager/groups.h"

namespace kelvane {

namespace {

// The lambdas give register functions with different parameters one signature. Only io and
// savedata use the paths: io takes disc image and memory stick, savedata the memory stick alone.
const ModuleRegistration kModules[] = {
    {"threadman", [](HleRegistrar& r, const ProfilePaths&) { register_threadman(r); }},
    {"sysmem", [](HleRegistrar& r, const ProfilePaths&) { register_sysmem(r); }},
    {"io", [](HleRegistrar& r, const ProfilePaths& p) { register_io(r, p.disc_image, p.memory_stick); }},
    {"system", [](HleRegistrar& r, const ProfilePaths&) { register_system(r); }},
    {"media", [](HleRegistrar& r, const ProfilePaths&) { register_media(r); }},
    {"atrac", [](HleRegistrar& r, const ProfilePaths&) { register_atrac(r); }},
    {"mpeg", [](HleRegistrar& r, const ProfilePaths&) { register_mpeg(r); }},
    {"psmfplayer", [](HleRegistrar& r, const ProfilePaths&) { register_psmfplayer(r); }},
    {"psmf", [](HleRegistrar& r, const ProfilePaths&) { register_psmf(r); }},
    {"net_offline", [](HleRegistrar& r, const ProfilePaths&) { register_net_offline(r); }},
    {"font", [](HleRegistrar& r, const ProfilePaths&) { register_font(r); }},
    {"utility", [](HleRegistrar& r, const ProfilePaths&) { register_utility(r); }},
    {"savedata", [](HleRegistrar& r, const ProfilePaths& p) { register_savedata(r, p.memory_stick); }},
    {"adhoc", [](HleRegistrar& r, const ProfilePaths&) { register_adhoc(r); }},
};

}  // namespace

const ModuleTable& module_table() {
    // Built on the first call and kept until exit, so the returned reference stays valid.
    static const ModuleTable table{install_overlay_support, kModules};
    return table;
}

}  // namespace kelvane
