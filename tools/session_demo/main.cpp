// One whole local session, for a person to watch the product work end to
// end: the real `tarvo` in agent mode against the signalling test server on
// 127.0.0.1, a private Xvfb when there is no DISPLAY (or when asked for), and
// the WebRTC test viewer, which authenticates with the host's password,
// receives the screen, moves the pointer, writes what it received as a PNG
// and prints the session's figures. It ends by itself within seconds.
//
//   session_demo --tarvo build/host/tarvo [--out session.png] [--own-display] [--size 1024x640]
//
// WebRTC sees every interface of the machine: it runs only inside a private
// network namespace where lo is the only interface (./run-session.sh makes
// one).
#include <fmt/format.h>
#include <net/if.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/png.h"
#include "tests/support/scratch.h"
#include "tests/support/xvfb.h"
#include "tools/session_demo/local_host.h"
#include "tools/session_demo/received_picture.h"
#include "tools/session_demo/test_card.h"
#include "tools/session_demo/viewer_session.h"

namespace tarvo::demo {
namespace {

// The received picture may differ from the screen by what JPEG at the
// session's quality loses; a black, shifted or missing tile is far more.
constexpr double kMaxMeanDifference = 12.0;

struct Args {
  std::string tarvo;
  std::filesystem::path out = "session.png";
  bool own_display = false;
  uint32_t width = 1024;
  uint32_t height = 640;
};

void usage() {
  std::fprintf(stderr,
               "uso: session_demo --tarvo RUTA [--out FICHERO.png] [--own-display] [--size ANCHOxALTO]\n");
}

std::optional<Args> parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--tarvo" && has_value) {
      a.tarvo = argv[++i];
    } else if (arg == "--out" && has_value) {
      a.out = argv[++i];
    } else if (arg == "--own-display") {
      a.own_display = true;
    } else if (arg == "--size" && has_value &&
               std::sscanf(argv[++i], "%ux%u", &a.width, &a.height) == 2 && a.width > 0 && a.height > 0) {
    } else {
      return std::nullopt;
    }
  }
  if (a.tarvo.empty()) return std::nullopt;
  return a;
}

// WebRTC gathers candidates on every interface it finds: outside a private
// network namespace the session would not stay on loopback.
Status only_loopback() {
  struct if_nameindex* all = if_nameindex();
  if (all == nullptr) return fail("if_nameindex: no se pudieron leer las interfaces de red");
  std::string others;
  for (auto* i = all; i->if_index != 0; ++i) {
    if (std::string(i->if_name) != "lo") others += std::string(others.empty() ? "" : ", ") + i->if_name;
  }
  if_freenameindex(all);
  if (!others.empty()) {
    return fail("hay interfaces de red además de lo (" + others +
                "): ejecútalo en una red privada, p. ej. con ./run-session.sh");
  }
  return ok();
}

bool display_set() {
  const char* d = std::getenv("DISPLAY");
  return d != nullptr && *d != '\0';
}

// A private Xvfb with the test card on it, unless a display is there to be
// used as it is.
Result<std::unique_ptr<test::XvfbServer>> open_screen(const Args& a) {
  if (display_set() && !a.own_display) {
    std::printf("pantalla: el display existente %s\n", std::getenv("DISPLAY"));
    return std::unique_ptr<test::XvfbServer>();
  }
  auto x = test::XvfbServer::start(a.width, a.height);
  if (!x) return fail(x.error());
  if (auto s = draw_test_card(); !s) return fail(s.error());
  std::printf("pantalla: Xvfb propio en %s (%ux%u) con una carta de ajuste\n", (*x)->display().c_str(), a.width,
              a.height);
  return x;
}

Status write_png(const RgbaBitmap& picture, const std::filesystem::path& out) {
  auto png = encode_png(picture);
  if (!png) return fail(png.error());
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  if (!file) return fail("no se pudo escribir " + out.string());
  return ok();
}

// What the viewer received against what the screen shows now (the test card
// does not change while the session runs).
Status compare_with_screen(const RgbaBitmap& picture) {
  auto screen = read_screen();
  if (!screen) return fail(screen.error());
  auto diff = mean_difference(picture, *screen);
  if (!diff) return fail(Error("la imagen recibida no es de la pantalla").caused_by(diff.error().display()));
  std::printf("  diferencia media con la pantalla: %.2f de 255\n", *diff);
  if (*diff > kMaxMeanDifference) return fail("la imagen recibida no se parece a la pantalla");
  return ok();
}

std::string point_text(const std::optional<std::pair<int, int>>& p) {
  return p ? fmt::format("({}, {})", p->first, p->second) : std::string("sin noticia");
}

