// Named network namespaces made by a test, joined by veth pairs, and a way for a test thread
// to step into one of them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/named_netns.h"
#include "platform/interfaces.h"
#include "platform/tool_runner.h"

namespace lumacord::core {

using InNamespace = lumacord::testing::InNamedNetns;

// Two namespaces, "client" and "server" (names unique to this process), removed afterwards.
// Each test adds what it needs with ip() steps.
class NetnsPair : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string id = std::to_string(::getpid());
    client_ = "lc-" + prefix() + "-c-" + id;
    server_ = "lc-" + prefix() + "-s-" + id;
    if (!ip({{"netns", "add", client_}, {"netns", "add", server_}})) {
      GTEST_SKIP() << "network namespaces cannot be made here: " << lastError_;
    }
  }
  void TearDown() override {
    for (const auto& ns : {client_, server_}) (void)tools_->run({ipPath(), {"netns", "del", ns}});
  }

  // A short tag that keeps the namespaces of different test binaries apart.
  virtual std::string prefix() const = 0;

  // Runs each `ip` command in order; false (with lastError_) at the first that fails.
  bool ip(const std::vector<std::vector<std::string>>& steps) {
    for (const auto& args : steps) {
      auto r = tools_->run({ipPath(), args});
      if (!r || r->exitStatus != 0) {
        lastError_ = "ip";
        for (const auto& a : args) lastError_ += " " + a;
        lastError_ += ": " + (r ? r->combined : r.error().text);
        return false;
      }
    }
    return true;
  }

  static std::string ipPath() {
    return ::access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  }

  // The index of an interface of the calling thread's namespace, 0 when there is none.
  static unsigned indexOf(const std::string& name) {
    auto list = platform::systemInterfaces()->list();
    for (const auto& i : list ? *list : std::vector<platform::Interface>{}) {
      if (i.name == name) return i.index;
    }
    return 0;
  }

  std::unique_ptr<platform::ToolRunner> tools_ = platform::systemToolRunner();
  std::string client_, server_;
  std::string lastError_;
};

}  // namespace lumacord::core
