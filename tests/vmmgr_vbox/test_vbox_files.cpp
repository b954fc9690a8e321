// The machine files: template instantiation, the clone edit and the new machine id.
#include <QDomDocument>
#include <QFile>
#include <filesystem>
#include <regex>

#include "vbox_fixture.h"

namespace fs = std::filesystem;

namespace vboxtest {
namespace {

// Reports an unreadable or broken file together with its path. It uses EXPECT because ASSERT works
// only in functions returning void, so after a failure the caller goes on with an empty document.
QDomDocument parse(const std::string& path) {
  QDomDocument doc;
  QFile f(QString::fromStdString(path));
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path;
  EXPECT_TRUE(doc.setContent(&f)) << path;
  return doc;
}

// The data folder holds "&" and "<": paths that text substitution would turn into broken XML.
class VboxFilesTest : public VboxTest {
 protected:
  // The redirected configuration is written before the base SetUp, so that lookups made there or
  // later find these folders. Documents is created, while Pictures is named but never made, which
  // gives the template test one folder of each kind.
  void SetUp() override {
    home = lkvtest::makeTempDir("home");
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    lkvtest::writeFile(home + "/config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"" + home + "/Docs & <Stuff>\"\n"
                       "XDG_PICTURES_DIR=\"" + home + "/NoPictures\"\n");
    fs::create_directories(home + "/Docs & <Stuff>");
    VboxTest::SetUp();
  }
  // The "&" puts a character that needs escaping into the service path as well.
  std::string installDir() override { return lkvtest::sysRoot() + "/inst&all"; }
  std::string home;
};

// Each placeholder is tested where it appears in the template: inside an attribute, as a whole
// element's content, and in the middle of text. The values are read back through an XML parser, so
// they match only if they were escaped exactly once.
TEST_F(VboxFilesTest, TemplateBecomesMachineFileWithEscapedValues) {
  const std::string tmpl =
      "<?xml version=\"1.0\"?>\n<LkvrMachine>\n"
      " <Machine name=\"Template\" uuid=\"{11111111-1111-4111-8111-111111111111}\">\n"
      "  <Memory RAMSize=\"@@LKV_VM_MEMORY_SIZE@@\"/>\n"
      "  <ExtraDataItem name=\"LkvVdes/Path\" value=\"@@KV_VDES_SERVICE_DLL_PATH@@\"/>\n"
      "  <SharedFolders>@@USER_DOCUMENTS_FOLDER@@@@USER_PICTURES_FOLDER@@@@USER_DOCUMENTS_FOLDER@@</SharedFolders>\n"
      "  <SharedFolder name=\"InputMapper\" hostPath=\"@@INPUT_MAPPER_FOLDER@@\"/>\n"
      "  <Note>shared at @@LKV_SHARED_FOLDER@@ (@@LKV_VM_MEMORY_SIZE@@ MB)</Note>\n"
      " </Machine>\n <Machine name=\"Second\"/>\n</LkvrMachine>\n";
  lkvtest::writeFile(dataDir + "/Engine/Pie64_2/Android.lkvr.in", tmpl);
  ASSERT_TRUE(vmmgrVboxInstantiateTemplate("Pie64_2"));

  QDomDocument doc = parse(machineFile("Pie64_2"));
  QDomNodeList machines = doc.elementsByTagName("Machine");
  ASSERT_EQ(machines.count(), 2);
  EXPECT_EQ(machines.at(0).toElement().attribute("name"), "Pie64_2");
  EXPECT_EQ(machines.at(1).toElement().attribute("name"), "Second");  // only the first is renamed
  // The same number must replace both uses of the memory placeholder, in the RAMSize attribute and
  // in the note's text.
  const QString ram = QString::number(utlGetDefaultInstanceRamMb());
  EXPECT_EQ(doc.elementsByTagName("Memory").at(0).toElement().attribute("RAMSize"), ram);
  EXPECT_EQ(doc.elementsByTagName("ExtraDataItem").at(0).toElement().attribute("value").toStdString(),
            installDir() + "/libKV-Vdes-Service.so");
  // Documents exists (twice in the template), Pictures does not (nothing in its place).
  QDomNodeList folders = doc.elementsByTagName("SharedFolders").at(0).childNodes();
  // Three placeholders give two nodes: one element for each use of Documents, and not even an
  // empty text node for Pictures.
  ASSERT_EQ(folders.count(), 2);
  for (int k = 0; k < 2; ++k) {
    QDomElement e = folders.at(k).toElement();
    EXPECT_EQ(e.tagName(), "SharedFolder");
    EXPECT_EQ(e.attribute("name"), "Documents");
    EXPECT_EQ(e.attribute("hostPath").toStdString(), home + "/Docs & <Stuff>");
    EXPECT_EQ(e.attribute("writable"), "true");
    EXPECT_EQ(e.attribute("autoMount"), "false");
  }
  // Index 2, because the two Documents elements come earlier in the document and have the same
  // tag.
  EXPECT_EQ(doc.elementsByTagName("SharedFolder").at(2).toElement().attribute("hostPath").toStdString(),
            utlGetDataDir() + "Engine/UserData/InputMapper");
  EXPECT_EQ(doc.elementsByTagName("Note").at(0).toElement().text().toStdString(),
            "shared at " + utlGetDataDir() + "Engine/UserData/SharedFolder (" + ram.toStdString() + " MB)");
}

TEST_F(VboxFilesTest, TemplateThatCannotBeReadOrParsedLeavesTheMachineFileAlone) {
  // Kept for the comparison at the end, which covers both failing templates at once.
  const std::string existing = lkvtest::readFile(machineFile("Pie64"));
  // The Machine element is never closed, so parsing fails. The "1:" in the expected message is the
  // line of the error, as the template is a single line.
  lkvtest::writeFile(dataDir + "/Engine/Pie64/Android.lkvr.in", "<LkvrMachine><Machine name=\"x\"></LkvrMachine>");
  EXPECT_FALSE(vmmgrVboxInstantiateTemplate("Pie64"));
  EXPECT_TRUE(logHas("E: Cannot parse the content. 1:"));
  // This one is well-formed but has no Machine element to name, which is refused with a message of
  // its own.
  lkvtest::writeFile(dataDir + "/Engine/Pie64/Android.lkvr.in", "<LkvrMachine><Other/></LkvrMachine>");
  EXPECT_FALSE(vmmgrVboxInstantiateTemplate("Pie64"));
  EXPECT_TRUE(logHas("E: Cannot find 'Machine'"));
  EXPECT_EQ(lkvtest::readFile(machineFile("Pie64")), existing);
}

TEST_F(VboxFilesTest, CloneEditSetsIdAndNameAndDropsTheFirstMediaRegistry) {
  const std::string source = dataDir + "/Engine/Pie64/Pie64.lkvr";
  // The source has two Machine and two MediaRegistry elements, so the checks can tell an edit of
  // the first from an edit of all. The escaped "&" tests that unrelated content survives the
  // rewrite.
  lkvtest::writeFile(source,
                     "<LkvrMachine><Machine uuid=\"{old}\" name=\"Pie64\"><MediaRegistry><HardDisks/></MediaRegistry>"
                     "<Hardware a=\"&amp;\"/><MediaRegistry id=\"second\"/></Machine><Machine name=\"keep\"/></LkvrMachine>");
  const std::string target = dataDir + "/Engine/Pie64_5/Pie64_5.lkvr";
  fs::create_directories(fs::path(target).parent_path());
  const std::string id = vmmgrVboxNewMachineId();
  editVmFile("Pie64_5", source.c_str(), target.c_str(), id.c_str());
  QDomDocument doc = parse(target);
  QDomElement m = doc.elementsByTagName("Machine").at(0).toElement();
  EXPECT_EQ(m.attribute("uuid").toStdString(), id);
  EXPECT_EQ(m.attribute("name"), "Pie64_5");
  EXPECT_EQ(doc.elementsByTagName("Machine").at(1).toElement().attribute("name"), "keep");
  // Only the registry without an id is gone; the one marked "second" remains.
  ASSERT_EQ(doc.elementsByTagName("MediaRegistry").count(), 1);
  EXPECT_EQ(doc.elementsByTagName("MediaRegistry").at(0).toElement().attribute("id"), "second");
  // Reading back a plain "&" shows it was escaped once on writing. Escaping it twice would give
  // "&amp;" here.
  EXPECT_EQ(doc.elementsByTagName("Hardware").at(0).toElement().attribute("a"), "&");

  // Without a media registry the copy is still written, and the log says so.
  const std::string plain = dataDir + "/plain.lkvr";
  lkvtest::writeFile(plain, "<LkvrMachine><Machine uuid=\"{a}\" name=\"b\"/></LkvrMachine>");
  editVmFile("Pie64_6", plain.c_str(), (dataDir + "/out6.lkvr").c_str(), id.c_str());
  EXPECT_TRUE(logHas("I: Cannot find 'MediaRegistry' for " + plain));
  EXPECT_EQ(parse(dataDir + "/out6.lkvr").elementsByTagName("Machine").at(0).toElement().attribute("name"), "Pie64_6");
}

TEST_F(VboxFilesTest, CloneEditOfABrokenSourceWritesNothing) {
  const std::string target = dataDir + "/out.lkvr";
  // The target already has content, so a target that was opened and truncated before the source
  // proved readable would show up at the end.
  lkvtest::writeFile(target, "previous");
  editVmFile("n", (dataDir + "/missing.lkvr").c_str(), target.c_str(), "{x}");
  EXPECT_TRUE(logHas("E: Cannot open the file"));
  // The tags are closed in the wrong order: this source opens but does not parse, unlike the
  // missing one above.
  lkvtest::writeFile(dataDir + "/broken.lkvr", "<a><b></a>");
  editVmFile("n", (dataDir + "/broken.lkvr").c_str(), target.c_str(), "{x}");
  EXPECT_TRUE(logHas("E: Cannot parse the content. 1:"));
  EXPECT_EQ(lkvtest::readFile(target), "previous");
}

TEST_F(VboxFilesTest, NewMachineIdIsBracedLowerCaseAndFresh) {
  const std::string a = vmmgrVboxNewMachineId();
  // regex_match must cover the whole string, so missing braces, capital letters or extra
  // characters all fail. The groups have 8, 4, 4, 4 and 12 hexadecimal digits.
  EXPECT_TRUE(std::regex_match(a, std::regex("\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}"))) << a;
  // Two calls in a row must differ, since each clone needs an id of its own.
  EXPECT_NE(a, vmmgrVboxNewMachineId());
}

}  // namespace
}  // namespace vboxtest
