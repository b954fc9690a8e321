// The metadata file as a document: parse, serialise, tree repair, the list's document, its changes
// and their merge into a newer file.
#include "mns/mns_metadata.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "mns/mns.h"
#include "mns/mns_context.h"
#include "mns/mns_json.h"
#include "mns/mns_view_model.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_MNS;

namespace {

constexpr const char* kLoader = "mnsLoadMacroMetadata";

QString mnsFold(const QString& name) { return name.toCaseFolded(); }

// The largest of `largest` and the rows' ids, never past the largest id a row may hold.
int32_t mnsLargestId(const std::vector<MnsMetaRow>& rows, int32_t largest) {
  for (const MnsMetaRow& row : rows) largest = std::max(largest, row.id);
  return std::min(largest, kMnsMaxRowId);
}

bool mnsReadOrganizationEntry(const QJsonObject& object, MnsMetaRow& row) {
  const MnsJsonReader r{kLoader, object};
  if (!r.string(__LINE__, "Name", row.name) || !r.boolean(__LINE__, "IsFolder", row.isFolder) ||
      !r.i32(__LINE__, "ID", row.id) || !r.i32(__LINE__, "ParentFolder", row.parentFolder) ||
      !r.boolean(__LINE__, "IsOpen", row.isOpen) || !r.boolean(__LINE__, "IsVisible", row.isVisible))
    return false;
  const QJsonValue order = object.value(QLatin1String("Order"));
  row.order = -1;
  return order.isUndefined() || order.isNull() || r.i32(__LINE__, "Order", row.order);
}

// An optional whole number of the file: missing or null keeps `out`.
bool mnsReadOptionalI32(const MnsJsonReader& r, int line, const char* key, int32_t& out) {
  const QJsonValue value = r.object.value(QLatin1String(key));
  if (value.isUndefined() || value.isNull()) return true;
  return r.i32(line, key, out);
}

bool mnsIsUsableName(const QString& name, bool isFolder) {
  if (mnsIsMacroFileName(name.toStdString())) return true;
  XLOGF_W("{}: {} \"{}\" dropped: its name cannot name a file of the macro folder", kLoader,
          isFolder ? "folder" : "macro", xlogEscape(name.toStdString()));
  return false;
}

}  // namespace

std::string mnsMetaDataPath() { return mnsMacroFolder() + "/MetaData.json"; }

int32_t mnsFreeId(const std::unordered_set<int32_t>& used, int64_t largest) {
  (void)used;
  // No room left above: an id below may be a removed row's, which a removal still waiting in another
  // instance would take for the new row. No new row is made.
  if (largest >= kMnsMaxRowId) return -1;
  return static_cast<int32_t>(std::max<int64_t>(largest + 1, 0));
}

