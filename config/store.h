// The process-wide settings record, filled on first use from the built-in
// defaults, settings.ini in the user data folder and VESK_ environment
// variables, in rising precedence. Readers anywhere take values straight
// from current(); the menu changes members in place and calls save().
//
// The store takes no lock: loading, saving and changes to members happen on
// the main thread.
#pragma once

#include <string>
#include <string_view>

#include "config/settings.h"

namespace kelvane::settings {

// The first call of current(), save(), overridden_by() or game_option()
// loads the store; the file is read once per process.
Settings& current();

// Rewrites settings.ini from the record, keeping the keys no entry owns and
// the file's own value of every key an environment variable set. Reports
// failures on the standard error stream and never throws.
void save();

// The full name of the environment variable that set `key` at load, or an
// empty string. Code that changes members asks it first and leaves a member
// an environment variable set alone.
std::string overridden_by(std::string_view key);

// The current value of the game option of this exact name: 0 for a name the
// profile lacks (without loading), the option's default while the record
// holds no value for it.
uint32_t game_option(std::string_view name);

// For tests only: forgets the loaded record, so the next use loads again
// from the file and the environment as they are then.
void reset_store_for_tests();

}  // namespace kelvane::settings
