/*
 * Checks utlConvertDataDiskToVhdx on instance folders built under the test system root.
 * makeInstance writes a machine file and disk files, setScenario tells the LkvrVMMgr tool which
 * faults to play, and after the conversion the tests read back the disks, the XML and the tool's
 * log. The crash suite runs the conversion in a forked child that ends at a chosen point, then
 * checks that the folder is still consistent and that a second call finishes the work. The
 * registry has to point at the data folder before any conversion, which SetUp sees to.
 */
#include "utl/utl.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <QDomDocument>
#include <QFile>
#include <boost/json.hpp>

#include "test_support.h"
#include "xpl/xpl.h"

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// One HardDisk entry. The location is a file name inside the instance folder; an empty uuid is
// written as an empty attribute and makes an entry without identity.
struct Disk {
  std::string location;
  std::string uuid;
  std::string format;
};

// Serves for machine files and templates alike. Values go in unescaped, so they must not hold XML
// special characters. After the declaration the text is all one line, which lets a test recognise
// a rewritten file by its indentation.
std::string machineXml(const std::string& name, const std::vector<Disk>& disks) {
  std::string xml = "<?xml version=\"1.0\"?>\n<LkvrEngine version=\"1.16\"><Machine uuid=\"{0b6f5c1e-1111-4a2b-9c3d-"
                    "000000000001}\" name=\"" + name + "\"><MediaRegistry><HardDisks>";
  for (const Disk& d : disks)
    xml += "<HardDisk uuid=\"" + d.uuid + "\" location=\"" + d.location + "\" format=\"" + d.format +
           "\" type=\"Normal\"/>";
  xml += "</HardDisks></MediaRegistry><StorageControllers><StorageController name=\"SATA\"/></StorageControllers>"
         "</Machine></LkvrEngine>\n";
  return xml;
}

const Disk kDataVdi{"Data.vdi", "{6a1e0d2c-5b43-4c1d-8e2f-3a4b5c6d7e80}", "VDI"};
const Disk kRoot{"Root.vhd", "{11111111-2222-3333-4444-555555555555}", "VHD"};

// Returns the entries in document order, so an index matches the order given to machineXml. A file
// that cannot be opened or parsed gives an empty list, so assert the size before indexing.
std::vector<QDomElement> hardDisks(const std::string& path) {
  QDomDocument doc;
  QFile file(QString::fromStdString(path));
  std::vector<QDomElement> out;
  if (!file.open(QIODevice::ReadOnly) || !doc.setContent(&file)) return out;
  const QDomNodeList list = doc.elementsByTagName("HardDisk");
  for (int k = 0; k < list.count(); ++k) out.push_back(list.at(k).toElement());
  return out;
}

std::string attr(const QDomElement& e, const char* name) { return e.attribute(name).toStdString(); }

// The tool's runs: each JSON line's argument list.
std::vector<std::vector<std::string>> toolRuns() {
  std::vector<std::vector<std::string>> runs;
  std::istringstream in(lkvtest::readFile(lkvtest::sysRoot() + "/tools/LkvrVMMgr.log"));
  for (std::string line; std::getline(in, line);) {
    const json::value record = json::parse(line);
    std::vector<std::string> args;
    for (const json::value& a : record.at("args").as_array()) args.emplace_back(a.as_string().c_str());
    runs.push_back(args);
  }
  return runs;
}

class UtlDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = lkvtest::sysRoot() + "/data";
    fs::create_directories(data_);
    // Each test reads only its own runs of the tool, also when the tests share one process.
    fs::remove(lkvtest::sysRoot() + "/tools/LkvrVMMgr.log");
    // A scenario file left over would carry the faults of an earlier test into this one.
    fs::remove(lkvtest::sysRoot() + "/tools/LkvrVMMgr.json");
    // The directory values are read once per process, so tests that share a process need the same
    // data_ path throughout.
    ASSERT_TRUE(xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_zyn", "UserDefinedDir", data_.c_str()));
    ASSERT_TRUE(xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_zyn", "InstallDir",
                              lkvtest::installDir().c_str()));
    ASSERT_TRUE(fs::exists(lkvtest::installDir() + "/LkvrVMMgr")) << "the tool stand-in is not built";
  }

  std::string dir(const std::string& vm) const { return data_ + "/Engine/" + vm; }
  std::string file(const std::string& vm, const std::string& name) const { return dir(vm) + "/" + name; }

  // A fresh instance folder: the machine file and a disk file with recognisable bytes per name.
  void makeInstance(const std::string& vm, const std::vector<Disk>& entries, const std::vector<std::string>& diskFiles) {
    // Tests call this repeatedly for one name; a Data.vhdx left from the previous round would
    // spoil the checks that none was made.
    fs::remove_all(dir(vm));
    lkvtest::writeFile(file(vm, vm + ".lkvr"), machineXml(vm, entries));
    for (const std::string& f : diskFiles) lkvtest::writeFile(file(vm, f), content(f));
  }

  // Uses the stem alone, so Data.vdi, Data.vhd and Data.vhdx share one content and a converted
  // disk compares equal to its source, while Data_orig differs. For "Data" this makes 3000 * 6
  // characters plus 10890 digits = 28890 bytes, far more than the cut copies of 1000 and 5000
  // bytes.
  static std::string content(const std::string& diskFile) {
    const std::string stem = fs::path(diskFile).stem().string();
    std::string bytes;
    for (int k = 0; k < 3000; ++k) bytes += stem + ":" + std::to_string(k) + ";";
    return bytes;
  }

  void setScenario(const std::string& jsonText) { lkvtest::writeFile(lkvtest::sysRoot() + "/tools/LkvrVMMgr.json", jsonText); }

  std::string data_;
};

TEST_F(UtlDiskTest, ConvertsTheDataDiskAndRewritesEveryEntryOfIt) {
  const Disk second{"Data.vdi", "{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}", "VDI"};
  // The entries on either side of the root disk both name Data.vdi, under different identities, so
  // a rewrite that stops at the first match would show.
  makeInstance("Nougat64_2", {kDataVdi, kRoot, second}, {"Data.vdi", "Data.vhd", "Data_orig.vdi"});
  lkvtest::writeFile(file("Nougat64_2", "Android.lkvr.in"), machineXml("x", {kDataVdi}));
  const std::string templateBefore = lkvtest::readFile(file("Nougat64_2", "Android.lkvr.in"));

  utlConvertDataDiskToVhdx("Nougat64_2");

  EXPECT_FALSE(fs::exists(file("Nougat64_2", "Data.vdi")));
  EXPECT_EQ(lkvtest::readFile(file("Nougat64_2", "Data.vhdx")), content("Data.vdi"));
  // The ".vhd" is only the fallback when there is no ".vdi"; it stays.
  EXPECT_EQ(lkvtest::readFile(file("Nougat64_2", "Data.vhd")), content("Data.vhd"));
  // Not a base instance: the kept disk and the template are not touched.
  EXPECT_TRUE(fs::exists(file("Nougat64_2", "Data_orig.vdi")));
  EXPECT_FALSE(fs::exists(file("Nougat64_2", "Data_orig.vhdx")));
  EXPECT_EQ(lkvtest::readFile(file("Nougat64_2", "Android.lkvr.in")), templateBefore);

  const auto disks = hardDisks(file("Nougat64_2", "Nougat64_2.lkvr"));
  ASSERT_EQ(disks.size(), 3u);
  for (int k : {0, 2}) {
    EXPECT_EQ(attr(disks[k], "location"), "Data.vhdx");
    EXPECT_EQ(attr(disks[k], "format"), "VHDX");
  }
  EXPECT_EQ(attr(disks[0], "uuid"), kDataVdi.uuid);
  EXPECT_EQ(attr(disks[1], "location"), "Root.vhd");
  EXPECT_EQ(attr(disks[1], "format"), "VHD");
  EXPECT_EQ(attr(disks[1], "uuid"), kRoot.uuid);
  // Serialised with one space per level.
  EXPECT_NE(lkvtest::readFile(file("Nougat64_2", "Nougat64_2.lkvr")).find("\n <Machine "), std::string::npos);

  const std::string folder = dir("Nougat64_2");
  // Full equality also rules out a run for the kept disk. The clone has to come first, as the
  // identity is written into its result.
  const std::vector<std::vector<std::string>> expected = {
      {"clonemedium", folder + "/Data.vdi", folder + "/Data.vhdx", "--format", "VHDX"},
      // The identity of the last matching entry, without braces.
      {"internalcommands", "sethduuid", folder + "/Data.vhdx", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"},
  };
  EXPECT_EQ(toolRuns(), expected);
}

TEST_F(UtlDiskTest, BaseInstanceAlsoConvertsTheKeptDiskAndTheTemplate) {
  makeInstance("Nougat64", {kDataVdi}, {"Data.vhd", "Data_orig.vhd"});
  // The machine file names the ".vhd" here.
  lkvtest::writeFile(file("Nougat64", "Nougat64.lkvr"), machineXml("Nougat64", {{"Data.vhd", kDataVdi.uuid, "VHD"}}));
  // The template still names Data.vdi although only Data.vhd exists, and its entry has no
  // identity. It is rewritten all the same: a missing identity stops the conversion when it is the
  // machine file's, not the template's.
  lkvtest::writeFile(file("Nougat64", "Android.lkvr.in"), machineXml("@@NAME@@", {{"Data.vdi", "", "VDI"}, kRoot}));

  utlConvertDataDiskToVhdx("Nougat64");

  EXPECT_EQ(lkvtest::readFile(file("Nougat64", "Data.vhdx")), content("Data.vhd"));
  EXPECT_EQ(lkvtest::readFile(file("Nougat64", "Data_orig.vhdx")), content("Data_orig.vhd"));
  EXPECT_FALSE(fs::exists(file("Nougat64", "Data.vhd")));
  EXPECT_FALSE(fs::exists(file("Nougat64", "Data_orig.vhd")));
  const auto templ = hardDisks(file("Nougat64", "Android.lkvr.in"));
  ASSERT_EQ(templ.size(), 2u);
  EXPECT_EQ(attr(templ[0], "location"), "Data.vhdx");
  EXPECT_EQ(attr(templ[0], "format"), "VHDX");
  EXPECT_EQ(attr(templ[1], "location"), "Root.vhd");
  // The kept disk gets no identity command.
  const auto runs = toolRuns();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1][1], "sethduuid");
  EXPECT_EQ(runs[2], (std::vector<std::string>{"clonemedium", dir("Nougat64") + "/Data_orig.vhd",
                                                dir("Nougat64") + "/Data_orig.vhdx", "--format", "VHDX"}));
}

