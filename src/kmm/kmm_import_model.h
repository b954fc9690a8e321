// The list behind the import window: one row per scheme of the file being imported, with the name it
// is shown and imported under, whether the package already has that name and the new name the user
// may give it. The rows live in one store for the whole process that every model object shows; the
// import fills it and reads it back. GUI thread only.
#pragma once

#include <QAbstractListModel>
#include <QString>
#include <QVariant>
#include <QVariantMap>

struct KmmCfg;

struct KmmImportSchemeRow {
  QString name;         // the scheme's Name in the file
  QString displayName;  // name, or name + " (Edited)"
  QString updatedName;  // the proposed or typed new name; empty when none is needed
  bool isRenameRequired = false;
  bool isBuiltIn = false;
  bool isUpdatedNameValid = true;
};

// Roles 0 to 5 in the order of the row's fields (not from Qt's first user role).
class KmmImportSchemesViewModel : public QAbstractListModel {
  Q_OBJECT

 public:
  explicit KmmImportSchemesViewModel(QObject* parent) : QAbstractListModel(parent) {}
  QHash<int, QByteArray> roleNames() const override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  // Empty for a row out of range or a role outside 0 to 5.
  QVariant data(const QModelIndex& index, int role) const override;
  // False for a row out of range; any other role is announced, even one that changes nothing.
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  // Every role's name with the row's value; empty values for a row out of range.
  Q_INVOKABLE QVariantMap get(int row) const;
};

// Replaces the rows with those of `imported`'s schemes, named against `current`'s schemes.
void kmmImportModelFill(const KmmCfg& imported, const KmmCfg& current);
// A copy of the row; an empty row for one out of range.
KmmImportSchemeRow kmmImportModelRowAt(int row);
int kmmImportModelRowCount();
// Writes each role's value from `values` through the model (a missing one is added to `values` as an
// empty value, which writes an empty text or false).
void kmmImportModelSetRow(KmmImportSchemesViewModel* model, int row, QVariantMap& values);
// Role 0-2 a text, 3-5 a flag; other roles and rows out of range change nothing.
void kmmImportModelSetField(int row, const QVariant& value, int role);
