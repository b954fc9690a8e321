// What the three compute-service libraries share: their state folder under the system root, the
// injected faults, JSON documents and UTF-16 text handed to callers.
#pragma once

#include <cstdint>
#include <string>

#include <boost/json/value.hpp>

#include "hcs/hcs_api.h"

// xplSysRoot() + "/hcs".
std::string hcsStateDir();
// The JSON file, or null when it is missing or not JSON.
boost::json::value hcsReadJson(const std::string& path);
// Written through a temporary file and a rename; false when that fails.
bool hcsWriteJson(const std::string& path, const boost::json::value& value);

// The code hcs/faults.json injects for the function ("failOnce" member, used up by the call, else
// "fail"), or 0.
HcsResult hcsInjectedFailure(const char* function);
bool hcsFaultFlag(const char* name);
// The number of the member, or -1 when absent.
int64_t hcsFaultNumber(const char* name);

// A malloc'd UTF-16 copy (the caller frees it), and the UTF-8 text of a UTF-16 one (null: "").
char16_t* hcsDupText(const std::string& text);
std::string hcsText(const char16_t* text);
// Stores a malloc'd document through `out` when out is not null.
void hcsHandBack(char16_t** out, const std::string& text);
// The error record a failing call hands back.
std::string hcsErrorRecord(HcsResult code, const std::string& message);
std::string hcsSerialize(const boost::json::value& value);

// Lower-case 36-character text form, and the parse of one (braces allowed); false when malformed.
std::string hcsGuidText(const HcsGuid& guid);
bool hcsParseGuid(const std::string& text, HcsGuid* guid);
