// Making, cloning and deleting engine instances on the simulated engine, and the disk copy under them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDomDocument>
#include <QFile>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "vbox_fixture.h"
#include "vmmgr/vbox/vmmgr_vbox_create.h"

namespace fs = std::filesystem;

namespace vboxtest {
namespace {

// The paced-copy tests below count on one copy chunk being this many bytes: 3 * kMiB of data gives
// three progress steps, 33, 66 and 100.
constexpr size_t kMiB = 1048576;

// A file that cannot be opened or parsed gives an empty document, so lookups in it find no
// elements instead of stopping the test.
QDomDocument parseXml(const std::string& path) {
  QDomDocument doc;
  QFile f(QString::fromStdString(path));
  if (f.open(QIODevice::ReadOnly)) doc.setContent(&f);
  return doc;
}

// With no such element, at(0) is a null node and the result is an empty string, the same as for a
// missing attribute.
std::string firstAttr(const QDomDocument& doc, const char* element, const char* attribute) {
  return doc.elementsByTagName(element).at(0).toElement().attribute(attribute).toStdString();
}

// The bytes repeat every 251 positions, and 251 does not divide a chunk: offset 1048576 has
// remainder 149, not 0. A chunk that is dropped, repeated or written at the wrong place therefore
// changes the content.
std::string pattern(size_t bytes, char seed) {
  std::string s(bytes, '\0');
  for (size_t k = 0; k < bytes; ++k) s[k] = static_cast<char>(seed + k % 251);
  return s;
}

// Adds to the engine fixture a writer for instances with disks, a reader for the engine's list of
// registered machines, and a scratch folder for the tests that call copyMedium directly.
class VboxCreateTest : public VboxTest {
 protected:
  void SetUp() override {
    VboxTest::SetUp();
    copyDir_ = lkvtest::makeTempDir("copy");
  }
  std::string copyDir_;
  std::string folder(const std::string& vm) { return dataDir + "/Engine/" + vm; }

  // An instance whose machine file attaches a shared root disk at port 0 and its data disk at port 1.
  void writeInstance(const std::string& vm, const std::vector<std::pair<std::string, std::string>>& disks) {
    // The two attachments differ on purpose: port 1 names the id listed in this file's own
    // MediaRegistry, while port 0 names an id the file does not list. The registry entry says
    // Data.vhdx whatever disks the caller passes, so a test can pair it with a Data.vdi on disk.
    lkvtest::writeFile(machineFile(vm),
                       "<?xml version=\"1.0\"?>\n<LkvrMachine version=\"1\">\n <Machine uuid=\"{0a0a0a0a-0000-4000-8000-"
                       "00000000000a}\" name=\"" + vm + "\">\n"
                       "  <MediaRegistry><HardDisks><HardDisk uuid=\"{d1d1d1d1-0000-4000-8000-000000000001}\" "
                       "location=\"Data.vhdx\" format=\"VHDX\" type=\"Normal\"/></HardDisks></MediaRegistry>\n"
                       "  <ExtraData><ExtraDataItem name=\"LkvVdes/Path\" value=\"" + installDir() +
                       "/libKV-Vdes-Service.so\"/></ExtraData>\n"
                       "  <StorageControllers><StorageController name=\"SATA\">"
                       "<AttachedDevice type=\"HardDisk\" port=\"0\" device=\"0\"><Image uuid=\"{aaaaaaaa-0000-4000-8000-000000000000}\"/></AttachedDevice>"
                       "<AttachedDevice type=\"HardDisk\" port=\"1\" device=\"0\"><Image uuid=\"{d1d1d1d1-0000-4000-8000-000000000001}\"/></AttachedDevice>"
                       "</StorageController></StorageControllers>\n </Machine>\n</LkvrMachine>\n");
    for (const auto& [name, bytes] : disks) lkvtest::writeFile(folder(vm) + "/" + name, bytes);
  }

