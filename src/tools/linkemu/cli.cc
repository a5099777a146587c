/*
 * Runs the link emulator as a program: arguments become options, the options start the emulator,
 * and the main thread then answers control lines from standard input until "quit" or the end of
 * input. Periodic reports come from a second thread and event lines from a callback, so all output
 * after the start goes through one locked writer. Parsing and answering return values instead of
 * printing, which leaves input, output and exit statuses to linkEmuMain.
 */
#include "tools/linkemu/cli.h"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "util/strings.h"

namespace lumacord::linkemu {
namespace {

// Rounds toward zero: 1999.7 ms after the start counts as 1999.
long long millisSince(SteadyTime start, SteadyTime now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
}

// Standard output, one whole line at a time, flushed at once (readers wait for lines).
class LineOut {
 public:
  // The lock covers the whole batch, so a report or event cannot land between the lines of a
  // "stats" answer and its closing "ok stats".
  void write(const std::vector<std::string>& lines) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines) std::fprintf(stdout, "%s\n", l.c_str());
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
};

}  // namespace

const std::string_view kUsage =
    "usage: lumacord-linkemu -to HOST:PORT -link LINK [-link LINK...] [-at TIME:LINK:ACTION...]\n"
    "                        [-report PERIOD]\n"
    "\n"
    "  -link LINK    NAME,mbit=RATE,rtt=TIME[,listen=ADDR][,to=ADDR]: a link that listens on\n"
    "                ADDR (127.0.0.1:0) and forwards to ADDR or -to at RATE Mbit/s in each\n"
    "                direction (none: no limit), with half of TIME as one-way delay each way\n"
    "                mbit=30/5,every=2s: the rates in turn, each for 2 s, repeating\n"
    "                jitter=TIME: each piece's one-way delay varies by up to TIME either way\n"
    "                flap=UP/DOWN: up for UP, then lost for DOWN, repeating\n"
    "                stutter=UP/DOWN: forwards for UP, then nothing for DOWN, repeating\n"
    "  -to ADDR      where links without their own \"to\" forward\n"
    "  -at T:L:A     at T after the start, apply A (lost, blackhole, restore, pause=TIME) to\n"
    "                link L\n"
    "  -report P     print every link's delivered bytes every P\n"
    "\n"
    "Standard input takes \"lost L\", \"blackhole L\", \"pause L TIME\", \"restore L\", "
    "\"stats\",\n"
    "\"quit\".\n";

Result<CliOptions> parseCommandLine(std::span<const std::string_view> args) {
  CliOptions out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (!a.starts_with("-") || a == "-" || a == "--") {
      return fail("unexpected argument " + std::string(a));
    }
    // One or two dashes mean the same: "--report" and "-report" both leave "report".
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    if (a == "h" || a == "help") {
      out.help = true;
      return out;
    }
    // Only the first "=" separates name and value, so "-link=a,mbit=30" gives the name "link" and
    // the value "a,mbit=30".
    std::string_view name = a.substr(0, a.find('='));
    std::string value;
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      value = std::string(a.substr(eq + 1));
    } else if (i + 1 < args.size()) {
      // Takes the next argument whatever it looks like, even with a leading dash, and moves i past
      // it so that the loop does not read it as an option.
      value = std::string(args[++i]);
    } else {
      return fail("option -" + std::string(name) + " needs a value");
    }
    if (name == "to") {
      out.emu.upstream = value;
    } else if (name == "link") {
      auto params = parseLinkParams(value);
      if (!params) return std::unexpected(params.error());
      out.emu.links.push_back(std::move(*params));
    } else if (name == "at") {
      auto s = parseScheduledAction(value);
      if (!s) return std::unexpected(s.error());
      out.emu.schedule.push_back(std::move(*s));
    } else if (name == "report") {
      auto d = parseDuration(value);
      if (!d || d->count() == 0) return fail("-report needs a period above 0, such as 100ms");
      out.report = *d;
    } else {
      return fail("unknown option -" + std::string(name));
    }
  }
  // Runs after the loop because options come in any order: an -at may stand before the -link it
  // names.
  if (auto st = checkLinks(out.emu.links, out.emu.schedule); !st)
    return std::unexpected(st.error());
  // For the same reason the fallback address is judged only now; -to is needed only if some link
  // has no "to" of its own.
  for (const auto& l : out.emu.links) {
    if (l.to.empty() && out.emu.upstream.empty())
      return fail("link " + l.name + " has nowhere to forward: give -to");
  }
  return out;
}

