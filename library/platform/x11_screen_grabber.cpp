/*
 * Copies the X11 root window into BGRA pixel buffers through memory shared with the X server.
 * open() connects, checks the visual, creates the image and segment and attaches both sides; each
 * grab then has the server fill that one segment and copies it out row by row. Because the segment
 * is reused, a second grab overwrites the first one's source pixels. Without X11 support, the same
 * interface is defined but open() always fails.
 */
#include "platform/x11_screen_grabber.h"

#ifdef ZENTREL_HAVE_X11

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <cstring>

#include <sys/ipc.h>
#include <sys/shm.h>

namespace zentrel {

struct X11ScreenGrabber::Impl {
  Display* display = nullptr;
  Window root = 0;
  XImage* image = nullptr;
  XShmSegmentInfo segment{};
  bool attached = false;
  // Read once in open(). The segment is sized from these, and grab() accepts only buffers of
  // exactly this size.
  int width = 0;
  int height = 0;
  std::string name;

  // Also runs when open() gives up halfway, so each resource is tested before release. The display
  // closes last because the detach still needs the connection.
  ~Impl() {
    if (attached) XShmDetach(display, &segment);
    if (image) XDestroyImage(image);  // frees the XImage, not the segment
    // shmat reports failure as -1, not null, so both values mean that nothing is mapped.
    if (segment.shmaddr && segment.shmaddr != reinterpret_cast<char*>(-1)) shmdt(segment.shmaddr);
    if (display) XCloseDisplay(display);
  }
};

// Every early return drops `impl`, whose destructor undoes the steps completed so far.
std::unique_ptr<X11ScreenGrabber> X11ScreenGrabber::open(const std::optional<std::string>& display,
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
  // grab() copies pixels without reordering channels, so red, green and blue must already sit in
  // bits 16-23, 8-15 and 0-7.
  if ((depth != 24 && depth != 32) || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 ||
      visual->blue_mask != 0xFF) {
    error = "unsupported X visual (24/32-bit true colour only)";
    return nullptr;
  }
  // The data pointer is null for now: the image must exist first, since its bytes_per_line
  // determines the segment's size.
  impl->image = XShmCreateImage(impl->display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                                &impl->segment, static_cast<unsigned>(impl->width),
                                static_cast<unsigned>(impl->height));
  // Depth 24 can also be stored packed in 3 bytes per pixel, but grab() reads whole 32-bit words.
  if (!impl->image || impl->image->bits_per_pixel != 32) {
    error = "cannot create a shared-memory image";
    return nullptr;
  }
  // For 1920x1080 with 7680 bytes per line, this asks for 8294400 bytes.
  impl->segment.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(impl->image->bytes_per_line) *
                                                static_cast<std::size_t>(impl->image->height),
                               IPC_CREAT | 0600);
  if (impl->segment.shmid < 0) {
    error = "cannot create a shared-memory segment";
    return nullptr;
  }
  // Both pointers must hold the same address, because XShmGetImage tells the server where to write
  // as the offset of image->data from shmaddr.
  impl->segment.shmaddr = impl->image->data = static_cast<char*>(shmat(impl->segment.shmid, nullptr, 0));
  // Marked for removal now: it goes away with the last detach, even on a crash.
  shmctl(impl->segment.shmid, IPC_RMID, nullptr);
  if (impl->segment.shmaddr == reinterpret_cast<char*>(-1)) {
    // Keeps XDestroyImage from seeing the -1 address as pixel data.
    impl->image->data = nullptr;
    error = "cannot attach the shared-memory segment";
    return nullptr;
  }
  // The server writes the grabbed pixels into the segment, so it needs write access.
  impl->segment.readOnly = False;
  if (!XShmAttach(impl->display, &impl->segment)) {
    error = "the X server cannot attach the shared-memory segment";
    return nullptr;
  }
  impl->attached = true;
  // XShmAttach only queues a request; this waits until the server has processed it.
  XSync(impl->display, False);
  return std::unique_ptr<X11ScreenGrabber>(new X11ScreenGrabber(std::move(impl)));
}

X11ScreenGrabber::X11ScreenGrabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, as unique_ptr needs in order to delete it.
X11ScreenGrabber::~X11ScreenGrabber() = default;
int X11ScreenGrabber::width() const { return impl_->width; }
int X11ScreenGrabber::height() const { return impl_->height; }
const std::string& X11ScreenGrabber::displayName() const { return impl_->name; }

bool X11ScreenGrabber::grab(PixelBuffer& into) {
  auto& impl = *impl_;
  if (into.width() != impl.width || into.height() != impl.height) return false;
  if (!XShmGetImage(impl.display, impl.root, impl.image, 0, 0, AllPlanes)) return false;
  // True colour with these masks is B, G, R, X in memory: BGRA once the
  // unused byte is made opaque.
  auto pixels = into.lockForWriting();
  for (int y = 0; y < impl.height; ++y) {
    // Source and target rows are stepped separately because their strides can differ: at width
    // 1366, a row has 5464 bytes of pixels, but PixelBuffer pads it to 5504.
    const auto* from = reinterpret_cast<const std::uint32_t*>(impl.image->data + static_cast<std::size_t>(y) *
                                                                                     impl.image->bytes_per_line);
    auto* to = reinterpret_cast<std::uint32_t*>(pixels.baseAddress() + static_cast<std::size_t>(y) * pixels.bytesPerRow());
    // For example, 0x00336699 becomes 0xFF336699.
    for (int x = 0; x < impl.width; ++x) to[x] = from[x] | 0xFF000000u;
  }
  return true;
}

std::shared_ptr<PixelBuffer> X11ScreenGrabber::grab() {
  // Zeroing would be wasted work, since a successful grab overwrites every pixel and a failed one
  // discards the buffer.
  auto buffer = PixelBuffer::create(impl_->width, impl_->height, PixelBuffer::Initialization::uninitialized);
  if (!buffer || !grab(*buffer)) return nullptr;
  return buffer;
}

}  // namespace zentrel

#else  // built without X11

namespace zentrel {

// Holds just the string that displayName() must return by reference.
struct X11ScreenGrabber::Impl {
  std::string name;
};

// No grabber is ever created in this build, so the definitions below serve only to satisfy the
// linker.
std::unique_ptr<X11ScreenGrabber> X11ScreenGrabber::open(const std::optional<std::string>&, std::string& error) {
  error = "built without X11 support (install libx11-dev and libxext-dev)";
  return nullptr;
}

X11ScreenGrabber::X11ScreenGrabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11ScreenGrabber::~X11ScreenGrabber() = default;
int X11ScreenGrabber::width() const { return 0; }
int X11ScreenGrabber::height() const { return 0; }
const std::string& X11ScreenGrabber::displayName() const { return impl_->name; }
bool X11ScreenGrabber::grab(PixelBuffer&) { return false; }
std::shared_ptr<PixelBuffer> X11ScreenGrabber::grab() { return nullptr; }

}  // namespace zentrel

#endif