void mnsRepairMetaTree(std::vector<MnsMetaRow>& rows) {
  const size_t n = rows.size();
  // Ids: unique, not negative (a negative id would read as "still to be given one") and not so large
  // that new rows would run out of ids above them. A row of an unusable id takes a new one after the
  // largest usable id, and the rows inside it follow it there.
  // A new id is one no row holds, later rows included, so that a row renumbered early never takes the
  // id of a row further on (whose rows would then follow the wrong folder).
  const auto usable = [](int32_t id) { return id >= 0 && id <= kMnsMaxRowId; };
  int64_t largest = -1;
  std::unordered_set<int32_t> taken;
  taken.reserve(n * 2);
  for (const MnsMetaRow& row : rows)
    if (usable(row.id)) {
      largest = std::max<int64_t>(largest, row.id);
      taken.insert(row.id);
    }
  std::unordered_set<int32_t> seen;
  seen.reserve(n * 2);
  // The rows of a folder whose id was unusable (negative, or past the range) follow it to its new id;
  // -1 is the top level's, never a folder's. Of duplicate ids the first row keeps the id and its rows.
  std::unordered_map<int32_t, int32_t> moved;
  for (MnsMetaRow& row : rows) {
    if (!usable(row.id) || seen.count(row.id)) {
      const int32_t old = row.id;
      // A file that used up its ids is mended all the same: the smallest id no row holds.
      row.id = mnsFreeId(taken, largest);
      if (row.id < 0)
        for (row.id = 0; taken.count(row.id);) ++row.id;
      largest = std::max<int64_t>(largest, row.id);
      taken.insert(row.id);
      if (!usable(old) && old != -1) moved.emplace(old, row.id);
    }
    seen.insert(row.id);
  }
  for (MnsMetaRow& row : rows)
    if (const auto it = moved.find(row.parentFolder); it != moved.end()) row.parentFolder = it->second;
  std::unordered_map<int32_t, size_t> indexOf;
  indexOf.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) indexOf.emplace(rows[i].id, i);
  // Parents: a folder row other than the row itself, else top level.
  for (MnsMetaRow& row : rows) {
    if (row.parentFolder == -1) continue;
    const auto it = indexOf.find(row.parentFolder);
    if (it == indexOf.end() || !rows[it->second].isFolder || row.parentFolder == row.id) row.parentFolder = -1;
  }
  // Loops: walking up from each row, a row met twice on one walk closes a loop; the link into it is cut.
  std::vector<uint8_t> state(n, 0);  // 0 not walked, 1 on the current walk, 2 done
  std::vector<size_t> path;
  for (size_t i = 0; i < n; ++i) {
    path.clear();
    size_t j = i;
    while (state[j] == 0) {
      state[j] = 1;
      path.push_back(j);
      if (rows[j].parentFolder == -1) break;
      const size_t parent = indexOf.at(rows[j].parentFolder);
      if (state[parent] == 1) {
        rows[j].parentFolder = -1;
        break;
      }
      j = parent;
    }
    for (size_t k : path) state[k] = 2;
  }
  // Tree order: each row followed by its subtree, siblings in their given order.
  std::vector<std::vector<size_t>> children(n);
  std::vector<size_t> roots;
  for (size_t i = 0; i < n; ++i) {
    if (rows[i].parentFolder == -1)
      roots.push_back(i);
    else
      children[indexOf.at(rows[i].parentFolder)].push_back(i);
  }
  std::vector<MnsMetaRow> ordered;
  ordered.reserve(n);
  std::vector<std::pair<const std::vector<size_t>*, size_t>> stack{{&roots, 0}};
  while (!stack.empty()) {
    auto& [list, next] = stack.back();
    if (next == list->size()) {
      stack.pop_back();
      continue;
    }
    const size_t i = (*list)[next++];
    ordered.push_back(std::move(rows[i]));
    if (!children[i].empty()) stack.push_back({&children[i], 0});
  }
  rows = std::move(ordered);
}

void mnsShowRowsAsTheirFoldersAre(std::vector<MnsMetaRow>& rows) {
  // Rows in tree order: the stack holds the folders above the row, each with whether it shows its rows.
  std::vector<std::pair<int32_t, bool>> above;
  for (MnsMetaRow& row : rows) {
    while (!above.empty() && above.back().first != row.parentFolder) above.pop_back();
    row.isVisible = above.empty() || above.back().second;
    if (row.isFolder) above.emplace_back(row.id, row.isVisible && row.isOpen);
  }
}

