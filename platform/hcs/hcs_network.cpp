// libComputeNetwork.so: compute networks and their endpoints. Both are files under the state folder,
// so a network made by one player is opened by the next, and an endpoint a crashed player left is
// still there to be deleted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include <boost/json.hpp>

#include "hcs/hcs_common.h"
#include "xpl/xpl.h"

namespace fs = std::filesystem;

namespace {

// Keeps compute networks and endpoints as one JSON file each, named by GUID, and serves the Hcn
// calls from those files. A handle is only a heap copy of the GUID text, so queries read the file
// again and a handle can outlive the object it names. Creating an endpoint does the most work:
// under a process lock and then a machine-wide lock it reads the network, picks addresses that the
// stored endpoints leave free, fills in NAT ports and writes the file. Most calls first ask for an
// injected failure, and errors go out through one helper as a code plus a JSON record.
struct HcnObject {
  std::string id;  // GUID text
};

std::mutex g_mutex;  // one writer of the state files at a time within the process

// Endpoints of two players started together are made in two processes: the address each picks from the
// endpoints already stored is taken under the machine-wide lock the product's configuration commits
// under, so the second sees the first's endpoint before it picks.
XmutexNamed& hcnMachineLock() {
  static XmutexNamed* lock = [] {
    // The lock is made on first use, which the language makes thread-safe for a local static, and
    // it is not deleted, so it stays usable while other statics are destroyed at exit.
    auto* m = new XmutexNamed;
    m->init(std::string("Global\\lkv_conf_") + LKV_EDITION);
    return m;
  }();
  return *lock;
}

// The GUID text is the file name, so existence checks and enumeration need not open the file.
std::string hcnNetworkPath(const std::string& id) { return hcsStateDir() + "/networks/" + id + ".json"; }
std::string hcnEndpointPath(const std::string& id) { return hcsStateDir() + "/endpoints/" + id + ".json"; }

// Returns the code it was given, so a caller can fill the error record and leave in one statement.
HcsResult hcnFail(HcsResult code, const std::string& message, char16_t** errorRecord) {
  hcsHandBack(errorRecord, hcsErrorRecord(code, message));
  return code;
}

// The text of a member path of objects, or "" when any step is missing.
std::string hcnPathText(const boost::json::value& v, std::initializer_list<const char*> path) {
  const boost::json::value* at = &v;
  for (const char* key : path) {
    // An array on the way stands for its first element. For Ipams, Subnets, IpAddressPrefix this
    // reads Ipams[0].Subnets[0].IpAddressPrefix, and an empty array gives "".
    if (at->is_array()) {
      if (at->as_array().empty()) return "";
      at = &at->as_array()[0];
    }
    if (!at->is_object()) return "";
    at = at->as_object().if_contains(key);
    if (!at) return "";
  }
  // The last value must itself be a string; a number or an array here also gives "".
  return at->is_string() ? std::string(at->as_string()) : std::string();
}

// Reads Dns.ServerList from either a network or an endpoint. A string is returned as it is, and an
// array is joined with commas, so ["a", 5, "b"] becomes "a,b". An empty result tells the caller to
// try its next source.
std::string hcnServerList(const boost::json::value& settings) {
  const boost::json::value* dns = settings.is_object() ? settings.as_object().if_contains("Dns") : nullptr;
  const boost::json::value* list = dns && dns->is_object() ? dns->as_object().if_contains("ServerList") : nullptr;
  if (!list) return "";
  if (list->is_string()) return std::string(list->as_string());
  std::string out;
  if (list->is_array()) {
    for (const auto& item : list->as_array()) {
      if (!item.is_string()) continue;
      if (!out.empty()) out += ",";
      out += item.as_string();
    }
  }
  return out;
}

// A host port nobody listens on right now: the kernel's pick for an ephemeral bind.
int hcnFreeHostPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port field is still 0 from the initialiser, which asks the kernel to choose a free TCP
  // port on loopback.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // After the bind, getsockname puts the chosen port into the same structure. If either call
  // fails, port stays 0, which is also the result when no socket could be made.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// Gives the endpoint its addresses from the network's first subnet: the gateway is the route's next
// hop (or the subnet's first address), the endpoint the first free one after the gateway.
void hcnAssignAddresses(boost::json::object& endpoint, const boost::json::value& network, const std::string& netId) {
  std::string prefix = hcnPathText(network, {"Ipams", "Subnets", "IpAddressPrefix"});
  if (prefix.empty()) prefix = "172.30.0.0/24";
  std::string base = prefix.substr(0, prefix.find('/'));
  int prefixLength = prefix.find('/') == std::string::npos ? 24 : std::atoi(prefix.c_str() + prefix.find('/') + 1);
  in_addr addr{};
  // Text that is not an IPv4 address falls back to the default subnet base, while the prefix
  // length read above is kept.
  if (inet_pton(AF_INET, base.c_str(), &addr) != 1) inet_pton(AF_INET, "172.30.0.0", &addr);
  // Host byte order lets the code add to the address as a plain number; text() turns the sum back
  // into network order before printing it.
  uint32_t host = ntohl(addr.s_addr);
  auto text = [](uint32_t a) {
    in_addr x{};
    x.s_addr = htonl(a);
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &x, buf, sizeof buf);
    return std::string(buf);
  };
  std::string gateway = hcnPathText(network, {"Ipams", "Subnets", "Routes", "NextHop"});
  if (gateway.empty()) gateway = text(host + 1);
  std::error_code ec;
  std::vector<std::string> used;
  // With an error code passed, a missing endpoints folder yields no entries instead of an
  // exception, so the first endpoint finds nothing in use.
  for (const auto& e : fs::directory_iterator(hcsStateDir() + "/endpoints", ec)) {
    boost::json::value other = hcsReadJson(e.path().string());
    // Only endpoints of the same network count, so two networks may hand out the same address.
    if (other.is_object() && hcnPathText(other, {"HostComputeNetwork"}) == netId) {
      used.push_back(hcnPathText(other, {"IPAddress"}));
    }
  }
  std::string ip;
  for (uint32_t n = 2; n < 250; ++n) {
    ip = text(host + n);
    if (ip != gateway && std::find(used.begin(), used.end(), ip) == used.end()) break;
  }
  // An address the caller put in the settings wins over the picked one; the gateway and the prefix
  // length are overwritten in either case.
  if (!endpoint.contains("IPAddress")) endpoint["IPAddress"] = ip;
  endpoint["GatewayAddress"] = gateway;
  endpoint["PrefixLength"] = prefixLength;
  // The endpoint's own DNS servers come first, then the network's, and the gateway when neither
  // names one.
  std::string dns = hcnServerList(endpoint);
  if (dns.empty()) dns = hcnServerList(network);
  if (dns.empty()) dns = gateway;
  endpoint["DNSServerList"] = dns;
}

}  // namespace

