// The command line: options, the install link, masking, the hand-over to a running owner, and the
// start-up facts that come from options (web engine) or the host (system information).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ipc/ipc.h"
#include "plr/client/plr_client.h"
#include "plr/core/plr_core.h"
#include "plr/plr.h"
#include "core_app.h"
#include "test_support.h"
#include "utl/utl.h"

namespace {

// Processes an argument list on the process's parser, as main does.
void parseArgs(const QStringList& args) {
  // The parser belongs to the process context and outlives each call. QCommandLineParser rejects
  // an option name it already has, so the static flag registers them only once. Each parse drops
  // the values of the one before, so a case never sees options left over from an earlier one.
  QCommandLineParser& parser = plrCtx()->cmdLineParser;
  static bool added = false;
  if (!added) plrAddCmdLineOptions(parser);
  added = true;
  // A failed ASSERT leaves only this helper; the calling test runs on, with the failure recorded
  // and the command line not marked as parsed.
  ASSERT_TRUE(parser.parse(args)) << parser.errorText().toStdString();
  plrMarkCmdLineParsed();
}

std::mutex g_mutex;
// Opcode and arguments as text for each decoded request, in arrival order. The server's handler
// writes it while a test reads or clears it, so hold g_mutex for every access.
std::vector<std::pair<uint32_t, std::vector<std::string>>> g_requests;

// Runs as the server's handler. A packet that does not decode returns false and is not recorded,
// so it shows up in a test as a missing opcode.
bool recordRequest(QLocalSocket*, const uint8_t* data, uint32_t length, uint8_t* reply, uint32_t replyLength) {
  PlrRequest request;
  if (!plrDecodeRequest(data, length, &request)) return false;
  std::vector<std::string> texts;
  // The signature has one letter per argument and ends at its zero byte. Only 's' is read as a
  // string; another letter is taken as an integer and stored as decimal text, so 5 becomes "5".
  for (size_t k = 0; request.info->signature[k]; ++k)
    texts.push_back(request.info->signature[k] == 's' ? request.args[k].s : std::to_string(request.args[k].i));
  std::lock_guard<std::mutex> lock(g_mutex);
  g_requests.emplace_back(request.info->opcode, texts);
  if (reply && replyLength == 8) reply[0] = 0x42;  // a non-zero window handle
  return true;
}

// Returns a copy made under the lock, so the comparison runs without holding up the handler.
std::vector<uint32_t> opcodes() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<uint32_t> out;
  for (const auto& r : g_requests) out.push_back(r.first);
  return out;
}

}  // namespace

TEST(PlrCmdLine, TwentyOptionsAreRegisteredWithTheirKinds) {
  QCommandLineParser parser;
  plrAddCmdLineOptions(parser);
  // These 15 options take a value and the 5 below are plain flags, which makes the 20 names
  // expected further down. An option added to plrAddCmdLineOptions must go into one of the two
  // lists and into that count.
  const QStringList values = {"cmd", "filepath", "instance", "package", "query", "store", "extras", "url",
                              "appname", "uid", "token", "source", "csid", "attemptId", "debugPort"};
  const QStringList flags = {"hidden", "warmup", "launchedFromDct", "bridge", "restarted"};
  QStringList args{"KV-Player"};
  // Each option gets a value made from its own name, such as "v-uid" for "--uid", so two options
  // with swapped values would be noticed.
  for (const QString& v : values) args << "--" + v << "v-" + v;
  for (const QString& f : flags) args << "--" + f;
  ASSERT_TRUE(parser.parse(args)) << parser.errorText().toStdString();
  EXPECT_EQ(parser.optionNames().size(), 20);
  for (const QString& v : values) EXPECT_EQ(parser.value(v), "v-" + v);
  for (const QString& f : flags) EXPECT_TRUE(parser.isSet(f));
  // The value may also follow an equals sign.
  QCommandLineParser eq;
  plrAddCmdLineOptions(eq);
  ASSERT_TRUE(eq.parse({"KV-Player", "--instance=Rvc64"}));
  EXPECT_EQ(eq.value("instance"), "Rvc64");
}

TEST(PlrCmdLine, UnknownOptionOrMissingValueIsRefused) {
  // "--help" and "--version" fail like "--bogus" because QCommandLineParser knows them only when
  // they are added explicitly. "--instance" fails because nothing follows it.
  for (const QStringList& args : {QStringList{"p", "--bogus"}, QStringList{"p", "--instance"},
                                  QStringList{"p", "--help"}, QStringList{"p", "--version"}}) {
    QCommandLineParser parser;
    plrAddCmdLineOptions(parser);
    EXPECT_FALSE(parser.parse(args)) << args.join(' ').toStdString();
  }
}

