/*
 * Raises the first letter of name() only when it is ASCII a to z.
 */
#include "host/shell.h"

namespace kelvane::host {

std::string Shell::api_name() {
    std::string text = name();
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') {
        text[0] = static_cast<char>(text[0] - 'a' + 'A');
    }
    return text;
}

}  // namespace kelvane::host
