// Developer diagnostics of the dispatch loop, all switched on by AMBREL_
// environment variables and silent by default: the count-pc table, the plain
// loop's progress line and dispatch count, the profile window, and the
// diagnostic loop with its traces, its ring of recent dispatches and its
// decoders of the supported game's own data structures.
//
// Runtime::run reads the switches once per call and picks one of three
// loops, so the plain loop carries no test of a diagnostic flag beyond the
// count-pc scan, the progress due number and the strict pc check. Every
// line goes to the standard error stream, flushed line by line.
#pragma once

// What the dispatch loop calls of them is declared in its own header, so the
// loop depends on that small interface and not on this file.
#include "core/dispatch_loops.h"
