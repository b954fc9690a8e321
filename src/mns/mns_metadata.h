// The macro metadata file shared by all instances ("MetaData.json" in the macro folder) as a document:
// reading it, writing it, the changes a macro list made to the document it was filled from, and the
// merge of those changes into a newer file that another instance wrote meanwhile. Inside the module
// and its tests only.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QHash>
#include <QSet>
#include <QString>

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "mns/mns_macro.h"

class MnsMacroViewModel;

// One row of the list as the file keeps it: its "Organization" entry and, for a macro, its object of
// "Macros" (empty for a folder, or for a macro the file holds no object for).
struct MnsMetaRow {
  QString name;
  int32_t id = 0;
  bool isFolder = false;
  int32_t parentFolder = -1;
  bool isOpen = false;
  bool isVisible = true;
  int32_t order = -1;
  QJsonObject macro;
};

struct MnsMetaDocument {
  std::vector<MnsMetaRow> rows;  // tree order
  int32_t nextMacroId = 1;
  // The largest id a row of the tree has ever had: new rows take ids above it, so that the id of a
  // removed row never names another one (a removal waiting in another instance tells a folder made
  // anew under the same name by its id). The file keeps it as "LargestId" while it is above every
  // row's id; a file without it reads as the largest row id.
  int32_t largestId = -1;
  int32_t tabIndex = 0;
  int64_t revision = 0;  // one more at every write; a file without it is at 0
  // The name whose "Macros" object is written last (the macro a recording just added); may be empty.
  QString lastMacro;
};

// What a list changed against the document it was filled from or last wrote.
struct MnsMetaChanges {
  std::vector<MnsMetaRow> upserts;  // rows added or changed, in list order
  QSet<QString> added;              // the names of upserts that the base did not hold, folded
  QSet<QString> removed;            // names, folded to lower case
  // The ids the removed folders had, by folded name: a folder has no file that would tell a newer one
  // of the same name apart, its id does.
  QHash<QString, int32_t> removedFolderIds;
  bool reordered = false;
  bool empty() const { return upserts.empty() && removed.isEmpty() && !reordered; }
};

// Largest metadata file read.
inline constexpr qint64 kMnsMaxMetaDataBytes = 16 * 1024 * 1024;

// The file's path.
std::string mnsMetaDataPath();

// The whole parse of a file: 0 and the document with the macro records of "Macros" in file order,
// or -1 after its E lines. `hasOrganization` tells whether the tree came from "Organization" (else
// every macro is a top-level row numbered in "Macros" order). The rows are repaired into a tree:
// unknown or looping parents go to the top level, duplicate ids are renumbered, rows whose name cannot
// name a macro file are dropped (W), and the rows are put in tree order.
// `organization`, when given, receives the file's "Organization" array as it stands.
int mnsParseMetaData(const QByteArray& bytes, MnsMetaDocument& doc,
                     std::vector<std::unique_ptr<MnsMacroInfo>>& records, bool& hasOrganization,
                     QJsonArray* organization = nullptr);
// The file's bytes for a document (indented JSON).
QByteArray mnsSerializeMetaData(const MnsMetaDocument& doc);
// The id of a new row: the one after `largest`; -1 when that would pass kMnsMaxRowId (an id below may be
// a removed row's, so none is handed out again: no new row is made).
int32_t mnsFreeId(const std::unordered_set<int32_t>& used, int64_t largest);
// The largest id a row of the file may hold, and a "LargestId" the file may give. Rows only ever take
// the id after the largest one, so real files stay far below it; above it the ids would run out, and
// a removed row's id would come back.
inline constexpr int32_t kMnsMaxRowId = (1 << 30) - 1;
// Parents that no folder row carries and parent loops become top level, duplicate ids are renumbered
// and the rows are put in tree order (a stable walk of the given order).
void mnsRepairMetaTree(std::vector<MnsMetaRow>& rows);
// Rows in tree order are shown exactly where every folder above them is open: top-level rows and the
// rows of an open, shown folder are visible, every other row is hidden.
void mnsShowRowsAsTheirFoldersAre(std::vector<MnsMetaRow>& rows);

// The list's document: its rows in tree order (the saved order while the "Recent" tab shows), with
// the "IsOpen" and "IsVisible" of `base` while a search or "Recent" shows.
MnsMetaDocument mnsMetaDocumentOfModel(const MnsMacroViewModel& model, const MnsMetaDocument& base, int32_t nextMacroId);
MnsMetaChanges mnsDiffMetaDocuments(const MnsMetaDocument& base, const MnsMetaDocument& ours);
// `theirs` (a newer file) with `changes` applied, `ours` giving the order when it changed; the larger
// next-macro id; our tab index. A changed row that `theirs` no longer holds was removed by another
// instance and stays removed; an added row joins.
MnsMetaDocument mnsMergeMetaDocuments(const MnsMetaDocument& theirs, const MnsMetaDocument& ours,
                                      const MnsMetaChanges& changes);
