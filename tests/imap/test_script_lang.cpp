// The script language: words of a line, the argument kinds of each keyword, loading with its fix-up,
// and the editor's validation.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "imap/imap.h"
#include "log_capture.h"

namespace {

// A script control and its runtime object made from the lines.
struct Parsed {
  // The lines go into control before the runtime is made, because the runtime reads Commands in
  // its constructor: the tests look at rt->commands right after this, with no further call.
  explicit Parsed(std::vector<std::string> lines) {
    control.Commands = std::move(lines);
    rt = std::make_unique<ImapRtScript>(&control);
  }
  // Declared ahead of rt, which holds this control's address. Members are destroyed in reverse
  // order, so the runtime goes first and is not left pointing at a dead control.
  ImapControlScript control;
  std::unique_ptr<ImapRtScript> rt;
};

using Points = std::vector<ImapScriptPoint>;

// Spaces and tabs separate words, and quotes are stripped from a quoted word. An empty quoted text
// is the exception: it comes back as the two quote characters themselves.
TEST(ScriptLang, SplittingKeepsQuotedTextAndCutsComments) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"  tap\t10   10  ", {"tap", "10", "10"}},
      {"text \"a b # c\"", {"text", "a b # c"}},
      {"text \"a b", {"text", "a b"}},  // a quote never closed runs to the end
      {"text a b", {"text", "a", "b"}},
      {"text hi # note", {"text", "hi"}},
      {"text \"x\" # \"y\"", {"text", "x"}},
      // Quotes inside the comment quote nothing of the command.
      {"tap 10 10 # the \"button\"", {"tap", "10", "10"}},
      {"text \"\" b", {"text", "\"\"", "b"}},  // an empty quoted text replaces nothing
      {"# only a comment", {}},
      {"   ", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(splitScriptLine(c.line), c.words) << c.line;
}

TEST(ScriptLang, EachKeywordReadsItsArguments) {
  struct Case {
    const char* line;
    uint32_t id;
    uint32_t argCount;
    // The slot follows the argument's position. A loop count or a wait time is the first argument
    // and lands in ints[0]. A tap's points take the first place, so its duration lands in ints[1],
    // as does the wheel amount after its position.
    int32_t int0, int1;
    std::string text;
    Points points;
  };
  const int32_t keyA = int32_t(uiKeyCodeFromName("A"));
  // Numbers are read as x y pairs, and an odd one left over is the duration: tap 10 10 90 is one
  // point held for 90. argCount tells whether the duration was written (2) or not (1). The 50 in
  // the latter rows is the default that the fix-up pass fills in. A touch has no duration, so its
  // odd number is dropped.
  const Case cases[] = {
      {"Tap 50 50", kScriptTap, 1, 0, 50, "", {{50, 50}}},
      {"tap 50 50", kScriptTap, 1, 0, 50, "", {{50, 50}}},
      {"tap 10 10 90 90 200", kScriptTap, 2, 0, 200, "", {{10, 10}, {90, 90}}},
      {"tap 10 10 90 90", kScriptTap, 1, 0, 50, "", {{10, 10}, {90, 90}}},
      {"tap 10 10 90", kScriptTap, 2, 0, 90, "", {{10, 10}}},
      {"swipe 10 50 90 50 500", kScriptSwipe, 2, 0, 500, "", {{10, 50}, {90, 50}}},
      {"swipe 500", kScriptSwipe, 2, 0, 500, "", {}},
      {"loop 3", kScriptLoop, 1, 3, 0, "", {}},
      {"loop 3 4", kScriptLoop, 0, 0, 0, "", {}},  // the count only counts when it stands alone
      {"loop", kScriptLoop, 0, 0, 0, "", {}},
      {"keydown A", kScriptKeyDown, 1, keyA, 0, "", {}},
      {"keydown a", kScriptKeyDown, 1, keyA, 0, "", {}},  // key names ignore case
      {"keyup2 Foo", kScriptKeyUp2, 1, int32_t(kUiKeyUndefined), 0, "", {}},
      {"wait 250", kScriptWait, 1, 250, 0, "", {}},
      {"wait OnKeyPressed", kScriptWait, 1, 0, 0, "onkeypressed", {}},
      {"WAIT Frame", kScriptWait, 1, 0, 0, "frame", {}},
      {"text \"hello world\"", kScriptText, 1, 0, 0, "hello world", {}},
      {"text Hello", kScriptText, 1, 0, 0, "Hello", {}},
      {"abort", kScriptAbort, 0, 0, 0, "", {}},
      {"abort OnMouseMove", kScriptAbort, 1, 0, 0, "onmousemove", {}},
      {"touch", kScriptTouch, 0, 0, 0, "", {}},
      {"touch 10 10 20", kScriptTouch, 1, 0, 0, "", {{10, 10}}},
      {"mousewheel 30 40 -2", kScriptMouseWheel, 2, 0, -2, "", {}},
      {"loopend extra words", kScriptLoopEnd, 0, 0, 0, "", {}},
  };
  for (const Case& c : cases) {
    Parsed p({c.line});
    // An assertion that stops the test, since commands[0] below would read past the end if the
    // line had been refused.
    ASSERT_EQ(p.rt->commands.size(), 1u) << c.line;
    const ImapScriptCmd& cmd = p.rt->commands[0];
    EXPECT_EQ(cmd.id, c.id) << c.line;
    EXPECT_EQ(cmd.argCount, c.argCount) << c.line;
    EXPECT_EQ(cmd.ints[0], c.int0) << c.line;
    EXPECT_EQ(cmd.ints[1], c.int1) << c.line;
    EXPECT_EQ(cmd.texts[0], c.text) << c.line;
    EXPECT_EQ(cmd.pointLists[0], c.points) << c.line;
  }
  // The wheel position is kept in points, not in pointLists, so the table above expects an empty
  // list for it and the position is checked here.
  Parsed wheel({"mousewheel 30 40 -2"});
  EXPECT_EQ(wheel.rt->commands[0].points[0], ImapScriptPoint(30, 40));
}

