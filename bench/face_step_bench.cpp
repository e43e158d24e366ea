// The face step at the cost of real models (bench/make_bench_models.py), and what the end-to-end
// face benchmarks in scripts/bench_faces.sh need.
//
//   face_step_bench step MODELS [rounds]      the face step of one web-size copy (2048 x 1365) with
//       1, 5 and 24 faces: detection, then the embedding of every face, as a worker runs it; prints
//       the median and the slowest round per photo, and the detection and per-face shares.
//   face_step_bench photos DIR COUNT          COUNT 6000 x 4000 camera-like JPEGs with 1, 5 and 24
//       faces in turn, every second one stored sideways (EXIF orientation 6); prints the faces of
//       each ("photo-<i>.jpg <faces>").
//   face_step_bench selfie FILE               a phone-like selfie: 3024 x 4032 JPEG of about 3 MB
//       with one face.
//   face_step_bench selfie-parts MODELS FILE [rounds]   where a search's time goes before the
//       scoring: decoding the selfie, fitting it into 900 x 900, detection, embedding (medians).
//   face_step_bench search-setup DATA FACES MODELS SELFIE   a data folder with the face-search
//       event "bench" of FACES stored faces, 10 per ready photo: random unit vectors, and every
//       100th a near copy of the selfie's own embedding, so that a search finds 60 and more.
//
// The faces are the test faces (server/tests/support/faces_fixture.hpp), which the benchmark
// detector finds exactly; the background is photo-like but low in colour, so that it holds none.
#include <cstdio>  // before jpeglib.h, which uses FILE and size_t

#include <jpeglib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "server/db/pool.hpp"
#include "server/faces/engine.hpp"
#include "server/guest/guest.hpp"
#include "server/image/image.hpp"
#include "server/pipeline/worker.hpp"
#include "server/tests/support/faces_fixture.hpp"
#include "server/core/config.hpp"
#include "server/util/ids.hpp"

