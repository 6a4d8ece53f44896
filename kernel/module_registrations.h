// The registrations of the HLE modules whose handlers live in the layers
// above the kernel: display and media, system services, fonts and utility
// dialogs, audio and movie decoding, and networking. Each module fills its
// own function in the file of its handlers; until then it binds nothing.
// The thread manager's registration is in kernel/thread_manager/groups.h and
// the file system's in io/open_files.h; app/module_table.cpp lists them all,
// in the kernel's order, for the installation.
#pragma once

#include <filesystem>

namespace kelvane {

class HleRegistrar;

// SysMemUserForUser and sceDmac.
void register_sysmem(HleRegistrar& registrar);
// UtilsForUser, LoadExecForUser, ModuleMgrForUser, StdioForUser,
// InterruptManager, sceImpose, scePower, sceRtc, sceSuspendForUser and the
// system functions of sceUtility.
void register_system(HleRegistrar& registrar);
// Creates the host shell, the GE backend and the UI layer first, then binds
// sceDisplay, sceCtrl, sceGe_user, sceAudio and sceSasCore.
void register_media(HleRegistrar& registrar);
// sceAtrac3plus.
void register_atrac(HleRegistrar& registrar);
// sceMpeg and sceJpeg.
void register_mpeg(HleRegistrar& registrar);
// scePsmfPlayer.
void register_psmfplayer(HleRegistrar& registrar);
// scePsmf.
void register_psmf(HleRegistrar& registrar);
// The offline answers of sceNetInet, sceNetApctl, sceNetResolver, sceHttp,
// sceSsl and the network-module and HTML-viewer functions of sceUtility.
void register_net_offline(HleRegistrar& registrar);
// sceLibFont.
void register_font(HleRegistrar& registrar);
// The sceUtility dialogs and, through the savedata module, the savedata
// functions, with saves kept below the memory-stick folder.
void register_utility(HleRegistrar& registrar);
// sceUtilitySavedata, with saves kept below the memory-stick folder; the
// utility registration calls it last.
void register_savedata(HleRegistrar& registrar, const std::filesystem::path& memory_stick);
// sceNet, sceNetAdhoc, sceNetAdhocctl, sceWlanDrv and the network
// configuration dialogs of sceUtility.
void register_adhoc(HleRegistrar& registrar);

}  // namespace kelvane
