// Copy generation per photo, against vips doing the same work on the same files in the same run.
//
//   copies_bench make <dir> [count]        writes count (default 4) 6000 x 4000 photo-like JPEGs,
//                                          every second one stored sideways (EXIF orientation 6)
//   copies_bench run <dir> [rounds]        times ours and vips, photo by photo, and prints medians
//   copies_bench floor <dir> [photos] [rounds]
//                                          prints "decode_ms <median>": decoding alone, the serial
//                                          part of every photo (bench_import.sh's floor)
//                                          (the photos must be JPEGs)
//
// Ours: read the original and make both copies the way the processing worker does (make_copies:
// decode with EXIF, thumbnail fit 480 triangle q80 and web copy fit 2048 Lanczos3 q86 4:4:4, upright),
// both written to files. Alongside: decoding alone (libjpeg's work only, rows into a small reused
// buffer: the floor, since one thread must decode the whole file while everything else can spread
// over the other cores), the CPU time of the copy step (how many
// cores it keeps busy), and two photos at once, as the two workers run. vips: decode and
// autorotate, resize with the lanczos3 kernel to 2048 at Q 86 without chroma subsampling, and a
// linear resize to 480 at Q 80, both with --gap 0 (no shrink-on-load and no box pre-shrink: the full
// decoded image is resampled, as ours does). Ours and vips take turns on each photo so that drift
// hits both alike.
#include <cstdio>  // before jpeglib.h, which uses FILE and size_t

#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "server/image/decode.hpp"
#include "server/image/image.hpp"

namespace fs = std::filesystem;
namespace pl = zelvora_server::image;
using Clock = std::chrono::steady_clock;

namespace {

// A photo-like picture: smooth colour fields, mid-frequency texture and sensor-like noise, so that
// the JPEG carries about as much entropy data as a camera's.
std::vector<uint8_t> photo(uint32_t w, uint32_t h, uint32_t seed) {
  std::vector<uint8_t> px(size_t(w) * h * 3);
  uint32_t rng = seed * 2654435761u + 1;
  for (uint32_t y = 0; y < h; ++y) {
    const double fy = double(y) / h;
    for (uint32_t x = 0; x < w; ++x) {
      const double fx = double(x) / w;
      const double tex = 18 * std::sin(x * 0.21 + 6 * std::sin(y * 0.013 + seed)) * std::cos(y * 0.17);
      const double base[3] = {120 + 90 * std::sin(3 * fx + seed) * std::cos(2 * fy),
                              110 + 80 * std::cos(4 * fy - fx + seed),
                              100 + 70 * std::sin(5 * fx * fy + seed)};
      for (int c = 0; c < 3; ++c) {
        rng = rng * 1664525u + 1013904223u;
        const double noise = int((rng >> 24) % 13) - 6;
        px[(size_t(y) * w + x) * 3 + c] = uint8_t(std::clamp(base[c] + tex + noise, 0.0, 255.0));
      }
    }
  }
  return px;
}

// Camera-style: 4:2:0, quality 92, with an EXIF block carrying the orientation.
std::vector<uint8_t> camera_jpeg(const std::vector<uint8_t>& px, uint32_t w, uint32_t h, int orientation) {
  jpeg_compress_struct c;
  jpeg_error_mgr e;
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&c, &buf, &len);
  c.image_width = w, c.image_height = h, c.input_components = 3, c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 92, TRUE);
  jpeg_start_compress(&c, TRUE);
  // Little-endian TIFF with one IFD0 entry: Orientation (274), SHORT, 1.
  const uint8_t exif[] = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0,
                          0x12, 0x01, 3, 0, 1, 0, 0, 0, uint8_t(orientation), 0, 0, 0, 0, 0, 0, 0};
  jpeg_write_marker(&c, JPEG_APP0 + 1, exif, sizeof exif);
  while (c.next_scanline < h) {
    JSAMPROW row = const_cast<JSAMPROW>(px.data() + size_t(c.next_scanline) * w * 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> out(buf, buf + len);
  std::free(buf);
  return out;
}

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<uint8_t> b(fs::file_size(p));
  in.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()));
  return b;
}

