// Test helper: a plain TCP client connection to a port on 127.0.0.1.
#pragma once

namespace test {

// A connected socket (the caller closes it), or -1. Reads on it give up
// after 20 s: a safety net only, every test wait ends on an answer or a close.
int connect_loopback(int port);

}  // namespace test