extern "C" {

// The query argument is ignored. The reply is a JSON array of ids taken from the file names, and
// it is empty when the folder does not exist.
HcsResult HcnEnumerateNetworks(const char16_t*, char16_t** networks, char16_t** errorRecord) {
  if (HcsResult f = hcsInjectedFailure("HcnEnumerateNetworks")) return hcnFail(f, "injected", errorRecord);
  boost::json::array ids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(hcsStateDir() + "/networks", ec)) ids.push_back(boost::json::string(e.path().stem().string()));
  hcsHandBack(networks, hcsSerialize(ids));
  return kHcsOk;
}

HcsResult HcnCreateNetwork(const HcsGuid* id, const char16_t* settings, HcnNetwork* network, char16_t** errorRecord) {
  if (!id || !network) return hcnFail(kHcsInvalidArgument, "missing argument", errorRecord);
  if (HcsResult f = hcsInjectedFailure("HcnCreateNetwork")) return hcnFail(f, "injected", errorRecord);
  boost::system::error_code ec;
  // Passing an error code makes the parser report bad JSON through ec instead of throwing out of
  // an extern "C" function.
  boost::json::value doc = boost::json::parse(hcsText(settings), ec);
  if (ec || !doc.is_object()) return hcnFail(kHcsInvalidArgument, "settings are not a JSON object", errorRecord);
  const std::string text = hcsGuidText(*id);
  // Held from the existence check to the write, so two threads cannot both find the id free.
  std::lock_guard<std::mutex> lock(g_mutex);
  if (fs::exists(hcnNetworkPath(text))) return hcnFail(kHcnAlreadyExists, "network already exists", errorRecord);
  // Replaces any ID in the settings, so the document always agrees with its file name.
  doc.as_object()["ID"] = text;
  if (!hcsWriteJson(hcnNetworkPath(text), doc)) return hcnFail(kHcsFail, "cannot store the network", errorRecord);
  *network = new HcnObject{text};
  return kHcsOk;
}

