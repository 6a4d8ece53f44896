// A save's PARAM.SFO as the save store lays it out: its eight entries, in
// the order the store sets them.
#pragma once

#include <cstdint>
#include <vector>

#include "savedata/param_sfo.h"

namespace savedata_test {

inline kelvane::savedata::ParamSfo save_param_sfo_model() {
    kelvane::savedata::ParamSfo sfo;
    sfo.set_string("CATEGORY", "MS", 4);
    sfo.set_integer("PARENTAL_LEVEL", 1);
    sfo.set_string("SAVEDATA_DETAIL", "Chapter 3", 1024);
    sfo.set_string("SAVEDATA_DIRECTORY", "QRZX31740P0000", 64);
    sfo.set_binary("SAVEDATA_FILE_LIST", std::vector<uint8_t>(3168, 0), 3168);
    sfo.set_binary("SAVEDATA_PARAMS", std::vector<uint8_t>(128, 0), 128);
    sfo.set_string("SAVEDATA_TITLE", "Profile 1", 128);
    sfo.set_string("TITLE", "Vellor Vesk", 128);
    return sfo;
}

}  // namespace savedata_test
