// Stands in for the client application in tests: opens one top-level X11 window of the given
// class, announcing its process id the way window managers expect, and optionally keeps a
// file open under an exclusive lock, then prints "ready" and stays until its standard input
// is closed.
//   fake_client --class TfmTarvik [--hold FILE]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::string className = "TfmTarvik";
  const char* hold = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--class") == 0) className = argv[i + 1];
    if (std::strcmp(argv[i], "--hold") == 0) hold = argv[i + 1];
  }

  int held = -1;
  if (hold) {
    held = open(hold, O_RDWR);
    if (held < 0 || flock(held, LOCK_EX | LOCK_NB) != 0) {
      std::perror(hold);
      return 2;
    }
  }

  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "fake_client: cannot open display %s\n", XDisplayName(nullptr));
    return 2;
  }
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 100, 50,
                                            0, 0, 0);
  std::string instance = "tarvik";
  XClassHint hint;
  hint.res_name = instance.data();
  hint.res_class = className.data();
  XSetClassHint(display, window, &hint);
  const long pid = getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  XMapWindow(display, window);
  XSync(display, False);

  std::printf("ready\n");
  std::fflush(stdout);
  char buffer[64];
  while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  XCloseDisplay(display);
  if (held >= 0) close(held);
  return 0;
}
