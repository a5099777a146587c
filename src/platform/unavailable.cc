/*
 * Answers requests for the system proxy, administrator rights and the token store with fixed
 * German error texts, without attempting the action.
 */
#include "platform/unavailable.h"

namespace lumacord::platform {

// Kept apart from enableSystemProxy() so that the same text can be had without a failing call.
std::string manualProxyText(std::string_view pacUrl) {
  return "Der System-Proxy lässt sich auf diesem Desktop nicht automatisch umstellen. Bitte die "
         "automatische Proxy-Konfiguration von Hand auf diese Adresse setzen: " +
         std::string(pacUrl);
}

Status ManualProxySwitch::enableSystemProxy(const std::string& pacUrl) {
  return fail(manualProxyText(pacUrl));
}

Status NoPrivilegedActions::runScript(const std::string&) {
  return fail("Auf diesem System lassen sich keine Administratorrechte anfordern.");
}

// The prompt goes unused, since nobody is asked; both entry points give the same error.
Status NoPrivilegedActions::runAdmin(const std::string& script, std::string_view) {
  return runScript(script);
}

namespace {

const std::string kNoTokenStore =
    "Kein Schlüsselbund verfügbar: weder /usr/bin/security noch /usr/bin/secret-tool gefunden.";

}  // namespace

Status NoTokenStore::secretSet(std::string_view) { return fail(kNoTokenStore); }

Status NoTokenStore::secretDel() { return fail(kNoTokenStore); }

}  // namespace lumacord::platform
