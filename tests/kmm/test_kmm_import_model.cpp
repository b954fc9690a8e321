// The import list's rows filled from a file's schemes against the package's, and the model that shows
// them (roles from 0, one row store for every model object).
#include <gtest/gtest.h>


#include <string>
#include <vector>

#include "kmm/kmm_cfg.h"
#include "kmm/kmm_import_model.h"
#include "kmm_test_env.h"
#include "log_capture.h"

// Checks how import rows are computed from a file's schemes and a package's schemes, and how the
// Qt model reads and writes those rows. cfgOf builds the two configurations, kmmImportModelFill
// turns them into rows, and rowsText flattens the rows for comparison. The rows are process-wide
// state shared by the model objects, so a test has to fill them before it reads them. The last
// test replays a folder of seed files through kmmFuzzImportOne.
bool kmmFuzzImportOne(const uint8_t* data, size_t size, const std::string& dir);

namespace {

struct S {
  const char* name;
  bool builtIn;
};

KmmCfg cfgOf(std::initializer_list<S> schemes) {
  KmmCfg cfg;
  for (const S& s : schemes) {
    KmmScheme scheme;
    scheme.Name = QString::fromUtf8(s.name);
    scheme.BuiltIn = s.builtIn;
    cfg.ControlSchemes.push_back(std::move(scheme));
  }
  return cfg;
}

// "displayName|updatedName|R" per row, R when a new name is required.
std::vector<std::string> rowsText() {
  std::vector<std::string> out;
  for (int i = 0; i < kmmImportModelRowCount(); ++i) {
    const KmmImportSchemeRow r = kmmImportModelRowAt(i);
    // A fresh fill must leave every row valid, also one that needs a new name; checked here so
    // that each table case covers it.
    EXPECT_TRUE(r.isUpdatedNameValid);
    out.push_back(r.displayName.toStdString() + "|" + r.updatedName.toStdString() + (r.isRenameRequired ? "|R" : ""));
  }
  return out;
}

TEST(KmmImportModel, FillNamesRowsAgainstThePackage) {
  struct Case {
    const char* what;
    std::initializer_list<S> file;
    std::initializer_list<S> package;
    std::vector<std::string> rows;
  };
  // Worked through for the last case: the user's "A" shares its name with the built-in one, so it
  // shows as "A (Edited)", which the package already has. The offer is built from the original
  // name, "A (1)" and not "A (Edited) (1)", and both rows get the same offer.
  const Case cases[] = {
      {"a taken name is offered one more than all names", {{"A", false}, {"B", true}}, {{"A", false}, {"D", false}},
       {"A|A (1)|R", "B|"}},
      {"user before built-in: the user's row takes the suffix", {{"A", false}, {"A", true}}, {{"D", false}},
       {"A (Edited)|", "A|"}},
      {"built-in before user", {{"A", true}, {"A", false}}, {}, {"A|", "A (Edited)|"}},
      {"later ones compare with the first", {{"A", false}, {"A", false}, {"A", false}}, {},
       {"A|", "A (Edited)|", "A (Edited)|"}},
      {"letter case or blanks differ: a new name, as the import's check wants", {{"a", false}, {"B ", false}},
       {{"A", false}, {"B", false}}, {"a|a (1)|R", "B |B (1)|R"}},
      {"the suffixed user row renamed against both lists", {{"A", false}, {"A", true}}, {{"A (Edited)", false}, {"A", true}},
       {"A (Edited)|A (1)|R", "A|A (1)|R"}},
  };
  for (const Case& c : cases) {
    kmmImportModelFill(cfgOf(c.file), cfgOf(c.package));
    EXPECT_EQ(rowsText(), c.rows) << c.what;
  }
  // The file's identity of each row stays: name and built-in flag.
  kmmImportModelFill(cfgOf({{"A", false}, {"A", true}}), cfgOf({}));
  // The suffix goes into displayName only: row 0 shows as "A (Edited)" while its name stays "A".
  EXPECT_EQ(kmmImportModelRowAt(0).name, QStringLiteral("A"));
  EXPECT_FALSE(kmmImportModelRowAt(0).isBuiltIn);
  EXPECT_TRUE(kmmImportModelRowAt(1).isBuiltIn);
}

TEST(KmmImportModel, ModelReadsAndWritesTheOneRowStore) {
  kmmtest::guiApp();
  KmmImportSchemesViewModel first(nullptr);
  kmmImportModelFill(cfgOf({{"A", false}, {"B", true}, {"C", false}}), cfgOf({{"A", false}}));
  // Made between the two fills, while first was made before both. Neither keeps rows of its own,
  // so both report the last fill.
  KmmImportSchemesViewModel second(nullptr);
  kmmImportModelFill(cfgOf({{"X", false}, {"Y", true}}), cfgOf({}));
  // A second fill replaces what the first model showed.
  EXPECT_EQ(first.rowCount(), 2);
  EXPECT_EQ(first.data(first.index(0, 0), 1).toString(), QStringLiteral("X"));
  // A row has no children, so a valid parent index gives zero and not the two rows.
  EXPECT_EQ(second.rowCount(second.index(0, 0)), 0);

  const QHash<int, QByteArray> roles = first.roleNames();
  ASSERT_EQ(roles.size(), 6);
  EXPECT_EQ(roles.value(0), QByteArray("name"));
  EXPECT_EQ(roles.value(5), QByteArray("isUpdatedNameValid"));

  const QVariantMap row1 = first.get(1);
  EXPECT_EQ(row1.keys(), (QStringList{"displayName", "isBuiltIn", "isRenameRequired", "isUpdatedNameValid", "name",
                                      "updatedName"}));
  EXPECT_EQ(row1.value("name").toString(), QStringLiteral("Y"));
  EXPECT_TRUE(row1.value("isBuiltIn").toBool());

  std::vector<QVector<int>> changed;
  // Only first is connected, so the write through second is missing from changed although it
  // reaches the shared row.
  QObject::connect(&first, &QAbstractItemModel::dataChanged,
                   [&changed](const QModelIndex&, const QModelIndex&, const QVector<int>& r) { changed.push_back(r); });
  EXPECT_TRUE(first.setData(first.index(1, 0), QStringLiteral("Z"), 2));
  EXPECT_TRUE(second.setData(second.index(1, 0), QStringLiteral("W"), 0));
  EXPECT_TRUE(first.setData(first.index(1, 0), QStringLiteral("ignored"), 9));
  const KmmImportSchemeRow r = kmmImportModelRowAt(1);
  EXPECT_EQ(r.updatedName, QStringLiteral("Z"));
  EXPECT_EQ(r.name, QStringLiteral("W"));
  EXPECT_EQ(r.displayName, QStringLiteral("Y"));
  // Each write on its own model; the unknown role is announced too.
  EXPECT_EQ(changed, (std::vector<QVector<int>>{{2}, {9}}));

  // Out of range: nothing to read, nothing written.
  for (int row : {-1, 2, 100}) {
    EXPECT_FALSE(first.data(first.index(row, 0), 0).isValid()) << row;
    EXPECT_FALSE(first.setData(first.index(row, 0), true, 3)) << row;
    // get and kmmImportModelRowAt take the bare number and must check the range themselves; they
    // answer with empty values.
    EXPECT_FALSE(first.get(row).value("name").isValid()) << row;
    EXPECT_TRUE(kmmImportModelRowAt(row).name.isEmpty()) << row;
  }
  EXPECT_FALSE(first.data(first.index(0, 0), 6).isValid());

  // A whole row written; a missing role writes an empty value.
  QVariantMap values{{"name", "N"}, {"isRenameRequired", true}, {"updatedName", "U"}};
  // The map comes back with the three missing roles added as empty values, so it grows from 3
  // entries to 6. isUpdatedNameValid, absent here, therefore ends up false.
  kmmImportModelSetRow(&first, 0, values);
  EXPECT_EQ(values.size(), 6);
  const KmmImportSchemeRow w = kmmImportModelRowAt(0);
  EXPECT_EQ(w.name, QStringLiteral("N"));
  EXPECT_TRUE(w.displayName.isEmpty());
  EXPECT_TRUE(w.isRenameRequired);
  EXPECT_FALSE(w.isUpdatedNameValid);
}

TEST(KmmImportFuzz, SeedCorpusReplays) {
  kmmtest::guiApp();
  kmmtest::dataDir();
  const std::string dir = lkvtest::makeTempDir("importfuzz");
  lkvtest::LogCapture quiet;
  const size_t files = lkvtest::forEachFileIn(LKV_KMM_IMPORT_CORPUS_DIR, [&dir](const std::string& path, const std::string& data) {
    EXPECT_TRUE(kmmFuzzImportOne(reinterpret_cast<const uint8_t*>(data.data()), data.size(), dir)) << path;
  });
  // A wrong or empty folder would otherwise pass without replaying anything.
  EXPECT_GT(files, 0u);
}

}  // namespace
