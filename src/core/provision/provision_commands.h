// The commands of provisioning: "quote" (the offers), "create", "update-server" and
// "delete-server" (a rented server's lifecycle).
#pragma once

#include "control/dispatcher.h"
#include "core/provision/hetzner_client.h"
#include "core/provision/lifecycle.h"
#include "core/state/event_writer.h"

namespace lumacord::core::provision {

// Adds the four handlers. provisioner, api and events outlive d's use.
void addProvisionCommands(control::Dispatcher& d, Provisioner& provisioner,
                          const HetznerClient& api, EventWriter& events);

}  // namespace lumacord::core::provision
