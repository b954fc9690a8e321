// The editor's scheme box: switching, copying, naming and deleting schemes of the working copy, and
// exporting schemes to a file the user picks or importing them from one. GUI thread only; internal to
// kmm (the backend, the tests).
#pragma once

#include <QString>
#include <QUrl>
#include <QVariantList>

#include "kmm/kmm_cfg.h"

void kmmOnSchemeChanged(const QString& name);
// An empty name makes a new empty scheme; the copy or new scheme becomes active. Both give the new
// scheme list.
QVariantList kmmCloneScheme(const QString& name);
// True when `name` is taken among the working copy's schemes other than those named `except` (the
// scheme being renamed); QML slot isSchemeNameTaken.
bool kmmIsSchemeNameTaken(const QString& name, const QString& except);
// The new name is stored trimmed.
QVariantList kmmRenameScheme(const QString& name, const QString& newName);
// Only a user scheme is deleted; nothing happens for a name without one.
void kmmDeleteScheme(const QString& name);
// The schemes' names, a user scheme sharing its name with another marked " (Edited)".
QStringList kmmExportSchemeNames(const KmmCfg& cfg);
// [export names, package].
QVariantList kmmGetExportSchemesModel();
// Writes the schemes with the given export names to `dest` as user schemes; false when the write
// failed (logged, the old file whole).
bool kmmExportSchemes(const QUrl& dest, const QVariantList& schemes);
// Reads a scheme file (at most kKmmImportMaxBytes) for import and fills the import rows; false for a
// file that is unreadable, too large, malformed or of an old parser version (logged).
bool kmmGetImportSchemesModel(const QUrl& src);
// Adds the chosen rows' schemes as user schemes and saves; false, with the failing rows marked, when
// a target name is invalid or taken (nothing added), false when the saved schemes would be larger than
// their reader takes (nothing added, the user told), and false when the scheme file could not be written
// (the schemes are added and installed, the editor's save enabled, the user told).
bool kmmImportSchemes(const QVariantList& rows);

constexpr qint64 kKmmImportMaxBytes = 8 * 1024 * 1024;