TEST_F(UtlDiskTest, NothingIsConvertedWithoutASourceOrAnIdentity) {
  struct Case {
    const char* what;
    std::vector<Disk> entries;
    std::vector<std::string> disks;
    const char* machineText;  // replaces the machine file when set ("" removes it)
  };
  const Case cases[] = {
      {"converted already", {{"Data.vhdx", kDataVdi.uuid, "VHDX"}}, {"Data.vhdx"}, nullptr},
      {"no entry names the disk", {kRoot}, {"Data.vdi"}, nullptr},
      {"entry without identity", {{"Data.vdi", "", "VDI"}}, {"Data.vdi"}, nullptr},
      {"unreadable machine file", {}, {"Data.vdi"}, "<LkvrEngine><Machine"},
      {"no machine file", {}, {"Data.vdi"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    makeInstance("Pie64_4", c.entries, c.disks);
    // Null keeps the file from makeInstance, an empty text removes it, and other text replaces it.
    if (c.machineText) {
      if (*c.machineText) lkvtest::writeFile(file("Pie64_4", "Pie64_4.lkvr"), c.machineText);
      else fs::remove(file("Pie64_4", "Pie64_4.lkvr"));
    }
    const std::string machineBefore = lkvtest::readFile(file("Pie64_4", "Pie64_4.lkvr"));
    utlConvertDataDiskToVhdx("Pie64_4");
    for (const std::string& d : c.disks) EXPECT_EQ(lkvtest::readFile(file("Pie64_4", d)), content(d));
    // Data.vhdx may exist only in the row that started with it; in the others it would be the
    // trace of a conversion.
    EXPECT_EQ(fs::exists(file("Pie64_4", "Data.vhdx")), c.disks[0] == "Data.vhdx");
    EXPECT_EQ(lkvtest::readFile(file("Pie64_4", "Pie64_4.lkvr")), machineBefore);
    EXPECT_EQ(fs::exists(file("Pie64_4", "Pie64_4.lkvr")), !(c.machineText && !*c.machineText));
  }
  // The log is not cleared between the rows, so this covers them all: the conversion gives up
  // before it starts the tool.
  EXPECT_TRUE(toolRuns().empty());
}

TEST_F(UtlDiskTest, AFailedToolRunKeepsTheOldDiskInUse) {
  struct Case {
    const char* what;
    const char* scenario;
  };
  // Failures the tool reports late, after writing all or part of the target, or never report.
  const Case cases[] = {
      {"clone exits non-zero after copying", R"({"clonemedium":{"exitCode":1}})"},
      {"clone cut short", R"({"clonemedium":{"copyBytes":1000}})"},
      {"clone writes nothing", R"({"clonemedium":{"skip":true}})"},
      {"identity fails", R"({"sethduuid":{"exitCode":2}})"},
  };
  // The cut and the skipped copy are not reported by the tool, so the exit code alone cannot
  // decide success: 1000 of 28890 bytes is no copy. After each row Data.vhdx has to be gone and
  // the machine file unchanged byte for byte.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    makeInstance("Rvc64_2", {kDataVdi}, {"Data.vdi"});
    const std::string machineBefore = lkvtest::readFile(file("Rvc64_2", "Rvc64_2.lkvr"));
    setScenario(c.scenario);
    utlConvertDataDiskToVhdx("Rvc64_2");
    EXPECT_EQ(lkvtest::readFile(file("Rvc64_2", "Data.vdi")), content("Data.vdi"));
    EXPECT_FALSE(fs::exists(file("Rvc64_2", "Data.vhdx")));
    EXPECT_EQ(lkvtest::readFile(file("Rvc64_2", "Rvc64_2.lkvr")), machineBefore);
  }
  // A later run without faults converts, replacing nothing by hand.
  setScenario("{}");
  utlConvertDataDiskToVhdx("Rvc64_2");
  EXPECT_EQ(lkvtest::readFile(file("Rvc64_2", "Data.vhdx")), content("Data.vdi"));
  EXPECT_FALSE(fs::exists(file("Rvc64_2", "Data.vdi")));
}

TEST_F(UtlDiskTest, ShortOfSpaceConvertsNothing) {
  makeInstance("Pie64_5", {kDataVdi}, {});
  // A sparse source as large as the free space: 1.1 times its size does not fit.
  const uintmax_t available = fs::space(data_).available;
  lkvtest::writeFile(file("Pie64_5", "Data.vdi"), "");
  // Growing the file leaves a hole that takes up next to no space, so the free space stays about
  // as measured. With 100 GB free the source counts as 100 GB and the copy would need 110.
  fs::resize_file(file("Pie64_5", "Data.vdi"), available);
  utlConvertDataDiskToVhdx("Pie64_5");
  EXPECT_TRUE(fs::exists(file("Pie64_5", "Data.vdi")));
  EXPECT_FALSE(fs::exists(file("Pie64_5", "Data.vhdx")));
  EXPECT_TRUE(toolRuns().empty());
}

// ---- A process that dies at any point leaves an instance that opens -------------------------------

struct CrashPoint {
  // Becomes the suffix of the test's name, so it has to be unique and made of letters, digits and
  // underscores.
  const char* name;
  int step;              // the hook ends the process after this step (0: none)
  const char* scenario;  // the tool ends the calling process
};

// gtest finds this through the type's namespace; without it the parameter would be printed as raw
// bytes, pointers included.
void PrintTo(const CrashPoint& p, std::ostream* os) { *os << p.name; }

class UtlDiskCrashTest : public UtlDiskTest, public ::testing::WithParamInterface<CrashPoint> {
 protected:
  // The machine file and the template parse, and every disk they name exists with its old bytes.
  void expectInstanceOpens(const std::string& vm) {
    const auto disks = hardDisks(file(vm, vm + ".lkvr"));
    ASSERT_EQ(disks.size(), 2u) << "machine file unreadable";
    for (const QDomElement& d : disks) {
      const std::string location = attr(d, "location");
      ASSERT_TRUE(fs::exists(file(vm, location))) << location;
      EXPECT_EQ(attr(d, "uuid"), kDataVdi.uuid);
      EXPECT_EQ(lkvtest::readFile(file(vm, location)), content("Data.vdi")) << location;
    }
    // Both entries have to name the same file: a machine file rewritten by halves would show one
    // old and one new location.
    EXPECT_EQ(attr(disks[0], "location"), attr(disks[1], "location"));
    const auto templ = hardDisks(file(vm, "Android.lkvr.in"));
    ASSERT_EQ(templ.size(), 1u) << "template unreadable";
    // The template's extension tells which kept disk must exist: "Data.vdi" calls for
    // Data_orig.vdi, "Data.vhdx" for Data_orig.vhdx. This holds at each crash point only if the
    // new kept disk is complete before the template is saved and the old one is deleted after
    // that.
    const std::string kept = "Data_orig" + fs::path(attr(templ[0], "location")).extension().string();
    ASSERT_TRUE(fs::exists(file(vm, kept))) << kept;
    EXPECT_EQ(lkvtest::readFile(file(vm, kept)), content("Data_orig.vdi"));
  }
};

int g_crashStep = 0;

TEST_P(UtlDiskCrashTest, InstanceOpensAfterTheCrashAndTheNextCallConverts) {
  const CrashPoint& p = GetParam();
  makeInstance("Nougat32", {kDataVdi, kDataVdi}, {"Data.vdi", "Data_orig.vdi"});
  lkvtest::writeFile(file("Nougat32", "Android.lkvr.in"), machineXml("t", {{"Data.vdi", "", "VDI"}}));
  setScenario(p.scenario);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The lambda captures nothing and takes the step from this global. Step and hook are set in
    // the child alone, so the parent's own conversion below runs without a hook.
    g_crashStep = p.step;
    utlSetDiskConversionHook([](int step) {
      if (step == g_crashStep) _exit(77);
    });
    utlConvertDataDiskToVhdx("Nougat32");
    // Reached when the crash point was missed; status 0 then fails the check of "crashed" below.
    // _exit keeps the child from going on into the remaining tests.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const bool crashed = (WIFEXITED(status) && WEXITSTATUS(status) == 77) ||
                       (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_TRUE(crashed) << "status " << status;

  expectInstanceOpens("Nougat32");

  setScenario("{}");
  utlConvertDataDiskToVhdx("Nougat32");
  expectInstanceOpens("Nougat32");
  EXPECT_EQ(attr(hardDisks(file("Nougat32", "Nougat32.lkvr"))[0], "location"), "Data.vhdx");
  // After a crash between saving the machine file and deleting the source, no entry names Data.vdi
  // any more, yet the next call still has to remove it.
  EXPECT_FALSE(fs::exists(file("Nougat32", "Data.vdi")));
}

// The first three end inside a tool run, the others at the hook after a step, listed in the order
// of the work. The 5000-byte copy is cut well short of the source's 28890 bytes, and the next call
// has to convert in spite of what it left.
INSTANTIATE_TEST_SUITE_P(
    Steps, UtlDiskCrashTest,
    ::testing::Values(CrashPoint{"ToolKilledMidCopy", 0, R"({"clonemedium":{"copyBytes":5000,"killParent":true}})"},
                      CrashPoint{"ToolKilledAfterCopy", 0, R"({"clonemedium":{"killParent":true}})"},
                      CrashPoint{"ToolKilledAtIdentity", 0, R"({"sethduuid":{"killParent":true}})"},
                      CrashPoint{"Converted", UTL_DISK_STEP_CONVERTED, "{}"},
                      CrashPoint{"IdentitySet", UTL_DISK_STEP_ID_SET, "{}"},
                      CrashPoint{"MachineFileSaved", UTL_DISK_STEP_MACHINE_FILE_SAVED, "{}"},
                      CrashPoint{"SourceDeleted", UTL_DISK_STEP_SOURCE_DELETED, "{}"},
                      CrashPoint{"KeptConverted", UTL_DISK_STEP_KEPT_CONVERTED, "{}"},
                      CrashPoint{"TemplateSaved", UTL_DISK_STEP_TEMPLATE_SAVED, "{}"},
                      CrashPoint{"KeptDeleted", UTL_DISK_STEP_KEPT_DELETED, "{}"}),
    [](const ::testing::TestParamInfo<CrashPoint>& info) { return std::string(info.param.name); });

}  // namespace
