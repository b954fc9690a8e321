// Android image traits: what depends on an instance's image, looked up by image name, and the ABI
// masks. Included through utl/utl.h.
#pragma once

#include <list>
#include <string>
#include <vector>

struct UtlAndroidImageTrait {
  std::string imageName;
  bool is64Bit;
  std::string guestOs;
  std::string displayName;
  std::string shortDisplayName;
  std::vector<std::string> supportedHypervisors;      // "vbox", "hyperv"
  std::vector<std::string> supportedGraphicsEngines;  // "aga", "pga"
};

// The fixed table of images (Nougat32, Nougat64, Pie64, Rvc64), read-only for the life of the process.
class UtlAndroidImageTraits {
 public:
  // The record of the image an instance name belongs to: the part before its first "_" names the
  // image (Pie64, Pie64_3 and Pie64_ give "Pie64"), compared exactly. Any other name is a fatal stop.
  // The reference stays valid for the life of the process.
  static const UtlAndroidImageTrait& get(const std::string& name);
  // Every record, in table order.
  static const std::vector<UtlAndroidImageTrait>& all();
};

// ABI flags of an image's processor instruction sets.
enum : int {
  UTL_ABI_X86 = 1,
  UTL_ABI_X64 = 2,
  UTL_ABI_ARM = 4,
  UTL_ABI_ARM64 = 8,
};

// OR of the flags of the names "x86", "x64", "arm", "arm64" (exact, case-sensitive); others ignored.
int utlAbiListToMask(std::list<std::string> names);
// The comma-separated ABI names of a mask (1 to 15), leaving out the 64-bit ones for a 32-bit
// image; a mask out of range is logged and gives empty text.
std::string utlGetAbiListFromAbiInt(int abi, const std::string& imageName);
// The download address of an image's installer.
std::string utlGetImageDownloadUrl(const std::string& imageName);
