// The stand-in proxy core: installed as core/sing-box next to the test binaries that
// connect. It takes the real core's arguments and document, writes log lines to standard
// error in the real core's form (ANSI colours around the level word) and then behaves as
// the word in the file "behaviour" of its working folder says:
//   run (also without the file)  keep running; exit with code 0 once "exit-now" appears
//   fatal       a FATAL line, then a plain line, then exit 1 at once
//   plain-exit  two lines without a marker, then exit 1
//   silent      exit 1 without a line
//   bad-utf8    a line, a line that is not UTF-8, then a numbered line every 20 ms,
//               counting those written in "lines-after-bad"; like the real core, it dies
//               at a write to a closed pipe (SIGPIPE; where there is none, exit 3)
//   many        45 numbered lines; keep running
//   crlf        CR LF endings, empty lines, a 20000-byte line, a last line cut off; exit 0
//   long-line   a 50 MB line, a short one, lines around 8 KiB, a 20000-byte last line
//               without a line end; exit 0
//   spawn-child start a child of our own (this program, idle), write its pid to
//               "child.pid"; keep running
// With a "mixed" inbound it serves as an HTTP proxy (CONNECT and plain requests,
// forwarded directly) on the document's port of 127.0.0.1. It appends each request line
// it receives to "forwarded" in its working folder, before forwarding. It forwards to
// loopback only, and to the one IPv4 address that a file "reachable" there names: a test
// that serves on an address of its own in a private network puts it there.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "error_stream.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/forward_proxy.h"
#include "support/port_lock.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kFatal = "\x1b[31mFATAL\x1b[0m";
const std::string kError = "\x1b[31mERROR\x1b[0m";
const std::string kInfo = "\x1b[36mINFO\x1b[0m";

bool say(const std::string& bytes) { return twvpn_desktop::testing::write_error_stream(bytes); }
bool line(const std::string& text) { return say(text + "\n"); }

[[noreturn]] void fail(const std::string& why, int code) {
  line(kFatal + "[0000] " + why);
  std::_Exit(code);
}

// The parts of the document the program must get right for the real core to start.
std::string shape_problem(const json& doc) {
  if (!doc.is_object()) return "not an object";
  for (const char* section : {"log", "dns", "route"}) {
    if (!doc.contains(section) || !doc[section].is_object()) return std::string("no ") + section;
  }
  if (!doc.contains("inbounds") || !doc["inbounds"].is_array() || doc["inbounds"].size() != 1) {
    return "inbounds: want exactly one";
  }
  const json& inbound = doc["inbounds"][0];
  const std::string type = inbound.value("type", "");
  if (type == "mixed") {
    if (inbound.value("listen", "") != "127.0.0.1" || !inbound.contains("listen_port")) {
      return "mixed inbound: bad listen address";
    }
  } else if (type != "tun") {
    return "inbound: unknown type " + type;
  }
  if (!doc.contains("outbounds") || !doc["outbounds"].is_array() || doc["outbounds"].empty()) {
    return "no outbounds";
  }
  const json& server = doc["outbounds"][0];
  if (server.value("type", "") != "vless" || !server.contains("server") ||
      !server.contains("server_port") || !server.contains("uuid")) {
    return "outbound[0]: not a vless server";
  }
  return {};
}

std::string read_behaviour(const fs::path& folder) {
  std::ifstream file(folder / "behaviour");
  std::string word;
  file >> word;
  return word.empty() ? "run" : word;
}