void print_figures(const SessionFigures& f, const RgbaBitmap& picture) {
  auto rtts = f.round_trips;
  std::sort(rtts.begin(), rtts.end());
  auto ms = [](std::chrono::microseconds us) { return static_cast<double>(us.count()) / 1000.0; };
  std::printf("cifras de la sesión:\n");
  std::printf("  autenticado a los %lld ms de la petición\n", static_cast<long long>(f.until_bound.count()));
  std::printf("  primer fotograma: %lld ms tras la petición, %lld ms tras la autenticación\n",
              static_cast<long long>(f.first_frame_after_request.count()),
              static_cast<long long>(f.first_frame_after_bound.count()));
  std::printf("  pantalla entera (%ux%u): %lld ms tras la autenticación\n", picture.width, picture.height,
              static_cast<long long>(f.whole_picture_after_bound.count()));
  std::printf("  teselas: %zu en %zu fotogramas; bytes de vídeo: %llu (JPEG %llu)\n", f.tiles, f.frames,
              static_cast<unsigned long long>(f.video_bytes), static_cast<unsigned long long>(f.jpeg_bytes));
  if (!rtts.empty()) {
    std::printf("  ida y vuelta (ping del canal config, %zu veces): mínimo %.2f ms, mediana %.2f ms, máximo %.2f ms\n",
                rtts.size(), ms(rtts.front()), ms(rtts[rtts.size() / 2]), ms(rtts.back()));
  }
  std::printf("  puntero: enviado a (%d, %d); X lo tiene en %s; el vídeo lo sitúa en %s\n", f.pointer_sent.first,
              f.pointer_sent.second, point_text(f.pointer_on_screen).c_str(),
              point_text(f.pointer_in_video).c_str());
}

void print_host_report(const LocalHost& host) {
  const auto lines = test::split_lines(test::read_file(host.log_path()));
  std::fprintf(stderr, "últimas líneas de %s:\n", host.log_path().c_str());
  for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i) {
    std::fprintf(stderr, "  %s\n", lines[i].c_str());
  }
  const std::string err = host.stderr_text();
  if (!err.empty()) std::fprintf(stderr, "salida de error de tarvo:\n%s\n", err.c_str());
}

// The agent's log beside the picture: the scratch folder goes at the end.
std::filesystem::path keep_log(const LocalHost& host, const std::filesystem::path& out) {
  std::filesystem::path kept = out;
  kept.replace_extension(".agent.log");
  std::error_code ec;
  std::filesystem::copy_file(host.log_path(), kept, std::filesystem::copy_options::overwrite_existing, ec);
  return ec ? std::filesystem::path() : kept;
}

Status run(const Args& a, const test::XvfbServer* own_screen) {
  LocalHost host;
  Status s = host.start(std::filesystem::absolute(a.tarvo).string());
  ReceivedPicture picture;
  Result<SessionFigures> figures = s ? run_viewer_session(host, picture) : fail(s.error());
  if (figures) {
    print_figures(*figures, picture.bitmap());
    s = write_png(picture.bitmap(), a.out);
  } else {
    s = fail(figures.error());
  }
  if (s && own_screen != nullptr) s = compare_with_screen(picture.bitmap());
  if (s && own_screen != nullptr && !pointer_arrived(*figures)) s = fail("el puntero no llegó adonde lo movió el visor");
  const Status stopped = host.stop();
  if (s) s = stopped;
  if (!s) print_host_report(host);
  if (s) std::printf("imagen recibida: %s\n", std::filesystem::absolute(a.out).c_str());
  if (const auto log = keep_log(host, a.out); !log.empty()) {
    std::printf("registro de tarvo: %s\n", std::filesystem::absolute(log).c_str());
  }
  return s;
}

}  // namespace
}  // namespace tarvo::demo

int main(int argc, char** argv) {
  using namespace tarvo::demo;
  // Line by line, so the figures and the errors come out in the order they happen.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto args = parse_args(argc, argv);
  if (!args) {
    usage();
    return 2;
  }
  if (auto s = only_loopback(); !s) {
    std::fprintf(stderr, "Error: %s\n", s.error().report().c_str());
    return 1;
  }
  auto screen = open_screen(*args);
  if (!screen) {
    std::fprintf(stderr, "Error: %s\n", screen.error().report().c_str());
    return 1;
  }
  const auto s = run(*args, screen->get());
  if (!s) {
    std::fprintf(stderr, "Error: %s\n", s.error().report().c_str());
    return 1;
  }
  return 0;
}
