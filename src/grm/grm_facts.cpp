// System facts: expressions on the product, the instance's settings and the machine, decided once
// while a requirements document is parsed.
#include <QVersionNumber>

#include <thread>

#include "conf/conf.h"
#include "grm/grm_context.h"
#include "utl/utl.h"
#include "xpl/xpl.h"
#include "xpl/xreg_keys.h"

namespace {

// The part of a name before its first "_" (the whole name when there is none).
std::string grmBeforeUnderscore(const std::string& name) { return name.substr(0, name.find('_')); }

// The image's guest OS from the image-trait table; empty for a name the table does not hold (the
// table's own look-up stops the process there).
std::string grmGuestOs(const std::string& instanceName) {
  const std::string image = grmBeforeUnderscore(instanceName);
  for (const UtlAndroidImageTrait& trait : UtlAndroidImageTraits::all())
    if (trait.imageName == image) return trait.guestOs;
  // An empty guest OS takes part in comparisons like other text: Equal against a named system
  // fails, while NotEqual holds.
  return {};
}

// The product's editions that the registry lists under HKEY_LOCAL_MACHINE\SOFTWARE with a version.
std::vector<std::string> grmInstalledOems() {
  std::vector<std::string> oems;
  for (const std::string& group : xregListSubkeys(HKEY_LOCAL_MACHINE, "SOFTWARE")) {
    // The prefix tests are case-sensitive, and a subkey shorter than the product prefix compares
    // unequal and is skipped. The two longer prefixes begin with the product prefix too, so they
    // have to be excluded by name.
    if (group.compare(0, 8, "Larkvale") != 0 || group.compare(0, 10, "LarkvaleGP") == 0 ||
        group.compare(0, 17, "LarkvaleInstaller") == 0)
      continue;
    if (xregGetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\" + group, "Version", "").empty()) continue;
    // The edition is what follows the last underscore: a subkey ending in "_a_b" gives "b".
    const size_t underscore = group.rfind('_');
    oems.push_back(underscore == std::string::npos ? "wdp" : group.substr(underscore + 1));
  }
  return oems;
}

// Selects both the comparison and the getter: Int calls number, MultiString calls list, String and
// Version call text, and Is64Bit calls none. The getter is called with no null test, so a table
// row must fill the one its rule uses.
enum class GrmFactRule { Int, String, MultiString, Version, Is64Bit };

// A fact: its name, its comparison rule and the getter of its value (one of the three).
struct GrmFact {
  const char* name;
  GrmFactRule rule;
  std::string (*text)() = nullptr;
  int32_t (*number)() = nullptr;
  std::vector<std::string> (*list)() = nullptr;
};

std::string grmInstanceText(const char* property) { return confGetInstanceString(property); }

// Getters are placed by position (text, number, list), hence the leading nullptr entries. They are
// functions, not stored values, so a setting is read when a rule asks for the fact, not when the
// table is built.
const GrmFact kFacts[] = {
    {"ProductVersion", GrmFactRule::Version, [] { return std::string(LKV_VERSION); }},
    {"Geo", GrmFactRule::String, [] { return confGetString("lkv.country"); }},
    {"Ram", GrmFactRule::Int, nullptr, [] { return confGetInstanceI32("ram"); }},
    {"PhysicalRam", GrmFactRule::Int, nullptr, [] { return static_cast<int32_t>(utlGetMachineRamMb()); }},
    {"EngineMode", GrmFactRule::String,
     [] { return std::string(confGetBoolDefaultWhenEmpty("lkv.status.raw_mode", false) ? "plus" : "raw"); }},
    {"GlMode", GrmFactRule::String,
     [] { return grmInstanceText("graphics_engine") + "_" + grmInstanceText("graphics_renderer"); }},
    {"Is64Bit", GrmFactRule::Is64Bit},
    {"CpuCoresAllocated", GrmFactRule::Int, nullptr, [] { return confGetInstanceI32("cpus"); }},
    {"PhysicalCoresAvailable", GrmFactRule::Int, nullptr,
     [] { return static_cast<int32_t>(std::thread::hardware_concurrency()); }},
    {"Dpi", GrmFactRule::Int, nullptr, [] { return confGetInstanceI32("dpi"); }},
    {"Resolution", GrmFactRule::String,
     [] {
       return std::to_string(confGetInstanceI32("fb_width")) + "x" + std::to_string(confGetInstanceI32("fb_height"));
     }},
    {"GuestOs", GrmFactRule::String, [] { return grmGuestOs(grmInstanceName()); }},
    {"Oem", GrmFactRule::String, [] { return std::string(LKV_EDITION); }},
    {"InstalledOems", GrmFactRule::MultiString, nullptr, nullptr, &grmInstalledOems},
    {"ASTCTexture", GrmFactRule::String, [] { return grmInstanceText("astc_decoding_mode"); }},
    {"ABIMode", GrmFactRule::MultiString, nullptr, nullptr, [] { return confGetInstanceList("abi_list"); }},
    {"ImageName", GrmFactRule::String, [] { return grmBeforeUnderscore(grmInstanceName()); }},
    {"EvaluatorAppName", GrmFactRule::String, [] { return std::string("ZU5"); }},
    {"MemAllocator", GrmFactRule::String, [] { return grmInstanceText("libc_mem_allocator"); }},
};

}  // namespace

// StartsWith works on the text, so "5.10" starts with "5.1". The ordering operators compare
// segment by segment as numbers, so 5.10 is greater than 5.9. Any other operator, such as Contains
// or In, gives false.
bool grmCompareVersion(const std::string& value, const std::string& right, GrmOperator op) {
  if (op == GRM_OP_STARTS_WITH) return xstrStartsWithNoCase(value, right);
  return grmOrdered(QVersionNumber::compare(QVersionNumber::fromString(QString::fromStdString(value)),
                                            QVersionNumber::fromString(QString::fromStdString(right))),
                    op);
}

// Finds the fact by name, ignoring case, and compares its current value with the operand. With
// "Ram" at 4096, GreaterThan "2048" holds. False also covers an unknown fact or operator, and
// grmParseExpression turns it into -1, which drops the whole rule.
bool grmEvaluateSystemFact(const std::string& name, const std::string& rightOperand, const std::string& operatorName) {
  for (const GrmFact& fact : kFacts) {
    if (!xstrEqualNoCase(name, fact.name)) continue;
    const GrmOperator op = grmOperatorFromName(operatorName);
    switch (fact.rule) {
      case GrmFactRule::Int: return grmCompareInt(fact.number(), rightOperand, op);
      case GrmFactRule::String: return grmCompareString(fact.text(), rightOperand, op);
      case GrmFactRule::Version: return grmCompareVersion(fact.text(), rightOperand, op);
      case GrmFactRule::MultiString: return grmCompareMultiString(fact.list(), rightOperand, op);
      case GrmFactRule::Is64Bit:
        // The fact is constantly true: Equal "true" and NotEqual "false" hold. The operand is
        // matched exactly, so "True" does not count as "true".
        return op == GRM_OP_EQUAL ? rightOperand == "true" : op == GRM_OP_NOT_EQUAL && rightOperand != "true";
    }
  }
  return false;
}