int mnsParseMetaData(const QByteArray& bytes, MnsMetaDocument& doc, std::vector<std::unique_ptr<MnsMacroInfo>>& records,
                     bool& hasOrganization, QJsonArray* organizationOut) {
  doc = MnsMetaDocument{};
  records.clear();
  hasOrganization = false;
  if (bytes.size() > kMnsMaxMetaDataBytes) {
    XLOG_E("%s: the file is %lld bytes, more than a metadata file holds", kLoader, static_cast<long long>(bytes.size()));
    return -1;
  }
  const QJsonObject object = QJsonDocument::fromJson(bytes).object();
  const MnsJsonReader r{kLoader, object};
  QJsonArray macros;
  if (!mnsReadOptionalI32(r, __LINE__, "NextMacroId", doc.nextMacroId) || !r.array(__LINE__, "Macros", macros) ||
      !mnsReadOptionalI32(r, __LINE__, "TabIndex", doc.tabIndex))
    return -1;
  const QJsonValue revision = object.value(QLatin1String("Revision"));
  if (revision.isDouble() && revision.toDouble() >= 0 && revision.toDouble() < 9e15)
    doc.revision = static_cast<int64_t>(revision.toDouble());
  const QJsonValue largestId = object.value(QLatin1String("LargestId"));
  // New rows take the ids after it, so it must leave room for them: at the very top new rows would take
  // the smallest free id again, and a removed row's id would come back.
  if (largestId.isDouble() && largestId.toDouble() >= 0 && largestId.toDouble() <= kMnsMaxRowId)
    doc.largestId = static_cast<int32_t>(largestId.toDouble());
  else if (!largestId.isUndefined())
    XLOGF_W("{}: LargestId {} is unusable, ignored", kLoader, QJsonDocument(QJsonArray{largestId}).toJson(QJsonDocument::Compact).toStdString());

  QHash<QString, QJsonObject> objectOf;
  for (const QJsonValue& element : macros) {
    const QJsonObject elementObject = element.toObject();
    std::unique_ptr<MnsMacroInfo> info = mnsConvertJsonObjToMacroInfo(elementObject);
    if (!info) return -1;
    if (!mnsIsUsableName(info->name, false)) continue;
    // The record as it would be written: a record the file holds in that form already is taken as it
    // stands.
    const std::unique_ptr<MnsMacroInfo>& record = records.emplace_back(std::move(info));
    objectOf.insert(record->name, mnsIsMacroObjectAsWritten(elementObject, *record) ? elementObject : record->toJson());
  }

  const QJsonValue organization = object.value(QLatin1String("Organization"));
  if (organizationOut) *organizationOut = organization.toArray();
  if (organization.isUndefined() || organization.isNull()) {
    // An older file: every macro at the top level, numbered in file order, oldest first.
    std::vector<std::pair<MnsCreationTime, MnsMetaRow>> legacy;
    for (size_t i = 0; i < records.size(); ++i) {
      MnsMetaRow row;
      row.name = records[i]->name;
      row.id = static_cast<int32_t>(i);
      row.macro = objectOf.value(row.name);
      legacy.emplace_back(records[i]->creationTime, std::move(row));
    }
    std::stable_sort(legacy.begin(), legacy.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& entry : legacy) doc.rows.push_back(std::move(entry.second));
    doc.largestId = mnsLargestId(doc.rows, doc.largestId);
    return 0;
  }
  QJsonArray entries;
  if (!r.array(__LINE__, "Organization", entries)) return -1;
  hasOrganization = true;
  for (const QJsonValue& element : entries) {
    MnsMetaRow row;
    if (!mnsReadOrganizationEntry(element.toObject(), row)) return -1;
    if (!mnsIsUsableName(row.name, row.isFolder)) continue;
    if (!row.isFolder) row.macro = objectOf.value(row.name);
    doc.rows.push_back(std::move(row));
  }
  mnsRepairMetaTree(doc.rows);
  doc.largestId = mnsLargestId(doc.rows, doc.largestId);
  return 0;
}

