// Taking files that an outside writer names or leaves in a folder it can write (the guest's shared
// folder above all): screenshots, exports, imports. Not included through utl/utl.h: few modules take
// such files.
//
// The writer may swap the name for a named pipe, a link or another file at any moment, and may still
// be writing the file when it names it. So a file is taken through one descriptor from start to end:
// opened without following a link and without waiting, checked to be a regular file, settled and
// checked whole on that descriptor, then copied from it into a file that has no name until it is whole,
// and given a name in the target folder that nothing holds yet. Nothing of what the name pointed to at
// any other moment is read, and nothing in the target folder is replaced.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Formats whose real end is found by walking them; Any takes the file's bytes as they are.
enum class UtlFileFormat { Any, Png, Jpeg };
// The format a file name's extension says (".png"; ".jpg" or ".jpeg"; any case), else Any.
UtlFileFormat utlFileFormatOfName(std::string_view name);
// Where the format's data really ends within the first `size` bytes of `fd` (read with pread, the
// file offset is left alone): just after PNG's end chunk, or after the end mark of the main JPEG image
// (marks inside segments, such as a thumbnail's, are skipped with their segment). -1 when the data
// stops before that end (a file still being written) or is not of the format. Any gives `size`.
int64_t utlFormatEnd(int fd, uint64_t size, UtlFileFormat format);

// Opens entry `name` (one path component) of the folder open as `dir`: without following a link,
// without waiting for a writer, read-only. 0 and the descriptor in *fd, or an errno: ELOOP for a
// link, EINVAL for a name that is not one component. With `folder` only a real folder is kept
// (ENOTDIR otherwise), for walking it; else only a regular file with no other name (ENODEV for a
// pipe, device or socket, EISDIR for a folder, EMLINK for a file with more than one link).
int utlOpenOutsideEntry(int dir, const std::string& name, bool folder, int* fd);

// Files read in place from below a folder an outside writer controls (files the guest leaves in the
// shared folder for the player to read). Opens the regular file at `path`, below the folder `root`,
// through no link below `root` (the root is the program's own and may be reached through links) and
// without waiting: 0 and the descriptor in *fd, or the errno of utlOpenOutsideEntry for the entry
// that failed; EINVAL when `path` does not lie below `root`.
int utlOpenBelow(const std::string& root, const std::string& path, int* fd);
// The whole file so opened into *text: EFBIG, with nothing read, when it holds more than maxBytes
// (also when it grows past them while being read).
int utlReadBelow(const std::string& root, const std::string& path, uint64_t maxBytes, std::string* text);
// Why utlReadBelow refused a file, for a log line: "more than <maxBytes> bytes", else utlTakeErrorText.
std::string utlReadBelowErrorText(int err, uint64_t maxBytes);

struct UtlTakeRequest {
  int fromDir = -1;  // the folder holding the file (not closed)
  std::string name;  // its entry there: one component
  // The file opened already by utlOpenOutsideEntry (taken over: closed by utlTakeFile), so that a
  // caller can refuse a link or a pipe at once and leave the wait to another thread; -1 opens `name`.
  int fd = -1;
  int toDir = -1;    // the folder the copy goes to (not closed)
  // The name wanted there; when something holds it, "<stem>_<n><ext>" for n = 1, 2 ... is taken.
  std::string toName;
  UtlFileFormat format = UtlFileFormat::Any;
  uint64_t maxBytes = UINT64_MAX;
  // The file is copied once its size and times stayed the same for settleUs of steady time (a file
  // the kernel saw last change that long ago is settled at once), and taken only when the copy is the
  // whole file of its format. One whose copy is not whole and that did not change meanwhile is given
  // up at once; one that is not settled and whole within waitUs of steady time stays where it is.
  int64_t settleUs = 1000000;
  int64_t waitUs = 30000000;
  bool removeSource = true;  // the entry is removed once taken, if it still names the file copied
  const std::atomic<bool>* stop = nullptr;  // ends the wait or the copy (ECANCELED)
  // Tests: called on the taking thread after each block copied, and after each copy found not whole.
  std::function<void()> afterBlock;
  std::function<void()> afterNotWhole;
};

// Takes one file as described above. 0 with the name given in the target folder in *placed, or an
// errno: those of utlOpenOutsideEntry, EFBIG over maxBytes, EAGAIN not settled and whole in time
// (or not whole and unchanged), EMLINK linked elsewhere meanwhile,
// ECANCELED stopped, EEXIST no free name, else the failed call's.
int utlTakeFile(const UtlTakeRequest& request, std::string* placed);
// Copies the bytes of `from` from its start (pread: its offset is left alone) to `to`'s position, a
// block at a time, calling afterBlock after each: 0, ECANCELED once *stop is raised, EFBIG when more
// than maxBytes are read (also when the file grows while read), else the failed call's errno. The bytes
// copied in *copied.
int utlCopyDescriptor(int from, int to, uint64_t maxBytes, const std::atomic<bool>* stop,
                      const std::function<void()>& afterBlock, uint64_t* copied);
// Removes the entry `name` of the folder open as `dir` with everything below it, through descriptors
// (a staging folder the guest can write while it goes): a link is removed itself and never followed,
// wherever it stands, and nothing outside the folder first opened is touched. Folders nested deeper
// than maxDepth stay. 0, or the errno of the first entry that stayed (ENOENT when `name` is missing).
int utlRemoveTree(int dir, const std::string& name, int maxDepth = 64);
// Why utlTakeFile or utlOpenOutsideEntry refused a file, for a log line.
std::string utlTakeErrorText(int err);
// The name a file takes at `attempt` when the wanted one is held: `name` itself at 0, then
// "<stem>_<attempt><ext>" (the extension from the last "."; none for a name without one).
std::string utlFreeNameCandidate(const std::string& name, int attempt);
