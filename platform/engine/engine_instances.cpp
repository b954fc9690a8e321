// The simulated engine's machine registration and hard disks (see engine_instances.h). The engine's
// state lives in its files: the global settings file's MachineRegistry and MediaRegistry, and each
// machine file. Each call reads what it needs and writes a changed file through a save file.
#include "engine/engine_instances.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <QDomDocument>
#include <QFile>
#include <QSaveFile>
#include <QUuid>
#include <boost/json.hpp>

#include "utl/utl.h"
#include "xpl/xpl.h"

namespace fs = std::filesystem;

namespace {

std::mutex g_mutex;  // one registry change at a time within the process

EngineResult injected(const char* method) {
  std::ifstream in(xplSysRoot() + "/engine/faults.json", std::ios::binary);
  if (!in) return kEngineOk;
  std::stringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(ss.str(), ec);
  if (ec || !v.is_object()) return kEngineOk;
  const boost::json::value* fail = v.as_object().if_contains("fail");
  if (!fail || !fail->is_object()) return kEngineOk;
  const boost::json::value* code = fail->as_object().if_contains(method);
  if (!code || !code->is_int64()) return kEngineOk;
  return static_cast<EngineResult>(code->as_int64());
}

std::string globalPath() { return utlGetDataDir() + "Engine/Manager/LkvrGlobal.xml"; }

bool readDom(const std::string& path, QDomDocument* doc) {
  QFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::ReadOnly)) return false;
  return doc->setContent(&f);
}

bool writeDom(const std::string& path, const QDomDocument& doc) {
  QSaveFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  const QByteArray bytes = doc.toByteArray(1);
  if (f.write(bytes) != bytes.size()) return false;
  return f.commit();
}

// The global settings document, made when missing.
QDomDocument readGlobal() {
  QDomDocument doc;
  if (!readDom(globalPath(), &doc)) doc.setContent(QString("<?xml version=\"1.0\"?>\n<LkvrGlobal/>"));
  return doc;
}

// The first child element of `parent` named `name`, made when missing.
QDomElement child(QDomDocument& doc, QDomElement parent, const char* name) {
  QDomElement e = parent.firstChildElement(name);
  if (e.isNull()) e = parent.appendChild(doc.createElement(name)).toElement();
  return e;
}

std::string entryPath(const QDomElement& entry) {
  fs::path p(entry.attribute("src").toStdString());
  if (p.is_relative()) p = fs::path(globalPath()).parent_path() / p;
  return p.lexically_normal().string();
}

struct MachineInfo {
  std::string name;
  std::string uuid;
};

bool readMachine(const std::string& file, MachineInfo* info, QDomDocument* doc = nullptr) {
  QDomDocument local;
  QDomDocument& d = doc ? *doc : local;
  if (!readDom(file, &d)) return false;
  QDomElement m = d.elementsByTagName("Machine").at(0).toElement();
  if (m.isNull()) return false;
  info->name = m.attribute("name").toStdString();
  info->uuid = m.attribute("uuid").toStdString();
  return true;
}

// The registry entry of the machine named `name` (null element when none).
QDomElement findEntry(const QDomDocument& global, const std::string& name, std::string* file) {
  const QDomNodeList entries = global.elementsByTagName("MachineEntry");
  for (int k = 0; k < entries.count(); ++k) {
    QDomElement e = entries.at(k).toElement();
    MachineInfo info;
    if (readMachine(entryPath(e), &info) && info.name == name) {
      if (file) *file = entryPath(e);
      return e;
    }
  }
  return QDomElement();
}

