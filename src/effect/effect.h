// Visual effects of the guest's frames and the creator account they are fetched for. First form: the
// module keeps the account it was given; the effects themselves join it later.
#pragma once

#include <string>

#include <boost/json/value.hpp>

// Reloads the effects module's account: the launcher product's user id and its token (empty when the
// product has no signed-in account). Neither is ever logged.
void effectOnAccountRefresh(const std::string& userId, const std::string& token);
// The user id of the account last given, empty before the first refresh.
std::string effectGetAccountUserId();
// The images of the package's effects as a JSON object with an "Images" array, or null when the package
// has none. First form: always null.
boost::json::value effectResLoadImages(const std::string& package);
