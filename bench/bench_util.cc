/*
 * Gathers what the benchmarks share: formatting and writing results, reading their settings,
 * sampling counters while a transfer runs, and bringing up the path they measure. SeriesRecorder
 * and GapWatch follow one pattern: the constructor starts a thread that paces itself by waiting on
 * an Event, and stop() fires that Event and then joins. A rig from startRig() comes first, since
 * the single-link emulator and the target addresses are derived from it. Setup that a measurement
 * cannot do without ends the process through die(), so callers get back a working object, while a
 * missing CPU burner is only reported.
 */
#include "bench/bench_util.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tools/linkemu/link_params.h"
#include "tools/linkemu/timeline.h"
#include "util/file.h"

namespace lumacord::bench {

void Table::print() const {
  // Widths start at the headings and grow to the longest cell. Cells beyond the last heading are
  // neither measured nor printed here, though writeCsv() writes them.
  std::vector<size_t> width(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) width[i] = columns[i].size();
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size() && i < width.size(); ++i)
      width[i] = std::max(width[i], r[i].size());
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t i = 0; i < cells.size() && i < width.size(); ++i) {
      std::string c = cells[i];
      // Text left, numbers right.
      char* end = nullptr;
      std::strtod(c.c_str(), &end);
      // A number is a cell that strtod consumes to its end: "12.5" goes right, "57/29/14" and "<
      // 5" go left. An empty cell would pass the end test too, hence the check for it.
      bool number = !c.empty() && end == c.c_str() + c.size();
      std::string pad(width[i] - c.size(), ' ');
      out += (i ? "  " : "") + (number ? pad + c : c + pad);
    }
    std::printf("%s\n", out.c_str());
  };
  line(columns);
  for (const auto& r : rows) line(r);
  std::fflush(stdout);
}

bool Table::writeCsv(const std::string& path) const {
  std::ofstream out(path);
  // A cell with a comma, quote or line break is quoted, its quotes doubled.
  auto cell = [](const std::string& c) {
    if (c.find_first_of(",\"\n") == std::string::npos) return c;
    std::string q = "\"";
    for (char ch : c) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return q + "\"";
  };
  auto line = [&](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) out << (i ? "," : "") << cell(cells[i]);
    out << '\n';
  };
  line(columns);
  for (const auto& r : rows) line(r);
  return static_cast<bool>(out);
}

std::string num(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  auto n = std::strtoull(v, &end, 10);
  // The whole value must parse: "64" gives 64, while "64M" stops at the M and gives the fallback.
  return end && *end == 0 ? n : fallback;
}

bool caseWanted(const std::string& name) {
  const char* only = std::getenv("LUMACORD_BENCH_CASES");
  if (!only || !*only) return true;
  // Commas around both the list and the name make only whole entries match: "low" is not found in
  // "three,lowrtt". Spaces are not trimmed, so "a, b" does not select b.
  return ("," + std::string(only) + ",").find("," + name + ",") != std::string::npos;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The index is p times the count, cut to a whole number: of 10 values, p = 0.5 takes index 5,
  // the sixth smallest. p = 1 would give index 10, one past the end, so it is capped at 9.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string csvPath(const std::string& fallback) {
  const char* p = std::getenv("LUMACORD_BENCH_CSV");
  return p && *p ? p : fallback;
}

std::string siblingPath(const std::string& csv, const std::string& suffix) {
  std::string base = csv.ends_with(".csv") ? csv.substr(0, csv.size() - 4) : csv;
  return base + "_" + suffix + ".csv";
}

// The sampler holds a reference to the emulator, which must therefore outlive the sampling.
SeriesRecorder::SeriesRecorder(testing::LinkEmuProcess& emu, bool down,
                               const std::atomic<std::uint64_t>& client,
                               std::chrono::milliseconds period)
    : SeriesRecorder([&emu] { return emu.stats(); }, down, client, period) {}

SeriesRecorder::SeriesRecorder(Sampler sample, bool down, const std::atomic<std::uint64_t>& client,
                               std::chrono::milliseconds period)
    : sample_(std::move(sample)),
      down_(down),
      client_(client),
      period_(period),
      start_(std::chrono::steady_clock::now()) {
  // The first reading fixes both the set of links and their zero points; a link that shows up
  // later gets no column. It is taken before the thread starts, because run() reads links_ and
  // base_.
  for (const auto& [name, b] : sample_()) {
    links_.push_back(name);
    base_[name] = down_ ? b.down : b.up;
  }
  thread_ = std::thread([this] { run(); });
}

SeriesRecorder::~SeriesRecorder() { stop(); }

void SeriesRecorder::stop() {
  stop_.fire();
  // The joinable() check lets the destructor call stop() again after an explicit stop().
  if (thread_.joinable()) thread_.join();
}

