// Scheme file reading and deep copies on a large generated file: 20 schemes of 100 controls (every
// control type in turn) and 50 images (five in each of the first ten schemes), as the writer lays it
// out (about 2.2 MB).
//   parse            the JSON parse alone
//   parse_and_read   the parse and the reader into the in-memory form
//   deep_copy        a copy of the read file, every control cloned
//   package_switch   the guest switching between two packages whose user copies are such files (about
//                    2 MiB each): read and installed, the previous data handed to the thread that frees
//                    it; each switch is checked to have installed the package's scheme file
//   key_to_touch     a key press until its touch frame goes to the guest while another thread switches
//                    packages back to back (target: p99 <= 5 ms)
// The aims are ratios measured in interleaved rounds after the rows. The least a scheme file's parse
// costs, the floor of the switch and of the scheme's read alike, is reading the file into memory by one
// read call and parsing it with Boost.JSON onto one arena: the scheme's read (the player's own, file to
// in-memory form) is held to 3x it, and the switch, which reads the file the same way, turns the tree
// into the in-memory form, keeps a saved copy and installs it, to 2.5x it. The deep copy is held to at
// most half the scheme's read, which every switch makes before its saved copy: what the copy adds to a
// switch. Beside it, for reading, the copy against the least a copy of the same typed data costs: each
// heap block the copy makes (recorded once, by size, from one copy of the same scheme data) allocated
// and its bytes copied from a block of the same size, then all freed, as the copy's end frees its own
// (nothing of the player's runs in it); the copy cannot come under that, since it is its own work.
// The floor before, a copy of the file's parsed tree by the JSON library onto one arena, is timed in
// the same rounds and printed beside it.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <cstring>
#include <new>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_rows.h"
#include "imap/imap.h"
#include "kmm/kmm.h"
#include "kmm/kmm_cfg.h"
#include "xpl/xpl.h"

namespace json = boost::json;

// The sizes of the heap blocks made on this thread while tBlockSizes is set (the deep copy's floor).
thread_local std::vector<size_t>* tBlockSizes = nullptr;
void* operator new(size_t size) {
  if (std::vector<size_t>* sizes = tBlockSizes) {
    tBlockSizes = nullptr;  // the vector's own growth is not recorded
    sizes->push_back(size);
    tBlockSizes = sizes;
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// One control object of each of the 23 types, with every member its writer writes.
std::vector<json::value> controlsOfEveryType() {
  const char* minimal[] = {
      R"({"Type": "Tap", "X": 10, "Y": 20, "Key": "A", "Key_alt1": "GamepadA"})",
      R"({"Type": "TapRepeat", "X": 1, "Y": 2, "Key": "B"})",
      R"({"Type": "Dpad", "X": 20, "Y": 70, "KeyUp": "W", "KeyDown": "S", "KeyLeft": "A", "KeyRight": "D"})",
      R"({"Type": "Swipe", "X1": 1, "Y1": 2, "X2": 3, "Y2": 4, "Key": "Space"})",
      R"({"Type": "Scroll", "X": 50, "Y": 50})",
      R"({"Type": "Pan", "X": 60, "Y": 40, "KeyStartStop": "F1"})",
      R"({"Type": "Rotate", "X": 30, "Y": 30, "KeyClock": "E", "KeyAntiClock": "Q"})",
      R"({"Type": "Zoom", "X1": 40, "Y1": 40, "X2": 60, "Y2": 60, "KeyIn": "OemPlus", "KeyOut": "OemMinus"})",
      R"({"Type": "MouseZoom", "X1": 45, "Y1": 45, "X2": 55, "Y2": 55, "KeyModifier": "Shift"})",
      R"({"Type": "Tilt", "X": 50, "Y": 50, "KeyUp": "I", "KeyDown": "K", "KeyLeft": "J", "KeyRight": "L"})",
      R"({"Type": "MOBADpad", "X": 15, "Y": 75, "KeyMove": "MouseRButton", "KeyCancel": "Esc"})",
      R"({"Type": "MOBASkill", "X": 85, "Y": 80, "KeyActivate": "Q", "KeyCancel": "Esc"})",
      R"({"Type": "FreeLook", "X": 70, "Y": 30, "Key": "V"})",
      R"({"Type": "State", "X": 5, "Y": 5, "Key": "Tab", "Name": "inventory"})",
      R"({"Type": "Script", "X": 25, "Y": 25, "Key": "F5", "Commands": ["tap 10 10", "wait 100"]})",
      R"({"Type": "SendOriginalKeys", "Comments": "pass through"})",
      R"({"Type": "DontForwardKeys"})",
      R"({"Type": "Alias", "KeyIn": "Up", "KeyOut": "W"})",
      R"({"Type": "EdgeScroll", "X": 50, "Y": 50})",
      R"({"Type": "Callback", "X": 1, "Y": 99, "Id": "cb1", "Action": "open"})",
      R"({"Type": "LockCursor", "Key": "F8"})",
      R"({"Type": "NativeCursor", "Key": "F9"})",
      R"({"Type": "GenericSwipe", "X": 50, "Y": 50, "Activate": "F10"})",
  };
  std::vector<json::value> out;
  for (const char* text : minimal) out.push_back(KmmControl::fromJson(json::parse(text))->toJson());
  return out;
}

std::string generatedFile() {
  const std::vector<json::value> controls = controlsOfEveryType();
  json::array schemes;
  for (int s = 0; s < 20; ++s) {
    json::array gameControls;
    for (int c = 0; c < 100; ++c) gameControls.push_back(controls[c % controls.size()]);
    json::array images;
    for (int i = 5 * s; i < 5 * s + 5 && i < 50; ++i)
      images.push_back(json::object{{"ImageId", "image" + std::to_string(i)},
                                    {"ImageType", "Button"},
                                    {"DetectColor", i % 2 == 0},
                                    {"MatchColor", "0xFF000080"},
                                    {"TextureCRC", "0x1A2B3C4D"},
                                    {"TextureIndex", i},
                                    {"VertexIndex", 2 * i},
                                    {"TextureCoord", json::array{0.25, 0.75}},
                                    {"VertexRect", json::array{10.5, 20.5, 30.5, 40.5}}});
    schemes.push_back(json::object{{"Name", "Scheme " + std::to_string(s)},
                                   {"BuiltIn", s < 10},
                                   {"Selected", s == 3},
                                   {"GameControls", std::move(gameControls)},
                                   {"Images", std::move(images)}});
  }
  const json::value file = json::object{{"MetaData", json::object{{"ParserVersion", "17"}}},
                                        {"ControlSchemes", std::move(schemes)},
                                        {"Strings", json::object{{"en", json::object{{"k", "v"}}}}}};
  std::ostringstream out;
  xjsonPrettyPrint(file, out);
  return out.str();
}

const std::string& fileText() {
  static const std::string text = generatedFile();
  return text;
}

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(fileText()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileText().size()));
  state.counters["file_bytes"] = static_cast<double>(fileText().size());
}

