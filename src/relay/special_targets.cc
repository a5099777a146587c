#include "relay/special_targets.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "mux/client_admin.h"
#include "util/json_out.h"

namespace lumacord::relay {
namespace {

// State shared by both special connections: closed, half-closed, and a way to wake a read.
class SpecialConn : public net::Conn {
 public:
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void setReadDeadline(net::Deadline d) override { deadlines_.setRead(d); }
  void setWriteDeadline(net::Deadline d) override { deadlines_.setWrite(d); }
  std::string localAddr() const override { return "relay"; }
  std::string remoteAddr() const override { return remote_; }

 protected:
  explicit SpecialConn(std::string remote) : remote_(std::move(remote)) {}
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;     // guarded by mu_
  bool writeDone_ = false;  // guarded by mu_
  net::DeadlinePair deadlines_;
  const std::string remote_;
};

class DownloadSource final : public SpecialConn {
 public:
  DownloadSource() : SpecialConn("lumacord:down") {}
  Result<size_t> read(std::span<std::uint8_t> buf) override {
    if (closed()) return fail(net::closedError());
    // The bytes carry no meaning; a repeating pattern costs one copy per read.
    for (size_t i = 0; i < buf.size(); i += kPattern.size()) {
      std::memcpy(buf.data() + i, kPattern.data(), std::min(kPattern.size(), buf.size() - i));
    }
    return buf.size();
  }
  Status write(std::span<const std::uint8_t>) override {
    if (closed()) return fail(net::closedError());
    return {};
  }
  bool canCloseWrite() const override { return true; }
  Status closeWrite() override { return {}; }

 private:
  static constexpr std::string_view kPattern =
      "Lumacord speed test data, sent without pause until the stream ends.\n";
};

class UploadSink final : public SpecialConn {
 public:
  UploadSink() : SpecialConn("lumacord:up") {}
  Result<size_t> read(std::span<std::uint8_t>) override {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return fail(net::closedError());
      if (writeDone_) return 0;
      net::Deadline d = deadlines_.read();
      if (d == net::kNoDeadline) {
        cv_.wait(lock);
      } else if (cv_.wait_until(lock, d) == std::cv_status::timeout && !closed_ && !writeDone_) {
        return fail(net::timeoutError("read"));
      }
    }
  }
  Status write(std::span<const std::uint8_t>) override {
    if (closed()) return fail(net::closedError());
    return {};
  }
  bool canCloseWrite() const override { return true; }
  // The client has sent everything: the reading side reports end of stream, so the relay
  // answers with its own end and the stream finishes cleanly.
  Status closeWrite() override {
    std::lock_guard lock(mu_);
    writeDone_ = true;
    cv_.notify_all();
    return {};
  }
};

// The answer line of a failure.
std::string failed(std::string_view code) {
  return json::compact(nlohmann::json{{"ok", false}, {"error", code}}).value_or("") + "\n";
}

// One management request and its answer; see adminConn.
class AdminConn final : public SpecialConn {
 public:
  AdminConn(std::string target, AdminAccess access)
      : SpecialConn(target), target_(std::move(target)), access_(std::move(access)) {}

  Result<size_t> read(std::span<std::uint8_t> buf) override {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return fail(net::closedError());
      if (answered_) break;
      net::Deadline d = deadlines_.read();
      if (d == net::kNoDeadline) {
        cv_.wait(lock);
      } else if (cv_.wait_until(lock, d) == std::cv_status::timeout && !closed_ && !answered_) {
        return fail(net::timeoutError("read"));
      }
    }
    size_t n = std::min(buf.size(), answer_.size() - sent_);
    std::memcpy(buf.data(), answer_.data() + sent_, n);
    sent_ += n;
    return n;  // 0 once the whole answer is out: the stream ends
  }