[[noreturn]] void keep_running(const fs::path& folder) {
  for (;;) {
    if (fs::exists(folder / "exit-now")) {
      line(kError + "[0005] outbound/vless[proxy]: connection lost");
      line("stopping on request");
      std::_Exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "idle") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (argc != 6 || std::string(argv[1]) != "run" || std::string(argv[2]) != "-c" ||
      std::string(argv[3]) != "stdin" || std::string(argv[4]) != "-D") {
    fail("usage: sing-box run -c stdin -D <folder>", 2);
  }
  const fs::path folder = argv[5];
  if (!fs::is_directory(folder)) fail("working folder missing: " + folder.string(), 2);

  const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  const json doc = json::parse(input, nullptr, false);
  if (doc.is_discarded()) fail("decode config: not JSON", 1);
  if (const auto problem = shape_problem(doc); !problem.empty()) fail("decode config: " + problem, 1);
  std::ofstream(folder / "received.json", std::ios::binary) << input;

  const std::string behaviour = read_behaviour(folder);
  if (behaviour == "silent") std::_Exit(1);
  line(kInfo + "[0000] sing-box stand-in started");
  if (behaviour == "fatal") {
    line(kFatal + "[0000] start service: initialize inbound: bind: address already in use");
    line("exiting");
    std::_Exit(1);
  }
  if (behaviour == "plain-exit") {
    line("giving up");
    std::_Exit(1);
  }
  if (behaviour == "bad-utf8") {
    say("bad \xff\xfe line\n");
    for (int written = 1;; ++written) {
      if (!line("after the bad line " + std::to_string(written))) std::_Exit(3);
      // Renamed into place, so that a reader never finds the count half-written.
      std::ofstream(folder / "lines-after-bad.new", std::ios::trunc) << written << "\n";
      fs::rename(folder / "lines-after-bad.new", folder / "lines-after-bad");
      if (fs::exists(folder / "exit-now")) std::_Exit(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (behaviour == "many") {
    for (int i = 1; i <= 45; ++i) line("line " + std::to_string(i));
  }
  if (behaviour == "crlf") {
    say("alpha\r\n\r\nbeta\r\r\n\n" + std::string(20000, 'x') + "\r\ntail\r");
    std::_Exit(0);
  }
  if (behaviour == "long-line") {
    const std::string piece(1 << 20, 'x');
    for (int i = 0; i < 50; ++i) say(piece);
    say("\nafter the long line\n");
    say(std::string(8192, 'a') + "\n" + std::string(8193, 'b') + "\r\n" + std::string(8192, 'c') + "\r\n");
    say(std::string(8191, 'd') + "\xC3\xA9\n" + std::string(20000, 'z'));
    std::_Exit(0);
  }
  if (behaviour == "spawn-child") {
    namespace platform = twvpn_desktop::platform;
    auto child = platform::ChildProcess::start(
        platform::executable_folder().value_or(".") / platform::program_file_name("sing-box"), {"idle"});
    if (!child) fail("cannot start a child", 1);
    std::ofstream(folder / "child.pid") << child->id() << "\n";
    child->close_stdin();
    static std::optional<twvpn_desktop::platform::ChildProcess> kept;  // never reaped, never killed
    kept = std::move(child);
  }
  // The mixed inbound, as far as tests need it: an HTTP proxy that forwards directly.
  std::unique_ptr<twvpn_desktop::testing::ForwardProxy> inbound;
  const json& first = doc["inbounds"][0];
  if (first.value("type", "") == "mixed") {
    const int port = first.value("listen_port", 0);
    if (const auto missing = twvpn_desktop::testing::port_lock_missing(port)) {
      fail("start service: initialize inbound/mixed[mixed-in]: " + *missing, 1);
    }
    std::string reachable;
    std::ifstream(folder / "reachable") >> reachable;
    auto log = std::make_shared<std::ofstream>(folder / "forwarded", std::ios::app | std::ios::binary);
    auto log_mutex = std::make_shared<std::mutex>();
    auto seen = [log, log_mutex](const std::string& request_line) {
      std::lock_guard lock(*log_mutex);
      *log << request_line << "\n" << std::flush;
    };
    try {
      inbound = std::make_unique<twvpn_desktop::testing::ForwardProxy>(static_cast<std::uint16_t>(port),
                                                                       reachable, seen);
    } catch (const std::exception& error) {
      fail("start service: initialize inbound/mixed[mixed-in]: listen tcp 127.0.0.1:" +
               std::to_string(port) + ": " + error.what(), 1);
    }
    line(kInfo + "[0000] inbound/mixed[mixed-in]: tcp server started at 127.0.0.1:" + std::to_string(port));
  }
  keep_running(folder);
}
