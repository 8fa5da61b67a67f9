// Encode and decode times of the broadcast image codec next to TurboJPEG
// called directly with the same settings (BGRA, quality 100, 4:4:4), on
// screen-like frames. The ratio is the codec's own overhead: the copy of
// the JPEG into the returned bytes, the new pixel buffer of each decode,
// locking.
#include "broadcast/broadcast_image_codec.h"
#include "bench_result.h"

#include <zentrel/pixel_buffer.h>

#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

using namespace zentrel;

namespace {

using Clock = std::chrono::steady_clock;

// Fields stand in r, g, b order; put() below stores them as B, G, R, A.
struct Rgb {
  std::uint8_t r, g, b;
};

// A desktop: gradient background, windows with title bars and lines of
// text-like glyphs, one photo-like area, a dock of icons.
std::shared_ptr<PixelBuffer> screenLikeFrame(int width, int height) {
  auto buffer = PixelBuffer::create(width, height);
  auto pixels = buffer->lockForWriting();
  // Pixels outside the frame are dropped, so shapes may run over the edge: at 1920x1080 the third
  // window spans x 1056 to 2016 and is cut at 1920. Rows are stepped by bytesPerRow() rather than
  // width * 4, since a row may carry padding.
  const auto put = [&](int x, int y, Rgb c) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    std::uint8_t* p = pixels.baseAddress() + y * pixels.bytesPerRow() + x * 4;
    p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 255;
  };
  const auto fill = [&](int x0, int y0, int w, int h, Rgb c) {
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) put(x, y, c);
  };
  // A fixed seed gives the same picture on every run, so JPEG sizes and times stay comparable. The
  // generator wraps modulo 2^32, where the low bits repeat soonest, hence the shift by 8.
  std::uint32_t seed = 12345;
  const auto random = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };

  for (int y = 0; y < height; ++y) {
    // Runs from 60 at the top to 139 at the bottom, so shade + 20 still fits in a byte.
    const auto shade = static_cast<std::uint8_t>(60 + 80 * y / height);
    for (int x = 0; x < width; ++x) put(x, y, {shade, static_cast<std::uint8_t>(shade + 20), 180});
  }
  const int windows = 3;
  for (int w = 0; w < windows; ++w) {
    const int wx = width / 20 + w * width / 4, wy = height / 12 + w * height / 10;
    const int ww = width / 2, wh = height / 2;
    fill(wx - 1, wy - 1, ww + 2, wh + 2, {90, 90, 90});
    fill(wx, wy, ww, wh, {250, 250, 250});
    fill(wx, wy, ww, 28, {220, 222, 226});
    for (int b = 0; b < 3; ++b) fill(wx + 10 + b * 18, wy + 8, 12, 12, Rgb{static_cast<std::uint8_t>(200 + b * 20), 90, 80});
    // Lines are 18 pixels apart and stop 12 short of the window's bottom; a window 540 high gets
    // 27 of them.
    for (int line = 0; wy + 44 + line * 18 < wy + wh - 12; ++line) {
      int x = wx + 12;
      const int y = wy + 44 + line * 18;
      // Takes up to a third of the window's width off the line, for a ragged right margin.
      const int lineEnd = wx + ww - 12 - static_cast<int>(random() % (ww / 3));
      while (x < lineEnd) {
        const int glyph = 3 + static_cast<int>(random() % 6);
        const int rise = static_cast<int>(random() % 3);
        // The height shrinks by what the top is lowered, so all glyphs of a line end at y + 11.
        fill(x, y + rise, glyph, 11 - rise, {30, 30, 35});
        put(x + glyph, y + 5, {150, 150, 150});  // anti-aliased edge
        x += glyph + 2 + ((random() % 7) == 0 ? 6 : 0);
      }
    }
  }
  const int px = width * 3 / 5, py = height * 3 / 5, pw = width / 3, ph = height / 3;
  for (int y = 0; y < ph; ++y) {
    for (int x = 0; x < pw; ++x) {
      // v stays within ±1.3. The noise is one value per pixel shared by the three channels, which
      // makes the area costly to compress without shifting its hue; the clamp keeps the casts to a
      // byte in range.
      const double v = std::sin(x * 0.03) * std::cos(y * 0.05) + 0.3 * std::sin((x + y) * 0.11);
      const auto noise = static_cast<int>(random() % 16);
      put(px + x, py + y,
          {static_cast<std::uint8_t>(std::clamp(120 + v * 80 + noise, 0.0, 255.0)),
           static_cast<std::uint8_t>(std::clamp(140 + v * 60 + noise, 0.0, 255.0)),
           static_cast<std::uint8_t>(std::clamp(90 - v * 50 + noise, 0.0, 255.0))});
    }
  }
  for (int i = 0; i < 10; ++i) {
    // Braced initialisers are evaluated left to right, so the three random() calls give the same
    // colours with every compiler.
    fill(width / 2 - 300 + i * 60, height - 60, 48, 48,
         Rgb{static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random())});
  }
  return buffer;
}

struct Timing {
  double median;
  double mean;
};

// Takes a copy because it sorts. Needs at least one sample; with an even count the median is the
// upper of the two middle values, such as ms[20] of 40.
Timing summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (const double v : ms) sum += v;
  return {ms[ms.size() / 2], sum / static_cast<double>(ms.size())};
}