TEST(ScriptLang, BadLinesAreRefusedWithTheirMessage) {
  struct Case {
    const char* line;
    // Wrong argument counts and bad expressions are logged as information. The other refusals in
    // the table are logged as errors.
    int level;
    std::string message;
  };
  // A swipe must give its duration as the last number, so four numbers are two pairs with nothing
  // left for it, while a lone swipe 500 loads. The range cases overflow their types: 99999999999
  // is above the int maximum of 2147483647, and 1e999 is above the largest double.
  const Case cases[] = {
      {"swipe 10 50 90 50", XLOG_I, "Invalid number of args (4) for Keyword swipe\n"},
      {"mousedown 10", XLOG_I, "Invalid number of args (1) for Keyword mousedown\n"},
      {"text", XLOG_I, "Invalid number of args (0) for Keyword text\n"},
      {"keydown", XLOG_E, "Invalid argument"},
      {"wait soon", XLOG_E, "Wait has invalid argument"},
      {"wait 99999999999", XLOG_E, "Caught exception in the loop with err stoi argument out of range"},
      {"tap ten 10", XLOG_E, "Caught exception in the loop with err invalid stod argument"},
      {"tap 1e999 10", XLOG_E, "Caught exception in the loop with err stod argument out of range"},
      {"mousewheel 10 10 x", XLOG_E, "Caught exception in the loop with err invalid stoi argument"},
      {"dtouch x z", XLOG_I, "Invalid Expression z"},
      {"dtouch x y w 5", XLOG_I, "Invalid Expression w"},
      {"bogus 1 2", XLOG_E, "Invalid Keyword"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, started before the loading, so the count of 1 covers this
    // line's message alone.
    lkvtest::LogCapture log(XLOG_TAG_IMAP);
    // The good tap comes second: if the bad line were merely skipped, one command would be left.
    Parsed p({c.line, "tap 1 1"});
    EXPECT_TRUE(p.rt->commands.empty()) << c.line;  // the bad line ends the loading
    EXPECT_EQ(log.count(c.level, c.message), 1) << c.line;
    int index = -1;
    // Here the bad line comes second, so the expected index 1 differs both from the initial -1 and
    // from the first line.
    EXPECT_EQ(areCommandsValid({"tap 1 1", c.line}, &index), XERR_INVAL) << c.line;
    EXPECT_EQ(index, 1) << c.line;
  }
}

// Words after dtouch are taken two at a time as x and y expressions, so four words make two pairs.
TEST(ScriptLang, DtouchKeepsValidExpressionPairs) {
  Parsed p({"dtouch X y+5 100-x 7"});
  ASSERT_EQ(p.rt->commands.size(), 1u);
  const auto& pairs = p.rt->commands[0].exprLists[0];
  ASSERT_EQ(pairs.size(), 2u);
  // The variables have lower-case names, so the upper-case X in the line resolves only because
  // case is ignored. With x = 10 and y = 20, y+5 gives 25 and 100-x gives 90.
  const std::map<std::string, double> vars = {{"x", 10}, {"y", 20}};
  EXPECT_EQ(evalExprTreeNumeric(pairs[0].first.get(), vars), 10);
  EXPECT_EQ(evalExprTreeNumeric(pairs[0].second.get(), vars), 25);
  EXPECT_EQ(evalExprTreeNumeric(pairs[1].first.get(), vars), 90);
  EXPECT_EQ(evalExprTreeNumeric(pairs[1].second.get(), vars), 7);
}

TEST(ScriptLang, LoadingFixesUpLoopsTapsAndMarkers) {
  lkvtest::LogCapture log(XLOG_TAG_IMAP);
  // Twelve lines give ten commands: the empty line and the comment line are dropped, and indices
  // count what is left. So loop 2 is command 2, the tap 3, the inner loop 4, its end 5 and the
  // outer end 6.
  Parsed p({"onmousemove", "", "dtouch x y", "# note", "loop 2", "tap 1 1", "loop", "loopend", "loopend", "onrelease",
            "abort onmousemove", "onrelease"});
  const auto& cmds = p.rt->commands;
  ASSERT_EQ(cmds.size(), 10u);
  // A line with nothing but a comment counts as empty too, hence two warnings.
  EXPECT_EQ(log.count(XLOG_W, "Empty line found in script, ignoring.."), 2);
  EXPECT_EQ(p.rt->mouseMoveMarker, 0);
  EXPECT_EQ(p.rt->releaseMarker, 9);  // the last marker of a kind counts
  EXPECT_EQ(cmds[3].ints[1], 50);
  // A loop end jumps to the command after its loop. The inner loop at 4 has no body, so its target
  // 5 is the loop end itself; the outer loop at 2 gives 3.
  EXPECT_EQ(cmds[5].loopTarget, 5);  // the inner loop's body
  EXPECT_EQ(cmds[6].loopTarget, 3);
  EXPECT_TRUE(log.at(XLOG_E).empty());
}

TEST(ScriptLang, FixUpFaultsAreLogged) {
  {
    // A loop end without a loop stops the pass: the tap after it keeps no duration.
    lkvtest::LogCapture log(XLOG_TAG_IMAP);
    Parsed p({"loopend", "tap 1 1"});
    ASSERT_EQ(p.rt->commands.size(), 2u);
    // The target stays -1, which marks a loop end that has no loop. The command is kept in the
    // list all the same.
    EXPECT_EQ(p.rt->commands[0].loopTarget, -1);
    EXPECT_EQ(p.rt->commands[1].ints[1], 0);
    EXPECT_EQ(log.count(XLOG_E, "No loop begin for the loopEnd, failed at index 0"), 1);
  }
  {
    lkvtest::LogCapture log(XLOG_TAG_IMAP);
    Parsed p({"loop", "tap 1 1", "loop 2"});
    // Loops still open at the end are reported from the innermost outwards, so index 2 comes
    // before index 0.
    EXPECT_EQ(log.at(XLOG_E), (std::vector<std::string>{"No loopEnd, failed at index 2", "No loopEnd, failed at index 0"}));
  }
  {
    // Loading that stopped at a bad line still fixes up the commands before it.
    Parsed p({"loop 2", "tap 1 1", "loopend", "swipe 1 1 2 2", "tap 3 3"});
    // The swipe lacks its duration and stops the loading, so neither it nor the tap behind it is
    // counted.
    ASSERT_EQ(p.rt->commands.size(), 3u);
    EXPECT_EQ(p.rt->commands[1].ints[1], 50);
    EXPECT_EQ(p.rt->commands[2].loopTarget, 1);
  }
}

TEST(ScriptLang, TextsPastTheBoundsAreRefusedBeforeParsing) {
  // A well-formed command apart from its length, so the refusal comes from the size bound and not
  // from the keyword or the argument count.
  const std::string longLine = "text \"" + std::string(70000, 'a') + "\"";
  int index = -1;
  EXPECT_EQ(areCommandsValid({"tap 1 1", longLine}, &index), XERR_INVAL);
  EXPECT_EQ(index, 1);
  // Short lines that add up to more than a megabyte.
  const std::vector<std::string> many(20000, "wait 100" + std::string(60, ' '));
  index = -1;
  EXPECT_EQ(areCommandsValid(many, &index), XERR_INVAL);
  EXPECT_EQ(index, 1048576 / 69);  // each line counts with its end
  // Loading such a script leaves no command at all.
  ImapControlScript control;
  ImapRtScript script(&control);
  // The good first line is dropped as well. This differs from a bad keyword, where the commands
  // before it stay, because the sizes are checked ahead of all parsing.
  loadImapCommands(script, {"tap 1 1", longLine});
  EXPECT_TRUE(script.commands.empty());
}

TEST(ScriptLang, ValidationReportsTheFirstBadLine) {
  int index = -1;
  EXPECT_EQ(areCommandsValid({"tap 1 1", "", "bogus"}, &index), XERR_INVAL);
  // Indices here count lines as written, so the empty line, which is valid, still takes its place.
  EXPECT_EQ(index, 2);
  index = -1;
  EXPECT_EQ(areCommandsValid({}, &index), 0);
  // With nothing refused the index is left untouched, so a caller must look at the result first.
  EXPECT_EQ(index, -1);
  // Unmatched loops are the runtime's business, not the editor's.
  EXPECT_EQ(areCommandsValid({"loopend", "loop", "# x", "text \"a # b\""}, &index), 0);
  uint32_t editorIndex = 0;
  // The editor's entry point reports through an unsigned index. With two bad lines it gives the
  // earlier one.
  EXPECT_EQ(imapAreCommandsValid({"tap 1 1", "wait soon", "bogus"}, &editorIndex), XERR_INVAL);
  EXPECT_EQ(editorIndex, 1u);
}

}  // namespace
