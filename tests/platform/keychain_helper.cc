// Runs one keychain operation with the real tool runner, for tests on the simulated Mac:
//   keychain_helper set   (token on standard input)
//   keychain_helper get   (prints the token in brackets)
//   keychain_helper del
#include <iostream>
#include <iterator>
#include <string>

#include "platform/keychain.h"
#include "util/task.h"

int main(int argc, char** argv) {
  lumacord::ignoreSigpipe();
  if (argc != 2) return 2;
  auto runner = lumacord::platform::systemToolRunner();
  lumacord::platform::Keychain keychain(*runner, lumacord::platform::detectKeychainTool());
  std::string op = argv[1];
  lumacord::Status s;
  if (op == "set") {
    std::string token((std::istreambuf_iterator<char>(std::cin)), {});
    s = keychain.secretSet(token);
  } else if (op == "get") {
    std::cout << "[" << keychain.secretGet() << "]";
  } else if (op == "del") {
    s = keychain.secretDel();
  } else {
    return 2;
  }
  if (!s) {
    std::cerr << s.error().text << "\n";
    return 1;
  }
  return 0;
}
