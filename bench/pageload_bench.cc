// What a person feels: headless Chromium loads a heavy page (71 objects: HTML, 6 style sheets,
// 14 scripts, 50 images; 6.9 MiB, 6.2 MiB on the wire as the server compresses text; on twelve
// hosts) on the laptop of tests/e2e/linux_laptop.sh, whose tbf queues are made deep FIFOs (a
// latency of LUMACORD_BENCH_QUEUE_MS, default 300 ms, both directions, as in cable and LTE
// modems). Each load starts a fresh browser with an empty profile and measures the load
// event through the Navigation Timing API, checking that every object arrived whole:
//   bonded  through the core's PAC, boost on, bonded mode over eth1, eth2 and usb0;
//   eth1    without a proxy, over the best link alone (the laptop's first default route);
// each idle and while a bulk download runs on the same path (through the proxy, or straight
// over eth1). Reports median, worst and best load time per case, the bulk download's rate
// meanwhile, and what each link received per load (which shows the path taken).
//
// Environment: LUMACORD_BENCH_CSV (CSV output path), LUMACORD_BENCH_ROUNDS (loads per case,
// default 10), LUMACORD_BENCH_CASES (some of bonded-idle, eth1-idle, bonded-bulk, eth1-bulk),
// LUMACORD_BENCH_QUEUE_MS (the links' queue, default 300), LUMACORD_CHROMIUM (the browser,
// default /usr/lib/chromium/chromium).
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "bench/bench_util.h"
#include "e2e/linux_laptop.h"
#include "e2e/process.h"
#include "e2e/temp_dir.h"
#include "net/tcp.h"

namespace lumacord::bench {
namespace {

using namespace std::chrono_literals;
using testing::kLaptopLinks;
using testing::LinuxLaptop;

// The page's hosts: addresses on the internet namespace's loopback next to the origin's
// (203.0.113.10), inside the range the laptop's relay may reach. The warm-up page lives on one
// more, which the measured page never uses.
constexpr int kPageHosts = 12;
constexpr int kFirstHost = 11;
std::string hostIp(int i) { return "203.0.113." + std::to_string(kFirstHost + i); }
const std::string kWarmIp = hostIp(kPageHosts);

std::string chromium() {
  const char* c = std::getenv("LUMACORD_CHROMIUM");
  return c && *c ? c : "/usr/lib/chromium/chromium";
}
std::string driverScript() {
  return std::string(LUMACORD_SOURCE_DIR) + "/bench/pageload_browser.mjs";
}

// Deterministic filler, so that every run serves the same bytes.
class Filler {
 public:
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  int between(int lo, int hi) { return lo + static_cast<int>(next() % (hi - lo + 1)); }
  std::string word(int n) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string s(n, 'a');
    for (auto& c : s) c = kAlphabet[next() % 52];
    return s;
  }

