/*
 * Turns the schemes of an imported configuration into rows and serves them to QML as a list model.
 * A fill compares the file's names with the package's and stores for each scheme a shown name and,
 * on a clash, a proposed one; the view then reads and edits the rows by role number. Model objects
 * hold no rows, so reads and writes through any of them reach the same vector. Only setData
 * announces a change, so a fill has to come before a view reads the model.
 */
#include "kmm/kmm_import_model.h"

#include <vector>

#include "kmm/kmm.h"
#include "kmm/kmm_cfg.h"

namespace {

// A name's position in this table is its role number, and the switches in data and
// kmmImportModelSetField repeat that order: a new role has to be added to all three.
constexpr int kRoleCount = 6;
constexpr const char* kRoleNames[kRoleCount] = {"name", "displayName", "updatedName",
                                                "isRenameRequired", "isBuiltIn", "isUpdatedNameValid"};

// One store for every model object of the process.
std::vector<KmmImportSchemeRow>& importSchemeRows() {
  // Allocated once and never deleted, so the rows outlive model objects destroyed late in the
  // process's exit.
  static auto* rows = new std::vector<KmmImportSchemeRow>();
  return *rows;
}

bool kmmImportRowInRange(int row) { return row >= 0 && size_t(row) < importSchemeRows().size(); }

// The proposed name when `displayName` is taken in the package (by the one rule of scheme names, which
// the import's own check applies), else empty.
void kmmImportRowName(KmmImportSchemeRow& row, const QString& base, const QStringList& existing,
                      const QStringList& all) {
  // The clash is tested on the shown name against the package alone; the proposal starts from the
  // plain name and is checked against `all`, which also holds the file's names.
  row.isRenameRequired = kmmSchemeNameTaken(existing, row.displayName);
  row.updatedName = row.isRenameRequired ? kmmMakeUniqueSchemeName(all, base.trimmed()) : QString();
}

}  // namespace

QHash<int, QByteArray> KmmImportSchemesViewModel::roleNames() const {
  QHash<int, QByteArray> names;
  for (int role = 0; role < kRoleCount; ++role) names.insert(role, kRoleNames[role]);
  return names;
}

int KmmImportSchemesViewModel::rowCount(const QModelIndex& parent) const {
  // Qt asks with a valid parent for the children of a row, and a flat list has none.
  return parent.isValid() ? 0 : int(importSchemeRows().size());
}

QVariant KmmImportSchemesViewModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || !kmmImportRowInRange(index.row())) return {};
  const KmmImportSchemeRow& r = importSchemeRows()[size_t(index.row())];
  switch (role) {
    case 0: return r.name;
    case 1: return r.displayName;
    case 2: return r.updatedName;
    case 3: return r.isRenameRequired;
    case 4: return r.isBuiltIn;
    case 5: return r.isUpdatedNameValid;
    default: return {};
  }
}

bool KmmImportSchemesViewModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || !kmmImportRowInRange(index.row())) return false;
  kmmImportModelSetField(index.row(), value, role);
  emit dataChanged(index, index, {role});
  return true;
}

QVariantMap KmmImportSchemesViewModel::get(int row) const {
  QVariantMap map;
  const QModelIndex i = index(row, 0);
  for (int role = 0; role < kRoleCount; ++role) map.insert(QString::fromLatin1(kRoleNames[role]), data(i, role));
  return map;
}

void kmmImportModelSetField(int row, const QVariant& value, int role) {
  if (!kmmImportRowInRange(row)) return;
  KmmImportSchemeRow& r = importSchemeRows()[size_t(row)];
  switch (role) {
    case 0: r.name = value.toString(); break;
    case 1: r.displayName = value.toString(); break;
    case 2: r.updatedName = value.toString(); break;
    case 3: r.isRenameRequired = value.toBool(); break;
    case 4: r.isBuiltIn = value.toBool(); break;
    case 5: r.isUpdatedNameValid = value.toBool(); break;
    default: break;
  }
}

void kmmImportModelSetRow(KmmImportSchemesViewModel* model, int row, QVariantMap& values) {
  for (int role = 0; role < kRoleCount; ++role) {
    const QString key = QString::fromLatin1(kRoleNames[role]);
    // A row cannot be updated in part: a map holding only updatedName empties both other texts and
    // sets the three flags to false.
    if (!values.contains(key)) values.insert(key, QVariant());
    model->setData(model->index(row, 0), values.value(key), role);
  }
}

KmmImportSchemeRow kmmImportModelRowAt(int row) {
  return kmmImportRowInRange(row) ? importSchemeRows()[size_t(row)] : KmmImportSchemeRow{};
}

int kmmImportModelRowCount() { return int(importSchemeRows().size()); }

void kmmImportModelFill(const KmmCfg& imported, const KmmCfg& current) {
  std::vector<KmmImportSchemeRow>& rows = importSchemeRows();
  rows.clear();
  QStringList existing;
  QStringList all;
  for (const KmmScheme& s : current.ControlSchemes) {
    if (!existing.contains(s.Name)) existing.append(s.Name);
    all.append(s.Name);
  }
  for (const KmmScheme& s : imported.ControlSchemes) all.append(s.Name);
  QStringList seen;
  const QString edited = QStringLiteral(" (Edited)");
  for (const KmmScheme& s : imported.ControlSchemes) {
    QString n = s.Name;
    // Each scheme adds one entry to `seen` and one to `rows`, so an index found here is also the
    // row's index.
    const qsizetype first = seen.indexOf(n);
    if (first >= 0) {
      if (!s.BuiltIn) {
        n += edited;
      } else {
        // A built-in scheme after the user's version: the user's row takes the suffix.
        KmmImportSchemeRow& earlier = rows[size_t(first)];
        // With a user scheme "A" followed by a built-in "A", row 0 becomes "A (Edited)" and the
        // new row stays "A". Its rename state is worked out again, because the package may have
        // "A" but not the longer name.
        seen[first] = n + edited;
        earlier.displayName = seen[first];
        kmmImportRowName(earlier, n, existing, all);
      }
    }
    seen.append(n);
    KmmImportSchemeRow row;
    row.name = s.Name;
    row.displayName = n;
    row.isBuiltIn = s.BuiltIn;
    row.isUpdatedNameValid = true;
    kmmImportRowName(row, n, existing, all);
    rows.push_back(std::move(row));
  }
}
