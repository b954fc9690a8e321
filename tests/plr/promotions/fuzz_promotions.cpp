// Fuzz entry point of the boot promotions read from outside: the first byte picks the cloud's reply
// (even) or the text of Promotions.json (odd), the rest is the body. A reply is handled as the cloud
// thread handles it (its downloads go nowhere) and its bundle read on its own; a stored file is read
// back. Every bundle read keeps names that stay inside the promotions folder, an action per promotion
// and a display time of at least -1. Also compiled into test_plr_boot_promotions, which replays the
// seed corpus (the data folder is the test's).
#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "cld/cld.h"
#include "plr/promotions/plr_cloud_data.h"
#include "xpl/xpl.h"

namespace {

void checkBundle(const PlrBootPromotionBundle* bundle) {
  if (!bundle) return;
  if (bundle->displayTimeMs < -1) __builtin_trap();
  for (const auto& p : bundle->promotions)
    if (!p || !p->action || !plrIsPromotionId(p->id)) __builtin_trap();
}

}  // namespace

int plrPromotionsFuzz(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  cldSetGetHandlerForTest([](const std::string&, CldResponseCallback) {});
  if (data[0] % 2 == 0) {
    const QJsonObject root = QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
    checkBundle(plrGetPromotionBundleFromJsonObj(root).get());
    plrOnPromotionsReply("com.example.game", 0, body);
  } else {
    const std::string path = (plrPromotionsFolder() / "Promotions.json").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
    const std::unique_ptr<PlrBootPromotionBundle> bundle = plrLoadPromotionBundleFromFile();
    checkBundle(bundle.get());
    if (bundle)
      for (const auto& p : bundle->promotions)
        if (p->image.empty() || p->image.find('/') != std::string::npos || p->image == "..") __builtin_trap();
  }
  return 0;
}

#ifndef LKV_PROMOTIONS_FUZZ_REPLAY
#include <filesystem>

#include "../../support/fuzz_qt_json_leak.h"
#include "utl/utl.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  xlogGetLogger()->isEnabled = [](int, int) { return 0; };
  // A system root and data folder of this run's own: replies may clear the promotions folder.
  char root[] = "/tmp/lkv-fuzz-promotions-XXXXXX";
  if (!::mkdtemp(root)) return 0;
  ::setenv("LKV_SYSROOT", root, 1);
  xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "UserDefinedDir", std::string(root) + "/data");
  plrPromotionsResetForTest("Pie64");
  std::filesystem::create_directories(plrPromotionsFolder());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return plrPromotionsFuzz(data, size); }
#endif