std::vector<std::string> handleControlLine(LinkEmulator& emu, std::string_view line, bool* quit) {
  line = trimAsciiSpace(line);
  if (line.empty()) return {};
  if (line == "quit") {
    *quit = true;
    return {"ok quit"};
  }
  if (line == "stats") {
    std::vector<std::string> out;
    for (const auto& l : emu.links()) {
      LinkCounters c = l->counters();
      out.push_back("stats " + l->params().name + " down=" + std::to_string(c.down) +
                    " up=" + std::to_string(c.up) + " conns=" + std::to_string(c.conns) +
                    " accepted=" + std::to_string(c.accepted));
    }
    out.push_back("ok stats");
    return out;
  }
  size_t space = line.find(' ');
  // Without a space, substr takes the whole line. An unknown word is therefore reported as a bad
  // action, and "restore" alone gets as far as the missing name.
  auto action = parseLinkAction(line.substr(0, space));
  if (!action) return {"error " + action.error().text};
  if (space == std::string_view::npos) return {"error " + std::string(line) + " needs a link name"};
  std::string_view name = trimAsciiSpace(line.substr(space + 1));
  std::chrono::nanoseconds duration{0};
  if (*action == LinkAction::kPause) {
    // "pause NAME DURATION"
    size_t gap = name.find(' ');
    // Starts at zero so that a missing duration fails the same check as a zero one. For "pause a
    // 300ms", name is "a 300ms" and gap is 1, which gives 300 ms and the name "a".
    Result<std::chrono::nanoseconds> d = std::chrono::nanoseconds(0);
    if (gap != std::string_view::npos) d = parseDuration(trimAsciiSpace(name.substr(gap + 1)));
    if (!d || d->count() == 0)
      return {"error pause needs a link name and a duration above 0 (pause a 300ms)"};
    duration = *d;
    name = name.substr(0, gap);
  }
  // The duration stays zero for every action but pause.
  if (auto st = emu.apply(name, *action, duration); !st) return {"error " + st.error().text};
  return {"ok " + std::string(actionName(*action)) + " " + std::string(name)};
}

std::vector<std::string> reportLines(const LinkEmulator& emu, SteadyTime now) {
  std::vector<std::string> out;
  // Computed once, so all lines of one report carry the same time even if reading the counters
  // takes a while.
  std::string ms = std::to_string(millisSince(emu.started(), now));
  for (const auto& l : emu.links()) {
    LinkCounters c = l->counters();
    out.push_back("report " + ms + " " + l->params().name + " " + std::to_string(c.down) + " " +
                  std::to_string(c.up));
  }
  return out;
}

int linkEmuMain(std::span<const std::string_view> args) {
  auto opts = parseCommandLine(args);
  if (!opts) {
    // The precision bounds the output by the view's size, as printf's %s alone relies on a
    // terminating zero. Exit status 2 means a bad command line, 1 a failed start.
    std::fprintf(stderr, "lumacord-linkemu: %s\n%.*s", opts.error().text.c_str(),
                 static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
  }
  if (opts->help) {
    std::fprintf(stdout, "%.*s", static_cast<int>(kUsage.size()), kUsage.data());
    return 0;
  }
  // Declared before emu and so destroyed after it: the callback holds a reference to it for as
  // long as the emulator exists.
  LineOut out;
  opts->emu.onScheduled = [&out](const ScheduledAction& s) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s.at).count();
    out.write(
        {"event " + std::to_string(ms) + " " + s.link + " " + std::string(actionName(s.action))});
  };
  // Moves only the emu part out of opts; opts->report is still read below.
  auto emu = LinkEmulator::start(std::move(opts->emu));
  if (!emu) {
    std::fprintf(stderr, "lumacord-linkemu: %s\n", emu.error().text.c_str());
    return 1;
  }
  std::vector<std::string> ready;
  for (const auto& l : (*emu)->links())
    ready.push_back("listen " + l->params().name + " " + l->address());
  ready.push_back("ready");
  // One write for the whole list, so "ready" follows directly after the last address.
  out.write(ready);

  Event stop;
  std::thread reporter;
  if (opts->report.count() > 0) {
    // Captures emu, out and stop by reference, so the thread must be joined before this function
    // returns.
    reporter = std::thread([&, period = opts->report] {
      SteadyTime next = (*emu)->started();
      for (;;) {
        // Counts from the start time instead of the last wake-up, so delays do not add up: with a
        // period of 100 ms, reports are due at 100, 200 and 300 ms even if one is printed late.
        next += period;
        if (stop.waitUntil(next)) return;
        out.write(reportLines(**emu, std::chrono::steady_clock::now()));
      }
    });
  }
  bool quit = false;
  // quit is tested before getline, so the program does not wait for another line after answering
  // "ok quit".
  for (std::string line; !quit && std::getline(std::cin, line);) {
    out.write(handleControlLine(**emu, line, &quit));
  }
  // Must come before the join: the reporter leaves its loop only when waitUntil sees the event
  // fired. A period still running then gets no report.
  stop.fire();
  if (reporter.joinable()) reporter.join();
  return 0;
}

}  // namespace lumacord::linkemu