namespace fs = std::filesystem;
using namespace zelvora_server;
using faces::Detection;
using faces::FaceEngine;
using image::Image;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Photo-like (smooth fields, texture, sensor noise: about a camera's JPEG entropy) but with little
// colour: no channel is ever 128 levels above another, which the detector's face marks need.
Image photo(uint32_t w, uint32_t h, uint32_t seed) {
  Image img;
  img.width = w, img.height = h, img.layout = image::Layout::RGB8;
  img.data.resize(size_t(w) * h * 3);
  uint32_t rng = seed * 2654435761u + 1;
  for (uint32_t y = 0; y < h; ++y) {
    const double fy = double(y) / h;
    for (uint32_t x = 0; x < w; ++x) {
      const double fx = double(x) / w;
      const double tex = 18 * std::sin(x * 0.21 + 6 * std::sin(y * 0.013 + seed)) * std::cos(y * 0.17);
      double c[3] = {120 + 90 * std::sin(3 * fx + seed) * std::cos(2 * fy), 110 + 80 * std::cos(4 * fy - fx + seed),
                     100 + 70 * std::sin(5 * fx * fy + seed)};
      const double grey = (c[0] + c[1] + c[2]) / 3;
      for (int k = 0; k < 3; ++k) {
        rng = rng * 1664525u + 1013904223u;
        const double noise = int((rng >> 24) % 13) - 6;
        const double v = grey + 0.35 * (c[k] - grey) + tex + noise;
        img.data[(size_t(y) * w + x) * 3 + k] = uint8_t(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  return img;
}

// Where the faces go, as (stride, col, row) corners of the detector's grid: a portrait (1 face of
// a third of the frame's height), a small group (5) and a big group (24, 6 x 4), centred.
struct Corner {
  int stride, col, row;
};
std::vector<Corner> layout(int faces, uint32_t w, uint32_t h) {
  const auto fit = faces::fit_into_input(w, h);
  std::vector<Corner> out;
  auto grid = [&](int stride, int cols, int rows, int gap) {
    const int cells_x = int(fit.width) / stride, cells_y = int(fit.height) / stride;
    const int x0 = cells_x / 2 - gap * (cols - 1) / 2, y0 = cells_y / 2 - gap * (rows - 1) / 2;
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) out.push_back({stride, x0 + c * gap, y0 + r * gap});
  };
  const bool wide = w >= h;
  if (faces == 1) grid(32, 1, 1, 0);
  else if (faces == 5) grid(16, wide ? 5 : 1, wide ? 1 : 5, 6);
  else if (faces == 24) grid(8, wide ? 6 : 4, wide ? 4 : 6, 8);
  else die("faces per photo: 1, 5 or 24");
  return out;
}

void draw_faces(Image& img, int faces) {
  int n = 0;
  for (const Corner& c : layout(faces, img.width, img.height))
    faces::testing::draw_face_at(img, c.stride, c.col, c.row, faces::testing::person(n++ % faces::testing::kPersonCount));
}

// Turned a quarter to the left: stored this way with orientation 6, the picture shows upright.
Image stored_sideways(const Image& up) {
  Image s;
  s.width = up.height, s.height = up.width, s.layout = up.layout;
  s.data.resize(up.data.size());
  for (uint32_t y = 0; y < s.height; ++y)
    for (uint32_t x = 0; x < s.width; ++x) {
      const uint8_t* p = &up.data[(size_t(x) * up.width + (up.width - 1 - y)) * 3];
      std::copy(p, p + 3, &s.data[(size_t(y) * s.width + x) * 3]);
    }
  return s;
}

// Camera-style: 4:2:0, with an EXIF block carrying the orientation when it is not 1.
std::vector<uint8_t> camera_jpeg(const Image& img, int quality, int orientation) {
  jpeg_compress_struct c;
  jpeg_error_mgr e;
  c.err = jpeg_std_error(&e);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&c, &buf, &len);
  c.image_width = img.width, c.image_height = img.height, c.input_components = 3, c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  if (orientation != 1) {
    // Little-endian TIFF with one IFD0 entry: Orientation (274), SHORT, 1.
    const uint8_t exif[] = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0,
                            0x12, 0x01, 3, 0, 1, 0, 0, 0, uint8_t(orientation), 0, 0, 0, 0, 0, 0, 0};
    jpeg_write_marker(&c, JPEG_APP0 + 1, exif, sizeof exif);
  }
  while (c.next_scanline < img.height) {
    JSAMPROW row = const_cast<JSAMPROW>(img.data.data() + size_t(c.next_scanline) * img.row_bytes());
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> out(buf, buf + len);
  std::free(buf);
  return out;
}

void write_file(const fs::path& p, const std::vector<uint8_t>& b) {
  const fs::path tmp = p.string() + ".tmp";
  std::ofstream(tmp, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  fs::rename(tmp, p);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// User and system CPU time of the whole process, every thread of the runtime's included.
double cpu_seconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

int step(const fs::path& models, int rounds) {
  auto loaded = FaceEngine::load(models);
  if (!loaded || !*loaded) die("cannot load the models from " + models.string());
  FaceEngine& engine = ***loaded;
  std::printf("face step on a 2048 x 1365 web copy (detection, then every face embedded), %d rounds\n", rounds);
  std::printf("%6s %12s %12s %14s %14s %12s\n", "faces", "median ms", "slowest ms", "detect ms", "per face ms",
              "cores busy");
  for (int n : {1, 5, 24}) {
    Image web = photo(2048, 1365, uint32_t(n));
    draw_faces(web, n);
    std::vector<double> total, detect, per_face;
    double cpu = 0;
    for (int r = 0; r < rounds + 1; ++r) {  // the first round warms up
      const double c0 = cpu_seconds();
      const auto t0 = Clock::now();
      auto dets = engine.detect(web, pipeline::kFaceScoreThreshold);
      if (!dets) die(dets.error().full());
      if (int(dets->size()) != n) die("found " + std::to_string(dets->size()) + " faces, drew " + std::to_string(n));
      const auto t1 = Clock::now();
      for (const Detection& d : *dets) {
        auto e = engine.embed(web, d);
        if (!e) die(e.error().full());
      }
      const auto t2 = Clock::now();
      if (r == 0) continue;
      cpu += cpu_seconds() - c0;
      total.push_back(ms(t2 - t0));
      detect.push_back(ms(t1 - t0));
      per_face.push_back(ms(t2 - t1) / n);
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    double wall = 0;
    for (double t : total) wall += t / 1000;
    std::printf("%6d %12.0f %12.0f %14.0f %14.1f %12.1f\n", n, median(total),
                *std::max_element(total.begin(), total.end()), median(detect), median(per_face), cpu / wall);
    std::fflush(stdout);
  }
  return 0;
}

int camera_photos(const fs::path& dir, int count) {
  fs::create_directories(dir);
  const int per_photo[] = {1, 5, 24};
  for (int i = 0; i < count; ++i) {
    const int n = per_photo[i % 3];
    const int orientation = (i / 3) % 2 ? 6 : 1;
    const fs::path p = dir / ("photo-" + std::to_string(i) + ".jpg");
    if (!fs::exists(p)) {
      // The faces are placed on the upright picture.
      Image up = orientation == 6 ? photo(4000, 6000, uint32_t(i + 1)) : photo(6000, 4000, uint32_t(i + 1));
      draw_faces(up, n);
      write_file(p, camera_jpeg(orientation == 6 ? stored_sideways(up) : up, 92, orientation));
    }
    std::printf("%s %d\n", p.filename().c_str(), n);
  }
  return 0;
}

int selfie(const fs::path& file) {
  Image img = photo(3024, 4032, 77);
  const auto c = layout(1, img.width, img.height).front();
  faces::testing::draw_face_at(img, c.stride, c.col, c.row, faces::testing::person(3));
  const auto jpg = camera_jpeg(img, 94, 1);
  write_file(file, jpg);
  std::printf("%s (%.1f MB)\n", file.c_str(), double(jpg.size()) / 1e6);
  return 0;
}

int selfie_parts(const fs::path& models, const fs::path& file, int rounds) {
  auto loaded = FaceEngine::load(models);
  if (!loaded || !*loaded) die("cannot load the models from " + models.string());
  FaceEngine& engine = ***loaded;
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<double> t[4];
  for (int r = 0; r < rounds + 1; ++r) {
    auto t0 = Clock::now();
    auto img = image::decode_image(bytes);
    if (!img) die(img.error().full());
    auto t1 = Clock::now();
    Image fitted = image::fit(*img, 900, 900, image::Filter::Triangle);
    auto t2 = Clock::now();
    auto dets = engine.detect(fitted, 0.3f);
    if (!dets || dets->empty()) die("no face in the selfie");
    auto t3 = Clock::now();
    auto e = engine.embed(fitted, dets->front());
    if (!e) die(e.error().full());
    auto t4 = Clock::now();
    if (r == 0) continue;
    t[0].push_back(ms(t1 - t0)), t[1].push_back(ms(t2 - t1)), t[2].push_back(ms(t3 - t2)), t[3].push_back(ms(t4 - t3));
  }
  for (auto& v : t) std::sort(v.begin(), v.end());
  const size_t m = t[0].size() / 2;
  std::printf("selfie %zu bytes: decode %.0f ms, fit into 900 %.0f ms, detect %.0f ms, embed %.0f ms (medians of %d)\n",
              bytes.size(), t[0][m], t[1][m], t[2][m], t[3][m], rounds);
  return 0;
}

void must(const zelvora::Status& s, const char* what) {
  if (!s) die(std::string(what) + ": " + s.error().full());
}

int search_setup(const fs::path& data, size_t faces_wanted, const fs::path& models, const fs::path& selfie) {
  constexpr size_t kPerPhoto = 10, kMatchEvery = 100;
  auto loaded = FaceEngine::load(models);
  if (!loaded || !*loaded) die("cannot load the models from " + models.string());
  std::ifstream in(selfie, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto own = guest::embed_selfie(bytes, **loaded);
  if (!own || !*own) die("no face in the selfie " + selfie.string());
  const std::vector<float> query = std::move(**own);
  auto cfg = Config::load(data);
  if (!cfg) die(cfg.error().full());
  auto pool = db::Pool::open(cfg->db_path());
  if (!pool) die(pool.error().full());
  must((*pool)->run_schema_sync(), "schema");
  const std::string event_id = util::new_id();
  std::mt19937 rng(42);
  std::normal_distribution<float> normal;
  must((*pool)->with_transaction([&](db::Conn& c) -> zelvora::Status {
    auto e = c.exec("INSERT INTO events(id, slug, title, upload_token, created_at) VALUES (?1, 'bench', 'Bench', 't', 1)",
                    {event_id});
    if (!e) return e.error();
    std::string photo_id;
    for (size_t i = 0; i < faces_wanted; ++i) {
      if (i % kPerPhoto == 0) {
        photo_id = util::new_id();
        auto r = c.exec(
            "INSERT INTO photos(id, event_id, orig_hash, filename, bytes, status, face_status, created_at) "
            "VALUES (?1, ?2, ?3, 'x.jpg', 1, 'ready', 'done', ?4)",
            {photo_id, event_id, photo_id, int64_t(i)});
        if (!r) return r.error();
      }
      // A random direction; every 100th face is the selfie's own plus a little of it.
      std::vector<float> v(query.size());
      for (float& x : v) x = normal(rng);
      float len = 0;
      for (float x : v) len += x * x;
      for (float& x : v) x /= std::sqrt(len);
      if (i % kMatchEvery == 0)
        for (size_t j = 0; j < v.size(); ++j) v[j] = query[j] + 0.3f * v[j];
      len = 0;
      for (float x : v) len += x * x;
      for (float& x : v) x /= std::sqrt(len);
      auto bytes = faces::embedding_to_bytes(v);
      auto r = c.exec("INSERT INTO faces(id, photo_id, x1, y1, x2, y2, score, embedding) VALUES (?1, ?2, 0, 0, 1, 1, 1, ?3)",
                      {util::new_id(), photo_id, db::Blob(bytes.begin(), bytes.end())});
      if (!r) return r.error();
    }
    return {};
  }), "filling the database");
  std::printf("bench\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "step" && argc >= 3) return step(argv[2], argc > 3 ? std::atoi(argv[3]) : 5);
  if (cmd == "photos" && argc == 4) return camera_photos(argv[2], std::atoi(argv[3]));
  if (cmd == "selfie" && argc == 3) return selfie(argv[2]);
  if (cmd == "selfie-parts" && argc >= 4) return selfie_parts(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 7);
  if (cmd == "search-setup" && argc == 6) return search_setup(argv[2], std::stoul(argv[3]), argv[4], argv[5]);
  std::fprintf(stderr,
               "usage: face_step_bench step MODELS [rounds] | photos DIR COUNT | selfie FILE | "
               "selfie-parts MODELS FILE [rounds] | "
               "search-setup DATA FACES MODELS SELFIE\n");
  return 2;
}