void write_file(const fs::path& p, const std::vector<uint8_t>& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// CPU time of the whole process (every thread), in milliseconds.
double cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

[[noreturn]] void die(const fs::path& in, const zelvora::Error& e) {
  std::fprintf(stderr, "%s: %s\n", in.c_str(), e.full().c_str());
  std::exit(1);
}

// Decoding alone: libjpeg's work on the file, its rows written into a buffer of 16 rows that is
// used over and over, so that neither resampling nor fresh memory for a whole picture counts.
class DiscardRows final : public pl::detail::RowSink {
 public:
  bool begin(uint32_t w, uint32_t, pl::Layout layout, char*, size_t) noexcept override {
    stride_ = size_t(w) * pl::channels(layout) * pl::bytes_per_sample(layout);
    if (rows_.size() < 16 * stride_) rows_.resize(16 * stride_);
    return true;
  }
  uint8_t* row(uint32_t y) noexcept override { return rows_.data() + (y % 16) * stride_; }
  void done(uint32_t) noexcept override {}

 private:
  std::vector<uint8_t> rows_;
  size_t stride_ = 0;
};

double decode_only(const std::vector<uint8_t>& bytes, const fs::path& in) {
  static DiscardRows sink;
  const auto t = Clock::now();
  auto d = pl::detail::decode_jpeg_rows(bytes, sink);
  if (!d.ok()) die(in, d.error());
  return ms_since(t);
}

// One photo the way the worker does it: read, make both copies, write them. Exits on failure: a
// benchmark of a failing path is void.
void copies(const fs::path& in, const fs::path& out_dir, const std::string& tag) {
  const std::vector<uint8_t> bytes = read_file(in);
  auto c = pl::make_copies(bytes);
  if (!c.ok()) die(in, c.error());
  write_file(out_dir / ("ours-web" + tag + ".jpg"), c->web_jpeg);
  write_file(out_dir / ("ours-thumb" + tag + ".jpg"), c->thumb_jpeg);
}

struct Ours {
  double wall = 0, cpu = 0;
};

Ours ours(const fs::path& in, const fs::path& out_dir) {
  const double c0 = cpu_ms();
  const auto t0 = Clock::now();
  copies(in, out_dir, "");
  return {ms_since(t0), cpu_ms() - c0};
}

// vips has no one command for two outputs, so it runs in one of two ways, and we measure both:
//   kept: autorot (decode and turn, once) into its own format on /dev/shm, then the two resizes
//         read that file (three commands);
//   twice: each resize decodes and turns the original itself (two commands, two decodes, but no
//         72 MB intermediate file to write and map back in).
double run_vips(const std::string& cmd) {
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "vips failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return ms_since(t0);
}

struct VipsTimes {
  double kept, twice;
};

VipsTimes vips(const fs::path& in, const fs::path& out_dir, const fs::path& scratch) {
  // The long side is 6000 whichever way the photo stands, so the scales are the same for all.
  const double web_scale = 2048.0 / 6000.0, thumb_scale = 480.0 / 6000.0;
  const std::string v = scratch.string(), out = out_dir.string(), src = in.string();
  char web[1024], thumb[1024];
  std::snprintf(web, sizeof web,
                "'%s/vips-web.jpg[Q=86,subsample_mode=off,strip]' %.17g --kernel lanczos3 --gap 0",
                out.c_str(), web_scale);
  std::snprintf(thumb, sizeof thumb, "'%s/vips-thumb.jpg[Q=80,strip]' %.17g --kernel linear --gap 0",
                out.c_str(), thumb_scale);
  VipsTimes t;
  t.kept = run_vips("vips autorot '" + src + "' '" + v + "' && vips resize '" + v + "' " + web +
                    " && vips resize '" + v + "' " + thumb);
  fs::remove(scratch);
  t.twice = run_vips("vips resize '" + src + "[autorotate]' " + web + " && vips resize '" + src +
                     "[autorotate]' " + thumb);
  return t;
}

// What one vips command costs before it does any work (loading libvips and its modules, which is
// slow on a busy machine): a 1 x 1 image written to the scratch file.
double vips_startup(const fs::path& scratch) {
  const std::string cmd = "vips black '" + scratch.string() + "' 1 1";
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "vips failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  const double ms = ms_since(t0);
  fs::remove(scratch);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int make(const fs::path& dir, int count) {
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i) {
    const fs::path p = dir / ("photo-" + std::to_string(i) + ".jpg");
    if (fs::exists(p)) continue;
    const auto px = photo(6000, 4000, uint32_t(i + 1));
    const auto jpg = camera_jpeg(px, 6000, 4000, i % 2 ? 6 : 1);
    write_file(p, jpg);
    std::printf("wrote %s (%.1f MB, orientation %d)\n", p.c_str(), jpg.size() / 1e6, i % 2 ? 6 : 1);
  }
  return 0;
}

std::vector<fs::path> photos_in(const fs::path& dir) {
  std::vector<fs::path> photos;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".jpg") photos.push_back(e.path());
  std::sort(photos.begin(), photos.end());
  if (photos.empty()) {
    std::fprintf(stderr, "no photos in %s\n", dir.c_str());
    std::exit(1);
  }
  return photos;
}

