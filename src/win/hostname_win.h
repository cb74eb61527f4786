// The name this PC gives itself on the network, sent when it pairs.
#pragma once

#include <string>

namespace vrel::win {

// The PC's physical DNS host name; empty when it cannot be had.
std::string physicalHostName();

}  // namespace vrel::win
