// Shared by the back end's sources: the platform function table and the machine class.
#pragma once

#include <condition_variable>
#include <future>
#include <mutex>

#include <boost/json/value.hpp>

#include "hcs/hcs_api.h"
#include "vmmgr/hyperv/vmmgr_hyperv.h"

struct VmmgrHypervApi {
  bool available = false;
#define VMMGR_HYPERV_POINTER(ret, name, args) ret(*name) args = nullptr;
  LKV_HCS_CORE_FUNCTIONS(VMMGR_HYPERV_POINTER)
  LKV_HCS_NETWORK_FUNCTIONS(VMMGR_HYPERV_POINTER)
  LKV_HCS_DEVICE_HOST_FUNCTIONS(VMMGR_HYPERV_POINTER)
#undef VMMGR_HYPERV_POINTER
};

VmmgrHypervApi& vmmgrHypervApi();

class VmmgrMachineHyperv;

// What the device host hands back with every callback of one device: its descriptor, and the
// interrupt held back until the guest has programmed and enabled its message.
struct VmmgrHypervDeviceContext {
  VmmgrMachineHyperv* machine = nullptr;
  VmmgrDevice* device = nullptr;
  std::mutex mutex;  // the configuration image and the held interrupt
  bool msiHeld = false;
};

// The PCI device interface handed to the device host for every device: the platform's interface record
// (version 1) with its ten callbacks in the platform's order. Each callback gets the device's
// VmmgrHypervDeviceContext as its context.
struct VmmgrHypervDevices {
  static HcsResult initialize(void* context);
  static void teardown(void* context);
  static HcsResult setConfiguration(void* context, uint32_t count, const char16_t** values);
  static HcsResult getDetails(void* context, HdvPciPnpId* pnp, uint32_t probedBarsCount, uint32_t* probedBars);
  static HcsResult start(void* context);
  static void stop(void* context);
  static HcsResult readConfigSpace(void* context, uint32_t offset, uint32_t* value);
  static HcsResult writeConfigSpace(void* context, uint32_t offset, uint32_t value);
  static HcsResult readInterceptedMemory(void* context, uint32_t barIndex, uint64_t offset, uint64_t length,
                                         uint8_t* value);
  static HcsResult writeInterceptedMemory(void* context, uint32_t barIndex, uint64_t offset, uint64_t length,
                                          const uint8_t* value);
  static const HdvPciDeviceInterface record;
};

class VmmgrMachineHyperv : public VmmgrMachine {
 public:
  VmmgrMachineHyperv(boost::json::value desc, std::string vm);
  ~VmmgrMachineHyperv() override;
  void start() override;
  void stop() override;
  void resume() override;
  int waitForFinish() override;
  int raiseInterrupt(uint64_t deviceIndex, int level) override;
  void* createGuestMemoryAperture(uint64_t deviceIndex, uint64_t guestPhysicalAddress, uint64_t size) override;
  void destroyGuestMemoryAperture(uint64_t deviceIndex, void* hostAddress) override;

  void configureMachineJson();
  void configureHcnNetwork();
  void configureHcnEndpoint();
  void configureHcsSystem();
  void configureHdvHost();
  void createDeviceInstance(VmmgrHypervDeviceContext& context, HdvHost host, const std::string& emulatorId);
  void onSystemEnded();

  boost::json::value description;
  std::string name;
  HcnNetwork network = nullptr;
  HcnEndpoint endpoint = nullptr;
  HcsSystem system = nullptr;
  HdvHost deviceHost = nullptr;

  std::vector<std::unique_ptr<VmmgrHypervDeviceContext>> contexts;  // by device index
  // The start's writes to disk, made beside the platform calls that follow them: the description's save
  // (awaited before the system starts; its failure fails the start) and the commit of the endpoint's
  // facts (awaited by waitForFinish, after the start, so a guest's first calls never wait for it).
  std::future<void> descriptionSaved;
  std::future<int> factsCommitted;
  std::mutex exitMutex;
  std::condition_variable exitCond;
  bool exited = false;
};

// Delivers the device's message when the guest has programmed and enabled it; call with the
// context's mutex held.
void vmmgrHypervDeliverHeldMsi(VmmgrHypervDeviceContext& context);
bool vmmgrHypervParseGuid(const std::string& text, HcsGuid* guid);
// The platform's UTF-16 text as UTF-8, "(nullptr)" for none.
std::string vmmgrHypervText(const char16_t* text);