TEST(PlrCmdLineDeathTest, ProcessingAnUnknownOptionEndsTheProcessWith1) {
  // The block runs in a child process, since process() prints the error and exits with 1 where
  // parse() would only return false. The empty pattern accepts whatever text is printed.
  EXPECT_EXIT(
      {
        lkvtest::coreApp();
        QCommandLineParser parser;
        plrAddCmdLineOptions(parser);
        parser.process(QStringList{"KV-Player", "--nope"});
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(PlrCmdLine, SecretValuesAreMaskedInTheLoggedArguments) {
  // Every argument is followed by one space, the last one too. A secret is hidden both as the next
  // argument and after an equals sign, where the option name stays readable: "--token=t0ken" gives
  // "--token=*** ". A secret option with nothing after it is printed unchanged.
  const struct {
    std::vector<std::string> args;
    const char* logged;
  } cases[] = {
      {{"--instance", "Pie64"}, "--instance Pie64 "},
      {{"--cmd", "updateEffect", "--uid", "u-123", "--token", "t0ken"}, "--cmd updateEffect --uid *** --token *** "},
      {{"--token=t0ken", "--uid=u-123", "--hidden"}, "--token=*** --uid=*** --hidden "},
      {{"--token"}, "--token "},
      {{"--package", "--token"}, "--package --token "},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(plrMaskedArgsText(c.args), c.logged);
}

TEST(PlrCmdLine, InstallLinkBecomesAnAppInstallCommand) {
  // The leading " " fills the program name's place, which the parser skips. The scheme matches in
  // either case and the JSON may be percent-encoded. A missing or null instance becomes Nougat32,
  // and unreadable JSON still gives a command with an empty package. A field of the wrong type,
  // such as the number 5 as instance, gives an empty list instead.
  const struct {
    const char* link;
    QStringList args;  // empty: nothing is processed
  } cases[] = {
      {"larkvalegp://json=%7B%22app_pkg%22%3A%22com.game.x%22%2C%22instance%22%3A%22Rvc64%22%7D",
       {" ", "--instance", "Rvc64", "--cmd", "installApp", "--package", "com.game.x", "--store", "com.android.vending"}},
      {"LARKVALEGP://json={\"app_pkg\":\"a.b\",\"app_name\":\"Game\",\"instance\":null}",
       {" ", "--instance", "Nougat32", "--cmd", "installApp", "--package", "a.b", "--store", "com.android.vending"}},
      {"larkvalegp://json=%7Bnot json",
       {" ", "--instance", "Nougat32", "--cmd", "installApp", "--package", "", "--store", "com.android.vending"}},
      {"larkvalegp:", {" ", "--instance", "Nougat32", "--cmd", "installApp", "--package", "", "--store", "com.android.vending"}},
      {"larkvalegp://json={\"app_pkg\":\"a.b\",\"instance\":5}", {}},
      {"larkvalegp://json={\"app_name\":[1]}", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(plrInstallLinkToArgs(QByteArray(c.link)), c.args) << c.link;
}

TEST(PlrCmdLine, HandOverSendsEachCommandsPacketsInOrder) {
  lkvtest::coreApp();
  IpcServerThread* server = nullptr;
  ASSERT_EQ(ipcServerInit(&server, utlGetObjectName("plr_Pie64"), &recordRequest, plrMaxReplyLen()), 0);
  // Must match the end of the server's name above, "plr_Pie64", for the packets to arrive at this
  // test's server.
  plrCtx()->instanceName = "Pie64";
  const struct {
    QStringList args;
    bool hidden;
    // Expected opcodes in sending order. 2001 brings the window to the front: it comes last for
    // installApp but first for launchApp, is left out when hidden is true, and is not sent at all
    // for uninstallApp or updateEffect.
    std::vector<uint32_t> sent;
  } cases[] = {
      {{"p"}, false, {2001}},
      {{"p"}, true, {}},
      {{"p", "--cmd", "installApp", "--package", "a.b"}, false, {}},  // no store: nothing
      {{"p", "--cmd", "installApp", "--package", "a.b", "--store", "s.t", "--csid", "c1"}, false, {2026, 2005, 2001}},
      {{"p", "--cmd", "searchApp", "--query", "q", "--store", "s.t"}, false, {2006, 2001}},
      {{"p", "--cmd", "launchApp", "--package", "a.b"}, false, {2001, 2026, 2007}},
      {{"p", "--cmd", "launchUrl", "--url", "https://x.test/"}, false, {2008, 2001}},
      {{"p", "--cmd", "installApk", "--filepath", "/d/a.apk", "--bridge"}, false, {2001, 2010}},
      {{"p", "--cmd", "installApk", "--filepath", "/d/a.apk"}, true, {2010}},
      {{"p", "--cmd", "uninstallApp", "--package", "a.b"}, false, {2009}},
      {{"p", "--cmd", "updateEffect", "--uid", "u", "--token", "t"}, false, {2023}},
      {{"p", "--cmd", "callAffiliateTrackingForPackage", "--package", "a.b"}, false, {2024}},
      {{"p", "--cmd", "LaunchApp", "--package", "a.b"}, false, {}},  // names are case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    {
      // The inner scope frees the mutex before the action below; the handler needs it to record
      // what arrives.
      std::lock_guard<std::mutex> lock(g_mutex);
      g_requests.clear();
    }
    parseArgs(c.args);
    // Set after parsing, because the case's own field decides here and not a "--hidden" argument.
    plrCtx()->hidden = c.hidden;
    plrPerformCommandLineAction(true);
    // Packets may still be on their way when the action returns. The pause also gives unwanted
    // packets time to arrive, without which a case expecting none could pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(opcodes(), c.sent);
  }
  // installApp without extras sends the generated extra data.
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_requests.clear();
  }
  // The last case left hidden false, so this sends 2026, 2005 and 2001, three requests in all.
  parseArgs({"p", "--cmd", "installApp", "--package", "a.b", "--store", "s.t", "--appname", "Game", "--attemptId", "A7"});
  plrPerformCommandLineAction(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard<std::mutex> lock(g_mutex);
  ASSERT_EQ(g_requests.size(), 3u);
  // Index 1 is the 2005 request, and its third argument carries the extra data.
  const std::string extras = g_requests[1].second[2];
  EXPECT_NE(extras.find("\"app_name\" : \"Game\""), std::string::npos) << extras;
  EXPECT_NE(extras.find("\"is_auto_install\" : true"), std::string::npos) << extras;
  EXPECT_NE(extras.find("\"attempt_id\" : \"A7\""), std::string::npos) << extras;
  // Both keys were found above, so this compares real positions and fixes the order of the keys in
  // the text.
  EXPECT_LT(extras.find("app_name"), extras.find("attempt_id"));
  ipcServerFini(server);
}

TEST(PlrWebEngine, RemoteDebuggingOnlyWhenAskedAndOnlyOnLoopback) {
  xregSetString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Larkvale_" LKV_EDITION, "InstallDir", lkvtest::installDir());
  // A bare port is bound to 127.0.0.1. A value that brings its own address is refused, and so is
  // 70000, which lies above the highest port, 65535.
  const struct {
    QStringList args;
    const char* debugging;  // null: not set
  } cases[] = {
      {{"p"}, nullptr},
      {{"p", "--debugPort", "9222"}, "127.0.0.1:9222"},
      {{"p", "--debugPort", "0.0.0.0:9222"}, nullptr},
      {{"p", "--debugPort", "70000"}, nullptr},
  };
  for (const auto& c : cases) {
    // The variable lives as long as the process, so the value set for port 9222 would otherwise
    // make the next, refused case look as if it had been accepted.
    qunsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
    parseArgs(c.args);
    plrSetWebEngineEnvironment();
    EXPECT_EQ(qEnvironmentVariableIsSet("QTWEBENGINE_REMOTE_DEBUGGING"), c.debugging != nullptr);
    // A std::string must not be compared with a null char pointer, so the text is checked only
    // where one is expected.
    if (c.debugging) {
      EXPECT_EQ(qgetenv("QTWEBENGINE_REMOTE_DEBUGGING").toStdString(), c.debugging);
    }
    // Chromium does not start as root with its sandbox on, so the expected flags depend on the
    // user who runs the test.
    EXPECT_EQ(qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"),
              ::geteuid() == 0 ? "--disable-gpu --disable-pinch --no-sandbox" : "--disable-gpu --disable-pinch");
  }
}

TEST(PlrSystemInfo, OsVersionText) {
  // Only 10.0 with a build of 22000 or more is named Windows 11; build 19045 falls back to the
  // text passed in. An empty or non-numeric part, as in "10..22000" or "10.0.x", falls back too.
  const struct {
    const char* version;
    const char* text;
  } cases[] = {{"10.0.22000", "Windows 11"}, {"10.0.22631", "Windows 11"}, {"10.0.19045", "Pretty"},
               {"10..22000", "Pretty"},      {"6.1.7601", "Pretty"},       {"0.0.0", "Pretty"},
               {"10.0.x", "Pretty"}};
  for (const auto& c : cases) EXPECT_EQ(plrOsVersionText(c.version, "Pretty"), c.text) << c.version;
}
