// The script language: keyword table, line splitting, the parser of one command, loading with the
// fix-up of loops and tap durations, and the editor's validation.
#include <stdexcept>
#include <unordered_map>

#include "imap/imap.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_IMAP;

namespace {

using Table = std::unordered_map<std::string, ImapScriptKeyword>;

// Filled by the first caller; C++ makes that fill safe when two threads come at once.
const Table& keywordTable() {
  static const Table table = [] {
    struct Row {
      const char* name;
      ImapScriptKeyword keyword;
    };
    static const Row rows[] = {
        {"keydown", {kScriptKeyDown, 1, {kScriptArgKey}}},
        {"keydown2", {kScriptKeyDown2, 1, {kScriptArgKey}}},
        {"keyup", {kScriptKeyUp, 1, {kScriptArgKey}}},
        {"keyup2", {kScriptKeyUp2, 1, {kScriptArgKey}}},
        {"mousedown", {kScriptMouseDown, 1, {kScriptArgPoint}}},
        {"mouseup", {kScriptMouseUp, 0, {}}},
        {"mousemove", {kScriptMouseMove, 1, {kScriptArgPoint}}},
        {"mousewheel", {kScriptMouseWheel, 2, {kScriptArgPoint, kScriptArgInt}}},
        {"touch", {kScriptTouch, 1, {kScriptArgOptPoints}}},
        {"text", {kScriptText, 1, {kScriptArgText}}},
        {"wait", {kScriptWait, 1, {kScriptArgText}}},
        {"tap", {kScriptTap, 2, {kScriptArgPoints, kScriptArgOptInt}}},
        {"swipe", {kScriptSwipe, 2, {kScriptArgPoints, kScriptArgInt}}},
        {"loop", {kScriptLoop, 1, {kScriptArgOptInt}}},
        {"loopend", {kScriptLoopEnd, 0, {}}},
        {"onrelease", {kScriptOnRelease, 0, {}}},
        {"entershoot", {kScriptEnterShoot, 0, {}}},
        {"exitshoot", {kScriptExitShoot, 0, {}}},
        {"toggleshoot", {kScriptToggleShoot, 0, {}}},
        {"onmousemove", {kScriptOnMouseMove, 0, {}}},
        {"dtouch", {kScriptDtouch, 1, {kScriptArgExprPoints}}},
        {"abort", {kScriptAbort, 1, {kScriptArgOptSection}}},
    };
    Table t;
    for (const Row& row : rows) t.emplace(row.name, row.keyword);
    return t;
  }();
  return table;
}

// The standard conversions, raising errors whose texts the parser logs.
int32_t toInt(const std::string& word) {
  try {
    return std::stoi(word);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("invalid stoi argument");
  } catch (const std::out_of_range&) {
    throw std::out_of_range("stoi argument out of range");
  }
}

double toDouble(const std::string& word) {
  try {
    return std::stod(word);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("invalid stod argument");
  } catch (const std::out_of_range&) {
    throw std::out_of_range("stod argument out of range");
  }
}

bool isWaitName(const std::string& text) {
  return text == "onkeypressed" || text == "onmousemove" || text == "frame";
}

// A tree of an expression over x and y, or null (nothing kept) when the text gives none.
ImapExprTreePtr positionTree(const std::string& text) {
  static const std::set<std::string> variables = {"x", "y"};
  ImapExprTreePtr tree(createExprTree(text));
  if (!tree || !isExprTreeValid(tree.get(), variables)) return nullptr;
  return tree;
}

}  // namespace

void ImapExprTreeDeleter::operator()(ImapExprNode* node) const { deleteExprTree(node); }

void initScriptKeywords() { (void)keywordTable(); }

const ImapScriptKeyword* imapScriptKeyword(const std::string& keyword) {
  const Table& table = keywordTable();
  const auto it = table.find(keyword);
  return it == table.end() ? nullptr : &it->second;
}

