// Product directories and names of cross-process objects. Included through utl/utl.h.
//
// Both roots are named by the installer in the registry, HKEY_LOCAL_MACHINE "SOFTWARE\Larkvale_zyn":
// "InstallDir" (where the product's programs and libraries lie) and "UserDefinedDir" (configuration,
// logs, one folder per instance under "Engine"). The program never guesses them: a missing or
// unusable value is a fatal stop. Every value is read once and kept for the life of the process.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// 0 when the registry names both directories as rooted paths; otherwise XERR_NOENT after an E line
// naming the value (a damaged registry file reads as no value at all). A program checks this first
// and ends with the code, since every directory function below stops the process on such a value.
int utlCheckDirs();

// The directories as paths ("\" in the stored value read as "/"); a value that is not rooted
// (does not start with a separator) is a fatal stop. The install directory also becomes the
// folder the base layer starts the product's programs and loads its libraries from.
std::filesystem::path utlDataDir();
std::filesystem::path utlInstallDir();

// The directories as text. The data directory gets one "/" appended (even when it already ends in
// one); the install directory is returned as stored. An empty value is a fatal stop.
std::string utlGetDataDir();
std::string utlGetInstallDir();
// utlGetDataDir() + "Logs/".
std::string utlGetLogsDir();
// utlGetLogsDir() + "Player.log".
std::string utlGetPlayerLogPath();
// utlGetDataDir() + "Client/Assets/".
std::string utlGetClientAssetsDir();
// utlGetDataDir() + "/Engine/UserData/SharedFolder/".
std::string utlGetSharedFolderDir();

// Names every process of this edition meets on: "lkv_" + base + "_zyn" for objects of the local
// namespace, "Global\lkv_" + base + "_zyn" for machine-wide ones. The base is taken as given.
std::string utlGetObjectName(const std::string& base);
std::string utlGetGlobalObjectName(const std::string& base);
// "Larkvale_zyn": the product word and the edition code.
std::string utlGetProductOemName();
// The launcher's "guid" (HKEY_CURRENT_USER "SOFTWARE\Larkvale X"); empty when absent.
std::string utlGetLauncherGuid();

// A name from outside used as one path component: not empty, not "." or "..", no "/", "\" or NUL.
bool utlIsSafeComponent(const std::string& name);
// Whether `file`, and every link it leads through (the last one possibly dangling), lies directly
// inside `folder`. Writers follow links: a file of the folder that is a link out of it would have them
// read or replace a file elsewhere.
bool utlStaysInFolder(const std::filesystem::path& folder, std::filesystem::path file);
// base joined with `parts` (each a safe component), when the canonical result stays under base;
// an empty string (after an error line) otherwise.
std::string utlPathUnder(const std::string& base, const std::vector<std::string>& parts);