 private:
  std::uint64_t state_ = 29;
};

struct Object {
  std::string path;
  std::string type;
  std::string body;
};

// A 24-bit BMP of about `bytes`: uncompressed, so its size is what it weighs on the wire, and
// a real image that the browser decodes.
std::string bmp(int bytes, Filler& f) {
  constexpr int kWidth = 256, kRow = kWidth * 3;
  const int height = std::max(1, (bytes - 54) / kRow);
  const std::uint32_t pixels = static_cast<std::uint32_t>(height) * kRow;
  std::string b(54 + pixels, '\0');
  auto put = [&](int at, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  b[0] = 'B';
  b[1] = 'M';
  put(2, 54 + pixels, 4);  // file size
  put(10, 54, 4);          // pixel data offset
  put(14, 40, 4);          // header size
  put(18, kWidth, 4);
  put(22, static_cast<std::uint32_t>(height), 4);
  put(26, 1, 2);   // planes
  put(28, 24, 2);  // bits per pixel
  put(34, pixels, 4);
  for (std::uint32_t i = 0; i < pixels; i += 4) put(54 + static_cast<int>(i), f.next(), 4);
  return b;
}

std::string css(int bytes, Filler& f) {
  std::string s;
  for (int i = 0; static_cast<int>(s.size()) < bytes; ++i) {
    s += "." + f.word(8) + std::to_string(i) + "{margin:" + std::to_string(f.between(0, 9)) +
         "px;color:#" + std::to_string(f.between(100000, 999999)) + "}\n";
  }
  return s;
}

std::string js(int bytes, Filler& f) {
  std::string s = "window.lcScripts=(window.lcScripts||0)+1;\n";
  for (int i = 0; static_cast<int>(s.size()) < bytes; ++i) {
    s += "var v" + std::to_string(i) + "='" + f.word(72) + "';\n";
  }
  return s;
}

// The page and its objects, keyed by path; index.html lives on the first host, each object on
// host (its number mod kPageHosts).
struct Page {
  std::map<std::string, Object> objects;
  int count = 0;            // the document and its objects
  std::uint64_t bytes = 0;  // their bodies
};

Page makePage(int port) {
  Filler f;
  Page p;
  std::string head, body, deferred;
  int n = 0;
  auto add = [&](std::string name, std::string type, std::string content) {
    std::string url = "http://" + hostIp(n % kPageHosts) + ":" + std::to_string(port) + "/" + name;
    ++n;
    p.bytes += content.size();
    p.objects["/" + name] = {"/" + name, std::move(type), std::move(content)};
    return url;
  };
  ++n;  // the document itself is on the first host
  for (int i = 0; i < 6; ++i) {
    head += "<link rel=stylesheet href=\"" +
            add("s" + std::to_string(i) + ".css", "text/css", css(f.between(10, 60) << 10, f)) +
            "\">\n";
  }
  for (int i = 0; i < 14; ++i) {
    const bool blocking = i < 4;
    std::string url = add("j" + std::to_string(i) + ".js", "text/javascript",
                          js(f.between(20, blocking ? 150 : 300) << 10, f));
    (blocking ? head : deferred) +=
        "<script " + std::string(blocking ? "" : "defer ") + "src=\"" + url + "\"></script>\n";
  }
  // Images as pages have them: many small, some medium, a few large.
  for (int i = 0; i < 50; ++i) {
    int kib = i < 30 ? f.between(2, 30) : i < 45 ? f.between(50, 200) : f.between(300, 700);
    body += "<img width=128 src=\"" +
            add("i" + std::to_string(i) + ".bmp", "image/bmp", bmp(kib << 10, f)) + "\">\n";
  }
  std::string html = "<!doctype html><html><head><meta charset=utf-8><title>Heavy page</title>\n" +
                     head + deferred + "</head><body><h1>Heavy page</h1>\n" + body +
                     "</body></html>\n";
  p.bytes += html.size();
  p.objects["/index.html"] = {"/index.html", "text/html", std::move(html)};
  p.objects["/warm.html"] = {"/warm.html", "text/html", "<!doctype html><title>warm</title>"};
  p.count = n;
  return p;
}

// One HTTP server for every address of the internet namespace (the page's hosts are there),
// with keep-alive and a task per connection, as a web server has.
class PageServer {
 public:
  explicit PageServer(const LinuxLaptop& laptop) {
    testing::InNamedNetns in(laptop.inetNs());
    server_.new_task_queue = [] { return new httplib::ThreadPool(256); };
    server_.set_keep_alive_max_count(1000);
    port_ = in.ok() ? server_.bind_to_any_port("0.0.0.0") : -1;
    page_ = makePage(port_);
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      auto it = page_.objects.find(req.path);
      if (it == page_.objects.end()) {
        res.status = 404;
        return;
      }
      // Sizes and status of cross-host objects show in the browser's resource timing.
      res.set_header("Timing-Allow-Origin", "*");
      res.set_header("Cache-Control", "no-store");
      res.set_content(it->second.body, it->second.type.c_str());
    });
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PageServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return port_ > 0; }
  const Page& page() const { return page_; }
  std::string url(const std::string& ip, const std::string& path) const {
    return "http://" + ip + ":" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  Page page_;  // constant once the server listens
  std::thread thread_;
};

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// The rig's tbf queues, both directions of every link, deepened to `latency`.
bool deepenQueues(const LinuxLaptop& laptop, std::chrono::milliseconds latency) {
  int n = 0;
  for (const auto& l : kLaptopLinks) {
    ++n;
    const std::string tbf = " root tbf rate " + std::to_string(l.mbit) +
                            "mbit burst 256kb latency " + std::to_string(latency.count()) + "ms";
    if (sh("tc -n " + laptop.laptopNs() + " qdisc change dev " + l.name + tbf) != 0 ||
        sh("tc -n " + laptop.ispNs(n) + " qdisc change dev lan" + tbf) != 0) {
      return false;
    }
  }
  return true;
}

bool addHosts(const LinuxLaptop& laptop) {
  for (int i = 0; i <= kPageHosts; ++i) {
    if (sh("ip -n " + laptop.inetNs() + " addr add " + hostIp(i) + "/32 dev lo") != 0) return false;
  }
  return true;
}

// A download that runs until stopped: from the rig's origin through the proxy, or straight
// from the laptop (over its first default route, eth1).
class Bulk {
 public:
  Bulk(LinuxLaptop& laptop, bool viaProxy) {
    testing::InNamedNetns in(laptop.laptopNs());
    auto c = viaProxy ? testing::connectVia(laptop.proxy(), laptop.origin().address())
                      : net::dialTcp(laptop.origin().address(), {.timeout = 10s});
    if (!c) {
      error_ = c.error().text;
      return;
    }
    conn_ = std::move(*c);
    thread_ = std::thread([this] {
      testing::download(*conn_, std::uint64_t{1} << 40, 7, {.limit = 3600s, .progress = &bytes_});
    });
  }
  ~Bulk() {
    if (conn_) conn_->close();
    if (thread_.joinable()) thread_.join();
  }
  const std::string& error() const { return error_; }
  std::uint64_t bytes() const { return bytes_.load(); }