QByteArray mnsSerializeMetaData(const MnsMetaDocument& doc) {
  const QString last = mnsFold(doc.lastMacro);
  const QJsonObject* lastObject = nullptr;
  QByteArray bytes;
  bytes.reserve(static_cast<int>(doc.rows.size()) * 640 + 256);
  MnsJsonWriter w(bytes);
  w.beginObject();
  if (const int32_t largest = std::min(doc.largestId, kMnsMaxRowId); largest > mnsLargestId(doc.rows, -1)) {
    w.key(QStringLiteral("LargestId"));
    w.integer(largest);
  }
  w.key(QStringLiteral("MacroSchemaVersion"));
  w.integer(3);
  w.key(QStringLiteral("Macros"));
  w.beginArray();
  for (const MnsMetaRow& row : doc.rows) {
    if (row.isFolder || row.macro.isEmpty()) continue;
    if (!last.isEmpty() && mnsFold(row.name) == last) {
      lastObject = &row.macro;
      continue;
    }
    w.element();
    w.object(row.macro);
  }
  if (lastObject) {
    w.element();
    w.object(*lastObject);
  }
  w.endArray();
  w.key(QStringLiteral("NextMacroId"));
  w.integer(doc.nextMacroId);
  w.key(QStringLiteral("Organization"));
  w.beginArray();
  for (const MnsMetaRow& row : doc.rows) {
    w.element();
    w.beginObject();
    w.key(QStringLiteral("ID"));
    w.integer(row.id);
    w.key(QStringLiteral("IsFolder"));
    w.boolean(row.isFolder);
    w.key(QStringLiteral("IsOpen"));
    w.boolean(row.isOpen);
    w.key(QStringLiteral("IsVisible"));
    w.boolean(row.isVisible);
    w.key(QStringLiteral("Name"));
    w.string(row.name);
    w.key(QStringLiteral("Order"));
    w.integer(row.order);
    w.key(QStringLiteral("ParentFolder"));
    w.integer(row.parentFolder);
    w.endObject();
  }
  w.endArray();
  w.key(QStringLiteral("Revision"));
  w.integer(doc.revision);
  w.key(QStringLiteral("TabIndex"));
  w.integer(doc.tabIndex);
  w.endObject();
  return bytes;
}

MnsMetaDocument mnsMetaDocumentOfModel(const MnsMacroViewModel& model, const MnsMetaDocument& base,
                                       int32_t nextMacroId) {
  MnsMetaDocument doc;
  doc.nextMacroId = nextMacroId;
  doc.tabIndex = model.pTabIndex();
  doc.revision = base.revision;
  const auto& rows = model.rows();
  std::vector<const MnsMacroInfo*> ordered;
  ordered.reserve(rows.size());
  if (model.pTabIndex() == 1 && !model.savedOrder().empty()) {
    // "Recent" shows its own order; the file keeps the tree order saved when it was entered, and rows
    // added since after it.
    std::unordered_set<const MnsMacroInfo*> present, taken;
    for (const auto& row : rows) present.insert(row.get());
    for (const auto& [position, saved] : model.savedOrder()) {
      const auto it = model.folderIndex().find(saved.first);
      if (it == model.folderIndex().end() || !present.count(it->second.record.get())) continue;
      if (taken.insert(it->second.record.get()).second) ordered.push_back(it->second.record.get());
    }
    for (const auto& row : rows)
      if (!taken.count(row.get())) ordered.push_back(row.get());
  } else {
    for (const auto& row : rows) ordered.push_back(row.get());
  }
  std::unordered_map<int32_t, const MnsMetaRow*> baseById;
  baseById.reserve(base.rows.size());
  for (const MnsMetaRow& row : base.rows) baseById.emplace(row.id, &row);
  doc.rows.reserve(ordered.size());
  for (const MnsMacroInfo* info : ordered) {
    MnsMetaRow row;
    row.name = info->name;
    row.id = info->id;
    row.isFolder = info->isFolder;
    row.parentFolder = info->parentFolder;
    row.order = info->order;
    if (model.isSearchMode()) {
      // What a search or "Recent" opens and hides is the view's, not the tree's.
      const auto it = baseById.find(info->id);
      row.isOpen = it != baseById.end() && it->second->isOpen;
      row.isVisible = it == baseById.end() || it->second->isVisible;
    } else {
      row.isOpen = info->folderOpen;
      row.isVisible = info->isVisible;
    }
    if (!info->isFolder) {
      // A record unchanged since the base keeps the base's object, which is what it would write.
      const auto it = baseById.find(info->id);
      const bool unchanged = it != baseById.end() && !it->second->isFolder && it->second->name == info->name &&
                             mnsIsMacroObjectAsWritten(it->second->macro, *info);
      row.macro = unchanged ? it->second->macro : info->toJson();
    }
    doc.rows.push_back(std::move(row));
  }
  mnsRepairMetaTree(doc.rows);
  doc.largestId = mnsLargestId(doc.rows, std::max(model.largestId(), base.largestId));
  return doc;
}

