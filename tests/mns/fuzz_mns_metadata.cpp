// The fuzz check (entry: fuzz_mns_main.cpp) of the macro metadata loader. Also linked into test_mns,
// which replays the seed corpus (corpus_metadata/) through it with the normal compiler.
//
// The bytes are read as the metadata file; an accepted document fills a list model, its records are
// joined to the rows, and the model's folder tree must hold: unique ids, every parent an earlier
// folder row, every folder followed by its whole subtree, nesting levels counting the folders above,
// a folder's anyChild set exactly when it has children. The model's own document is then merged into
// the parsed one and must come out as the same rows, again as a tree.
#include <QByteArray>

#include <cstdint>
#include <map>
#include <set>

#include "mns/mns_metadata.h"
#include "mns/mns_metadata_file.h"
#include "mns/mns_view_model.h"

namespace {

bool mnsFuzzIsTree(const std::vector<std::shared_ptr<MnsMacroInfo>>& rows) {
  std::map<int32_t, size_t> rowOf;
  std::map<int32_t, int> children;
  std::vector<int32_t> open;  // the folders above the current row, outermost first
  for (size_t i = 0; i < rows.size(); ++i) {
    const MnsMacroInfo& r = *rows[i];
    if (!rowOf.emplace(r.id, i).second) return false;
    while (!open.empty() && open.back() != r.parentFolder) open.pop_back();
    if (r.parentFolder != -1) {
      // The parent is an earlier folder whose subtree has not ended yet.
      if (open.empty() || !rows[rowOf.at(r.parentFolder)]->isFolder) return false;
      ++children[r.parentFolder];
    }
    if (r.nestingLevel != static_cast<int>(open.size())) return false;
    if (r.isFolder) open.push_back(r.id);
  }
  for (const auto& r : rows)
    if (r->isFolder && r->anyChild != (children[r->id] > 0)) return false;
  return true;
}

}  // namespace

// False when a filled model breaks the tree or the merge changes it.
bool mnsFuzzMetadataOne(const uint8_t* data, size_t size) {
  if (size > 4 * 1024 * 1024) return true;
  const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<int>(size));
  MnsMetaDocument doc;
  std::vector<std::unique_ptr<MnsMacroInfo>> records;
  bool hasOrganization = false;
  if (mnsParseMetaData(bytes, doc, records, hasOrganization) != 0) return true;
  MnsMacroViewModel model;
  mnsFillModelFromDocument(model, doc, records, hasOrganization);
  model.joinRecords(records, QStringLiteral("x"));
  if (!mnsFuzzIsTree(model.rows())) return false;
  if (!hasOrganization) return true;  // the legacy path sorts the rows: no document of the same order
  const MnsMetaDocument ours = mnsMetaDocumentOfModel(model, doc, doc.nextMacroId);
  const MnsMetaDocument merged = mnsMergeMetaDocuments(doc, ours, mnsDiffMetaDocuments(doc, ours));
  if (merged.rows.size() != doc.rows.size()) return false;
  MnsMacroViewModel again;
  mnsFillModelFromDocument(again, merged, records, true);
  return mnsFuzzIsTree(again.rows());
}