std::vector<std::string> splitScriptLine(std::string line) {
  const size_t open = line.find('"');
  const size_t close = open == std::string::npos ? std::string::npos : line.find('"', open + 1);
  std::string quoted;
  if (open != std::string::npos)
    quoted = line.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  // A "#" inside the quoted text is part of it; the first one outside starts the comment.
  size_t hash = line.find('#');
  while (hash != std::string::npos && open != std::string::npos && hash > open &&
         (close == std::string::npos || hash < close))
    hash = line.find('#', hash + 1);
  if (hash != std::string::npos) {
    line.erase(hash);
    // Quotes that only the comment held quote nothing of the command.
    if (open != std::string::npos && hash < open) quoted.clear();
  }
  std::vector<std::string> words;
  for (std::string& word : xstrSplit(line, " \t"))
    if (!word.empty()) words.push_back(std::move(word));
  if (!words.empty() && !quoted.empty()) words = {words[0], quoted};
  return words;
}

int addToCmdList(ImapRtScript& script, int index, std::vector<std::string>& words, const ImapScriptKeyword& keyword) {
  ImapScriptCmd& cmd = script.commands.at(size_t(index));
  cmd.id = keyword.id;
  cmd.argCount = keyword.count;
  cmd.argKinds[0] = keyword.kinds[0];
  cmd.argKinds[1] = keyword.kinds[1];
  const std::string name = words.empty() ? std::string() : words[0];
  size_t w = 1;
  auto remaining = [&] { return words.size() > w ? words.size() - w : 0; };
  auto tooFew = [&] {
    XLOG_I("Invalid number of args (%d) for Keyword %s\n", int(words.size()) - 1, name.c_str());
    return -1;
  };
  // Point-list kinds: pairs while at least two words remain.
  auto readPoints = [&](std::vector<ImapScriptPoint>& list) {
    while (remaining() >= 2) {
      const double x = toDouble(words[w]);
      const double y = toDouble(words[w + 1]);
      list.emplace_back(x, y);
      w += 2;
    }
  };
  bool failed = false;  // errors that let the remaining arguments be read first
  try {
    for (uint32_t slot = 0; slot < keyword.count && slot < 2; ++slot) {
      switch (keyword.kinds[slot]) {
        case kScriptArgInt:
          if (remaining() < 1) return tooFew();
          cmd.ints[slot] = toInt(words[w++]);
          break;
        case kScriptArgKey:
          if (remaining() < 1) {
            XLOG_E("Invalid argument");
            failed = true;
            break;
          }
          cmd.ints[slot] = int32_t(uiKeyCodeFromName(words[w++]));
          break;
        case kScriptArgText:
          if (remaining() < 1) return tooFew();
          if (keyword.id != kScriptWait) {
            cmd.texts[slot] = words[w++];
            break;
          }
          try {
            cmd.ints[slot] = std::stoi(words[w]);
          } catch (const std::invalid_argument&) {
            std::string text = words[w];
            imapToLower(text);
            if (isWaitName(text)) {
              cmd.texts[slot] = text;
            } else {
              XLOG_E("Wait has invalid argument");
              failed = true;
            }
          } catch (const std::out_of_range&) {
            throw std::out_of_range("stoi argument out of range");
          }
          ++w;
          break;
        case kScriptArgPoint:
          if (remaining() < 2) return tooFew();
          cmd.points[slot] = {toDouble(words[w]), toDouble(words[w + 1])};
          w += 2;
          break;
        case kScriptArgPoints:
          readPoints(cmd.pointLists[slot]);
          break;
        case kScriptArgOptInt:
          if (remaining() == 1)
            cmd.ints[slot] = toInt(words[w++]);
          else
            --cmd.argCount;
          break;
        case kScriptArgOptPoints:
          if (remaining() == 0)
            --cmd.argCount;
          else
            readPoints(cmd.pointLists[slot]);
          break;
        case kScriptArgExprPoints:
          while (remaining() >= 2) {
            imapToLower(words[w]);
            imapToLower(words[w + 1]);
            ImapExprTreePtr x = positionTree(words[w]);
            ImapExprTreePtr y = x ? positionTree(words[w + 1]) : nullptr;
            if (!x || !y) {
              XLOGF_I("Invalid Expression {}", words[x ? w + 1 : w]);
              return -1;
            }
            cmd.exprLists[slot].emplace_back(std::move(x), std::move(y));
            w += 2;
          }
          break;
        case kScriptArgOptSection:
          if (remaining() >= 1) {
            cmd.texts[slot] = words[w++];
            imapToLower(cmd.texts[slot]);
          } else {
            --cmd.argCount;
          }
          break;
        default:
          break;
      }
    }
  } catch (const std::exception& e) {
    XLOG_E("Caught exception in the loop with err %s", e.what());
    return -1;
  }
  if (failed) return -1;
  if (keyword.id == kScriptOnRelease) script.releaseMarker = index;
  if (keyword.id == kScriptOnMouseMove) script.mouseMoveMarker = index;
  return 0;
}

