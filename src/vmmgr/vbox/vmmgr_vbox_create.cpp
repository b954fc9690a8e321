#include "vmmgr/vbox/vmmgr_vbox_create.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "utl/utl.h"
#include "vmmgr/vbox/vmmgr_vbox.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_VMMGR;

namespace {

constexpr size_t kCopyChunkBytes = 1048576;

// The copy state is process-wide: one copy runs at a time, watched and cancelled from other threads.
std::atomic<int32_t> g_progress{0};
std::atomic<bool> g_cancel{false};
std::mutex g_copyMutex;  // orders a cancel against the start and end of a copy
bool g_copying = false;

std::string engineDir() { return utlGetDataDir() + "Engine"; }

// The part before the first "_" (all of it without one), and the part after it.
std::string beforeUnderscore(const std::string& name) { return name.substr(0, name.find('_')); }
std::string afterUnderscore(const std::string& name) {
  const size_t k = name.find('_');
  return k == std::string::npos ? name : name.substr(k + 1);
}

// Instance names become folder and file names: one path component of letters, digits and "_".
bool isInstanceName(const std::string& name) {
  static const std::regex kName("^[A-Za-z0-9_]+$");
  return std::regex_match(name, kName);
}

void beginCopy() {
  std::lock_guard<std::mutex> lock(g_copyMutex);
  g_copying = true;
  // A cancel meant for an earlier copy must not stop this one.
  g_cancel = false;
  g_progress = 0;
}

void endCopy() {
  std::lock_guard<std::mutex> lock(g_copyMutex);
  g_copying = false;
  g_cancel = false;
}

// 0 when the whole source was copied; -1 when cancelled or a file failed.
int copyChunks(const std::string& from, const std::string& to) {
  void* in = nullptr;
  void* out = nullptr;
  int err = xfileOpen(&in, from, XFILE_READ);
  if (err != 0) {
    XLOGF_E("Cannot open {} for copying. err {}", from, err);
    return -1;
  }
  uint64_t size = 0;
  err = xfileGetSize(&in, &size);
  if (err == 0) err = xfileOpen(&out, to, XFILE_TRUNCATE);
  if (err != 0) {
    XLOGF_E("Cannot copy {} to {}. err {}", from, to, err);
    xfileClose(&in);
    return -1;
  }
  std::vector<char> chunk(kCopyChunkBytes);
  uint64_t copied = 0;
  int result = 0;
  while (true) {
    size_t n = 0;
    err = xfileWinntRead(&in, chunk.data(), chunk.size(), &n);
    if (err != 0) {
      // A disk that cannot be read to its end must not pass for a complete copy.
      XLOGF_E("Read failed in {} at {}. err {}", from, copied, err);
      result = -1;
      break;
    }
    if (n == 0) break;
    if (g_cancel) {
      result = -1;
      break;
    }
    err = xfileWriteAll(&out, chunk.data(), n);
    if (err != 0) {
      XLOGF_E("Write failed in {} at {}. err {}", to, copied, err);
      result = -1;
      break;
    }
    copied += n;
    g_progress = size ? static_cast<int32_t>(copied * 100 / size) : 100;
  }
  xfileClose(&in);
  xfileClose(&out);
  return result;
}

// Removes the new instance's folder when it is still empty, on every way out of the creation.
struct EmptyFolderRemover {
  std::string path;
  ~EmptyFolderRemover() { xfileRmdir(path); }
};

struct ThreadDetacher {
  ~ThreadDetacher() { vmmgrGlueThreadUninit(); }
};

}  // namespace

int getCloneProgress() { return g_progress; }

void cancelCloning() {
  XLOG_I("Cancelling the clone instance creation");
  std::lock_guard<std::mutex> lock(g_copyMutex);
  if (g_copying) g_cancel = true;
}

int copyMedium(const std::string& from, const std::string& to) {
  beginCopy();
  const int copied = copyChunks(from, to);
  endCopy();
  if (copied != 0) return -1;
  const int rc = vmmgrGlueSetId(to);
  if (rc != 0) {
    XLOGF_E("Could not set ID for medium {}", to);
    return rc;
  }
  return 0;
}

