// Processes: start, wait for and end programs. Included through xpl/xpl.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The folder of the installed product: "X.exe" names the program X there and "X.dll" the library
// libX.so there. Defaults to the folder of the running executable until the product-directories
// module sets it.
void xplSetInstallDir(const std::string& dir);
std::string xplInstallDir();

// The command line as the program logs it: every argument in double quotes with each '"' and '\'
// inside it preceded by '\', joined by single blanks. Only for logs: programs are started with the
// argument vector itself, never through a shell.
std::string xprocBuildCommandLine(const std::vector<std::string>& args);

// The file a program name starts: "X.exe" without a folder is the install directory's X, a name with
// a folder keeps it (with '\' as '/' and without ".exe"); any other bare name is searched on PATH.
std::string xprocResolveProgram(const std::string& program);

// Starts args[0] with the other elements as its arguments. The handle (opaque) is stored through
// processHandle, or released at once when that is null. 0 or an Xerr; an empty vector is XERR_INVAL.
int xprocCreate(void** processHandle, const std::vector<std::string>& args);
// Elevated start: there is no elevation here, so the program starts plainly and the log says so.
int xprocCreateElevated(void** processHandle, const std::vector<std::string>& args);
// Ends the process; a later xprocWait reports exitCode. The handle stays open.
int xprocKill(void** processHandle, unsigned exitCode);
// Waits for the process to end; reads its exit code when exitCode is not null and closes the handle.
int xprocWait(void** processHandle, unsigned* exitCode);
int xprocSetEnv(const std::string& name, const std::string& value);
int xprocGetPid();

// The one gate of programs started on the desktop (a URL handed to the desktop's handler, the launcher
// product) for a source outside the program: the thread's log-limit source (the guest, a peer; all
// peers count as one). At most one start per source in kXprocDesktopStartIntervalUs of steady time;
// repeats within it are refused with a W line (limited like the source's other lines). Starts of the
// user's own (no source) pass. True when the start may go ahead; it then counts as made. `what` names
// the start in the line.
bool xprocDesktopStartAllowed(const char* what);
inline constexpr int64_t kXprocDesktopStartIntervalUs = 3000000;
