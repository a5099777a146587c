/*
 * Checks the configured download address and digests, and builds the text a new server reads at
 * its first boot. relayBuildFor is the gate: it yields a RelayBuild only when the address and the
 * digest for the architecture pass, and cloudInit relies on that, since it pastes both into quoted
 * YAML and a shell command without escaping them. cloudInit places three files as indented blocks
 * and then lists commands that fetch, check and start the relay, in that order.
 */
#include "core/provision/cloud_init.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "relayconf/relay_config.h"
#include "util/json_out.h"

namespace lumacord::core::provision {
namespace {

constexpr std::string_view kAmd64Path = "/lumacord-server/lumacord-server-linux-amd64-1.0.0-2";
constexpr std::string_view kArm64Path = "/lumacord-server/lumacord-server-linux-arm64-1.0.0-2";
// Two spaces deeper than the content key of a write_files entry, so YAML takes every line of the
// text as part of that block.
constexpr std::string_view kContentIndent = "      ";

// The relay runs as a dynamic unprivileged user that may bind low ports and nothing more,
// reads its configuration (with the TLS key and client keys) as a credential, and cannot
// reach the cloud's metadata service, whose user data holds this very document.
constexpr std::string_view kServiceUnit =
    "[Unit]\n"
    "Description=Lumacord Server \u00b7 VELDRASK\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "ExecStart=/usr/local/bin/lumacord-server -config %d/config.json\n"
    "LoadCredential=config.json:/etc/lumacord/config.json\n"
    "Restart=always\n"
    "RestartSec=2\n"
    "LimitNOFILE=1048576\n"
    "TasksMax=13000\n"
    "MemoryMax=3584M\n"
    "StateDirectory=lumacord\n"
    "StateDirectoryMode=0700\n"
    "DynamicUser=yes\n"
    "AmbientCapabilities=CAP_NET_BIND_SERVICE\n"
    "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"
    "NoNewPrivileges=yes\n"
    "ProtectSystem=strict\n"
    "ProtectHome=yes\n"
    "PrivateTmp=yes\n"
    "PrivateDevices=yes\n"
    "PrivateMounts=yes\n"
    "DevicePolicy=closed\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "ProtectProc=invisible\n"
    "ProcSubset=pid\n"
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_NETLINK AF_UNIX\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@privileged @resources\n"
    "IPAddressDeny=169.254.169.254 link-local multicast\n"
    "UMask=0077\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// 33554432 bytes are 32 MiB: the core limits cap what a socket may ask for, the third tcp_rmem and
// tcp_wmem values what the kernel grows buffers to.
constexpr std::string_view kSysctl =
    "net.core.default_qdisc=fq\n"
    "net.ipv4.tcp_congestion_control=bbr\n"
    "net.core.rmem_max=33554432\n"
    "net.core.wmem_max=33554432\n"
    "net.ipv4.tcp_rmem=4096 131072 33554432\n"
    "net.ipv4.tcp_wmem=4096 65536 33554432\n"
    "net.ipv4.tcp_notsent_lowat=131072\n"
    "net.ipv4.tcp_slow_start_after_idle=0\n"
    "net.ipv4.tcp_mtu_probing=1\n"
    "net.ipv4.ip_local_port_range=10240 65535\n"
    "fs.file-max=2097152\n";

// The URL ends up inside single quotes of a YAML list and is handed to curl as one argument:
// only characters that URLs use unescaped, and none that could end the quotes.
bool urlSafe(std::string_view url) {
  constexpr std::string_view kPunct = "-._~:/?#[]@!$&()*+,;=%";
  // The bytes are taken as unsigned because isalnum is undefined for negative values, which char
  // can hold for bytes from 0x80 up.
  return std::all_of(url.begin(), url.end(), [&](unsigned char c) {
    return std::isalnum(c) || kPunct.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// The digest in lower case when it is 64 hex digits; empty otherwise. Only such a digest may
// enter the shell command that checks the download.
std::string normalDigest(std::string_view d) {
  if (d.size() != 64) return {};
  std::string out;
  for (unsigned char c : d) {
    if (!std::isxdigit(c)) return {};
    out.push_back(static_cast<char>(std::tolower(c)));
  }
  return out;
}

// Slashes at the end go first, because the build paths start with one. A base of nothing but the
// scheme thereby shrinks to "https:" and fails the prefix test, which is case-sensitive.
Result<std::string> usableBase(const RelaySource& src) {
  std::string base = src.downloadBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.rfind("https://", 0) != 0 || base.size() <= 8 || !urlSafe(base)) {
    return fail(
        "Der Download des Lumacord-Servers ist nicht eingerichtet: LUMACORD_RELAY_DOWNLOAD_URL "
        "fehlt oder ist keine gültige HTTPS-Adresse.");
  }
  return base;
}

Error noDigest(const char* arch, const char* variable) {
  return Error(std::string("Für den Lumacord-Server (") + arch +
               ") ist keine gültige Prüfsumme eingerichtet (" + variable +
               "). Ohne geprüften Download wird kein Server angelegt.");
}

// indent drops the text's own trailing newlines and one is added back, so a text with or without a
// final newline leaves the next YAML key at the start of a line.
void contentBlock(std::string& doc, std::string_view text) {
  doc += indent(text, kContentIndent);
  doc += "\n";
}

}  // namespace

Result<RelayBuild> relayBuildFor(std::string_view arch, const RelaySource& src) {
  auto base = usableBase(src);
  if (!base) return fail(base.error());
  bool arm = arch == "arm";
  std::string digest = normalDigest(arm ? src.sha256Arm64 : src.sha256Amd64);
  if (digest.empty()) {
    return fail(arm ? noDigest("arm64", "LUMACORD_RELAY_SHA256_ARM64")
                    : noDigest("amd64", "LUMACORD_RELAY_SHA256_AMD64"));
  }
  return RelayBuild{*base + std::string(arm ? kArm64Path : kAmd64Path), digest};
}

Status relaySourceUsable(const RelaySource& src) {
  // When both fail over a bad base, the two errors are the same; when both digests are bad, the
  // user is told about the amd64 one.
  auto amd = relayBuildFor("x86", src);
  if (amd || relayBuildFor("arm", src)) return {};
  return fail(amd.error());
}

std::string indent(std::string_view text, std::string_view prefix) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string out;
  // Each pass takes one line; with no newline left, substr up to npos takes the rest. With two
  // spaces as prefix, "a\n\nb\n" becomes "  a\n  \n  b", and an empty text gives the prefix alone.
  for (;;) {
    size_t nl = text.find('\n');
    out += prefix;
    out += text.substr(0, nl);
    if (nl == std::string_view::npos) return out;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
}

std::string relayConfig(std::string_view clientToken, std::string_view certPem,
                        std::string_view keyPem) {
  return relay::encodeRelayConfig(
      {std::string(certPem), std::string(keyPem), ":443", {std::string(clientToken)}});
}

std::string cloudInit(const RelayBuild& build, std::string_view clientToken,
                      std::string_view certPem, std::string_view keyPem) {
  // The mode is quoted so that YAML keeps it as text instead of reading a number. 0600 leaves the
  // file to its owner, and the service gets its copy through LoadCredential.
  std::string doc =
      "#cloud-config\n"
      "# Lumacord Server: installs and starts the relay\n"
      "write_files:\n"
      "  - path: /etc/lumacord/config.json\n"
      "    permissions: '0600'\n"
      "    content: |\n";
  contentBlock(doc, relayConfig(clientToken, certPem, keyPem));
  doc +=
      "  - path: /etc/systemd/system/lumacord.service\n"
      "    content: |\n";
  contentBlock(doc, kServiceUnit);
  doc +=
      "  - path: /etc/sysctl.d/90-lumacord.conf\n"
      "    content: |\n";
  contentBlock(doc, kSysctl);
  // sha256sum reads a line of digest, two spaces and path. On a mismatch the rm matters more than
  // the exit, which ends only that inner shell: with the file gone, the later commands have no
  // unverified binary to start. daemon-reload precedes enable so that systemd knows the new unit
  // file.
  doc +=
      "runcmd:\n"
      "  - [ sysctl, --system ]\n"
      "  - [ curl, -fsSL, --retry, '8', --retry-delay, '3', -o, /usr/local/bin/lumacord-server, '" +
      build.url +
      "' ]\n"
      "  - [ sh, -c, 'echo \"" +
      build.sha256 +
      "  /usr/local/bin/lumacord-server\" | sha256sum -c - || { rm -f "
      "/usr/local/bin/lumacord-server; exit 1; }' ]\n"
      "  - [ chmod, '755', /usr/local/bin/lumacord-server ]\n"
      "  - [ systemctl, daemon-reload ]\n"
      "  - [ systemctl, enable, --now, lumacord ]\n";
  return doc;
}

}  // namespace lumacord::core::provision