void BM_ParseAndRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kmmCfgFromJson("com.example.bench", json::parse(fileText())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fileText().size()));
}

void BM_DeepCopy(benchmark::State& state) {
  const KmmCfg cfg = kmmCfgFromJson("com.example.bench", json::parse(fileText()));
  for (auto _ : state) {
    KmmCfg copy(cfg);
    benchmark::DoNotOptimize(copy);
  }
}

// A data folder of its own under a fresh system root (removed at exit), with both packages' user copies.
const std::string& switchPackagesReady() {
  static const std::string dir = [] {
    const std::string base = bench::tempDir("lkv-bench-kmm");
    setenv("LKV_SYSROOT", (base + "/root").c_str(), 1);
    if (!xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "UserDefinedDir", base + "/data"))
      bench::failAndExit("package switch set-up", "the data folder could not be registered (xregSetString)");
    const std::string users = base + "/data/Engine/UserData/InputMapper/UserFiles";
    bench::makeFolders(users, "package switch set-up");
    for (const char* package : {"com.example.one", "com.example.two"}) {
      std::ofstream file(users + "/" + package + ".cfg");
      file << fileText();
      file.close();
      if (!file) bench::failAndExit("package switch set-up", ("the scheme file of " + std::string(package) +
                                                             " could not be written").c_str());
    }
    ImapServices services = imapDefaultServices();
    services.sendTouchFrame = [](const uint32_t*) { return 0; };
    services.sendScancode = [](uint32_t, bool) { return 0; };
    imapServices() = services;
    imapCtx()->windowActive = true;
    return base;
  }();
  return dir;
}

