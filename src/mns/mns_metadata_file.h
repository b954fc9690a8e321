// The metadata file between the macro list and the disk: loading into a model, the queued write under
// the machine-wide lock, the change notice between instances and the rebuild of the list. Inside the
// module and its tests only; the entry points other modules call are in mns/mns.h.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "mns/mns_macro.h"

class MnsMacroViewModel;
class QByteArray;
class QString;
class QStringList;
class XmutexNamed;

// The loader: with `populateList` the file's rows are appended to `model` and its tab index is set;
// `result` 0 or -1; `organizationRebuilt` set when the tree had to be built from "Macros" alone. With
// `written` those bytes (what this instance just wrote) are loaded in place of the file.
std::vector<std::unique_ptr<MnsMacroInfo>> mnsLoadMacroMetadataInto(MnsMacroViewModel* model, bool populateList,
                                                                    int* result, bool* organizationRebuilt,
                                                                    const QByteArray* written = nullptr);
struct MnsMetaDocument;
// Appends a parsed document's rows to the model and builds its folder index.
void mnsFillModelFromDocument(MnsMacroViewModel& model, const MnsMetaDocument& doc,
                              const std::vector<std::unique_ptr<MnsMacroInfo>>& records, bool hasOrganization);
// The machine-wide lock of the metadata file and the macro names, polled for at most `timeoutMs`.
bool mnsLockMetaData(int timeoutMs);
void mnsUnlockMetaData();
// Runs the queued write now (main thread); tests call it in place of the event loop.
void mnsWriteMacroMetaData();
// Whether a write is waiting (lock not taken or commit failed).
bool mnsIsMetaDataWritePending();
// Writes the list now, a write still waiting first (main thread); whether the file holds the list. A
// change whose second half must not stand without the first (a rename: the event file moved, the list
// naming it) learns here whether it holds, and on false undoes itself and calls mnsDropMetaDataWrite.
bool mnsSaveMacroMetaDataNow();
// Forgets the waiting write: the list shows what the file holds again (its change was undone).
void mnsDropMetaDataWrite();

// Peers told of a change (2018) by the notice thread: instances in monitor states 0 to 3.
void mnsPostMacroChangedNotice();
// Waits until the notice thread has sent everything posted before the call (tests, exit).
bool mnsWaitPeerNotices(int timeoutMs);

// Renames a macro's event file under the same lock and checks as mnsClaimMacroName: the file moves to
// the new name without replacing another file (a folder of another file system is copied then
// deleted). 0; 2 when the new name is taken; 4 when it cannot name a macro file; -1 on a failed move
// (logged with its errno).
int mnsClaimMacroNameByMove(const std::string& oldName, const std::string& newName);
// Moves a renamed macro's event file back to its old name (the list never named the new one), under
// the same lock and never replacing a file. 0, kMnsClaimBusy, or the errno of the failed move.
int mnsUndoMacroFileMove(const std::string& movedTo, const std::string& oldName);

// Hands `remove` those of `names` (macros just removed from the list, main thread) whose event files are
// still the list's macros' and that the list no longer names, once it is written without them: in the
// same hold of the lock, after the write has succeeded. Until then (a full disk) the events stay, so
// the file never names a macro whose events are gone, and the names stay taken. Another instance may
// have removed the same macro meanwhile and its write freed the name, which a third claimed again by
// making its own event file: that file is left to it.
void mnsRemoveEventFilesWithListWrite(const QStringList& names, std::function<void(const QStringList&)> remove);
// Whether the last write of the list failed (the user was told; it is retried).
bool mnsIsMetaDataWriteFailing();

// The name of a new folder: "New folder", else the first free "New folder (n)".
inline constexpr const char* kMnsNewFolderBase = "New folder";
// Adds a folder row under a name no other instance holds or takes meanwhile: the name is chosen and
// the file written in one hold of the machine-wide lock the macro names are claimed under. `added`
// runs once the row is in the list. While another instance holds the lock the folder is made later,
// on a timer (main thread).
void mnsAddNewFolder(std::function<void(const std::shared_ptr<MnsMacroInfo>&)> added);
// Folders still waiting for another instance's lock are made now, in order; how many still wait.
int mnsAddWaitingFolders();
