// Desktop shortcuts to the guest's apps: launcher files on the user's desktop that start the player for
// this instance with a command to launch the app, showing the app's icon as an ICO file kept beside the
// app's cached icon.
#pragma once

#include <QImage>
#include <QList>
#include <QString>

// Creates one shortcut. An empty label or icon file name is taken from the installed-apps cache; a
// package the cache does not know then makes nothing. A package outside the package grammar, or an
// icon file name that would leave the cache folder, is refused with a log line. Any thread.
// The launcher's name is the label without controls, bidirectional controls, leading dots or blanks
// (the package where nothing is left). An instance that has kPlrMaxDesktopShortcuts launchers on the
// desktop gets no new one (a W line); refreshing one it has goes on.
inline constexpr int kPlrMaxDesktopShortcuts = 64;
void plrCreateDesktopShortcut(const char* package, const char* appLabel, const char* iconFileName);
// Deletes every shortcut on the desktop that starts this instance ("--instance" <name>) for the package
// ("--package" <package>), each compared as a whole argument. Files that cannot be read or deleted
// are passed over.
void plrRemoveDesktopShortcuts(const char* package);
// Writes the images as one icon file (PNG-compressed entries, in list order) through a temporary file
// that replaces `path`; false when it cannot be written.
bool plrWriteIconFile(const QList<QImage>& images, const QString& path);
