// The serial links of the hosted controller: field link (radio module on USART1), service line
// (UART7) and Bluetooth (module on USART2), each to a real endpoint and/or a scripted master.
#pragma once

#include <string>

#include "programs/host/options.h"
#include "sim/solvane_board.h"

namespace host {

// The board's fit for the options (the part on the field line).
sim::SolvaneFit links_fit(const ProgramOptions& opts);
// In the host program, before the board starts: opens the endpoints, connects them to the
// world's models and reads the script.
// False with a one-line message for anything unusable.
bool links_open(const ProgramOptions& opts, std::string* error);
// On every boot of the board, after the world is attached: the endpoint polling, the script.
void links_attach();
// When the run is over: closes the endpoints and removes their symlinks.
void links_close();

}  // namespace host
