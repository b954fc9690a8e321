// The engine's machine files: template instantiation for a new instance and the clone edit. Both go
// through the document object model, so every value inserted (paths included) is escaped as XML
// needs, and both replace the destination through a save file, so a failed write never leaves half a
// machine file behind.
#include <QDomDocument>
#include <QFile>
#include <QUuid>
#include <filesystem>

#include "utl/utl_qfile.h"
#include "utl/utl.h"
#include "vmmgr/vbox/vmmgr_vbox.h"
#include "xpl/xpl.h"

// Derives the engine's paths from an instance name and produces machine XML in two ways.
// Instantiation parses the template in the instance's directory, sets the Machine name, gathers
// the host's values and walks the tree to replace placeholders. The clone edit parses a given
// file, gives it a new uuid and name and drops its media registry. Both finish parsing and editing
// before they write, so an input that cannot be read or has no Machine element leaves the
// destination untouched.
static constexpr int kLogTag = XLOG_TAG_VMMGR;

namespace fs = std::filesystem;

// The name serves as both directory and file stem: "vm1" gives a path ending in
// Engine/vm1/vm1.lkvr.
std::string vmmgrVboxMachineFilePath(const std::string& vm) {
  return (utlDataDir() / "Engine" / vm / (vm + ".lkvr")).string();
}

std::string vmmgrVboxGlobalSettingsPath() { return (utlDataDir() / "Engine" / "Manager" / "LkvrGlobal.xml").string(); }

std::string vmmgrVboxVdesLibraryPath() { return (utlInstallDir() / "libKV-Vdes-Service.so").string(); }

std::string vmmgrVboxNewMachineId() { return QUuid::createUuid().toString(QUuid::WithBraces).toLower().toStdString(); }

namespace {

constexpr const char* kVdesPlaceholder = "@@KV_VDES_SERVICE_DLL_PATH@@";
constexpr const char* kDocumentsPlaceholder = "@@USER_DOCUMENTS_FOLDER@@";
constexpr const char* kPicturesPlaceholder = "@@USER_PICTURES_FOLDER@@";
constexpr const char* kInputMapperPlaceholder = "@@INPUT_MAPPER_FOLDER@@";
constexpr const char* kSharedPlaceholder = "@@LKV_SHARED_FOLDER@@";
constexpr const char* kMemoryPlaceholder = "@@LKV_VM_MEMORY_SIZE@@";

struct SharedFolder {
  QString name;
  QString hostPath;  // empty: the folder does not exist, the placeholder becomes nothing
};

// Gathered once before the walk, so the whole document gets the same values. They are held as
// plain, unescaped text.
struct TemplateValues {
  QString vdesPath;
  SharedFolder documents;
  SharedFolder pictures;
  QString inputMapper;
  QString shared;
  QString memory;
};

// One piece of a text node after the folder placeholders were taken out: text, or a folder element.
struct Piece {
  QString text;
  // Points into the TemplateValues of the current walk, so a piece must not outlive it. Null marks
  // a text piece.
  const SharedFolder* folder = nullptr;
};

QString replacePlain(QString text, const TemplateValues& v) {
  text.replace(kInputMapperPlaceholder, v.inputMapper);
  text.replace(kSharedPlaceholder, v.shared);
  text.replace(kMemoryPlaceholder, v.memory);
  return text;
}

// Folder pieces pass through untouched, so the function can run once per placeholder over its own
// output. With P as the placeholder, "aPb" gives a, folder, b, while a lone "P" splits into two
// empty parts and gives just the folder.
std::vector<Piece> splitOn(const std::vector<Piece>& in, const char* placeholder, const SharedFolder* folder) {
  std::vector<Piece> out;
  for (const Piece& p : in) {
    if (p.folder) {
      out.push_back(p);
      continue;
    }
    const QStringList parts = p.text.split(placeholder);
    for (int k = 0; k < parts.size(); ++k) {
      if (k > 0) out.push_back({QString(), folder});
      if (!parts[k].isEmpty()) out.push_back({parts[k], nullptr});
    }
  }
  return out;
}

// Replaces the placeholders below `node`, in the order the values were defined: the library path,
// the two folder elements, then the plain values.
void fillPlaceholders(QDomDocument& doc, QDomNode node, const TemplateValues& v) {
  if (node.isElement()) {
    QDomNamedNodeMap attributes = node.attributes();
    for (int k = 0; k < attributes.count(); ++k) {
      // A QDomAttr is a handle on the tree's own node, so setValue below changes the document
      // itself.
      QDomAttr a = attributes.item(k).toAttr();
      QString value = a.value();
      value.replace(kVdesPlaceholder, v.vdesPath);
      // An attribute cannot hold an element: a folder placeholder there stands for nothing.
      value.replace(kDocumentsPlaceholder, QString());
      value.replace(kPicturesPlaceholder, QString());
      a.setValue(replacePlain(value, v));
    }
  }
  QDomNode child = node.firstChild();
  while (!child.isNull()) {
    // Taken before the child is removed, because a removed node no longer leads to its siblings.
    // The new nodes go in ahead of the child, so the walk does not visit them.
    QDomNode next = child.nextSibling();
    // isText is also true for a CDATA section, so that case is excluded by hand and its content
    // stays as it is.
    if (child.isText() && !child.isCDATASection()) {
      QString text = child.nodeValue();
      text.replace(kVdesPlaceholder, v.vdesPath);
      // The text is split rather than replaced, since a folder becomes an element and an element
      // cannot live inside a text node.
      std::vector<Piece> pieces = {{text, nullptr}};
      pieces = splitOn(pieces, kDocumentsPlaceholder, &v.documents);
      pieces = splitOn(pieces, kPicturesPlaceholder, &v.pictures);
      for (const Piece& p : pieces) {
        if (!p.folder) {
          node.insertBefore(doc.createTextNode(replacePlain(p.text, v)), child);
        } else if (!p.folder->hostPath.isEmpty()) {
          // A folder with an empty host path takes neither branch: its placeholder goes and the
          // text around it stays.
          QDomElement e = doc.createElement("SharedFolder");
          e.setAttribute("name", p.folder->name);
          e.setAttribute("hostPath", p.folder->hostPath);
          e.setAttribute("writable", "true");
          e.setAttribute("autoMount", "false");
          node.insertBefore(e, child);
        }
      }
      // The pieces already stand in front of the old node in their original order, so removing it
      // leaves them in its place.
      node.removeChild(child);
    } else if (child.isElement()) {
      fillPlaceholders(doc, child, v);
    }
    child = next;
  }
}

// The error_code overload keeps is_directory from throwing. A path that cannot be examined counts
// as absent.
SharedFolder folderIfPresent(const char* name, const std::string& path) {
  std::error_code ec;
  if (path.empty() || !fs::is_directory(path, ec)) return {name, QString()};
  return {name, QString::fromStdString(path)};
}

// Writes the document whole through a save file: the old file stays until the new one is complete.
bool writeDocument(const QDomDocument& doc, const std::string& path) {
  return utlSaveFile(path, doc.toByteArray(1), UINT64_MAX) == 0;
}

}  // namespace