 private:
  std::unique_ptr<net::TcpConn> conn_;
  std::atomic<std::uint64_t> bytes_{0};
  std::thread thread_;
  std::string error_;
};

struct Load {
  double loadMs = 0;
  double busyS = 0;  // the renderer's main thread busy: the machine's share of the time
  int ok = 0;
  std::uint64_t bytes = 0;      // bodies as the page got them
  std::uint64_t wireBytes = 0;  // as they came: the server compresses text, as servers do
  int failed = 0;
  std::string notOk;  // some of the objects that did not arrive whole, when any
  std::string error;
};

// One load in a fresh browser in the laptop (bench/pageload_browser.mjs).
Load loadOnce(const LinuxLaptop& laptop, const PageServer& server, const std::string& pac) {
  testing::TempDir home;
  auto env = testing::cleanEnvironment();
  env["HOME"] = home.path();
  env["TMPDIR"] = home.path();
  env["LUMACORD_CHROMIUM"] = chromium();
  std::vector<std::string> argv = {"/usr/bin/node", driverScript(),
                                   "--url",         server.url(hostIp(0), "/index.html"),
                                   "--warm",        server.url(kWarmIp, "/warm.html")};
  if (!pac.empty()) argv.insert(argv.end(), {"--pac", pac});
  std::string why;
  auto p = testing::Process::start(
      {.argv = argv,
       .env = env,
       .wrap =
           [ns = laptop.laptopNs()](const std::vector<std::string>& a) {
             std::vector<std::string> out = {"/usr/sbin/ip", "netns", "exec", ns};
             out.insert(out.end(), a.begin(), a.end());
             return out;
           }},
      &why);
  Load r;
  if (!p) {
    r.error = why;
    return r;
  }
  if (!p->waitExit(180s)) {
    r.error = "the browser did not finish in 180 s";
    return r;
  }
  auto lines = p->lines();
  if (lines.empty()) {
    r.error = "no result: " + p->errorOutput().substr(0, 300);
    return r;
  }
  auto j = nlohmann::json::parse(lines.back(), nullptr, false);
  if (j.is_discarded()) {
    r.error = "unreadable result: " + lines.back();
    return r;
  }
  r.loadMs = j.value("loadMs", 0.0);
  r.busyS = j.value("busyS", 0.0);
  r.ok = j.value("ok", 0);
  r.bytes = j.value("bytes", std::uint64_t{0});
  r.wireBytes = j.value("wireBytes", std::uint64_t{0});
  r.failed = j.value("failed", 0);
  r.error = j.value("error", "");
  if (j.contains("notOk") && !j["notOk"].empty()) r.notOk = j["notOk"].dump();
  return r;
}

// Bytes each of the laptop's links has received so far, read in the namespace of a process
// of the laptop (the core).
std::map<std::string, std::uint64_t> linkRx(pid_t inLaptop) {
  std::map<std::string, std::uint64_t> out;
  std::ifstream f("/proc/" + std::to_string(inLaptop) + "/net/dev");
  std::string line;
  while (std::getline(f, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t rx = 0;
    fields >> rx;
    out[name] = rx;
  }
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

int run() {
  const std::string csv = csvPath("bench/results/pageload.csv");
  if (auto why = LinuxLaptop::unavailable(); !why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  if (::access(chromium().c_str(), X_OK) != 0 || ::access("/usr/bin/node", X_OK) != 0 ||
      ::access((std::string(LUMACORD_SOURCE_DIR) + "/web/node_modules/puppeteer-core").c_str(),
               F_OK) != 0) {
    std::printf("skipped: needs %s, /usr/bin/node and web/node_modules (scripts/setup)\n",
                chromium().c_str());
    return 0;
  }
  const int rounds = static_cast<int>(envNumber("LUMACORD_BENCH_ROUNDS", 10));
  const auto queue = std::chrono::milliseconds(envNumber("LUMACORD_BENCH_QUEUE_MS", 300));
  std::printf("load average before: %s\n", loadAverage().c_str());

  auto laptop = LinuxLaptop::start();
  if (!laptop) {
    std::fprintf(stderr, "the laptop did not come up\n");
    return 1;
  }
  if (!laptop->boostOn()) {
    std::printf("no bonded cases: %s\n", laptop->boostRefusal().c_str());
  }
  // The core's automatic speed test fills every link for a while after the start: the loads
  // begin once it is done.
  for (;;) {
    auto speed = laptop->core().waitEvent("speed", 120s);
    if (!speed) {
      std::fprintf(stderr, "the automatic speed test did not finish\n");
      return 1;
    }
    if ((*speed)["phase"] == "done") break;
  }
  if (!deepenQueues(*laptop, queue) || !addHosts(*laptop)) {
    std::fprintf(stderr, "cannot deepen the queues or add the page's hosts\n");
    return 1;
  }
  PageServer server(*laptop);
  if (!server.ok()) {
    std::fprintf(stderr, "the page's server cannot listen\n");
    return 1;
  }
  const Page& page = server.page();
  std::printf("page: %d objects, %.1f MiB on %d hosts; queues %lld ms; %d loads per case\n",
              page.count, static_cast<double>(page.bytes) / (1 << 20), kPageHosts,
              static_cast<long long>(queue.count()), rounds);
  const std::string pac = "http://" + laptop->proxy() + "/proxy.pac";

  // Rounds interleave the cases, so that a change in the machine's load (it is shared) falls
  // on all of them alike. A bulk download starts before its load and stops after it.
  struct Case {
    std::string name;
    bool bonded;
    bool bulk;
    std::vector<double> times;  // seconds, loads that gave a result
    std::vector<double> busy;   // the renderer's busy seconds of those loads
    int complete = 0;           // loads with every object whole
    std::uint64_t bulkBytes = 0;
    std::chrono::nanoseconds bulkTime{0};
    std::map<std::string, std::uint64_t> rx;  // received per link over its loads
  };
  std::vector<Case> cases;
  for (Case c : {Case{"bonded-idle", true, false}, Case{"eth1-idle", false, false},
                 Case{"bonded-bulk", true, true}, Case{"eth1-bulk", false, true}}) {
    if (caseWanted(c.name) && (!c.bonded || laptop->boostOn())) cases.push_back(c);
  }
  for (int i = 0; i < rounds; ++i) {
    for (Case& c : cases) {
      std::unique_ptr<Bulk> bulk;
      if (c.bulk) {
        bulk = std::make_unique<Bulk>(*laptop, c.bonded);
        if (!bulk->error().empty()) {
          std::fprintf(stderr, "%s: bulk download: %s\n", c.name.c_str(), bulk->error().c_str());
          return 1;
        }
        std::this_thread::sleep_for(5s);  // until the queues have filled
      }
      const std::uint64_t bulkBefore = bulk ? bulk->bytes() : 0;
      const auto start = std::chrono::steady_clock::now();
      const auto rxBefore = linkRx(laptop->core().pid());
      Load l = loadOnce(*laptop, server, c.bonded ? pac : "");
      for (auto& [name, n] : linkRx(laptop->core().pid())) c.rx[name] += n - rxBefore.at(name);
      if (bulk) {
        c.bulkBytes += bulk->bytes() - bulkBefore;
        c.bulkTime += std::chrono::steady_clock::now() - start;
        bulk.reset();
      }
      const bool all =
          l.error.empty() && l.ok == page.count && l.bytes == page.bytes && l.failed == 0;
      std::printf("  %s %d: %.2f s (renderer busy %.2f s), %d/%d objects, %llu/%llu bytes",
                  c.name.c_str(), i + 1, l.loadMs / 1000, l.busyS, l.ok, page.count,
                  static_cast<unsigned long long>(l.bytes),
                  static_cast<unsigned long long>(page.bytes));
      std::printf(" (%.2f MiB on the wire)%s%s\n", static_cast<double>(l.wireBytes) / (1 << 20),
                  l.error.empty() ? "" : ", ", l.error.c_str());
      if (!all && !l.notOk.empty()) std::printf("    not arrived: %s\n", l.notOk.c_str());
      std::fflush(stdout);
      if (!l.error.empty()) continue;
      c.times.push_back(l.loadMs / 1000);
      c.busy.push_back(l.busyS);
      c.complete += all ? 1 : 0;
    }
  }
  Table t{{"case", "path", "bulk", "loads", "median s", "worst s", "best s", "complete",
           "renderer busy s", "bulk Mbit/s", "MiB in eth1/eth2/usb0"},
          {}};
  // Received per load and link: the page (and the bulk download meanwhile) as the links
  // carried it, tunnels' pings included.
  auto perLoad = [&](const Case& c) {
    std::string s;
    for (const auto& l : kLaptopLinks) {
      auto it = c.rx.find(l.name);
      double n = it == c.rx.end() ? 0 : static_cast<double>(it->second);
      s += (s.empty() ? "" : "/") + num(n / (1 << 20) / rounds, 1);
    }
    return s;
  };
  for (const Case& c : cases) {
    auto [best, worst] = std::minmax_element(c.times.begin(), c.times.end());
    const bool any = !c.times.empty();
    t.rows.push_back(
        {c.name, c.bonded ? "PAC, bonded" : "eth1 alone", c.bulk ? "yes" : "no",
         std::to_string(c.times.size()), num(median(c.times), 2), num(any ? *worst : 0, 2),
         num(any ? *best : 0, 2), std::to_string(c.complete) + "/" + std::to_string(rounds),
         num(median(c.busy), 2), c.bulk ? num(mbit(c.bulkBytes, c.bulkTime), 1) : "-", perLoad(c)});
  }
  t.print();
  t.writeCsv(csv);
  std::printf("load average after: %s\n", loadAverage().c_str());
  return 0;
}

}  // namespace
}  // namespace lumacord::bench

int main() { return lumacord::bench::run(); }