namespace {

enum class LineResult { Empty, Added, Bad };

// One line into the command at `index` (made by `add` once the keyword is known). A line without
// words is skipped; an unknown keyword or a wrong line is logged and reported as bad.
template <typename Add>
LineResult parseLine(ImapRtScript& script, const std::string& line, Add add) {
  std::vector<std::string> words = splitScriptLine(line);
  if (words.empty()) {
    XLOG_W("Empty line found in script, ignoring..");
    return LineResult::Empty;
  }
  imapToLower(words[0]);
  const ImapScriptKeyword* keyword = imapScriptKeyword(words[0]);
  if (!keyword) {
    XLOG_E("Invalid Keyword");
    return LineResult::Bad;
  }
  const int index = add();
  if (addToCmdList(script, index, words, *keyword) != 0) {
    XLOG_E("Failed adding cmd to script");
    return LineResult::Bad;
  }
  return LineResult::Added;
}

// Script texts come from scheme files: lines past these bounds are refused before any is parsed, so a
// huge text costs neither memory nor time in proportion to its size.
constexpr size_t kImapScriptMaxLine = 64 * 1024;
constexpr size_t kImapScriptMaxBytes = 1024 * 1024;

// The index of the first line past the bounds (logged), or -1.
int scriptPastBounds(const std::vector<std::string>& lines) {
  size_t total = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    total += lines[i].size() + 1;
    if (lines[i].size() > kImapScriptMaxLine || total > kImapScriptMaxBytes) {
      XLOGF_E("Script line {} of {} bytes ({} bytes up to it) is past the script's bounds, script refused", i,
              lines[i].size(), total);
      return int(i);
    }
  }
  return -1;
}

}  // namespace

void loadImapCommands(ImapRtScript& script, const std::vector<std::string>& lines) {
  initScriptKeywords();
  if (scriptPastBounds(lines) >= 0) return;
  for (const std::string& line : lines) {
    bool added = false;
    const LineResult result = parseLine(script, line, [&] {
      script.commands.emplace_back();
      added = true;
      return int(script.commands.size()) - 1;
    });
    if (result == LineResult::Bad) {
      // The bad line leaves no command behind, and the lines after it are not read.
      if (added) script.commands.pop_back();
      break;
    }
  }
  // Also after a bad line: the commands kept before it get their durations and loop targets.
  fixUpCmds(script);
}

void fixUpCmds(ImapRtScript& script) {
  std::vector<int32_t> open;
  for (size_t i = 0; i < script.commands.size(); ++i) {
    ImapScriptCmd& cmd = script.commands[i];
    if (cmd.id == kScriptTap && cmd.argCount != 2) cmd.ints[1] = 50;
    if (cmd.id == kScriptLoop) open.push_back(int32_t(i) + 1);
    if (cmd.id == kScriptLoopEnd) {
      if (open.empty()) {
        XLOGF_E("No loop begin for the loopEnd, failed at index {}", i);
        return;
      }
      cmd.loopTarget = open.back();
      open.pop_back();
    }
  }
  for (auto it = open.rbegin(); it != open.rend(); ++it) XLOGF_E("No loopEnd, failed at index {}", *it - 1);
}

int areCommandsValid(const std::vector<std::string>& lines, int* errorIndex) {
  initScriptKeywords();
  if (const int past = scriptPastBounds(lines); past >= 0) {
    if (errorIndex) *errorIndex = past;
    return XERR_INVAL;
  }
  ImapControlScript control;
  ImapRtScript script(&control);
  script.commands.resize(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    if (parseLine(script, lines[i], [i] { return int(i); }) == LineResult::Bad) {
      if (errorIndex) *errorIndex = int(i);
      return XERR_INVAL;
    }
  }
  return 0;
}

int32_t imapAreCommandsValid(const std::vector<std::string>& lines, uint32_t* errorIndex) {
  int index = 0;
  const int result = areCommandsValid(lines, &index);
  if (result != 0 && errorIndex) *errorIndex = uint32_t(index);
  return result;
}