void SeriesRecorder::mark(const std::string& what) {
  std::lock_guard lock(mu_);
  // Measured from the same start_ as the time column of the samples, so marks and rows line up.
  marks_.push_back(num(seconds(std::chrono::steady_clock::now() - start_), 3) + " " + what);
}

std::vector<std::vector<double>> SeriesRecorder::rows() const {
  std::lock_guard lock(mu_);
  return rows_;
}

void SeriesRecorder::run() {
  // Each deadline is counted from start_, not from the end of the last sample, so the time a
  // sample takes does not add up over a run. The first row is taken at once, and a stop during the
  // wait adds no final row.
  SteadyTime next = start_;
  do {
    auto stats = sample_();
    double t = seconds(std::chrono::steady_clock::now() - start_);
    std::vector<double> row{t};
    // Taken only after sample_() has returned and released at the end of the loop body, before the
    // wait, so mark() and rows() are not held up for a period.
    std::lock_guard lock(mu_);
    for (const auto& name : links_) {
      auto it = stats.find(name);
      std::uint64_t v = it == stats.end() ? 0 : (down_ ? it->second.down : it->second.up);
      // The min() keeps the unsigned subtraction from wrapping: with a base of 5 MiB, a count of 7
      // MiB gives 2, and a link missing from the sample (0) gives 0 instead of a huge number.
      row.push_back(static_cast<double>(v - std::min(v, base_[name])) / (1 << 20));
    }
    // The client's counter has no base taken off, so it should start at zero together with the
    // recorder.
    row.push_back(static_cast<double>(client_.load()) / (1 << 20));
    rows_.push_back(std::move(row));
    next += period_;
  } while (!stop_.waitUntil(next));
}

bool SeriesRecorder::writeCsv(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::ofstream out(path);
  for (const auto& m : marks_) out << "# " << m << '\n';
  out << "t_s";
  for (const auto& l : links_) out << ",link " << l;
  out << ",client\n";
  for (const auto& r : rows_) {
    for (size_t i = 0; i < r.size(); ++i) out << (i ? "," : "") << num(r[i], i ? 3 : 2);
    out << '\n';
  }
  return static_cast<bool>(out);
}

long residentKiB(pid_t pid) {
  auto text = readFile("/proc/" + std::to_string(pid) + "/status");
  if (!text) return 0;
  std::istringstream in(*text);
  std::string key;
  long kib = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> kib;
      return kib;
    }
    // Skipping the rest of the line makes the next word read the key of the next line.
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

long raiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  // Read back so that the result is the limit in force, even if raising it was refused.
  getrlimit(RLIMIT_NOFILE, &rl);
  return static_cast<long>(rl.rlim_cur);
}

GapWatch::GapWatch(const std::atomic<std::uint64_t>& bytes, std::uint64_t total) : bytes_(bytes) {
  using Clock = std::chrono::steady_clock;
  thread_ = std::thread([this, total] {
    const auto start = Clock::now();
    std::uint64_t seen = 0;
    auto since = start;
    do {
      auto now = Clock::now();
      std::uint64_t b = bytes_.load();
      if (b >= total) break;  // what follows the last byte is no gap
      // Before the first byte the wait is the request's, not a gap.
      if (b != seen || seen == 0) {
        seen = b;
        since = now;
      } else if (now - since > longest_) {
        // Updated while the counter still stands, so a gap still open when the watch stops counts
        // up to the last sample. If the bytes last moved at 1,000 ms and stand until 1,250 ms,
        // longest_ grows to about 250 ms and at_ stays at about 1,000 ms.
        longest_ = now - since;
        at_ = since - start;
      }
    } while (!stop_.waitUntil(Clock::now() + std::chrono::milliseconds(2)));
  });
}

GapWatch::~GapWatch() { stop(); }

void GapWatch::stop() {
  stop_.fire();
  // After the join, longest_ and at_ can be read without a lock.
  if (thread_.joinable()) thread_.join();
}

double capacityMbit(const std::string& linkArg, SteadyTime epoch, SteadyTime from, SteadyTime to) {
  auto p = linkemu::parseLinkParams(linkArg);
  if (!p || p->rateBitsPerSecond == 0 || to <= from) return 0;
  std::vector<double> rates;
  for (auto bits : p->rateSchedule) rates.push_back(static_cast<double>(bits));
  // A fixed rate becomes a schedule of one entry, so both kinds are summed the same way.
  if (rates.empty()) rates.push_back(static_cast<double>(p->rateBitsPerSecond));
  linkemu::RateSchedule rate(std::move(rates), p->rateEvery, epoch);
  linkemu::Flap flap{p->flapUp, p->flapDown};
  // Bits carried while up: the span cut at each change of the flapping.
  double bits = 0;
  SteadyTime a = from;
  // Each round covers a span in which the link is wholly up or wholly down. A steady 40 Mbit/s
  // link, up for 3 s and then down for 1 s, earns 240 Mbit in the 8 s after the epoch, a mean of
  // 30 Mbit/s. The next change must lie after a, or the loop would not advance.
  while (a < to) {
    SteadyTime b = to;
    bool up = true;
    if (flap.active() && a >= epoch) {
      up = flap.upAt(a - epoch);
      b = std::min(to, epoch + flap.nextChange(a - epoch));
    }
    if (up) bits += rate.earned(a, b);
    a = b;
  }
  return bits / 1e6 / seconds(to - from);
}