// Opening only checks that the file exists. The handle does not hold the network, so a later
// delete makes queries through it answer kHcnNetworkNotFound.
HcsResult HcnOpenNetwork(const HcsGuid* id, HcnNetwork* network, char16_t** errorRecord) {
  if (!id || !network) return hcnFail(kHcsInvalidArgument, "missing argument", errorRecord);
  if (HcsResult f = hcsInjectedFailure("HcnOpenNetwork")) return hcnFail(f, "injected", errorRecord);
  const std::string text = hcsGuidText(*id);
  if (!fs::exists(hcnNetworkPath(text))) return hcnFail(kHcnNetworkNotFound, "network not found", errorRecord);
  *network = new HcnObject{text};
  return kHcsOk;
}

HcsResult HcnModifyNetwork(HcnNetwork, const char16_t*, char16_t** errorRecord) {
  return hcnFail(kHcsNotImplemented, "not implemented", errorRecord);
}

HcsResult HcnQueryNetworkProperties(HcnNetwork network, const char16_t*, char16_t** properties,
                                    char16_t** errorRecord) {
  if (!network) return hcnFail(kHcsInvalidArgument, "no network", errorRecord);
  if (HcsResult f = hcsInjectedFailure("HcnQueryNetworkProperties")) return hcnFail(f, "injected", errorRecord);
  // Read afresh on each query, so the reply shows what is stored now and not what was there when
  // the handle was opened.
  boost::json::value doc = hcsReadJson(hcnNetworkPath(static_cast<HcnObject*>(network)->id));
  if (!doc.is_object()) return hcnFail(kHcnNetworkNotFound, "network not found", errorRecord);
  hcsHandBack(properties, hcsSerialize(doc));
  return kHcsOk;
}

HcsResult HcnDeleteNetwork(const HcsGuid* id, char16_t** errorRecord) {
  if (!id) return hcnFail(kHcsInvalidArgument, "missing argument", errorRecord);
  if (HcsResult f = hcsInjectedFailure("HcnDeleteNetwork")) return hcnFail(f, "injected", errorRecord);
  std::error_code ec;
  // remove returns false both when the file is missing and when removal fails, so both are
  // reported as not found. Endpoints of the network keep their own files.
  if (!fs::remove(hcnNetworkPath(hcsGuidText(*id)), ec)) return hcnFail(kHcnNetworkNotFound, "network not found", errorRecord);
  return kHcsOk;
}

// Frees the handle only; the network stays stored until HcnDeleteNetwork. A null handle is
// harmless, as delete ignores it.
HcsResult HcnCloseNetwork(HcnNetwork network) {
  delete static_cast<HcnObject*>(network);
  return kHcsOk;
}

HcsResult HcnEnumerateEndpoints(const char16_t*, char16_t** endpoints, char16_t** errorRecord) {
  if (HcsResult f = hcsInjectedFailure("HcnEnumerateEndpoints")) return hcnFail(f, "injected", errorRecord);
  boost::json::array ids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(hcsStateDir() + "/endpoints", ec)) ids.push_back(boost::json::string(e.path().stem().string()));
  hcsHandBack(endpoints, hcsSerialize(ids));
  return kHcsOk;
}

HcsResult HcnCreateEndpoint(HcnNetwork network, const HcsGuid* id, const char16_t* settings, HcnEndpoint* endpoint,
                            char16_t** errorRecord) {
  if (!network || !id || !endpoint) return hcnFail(kHcsInvalidArgument, "missing argument", errorRecord);
  if (HcsResult f = hcsInjectedFailure("HcnCreateEndpoint")) return hcnFail(f, "injected", errorRecord);
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(hcsText(settings), ec);
  if (ec || !doc.is_object()) return hcnFail(kHcsInvalidArgument, "settings are not a JSON object", errorRecord);
  const std::string netId = static_cast<HcnObject*>(network)->id;
  const std::string text = hcsGuidText(*id);
  std::lock_guard<std::mutex> lock(g_mutex);
  // Taken after the process mutex and held until the endpoint is written. If it were released
  // between picking the address and storing it, another process could scan the folder and pick the
  // same one.
  std::lock_guard<XmutexNamed> machineLock(hcnMachineLock());
  boost::json::value net = hcsReadJson(hcnNetworkPath(netId));
  if (!net.is_object()) return hcnFail(kHcnNetworkNotFound, "network not found", errorRecord);
  if (fs::exists(hcnEndpointPath(text))) return hcnFail(kHcnAlreadyExists, "endpoint already exists", errorRecord);
  boost::json::object& e = doc.as_object();
  e["ID"] = text;
  // This link to the network is what the address scan compares, so without it the endpoint's
  // address would look free.
  e["HostComputeNetwork"] = netId;
  hcnAssignAddresses(e, net, netId);
  if (boost::json::value* policies = e.if_contains("Policies"); policies && policies->is_array()) {
    for (auto& p : policies->as_array()) {
      // Policies other than NAT are stored as the caller gave them.
      if (!p.is_object() || hcnPathText(p, {"Type"}) != "NAT") continue;
      boost::json::value* external = p.as_object().if_contains("ExternalPort");
      // A port that is missing, 0 or not an integer is replaced by a free one; a given port such
      // as 8080 stays.
      if (!external || !external->is_int64() || external->as_int64() == 0) p.as_object()["ExternalPort"] = hcnFreeHostPort();
    }
  }
  std::error_code fec;
  // The error code is not looked at: if the folder cannot be made, the write below fails and is
  // reported.
  fs::create_directories(hcsStateDir() + "/endpoints", fec);
  if (!hcsWriteJson(hcnEndpointPath(text), doc)) return hcnFail(kHcsFail, "cannot store the endpoint", errorRecord);
  *endpoint = new HcnObject{text};
  return kHcsOk;
}

