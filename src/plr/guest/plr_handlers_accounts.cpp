// The guest's accounts. Accounts of the maker's platform live in one list shared with the launcher (a
// registry value under the launcher's key, token and user id encrypted): the guest's additions and
// removals are written there, the launcher is told and every other instance's player re-reads the
// list. Google accounts are only recorded (the instance's list of logins, the account id).
//
// Tokens, user ids, e-mail addresses and account records are secrets here: no log line shows one.
#include <boost/json.hpp>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/client/bridge_client.h"
#include "cld/cld.h"
#include "conf/conf.h"
#include "effect/effect.h"
#include "gcall/gcall.h"
#include "ipc/ipc.h"
#include "plr/client/plr_client.h"
#include "plr/plr.h"
#include "plr/guest/plr_handlers.h"
#include "utl/utl.h"
#include "xcs/xcs.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

namespace json = boost::json;

const char* plrAccText(const char* t) { return t ? t : ""; }

std::string plrReadAccountList() {
  return xregGetString(HKEY_CURRENT_USER, kXcsLauncherKey, kXcsAccountsValue, "");
}

bool plrWriteAccountList(const json::array& accounts) {
  std::ostringstream out;
  xjsonPrettyPrint(accounts, out);
  return xregSetString(HKEY_CURRENT_USER, kXcsLauncherKey, kXcsAccountsValue, out.str());
}

// Instance names from the shared configuration name a socket: only the instance grammar passes.
bool plrIsInstanceName(const std::string& name) {
  static const std::regex grammar("^[A-Za-z0-9_]+$");
  return std::regex_match(name, grammar);
}

// After the list changed: the launcher first, then every other configured instance's player re-reads
// it. An instance that does not run fails its send, which the encoder logs; the others still hear.
void plrNotifyAccountListChanged() {
  plrNotifyLauncher([](IpcClient* bridge) { bridgeOnFennixAccountsUpdatedRpc(bridge); });
  const std::string current = confGetCurrentInstance();
  for (const std::string& instance : confGetInstanceNames()) {
    if (instance == current) continue;
    if (!plrIsInstanceName(instance)) {
      XLOG_E("%s: refused instance name \"%s\"", __func__, xlogEscape(instance).c_str());
      continue;
    }
    const std::string serverName = utlGetObjectName("plr_" + instance);
    IpcClient client;
    if (int rc = ipcClientInit(&client, serverName); rc != 0) {
      XLOGF_E("IPC client for {} init failed: err {}", serverName, rc);
      continue;
    }
    plrRefreshXcsRpc(&client);
  }
}

}  // namespace

int plrOnFennixAccountAddedHcall(const char* accountJson) {
  json::object record;
  std::string email;
  try {
    const json::value account = json::parse(plrAccText(accountJson));
    if (xjsonGetString(account, "addAccountCaller") != "android") return 0;
    const std::string token = xjsonGetString(account, "Token");
    const std::string userId = xjsonGetString(account, "UserId");
    email = xjsonGetString(account, "email");
    record["Token"] = xcsEncryptAccountText(token);
    record["UserId"] = xcsEncryptAccountText(userId);
    record["email"] = email;
  } catch (const std::exception& e) {
    XLOGF_E("{} : failed to parse accounts info, exc {}", __func__, e.what());
    return 0;
  }
  // The launcher keeps every account it knows in this list: the guest's account replaces a record of
  // the same e-mail and goes last (the launcher reads the last account that has a user id), the
  // others stay. A list that cannot be read holds no account anyone could use and is written anew.
  json::array accounts;
  if (const std::string stored = plrReadAccountList(); !stored.empty()) {
    try {
      const json::value list = json::parse(stored);
      for (const json::value& old : list.as_array()) {
        if (!email.empty() && old.is_object() && xjsonTryGetString(old, "email", "") == email) continue;
        accounts.push_back(old);
      }
    } catch (const std::exception& e) {
      XLOGF_W("{}: account list in registry not readable, written anew. exc {}", __func__, e.what());
      accounts.clear();
    }
  }
  accounts.push_back(std::move(record));
  if (!plrWriteAccountList(accounts)) {
    XLOGF_E("{} : error in setting account info in registry", __func__);
    return 0;
  }
  plrNotifyAccountListChanged();
  return 0;
}