// Empty when the switch to `package` installed its scheme file (20 schemes, the fourth selected), else
// what went wrong: a switch that failed must not be timed as a fast one.
std::string switchFault(int rc, const std::string& package) {
  if (rc != 0) return "kmmOnActivityDisplayed(" + package + ") returned " + std::to_string(rc);
  const KmmCfg saved = kmmGetSavedCfg();
  if (saved.package != package) return "the installed scheme is of \"" + saved.package + "\", not " + package;
  if (saved.ControlSchemes.size() != 20 || saved.activeSchemeIndex != 3)
    return "the installed scheme of " + package + " is not its file (" + std::to_string(saved.ControlSchemes.size()) +
           " schemes, selected " + std::to_string(saved.activeSchemeIndex) + ")";
  return "";
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_PackageSwitch(benchmark::State& state) {
  switchPackagesReady();
  std::vector<double> times;
  int n = 0;
  for (auto _ : state) {
    const char* package = ++n % 2 ? "com.example.one" : "com.example.two";
    const auto start = std::chrono::steady_clock::now();
    const int rc = kmmOnActivityDisplayed(package);
    times.push_back(msSince(start));
    state.PauseTiming();
    const std::string wrong = switchFault(rc, package);
    state.ResumeTiming();
    if (!wrong.empty()) {
      state.SkipWithError(wrong.c_str());
      break;
    }
  }
  state.counters["p50_ms"] = percentile(times, 0.5);
  state.counters["p99_ms"] = percentile(times, 0.99);
}

// The least a scheme file's parse costs: the file read into memory by one read call and parsed onto one
// arena.
void readAndParse(const std::string& path) {
  std::string text;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) bench::failAndExit("reading and parsing a scheme file", ("cannot open " + path).c_str());
  std::fseek(f, 0, SEEK_END);
  text.resize(static_cast<size_t>(std::ftell(f)));
  std::fseek(f, 0, SEEK_SET);
  const bool whole = std::fread(text.data(), 1, text.size(), f) == text.size();
  std::fclose(f);
  if (!whole) bench::failAndExit("reading and parsing a scheme file", ("cannot read " + path).c_str());
  boost::json::monotonic_resource arena;
  benchmark::DoNotOptimize(json::parse(text, &arena));
}

void BM_KeyToTouchDuringSwitches(benchmark::State& state) {
  switchPackagesReady();
  static std::atomic<uint64_t> frames{0};
  ImapServices services = imapServices();
  services.sendTouchFrame = [](const uint32_t*) {
    ++frames;
    return 0;
  };
  imapServices() = services;
  std::atomic<bool> stop{false};
  std::thread switcher([&stop] {
    for (int n = 0; !stop; ++n) kmmOnActivityDisplayed(n % 2 ? "com.example.one" : "com.example.two");
  });
  std::vector<double> times;
  // Tap A of the generated scheme (key code of "A").
  const uint32_t key = uiKeyCodeFromName("A");
  for (auto _ : state) {
    const uint64_t before = frames;
    const auto start = std::chrono::steady_clock::now();
    imapHandleKeyEvent(1, key, 0);
    // The frame may wait for the runtime's lock while a switch installs: spin until it went out or
    // the switch lifted every finger (a second has passed).
    while (frames == before && msSince(start) < 1000) std::this_thread::yield();
    times.push_back(msSince(start));
    imapHandleKeyEvent(2, key, 0);
  }
  stop = true;
  switcher.join();
  state.counters["p50_ms"] = percentile(times, 0.5);
  state.counters["p99_ms"] = percentile(times, 0.99);
}

}  // namespace

