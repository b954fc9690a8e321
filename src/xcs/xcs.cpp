/*
 * Keeps one process-wide user record, made of an id, a token and an MD5 hash of the id, and fills
 * it from the registry when a getter first needs it. Callers may also set the id and token
 * directly, reload them at once, or reset them so that the next getter reads again. Account ids
 * and tokens are stored encrypted and are decrypted while loading. One mutex guards the record,
 * and the getters return copies.
 */
#include "xcs/xcs.h"

#include "utl/utl.h"
#include "xpl/xpl.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <openssl/evp.h>

#include <mutex>

static constexpr int kLogTag = XLOG_TAG_XCS;

#ifndef LKV_XCS_ACCOUNT_KEY
#error "LKV_XCS_ACCOUNT_KEY is set by the build (src/xcs/CMakeLists.txt)"
#endif

namespace {

// loaded means that the getters need not consult the registry. hash stays empty until
// xcsUserGetHash computes it from userId.
struct XcsUser {
  std::string userId;
  std::string hash;
  std::string token;
  bool loaded = false;
  std::mutex mutex;
};

// Created before main and never freed, so callers on any thread may use it until the process ends.
XcsUser* const gXcsUser = new XcsUser;

// The Locked helpers expect the caller to hold u.mutex. They must not lock it themselves, as
// std::mutex is not recursive.
void xcsClearLocked(XcsUser& u) {
  u.userId.clear();
  u.hash.clear();
  u.token.clear();
  u.loaded = false;
}

void xcsLoadLocked(XcsUser& u) {
  const std::string accounts = xregGetString(HKEY_CURRENT_USER, kXcsLauncherKey, kXcsAccountsValue, "");
  const std::string guid = xregGetString(HKEY_CURRENT_USER, kXcsLauncherKey, "guid", "");
  if (accounts.empty()) {
    u.userId = guid;
    return;
  }
  try {
    const boost::json::value list = boost::json::parse(accounts);
    // as_array throws when the text is valid JSON but not an array, which ends in the handler
    // below like a syntax error.
    for (const boost::json::value& account : list.as_array()) {
      // Both members are read before anything is taken, so a user id is only ever stored together
      // with the token of its own account.
      const std::string userId = xjsonGetString(account, "UserId", "");
      const std::string token = xjsonGetString(account, "Token", "");
      if (userId.empty()) continue;
      u.userId = xcsDecryptAccountText(userId);
      u.token = token.empty() ? std::string() : xcsDecryptAccountText(token);
    }
  } catch (const std::exception& e) {
    XLOGF_E("{}: failed to parse accounts list from registry. exc {}", "xcsUserLoad", e.what());
  }
}

void xcsEnsureLoadedLocked(XcsUser& u) {
  if (u.loaded) return;
  xcsClearLocked(u);
  xcsLoadLocked(u);
  // Set even when nothing was found or parsing failed, so later getters do not repeat the read.
  u.loaded = true;
}

}  // namespace

std::string xcsUserGetHash() {
  XcsUser& u = *gXcsUser;
  std::lock_guard<std::mutex> lock(u.mutex);
  if (!u.hash.empty()) return u.hash;
  xcsEnsureLoadedLocked(u);
  // The default is stored in the record, so the hash and a later xcsUserGetId agree on the id.
  if (u.userId.empty()) u.userId = kXcsDefaultUserId;
  u.hash = xcsMd5Hex(u.userId);
  return u.hash;
}

std::string xcsUserGetId() {
  XcsUser& u = *gXcsUser;
  std::lock_guard<std::mutex> lock(u.mutex);
  xcsEnsureLoadedLocked(u);
  if (u.userId.empty()) u.userId = kXcsDefaultUserId;
  return u.userId;
}

std::string xcsUserGetToken() {
  XcsUser& u = *gXcsUser;
  std::lock_guard<std::mutex> lock(u.mutex);
  xcsEnsureLoadedLocked(u);
  return u.token;
}

void xcsUserSet(const std::string& userId, const std::string& token) {
  XcsUser& u = *gXcsUser;
  std::lock_guard<std::mutex> lock(u.mutex);
  u.userId = userId;
  u.token = token;
  u.hash.clear();
  // Keeps the getters from replacing these values with the registry's.
  u.loaded = true;
}

void xcsUserReload() {
  XcsUser& u = *gXcsUser;
  std::lock_guard<std::mutex> lock(u.mutex);
  xcsClearLocked(u);
  xcsLoadLocked(u);
  u.loaded = true;
}

void xcsUserRefresh() { xcsUserReload(); }

// Unlike xcsUserReload, reads nothing now: loaded is false again, so the next getter does the
// loading.
void xcsUserReset() {
  XcsUser& u = *gXcsUser;
  std::lock_guard<std::mutex> lock(u.mutex);
  xcsClearLocked(u);
}

void xcsUserLoad() {
  XcsUser& u = *gXcsUser;
  std::lock_guard<std::mutex> lock(u.mutex);
  xcsLoadLocked(u);
}

std::string xcsEncryptAccountText(const std::string& plainText) {
  return UtlAESEncryption(LKV_XCS_ACCOUNT_KEY).encrypt(plainText);
}

std::string xcsDecryptAccountText(const std::string& storedText) {
  return UtlAESEncryption(LKV_XCS_ACCOUNT_KEY).decrypt(storedText);
}

std::string xcsMd5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1 || len != 16) {
    XLOG_E("%s: MD5 unavailable", __func__);
    XPL_FATAL();
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Each digest byte becomes two uppercase digits, high half first: 0xA7 gives "A7", and 16 bytes
  // fill all 32 places.
  std::string out(32, '0');
  for (unsigned int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}
