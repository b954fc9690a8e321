/*
 * Checks which user id, token and hash the account record gives for different launcher data in the
 * registry. The helper seed() writes the "xcs" list and the "guid" value and reloads the record,
 * and the getters then show what was chosen. An account with an id comes first, then the guid,
 * then a built-in default id. The registry values and the record outlive a single test, so each
 * test that reads the record seeds it first.
 */
#include <gtest/gtest.h>

#include "utl/utl.h"
#include "xcs/xcs.h"
#include "xpl/xpl.h"

#include <string>
#include <vector>

namespace {

constexpr const char* kLauncherKey = "SOFTWARE\\Larkvale X";

// Ids and tokens are stored encrypted inside the JSON list, so seeded ones go through the cipher
// with the account key of this build.
std::string enc(const std::string& text) { return UtlAESEncryption(LKV_XCS_ACCOUNT_KEY).encrypt(text); }

struct Account {
  std::string userId;  // empty: member left out
  std::string token;
};

// An empty member is left out instead of being written as an encrypted empty text, so {"", ""}
// becomes "{}". A length above 1 means an element already follows the opening bracket and a comma
// is due.
std::string accountList(const std::vector<Account>& accounts) {
  std::string json = "[";
  for (const Account& a : accounts) {
    if (json.size() > 1) json += ",";
    json += "{";
    if (!a.userId.empty()) json += "\"UserId\":\"" + enc(a.userId) + "\"";
    if (!a.userId.empty() && !a.token.empty()) json += ",";
    if (!a.token.empty()) json += "\"Token\":\"" + enc(a.token) + "\"";
    json += "}";
  }
  return json + "]";
}

// Both values are deleted first so that nothing from an earlier test remains, and an empty
// argument leaves its value absent. The reload must come after the writes. A failed ASSERT_TRUE
// returns from this helper only, not from the calling test.
void seed(const std::string& xcs, const std::string& guid = "") {
  xregDeleteValue(HKEY_CURRENT_USER, kLauncherKey, "xcs");
  xregDeleteValue(HKEY_CURRENT_USER, kLauncherKey, "guid");
  if (!xcs.empty()) {
    ASSERT_TRUE(xregSetString(HKEY_CURRENT_USER, kLauncherKey, "xcs", xcs));
  }
  if (!guid.empty()) {
    ASSERT_TRUE(xregSetString(HKEY_CURRENT_USER, kLauncherKey, "guid", guid));
  }
  xcsUserReload();
}

}  // namespace

TEST(XcsUser, SeededAccountGivesIdTokenAndUpperCaseHash) {
  seed(accountList({{"u-1001", "tok-abc"}}));
  EXPECT_EQ(xcsUserGetId(), "u-1001");
  EXPECT_EQ(xcsUserGetToken(), "tok-abc");
  EXPECT_EQ(xcsUserGetHash(), "8682B6EF3D9CF9F5F2DD0E8C27B3CB3A");
}

// The other tests encrypt with enc(), so an error shared by both directions of the cipher would
// cancel out there; these fixed texts would reveal it.
TEST(XcsUser, LauncherWrittenStoredTextsRead) {
  // Stored texts as the launcher writes them under its key.
  if (std::string(LKV_XCS_ACCOUNT_KEY) != "Qm4TrpLe7aXbHn2W") GTEST_SKIP() << "built with another account key";
  seed(R"([{"UserId":"vX+4FRtRt8n7mZ4Rw07oxw==","Token":"ZXZS80lrhCiI1sHCXCTz1A=="}])");
  EXPECT_EQ(xcsUserGetId(), "u-1001");
  EXPECT_EQ(xcsUserGetToken(), "tok-abc");
}

TEST(XcsUser, NoLauncherKeyGivesDefaultIdAndItsHash) {
  seed("");
  xcsUserReset();
  EXPECT_EQ(xcsUserGetHash(), "576FFCEB6EEA6D9566E62CD13D67CB20");
  EXPECT_EQ(xcsUserGetId(), "LIX_SBG_N22Y3WC0");
  EXPECT_EQ(xcsUserGetToken(), "");
}

