// The serial links of the hosted controller: field link (radio module on USART1), service line
// (UART7) and Bluetooth (module on USART2), each to a real endpoint and/or a scripted master.
#pragma once

#include <string>

#include "platform/host/program_options.h"

namespace host {

// In the host program, before the board starts: opens the endpoints and reads the script.
// False with a one-line message for anything unusable.
bool links_open(const ProgramOptions& opts, std::string* error);
// On every boot of the board: the modules on their lines, the endpoint polling, the script.
void links_attach();
// When the run is over: closes the endpoints and removes their symlinks.
void links_close();

}  // namespace host