int floor_cmd(const fs::path& dir, int count, int rounds) {
  std::vector<fs::path> photos = photos_in(dir);
  if (int(photos.size()) > count) photos.resize(size_t(count));
  std::vector<double> ms;
  decode_only(read_file(photos[0]), photos[0]);  // warm-up
  for (int r = 0; r < rounds; ++r)
    for (const auto& p : photos) ms.push_back(decode_only(read_file(p), p));
  std::printf("decode_ms %.1f\n", median(ms));
  return 0;
}

int run(const fs::path& dir, int rounds) {
  const std::vector<fs::path> photos = photos_in(dir);
  const fs::path out_dir = fs::temp_directory_path() / "copies-bench-out";
  fs::create_directories(out_dir);
  const fs::path scratch = fs::exists("/dev/shm") ? fs::path("/dev/shm/copies-bench.v") : out_dir / "x.v";

  // One untimed pass each, so that caches, the page cache and the thread pool are warm for all.
  ours(photos[0], out_dir);
  vips(photos[0], out_dir, scratch);

  std::vector<double> ours_ms, cpu_ms_per, decode_ms, kept_ms, twice_ms, startup_ms;
  for (int r = 0; r < rounds; ++r)
    for (const auto& p : photos) {
      // Alternate who goes first, so neither always runs on a hot or a cold machine.
      VipsTimes vt{};
      if (r % 2) vt = vips(p, out_dir, scratch);
      decode_ms.push_back(decode_only(read_file(p), p));
      const Ours o = ours(p, out_dir);
      ours_ms.push_back(o.wall);
      cpu_ms_per.push_back(o.cpu);
      if (!(r % 2)) vt = vips(p, out_dir, scratch);
      kept_ms.push_back(vt.kept);
      twice_ms.push_back(vt.twice);
      startup_ms.push_back(vips_startup(scratch));
    }

  // Two photos at a time, one thread each, as the two processing workers run.
  const int pairs = std::max<int>(4, int(photos.size()) * rounds / 2);
  const auto t_pairs = Clock::now();
  for (int i = 0; i < pairs; ++i) {
    std::thread other([&, i] { copies(photos[(2 * i) % photos.size()], out_dir, "-a"); });
    copies(photos[(2 * i + 1) % photos.size()], out_dir, "-b");
    other.join();
  }
  const double pair_rate = 2 * pairs / (ms_since(t_pairs) / 1e3);

  const double o = median(ours_ms), cpu = median(cpu_ms_per), dec = median(decode_ms);
  std::printf("photos: %zu x %d rounds, 6000 x 4000 JPEG (4:2:0, q92), half with orientation 6\n",
              photos.size(), rounds);
  std::printf("decode alone (libjpeg only, the serial floor): median %.1f ms per photo\n", dec);
  std::printf("copy step (read, decode, both copies, encode, write): median %.1f ms per photo, %.2fx the decode\n",
              o, o / dec);
  std::printf("copy step CPU: median %.1f ms per photo, %.2f cores busy on average\n", cpu, cpu / o);
  std::printf("two photos at once, as the two workers: %.2f photos/s (floor 2 / decode: %.2f photos/s)\n",
              pair_rate, 2000.0 / dec);
  const double start = median(startup_ms);
  const double kept = median(kept_ms), twice = median(twice_ms);
  // Command start-up is no image work; the ratio that counts is against the faster way of running
  // vips without it, the strictest comparison for us.
  const double kept_net = std::max(1.0, kept - 3 * start), twice_net = std::max(1.0, twice - 2 * start);
  const double best = std::min(kept_net, twice_net);
  std::printf("vips start-up: %.1f ms per command\n", start);
  std::printf("vips median per photo, decoded once (3 commands): %.1f ms as run, %.1f ms without start-up\n",
              kept, kept_net);
  std::printf("vips median per photo, decoded twice (2 commands): %.1f ms as run, %.1f ms without start-up\n",
              twice, twice_net);
  std::printf("ratio ours/vips: %.2f against the faster vips without start-up (target <= 1.00)\n", o / best);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "make" && argc >= 3) return make(argv[2], argc > 3 ? std::atoi(argv[3]) : 4);
  if (cmd == "run" && argc >= 3) return run(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 3);
  if (cmd == "floor" && argc >= 3)
    return floor_cmd(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 4, argc > 4 ? std::max(1, std::atoi(argv[4])) : 3);
  std::fprintf(stderr, "usage: %s make <dir> [count] | run <dir> [rounds] | floor <dir> [photos] [rounds]\n", argv[0]);
  return 2;
}
