// The game's scePsmfPlayer library: a player that reads a PSMF movie file
// through the guest file system, demultiplexes and decodes it on the host,
// keeps its pictures on the movie's clock (the kernel clock until the game
// takes sound, then the sound handed out) and converts the picture due into
// the game's frame buffer. kelvane::register_psmfplayer binds the handlers.
#pragma once
