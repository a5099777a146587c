#include "bench/bench_util.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "util/file.h"

namespace lumacord::bench {

void Table::print() const {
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

std::string csvPath(const std::string& fallback) {
  const char* p = std::getenv("LUMACORD_BENCH_CSV");
  return p && *p ? p : fallback;
}

std::string siblingPath(const std::string& csv, const std::string& suffix) {
  std::string base = csv.ends_with(".csv") ? csv.substr(0, csv.size() - 4) : csv;
  return base + "_" + suffix + ".csv";
}

SeriesRecorder::SeriesRecorder(testing::LinkEmuProcess& emu, bool down,
                               const std::atomic<std::uint64_t>& client,
                               std::chrono::milliseconds period)
    : emu_(emu),
      down_(down),
      client_(client),
      period_(period),
      start_(std::chrono::steady_clock::now()) {
  for (const auto& [name, b] : emu_.stats()) {
    links_.push_back(name);
    base_[name] = down_ ? b.down : b.up;
  }
  thread_ = std::thread([this] { run(); });
}

SeriesRecorder::~SeriesRecorder() { stop(); }

void SeriesRecorder::stop() {
  stop_.fire();
  if (thread_.joinable()) thread_.join();
}

void SeriesRecorder::mark(const std::string& what) {
  std::lock_guard lock(mu_);
  marks_.push_back(num(seconds(std::chrono::steady_clock::now() - start_), 3) + " " + what);
}

std::vector<std::vector<double>> SeriesRecorder::rows() const {
  std::lock_guard lock(mu_);
  return rows_;
}

void SeriesRecorder::run() {
  SteadyTime next = start_;
  do {
    auto stats = emu_.stats();
    double t = seconds(std::chrono::steady_clock::now() - start_);
    std::vector<double> row{t};
    std::lock_guard lock(mu_);
    for (const auto& name : links_) {
      auto it = stats.find(name);
      std::uint64_t v = it == stats.end() ? 0 : (down_ ? it->second.down : it->second.up);
      row.push_back(static_cast<double>(v - std::min(v, base_[name])) / (1 << 20));
    }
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
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

long raiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  getrlimit(RLIMIT_NOFILE, &rl);
  return static_cast<long>(rl.rlim_cur);
}

BenchRig startRig(testing::BondedRigOptions opts) {
  BenchRig r;
  r.rig = testing::BondedRig::start(std::move(opts));
  if (!r.rig) die("the bonded path did not come up");
  r.in = std::make_unique<testing::InNetnsOf>(r.rig->nsPid());
  if (!r.in->ok()) die("cannot enter the namespace");
  r.origin = std::make_unique<testing::BulkOrigin>();
  return r;
}

BenchRig::~BenchRig() {
  origin.reset();
  in.reset();
  rig.reset();
}

void die(const std::string& why) {
  std::fprintf(stderr, "benchmark failed: %s\n", why.c_str());
  std::exit(1);
}

}  // namespace lumacord::bench
