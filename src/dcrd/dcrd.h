// Rich presence for the chat client's profile. First form: the calls are logged.
#pragma once

#include <string>

// Creates the rich-presence core when "lkv.enable_discord_integration" is set.
void dcrdInit();
// The activity shown for the foreground package.
void dcrdUpdateActivity(const std::string& package);
