// The lumacord-server program: command line, self-hosting set-up and serving.
#pragma once

#include <span>
#include <string_view>

namespace lumacord::relay {

// Runs the program with its arguments (without the program name). Returns the exit status.
//   -config FILE [-state DIR]        serve with the configuration in FILE and the invited
//                                    keys in DIR/clients.json
//   -init DIR -host HOST [-port N]   write DIR/config.json with a fresh identity and one
//                                    client key, and print the join code for HOST:N
//   -config FILE [-state DIR] -invite NAME -host HOST | -clients | -revoke NAME
//                                    invite a device (printing its join code), list the
//                                    invited devices, or revoke one
int relayMain(std::span<const std::string_view> args);

}  // namespace lumacord::relay