  // Parses the global file again on each call, so a test sees the registrations as they are at
  // that moment.
  std::vector<std::string> registered() {
    std::vector<std::string> files;
    QDomNodeList entries = parseXml(dataDir + "/Engine/Manager/LkvrGlobal.xml").elementsByTagName("MachineEntry");
    for (int k = 0; k < entries.count(); ++k) {
      // An entry's src may be relative to the Manager folder. For example,
      // "../Nougat64/Nougat64.lkvr" is joined to that folder and normalised to the path under
      // Engine, which isRegistered can then compare as plain text.
      fs::path p(entries.at(k).toElement().attribute("src").toStdString());
      if (p.is_relative()) p = fs::path(dataDir + "/Engine/Manager") / p;
      files.push_back(p.lexically_normal().string());
    }
    return files;
  }

  bool isRegistered(const std::string& vm) {
    for (const std::string& f : registered())
      if (f == machineFile(vm)) return true;
    return false;
  }

  // Catches only the creation error and returns its text. Another exception type escapes and fails
  // the test, and a call that succeeds gives "no exception", which matches none of the expected
  // texts.
  std::string failureText(const std::function<void()>& f) {
    try {
      f();
    } catch (const VmmgrInstanceCreationFailed& e) {
      return e.what();
    }
    return "no exception";
  }
};

TEST_F(VboxCreateTest, CloneIsARegisteredInstanceWithItsOwnDiskAndDeleteRemovesIt) {
  // Two full chunks and a short one of 12345 bytes, so the comparison below also covers a last
  // chunk that is not full.
  const std::string disk = pattern(2 * kMiB + 12345, 'a');
  // Data_orig.vhdx lies beside the current disk to show that a clone takes the current disk and
  // leaves the initial one behind.
  writeInstance("Nougat64", {{"Data.vhdx", disk}, {"Data_orig.vhdx", "orig"}});
  writeGlobal({"Pie64", "Nougat32", "Nougat64"});
  VmmgrHypervisorVbox::init();

  cloneInstance("Nougat64", "Nougat64_2");

  EXPECT_EQ(lkvtest::readFile(folder("Nougat64_2") + "/Data.vhdx"), disk);
  EXPECT_FALSE(fs::exists(folder("Nougat64_2") + "/Data_orig.vhdx"));
  EXPECT_EQ(getCloneProgress(), 100);
  EXPECT_TRUE(isRegistered("Nougat64_2"));
  // The image name is the instance name without its number: Nougat64_2 belongs to Nougat64.
  EXPECT_EQ(UtlAndroidImageTraits::get("Nougat64_2").imageName, "Nougat64");
  const QDomDocument clone = parseXml(machineFile("Nougat64_2"));
  EXPECT_EQ(firstAttr(clone, "Machine", "name"), "Nougat64_2");
  EXPECT_NE(firstAttr(clone, "Machine", "uuid"), "{0a0a0a0a-0000-4000-8000-00000000000a}");
  // Port 1 holds the clone's own disk, under a new id; port 0 stays as the source has it.
  const QDomNodeList disks = clone.elementsByTagName("HardDisk");
  // One entry means the source's disk id did not stay in the clone's registry beside the new one.
  ASSERT_EQ(disks.count(), 1);
  EXPECT_EQ(disks.at(0).toElement().attribute("location"), "Data.vhdx");
  const QString newId = disks.at(0).toElement().attribute("uuid");
  EXPECT_NE(newId, "{d1d1d1d1-0000-4000-8000-000000000001}");
  const QDomNodeList attached = clone.elementsByTagName("AttachedDevice");
  ASSERT_EQ(attached.count(), 2);
  EXPECT_EQ(attached.at(0).toElement().attribute("port"), "0");
  EXPECT_EQ(attached.at(0).firstChildElement("Image").attribute("uuid"), "{aaaaaaaa-0000-4000-8000-000000000000}");
  EXPECT_EQ(attached.at(1).toElement().attribute("port"), "1");
  // The registry entry and the attachment must carry the same new id, since the attachment refers
  // to its disk by id alone.
  EXPECT_EQ(attached.at(1).firstChildElement("Image").attribute("uuid"), newId);
  // The engine opens the clone.
  VmmgrVboxVm* session = nullptr;
  EXPECT_EQ(vmmgrGlueOpenVm("Nougat64_2", &session), 0);
  // The session is given back before the deletion, so deleteInstance runs with no session of this
  // test open on the machine.
  vmmgrGlueReleaseVm(session);

  EXPECT_EQ(deleteInstance("Nougat64_2"), 0);
  EXPECT_FALSE(fs::exists(folder("Nougat64_2")));
  EXPECT_FALSE(isRegistered("Nougat64_2"));
  // The source shares the clone's image and had the same disk content, so both its registration
  // and its disk are checked after the deletion.
  EXPECT_TRUE(isRegistered("Nougat64"));
  EXPECT_EQ(lkvtest::readFile(folder("Nougat64") + "/Data.vhdx"), disk);

  // Deleting what is not there fails and touches nothing.
  const std::string before = lkvtest::readFile(dataDir + "/Engine/Manager/LkvrGlobal.xml");
  // The global file is compared as a whole, so even a rewrite that changed only its layout would
  // show.
  EXPECT_EQ(deleteInstance("Nougat64_2"), -1);
  EXPECT_TRUE(logHas("E: FindMachine failed for Nougat64_2."));
  EXPECT_EQ(lkvtest::readFile(dataDir + "/Engine/Manager/LkvrGlobal.xml"), before);
}

// Takes the data slot through its states in one session: taken, empty, refused for a missing file,
// filled with another disk, and last a failing query.
TEST_F(VboxCreateTest, DataDiskAttachesDetachesAndNamesItsLocation) {
  writeInstance("Nougat64", {{"Data.vhdx", "current"}, {"Data2.vhdx", "other"}});
  writeGlobal({"Pie64", "Nougat32", "Nougat64"});
  VmmgrHypervisorVbox::init();
  VmmgrVboxVm* session = nullptr;
  ASSERT_EQ(vmmgrGlueOpenVm("Nougat64", &session), 0);

  EXPECT_EQ(vmmgrGlueGetVmDataDiskName(session), folder("Nougat64") + "/Data.vhdx");
  EXPECT_EQ(vmmgrGlueAttachDataDisk(session, folder("Nougat64") + "/Data2.vhdx"), -1);  // the slot is taken
  EXPECT_TRUE(logHas("E: AttachDevice failed. rc = 0x80bb0007"));
  // The refused attach must have left the first disk in place, or this detach would have nothing
  // to remove.
  EXPECT_EQ(vmmgrGlueDetachDataDisk(session), 0);
  EXPECT_EQ(vmmgrGlueGetVmDataDiskName(session), std::nullopt);
  EXPECT_TRUE(logHas("E: GetMediumAttachment failed. rc = 0x80bb0001"));
  // Detaching from an empty slot is an error, not a silent success.
  EXPECT_EQ(vmmgrGlueDetachDataDisk(session), -1);
  EXPECT_TRUE(logHas("E: DetachDevice failed. rc = 0x80bb0001"));

  // A missing file already fails when the medium is opened, before the slot is involved. The slot
  // stays empty, which lets the attach of Data2.vhdx below succeed.
  EXPECT_EQ(vmmgrGlueAttachDataDisk(session, folder("Nougat64") + "/Missing.vhdx"), -1);
  EXPECT_TRUE(logHas("E: OpenMedium failed for " + folder("Nougat64") + "/Missing.vhdx. rc = 0x80bb0001"));
  ASSERT_EQ(vmmgrGlueAttachDataDisk(session, folder("Nougat64") + "/Data2.vhdx"), 0);
  EXPECT_EQ(vmmgrGlueGetVmDataDiskName(session), folder("Nougat64") + "/Data2.vhdx");
  // The root disk at port 0 was never touched.
  const QDomNodeList attached = parseXml(machineFile("Nougat64")).elementsByTagName("AttachedDevice");
  // Two attachments again: the root disk and the newly attached data disk, with no leftover of the
  // detached one.
  ASSERT_EQ(attached.count(), 2);
  EXPECT_EQ(attached.at(0).firstChildElement("Image").attribute("uuid"), "{aaaaaaaa-0000-4000-8000-000000000000}");

  // The fault value is the signed 32-bit form of 0x80004005, the code the log line shows. The
  // caller gets nullopt both for this and for an empty slot, so only the logged code tells them
  // apart.
  writeFaults(R"({"fail":{"GetMedium":-2147467259}})");
  EXPECT_EQ(vmmgrGlueGetVmDataDiskName(session), std::nullopt);
  EXPECT_TRUE(logHas("E: GetMediumAttachment failed. rc = 0x80004005"));
  vmmgrGlueReleaseVm(session);
}

// The source holds a current VHDX and an initial VHD, so the result shows which was copied:
// Data_orig.vhd must arrive as Data.vhd, and the new machine file must say VHD although the
// source's says VHDX.
TEST_F(VboxCreateTest, FreshInstanceCopiesTheInitialDiskOfItsKind) {
  writeInstance("Nougat64_1", {{"Data.vhdx", "current"}, {"Data_orig.vhd", "initial vhd"}});
  writeGlobal({"Pie64", "Nougat32", "Nougat64_1"});
  VmmgrHypervisorVbox::init();
  createInstanceFromOriginal("Nougat64_1", "Nougat64_3");
  EXPECT_EQ(lkvtest::readFile(folder("Nougat64_3") + "/Data.vhd"), "initial vhd");
  EXPECT_FALSE(fs::exists(folder("Nougat64_3") + "/Data.vhdx"));
  EXPECT_TRUE(isRegistered("Nougat64_3"));
  EXPECT_EQ(firstAttr(parseXml(machineFile("Nougat64_3")), "HardDisk", "format"), "VHD");
}

TEST_F(VboxCreateTest, CloneNameMustBelongToTheSourceImage) {
  writeInstance("Nougat64_1", {{"Data.vhdx", "disk"}});
  writeGlobal({"Pie64", "Nougat32", "Nougat64_1"});
  VmmgrHypervisorVbox::init();
  // Each would give a folder, machine file and image that disagree, or a path outside Engine.
  for (const char* name : {"Foo", "Pie64_3", "Nougat64", "Nougat64_../x", ""}) {
    SCOPED_TRACE(name);
    // Refused names all raise the error with the text "-1", the empty name included.
    EXPECT_EQ(failureText([&] { cloneInstance("Nougat64_1", name); }), "-1");
  }
  // Besides the names themselves, this looks for folders that would appear if a bad name were
  // adapted instead of refused, such as Nougat64_Foo from "Foo" or Nougat64_3 from "Pie64_3".
  for (const char* folderName : {"Foo", "Nougat64_Foo", "Nougat64_3", "Pie64_3", "Nougat64_Nougat64"})
    EXPECT_FALSE(fs::exists(folder(folderName))) << folderName;
  // Still the three entries written above, so no refused name reached the registration.
  EXPECT_EQ(registered().size(), 3u);
}

TEST_F(VboxCreateTest, FailuresRaiseTheErrorAndLeaveNoEmptyFolder) {
  VmmgrHypervisorVbox::init();
  // No data disk at all: the "vdi" path is the one reported, with the error as the text.
  lkvtest::writeFile(machineFile("Pie64_1"), "<x/>");
  EXPECT_EQ(failureText([&] { cloneInstance("Pie64_1", "Pie64_2"); }), std::to_string(XERR_NOENT));
  EXPECT_TRUE(logHas("E: Clone disk not present at path " + folder("Pie64_1") + "/Data.vdi"));
  // The missing disk is noticed without leaving a target folder, so the same clone name can be
  // used again below.
  EXPECT_FALSE(fs::exists(folder("Pie64_2")));

  // The engine refuses the registration: the copy and the machine file stay, the text is the result.
  writeInstance("Pie64_1", {{"Data.vdi", "vdi disk"}});
  // Only the registration fails here. The disk copy and the machine file come before it, which is
  // why both exist afterwards while the engine does not list the machine.
  writeFaults(R"({"fail":{"RegisterMachine":-2147467259}})");
  EXPECT_EQ(failureText([&] { cloneInstance("Pie64_1", "Pie64_2"); }), "-1");
  EXPECT_EQ(lkvtest::readFile(folder("Pie64_2") + "/Data.vdi"), "vdi disk");
  EXPECT_TRUE(fs::exists(machineFile("Pie64_2")));
  EXPECT_FALSE(isRegistered("Pie64_2"));
}

TEST_F(VboxCreateTest, NewImageInstanceFromItsTemplate) {
  lkvtest::writeFile(folder("Rvc64") + "/Android.lkvr.in",
                     "<?xml version=\"1.0\"?>\n<LkvrMachine>\n <Machine name=\"Template\" uuid=\"{12121212-0000-4000-8000-"
                     "000000000012}\">\n  <Memory RAMSize=\"@@LKV_VM_MEMORY_SIZE@@\"/>\n </Machine>\n</LkvrMachine>\n");
  // One byte more than a chunk, so the copy needs a second chunk holding a single byte.
  const std::string disk = pattern(kMiB + 1, 'z');
  lkvtest::writeFile(folder("Rvc64") + "/Data.vhdx", disk);
  // Turns the template into a machine file, registers it and keeps a copy of the disk as
  // Data_orig.vhdx, the kind of file createInstanceFromOriginal starts from.
  createInstanceForNewImage("Rvc64");
  EXPECT_EQ(firstAttr(parseXml(machineFile("Rvc64")), "Machine", "name"), "Rvc64");
  EXPECT_TRUE(isRegistered("Rvc64"));
  EXPECT_EQ(lkvtest::readFile(folder("Rvc64") + "/Data_orig.vhdx"), disk);

  // Registered once only; and an instance without a template is refused.
  EXPECT_EQ(failureText([&] { createInstanceForNewImage("Rvc64"); }), "VmmgrInstanceCreationFailed");
  EXPECT_TRUE(logHas("E: Unable to register Rvc64"));
  EXPECT_EQ(failureText([&] { createInstanceForNewImage("Rvc64_4"); }), "VmmgrInstanceCreationFailed");
  EXPECT_TRUE(logHas("E: createInstanceForNewImage: Cannot open the file " + folder("Rvc64_4") + "/Android.lkvr.in"));
}

// ---- The disk copy ----------------------------------------------------------------------------------

// Reads a copy's destination through a pipe, one chunk at a time, noting the progress after each.
class PacedCopy {
 public:
  // Opening a pipe for reading waits until a writer opens it, and the other way round, so the copy
  // has to run on its own thread and start before open(). The source must be readable: a copy that
  // ended before opening the pipe would leave this constructor waiting.
  PacedCopy(const std::string& source, const std::string& fifo) : fifo_(fifo) {
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    result_ = std::async(std::launch::async, [source, fifo] { return copyMedium(source, fifo); });
    fd_ = open(fifo.c_str(), O_RDONLY);
  }
  // This body runs before result_ is destroyed, and the future of std::async waits there for the
  // copy thread. Closing the read end first keeps a copy blocked on a full pipe from making that
  // wait endless.
  ~PacedCopy() {
    if (fd_ >= 0) close(fd_);
  }
  // Drains one chunk, then waits for the progress to move past `previous`; returns it.
  int nextChunk(int previous, std::string* received) {
    // The copy cannot run a whole chunk ahead, because a pipe's buffer is normally far smaller
    // than 1 MiB and the next write blocks until someone reads. The progress therefore stays on
    // the value just reached.
    drain(kMiB, received);
    // The progress changes only after the chunk's last byte is written, slightly later than it is
    // read here. The wait gives up after 2000 rounds of at least 1 ms and returns the old value,
    // so the test fails instead of hanging.
    for (int k = 0; k < 2000 && getCloneProgress() == previous; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return getCloneProgress();
  }
  void drain(size_t bytes, std::string* received) {
    std::string buffer(65536, '\0');
    size_t got = 0;
    while (got < bytes) {
      // A pipe may return fewer bytes than asked for, hence the loop. The limit of bytes - got
      // keeps it from taking bytes of the next chunk.
      const ssize_t n = read(fd_, buffer.data(), std::min(buffer.size(), bytes - got));
      // Zero means the copy closed its end. The caller may then have received less than it asked
      // for, which the cancel test relies on.
      if (n <= 0) break;
      received->append(buffer.data(), static_cast<size_t>(n));
      got += static_cast<size_t>(n);
    }
  }
  // Waits for the copy to end. A future gives its value once, so call this at most once per
  // object.
  int result() { return result_.get(); }

 private:
  std::string fifo_;
  std::future<int> result_;
  int fd_ = -1;
};

TEST_F(VboxCreateTest, CopyReportsProgressPerChunk) {
  const std::string source = copyDir_ + "/src.vhdx";
  const std::string data = pattern(3 * kMiB, 'q');
  lkvtest::writeFile(source, data);
  std::string received;
  PacedCopy copy(source, copyDir_ + "/pipe");
  std::vector<int> seen;
  int progress = 0;
  // Whole percentages rounded down: 1 of 3 chunks is 33, 2 of 3 is 66, 3 of 3 is 100.
  for (int k = 0; k < 3; ++k) seen.push_back(progress = copy.nextChunk(progress, &received));
  // All data has been read by now, so this waits for the copy to close the pipe. A surplus byte
  // would land in received and break the comparison below.
  copy.drain(1, &received);
  EXPECT_EQ(seen, (std::vector<int>{33, 66, 100}));
  EXPECT_EQ(received, data);
  copy.result();  // the id step refuses a pipe; only the chunks matter here

  // A 0-byte disk reports 0 and goes straight to the id step.
  lkvtest::writeFile(copyDir_ + "/empty.vdi", "");
  EXPECT_EQ(copyMedium(copyDir_ + "/empty.vdi", copyDir_ + "/empty-copy.vdi"), 0);
  // The copy before this one ended at 100, so 0 also shows that the progress starts afresh with
  // each copy.
  EXPECT_EQ(getCloneProgress(), 0);
  EXPECT_TRUE(fs::exists(copyDir_ + "/empty-copy.vdi"));
}

TEST_F(VboxCreateTest, CancelStopsTheRunningCopyOnlyAndIdleCancelDoesNothing) {
  const std::string source = copyDir_ + "/src.vhdx";
  const std::string data = pattern(3 * kMiB, 'c');
  lkvtest::writeFile(source, data);

  // A cancel while nothing copies is not kept for the next copy.
  cancelCloning();
  EXPECT_EQ(copyMedium(source, copyDir_ + "/a.vhdx"), 0);
  EXPECT_EQ(lkvtest::readFile(copyDir_ + "/a.vhdx"), data);

  std::string received;
  {
    PacedCopy copy(source, copyDir_ + "/pipe");
    EXPECT_EQ(copy.nextChunk(0, &received), 33);
    cancelCloning();
    // Asks for more than can be left and so reads until the copy closes the pipe. Without a reader
    // the copy could stay blocked in a write and never notice the cancel.
    copy.drain(3 * kMiB, &received);  // a chunk the copy may have begun writing, then the end
    EXPECT_EQ(copy.result(), -1);
  }
  // At least the first chunk arrived, but not all three. How much of the second came through
  // depends on timing, so only the upper limit and the matching beginning are checked.
  EXPECT_LT(received.size(), 3 * kMiB);
  EXPECT_EQ(received, data.substr(0, received.size()));
  EXPECT_TRUE(logHas("I: Cancelling the clone instance creation"));
  // The flag ended with the cancelled copy.
  EXPECT_EQ(copyMedium(source, copyDir_ + "/b.vhdx"), 0);
  EXPECT_EQ(lkvtest::readFile(copyDir_ + "/b.vhdx"), data);
}

TEST_F(VboxCreateTest, UnreadableSourceIsAnErrorNotAnEmptyDisk) {
  fs::create_directories(copyDir_ + "/adir");
  // A directory opens but every read fails.
  EXPECT_EQ(copyMedium(copyDir_ + "/adir", copyDir_ + "/out.vdi"), -1);
  // A missing source fails before the destination is created, so no out2.vdi may appear.
  EXPECT_EQ(copyMedium(copyDir_ + "/missing.vdi", copyDir_ + "/out2.vdi"), -1);
  EXPECT_FALSE(fs::exists(copyDir_ + "/out2.vdi"));
}

}  // namespace
}  // namespace vboxtest
