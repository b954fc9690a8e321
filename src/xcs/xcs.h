// The launcher's signed-in account: user id, token and the upper-case MD5 hex of the user id, which
// names the user's own folder of creator files. Read once from the launcher's registry key
// (HKEY_CURRENT_USER "SOFTWARE\Larkvale X": "xcs", the encrypted account list, and "guid") and replaced
// when the launcher's accounts are refreshed. All functions may be called from any thread.
//
// The account list's key is the build setting LKV_XCS_ACCOUNT_KEY (CMake cache, 16 characters,
// default the launcher's key).
#pragma once

#include <string>

// Stands in for a user id when nobody is signed in, so anonymous users share one folder.
inline constexpr const char* kXcsDefaultUserId = "LIX_SBG_N22Y3WC0";

// The cached hash, computed (after loading the record and applying the default id) when missing.
std::string xcsUserGetHash();
// The user id (the default id when none is known), loading the record first when needed.
std::string xcsUserGetId();
// The token (may be empty), loading the record first when needed.
std::string xcsUserGetToken();
// Replaces the record after an account refresh: stores both, clears the hash, marks it loaded.
void xcsUserSet(const std::string& userId, const std::string& token);
// Clears the record and reads it again from the registry.
void xcsUserReload();
void xcsUserRefresh();
// Clears the record and marks it not loaded.
void xcsUserReset();
// Reads user id and token from the registry into the record. The user id and the token always come
// from one account: the last account in the list that carries a user id.
void xcsUserLoad();
// The launcher's key and the value holding its account list (a JSON array of records with "Token",
// "UserId" and "email"; token and user id encrypted under the account key).
inline constexpr const char* kXcsLauncherKey = "SOFTWARE\\Larkvale X";
inline constexpr const char* kXcsAccountsValue = "xcs";
// A token or user id as the account list stores it (AES-128 ECB, PKCS#7, base64), and back.
std::string xcsEncryptAccountText(const std::string& plainText);
std::string xcsDecryptAccountText(const std::string& storedText);
// Upper-case hex MD5 of the text's bytes (32 characters).
std::string xcsMd5Hex(const std::string& text);
