#pragma once

namespace tw {

// Prints the version, then the XML of one event per pipe payload class as it
// came through the bus. The process's toolkit entry; returns its result.
int runBusSelfCheck(int argc, char** argv);

}  // namespace tw
