// The editor's scheme box on the working copy: switching, copying, naming, deleting, and the export and
// import of schemes through scheme files the user picks.
#include "kmm/kmm_editor_schemes.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QQmlApplicationEngine>
#include <QRegularExpression>

#include <algorithm>
#include <iterator>
#include <list>

#include "kmm/kmm.h"
#include "kmm/kmm_editor.h"
#include "kmm/kmm_import_model.h"
#include "kmm/kmm_internal.h"
#include "ui/ui.h"
#include "xpl/xjson.h"
#include "xpl/xjson_arena.h"
#include "xpl/xpl.h"

// Edits the scheme list of the editor's working copy in place and keeps three things in step with
// it: the Selected flags, activeSchemeIndex, which is a position in the list, and the visual items
// showing the active scheme's controls. Switching, cloning, renaming and deleting stay in memory
// and turn on saving. Importing takes two calls: kmmGetImportSchemesModel parses a picked file
// into importCfg and fills the rows, then kmmImportSchemes copies the chosen rows into the working
// copy, saves and restarts the editor. Exporting writes a separate KmmCfg and leaves the working
// copy as it is.
static constexpr int kLogTag = XLOG_TAG_KMM;

namespace {

// Tells the user's version from the built-in scheme when both have one name. kmmExportSchemeNames
// and kmmExportSchemes must add it by the same rule, because the choice comes back as plain text.
const QString kEdited = QStringLiteral(" (Edited)");

// The lowest parser version whose files can be imported.
constexpr int kImportMinParserVersion = 16;

// Keeps list order and duplicates; kmmExportSchemes counts the duplicates to find names that occur
// twice.
QStringList kmmSchemeNames(const KmmCfg& cfg) {
  QStringList names;
  for (const KmmScheme& s : cfg.ControlSchemes) names.append(s.Name);
  return names;
}

// Does nothing while the editor window is closed. invokeMethod finds a QML function only with the
// matching number of arguments, so the toast gets one and every other function gets three; a
// function with another count needs its own branch.
void kmmEditorCallWindow(const char* function, const QVariant& a, const QVariant& b = {}, const QVariant& c = {}) {
  QQuickWindow* window = kmmEditorCtx().editorWindow;
  if (!window) return;
  // Comparing with a QByteArray compares the text; two plain char pointers would compare
  // addresses.
  const bool ok = function == QByteArray("fShowErrorMessageToast")
                      ? QMetaObject::invokeMethod(window, function, Q_ARG(QVariant, a))
                      : QMetaObject::invokeMethod(window, function, Q_ARG(QVariant, a), Q_ARG(QVariant, b), Q_ARG(QVariant, c));
  if (!ok) XLOGF_W("kmm editor: {} not called", function);
}

// Takes the result of kmmSchemeListInfo, which puts the active index first, while the window wants
// the names first.
void kmmEditorShowSchemeList(const QVariantList& info) {
  kmmEditorCallWindow("fSetModelAndIndex", info[1], info[0], info[2]);
}

// Trimmed not empty, on one line and without \ / | ? * < > : or the double quote.
bool kmmIsValidSchemeName(const QString& name) {
  // The end is \z because $ would also match before a final line break and let it through. Spaces
  // pass the pattern, so the trimmed test is what refuses a blank name.
  static const QRegularExpression valid(QStringLiteral("^[^</*?\"\\\\>:|\\x00-\\x1f\\x7f]+\\z"));
  return !name.trimmed().isEmpty() && valid.match(name).hasMatch();
}

QString kmmLocalPath(const QUrl& url) { return QDir::cleanPath(url.toLocalFile()); }

}  // namespace

// Selects before loading, since the items are made for the scheme that is active at that moment.
// The switch itself counts as an unsaved change.
void kmmOnSchemeChanged(const QString& name) {
  if (name.isEmpty()) return;
  kmmSelectSchemeByName(kmmEditorCtx().workingCfg, name);
  kmmEditorEnableSave();
  kmmEditorLoadVisualItems();
}

