// The decoder of the player's own local-socket server: the requests other processes of the product
// send to this player, and the instance-state notice of the monitor.
#include <cstring>

#include "csm/csm.h"
#include "plr/client/plr_client.h"
#include "plr/plr.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

bool plrDecodeAll(QLocalSocket* socket, const uint8_t* data, uint32_t length, uint8_t* reply, uint32_t replyLength) {
  XLOG_D("%s: entry, %u bytes", __func__, length);
  uint32_t opcode = 0;
  if (length >= 4) std::memcpy(&opcode, data, 4);
  if (opcode < kPlrRpcFirst || opcode > kPlrRpcLast) return csmDecode(socket, data, length, reply, replyLength);

  PlrRequest request;
  if (!plrDecodeRequest(data, length, &request)) return false;
  XLOG_I("%s", request.info->name);
  switch (opcode) {
    case PLR_RPC_REQUEST_SHUTDOWN:
      plrStopPlayer(request.args[0].i != 0, "", false);
      break;
    case PLR_RPC_BRING_TO_FRONT: {
      const uint64_t handle = plrShowMainWindow(false);
      if (reply && replyLength >= sizeof handle) std::memcpy(reply, &handle, sizeof handle);
      break;
    }
    default:
      XLOG_W("%s: %s is not handled by this player", __func__, request.info->name);
      break;
  }
  XLOG_D("%s returning", __func__);
  return true;
}
