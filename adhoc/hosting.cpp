#include "adhoc/hosting.h"

#include "config/store.h"

namespace kelvane {

bool adhoc_hosting() { return false; }

std::string adhoc_server_address() { return settings::current().server; }

}  // namespace kelvane
