/*
 * Connects four control commands to their work: "quote" runs hetznerQuote with the API client, the
 * others call the provisioner. The handlers capture references and own nothing.
 */
#include "core/provision/provision_commands.h"

#include "core/provision/offers.h"

namespace lumacord::core::provision {

void addProvisionCommands(control::Dispatcher& d, Provisioner& provisioner,
                          const HetznerClient& api, EventWriter& events) {
  using control::Command;
  using control::CommandId;
  d.on(CommandId::kQuote,
       [&api, &events](const Command& c) { hetznerQuote(api, events, c.text("token")); });
  d.on(CommandId::kCreate, [&provisioner](const Command& c) {
    // The null server makes this a creation instead of a replacement.
    provisioner.hetznerCreate(c.text("token"), c.text("pick"), nullptr);
  });
  d.on(CommandId::kUpdateServer, [&provisioner](const Command&) { provisioner.hetznerUpdate(); });
  d.on(CommandId::kDeleteServer, [&provisioner](const Command&) { provisioner.hetznerDelete(); });
}

}  // namespace lumacord::core::provision
