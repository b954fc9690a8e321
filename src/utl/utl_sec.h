// Security identity, group membership, UUIDs and the driver service. Included through utl/utl.h.
//
// Built-in groups are named by their relative id (RID) under S-1-5-32; each maps to a Unix group whose
// name is kept in the registry stand-in, HKEY_LOCAL_MACHINE "SOFTWARE\LkvPlatform" (kUtlPlatformKey),
// REG_SZ value "BuiltinGroup" + decimal RID. Defaults: 578 (Hyper-V administrators) -> "kvm",
// 544 (administrators) -> "sudo"; other RIDs have no group unless the value names one.
//
// Services live in a simulated service table under the system root: the file services/<name> holds
// one line, "stopped", "running", or "fail <error>" (starting fails with that Windows error number).
// A missing file is a service that does not exist.
#pragma once

#include <cstdint>
#include <string>

// The platform's 16-byte UUID structure; text form xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx.
struct UUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};

inline constexpr unsigned int kUtlRidAdministrators = 544;
inline constexpr unsigned int kUtlRidHyperVAdmins = 578;

// The current user's identifier, "S-1-22-1-<uid>"; empty when the account cannot be looked up.
std::string utlGetCurrentUserSid();
bool utlIsUserInHyperVAdmins();
// The calling process's user, primary group or supplementary groups include the RID's Unix group.
bool utlIsUserInBuiltinGroup(unsigned int rid);
// The group standing for the Hyper-V administrators when it exists, else "Hyper-V Administrators".
// Filled once.
const std::u16string& utlGetHyperVGroupName();
// Starts "KV-Hvutl.exe" of the install directory to add `sid` to the Hyper-V administrators. Never
// elevates by itself and does not wait. 0 or an Xerr.
int utlAddUserToHyperVAdmins(const std::string& sid);
// Adds the current user to the RID's group (needs the rights to change groups). False when already a
// member or on failure.
bool utlAddMemberToGroup(unsigned int rid);

// A new random (version 4) UUID; failure is a fatal stop.
void utlGenerateUuid(UUID& uuid);
// Parses exactly 36 characters: hex digits with hyphens at positions 8, 13, 18 and 23 (no braces, no
// blanks). Any other text is a fatal stop.
void utlStringToUuid(UUID& uuid, const std::string& text);
// The same parse without the fatal stop: false for any text that is not exactly the 36-character form.
bool utlParseUuid(const std::string& text, UUID& uuid);
// Lower-case text form.
std::string utlUuidToString(const UUID& uuid);

// Starts the named service of the service table; a service already running counts as success. 0 or an
// Xerr.
int utlLoadDriver(const std::string& serviceName);