TEST(XcsUser, EmptyAccountListFallsBackToGuid) {
  seed("", "launcher-guid-7");
  EXPECT_EQ(xcsUserGetHash(), "0F005B86912C7FE72B7793C62A72D969");
  EXPECT_EQ(xcsUserGetToken(), "");
}

// The last account with an id wins, and the token comes from that same account or stays empty.
// With an id only in the first and a token only in the second, the result is "u-1" and no token.
TEST(XcsUser, AccountChoiceNeverMixesAccounts) {
  struct Case {
    const char* what;
    std::vector<Account> accounts;
    const char* userId;
    const char* token;
  } cases[] = {
      {"only the first has an id", {{"u-1", "t-1"}, {"", ""}}, "u-1", "t-1"},
      {"both have one: the second", {{"u-1", "t-1"}, {"u-2", "t-2"}}, "u-2", "t-2"},
      {"id in 1, token only in 2", {{"u-1", ""}, {"", "t-2"}}, "u-1", ""},
      {"token in 1, id only in 2", {{"u-1", "t-1"}, {"u-2", ""}}, "u-2", ""},
      {"token without any id", {{"", "t-1"}}, "LIX_SBG_N22Y3WC0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seed(accountList(c.accounts));
    EXPECT_EQ(xcsUserGetId(), c.userId);
    EXPECT_EQ(xcsUserGetToken(), c.token);
  }
}

TEST(XcsUser, MalformedListKeepsWhatWasReadBefore) {
  // The last two cases drop its closing bracket and append a bad element, so "u-1" has been read
  // before the parser meets the error.
  const std::string good = accountList({{"u-1", "t-1"}});
  struct Case {
    const char* what;
    std::string xcs;
    const char* userId;
  } cases[] = {
      {"object instead of array", "{\"UserId\":\"" + enc("u-9") + "\"}", "LIX_SBG_N22Y3WC0"},
      {"not JSON", "[{", "LIX_SBG_N22Y3WC0"},
      {"bad second element", good.substr(0, good.size() - 1) + ",42]", "u-1"},
      {"member of wrong type", good.substr(0, good.size() - 1) + ",{\"UserId\":7,\"Token\":\"x\"}]", "u-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seed(c.xcs);
    EXPECT_EQ(xcsUserGetId(), c.userId);
  }
}

TEST(XcsUser, SetReplacesRecordAndHash) {
  seed(accountList({{"u-1001", "tok-abc"}}));
  EXPECT_EQ(xcsUserGetHash(), xcsMd5Hex("u-1001"));
  xcsUserSet("u-2", "t-2");
  EXPECT_EQ(xcsUserGetHash(), xcsMd5Hex("u-2"));
  EXPECT_EQ(xcsUserGetToken(), "t-2");
  // A refreshed record is not read from the registry again.
  ASSERT_TRUE(xregSetString(HKEY_CURRENT_USER, kLauncherKey, "xcs", accountList({{"u-3", "t-3"}})));
  EXPECT_EQ(xcsUserGetId(), "u-2");
  // Setting an empty id brings back the hash of the default id. The u-3 list already in the
  // registry shows only after the refresh that follows.
  xcsUserSet("", "");
  EXPECT_EQ(xcsUserGetHash(), "576FFCEB6EEA6D9566E62CD13D67CB20");
  xcsUserRefresh();
  EXPECT_EQ(xcsUserGetId(), "u-3");
}

TEST(XcsUser, Md5HexMatchesReferenceDigests) {
  EXPECT_EQ(xcsMd5Hex(""), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(xcsMd5Hex("The quick brown fox jumps over the lazy dog"), "9E107D9D372BB6826BD81D3542A419D6");
}