CpuBurner::CpuBurner() {
  std::string error;
  proc_ = testing::Process::start(
      {{"/bin/sh", "-c", "while :; do :; done"}, testing::cleanEnvironment(), testing::netnsWrap},
      &error);
  if (!proc_) std::fprintf(stderr, "no CPU burner: %s\n", error.c_str());
}

BenchRig startRig(testing::BondedRigOptions opts) {
  BenchRig r;
  // Read before opts is moved from.
  bool veth = !opts.veth.empty();
  r.rig = testing::BondedRig::start(std::move(opts));
  if (!r.rig) die("the bonded path did not come up");
  if (veth) {
    // The origin where the relay reaches it, on every address so that each link alone can
    // reach it too.
    testing::InNetnsOf atRelay(r.rig->relayNsPid());
    if (!atRelay.ok()) die("cannot enter the relay's namespace");
    r.origin = std::make_unique<testing::BulkOrigin>("0.0.0.0:0");
  }
  r.in = std::make_unique<testing::InNetnsOf>(r.rig->nsPid());
  if (!r.in->ok()) die("cannot enter the namespace");
  // Created after the thread has joined the rig's namespace, so that its listening socket belongs
  // there.
  if (!veth) r.origin = std::make_unique<testing::BulkOrigin>();
  return r;
}

BenchRig::~BenchRig() {
  // On a rig that has been moved from, the pointers are null and these resets do nothing.
  origin.reset();
  in.reset();
  rig.reset();
}

std::string BenchRig::target() const {
  std::string a = origin->address();
  return "127.0.0.1" + a.substr(a.rfind(':'));
}

std::string BenchRig::overVeth(const std::string& name) const {
  std::string a = origin->address();
  return rig->vethPeer(name) + a.substr(a.rfind(':'));
}

SpeedTestDodger::SpeedTestDodger(testing::CoreProcess& core, std::chrono::seconds wait)
    : core_(core), wait_(wait), lastDone_(std::chrono::steady_clock::now()) {}

void SpeedTestDodger::beforeRound() {
  using namespace std::chrono_literals;
  // Takes in the events already queued, without waiting for more.
  while (auto e = core_.waitEvent("speed", 0ms)) {
    if ((*e)["phase"] == "done") lastDone_ = std::chrono::steady_clock::now();
  }
  if (std::chrono::steady_clock::now() - lastDone_ < 80s) return;
  std::fprintf(stderr, "waiting for the core's automatic speed test to pass\n");
  const SteadyTime until = std::chrono::steady_clock::now() + wait_;
  // The time left is worked out anew for each event, so events of other phases do not stretch the
  // wait beyond wait_.
  while (auto e = core_.waitEvent("speed", std::chrono::duration_cast<std::chrono::milliseconds>(
                                               until - std::chrono::steady_clock::now()))) {
    if ((*e)["phase"] == "done") break;
  }
  // Set even when no test came, so that rounds in the next 80 s do not each wait again.
  lastDone_ = std::chrono::steady_clock::now();
}

std::unique_ptr<testing::LinkEmuProcess> startSingleLink(const BenchRig& r,
                                                         const std::string& linkArg) {
  auto single = testing::LinkEmuProcess::start(
      {r.origin->address(), {linkArg}, {}, testing::joinNetnsWrap(r.rig->nsPid())});
  if (!single) die("the single-link emulator did not start");
  return single;
}

void die(const std::string& why) {
  std::fprintf(stderr, "benchmark failed: %s\n", why.c_str());
  std::exit(1);
}

Bulk::Bulk(Result<std::unique_ptr<net::TcpConn>> conn) {
  using namespace std::chrono_literals;
  if (!conn) die("bulk: " + conn.error().text);
  conn_ = std::move(*conn);
  thread_ = std::thread([this] {
    // 1 TiB is meant not to run out, so that the load lasts until the connection is closed.
    testing::download(*conn_, std::uint64_t{1} << 40, 99, {.limit = 600s, .progress = &bytes_});
  });
  for (int i = 0; bytes_.load() < (4u << 20); ++i) {
    // 3,000 rounds of 10 ms make the 30 s.
    if (i == 3000) die("the bulk download does not flow");
    std::this_thread::sleep_for(10ms);
  }
}

Bulk::~Bulk() {
  // Closing comes first because it is what ends the download; the join then waits for the thread,
  // which still uses conn_ and bytes_.
  conn_->close();
  thread_.join();
}

}  // namespace lumacord::bench
