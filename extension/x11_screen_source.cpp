#include "x11_screen_source.h"

#ifdef ZENTREL_HAVE_X11

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <cstring>

#include <sys/ipc.h>
#include <sys/shm.h>

namespace zentrel::extension {

struct X11ScreenSource::Impl {
  Display* display = nullptr;
  Window root = 0;
  XImage* image = nullptr;
  XShmSegmentInfo segment{};
  bool attached = false;
  int width = 0;
  int height = 0;
  std::string name;
  std::shared_ptr<PixelBuffer> buffer;

  ~Impl() {
    if (attached) XShmDetach(display, &segment);
    if (image) XDestroyImage(image);  // frees the XImage, not the segment
    if (segment.shmaddr && segment.shmaddr != reinterpret_cast<char*>(-1)) shmdt(segment.shmaddr);
    if (display) XCloseDisplay(display);
  }
};

std::unique_ptr<X11ScreenSource> X11ScreenSource::open(const std::optional<std::string>& display,
                                                       std::string& error) {
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(display ? display->c_str() : nullptr);
  if (!impl->display) {
    error = "cannot open X display " + (display ? *display : std::string("$DISPLAY"));
    return nullptr;
  }
  impl->name = DisplayString(impl->display);
  if (!XShmQueryExtension(impl->display)) {
    error = "the X server has no shared-memory extension (MIT-SHM)";
    return nullptr;
  }
  const int screen = DefaultScreen(impl->display);
  impl->root = RootWindow(impl->display, screen);
  impl->width = DisplayWidth(impl->display, screen);
  impl->height = DisplayHeight(impl->display, screen);
  Visual* visual = DefaultVisual(impl->display, screen);
  const int depth = DefaultDepth(impl->display, screen);
  if ((depth != 24 && depth != 32) || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 ||
      visual->blue_mask != 0xFF) {
    error = "unsupported X visual (24/32-bit true colour only)";
    return nullptr;
  }
  impl->image = XShmCreateImage(impl->display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                                &impl->segment, static_cast<unsigned>(impl->width),
                                static_cast<unsigned>(impl->height));
  if (!impl->image || impl->image->bits_per_pixel != 32) {
    error = "cannot create a shared-memory image";
    return nullptr;
  }
  impl->segment.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(impl->image->bytes_per_line) *
                                                static_cast<std::size_t>(impl->image->height),
                               IPC_CREAT | 0600);
  if (impl->segment.shmid < 0) {
    error = "cannot create a shared-memory segment";
    return nullptr;
  }
  impl->segment.shmaddr = impl->image->data = static_cast<char*>(shmat(impl->segment.shmid, nullptr, 0));
  // Marked for removal now: it goes away with the last detach, even on a crash.
  shmctl(impl->segment.shmid, IPC_RMID, nullptr);
  if (impl->segment.shmaddr == reinterpret_cast<char*>(-1)) {
    impl->image->data = nullptr;
    error = "cannot attach the shared-memory segment";
    return nullptr;
  }
  impl->segment.readOnly = False;
  if (!XShmAttach(impl->display, &impl->segment)) {
    error = "the X server cannot attach the shared-memory segment";
    return nullptr;
  }
  impl->attached = true;
  XSync(impl->display, False);
  return std::unique_ptr<X11ScreenSource>(new X11ScreenSource(std::move(impl)));
}

X11ScreenSource::X11ScreenSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11ScreenSource::~X11ScreenSource() = default;
int X11ScreenSource::width() const { return impl_->width; }
int X11ScreenSource::height() const { return impl_->height; }
std::string X11ScreenSource::description() const { return "X11 screen " + impl_->name; }

std::shared_ptr<PixelBuffer> X11ScreenSource::nextFrame(std::uint64_t) {
  auto& impl = *impl_;
  if (!XShmGetImage(impl.display, impl.root, impl.image, 0, 0, AllPlanes)) return nullptr;
  if (!impl.buffer) {
    impl.buffer = PixelBuffer::create(impl.width, impl.height, PixelBuffer::Initialization::uninitialized);
    if (!impl.buffer) return nullptr;
  }
  // True colour with these masks is B, G, R, X in memory: BGRA once the
  // unused byte is made opaque.
  auto pixels = impl.buffer->lockForWriting();
  for (int y = 0; y < impl.height; ++y) {
    const auto* from = reinterpret_cast<const std::uint32_t*>(impl.image->data + static_cast<std::size_t>(y) *
                                                                                     impl.image->bytes_per_line);
    auto* to = reinterpret_cast<std::uint32_t*>(pixels.baseAddress() + static_cast<std::size_t>(y) * pixels.bytesPerRow());
    for (int x = 0; x < impl.width; ++x) to[x] = from[x] | 0xFF000000u;
  }
  return impl.buffer;
}

}  // namespace zentrel::extension

#else  // built without X11

namespace zentrel::extension {

struct X11ScreenSource::Impl {};

std::unique_ptr<X11ScreenSource> X11ScreenSource::open(const std::optional<std::string>&, std::string& error) {
  error = "built without X11 support (install libx11-dev and libxext-dev)";
  return nullptr;
}

X11ScreenSource::X11ScreenSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11ScreenSource::~X11ScreenSource() = default;
int X11ScreenSource::width() const { return 0; }
int X11ScreenSource::height() const { return 0; }
std::string X11ScreenSource::description() const { return "X11 screen"; }
std::shared_ptr<PixelBuffer> X11ScreenSource::nextFrame(std::uint64_t) { return nullptr; }

}  // namespace zentrel::extension

#endif