BENCH_ROW(BM_PackageSwitch)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCH_ROW(BM_KeyToTouchDuringSwitches)->Unit(benchmark::kMillisecond)->Iterations(2000);
BENCH_ROW(BM_Parse)->Unit(benchmark::kMillisecond);
BENCH_ROW(BM_ParseAndRead)->Unit(benchmark::kMillisecond);
BENCH_ROW(BM_DeepCopy)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  bench::RowReporter rows;
  bench::runRows(&argc, argv, rows);
  if (rows.us("BM_PackageSwitch") > 0) {
    bench::printNoAim("package switch, p50 of the row alone", rows.counter("BM_PackageSwitch", "p50_ms"), " ms",
                      "its aim is the ratio to its floor below");
    // One switch against one read and parse of the file it switches to, the order turning each round.
    const std::string users = switchPackagesReady() + "/data/Engine/UserData/InputMapper/UserFiles/";
    int n = 0;
    const bench::PairedRatio r = bench::pairedRatioOf(
        [&n] {
          const char* package = ++n % 2 ? "com.example.one" : "com.example.two";
          const auto start = std::chrono::steady_clock::now();
          const int rc = kmmOnActivityDisplayed(package);
          const double us = msSince(start) * 1000;
          if (const std::string wrong = switchFault(rc, package); !wrong.empty())
            bench::failAndExit("package switch / reading and parsing the same file", wrong.c_str());
          return us;
        },
        [&n, &users] {
          const std::string path = users + (n % 2 ? "com.example.two" : "com.example.one") + ".cfg";
          const auto start = std::chrono::steady_clock::now();
          readAndParse(path);
          return msSince(start) * 1000;
        },
        21, 201, 15);
    bench::printRatioAim("package switch / reading and parsing the same file", r, bench::Aim::AtMost, 2.5);
  }
  if (rows.us("BM_KeyToTouchDuringSwitches") > 0)
    bench::printAim("key to touch frame during switches, p99", rows.counter("BM_KeyToTouchDuringSwitches", "p99_ms"),
                    " ms", bench::Aim::AtMost, 5);
  // The ratios in interleaved rounds, one read (or copy) a side. The scheme's read is the player's own,
  // from the package's file to the in-memory form; its floor reads the same file by one read call and
  // parses it onto one arena.
  const std::string userFile =
      switchPackagesReady() + "/data/Engine/UserData/InputMapper/UserFiles/com.example.one.cfg";
  const KmmCfg read = kmmCfgLoadForPackage("com.example.one");
  if (read.ControlSchemes.size() != 20)
    bench::failAndExit("scheme's read / parse", "kmmCfgLoadForPackage did not read the generated file");
  auto parse = [&userFile] { readAndParse(userFile); };
  auto schemeRead = [] { benchmark::DoNotOptimize(kmmCfgLoadForPackage("com.example.one")); };
  bench::printRatioAim("scheme's read (file to in-memory form) / the file read and parsed onto one arena",
                       bench::pairedRatio(schemeRead, parse, 1, 21, 201, 10), bench::Aim::AtMost, 3);
  // A scheme kept in memory is copied rather than read again: the copy is held to a copy of the same
  // file's parsed tree by the JSON library onto one arena (as the parse's floor parses onto one: the
  // least a copy of that tree costs), and its ratio to the scheme's own read (both the player's code) is
  // given beside it.
  const json::value tree = json::parse(fileText());
  auto copy = [&read] {
    KmmCfg c(read);
    benchmark::DoNotOptimize(c);
  };
  // The heap blocks one copy of that data makes, by size: the floor makes and fills as many of the same
  // sizes from blocks of its own, and frees them.
  std::vector<size_t> sizes;
  tBlockSizes = &sizes;
  copy();
  tBlockSizes = nullptr;
  size_t blockBytes = 0;
  std::vector<std::vector<unsigned char>> sources;
  sources.reserve(sizes.size());
  for (size_t size : sizes) {
    sources.emplace_back(size, static_cast<unsigned char>(size));
    blockBytes += size;
  }
  std::vector<void*> copies(sizes.size());
  auto copyBlocks = [&sizes, &sources, &copies] {
    for (size_t i = 0; i < sizes.size(); ++i) {
      copies[i] = ::operator new(sizes[i]);
      std::memcpy(copies[i], sources[i].data(), sizes[i]);
    }
    benchmark::ClobberMemory();
    for (void* block : copies) ::operator delete(block);
  };
  auto copyTree = [&tree] {
    boost::json::monotonic_resource arena;
    json::value c(tree, &arena);
    benchmark::DoNotOptimize(c);
  };
  std::vector<double> treeUs;
  const bench::PairedRatio deep = bench::pairedRatioOf([&copy] { return bench::timeBatch(copy, 1); },
                                                       [&] {
                                                         treeUs.push_back(bench::timeBatch(copyTree, 1));
                                                         return bench::timeBatch(copyBlocks, 1);
                                                       },
                                                       21, 201, 10);
  std::printf("deep copy's floor: %zu heap blocks of %zu bytes in all; the parsed tree's copy onto one arena (the "
              "floor before) %.2f us in the same rounds, %.2fx the blocks' copy\n",
              sizes.size(), blockBytes, bench::benchMedian(treeUs),
              deep.medianB > 0 ? bench::benchMedian(treeUs) / deep.medianB : 0);
  // The blocks' floor is the copy's own allocations and bytes, so the copy cannot come under it: the
  // ratio is printed for reading. What a user feels is the copy against the read it follows in every
  // switch (the saved copy is made once the file is read): the copy at most half the read.
  char blocksDetail[200];
  std::snprintf(blocksDetail, sizeof blocksDetail,
                "the floor makes the copy's own blocks, so the copy cannot come under it; middle half %.2f-%.2fx "
                "over %d interleaved rounds, medians %.2f us / %.2f us",
                deep.p25, deep.p75, deep.rounds, deep.medianA, deep.medianB);
  bench::printNoAim("deep copy / the same heap blocks made and copied", deep.median, "x", blocksDetail);
  const bench::PairedRatio overRead = bench::pairedRatio(copy, schemeRead, 1, 21, 201, 10);
  bench::printRatioAim("deep copy / scheme's read (what the copy adds to a switch's read)", overRead,
                       bench::Aim::AtMost, 0.5);
  return bench::exitStatus();
}
