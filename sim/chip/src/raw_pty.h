/* Opening the pseudo-terminal that a serial line model serves as its far end
 * (the UART and debug-host models). */
#pragma once

#include <string>

namespace sim {

struct RawPty {
    int master = -1; /* non-blocking: the model's reader polls it */
    int slave = -1;  /* kept open so the line survives its peers closing */
    std::string name;
};

/* Opens a pseudo-terminal in raw mode and, when `linkPath` is given, links it
 * there (replacing what the path held). `exclusive` locks the slave against
 * opens by name, for a terminal only its creator hands out. On failure
 * nothing stays open and false is returned. */
bool openRawPty(const char *linkPath, bool exclusive, RawPty *out);

} // namespace sim
