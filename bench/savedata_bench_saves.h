// The save the savedata benchmarks write: the game's first profile, its
// data file under the game's own (made-up) key.
#pragma once

#include "savedata/save_store.h"
#include "tests/savedata/made_up_keys.h"

namespace savedata_bench {

inline kelvane::savedata::SaveFiles game_save_files() {
    kelvane::savedata::SaveFiles files;
    files.game_name = "QRZX31740";
    files.save_name = "P0000";
    files.file_name = "DATA.BIN";
    files.key = savedata_test::made_up_key(0x5E, 1);
    return files;
}

}  // namespace savedata_bench
