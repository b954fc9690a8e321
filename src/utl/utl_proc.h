// Host process, crash-report and shell utilities. Included through utl/utl.h.
//
// Desktop shortcuts are freedesktop launcher files ("[Desktop Entry]", Type=Application). Their
// arguments travel as an argument vector: in the Exec line every argument is written in double quotes
// with the Desktop Entry escapes, so text with blanks, quotes or shell characters stays one argument.
//
// Command-line text (utlSplitCommandLine, utlJoinCommandLine) follows the usual command-line rules:
// blanks separate arguments, double quotes group them, and a run of backslashes is literal unless it
// precedes a double quote (2n backslashes and a quote: n backslashes and the quote groups; 2n+1: n
// backslashes and a literal quote).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The crash-report module ("KV-WerHandler.dll" in the install directory) has no counterpart here:
// crashes are left to the system's core dumps. Logs that and returns 0.
int utlRegisterWerHandler();

// Ends every process of this user whose executable's base name contains "LkvrSVC". Processes that
// cannot be inspected or signalled are skipped. 0, or -1 when /proc cannot be listed or a kill fails.
int utlKillLkvrSvc();

// Empties the working set of each of this user's processes whose program lies in the install folder
// (every mapping advised out of memory). The bytes that freed: mapping by mapping, what was resident
// before and is not after, summed over the processes in unsigned 32-bit arithmetic; what a process
// takes meanwhile is not taken from it, so the figure is never negative below 2 GiB.
int utlTrimMemoryAllProcs();
// Gives the allocator's free memory back to the system; always 0.
int utlTrimOwnWorkingSet();

// Writes the launcher file `linkPath` that starts `target` with `arguments` and shows `iconPath`.
// The file is written whole to a temporary file and renamed. 0 or -1.
int utlCreateShortcut(const std::string& target, const std::string& linkPath,
                      const std::vector<std::string>& arguments, const std::string& iconPath);
// The arguments of a launcher file's Exec line after the program; empty when the file cannot be read
// or has no Exec line.
std::vector<std::string> utlGetShortcutArguments(const std::string& linkPath);

// Command-line text to arguments and back (the rules above). Join quotes an argument only when it is
// empty or holds a blank, tab, line feed or double quote, so split(join(a)) == a.
std::vector<std::string> utlSplitCommandLine(const std::string& text);
std::string utlJoinCommandLine(const std::vector<std::string>& args);
// One argument as the Exec line of a launcher file holds it: in double quotes, with '"', '`', '$' and
// '\' preceded by '\' and '%' doubled (before the file's own escaping of the value).
std::string utlQuoteExecArg(const std::string& arg);

// Copies the tree under `source` into `destination`: each sub-directory replaces the destination's
// one of that name, files are copied without overwriting (a clash is a failure, logged, and the other
// files are still copied). 0 when everything was copied; -1 when a copy failed anywhere in the tree
// or `source` is not an existing directory.
int utlCopyRecursive(const std::string& source, const std::string& destination);

// Percent-encoding with the unreserved set of RFC 3986 (letters, digits, "-", ".", "_", "~");
// every other byte becomes "%XX" with upper-case hexadecimal digits.
std::string utlUrlEncode(const std::string& text);

// Comma-separated base-36 numbers; bit (number % 64) is set for each. An empty piece, or one that
// does not start with a number, throws std::invalid_argument("invalid stoull argument"); a number
// beyond 64 bits throws std::out_of_range("stoull argument out of range").
uint64_t utlParseBitmask(const std::string& text);

// low < value < high, or value == low when lowInclusive.
bool utlIsInRange(int value, int low, int high, bool lowInclusive);

// One random 64-bit number in lower-case hexadecimal, without leading zeros.
std::string utlGenerateRandomHex();
