// Sharing a program's network namespace: a test thread can step into it (its sockets then
// live there), and a second program can be started inside it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/process.h"

namespace lumacord::testing {

// Moves the calling thread into the network namespace of process `pid` until destroyed.
// Sockets made meanwhile stay in that namespace; threads started meanwhile inherit it.
class InNetnsOf {
 public:
  explicit InNetnsOf(pid_t pid);
  ~InNetnsOf();
  InNetnsOf(const InNetnsOf&) = delete;
  InNetnsOf& operator=(const InNetnsOf&) = delete;
  bool ok() const { return ok_; }

 private:
  int orig_ = -1;
  bool ok_ = false;
};

// A wrapper that runs a program inside the network namespace of process `pid` (which was
// itself started in a fresh namespace), keeping the program's pid.
ArgvWrapper joinNetnsWrap(pid_t pid);

// A process that only holds a fresh network namespace (loopback up), where a test puts its
// fakes and programs; returned once it is in that namespace. nullptr (and a test failure)
// when it cannot be started.
std::unique_ptr<Process> namespaceHolder();

}  // namespace lumacord::testing
