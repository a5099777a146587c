#include "mux/frame.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace lumacord::mux {
namespace {

// Recycles the storage of large payloads (full read chunks). A bulk transfer allocates one
// 16 KiB payload per frame on one thread and frees it on another; the system allocator then
// keeps handing the top of its heap back to the kernel and faulting it in again, a page fault
// or more per frame. A bounded list of free blocks keeps that memory in use instead.
// Process-wide, like the allocator it stands in front of, and never destroyed, so that tasks
// still running at exit can release their payloads.
class BlockPool {
 public:
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer sees a use after free only in memory that goes back to the allocator.
  static constexpr bool kPooling = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  static constexpr bool kPooling = false;
#else
  static constexpr bool kPooling = true;
#endif
#else
  static constexpr bool kPooling = true;
#endif
  static constexpr std::size_t kBlockBytes = 16384 + 128;  // a chunk and its reference count
  static constexpr std::size_t kMinPooledBytes = 8192;     // smaller blocks would waste half
  static constexpr std::size_t kMaxFreeBlocks = 512;       // 8 MiB kept at most

  static BlockPool& instance() {
    static BlockPool* pool = new BlockPool;
    return *pool;
  }
  static bool pooled(std::size_t bytes) {
    return kPooling && bytes > kMinPooledBytes && bytes <= kBlockBytes;
  }

  void* take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        void* b = free_.back();
        free_.pop_back();
        return b;
      }
    }
    return ::operator new(kBlockBytes);
  }
  void give(void* b) {
    {
      std::lock_guard lock(mu_);
      if (free_.size() < kMaxFreeBlocks) {
        free_.push_back(b);
        return;
      }
    }
    ::operator delete(b);
  }

 private:
  std::mutex mu_;
  std::vector<void*> free_;  // guarded by mu_
};

// Allocator for payload storage: blocks of the pooled size class come from the pool.
template <class T>
struct PayloadAllocator {
  using value_type = T;
  PayloadAllocator() = default;
  template <class U>
  PayloadAllocator(const PayloadAllocator<U>&) {}

  T* allocate(std::size_t n) {
    std::size_t bytes = n * sizeof(T);
    void* p = BlockPool::pooled(bytes) ? BlockPool::instance().take() : ::operator new(bytes);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) {
    if (BlockPool::pooled(n * sizeof(T))) {
      BlockPool::instance().give(p);
    } else {
      ::operator delete(p);
    }
  }
  template <class U>
  bool operator==(const PayloadAllocator<U>&) const {
    return true;
  }
};

void putU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void putU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
void putU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
std::uint64_t getBig(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

std::size_t payloadStorageBytes(std::size_t n) {
  // The pool sees the payload with its count (a few bytes more); the margin covers them.
  constexpr std::size_t kCountMarginBytes = 64;
  if (n == 0) return 0;
  return BlockPool::pooled(n + kCountMarginBytes) || BlockPool::pooled(n) ? BlockPool::kBlockBytes
                                                                          : n;
}

Payload Payload::copyOf(std::span<const std::uint8_t> bytes) {
  auto [p, fill] = allocate(bytes.size());
  if (!bytes.empty()) std::memcpy(fill.data(), bytes.data(), bytes.size());
  return p;
}

std::pair<Payload, std::span<std::uint8_t>> Payload::allocate(std::size_t n) {
  if (n == 0) return {Payload(), {}};
  // One allocation for the bytes and the count; no zero-fill, the creator writes them all.
  std::shared_ptr<std::uint8_t[]> data =
      std::allocate_shared_for_overwrite<std::uint8_t[]>(PayloadAllocator<std::uint8_t>(), n);
  std::span<std::uint8_t> fill(data.get(), n);
  return {Payload(std::move(data), n), fill};
}

Error errBadFrame() { return Error(ErrorKind::kBadFrame, "ungültiges Paket"); }

void encodeHeader(const Frame& f, std::span<std::uint8_t, kFrameHeaderBytes> out) {
  out[0] = f.T;
  out[1] = f.K;
  putU16(&out[2], static_cast<std::uint16_t>(f.P.size()));
  putU32(&out[4], f.Stream);
  putU64(&out[8], f.A);
}

Status writeFrame(net::BufferedWriter& w, const Frame& f) {
  if (f.P.size() > kMaxPayloadBytes) return fail("frame payload larger than 65535 bytes");
  std::uint8_t header[kFrameHeaderBytes];
  encodeHeader(f, header);
  if (auto st = w.write(header); !st) return st;
  if (f.P.empty()) return {};
  return w.write(f.P.bytes());
}

Result<Frame> readFrame(net::BufferedReader& r) {
  std::uint8_t h[kFrameHeaderBytes];
  if (auto st = r.readFull(h); !st) return fail(st.error());
  Frame f;
  f.T = h[0];
  f.K = h[1];
  if (f.T == 0 || f.T > framePong) return fail(errBadFrame());
  auto len = static_cast<std::size_t>(getBig(&h[2], 2));
  f.Stream = static_cast<std::uint32_t>(getBig(&h[4], 4));
  f.A = getBig(&h[8], 8);
  if (len > 0) {
    auto [payload, fill] = Payload::allocate(len);
    if (auto st = r.readFull(fill); !st) {
      // The header promised more: an end of stream here is never a clean end.
      if (st.error().is(ErrorKind::kEof)) return fail(ErrorKind::kEof, "unexpected EOF");
      return fail(st.error());
    }
    f.P = std::move(payload);
  }
  return f;
}

}  // namespace lumacord::mux
