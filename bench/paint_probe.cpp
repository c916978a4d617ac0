// Watches the X screen for the window of one process and says when its page appeared,
// measured from a moment the caller gives. It reads the window's pixels from the screen, as
// a person would see them, so it needs nothing from the program it watches.
//
//   twvpn_paint_probe [--settle MS] [--timeout S] [--frames DIR]
// Connects to $DISPLAY, says "ready", then reads one line "<pid> <start>" (start: the
// CLOCK_MONOTONIC time in nanoseconds at which the caller started that process) and prints,
// in milliseconds from start:
//   window <ms>       the process's first managed window of at least 100 x 100 pixels is
//                     viewable
//   first-paint <ms>  that window first shows more than one colour: the page's first frame
//   shown <ms>        the last change before the picture stayed the same for --settle MS
// then exits 0; on a time-out it prints "timeout <what was missing>" and exits 1. With
// --frames every different picture it saw is written to DIR as <ms>.ppm, to look at.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

namespace {

constexpr int kMinimumSide = 100;
// A page's first frame has text and edges; a window not yet painted, one flat colour. A few
// stray pixels are not a page.
constexpr double kPaintedShare = 0.005;
constexpr auto kPollInterval = std::chrono::milliseconds(4);

std::int64_t now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::optional<unsigned long> window_pid(Display* display, Window window) {
  static const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &remaining,
                         &data) != Success) {
    return std::nullopt;
  }
  std::optional<unsigned long> pid;
  if (data && type == XA_CARDINAL && format == 32 && count == 1) pid = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return pid;
}

// A window the window manager manages: menus and tooltips (override-redirect) do not count,
// such as the tray's menu still on the screen as the window it opened maps.
bool big_and_viewable(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable &&
         !attributes.override_redirect && attributes.width >= kMinimumSide && attributes.height >= kMinimumSide;
}

// The process's window among the top-level windows and, under a reparenting window manager,
// their children.
std::optional<Window> find_window(Display* display, unsigned long pid, Window parent, int depth) {
  Window root_return = 0;
  Window parent_return = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, parent, &root_return, &parent_return, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    if (window_pid(display, children[i]) == pid && big_and_viewable(display, children[i])) {
      found = children[i];
    } else if (depth > 1) {
      found = find_window(display, pid, children[i], depth - 1);
    }
  }
  if (children) XFree(children);
  return found;
}

struct Picture {
  bool painted = false;
  std::uint64_t hash = 0;
  std::string ppm;  // only when asked for
};

// The window's area as it is on the screen.
std::optional<Picture> look_at(Display* display, Window window, bool keep) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return std::nullopt;
  const Window root = DefaultRootWindow(display);
  int x = 0;
  int y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child)) return std::nullopt;
  XImage* image = XGetImage(display, root, x, y, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  Picture picture;
  if (keep) {
    picture.ppm = "P6\n" + std::to_string(image->width) + " " + std::to_string(image->height) + "\n255\n";
  }
  const unsigned long first = XGetPixel(image, 0, 0);
  std::uint64_t differing = 0;
  picture.hash = 1469598103934665603ULL;
  for (int row = 0; row < image->height; ++row) {
    for (int column = 0; column < image->width; ++column) {
      const unsigned long pixel = XGetPixel(image, column, row);
      if (pixel != first) ++differing;
      picture.hash = (picture.hash ^ pixel) * 1099511628211ULL;
      if (keep) {
        // 24-bit TrueColor, as Xvfb's screens are here: red, green, blue from high to low.
        picture.ppm += static_cast<char>((pixel >> 16) & 0xff);
        picture.ppm += static_cast<char>((pixel >> 8) & 0xff);
        picture.ppm += static_cast<char>(pixel & 0xff);
      }
    }
  }
  const double share = static_cast<double>(differing) / (static_cast<double>(image->width) * image->height);
  picture.painted = share >= kPaintedShare;
  XDestroyImage(image);
  return picture;
}

// A window may go away between two requests about it; its errors only mean "not found".
int ignore_error(Display*, XErrorEvent*) { return 0; }

int ms_since(std::int64_t start, std::int64_t moment) { return static_cast<int>((moment - start) / 1'000'000); }

}  // namespace

int main(int argc, char** argv) {
  int settle_ms = 1000;
  int timeout_s = 60;
  std::string frames;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--settle") == 0) {
      settle_ms = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--timeout") == 0) {
      timeout_s = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--frames") == 0) {
      frames = argv[i + 1];
    } else {
      std::cerr << "usage: " << argv[0] << " [--settle MS] [--timeout S] [--frames DIR]\n";
      return 2;
    }
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::cerr << "cannot open the display\n";
    return 2;
  }
  XSetErrorHandler(ignore_error);
  std::cout << "ready" << std::endl;
  unsigned long pid = 0;
  std::int64_t start = 0;
  if (!(std::cin >> pid >> start)) return 2;

  const std::int64_t deadline = start + std::int64_t{timeout_s} * 1'000'000'000;
  const std::int64_t settle_ns = std::int64_t{settle_ms} * 1'000'000;
  std::optional<Window> window;
  std::optional<std::int64_t> first_paint;
  std::optional<std::uint64_t> last_hash;
  std::optional<std::uint64_t> last_written;
  std::int64_t last_change = 0;
  while (now_ns() < deadline) {
    if (!window) {
      window = find_window(display, pid, DefaultRootWindow(display), 2);
      if (window) std::cout << "window " << ms_since(start, now_ns()) << std::endl;
    }
    if (window) {
      const std::int64_t seen = now_ns();
      const std::optional<Picture> picture = look_at(display, *window, !frames.empty());
      if (picture && !frames.empty() && picture->hash != last_written) {
        last_written = picture->hash;
        std::ofstream(frames + "/" + std::to_string(ms_since(start, seen)) + ".ppm", std::ios::binary) << picture->ppm;
      }
      if (picture && picture->painted) {
        if (!first_paint) {
          first_paint = seen;
          std::cout << "first-paint " << ms_since(start, seen) << std::endl;
        }
        if (picture->hash != last_hash) {
          last_hash = picture->hash;
          last_change = seen;
        } else if (seen - last_change >= settle_ns) {
          std::cout << "shown " << ms_since(start, last_change) << std::endl;
          XCloseDisplay(display);
          return 0;
        }
      }
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  std::cout << "timeout " << (!window ? "window" : !first_paint ? "first-paint" : "shown") << std::endl;
  XCloseDisplay(display);
  return 1;
}
