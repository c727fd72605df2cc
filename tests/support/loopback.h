// Loopback sockets for the tests and the benchmarks alike: a free port to
// start a server on and a connection to one. No test framework needed.
#pragma once

namespace mavlet::loopback {

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A socket connected to 127.0.0.1:port (close-on-exec), or -1.
int Connect(int port);

}  // namespace mavlet::loopback