  Status write(std::span<const std::uint8_t> data) override {
    std::string request;
    bool tooLong = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return fail(net::closedError());
      if (taken_) return {};  // what follows the request line means nothing
      size_t room = mux::kMaxAdminRequestBytes + 1 - request_.size();
      request_.append(reinterpret_cast<const char*>(data.data()), std::min(room, data.size()));
      auto nl = request_.find('\n');
      if (nl == std::string::npos && request_.size() <= mux::kMaxAdminRequestBytes) return {};
      taken_ = true;
      if (nl == std::string::npos) {
        tooLong = true;
      } else {
        request = request_.substr(0, nl);
      }
    }
    if (tooLong) {
      // Refused unread, and an invited key learns no more than with a short request.
      answer(failed(access_.owner ? mux::kAdminBadRequest : mux::kAdminNotOwner));
    } else {
      answer(adminAnswer(target_, request, access_));
    }
    return {};
  }

  bool canCloseWrite() const override { return true; }

  // The client has sent everything: its request is complete.
  Status closeWrite() override {
    std::string request;
    {
      std::lock_guard lock(mu_);
      if (taken_) return {};
      taken_ = true;
      request = request_;
    }
    answer(adminAnswer(target_, request, access_));
    return {};
  }

 private:
  // Hands the answer to readers. The callers make it without the lock: a request may wait
  // for the state file's lock.
  void answer(std::string line) {
    std::lock_guard lock(mu_);
    answer_ = std::move(line);
    answered_ = true;
    cv_.notify_all();
  }

  const std::string target_;
  const AdminAccess access_;
  // Guarded by mu_:
  std::string request_;  // bytes written so far (at most one beyond the request limit)
  bool taken_ = false;   // the request is complete and being answered
  std::string answer_;
  bool answered_ = false;
  size_t sent_ = 0;  // bytes of answer_ read
};

}  // namespace

bool isAdminTarget(std::string_view target) {
  return target == mux::kInviteTarget || target == mux::kClientsTarget ||
         target == mux::kRevokeTarget;
}

std::string adminAnswer(std::string_view target, std::string_view request,
                        const AdminAccess& access) {
  if (!isAdminTarget(target)) return failed(mux::kAdminBadRequest);
  if (!access.owner) return failed(mux::kAdminNotOwner);
  auto req = nlohmann::json::parse(request, nullptr, false);
  if (req.is_discarded() || !req.is_object()) return failed(mux::kAdminBadRequest);
  if (!access.admin) return failed(mux::kAdminStore);
  std::string name;
  if (target != mux::kClientsTarget) {
    auto it = req.find("name");
    if (it == req.end() || !it->is_string()) return failed(mux::kAdminBadRequest);
    name = it->get<std::string>();
  }
  nlohmann::json out = {{"ok", true}};
  if (target == mux::kInviteTarget) {
    auto key = access.admin->invite(name);
    if (!key) return failed(key.error().text);
    out["name"] = name;
    out["key"] = *key;
  } else if (target == mux::kClientsTarget) {
    auto rows = access.admin->clients();
    if (!rows) return failed(rows.error().text);
    out["clients"] = nlohmann::json::array();
    for (const auto& r : *rows) {
      out["clients"].push_back(
          {{"name", r.name}, {"created", r.created}, {"last", r.last}, {"sessions", r.sessions}});
    }
  } else {
    if (auto st = access.admin->revoke(name); !st) return failed(st.error().text);
  }
  // Names are valid UTF-8 (checked before they are kept), so the answer is always encodable.
  return json::compact(out).value_or("") + "\n";
}

std::unique_ptr<net::Conn> adminConn(std::string target, AdminAccess access) {
  return std::make_unique<AdminConn>(std::move(target), std::move(access));
}

std::unique_ptr<net::Conn> downloadSource() { return std::make_unique<DownloadSource>(); }

std::unique_ptr<net::Conn> uploadSink() { return std::make_unique<UploadSink>(); }

Result<std::unique_ptr<net::Conn>> specialTarget(std::string_view target,
                                                 const AdminAccess& access) {
  if (target == "lumacord:down") return downloadSource();
  if (target == "lumacord:up") return uploadSink();
  if (isAdminTarget(target)) return adminConn(std::string(target), access);
  return fail("unknown special target " + std::string(target));
}

}  // namespace lumacord::relay