QVariantList kmmCloneScheme(const QString& name) {
  KmmCfg& cfg = kmmEditorCtx().workingCfg;
  // The user's version of the name, else the last built-in scheme of it.
  const KmmScheme* source = nullptr;
  // A built-in match is only remembered and the search goes on; the first user scheme of the name
  // ends it.
  for (const KmmScheme& s : cfg.ControlSchemes) {
    if (s.Name != name) continue;
    source = &s;
    if (!s.BuiltIn) break;
  }
  KmmScheme scheme;
  scheme.Name = QStringLiteral("Default");
  if (source) scheme = *source;
  // With no source the clone is an empty scheme named from the translated "Custom"; the "Default"
  // set above does not survive.
  const QString base = source ? name : QCoreApplication::translate("QObject", "Custom");
  scheme.Name = kmmMakeUniqueSchemeName(kmmSchemeNames(cfg), base);
  scheme.BuiltIn = false;
  scheme.Selected = true;
  scheme.IsBookMarked = false;
  // Must run before the index moves, while it still points at the old scheme; otherwise two
  // schemes would be marked Selected. An index of -1 means there is no active scheme to clear.
  if (cfg.activeSchemeIndex != -1) kmmCfgActiveScheme(cfg).Selected = false;
  cfg.ControlSchemes.push_back(std::move(scheme));
  // The clone goes to the end, so earlier positions hold: with three schemes before, it gets index
  // 3.
  cfg.activeSchemeIndex = int32_t(cfg.ControlSchemes.size() - 1);
  kmmEditorLoadVisualItems();
  kmmEditorEnableSave();
  return kmmSchemeListInfo(cfg);
}

bool kmmIsSchemeNameTaken(const QString& name, const QString& except) {
  QStringList names = kmmSchemeNames(kmmEditorCtx().workingCfg);
  // Drops every entry equal to the scheme's present name, so a scheme does not clash with itself
  // or with a namesake when it is renamed.
  names.removeAll(except);
  return kmmSchemeNameTaken(names, name);
}

// Returns the current list information whether the rename happened or not, so the caller can
// refresh the box from it either way.
QVariantList kmmRenameScheme(const QString& name, const QString& given) {
  KmmCfg& cfg = kmmEditorCtx().workingCfg;
  const QString newName = given.trimmed();
  if (newName == name) return kmmSchemeListInfo(cfg);
  // The scheme box refuses the same names; a name is who a scheme is to the user, so two schemes never
  // share one (by the rule of kmmSchemeNameTaken), and a provider's scheme keeps its own.
  const auto named = [&cfg](const QString& n) {
    return std::find_if(cfg.ControlSchemes.begin(), cfg.ControlSchemes.end(), [&n](const KmmScheme& s) { return s.Name == n; });
  };
  const auto builtIn = std::find_if(cfg.ControlSchemes.begin(), cfg.ControlSchemes.end(),
                                    [&name](const KmmScheme& s) { return s.BuiltIn && s.Name == name; });
  // The untrimmed text is checked, so a trailing line break is refused although trimming would
  // remove it. One built-in scheme of the name is enough to refuse, even beside a user's version:
  // named() returns the first match, which could be the built-in one. The "no such scheme" test
  // also makes the dereference below valid.
  const char* refusal = !kmmIsValidSchemeName(given)              ? "not a valid scheme name"
                        : kmmIsSchemeNameTaken(newName, name)     ? "the name is taken"
                        : named(name) == cfg.ControlSchemes.end()    ? "no such scheme"
                        : builtIn != cfg.ControlSchemes.end()        ? "a built-in scheme keeps its name"
                                                                     : nullptr;
  if (refusal) {
    XLOGF_W("{}: \"{}\" not renamed: {}", __func__, name.toStdString(), refusal);
    return kmmSchemeListInfo(cfg);
  }
  named(name)->Name = newName;
  kmmEditorEnableSave();
  return kmmSchemeListInfo(cfg);
}