namespace {

// Rows by folded name (the first row of a name wins) and each row's parent by folded name.
struct MnsNamedRows {
  explicit MnsNamedRows(const std::vector<MnsMetaRow>& rows) {
    std::unordered_map<int32_t, QString> nameOfId;
    for (size_t i = 0; i < rows.size(); ++i) {
      const QString folded = mnsFold(rows[i].name);
      if (!index.contains(folded)) {
        index.insert(folded, static_cast<int>(i));
        order.push_back(folded);
      }
      nameOfId.emplace(rows[i].id, folded);
    }
    parent.resize(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].parentFolder != -1) parent[i] = nameOfId[rows[i].parentFolder];
  }
  int find(const QString& folded) const { return index.value(folded, -1); }

  QHash<QString, int> index;
  std::vector<QString> order;
  std::vector<QString> parent;
};

bool mnsSameRow(const MnsMetaRow& a, const QString& parentA, const MnsMetaRow& b, const QString& parentB) {
  return a.name == b.name && a.isFolder == b.isFolder && parentA == parentB && a.isOpen == b.isOpen &&
         a.isVisible == b.isVisible && a.order == b.order && a.macro == b.macro;
}

}  // namespace

MnsMetaChanges mnsDiffMetaDocuments(const MnsMetaDocument& base, const MnsMetaDocument& ours) {
  MnsMetaChanges changes;
  const MnsNamedRows baseNames(base.rows), ourNames(ours.rows);
  std::vector<QString> ourCommon, baseCommon;
  for (size_t i = 0; i < ours.rows.size(); ++i) {
    const QString folded = mnsFold(ours.rows[i].name);
    const int b = baseNames.find(folded);
    if (b < 0 || !mnsSameRow(ours.rows[i], ourNames.parent[i], base.rows[static_cast<size_t>(b)],
                             baseNames.parent[static_cast<size_t>(b)]))
      changes.upserts.push_back(ours.rows[i]);
    if (b < 0) changes.added.insert(folded);
    if (b >= 0) ourCommon.push_back(folded);
  }
  for (const MnsMetaRow& row : base.rows) {
    const QString folded = mnsFold(row.name);
    if (ourNames.find(folded) < 0) {
      changes.removed.insert(folded);
      if (row.isFolder) changes.removedFolderIds.insert(folded, row.id);
    } else
      baseCommon.push_back(folded);
  }
  changes.reordered = ourCommon != baseCommon;
  return changes;
}

