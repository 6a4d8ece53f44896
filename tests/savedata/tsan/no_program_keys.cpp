// The ThreadSanitizer program's stand-in for the program's key table, which
// reads the keys file through layers that program does not build: the test
// hands the protection keys of its own, so this table stays empty.
#include "savedata/crypto_keys.h"

namespace kelvane {

const CryptoKeys* crypto_keys() {
    static const CryptoKeys empty;
    return &empty;
}

}  // namespace kelvane