// Removes only a user's scheme; a built-in one of the same name stays, and a name with no user's
// scheme changes nothing.
void kmmDeleteScheme(const QString& name) {
  KmmCfg& cfg = kmmEditorCtx().workingCfg;
  auto victim = std::find_if(cfg.ControlSchemes.begin(), cfg.ControlSchemes.end(),
                             [&name](const KmmScheme& s) { return !s.BuiltIn && s.Name == name; });
  if (victim == cfg.ControlSchemes.end()) return;
  const bool wasSelected = victim->Selected;
  // Held aside until the visual items showing its controls are gone.
  std::list<KmmScheme> removed;
  // Splicing relinks the list node without copying, so the scheme and the controls it holds keep
  // their addresses until this function returns.
  removed.splice(removed.end(), cfg.ControlSchemes, victim);
  if (wasSelected) {
    if (cfg.ControlSchemes.empty()) {
      cfg.activeSchemeIndex = -1;
    } else {
      auto chosen = cfg.ControlSchemes.begin();
      // When the front scheme is built-in and the user has a version of it, that version becomes
      // active instead.
      if (chosen->BuiltIn) {
        const QString first = chosen->Name;
        auto user = std::find_if(cfg.ControlSchemes.begin(), cfg.ControlSchemes.end(),
                                 [&first](const KmmScheme& s) { return !s.BuiltIn && s.Name == first; });
        if (user != cfg.ControlSchemes.end()) chosen = user;
      }
      chosen->Selected = true;
      cfg.activeSchemeIndex = int32_t(std::distance(cfg.ControlSchemes.begin(), chosen));
    }
    kmmEditorLoadVisualItems();
  } else {
    // The active scheme is unchanged but its position may not be: with the selected one at 3 and
    // the victim at 1, it is now at 2.
    auto selected = std::find_if(cfg.ControlSchemes.begin(), cfg.ControlSchemes.end(),
                                 [](const KmmScheme& s) { return s.Selected; });
    if (selected != cfg.ControlSchemes.end())
      cfg.activeSchemeIndex = int32_t(std::distance(cfg.ControlSchemes.begin(), selected));
  }
  kmmEditorEnableSave();
}

// Labels follow list order. A user's "A" followed by a built-in "A" gives "A (Edited)", "A"; the
// other way round gives "A", "A (Edited)".
QStringList kmmExportSchemeNames(const KmmCfg& cfg) {
  QStringList list;
  for (const KmmScheme& s : cfg.ControlSchemes) {
    const qsizetype i = list.indexOf(s.Name);
    if (i < 0) {
      list.append(s.Name);
    } else if (s.BuiltIn) {
      // The earlier scheme of the name is normally the user's version.
      list[i] = s.Name + kEdited;
      list.append(s.Name);
    } else {
      list.append(s.Name + kEdited);
    }
  }
  return list;
}

QVariantList kmmGetExportSchemesModel() {
  const KmmCfg& cfg = kmmEditorCtx().workingCfg;
  return {kmmExportSchemeNames(cfg), QString::fromStdString(cfg.package)};
}

bool kmmExportSchemes(const QUrl& dest, const QVariantList& schemes) {
  const KmmCfg& cfg = kmmEditorCtx().workingCfg;
  const QString path = kmmLocalPath(dest);
  KmmCfg out;
  // The metadata carries the parser version, without which kmmGetImportSchemesModel would refuse
  // the exported file.
  out.MetaData = cfg.MetaData;
  out.Strings = cfg.Strings;
  out.package = cfg.package;
  const QStringList names = kmmSchemeNames(cfg);
  QStringList chosen;
  for (const QVariant& v : schemes) chosen.append(v.toString());
  for (const KmmScheme& s : cfg.ControlSchemes) {
    // Rebuilds the label the user picked from: with a user's and a built-in "A", the user's one is
    // matched as "A (Edited)" and also stored under that name, so both can go into one file
    // without clashing.
    const QString exportName = !s.BuiltIn && names.count(s.Name) >= 2 ? s.Name + kEdited : s.Name;
    if (!chosen.contains(exportName)) continue;
    KmmScheme copy = s;
    copy.Name = exportName;
    copy.BuiltIn = false;
    out.ControlSchemes.push_back(std::move(copy));
  }
  // Passing UTF-16 lets the path type do the conversion, so names outside ASCII survive.
  const int result = kmmCfgSaveToFile(out, std::filesystem::path(path.toStdU16String()), true);
  if (result != 0) {
    XLOGF_E("Failed to copy schemes to {}. Err = {}", path.toStdString(), result);
    return false;
  }
  kmmEditorCallWindow("fShowErrorMessageToast", QCoreApplication::translate("QObject", "Schemes exported successfully"));
  return true;
}

