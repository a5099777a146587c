// Runs one operation of the macOS token store with the real tool runner, for tests on the
// simulated Mac:
//   token_store_helper set   (token on standard input)
//   token_store_helper get   (prints the token in brackets)
//   token_store_helper del
#include <iostream>
#include <iterator>
#include <string>

#include "platform/macos/mac_token_store.h"
#include "util/task.h"

int main(int argc, char** argv) {
  lumacord::ignoreSigpipe();
  if (argc != 2) return 2;
  auto runner = lumacord::platform::systemToolRunner();
  lumacord::platform::MacTokenStore keychain(*runner);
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