void createInstanceForNewImage(const std::string& vm) {
  if (!isInstanceName(vm)) {
    XLOGF_E("{}: not an instance name: {}", __func__, vm);
    throw VmmgrInstanceCreationFailed();
  }
  const std::string folder = engineDir() + "/" + vm;
  const std::string templatePath = folder + "/Android.lkvr.in";
  void* probe = nullptr;
  if (xfileOpen(&probe, templatePath, XFILE_READ) != 0) {
    XLOGF_E("{}: Cannot open the file {}", __func__, templatePath);
    throw VmmgrInstanceCreationFailed();
  }
  xfileClose(&probe);
  if (!vmmgrVboxInstantiateTemplate(vm)) throw VmmgrInstanceCreationFailed();
  if (vmmgrGlueRegisterVmByFileName(vmmgrVboxMachineFilePath(vm)) != 0) {
    XLOGF_E("Unable to register {}", vm);
    throw VmmgrInstanceCreationFailed();
  }
  const std::string from = folder + "/Data.vhdx";
  const std::string to = folder + "/Data_orig.vhdx";
  if (copyMedium(from, to) != 0) {
    XLOGF_E("Copy failed from {} to {}", from, to);
    throw VmmgrInstanceCreationFailed();
  }
}

void createInstance(const std::string& src, const std::string& vm, bool fromOriginal) {
  const int attached = vmmgrGlueThreadInit();
  if (attached != 0) {
    XLOGF_E("vmmgrGlueThreadInit failed: err {}\n", attached);
    throw VmmgrInstanceCreationFailed(std::to_string(attached));
  }
  // Detached on every way out, so a failed creation does not leave the thread attached.
  ThreadDetacher detacher;

  const std::string base = beforeUnderscore(src);
  const std::string suffix = afterUnderscore(vm);
  const std::string newName = base + "_" + suffix;
  // The folder, the machine file, the engine's machine name and the image the name maps to must agree,
  // so a clone is only made under a name of the source's image.
  if (!isInstanceName(src) || !isInstanceName(vm) || newName != vm) {
    XLOGF_E("Cannot make the instance {} from {}: its name must be {}_ and a suffix", vm, src, base);
    throw VmmgrInstanceCreationFailed("-1");
  }
  const std::string srcFolder = engineDir() + "/" + src;
  const std::string newFolder = engineDir() + "/" + newName;
  const std::string srcMachineFile = srcFolder + "/" + src + ".lkvr";
  const std::string newMachineFile = newFolder + "/" + vm + ".lkvr";

  std::string srcDisk;
  std::string newDisk;
  for (const char* ext : {"vhdx", "vhd", "vdi"}) {
    srcDisk = srcFolder + (fromOriginal ? "/Data_orig." : "/Data.") + ext;
    newDisk = newFolder + "/Data." + ext;
    if (std::string(ext) == "vdi" || xfileExists(srcDisk) == 0) break;
  }
  if (const int err = xfileExists(srcDisk); err != 0) {
    XLOGF_E("Clone disk not present at path {}. err {}", srcDisk, err);
    throw VmmgrInstanceCreationFailed(std::to_string(err));
  }

  XLOGF_I("Making directory {}", newFolder);
  if (const int err = xfileMkdirRecursive(newFolder, 0755); err != 0) {
    XLOGF_E("Failed to create dir {}. err {}", newFolder, err);
    throw VmmgrInstanceCreationFailed(std::to_string(err));
  }
  EmptyFolderRemover remover{newFolder};

  if (const int rc = copyMedium(srcDisk, newDisk); rc != 0) {
    XLOGF_E("Copy failed from {} to {}", srcDisk, newDisk);
    throw VmmgrInstanceCreationFailed(std::to_string(rc));
  }
  XLOGF_I("Editing the vm file {} to {}", srcMachineFile, newMachineFile);
  editVmFile(vm.c_str(), srcMachineFile.c_str(), newMachineFile.c_str(), vmmgrVboxNewMachineId().c_str());
  XLOGF_I("Registering the VM {}", newMachineFile);
  if (const int rc = vmmgrGlueRegisterVmByFileName(newMachineFile); rc != 0)
    throw VmmgrInstanceCreationFailed(std::to_string(rc));
  if (const int rc = vmmgrGlueCreateNewVmSwitchMedium(newMachineFile, vm, srcDisk, newDisk); rc != 0)
    throw VmmgrInstanceCreationFailed(std::to_string(rc));
}

void cloneInstance(const std::string& src, const std::string& vm) { createInstance(src, vm, false); }

void createInstanceFromOriginal(const std::string& src, const std::string& vm) { createInstance(src, vm, true); }

int deleteInstance(const std::string& vm) { return vmmgrGlueDeleteInstance(vm); }