bool kmmGetImportSchemesModel(const QUrl& src) {
  KmmEditorContext& e = kmmEditorCtx();
  const QString path = kmmLocalPath(src);
  const QFileInfo info(path);
  if (!info.isFile()) {
    XLOGF_E("{}: {}: no such file", __func__, path.toStdString());
    return false;
  }
  // Tested before reading, so an oversized file is not parsed at all.
  if (info.size() > kKmmImportMaxBytes) {
    XLOGF_E("{}: {}: {} bytes, more than {}", __func__, path.toStdString(), info.size(), kKmmImportMaxBytes);
    return false;
  }
  KmmCfg imported;
  try {
    // Parsed into a local for the working copy's package; a failure here or in the version check
    // leaves the previous importCfg and its model in place.
    imported = kmmCfgFromJson(e.workingCfg.package, xjsonReadFromFileIn(path.toStdString(), {}, kKmmImportMaxBytes));
  } catch (const std::exception& ex) {
    XLOGF_E("{}: {}: not a scheme file: {}", __func__, path.toStdString(), ex.what());
    return false;
  }
  bool numeric = false;
  // The whole text must be a decimal number: "16" passes, "15" is too low and "16b" is not
  // numeric.
  const int version = imported.MetaData.ParserVersion.toInt(&numeric, 10);
  if (!imported.isValid || !numeric || version < kImportMinParserVersion) {
    XLOGF_E("{}: {}: parser version \"{}\" refused", __func__, path.toStdString(),
            imported.MetaData.ParserVersion.toStdString());
    return false;
  }
  e.importCfg = std::move(imported);
  // Owned by the engine, whose context property shows it; without an engine (no windows) the newest
  // model is kept here alone.
  QQmlApplicationEngine* engine = uiGetQmlEngine();
  auto* model = new KmmImportSchemesViewModel(engine);
  kmmImportModelFill(e.importCfg, e.workingCfg);
  // A model with a parent is left to the engine, which deletes its children; deleting it here as
  // well would pull it from under the context property.
  if (e.importModel && !e.importModel->parent()) delete e.importModel;
  e.importModel = model;
  if (engine) uiSetContextProperty(QStringLiteral("kmmImportSchemesModel"), model);
  return true;
}