// Needs Android.lkvr.in in the instance's directory. The template is only read, so the call can be
// repeated, and each success replaces the machine file.
bool vmmgrVboxInstantiateTemplate(const std::string& vm) {
  const fs::path dir = utlDataDir() / "Engine" / vm;
  const std::string templatePath = (dir / "Android.lkvr.in").string();
  QFile in(QString::fromStdString(templatePath));
  if (!in.open(QIODevice::ReadOnly)) {
    XLOGF_E("Cannot open the template {}", templatePath);
    return false;
  }
  QDomDocument doc;
  QString message;
  int line = 0, column = 0;
  if (!doc.setContent(&in, &message, &line, &column)) {
    XLOGF_E("Cannot parse the content. {}:{}{}", line, column, message.toStdString());
    return false;
  }
  in.close();
  // On an empty list at(0) gives a null node and toElement keeps it null, so one isNull test
  // covers a missing element.
  QDomElement machine = doc.elementsByTagName("Machine").at(0).toElement();
  if (machine.isNull()) {
    XLOG_E("Cannot find 'Machine'");
    return false;
  }
  XLOGF_D("name = {}", machine.attribute("name").toStdString());
  machine.setAttribute("name", QString::fromStdString(vm));

  TemplateValues v;
  v.vdesPath = QString::fromStdString(vmmgrVboxVdesLibraryPath());
  // Presence is judged at this moment. A folder created later appears only after the template is
  // instantiated again.
  v.documents = folderIfPresent("Documents", utlGetMyDocumentsDir());
  v.pictures = folderIfPresent("Pictures", utlGetMyPicturesDir());
  // The subpath is appended directly, so the data directory string must bring its own trailing
  // separator.
  v.inputMapper = QString::fromStdString(utlGetDataDir() + "Engine/UserData/InputMapper");
  v.shared = QString::fromStdString(utlGetDataDir() + "Engine/UserData/SharedFolder");
  v.memory = QString::number(utlGetDefaultInstanceRamMb());
  fillPlaceholders(doc, doc.documentElement(), v);

  if (!writeDocument(doc, vmmgrVboxMachineFilePath(vm))) {
    XLOG_E("Basically, now we lost content of a file");
    return false;
  }
  return true;
}

// Failures show only in the log, since nothing is returned. A caller that must know has to check
// the destination itself.
void editVmFile(const char* newName, const char* sourceFile, const char* destinationFile, const char* newUuid) {
  QFile in(QString::fromUtf8(sourceFile));
  if (!in.open(QIODevice::ReadOnly)) {
    XLOG_E("Cannot open the file");
    return;
  }
  QDomDocument doc;
  QString message;
  int line = 0, column = 0;
  if (!doc.setContent(&in, &message, &line, &column)) {
    XLOG_E("Cannot parse the content. %d:%d %s", line, column, message.toUtf8().constData());
    return;
  }
  // The document now holds everything, so the source is no longer open when the destination is
  // written, even if both name the same file.
  in.close();
  QDomElement machine = doc.elementsByTagName("Machine").at(0).toElement();
  if (machine.isNull()) {
    XLOG_E("Cannot find 'Machine'");
    return;
  }
  XLOG_D("uuid = %s", machine.attribute("uuid").toUtf8().constData());
  machine.setAttribute("uuid", QString::fromUtf8(newUuid));
  XLOG_D("name = %s", machine.attribute("name").toUtf8().constData());
  machine.setAttribute("name", QString::fromUtf8(newName));
  QDomNodeList registries = doc.elementsByTagName("MediaRegistry");
  // A file without a registry is fine and is still written with its new uuid and name.
  if (registries.isEmpty()) {
    XLOG_I("Cannot find 'MediaRegistry' for %s", sourceFile);
  } else {
    QDomNode registry = registries.at(0);
    // Only the first registry in document order is removed, together with everything below it.
    registry.parentNode().removeChild(registry);
  }
  if (!writeDocument(doc, destinationFile)) XLOG_E("Basically, now we lost content of a file");
}
