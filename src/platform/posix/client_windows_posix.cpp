#include "platform/client_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "platform/posix/path_text.h"

namespace loader::platform {

namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
struct XFreer {
  void operator()(void* data) const {
    if (data) XFree(data);
  }
};
using XMemory = std::unique_ptr<unsigned char, XFreer>;

// Errors such as a window that vanished while we looked at it must not end the process,
// which is what Xlib's default handler does.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

bool windowClass(Display* display, Window window, std::string& className) {
  XClassHint hint{};
  if (!XGetClassHint(display, window, &hint)) return false;
  std::unique_ptr<char, XFreer> name(hint.res_name);
  std::unique_ptr<char, XFreer> cls(hint.res_class);
  className = cls ? cls.get() : "";
  return true;
}

bool windowPid(Display* display, Window window, Atom pidAtom, unsigned long& pid) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* raw = nullptr;
  if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &raw) != Success) {
    return false;
  }
  XMemory data(raw);
  if (type != XA_CARDINAL || format != 32 || count != 1 || !data) return false;
  // Xlib hands 32-bit properties over as longs.
  pid = *reinterpret_cast<unsigned long*>(data.get());
  return pid != 0;
}

bool processDirectory(unsigned long pid, Text& directory) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buffer(4096, '\0');
  const ssize_t length = readlink(link.c_str(), buffer.data(), buffer.size());
  if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) return false;
  buffer.resize(static_cast<size_t>(length));
  const size_t slash = buffer.rfind('/');
  if (slash == std::string::npos) return false;
  // Read as the loader reads its own folder, so that another folder never matches it.
  directory = pathText(BytesView(buffer).substr(0, slash));
  return !directory.empty();
}

class WindowWalk {
 public:
  WindowWalk(Display* display, std::span<const TextView> classNames,
             std::vector<Text>& directories)
      : display_(display),
        classNames_(classNames),
        directories_(directories),
        pidAtom_(XInternAtom(display, "_NET_WM_PID", False)) {}

  // Without a window manager the client's windows are the root's children; a reparenting
  // window manager puts each into a frame of its own, so the frames' children are looked at
  // too, for frames that carry no class of their own.
  bool visitChildren(Window parent, int depth) {
    Window root = 0, parentOut = 0;
    Window* rawChildren = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, parent, &root, &parentOut, &rawChildren, &count)) return false;
    XMemory children(reinterpret_cast<unsigned char*>(rawChildren));
    for (unsigned int i = 0; i < count; ++i) visit(rawChildren[i], depth);
    return true;
  }

 private:
  void visit(Window window, int depth) {
    std::string className;
    if (!windowClass(display_, window, className)) {
      if (depth < 2) visitChildren(window, depth + 1);
      return;
    }
    const Text name = fromUtf8(className);
    bool matches = false;
    for (TextView wanted : classNames_) matches = matches || name == wanted;
    if (!matches) return;
    unsigned long pid = 0;
    Text directory;
    if (windowPid(display_, window, pidAtom_, pid) && processDirectory(pid, directory)) {
      directories_.push_back(std::move(directory));
    }
  }

  Display* display_;
  std::span<const TextView> classNames_;
  std::vector<Text>& directories_;
  Atom pidAtom_;
};

}  // namespace

bool clientWindowDirectories(std::span<const TextView> classNames,
                             std::vector<Text>& directories) {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return true;
  // Download threads may ask at the same time; Xlib's global state (the error handler among
  // it) is not theirs to share, and the question is rare, so one look at a time.
  static std::mutex lookLock;
  std::lock_guard<std::mutex> hold(lookLock);
  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(name));
  if (!display) return true;
  XSetErrorHandler(ignoreXError);
  WindowWalk walk(display.get(), classNames, directories);
  for (int screen = 0; screen < ScreenCount(display.get()); ++screen) {
    if (!walk.visitChildren(RootWindow(display.get(), screen), 0)) return false;
  }
  return true;
}

}  // namespace loader::platform
