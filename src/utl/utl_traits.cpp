/*
 * Maps an instance name to the record of its Android image, converts ABI names to a bit mask and
 * back, and builds installer addresses. The one shared state is the constant image table, into
 * which the lookups hand out references. Turning a mask into names goes through the same lookup,
 * so an unknown image can stop the process there too.
 */
#include "utl/utl.h"

#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_UTL;

namespace {

// Built on first use rather than at namespace scope, so that a static initialiser elsewhere that
// looks an image up never meets an unconstructed table.
const std::vector<UtlAndroidImageTrait>& utlImageTable() {
  static const std::vector<UtlAndroidImageTrait> table = {
      {"Nougat32", false, "Nougat", "Nougat 32-bit", "N32", {"vbox"}, {"aga", "pga"}},
      {"Nougat64", true, "Nougat", "Nougat 64-bit", "N64", {"vbox", "hyperv"}, {"aga", "pga"}},
      {"Pie64", true, "Pie", "Pie 64-bit", "P64", {"vbox", "hyperv"}, {"aga"}},
      {"Rvc64", true, "Rvc", "Android 11 (Beta)", "Android 11", {"vbox"}, {"aga"}},
  };
  return table;
}

constexpr const char* kDownloadBase = "https://cdn.larkvale.example/";
constexpr const char* kDownloadRelease = "3f9c2a7e5b1d4c8a9e6f0b2d7a4c1e58";

}  // namespace

const UtlAndroidImageTrait& UtlAndroidImageTraits::get(const std::string& name) {
  // Without a "_" find gives npos and substr keeps the whole name.
  const std::string image = name.substr(0, name.find('_'));
  for (const UtlAndroidImageTrait& trait : utlImageTable())
    if (trait.imageName == image) return trait;
  xplFatalStop(kLogTag, __FILE__, __LINE__, "UtlAndroidImageTraits::get");
}

const std::vector<UtlAndroidImageTrait>& UtlAndroidImageTraits::all() { return utlImageTable(); }

int utlAbiListToMask(std::list<std::string> names) {
  int mask = 0;
  for (const std::string& n : names) {
    // The flags are ORed, so a repeated name changes nothing: "x86", "arm64", "x86" gives 1 | 8 =
    // 9.
    if (n == "x86") mask |= UTL_ABI_X86;
    else if (n == "x64") mask |= UTL_ABI_X64;
    else if (n == "arm") mask |= UTL_ABI_ARM;
    else if (n == "arm64") mask |= UTL_ABI_ARM64;
  }
  return mask;
}

std::string utlGetAbiListFromAbiInt(int abi, const std::string& imageName) {
  if (abi < 1 || abi > 15) {
    XLOG_E("Invalid ABI value %d for imageName %s", abi, imageName.c_str());
    return {};
  }
  // The image is looked up only for the 64-bit flags, as only they depend on it.
  std::string list;
  if (abi & UTL_ABI_X86) list += "x86,";
  // An unknown image is fatal only when a 64-bit flag is set. Mask 15 gives "x86,arm," for
  // Nougat32 and all four names for Pie64.
  if ((abi & UTL_ABI_X64) && UtlAndroidImageTraits::get(imageName).is64Bit) list += "x64,";
  if (abi & UTL_ABI_ARM) list += "arm,";
  if ((abi & UTL_ABI_ARM64) && UtlAndroidImageTraits::get(imageName).is64Bit) list += "arm64,";
  // Drops the last comma. The list is empty for mask 10 on Nougat32, and pop_back on an empty
  // string is undefined.
  if (!list.empty()) list.pop_back();
  return list;
}

std::string utlGetImageDownloadUrl(const std::string& imageName) {
  return fmt::format("{}downloads/windows/{}/{}/{}/Android/{}/{}.exe", kDownloadBase, LKV_EDITION, LKV_VERSION,
                     kDownloadRelease, imageName, imageName);
}