bool copyText(const std::string& text, char* out, size_t size) {
  if (!out || size <= text.size()) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

std::string normal(const char* path) { return fs::absolute(fs::path(path)).lexically_normal().string(); }

// The registry's id of a disk, made (and recorded) when the disk has none or newId asks for one.
std::string mediumId(QDomDocument& global, const std::string& path, bool newId, bool* changed) {
  QDomElement disks = child(global, child(global, global.documentElement(), "MediaRegistry"), "HardDisks");
  for (QDomElement d = disks.firstChildElement("HardDisk"); !d.isNull(); d = d.nextSiblingElement("HardDisk")) {
    if (d.attribute("location").toStdString() != path) continue;
    if (newId) {
      d.setAttribute("uuid", QUuid::createUuid().toString());
      *changed = true;
    }
    return d.attribute("uuid").toStdString();
  }
  QDomElement d = disks.appendChild(global.createElement("HardDisk")).toElement();
  d.setAttribute("uuid", QUuid::createUuid().toString());
  d.setAttribute("location", QString::fromStdString(path));
  *changed = true;
  return d.attribute("uuid").toStdString();
}

QDomElement attachment(QDomElement controller, int32_t port, int32_t device) {
  for (QDomElement a = controller.firstChildElement("AttachedDevice"); !a.isNull();
       a = a.nextSiblingElement("AttachedDevice"))
    if (a.attribute("port").toInt() == port && a.attribute("device").toInt() == device) return a;
  return QDomElement();
}

QDomElement controllerOf(QDomDocument& doc, const char* name) {
  const QDomNodeList list = doc.elementsByTagName("StorageController");
  for (int k = 0; k < list.count(); ++k)
    if (list.at(k).toElement().attribute("name") == name) return list.at(k).toElement();
  return QDomElement();
}

// ---- The functions ----------------------------------------------------------------------------------

EngineResult registerMachine(const char* machineFile) {
  if (EngineResult r = injected("OpenMachine")) return r;
  std::lock_guard<std::mutex> lock(g_mutex);
  MachineInfo info;
  if (!machineFile || !readMachine(machineFile, &info) || info.name.empty()) return kEngineFail;
  if (EngineResult r = injected("RegisterMachine")) return r;
  QDomDocument global = readGlobal();
  const QDomNodeList entries = global.elementsByTagName("MachineEntry");
  for (int k = 0; k < entries.count(); ++k) {
    MachineInfo other;
    if (readMachine(entryPath(entries.at(k).toElement()), &other) &&
        (other.name == info.name || (!info.uuid.empty() && other.uuid == info.uuid)))
      return kEngineInvalidObjectState;
  }
  QDomElement registry = child(global, global.documentElement(), "MachineRegistry");
  QDomElement entry = registry.appendChild(global.createElement("MachineEntry")).toElement();
  entry.setAttribute("uuid", QString::fromStdString(info.uuid));
  entry.setAttribute("src", QString::fromStdString(normal(machineFile)));
  return writeDom(globalPath(), global) ? kEngineOk : kEngineFail;
}

EngineResult openMedium(const char* path, int32_t newId, char* id, size_t idSize) {
  if (EngineResult r = injected("OpenMedium")) return r;
  std::lock_guard<std::mutex> lock(g_mutex);
  std::error_code ec;
  if (!path || !fs::is_regular_file(path, ec)) return kEngineObjectNotFound;
  QDomDocument global = readGlobal();
  bool changed = false;
  const std::string uuid = mediumId(global, normal(path), newId != 0, &changed);
  if (changed && !writeDom(globalPath(), global)) return kEngineFail;
  if (id && !copyText(uuid, id, idSize)) return kEngineInvalidArg;
  return kEngineOk;
}

// Reads the machine file of a registered machine and finds the device attached at (controller, port, device).
// The caller holds g_mutex.
EngineResult findAttached(const char* machineName, const char* controller, int32_t port, int32_t device,
                          std::string* file, QDomDocument* doc, QDomElement* found) {
  if (findEntry(readGlobal(), machineName ? machineName : "", file).isNull()) return kEngineObjectNotFound;
  MachineInfo info;
  if (!readMachine(*file, &info, doc)) return kEngineFail;
  *found = attachment(controllerOf(*doc, controller), port, device);
  return found->isNull() ? kEngineObjectNotFound : kEngineOk;
}

EngineResult detachDevice(const char* machineName, const char* controller, int32_t port, int32_t device) {
  if (EngineResult r = injected("DetachDevice")) return r;
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string file;
  QDomDocument doc;
  QDomElement a;
  if (EngineResult r = findAttached(machineName, controller, port, device, &file, &doc, &a)) return r;
  a.parentNode().removeChild(a);
  return writeDom(file, doc) ? kEngineOk : kEngineFail;
}

EngineResult attachDevice(const char* machineName, const char* controller, int32_t port, int32_t device,
                          const char* path) {
  if (EngineResult r = injected("AttachDevice")) return r;
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string file;
  QDomDocument global = readGlobal();
  if (findEntry(global, machineName ? machineName : "", &file).isNull()) return kEngineObjectNotFound;
  std::error_code ec;
  if (!path || !fs::is_regular_file(path, ec)) return kEngineObjectNotFound;
  QDomDocument doc;
  MachineInfo info;
  if (!readMachine(file, &info, &doc)) return kEngineFail;
  QDomElement ctl = controllerOf(doc, controller);
  if (ctl.isNull()) return kEngineObjectNotFound;
  if (!attachment(ctl, port, device).isNull()) return kEngineInvalidObjectState;
  bool changed = false;
  const std::string disk = normal(path);
  const QString uuid = QString::fromStdString(mediumId(global, disk, false, &changed));
  if (changed && !writeDom(globalPath(), global)) return kEngineFail;

  // The machine's own registry names the disk relative to the machine's folder when it lies there.
  QDomElement machine = doc.elementsByTagName("Machine").at(0).toElement();
  QDomElement hardDisks = child(doc, child(doc, machine, "MediaRegistry"), "HardDisks");
  const fs::path rel = fs::path(disk).lexically_relative(fs::path(file).parent_path());
  const std::string location = !rel.empty() && *rel.begin() != ".." ? rel.string() : disk;
  std::string ext = fs::path(disk).extension().string();
  QString format = QString::fromStdString(ext.empty() ? "" : ext.substr(1)).toUpper();
  QDomElement hd = hardDisks.appendChild(doc.createElement("HardDisk")).toElement();
  hd.setAttribute("uuid", uuid);
  hd.setAttribute("location", QString::fromStdString(location));
  hd.setAttribute("format", format);
  hd.setAttribute("type", "Normal");
  QDomElement a = ctl.appendChild(doc.createElement("AttachedDevice")).toElement();
  a.setAttribute("type", "HardDisk");
  a.setAttribute("port", port);
  a.setAttribute("device", device);
  a.appendChild(doc.createElement("Image")).toElement().setAttribute("uuid", uuid);
  return writeDom(file, doc) ? kEngineOk : kEngineFail;
}

EngineResult getMedium(const char* machineName, const char* controller, int32_t port, int32_t device, char* location,
                       size_t locationSize) {
  if (EngineResult r = injected("GetMedium")) return r;
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string file;
  QDomDocument doc;
  QDomElement a;
  if (EngineResult r = findAttached(machineName, controller, port, device, &file, &doc, &a)) return r;
  const QString uuid = a.firstChildElement("Image").attribute("uuid");
  const QDomNodeList disks = doc.elementsByTagName("HardDisk");
  for (int k = 0; k < disks.count(); ++k) {
    const QDomElement d = disks.at(k).toElement();
    if (d.attribute("uuid") != uuid) continue;
    fs::path p(d.attribute("location").toStdString());
    if (p.is_relative()) p = fs::path(file).parent_path() / p;
    return copyText(p.lexically_normal().string(), location, locationSize) ? kEngineOk : kEngineInvalidArg;
  }
  return kEngineObjectNotFound;
}

EngineResult findMachine(const char* machineName, char* fileOut, size_t fileSize) {
  if (EngineResult r = injected("FindMachine")) return r;
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string file;
  if (findEntry(readGlobal(), machineName ? machineName : "", &file).isNull()) return kEngineObjectNotFound;
  if (fileOut && !copyText(file, fileOut, fileSize)) return kEngineInvalidArg;
  return kEngineOk;
}

EngineResult unregisterMachine(const char* machineName) {
  if (EngineResult r = injected("Unregister")) return r;
  std::lock_guard<std::mutex> lock(g_mutex);
  QDomDocument global = readGlobal();
  QDomElement entry = findEntry(global, machineName ? machineName : "", nullptr);
  if (entry.isNull()) return kEngineObjectNotFound;
  entry.parentNode().removeChild(entry);
  return writeDom(globalPath(), global) ? kEngineOk : kEngineFail;
}

EngineResult deleteConfig(const char* machineFile) {
  if (EngineResult r = injected("DeleteConfig")) return r;
  std::lock_guard<std::mutex> lock(g_mutex);
  QDomDocument doc;
  MachineInfo info;
  if (!machineFile || !readMachine(machineFile, &info, &doc)) return kEngineObjectNotFound;
  const fs::path folder = fs::path(machineFile).parent_path();
  std::error_code ec;
  const QDomNodeList disks = doc.elementsByTagName("HardDisk");
  for (int k = 0; k < disks.count(); ++k) {
    fs::path p(disks.at(k).toElement().attribute("location").toStdString());
    if (p.is_relative()) p = folder / p;
    // Disks outside the machine's folder may be shared with other machines: they stay.
    if (p.lexically_normal().parent_path() == folder.lexically_normal()) fs::remove(p, ec);
  }
  fs::remove(machineFile, ec);
  fs::remove(std::string(machineFile) + "-prev", ec);
  fs::remove(folder, ec);  // only when empty
  return kEngineOk;
}

const EngineInstanceApi kApi = {registerMachine, openMedium,        detachDevice, attachDevice,
                                findMachine,     unregisterMachine, getMedium,    deleteConfig};

}  // namespace

extern "C" __attribute__((visibility("default"))) const EngineInstanceApi* LkvEngineGetInstanceFunctions() {
  return &kApi;
}
