// Encoder of the instance-state notice.
#include "csm/client/csm_client.h"

#include "xpl/xpl.h"

// Packs the arguments into slots whose order and types must match the signature, then sends them
// as one RPC.
static constexpr int kLogTag = XLOG_TAG_CSM;

void csmOnInstanceStateChangedRpc(IpcClient* client, const char* instance, int state, const char* extraData) {
  RpcValue v[3];
  // A null name goes out as an empty string.
  v[0].s = instance ? instance : "";
  v[1].i = state;
  v[2].s = extraData ? extraData : "";
  ipcSendRpc(client, kLogTag, __func__, CSM_ON_INSTANCE_STATE_CHANGED, kCsmNoticeSignature, v);
}
