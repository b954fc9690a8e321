// Fuzz entry point of the translations file: the parse, the install with fixed requirements and the
// texts of every window at both points. Also compiled into test_grm_fuzz_replay, which replays the
// seed corpus (corpus/translations) through it.
#include "fuzz_grm.h"

int grmFuzzTranslations(const uint8_t* data, size_t size) {
  grmfuzz::setUp();
  QJsonDocument translations = grmfuzz::documentOf(data, size);
  GrmData scratch;
  const int parsed = grmParseTranslations(&scratch, &translations);
  QJsonDocument requirements = QJsonDocument::fromJson(R"([{"pkgName": "com.example.game", "RuleSets": [
      {"description": "", "ruleId": "r", "grmEvaluation": "2", "rules": [{"expressions": []}],
       "messageWindow": {"headerStringKey": "hdr", "messageStringKey": "msg", "messageType": "Info",
                         "dontShowOption": false, "buttons": [{"buttonColor": "Blue", "buttonStringKey": "ok",
                                                               "actions": []}]}}]}])");
  if (grmUpdate(&translations, &requirements) != parsed) __builtin_trap();
  GrmData rules;
  grmParseRequirements(&rules, &requirements);
  grmfuzz::evaluateAll(rules);
  return 0;
}

#ifndef LKV_GRM_FUZZ_REPLAY
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  xlogGetLogger()->isEnabled = [](int, int) { return 0; };
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return grmFuzzTranslations(data, size); }
#endif