// All or nothing for names: one refused row stops the import before the working copy is touched.
// False can also mean that the schemes were added but not written to disk, so it does not prove
// that nothing changed.
bool kmmImportSchemes(const QVariantList& rows) {
  KmmEditorContext& e = kmmEditorCtx();
  auto* model = qobject_cast<KmmImportSchemesViewModel*>(e.importModel);
  KmmCfg& cfg = e.workingCfg;
  QStringList names = kmmSchemeNames(cfg);
  std::vector<std::pair<KmmImportSchemeRow, QString>> targets;
  bool failed = false;
  for (const QVariant& v : rows) {
    const int row = v.toInt();
    const KmmImportSchemeRow r = kmmImportModelRowAt(row);
    const QString target = (r.isRenameRequired ? r.updatedName : r.displayName).trimmed();
    if (row < kmmImportModelRowCount() && r.isUpdatedNameValid && kmmIsValidSchemeName(target) &&
        !kmmSchemeNameTaken(names, target)) {
      // Accepted names join the taken ones, so two rows aiming at "Alt" conflict: the first
      // passes, the second is refused. The loop runs on after a refusal so that each bad row gets
      // marked in one go.
      names.append(target);
      targets.emplace_back(r, target);
      continue;
    }
    failed = true;
    if (model) model->setData(model->index(row, 0), false, 5);
    XLOGF_W("{}: row {}: the name \"{}\" is invalid or taken", __func__, row, target.toStdString());
  }
  if (failed) return false;
  std::list<KmmScheme> added;
  for (const auto& [row, target] : targets) {
    const KmmImportSchemeRow& r = row;  // named: clang 14 captures no structured binding
    // Matched by name and built-in flag together, because a file may hold both a built-in and a
    // user's scheme of one name.
    auto found = std::find_if(e.importCfg.ControlSchemes.begin(), e.importCfg.ControlSchemes.end(),
                              [&r](const KmmScheme& s) { return s.Name == r.name && s.BuiltIn == r.isBuiltIn; });
    if (found == e.importCfg.ControlSchemes.end()) continue;
    KmmScheme copy = *found;
    copy.Name = target;
    copy.BuiltIn = false;
    // An import does not take over from the active scheme, and two Selected schemes must not meet
    // in the list.
    copy.Selected = false;
    copy.IsBookMarked = false;
    added.push_back(std::move(copy));
  }
  // Moved in whole, and back out when refused: the working copy's own schemes stay where they are.
  const size_t addedCount = added.size();
  cfg.ControlSchemes.splice(cfg.ControlSchemes.end(), added);
  // True when the working copy had no selected scheme, for instance when it was empty. Remembered
  // so that a refusal can take the flag off again.
  const bool selectFirst =
      !cfg.ControlSchemes.empty() &&
      std::none_of(cfg.ControlSchemes.begin(), cfg.ControlSchemes.end(), [](const KmmScheme& s) { return s.Selected; });
  if (selectFirst) cfg.ControlSchemes.front().Selected = true;
  // Each control is saved with all its fields, so the saved schemes can be many times the imported
  // file: what the reader could not take back is refused before anything changes.
  if (uint64_t bytes = 0; kmmCfgSaveTooLarge(cfg, &bytes)) {
    if (selectFirst) cfg.ControlSchemes.front().Selected = false;
    // The added schemes are the tail: with 5 own and 2 added, stepping back 2 from the end lands
    // on index 5, the first added one.
    added.splice(added.end(), cfg.ControlSchemes, std::prev(cfg.ControlSchemes.end(), long(addedCount)),
                 cfg.ControlSchemes.end());
    XLOGF_W("{}: {} schemes refused: the saved schemes would take {} bytes, more than their reader takes", __func__,
            addedCount, bytes);
    kmmEditorCallWindow(
        "fShowErrorMessageToast",
        QCoreApplication::translate("QObject", "These schemes are too large to be saved with this app's other schemes."));
    return false;
  }
  // Left until after the size check, so a refusal has no index to restore.
  if (selectFirst) cfg.activeSchemeIndex = 0;
  std::string keptAside;
  const bool saved = kmmSetActiveCfg(cfg, true, &keptAside) != kKmmNotSaved;
  // The second argument keeps the working copy when the save failed; without it the restart would
  // not be told to hold on to the imported schemes.
  kmmEditorStart(false, !saved);
  if (!saved) {
    // Not on disk and not installed: the editor keeps them as unsaved changes, so Save can write them
    // once the folder takes files again.
    XLOG_E("kmmImportSchemes: the imported schemes could not be saved");
    kmmEditorEnableSave();
  }
  kmmEditorCallWindow("fShowErrorMessageToast",
                      !saved             ? QCoreApplication::translate("QObject", "Schemes imported but not saved. Save them again.")
                      : keptAside.empty() ? QCoreApplication::translate("QObject", "Schemes imported successfully")
                                          : QCoreApplication::translate("QObject", "Schemes imported successfully.") + " " +
                                                kmmKeptAsideText(keptAside));
  // Read after the restart, so the box shows the list as the editor now holds it.
  kmmEditorShowSchemeList(kmmSchemeListInfo(cfg));
  return saved;
}