int plrOnFennixAccountRemovedHcall(const char* accountName) {
  const std::string stored = plrReadAccountList();
  if (stored.empty()) return 0;
  const std::string name = plrAccText(accountName);
  json::array kept;
  bool dropped = false;
  try {
    const json::value list = json::parse(stored);
    for (const json::value& account : list.as_array()) {
      const std::string email = xjsonTryGetString(account, "email", "");
      if (!email.empty() && email == name) {
        dropped = true;
        continue;
      }
      kept.push_back(account);
    }
  } catch (const std::exception& e) {
    XLOGF_E("{}: error parsing accounts json from registry. exc {}", __func__, e.what());
    return 0;
  }
  if (!dropped) return 0;
  if (!plrWriteAccountList(kept)) {
    XLOGF_E("{} : error in deleting account entry in registry", __func__);
    return 0;
  }
  plrNotifyAccountListChanged();
  return 0;
}

int plrOnGetAvailableFennixAccountsHcall(int flag, const char* accountsListJson) {
  // -1 answers the refresh's question for the guest's accounts when the host has none: the guest drops
  // them all.
  if (flag != -1) return 0;
  std::vector<std::string> names;
  {
    std::lock_guard<std::recursive_mutex> lock(plrCtx()->stateMutex);
    try {
      const json::value list = json::parse(plrAccText(accountsListJson));
      for (const json::value& account : list.as_object().at("accounts").as_array()) {
        if (!account.is_object()) throw std::invalid_argument("object required");
        if (std::string name = xjsonGetString(account, "accountName", ""); !name.empty())
          names.push_back(std::move(name));
      }
    } catch (const std::exception& e) {
      // The names read before the bad element are still removed.
      XLOGF_E("{} : failed to parse accounts list, exc {}", __func__, e.what());
    }
  }
  // Each send waits until the guest takes it: never while holding the state mutex, which the stop
  // sequence needs.
  for (const std::string& name : names) gcallRemoveFennixAccountRpc(name.c_str());
  return 0;
}

int plrOnGoogleAccountListUpdatedHcall(const char* emailId, int action) {
  PlrContext* ctx = plrCtx();
  const std::string email = plrAccText(emailId);
  plrNotifyLauncher([instance = ctx->instanceName, email, action](IpcClient* bridge) {
    bridgeOnAccountListUpdatedRpc(bridge, instance.c_str(), email.c_str(), action);
  });
  std::vector<std::string> logins = confGetInstanceList("google_account_logins");
  if (action == 0) {
    logins.push_back(email);
  } else if (action == 1) {
    std::erase(logins, email);
  }
  if (int rc = confSetInstanceList("google_account_logins", logins); rc != 0) {
    XLOG_E("%s: storing google_account_logins failed: err %d", __func__, rc);
    return 0;
  }
  if (int rc = confCommitKeys({confGetInstanceKey("google_account_logins")}); rc != 0)
    XLOG_E("%s: commit failed: err %d", __func__, rc);
  return 0;
}

int plrOnGoogleLoginCompletedHcall(const char* emailId) {
  const std::string email = plrAccText(emailId);
  const std::vector<std::string> images = confGetList("lkv.installed_images");
  if (!images.empty() && images.front() == plrCtx()->instanceName) {
    if (int rc = confSetString("lkv.larkvale_account_id", email); rc != 0) {
      XLOG_E("%s: storing lkv.larkvale_account_id failed: err %d", __func__, rc);
    } else if (rc = confCommitKeys({"lkv.larkvale_account_id"}); rc != 0) {
      XLOG_E("%s: commit failed: err %d", __func__, rc);
    }
  }
  cldSendGoogleLoginCompletedStats(email);
  return 0;
}

void plrRefreshFennixAccount() {
  std::string userId = kXcsDefaultUserId;
  std::string token;
  bool sent = false;
  if (const std::string stored = plrReadAccountList(); !stored.empty()) {
    try {
      const json::value list = json::parse(stored);
      for (const json::value& account : list.as_array()) {
        if (xjsonTryGetString(account, "Token", "").empty()) continue;
        token = xcsDecryptAccountText(xjsonGetString(account, "Token"));
        // Written through the serializer: a quote in the e-mail stays inside its member.
        const json::object guestAccount{{"refreshToken", token},
                                        {"email", xjsonTryGetString(account, "email", "")}};
        gcallAddFennixAccountRpc(json::serialize(guestAccount).c_str());
        sent = true;
        if (const std::string stored = xjsonTryGetString(account, "UserId", ""); !stored.empty())
          userId = xcsDecryptAccountText(stored);
        break;
      }
      if (!sent) gcallGetFennixAccountsRpc(-1);
    } catch (const std::exception& e) {
      XLOGF_E("{}: failed to parse accounts list from registry. exc {}", __func__, e.what());
    }
  } else {
    gcallGetFennixAccountsRpc(-1);
  }
  effectOnAccountRefresh(userId, token);
}
