// The product's list of the actions by which a user saves (src/res/user_saves.list) names exactly the
// QML functions that ask for a save: a function added later that saves, and is not listed, fails here,
// and so is left out of none of the tests that drive every listed action on a failing writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "user_saves.h"

namespace {

namespace fs = std::filesystem;

// The calls by which QML asks for a save, with what each writes.
struct SaveCall {
  const char* text;
  const char* writes;
  bool settingsPagesOnly;  // a call of the settings page frame's own commit
};
const SaveCall kSaveCalls[] = {
    {"uiBackend.confCommit(", "conf", false},
    {"fCommit(", "conf", true},
    {"kmmBackend.kmmEditorSave", "scheme", false},
    {"kmmBackend.kmmEditorResetAndReload(", "scheme", false},
    {"kmmBackend.onImportClick(", "scheme", false},
    {"kmmBackend.setActiveScheme(", "scheme", false},
    {"kmmBackend.kmmPopupCommit(", "scheme", false},
    {".createScheduleMacro(", "schedule", false},
    {".updateScheduleMacro(", "schedule", false},
    {".removeScheduleMacro(", "schedule", false},
    {"mnsBackend.onRenameMacro(", "macros", false},
    {"mnsBackend.onMacroStopped(", "macros", false},
    {"mnsBackend.onMacroDeleteClick(", "macros", false},
    {"mnsBackend.onMacroUnify(", "macros", false},
    {"mnsBackend.onMacroSettingsSave(", "macros", false},
    {"mnsBackend.updateMacroShortcut(", "macros", false},
    {"mnsBackend.importMacros(", "macros", false},
    {"mnsBackend.createMergeMacro(", "macros", false},
    {"mnsBackend.updateMergeConfigrations(", "macros", false},
    {"mnsBackend.addNewFolder(", "macros", false},
    {".collapseFolder(", "macros", false},
    {".dragComplete(", "macros", false},
    {"mnsBackend.onMacroPlayClick(", "macros", false},
    {"mnsBackend.onCloseMacroManagerWindow(", "macros", false},
    {"mnsBackend.saveKeptChanges(", "macros", false},
};

struct Function {
  std::string name;
  size_t begin, end;  // the body, braces included
};

// The named functions of a QML or JavaScript text with their bodies (braces matched, strings and
// comments skipped).
std::vector<Function> functionsOf(const std::string& text) {
  std::vector<Function> out;
  static const std::regex declaration(R"(function\s+(\w+)\s*\([^)]*\)\s*\{)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), declaration); it != std::sregex_iterator(); ++it) {
    const size_t open = static_cast<size_t>(it->position(0) + it->length(0)) - 1;
    int depth = 0;
    size_t i = open;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"' || c == '\'') {
        for (++i; i < text.size() && text[i] != c; ++i)
          if (text[i] == '\\') ++i;
      } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
        i = text.find('\n', i);
        if (i == std::string::npos) i = text.size();
      } else if (c == '{') {
        ++depth;
      } else if (c == '}' && --depth == 0) {
        break;
      }
    }
    out.push_back({(*it)[1].str(), open, i});
  }
  return out;
}

TEST(UserSaveActions, TheListNamesExactlyTheQmlFunctionsThatSave) {
  const fs::path res = fs::path(LKV_USER_SAVES_LIST).parent_path();
  std::set<std::string> found, outside;
  for (const auto& entry : fs::recursive_directory_iterator(res)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".qml" && ext != ".js") continue;
    std::ifstream in(entry.path());
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    const std::string file = fs::relative(entry.path(), res).generic_string();
    const bool settingsPage = text.find("\nUiSettingPage {") != std::string::npos;
    const std::vector<Function> functions = functionsOf(text);
    for (const SaveCall& call : kSaveCalls) {
      if (call.settingsPagesOnly && !settingsPage) continue;
      for (size_t at = text.find(call.text); at != std::string::npos; at = text.find(call.text, at + 1)) {
        // Only a call: the frame's own "function fCommit(" is no call of it, nor is "confCommit(".
        if (call.text[0] != '.' && at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_'))
          continue;
        if (text.compare(at >= 9 ? at - 9 : 0, at >= 9 ? 9 : at, "function ") == 0) continue;
        // The innermost function around the call.
        const Function* inner = nullptr;
        for (const Function& f : functions)
          if (f.begin < at && at < f.end && (!inner || f.begin > inner->begin)) inner = &f;
        if (!inner) {
          const size_t line = static_cast<size_t>(std::count(text.begin(), text.begin() + long(at), '\n')) + 1;
          outside.insert(file + ":" + std::to_string(line) + " " + call.text);
          continue;
        }
        found.insert(file + " " + inner->name + " " + call.writes);
      }
    }
  }
  // A save asked for from a handler cannot be listed and driven by name: it goes through a function.
  EXPECT_TRUE(outside.empty()) << ::testing::PrintToString(outside);
  std::set<std::string> listed;
  for (const lkvtest::UserSaveAction& row : lkvtest::userSaveActions())
    EXPECT_TRUE(listed.insert(row.file + " " + row.function + " " + row.writes).second) << "listed twice: " << row.file
                                                                                       << " " << row.function;
  std::vector<std::string> missing, stale;
  std::set_difference(found.begin(), found.end(), listed.begin(), listed.end(), std::back_inserter(missing));
  std::set_difference(listed.begin(), listed.end(), found.begin(), found.end(), std::back_inserter(stale));
  EXPECT_TRUE(missing.empty()) << "saving, not listed: " << ::testing::PrintToString(missing);
  EXPECT_TRUE(stale.empty()) << "listed, not saving: " << ::testing::PrintToString(stale);
}

}  // namespace
