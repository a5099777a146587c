// The token store on Linux against a real Secret Service (gnome-keyring) in a private
// session: the token goes in on standard input only, and a locked or missing keyring is an
// error, never a reason to keep the token anywhere else.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/desktop_session.h"
#include "platform/linux/linux_token_store.h"

namespace lumacord::platform {
namespace {

using testing::DesktopSession;

const std::string kToken = "hz-Secret-Token-4711";

// Whether any file below dir holds text (the token must only ever be in the encrypted keyring).
bool anyFileHolds(const std::string& dir, const std::string& text) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find(text) != std::string::npos) return true;
  }
  return false;
}

class SecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!session_.error().empty()) GTEST_SKIP() << session_.error();
    if (::access(kSecretToolPath, X_OK) != 0) GTEST_SKIP() << "no secret-tool";
  }
  DesktopSession session_;
};

TEST_F(SecretService, StoreReplaceReadDelete) {
  ASSERT_TRUE(session_.startKeyring("keyring-password")) << session_.error();
  LinuxTokenStore kc(session_.runner());
  EXPECT_EQ(kc.secretGet(), "");
  ASSERT_TRUE(kc.secretSet("first-" + kToken));
  auto st = kc.secretSet(kToken);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(kc.secretGet(), kToken);
  // One item: the second store replaced the first.
  auto found = session_.run(kSecretToolPath, {"search", "--all", "account", "lumacord"});
  ASSERT_TRUE(found);
  size_t items = 0;
  for (size_t at = 0; (at = found->combined.find("secret = ", at)) != std::string::npos; ++at) {
    ++items;
  }
  EXPECT_EQ(items, 1u) << found->combined;
  EXPECT_FALSE(anyFileHolds(session_.home(), kToken));  // the keyring file is encrypted

  EXPECT_TRUE(kc.secretDel());
  EXPECT_EQ(kc.secretGet(), "");
  EXPECT_TRUE(kc.secretDel());  // nothing left to delete: no error
}

TEST_F(SecretService, LockedOrMissingKeyringIsAClearError) {
  struct Case {
    const char* name;
    bool createAndLock;  // false: no keyring at all (the service starts on demand, empty)
    std::string toolSays;
  };
  const Case cases[] = {
      {"locked", true, "locked collection"},
      {"missing", false, "/org/freedesktop/secrets/collection/login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopSession session;
    ASSERT_EQ(session.error(), "");
    if (c.createAndLock) {
      ASSERT_TRUE(session.startKeyring("keyring-password")) << session.error();
      auto locked = session.run("/usr/bin/dbus-send",
                                {"--session", "--print-reply", "--dest=org.freedesktop.secrets",
                                 "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                                 "array:objpath:/org/freedesktop/secrets/collection/login"});
      ASSERT_TRUE(locked && locked->exitStatus == 0) << (locked ? locked->combined : "");
    }
    LinuxTokenStore kc(session.runner());
    auto st = kc.secretSet(kToken);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().text.starts_with(
        "Das Token wurde nicht gespeichert: Der Schlüsselbund (Secret Service) ist gesperrt "
        "oder fehlt."))
        << st.error().text;
    EXPECT_NE(st.error().text.find(c.toolSays), std::string::npos) << st.error().text;
    EXPECT_EQ(kc.secretGet(), "");
    EXPECT_FALSE(anyFileHolds(session.home(), kToken));
  }
}

}  // namespace
}  // namespace lumacord::platform
