// Loopback ports for the programs a test starts (engines, nodes, stand-ins),
// which bind a port they are told rather than one the system picks.
//
// A port the system picked for a moment (bind to 0, then close) lies in the
// ephemeral range, where any process's next outgoing connection may take it
// before the program binds it. These ports come from below that range
// (20000-32767; Linux hands out 32768 and up), and each one handed out stays
// reserved for this test process until it exits: a lock on a file named
// after the port in a folder every test process shares. Tests running side
// by side thus never get the same port, and a port is also checked free by
// binding it (TCP and UDP on 127.0.0.1) when it is handed out.
#pragma once

#include <cstdint>

namespace velnor::testing {

// A reserved port, free on 127.0.0.1 at this moment. Aborts the test
// process when none is left.
std::uint16_t reserve_port();

// Two reserved ports in a row (port, port + 1), for programs that take the
// second from the first.
std::uint16_t reserve_port_pair();

}  // namespace velnor::testing
