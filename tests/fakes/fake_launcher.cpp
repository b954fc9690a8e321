// A stand-in for the product's launcher: serves the launcher bridge socket and appends each notice it
// receives to a file as one JSON line, for tests to read:
//   {"opcode":3011,"notice":"OnInstanceStateUpdated","args":["Pie64",1,""]}
// Usage: fake_launcher <notices.jsonl>
// Runs until it is killed. Packets it cannot decode close their connection and are not recorded.
#include <QCoreApplication>

#include <boost/json.hpp>

#include <cstdio>
#include <mutex>
#include <string>

#include "bridge/client/bridge_client.h"
#include "ipc/ipc.h"
#include "utl/utl.h"

static FILE* g_out = nullptr;

static bool fakeLauncherDecode(QLocalSocket*, const uint8_t* data, uint32_t length, uint8_t*, uint32_t) {
  IpcPacketHeader header;
  if (!vmsgGetIpcPacketHeader(data, length, &header)) return false;
  const BridgeNoticeInfo* info = bridgeGetNoticeInfo(header.opcode);
  if (!info) {
    std::fprintf(stderr, "fake_launcher: unknown opcode %u\n", header.opcode);
    return false;
  }
  RpcValue values[8];
  if (!vmsgDecodeIpcPacket(data, length, info->signature, &header, values)) {
    std::fprintf(stderr, "fake_launcher: malformed %s\n", info->name);
    return false;
  }
  boost::json::array args;
  for (size_t k = 0; info->signature[k]; ++k) {
    switch (info->signature[k]) {
      case 'i': args.emplace_back(values[k].i); break;
      case 'b': args.emplace_back(values[k].i != 0); break;
      case 'd': args.emplace_back(values[k].d); break;
      case 's': args.emplace_back(boost::json::string(values[k].s, values[k].len - 1)); break;
    }
  }
  boost::json::object line;
  line["opcode"] = header.opcode;
  line["notice"] = info->name;
  line["args"] = std::move(args);
  const std::string text = boost::json::serialize(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), g_out);
  std::fflush(g_out);
  return true;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fake_launcher <notices.jsonl>\n");
    return 2;
  }
  QCoreApplication app(argc, argv);
  g_out = std::fopen(argv[1], "a");
  if (!g_out) {
    std::perror(argv[1]);
    return 1;
  }
  IpcServerThread* server = nullptr;
  ipcServerInit(&server, utlGetObjectName(kBridgeServerBase), &fakeLauncherDecode);
  return app.exec();
}
