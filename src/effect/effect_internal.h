// What the module's two units share and no other module uses.
#pragma once

#include <sys/types.h>

#include <string>

// The shared and effects folders, taken from the player's data folder when not set yet.
void effectEnsureFolders();
// Writes `text` to a temporary file beside `path` with `mode`, then renames it over `path`; false
// (logged) when any step fails, leaving `path` as it was.
bool effectWriteFileAtomic(const std::string& path, const std::string& text, mode_t mode);
// "***" for a secret that is not empty.
inline const char* effectMask(const std::string& secret) { return secret.empty() ? "" : "***"; }
