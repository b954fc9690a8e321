// The guest agent: stands in for the Android guest's agent on the simulated machine. It connects the
// messaging services ("inp", both "hcal" channels, "gcal"), makes the boot calls, keeps a "gcal"
// request posted, records every host-to-guest call and input message it receives, and powers the
// machine off when the host sends the reset message.
//
// Record log: one JSON object per line, written and flushed as things happen:
//   {"kind":"connect","inp":0,"hcal":[1,2],"gcal":3}
//   {"kind":"hcall","opcode":1,"channel":0,"status":0,"result":0,"length":812,"props":"ro.a=b\n..."}
//   {"kind":"hcall","opcode":5,"channel":0,"status":0,"result":0,"time_ms":1700000000000,"tz":"UTC"}
//   {"kind":"hcall","opcode":24,"channel":1,"status":0,"result":1}     (other calls: the u32 at offset 0)
//   {"kind":"gcall","opcode":1010,"length":49,"args":["com.a","com.a.Main",""]}
//     (an opcode outside 1000..1036 or a malformed call: "raw" holds the bytes in hex instead of "args")
//   {"kind":"inp","ms":1234,"type":"scancode","code":30}   (ms: steady milliseconds at arrival, every inp line)
//   {"kind":"inp","type":"text","length":2,"text":"hi"}
//   {"kind":"inp","type":"touch","points":[x0,y0,x1,y1,...]}               (32 numbers)
//   {"kind":"inp","type":"gamepad","event":0,"code":96,"value":1,"index":0}
//   {"kind":"inp","type":"reset"}
//   {"kind":"poweroff"}
//   {"kind":"gl","result":0,"lines":14}                                     (a GL script's answer: 0 or the
//                                                                            first refused line; lines run)
//   {"kind":"screenshot","file":"Screenshot_1.png"}                          (saved in the shared folder on
//                                                                            the host's request, then reported)
//   {"kind":"error","text":"..."}
//   {"kind":"done"}                                                         (the scenario's steps ran)
//
// Scenario file (JSON, every member optional):
//   {
//     "log": "/path/agent.jsonl",   record log (the environment variable LKV_GUEST_LOG wins)
//     "boot": true,                 make the boot calls: GetProps (4096-byte region, asks again with
//                                   the needed size on 27), GetTimeInfo (64-byte zone region),
//                                   InitInputDebuggingStatus (the kept switches, off at first),
//                                   InitVolume(false, 7, 15), OnActivityDisplayed(launcher)
//     "boot_delay_ms": 0,           time the guest's kernel takes before the boot calls
//     "boot_wait_file": "/path",    the boot calls wait (after the delay) until this file exists, at
//                                   most 60 s (then an "error" record, and the boot goes on): a test
//                                   holds the guest at its boot for as long as it looks at the boot
//                                   screen, however slowly the player starts
//     "gcal_requests": -1,          how many "gcal" requests to post in all (-1: always keep one posted;
//                                   0: never connect "gcal")
//     "power_off_on_reset": true,   false: record the reset message but keep running
//     "demo_frame": true,           after the boot calls, draw the launcher's first frame through the
//                                   renderer (a GL script over the graphics pipe)
//     "effects": {"<id>": "<GL script>"},  the creator effects the guest can play: on the host's effect
//                                   call (1025) with code 1 and this id, the script is drawn (text or
//                                   array of lines, as "gl_script") by the program running the steps:
//                                   between steps, while a step sleeps or waits, and after the last
//                                   step until the machine powers off
//     "effect_stop": "<GL script>", drawn alike on the effect call with code 2
//     "steps": [                    run in order after the boot calls, on the first "hcal" channel
//                                   unless "channel": 1 names the second
//       {"call": 13, "args": ["com.a", "Main", "A", 3, "1.0", "a.png", "store", false, false, "t1"]},
//                                   a guest-to-host call; string, bool and integer JSON values are
//                                   encoded as string, bool and int32 arguments
//       {"raw": "0d000000...", "channel": 1},  request bytes in hex, sent as they are
//       {"gl_script": "context 7 com.a\nbind 1\n..."},  a GL script for the renderer (text, or an
//                                   array of lines), sent over graphics-pipe channel 1
//       {"sleep_ms": 20}
//       {"wait_file": "/path", "timeout_ms": 60000}  waits until a host file exists (a test's signal;
//                                   at most timeout_ms, default 60000, then an "error" record)
//       {"camera": [640, 480], "file": "/path"}  takes one picture with the camera device at that size
//                                   and writes its YUYV bytes to the file; a "camera" record gives
//                                   the slot (-1: no picture in 10 s)
//     ]
//   }
#pragma once

#include <string>

#include "machine/machine.h"

struct GuestAgentOptions {
  std::string scenarioPath;  // empty: no scenario file (boot calls, one request posted at a time)
  std::string logPath;       // empty: taken from the scenario; no log when both are empty
  // The host folder the machine shares with the guest (its "LkvSharedFolder" share); empty: none. A
  // screenshot the host asks for (1009) is saved there and reported (OnScreenshotSaved, 11).
  std::string sharedFolder;
  // The folder of the machine's data disk, where the guest keeps its own settings across restarts
  // ("GuestSettings.json": the input-debugging switches); empty: nothing is kept.
  std::string dataFolder;
  // The instance whose machine this is, named in every record ("instance") when not empty: the
  // players of several instances may write one log.
  std::string instance;
};

// LKV_GUEST_SCENARIO and LKV_GUEST_LOG.
GuestAgentOptions guestAgentOptionsFromEnv();

// Queues the agent's two programs on the machine (vCPU 0: set-up and interrupts; vCPU 1: calls).
// Before or after machineStart. 0, or XERR_INVAL when the scenario cannot be read or parsed (logged
// at E; nothing is queued).
int guestAgentStart(Machine* machine, const GuestAgentOptions& options);