MnsMetaDocument mnsMergeMetaDocuments(const MnsMetaDocument& theirs, const MnsMetaDocument& ours,
                                      const MnsMetaChanges& changes) {
  // Work by name: parents are names until the ids are settled.
  struct Row {
    MnsMetaRow row;
    QString parent;  // folded name, empty at top level
    bool fromFile;
  };
  std::vector<Row> merged;
  const MnsNamedRows theirNames(theirs.rows), ourNames(ours.rows);
  for (size_t i = 0; i < theirs.rows.size(); ++i) {
    if (changes.removed.contains(mnsFold(theirs.rows[i].name))) continue;
    merged.push_back({theirs.rows[i], theirNames.parent[i], true});
  }
  QHash<QString, size_t> at;
  for (size_t i = 0; i < merged.size(); ++i) at.insert(mnsFold(merged[i].row.name), i);
  // A folder is its id, whatever its name: one removed and made anew under the same name by another
  // instance is another folder. A change made on a folder (or into one) that the file no longer holds
  // under that id is dropped; folders added here have no id the file knows yet and go by name.
  const auto heldAs = [&](const QString& folded, int32_t id) {
    const auto it = at.find(folded);
    return it != at.end() && merged[it.value()].row.isFolder && merged[it.value()].row.id == id;
  };
  for (const MnsMetaRow& upsert : changes.upserts) {
    const QString folded = mnsFold(upsert.name);
    const int ourIndex = ourNames.find(folded);
    QString parent = ourIndex >= 0 ? ourNames.parent[static_cast<size_t>(ourIndex)] : QString();
    const auto it = at.find(folded);
    const bool added = changes.added.contains(folded);
    const bool staleFolder = upsert.isFolder && !added && it != at.end() && !heldAs(folded, upsert.id);
    const bool staleParent = !parent.isEmpty() && !changes.added.contains(parent) && !heldAs(parent, upsert.parentFolder);
    // A row made here is kept whatever became of its folder: at the top level.
    if (added && staleParent) parent.clear();
    if (staleFolder || (staleParent && !added)) {
      XLOGF_I("{}: the change to \"{}\" was made on folder {} (id {}), which the file no longer holds; dropped",
              __func__, xlogEscape(upsert.name.toStdString()), staleFolder ? "itself" : "its parent",
              staleFolder ? upsert.id : upsert.parentFolder);
      continue;
    }
    if (it != at.end()) {
      Row& row = merged[it.value()];
      const int32_t id = row.row.id;  // the file's id stays with the file's row
      row.row = upsert;
      row.row.id = id;
      row.parent = parent;
    } else if (changes.added.contains(folded)) {
      at.insert(folded, merged.size());
      merged.push_back({upsert, parent, false});
    }
  }
  if (changes.reordered) {
    std::vector<Row> reordered;
    reordered.reserve(merged.size());
    std::vector<bool> placed(merged.size(), false);
    for (const QString& folded : ourNames.order) {
      const auto it = at.find(folded);
      if (it == at.end() || placed[it.value()]) continue;
      placed[it.value()] = true;
      reordered.push_back(merged[it.value()]);
    }
    for (size_t i = 0; i < merged.size(); ++i)
      if (!placed[i]) reordered.push_back(merged[i]);
    merged = std::move(reordered);
  }
  // Ids: the file's rows keep theirs; a row of ours whose id another row holds, or that the file's tree
  // has handed out already (to a row removed since), gets a new one.
  std::unordered_set<int32_t> used;
  int64_t largest = theirs.largestId;
  for (const Row& row : merged)
    if (row.fromFile) {
      used.insert(row.row.id);
      largest = std::max<int64_t>(largest, row.row.id);
    }
  const int64_t theirLargest = largest;
  for (const Row& row : merged)
    if (!row.fromFile) largest = std::max<int64_t>(largest, row.row.id);
  for (Row& row : merged) {
    if (row.fromFile) continue;
    if (row.row.id < 0 || used.count(row.row.id) || row.row.id <= theirLargest) {
      row.row.id = mnsFreeId(used, largest);
      largest = std::max<int64_t>(largest, row.row.id);
    }
    if (row.row.id < 0) continue;  // dropped below: the tree has no id left for it
    used.insert(row.row.id);
  }
  const auto noId = std::remove_if(merged.begin(), merged.end(), [](const Row& row) { return row.row.id < 0; });
  if (noId != merged.end()) {
    XLOGF_W("{}: {} rows made here not written: the tree has used up its ids", __func__, std::distance(noId, merged.end()));
    merged.erase(noId, merged.end());
  }
  QHash<QString, int32_t> idOf;
  for (const Row& row : merged)
    if (row.row.isFolder) idOf.insert(mnsFold(row.row.name), row.row.id);
  MnsMetaDocument doc;
  doc.rows.reserve(merged.size());
  for (Row& row : merged) {
    row.row.parentFolder = row.parent.isEmpty() ? -1 : idOf.value(row.parent, -1);
    doc.rows.push_back(std::move(row.row));
  }
  mnsRepairMetaTree(doc.rows);
  // A row keeps the visibility of the tree it was hidden or shown in; merged into another tree (its
  // folder deleted meanwhile, or closed by the other instance) it would be a hidden row at the top
  // level or a shown one in a closed folder, and a drop next to it would take the wrong parent.
  mnsShowRowsAsTheirFoldersAre(doc.rows);
  doc.nextMacroId = std::max(theirs.nextMacroId, ours.nextMacroId);
  doc.largestId = mnsLargestId(doc.rows, std::max(theirs.largestId, ours.largestId));
  doc.tabIndex = ours.tabIndex;
  doc.revision = theirs.revision;
  doc.lastMacro = ours.lastMacro;
  return doc;
}
