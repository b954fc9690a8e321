// Fuzz entry point of the scheme import: the bytes are the file the user picked, read for a fixed
// package, listed and imported with every row chosen. A refused file or a refused import leaves the
// package's schemes as they were; an import that succeeds leaves no two scheme names of the package
// equal when letter case is ignored, in the saved file. Also linked into test_kmm, which replays the
// seed corpus (corpus_import/) through it with the normal compiler.
#include <QFile>
#include <QSet>
#include <QUrl>

#include <boost/json/parse.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "kmm/kmm.h"
#include "kmm/kmm_cfg.h"
#include "kmm/kmm_editor.h"
#include "kmm/kmm_editor_schemes.h"
#include "kmm/kmm_import_model.h"
#include "xpl/xpl.h"

namespace {

constexpr char kFuzzPackage[] = "com.example.fuzzimport";

KmmCfg kmmFuzzPackageCfg() {
  KmmCfg cfg;
  cfg.package = kFuzzPackage;
  cfg.MetaData.ParserVersion = QStringLiteral("17");
  for (const char* name : {"Default", "custom", "Racing (1)"}) {
    KmmScheme s;
    s.Name = QString::fromLatin1(name);
    s.BuiltIn = s.Name == QLatin1String("Default");
    cfg.ControlSchemes.push_back(std::move(s));
  }
  cfg.ControlSchemes.front().Selected = true;
  cfg.activeSchemeIndex = 0;
  return cfg;
}

QStringList kmmFuzzNames(const KmmCfg& cfg) {
  QStringList names;
  for (const KmmScheme& s : cfg.ControlSchemes) names.append(s.Name);
  return names;
}

}  // namespace

// False when a refused import changed the package or a successful one left names equal but for case.
// `dir` is a folder for the import file.
bool kmmFuzzImportOne(const uint8_t* data, size_t size, const std::string& dir) {
  const std::string file = dir + "/import.cfg";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  KmmEditorContext& e = kmmEditorCtx();
  e.workingCfg = kmmFuzzPackageCfg();
  const QStringList before = kmmFuzzNames(e.workingCfg);
  if (!kmmGetImportSchemesModel(QUrl::fromLocalFile(QString::fromStdString(file))))
    return kmmFuzzNames(e.workingCfg) == before;
  QVariantList rows;
  for (int i = 0; i < kmmImportModelRowCount(); ++i) rows.append(i);
  const std::filesystem::path saved = kmmUserFilePath(kFuzzPackage);
  std::filesystem::remove(saved);
  if (!kmmImportSchemes(rows)) return kmmFuzzNames(e.workingCfg) == before && !std::filesystem::exists(saved);
  QFile in(QString::fromStdString(saved.string()));
  if (!in.open(QIODevice::ReadOnly)) return false;
  boost::system::error_code error;
  const boost::json::value json = boost::json::parse(in.readAll().toStdString(), error);
  if (error) return false;
  QSet<QString> seen;
  for (const boost::json::value& s : json.at("ControlSchemes").as_array()) {
    const QString folded = QString::fromStdString(std::string(s.at("Name").as_string())).toCaseFolded();
    if (seen.contains(folded)) return false;
    seen.insert(folded);
  }
  return true;
}

#ifdef LKV_KMM_IMPORT_FUZZER
#include <QCoreApplication>

#include <cstdlib>

#include "appc/appc.h"

static std::string g_fuzzDir;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  xlogGetLogger()->isEnabled = [](int, int) { return 0; };
  static QCoreApplication app(*argc, *argv);
  char name[] = "/tmp/kmm-import-fuzz-XXXXXX";
  g_fuzzDir = mkdtemp(name);
  xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "UserDefinedDir", g_fuzzDir);
  appcInit("Pie64");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kmmFuzzImportOne(data, size, g_fuzzDir)) __builtin_trap();
  return 0;
}
#endif