// Runs the two bodies alternately, so that load from elsewhere on the
// machine falls on both alike.
std::pair<Timing, Timing> measurePair(const std::function<void()>& first, const std::function<void()>& second,
                                      int runs) {
  // Three untimed rounds, so that first-use costs such as cold caches stay out of the samples.
  for (int i = 0; i < 3; ++i) first(), second();
  std::vector<double> a, b;
  const auto time = [](const std::function<void()>& body) {
    const auto start = Clock::now();
    body();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  for (int i = 0; i < runs; ++i) {
    a.push_back(time(first));
    b.push_back(time(second));
  }
  return {summarise(a), summarise(b)};
}

// TurboJPEG keeps its error text per handle, so pass the handle that made the failing call.
// Exiting here keeps a failed call from being reported as a time.
void check(int result, tjhandle handle) {
  if (result != 0) {
    std::fprintf(stderr, "TurboJPEG: %s\n", tjGetErrorStr2(handle));
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 40;
  std::printf("Broadcast image codec vs TurboJPEG direct (BGRA, quality 100, 4:4:4), %d runs, median (mean) ms\n\n",
              runs);
  std::printf("%-10s %-9s %16s %16s %7s\n", "frame", "step", "codec", "TurboJPEG", "ratio");

  for (const auto& [width, height] : {std::pair{1920, 1080}, std::pair{1280, 720}}) {
    const auto frame = screenLikeFrame(width, height);
    BroadcastImageCodec codec(1.0);

    // Direct use, with its buffers allocated once, as the best case.
    tjhandle compressor = tjInitCompress();
    tjhandle decompressor = tjInitDecompress();
    // The worst-case JPEG size for these dimensions. TJFLAG_NOREALLOC below forbids the library to
    // grow the buffer, so it must be this large from the start.
    const unsigned long bound = tjBufSize(width, height, TJSAMP_444);
    std::vector<unsigned char> jpegOut(bound);
    std::vector<unsigned char> pixelsOut(static_cast<std::size_t>(width) * 4 * height);
    unsigned long directSize = 0;
    const auto directEncode = [&] {
      const auto pixels = frame->lockForReading();
      unsigned char* out = jpegOut.data();
      // In and out parameter: the capacity before the call, the JPEG's size after it. Without this
      // reset the second run would offer only the first run's size as capacity.
      directSize = bound;
      check(tjCompress2(compressor, pixels.baseAddress(), width, static_cast<int>(pixels.bytesPerRow()), height,
                        TJPF_BGRA, &out, &directSize, TJSAMP_444, 100, TJFLAG_NOREALLOC),
            compressor);
    };
    // Filled by codecEncode and then read by both decode bodies, so encoding has to be measured
    // first and both decoders work on identical bytes.
    std::vector<std::uint8_t> jpeg;
    const auto codecEncode = [&] { jpeg = codec.encode(*frame); };
    const auto [encodeCodec, encodeDirect] = measurePair(codecEncode, directEncode, runs);

    const auto directDecode = [&] {
      check(tjDecompress2(decompressor, jpeg.data(), jpeg.size(), pixelsOut.data(), width, width * 4, height,
                          TJPF_BGRA, 0),
            decompressor);
    };
    const auto codecDecode = [&] {
      auto decoded = codec.decode(jpeg, {width, height});
      // Uses the result and stops the run on a wrong size. The decoded buffer is let go inside the
      // timed body, so that cost counts too.
      if (decoded->width() != width) std::exit(1);
    };
    const auto [decodeCodec, decodeDirect] = measurePair(codecDecode, directDecode, runs);

    char label[32];
    std::snprintf(label, sizeof(label), "%dx%d", width, height);
    std::printf("%-10s %-9s %7.2f (%6.2f) %7.2f (%6.2f) %7.3f\n", label, "encode", encodeCodec.median, encodeCodec.mean,
                encodeDirect.median, encodeDirect.mean, encodeCodec.median / encodeDirect.median);
    std::printf("%-10s %-9s %7.2f (%6.2f) %7.2f (%6.2f) %7.3f\n", label, "decode", decodeCodec.median, decodeCodec.mean,
                decodeDirect.median, decodeDirect.mean, decodeCodec.median / decodeDirect.median);
    bench::reportResult("broadcast_codec", {std::string("encode ") + label + " median", encodeCodec.median, "ms"},
                        bench::Measure{"TurboJPEG direct encode", encodeDirect.median, "ms"});
    bench::reportResult("broadcast_codec", {std::string("decode ") + label + " median", decodeCodec.median, "ms"},
                        bench::Measure{"TurboJPEG direct decode", decodeDirect.median, "ms"});
    // At 1920x1080, a JPEG of 2,073,600 bytes would be 8.00 bits per pixel. Both sizes are those
    // of the last run.
    std::printf("%-10s JPEG %zu bytes (%.2f bits per pixel); direct %lu bytes\n\n", label, jpeg.size(),
                8.0 * static_cast<double>(jpeg.size()) / (width * height), directSize);
    tjDestroy(compressor);
    tjDestroy(decompressor);
  }
  return 0;
}
