// Game-requirement rules: rule sets fetched from the cloud that decide whether an app may launch here
// and which message window to show. First form: the instance is stored and the fetch is logged.
#pragma once

#include <string>

// Stores the instance name and starts fetching the rules.
void grmInit(const std::string& instanceName);