HcsResult HcnOpenEndpoint(const HcsGuid* id, HcnEndpoint* endpoint, char16_t** errorRecord) {
  if (!id || !endpoint) return hcnFail(kHcsInvalidArgument, "missing argument", errorRecord);
  if (HcsResult f = hcsInjectedFailure("HcnOpenEndpoint")) return hcnFail(f, "injected", errorRecord);
  const std::string text = hcsGuidText(*id);
  if (!fs::exists(hcnEndpointPath(text))) return hcnFail(kHcnEndpointNotFound, "endpoint not found", errorRecord);
  *endpoint = new HcnObject{text};
  return kHcsOk;
}

HcsResult HcnModifyEndpoint(HcnEndpoint, const char16_t*, char16_t** errorRecord) {
  return hcnFail(kHcsNotImplemented, "not implemented", errorRecord);
}

// Returns the stored document, including the addresses and ports that HcnCreateEndpoint filled in,
// which is how a caller learns them.
HcsResult HcnQueryEndpointProperties(HcnEndpoint endpoint, const char16_t*, char16_t** properties,
                                     char16_t** errorRecord) {
  if (!endpoint) return hcnFail(kHcsInvalidArgument, "no endpoint", errorRecord);
  if (HcsResult f = hcsInjectedFailure("HcnQueryEndpointProperties")) return hcnFail(f, "injected", errorRecord);
  boost::json::value doc = hcsReadJson(hcnEndpointPath(static_cast<HcnObject*>(endpoint)->id));
  if (!doc.is_object()) return hcnFail(kHcnEndpointNotFound, "endpoint not found", errorRecord);
  // This fault switch drops the NAT policies from the reply only. The file is not rewritten, so
  // queries show them again once the switch is off.
  if (hcsFaultFlag("noNatPolicy")) {
    if (boost::json::value* policies = doc.as_object().if_contains("Policies"); policies && policies->is_array()) {
      boost::json::array kept;
      for (auto& p : policies->as_array())
        if (hcnPathText(p, {"Type"}) != "NAT") kept.push_back(p);
      *policies = kept;
    }
  }
  hcsHandBack(properties, hcsSerialize(doc));
  return kHcsOk;
}

// Needs no handle, only the id, so an endpoint can be removed by a process that never opened it.
// Its address is free again once the file is gone.
HcsResult HcnDeleteEndpoint(const HcsGuid* id, char16_t** errorRecord) {
  if (!id) return hcnFail(kHcsInvalidArgument, "missing argument", errorRecord);
  if (HcsResult f = hcsInjectedFailure("HcnDeleteEndpoint")) return hcnFail(f, "injected", errorRecord);
  std::lock_guard<std::mutex> lock(g_mutex);
  std::error_code ec;
  if (!fs::remove(hcnEndpointPath(hcsGuidText(*id)), ec)) {
    return hcnFail(kHcnEndpointNotFound, "endpoint not found", errorRecord);
  }
  return kHcsOk;
}

// As with networks, closing frees the handle and leaves the stored endpoint in place.
HcsResult HcnCloseEndpoint(HcnEndpoint endpoint) {
  delete static_cast<HcnObject*>(endpoint);
  return kHcsOk;
}

}  // extern "C"
