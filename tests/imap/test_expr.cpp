// The expression language: grouping, parse failures with their messages, the three evaluators, term
// collection and the depth limit.
#include <gtest/gtest.h>

#include <chrono>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>

#include "imap/imap.h"
#include "log_capture.h"

// Returns false when a tree breaks the promised shape, or when a tree reported valid still makes
// the numeric evaluator throw.
bool imapFuzzExprOne(const uint8_t* data, size_t size);

namespace {

// Lets a Tree free its nodes through deleteExprTree, also when an assertion leaves the test early.
// A unique_ptr holding null does not call its deleter.
struct TreeDeleter {
  void operator()(ImapExprNode* n) const { deleteExprTree(n); }
};
using Tree = std::unique_ptr<ImapExprNode, TreeDeleter>;

// Takes ownership of the new tree; a failed parse gives an empty Tree. In calls such as
// f(parse(text).get()) the tree lives until the end of that full expression, so no node may be
// used after it.
Tree parse(const std::string& text) { return Tree(createExprTree(text)); }

// The tree with every operator bracketed: "(a&&b)", "!a", "(0-x)".
std::string show(const ImapExprNode* n) {
  if (!n) return "<null>";
  if (n->kind == IMAP_EXPR_OPERAND) return n->text;
  // A "!" carries its operand on the right. A left child would be a malformed tree, and the marker
  // makes the comparison fail visibly.
  if (n->text == "!") return "!" + show(n->right) + (n->left ? "<left!>" : "");
  return "(" + show(n->left) + n->text + show(n->right) + ")";
}

class ExprTest : public ::testing::Test {
 protected:
  void SetUp() override { initExprOperatorTable(); }
};

TEST_F(ExprTest, OperatorsGroupByRankAndAssociateLeft) {
  // "/" binds tighter than "*" and "-" tighter than "+", hence a*(b/c) but (a/b)*c. An operator
  // short of an operand gets 0 on its left, even when the text lacks the right one: "a&&" becomes
  // 0&&a. In "x*-1" the "*" is reduced before the weaker "-", with x as its sole operand, which
  // gives (0*x)-1.
  const struct {
    const char* text;
    const char* tree;
  } cases[] = {
      {"a&&b||c", "((a&&b)||c)"},
      {"a||b&&c", "(a||(b&&c))"},
      {"!a&&b", "(!a&&b)"},
      {"!(a||b)", "!(a||b)"},
      {"a*b/c", "(a*(b/c))"},
      {"a/b*c", "((a/b)*c)"},
      {"a+b-c", "(a+(b-c))"},
      {"a-b+c", "((a-b)+c)"},
      {"2^3^2", "((2^3)^2)"},
      {"x*-1", "((0*x)-1)"},  // kept as schemes in use rely on it
      {"-x", "(0-x)"},
      {"+x", "(0+x)"},
      {"a&&", "(0&&a)"},
      {"||a", "(0||a)"},
      {"(a", "a"},
      {"a(b)", "b"},
      {"a b", "ab"},
      {"((((a))))", "a"},
      {" a &&\tb ", "(a&&\tb)"},  // only blanks are removed
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    Tree t = parse(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(show(t.get()), c.tree) << c.text;
  }
}

TEST_F(ExprTest, TokensCarryKindAndRank) {
  const std::vector<ImapExprToken> tokens = tokenize("a(b)&&!c||d^2");
  std::string seen;
  for (const ImapExprToken& t : tokens) seen += t.text + ":" + std::to_string(t.kind) + ":" + std::to_string(t.rank) + " ";
  // Each entry is text:kind:rank. A lower rank binds tighter, from ^ at 2 to || at 9, and operands
  // have -1. The "a" directly before "(" is dropped, which is why "a(b)" parses as b.
  EXPECT_EQ(seen, "(:2:0 b:1:-1 ):3:1 &&:0:8 !:0:7 c:1:-1 ||:0:9 d:1:-1 ^:0:2 2:1:-1 ");
  // Reverse Polish order of the same text.
  std::string rpn;
  for (const ImapExprToken& t : getRPN("a(b)&&!c||d^2")) rpn += t.text + " ";
  EXPECT_EQ(rpn, "b c ! && d 2 ^ || ");
}

TEST_F(ExprTest, TextsThatYieldNoTreeSayWhy) {
  const struct {
    const char* text;
    // A std::string, because two of the messages contain a NUL character where the text ended; a C
    // string would be cut off there.
    std::string error;  // the E line; empty when the failure is silent at E
  } cases[] = {
      {"!!a", ""},
      {"a & b", std::string("Expected token &, got b\n")},
      {"a|", std::string("Expected token |, got ") + '\0' + "\n"},
      {"a&", std::string("Expected token &, got ") + '\0' + "\n"},
      {"a!b", "Unexpected operand for '!' -> a \n"},
      {"(a)(b)", "ImapExprTree::createExprTree: Elements still left in the stack!\n"},
      {")", "Unmatched ')' in expression )\n"},
      {"a)", "Unmatched ')' in expression a)\n"},
      {"(a))", "Unmatched ')' in expression (a))\n"},
  };
  for (const auto& c : cases) {
    lkvtest::LogCapture log(XLOG_TAG_IMAP, XLOG_E);
    EXPECT_EQ(createExprTree(c.text), nullptr) << c.text;
    const std::vector<std::string> errors = log.at(XLOG_E);
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty()) << c.text;
    } else {
      // Has to stop the test here, since front() on an empty vector is undefined.
      ASSERT_FALSE(errors.empty()) << c.text;
      EXPECT_EQ(errors.front(), c.error) << c.text;
    }
    // The tokenizer's own refusals are followed by the conversion's line.
    if (c.error.rfind("Expected", 0) == 0 || c.error.rfind("Unexpected", 0) == 0) {
      ASSERT_EQ(errors.size(), 2u) << c.text;
      EXPECT_EQ(errors[1], "Could not tokenize the string: Returning\n");
    }
  }
}

TEST_F(ExprTest, ConditionsOverTags) {
  using Tags = std::unordered_set<std::string>;
  // A missing tree counts as true, so an empty or refused condition holds. Arithmetic operators
  // give false even when both tags are present. The 0 filled in for an absent operand is looked up
  // like any other tag, so "a&&" holds once "0" is a tag.
  const struct {
    const char* text;
    Tags tags;
    bool value;
  } cases[] = {
      {"", {}, true},
      {"   ", {"x"}, true},
      {"!!a", {}, true},  // no tree holds
      {"a&b", {"a", "b"}, true},
      {"tag", {"tag"}, true},
      {"tag", {}, false},
      {"Tag", {"tag"}, false},
      {"a+b", {"a", "b"}, false},
      {"a*b", {"a", "b"}, false},
      {"a&&b||c", {"c"}, true},
      {"a&&b||c", {"a"}, false},
      {"a||b&&c", {"a"}, true},
      {"!a&&b", {"b"}, true},
      {"!(a||b)", {"b"}, false},
      {"!(a||b)", {"c"}, true},
      {"a&&!b", {"a"}, true},
      {"a&&!b", {"a", "b"}, false},
      {"a&&", {"a"}, false},  // 0&&a
      {"a&&", {"a", "0"}, true},
      {"||a", {"a"}, true},
      {"(a", {"a"}, true},
      {"a(b)", {"b"}, true},
      {"a(b)", {"a"}, false},
  };
  for (const auto& c : cases) {
    Tree t = parse(c.text);
    EXPECT_EQ(evaluateExpr(t.get(), c.tags), c.value) << c.text;
    EXPECT_EQ(imapEvaluateExpr(t.get(), c.tags), c.value) << c.text;
  }
}

TEST_F(ExprTest, PrintingWalksInOrderAtD) {
  // Parsed before the capture starts, so that no line logged by the parser can mix with the
  // printed nodes.
  Tree t = parse("a&&!b");
  lkvtest::LogCapture log(XLOG_TAG_IMAP, XLOG_D);
  printExprTree(t.get());
  EXPECT_EQ(log.at(XLOG_D), (std::vector<std::string>{"a \t", "&& \t", "! \t", "b \t"}));
}

TEST_F(ExprTest, NumericValues) {
  const std::map<std::string, double> vars = {{"x", 5}, {"y", -2}};
  const double inf = std::numeric_limits<double>::infinity();
  // With x = 5, "x&&2" is 5^2 = 25 and "!2" is 0^2 = 0. "x*-1" follows its odd grouping: (0*5)-1 =
  // -1. Division by zero gives infinity rather than an exception.
  const struct {
    const char* text;
    double value;
  } cases[] = {
      {"x*2+10", 20},
      {"x+10/2", 10},
      {"-x", -5},
      {"2^3^2", 64},
      {"x/0", inf},
      {"8-2-1", 5},
      {"1e-5", -4},  // the exponent's sign splits the number: 1e reads as 1
      {"12abc", 12},
      {"0x10", 16},
      {"x*-1", -1},
      {"(x", 5},
      {"x^y", 0.04},
      {"!2", 0},     // other operators are powers; the absent left side counts 0
      {"x&&2", 25},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(evalExprTreeNumeric(parse(c.text).get(), vars), c.value) << c.text;
  EXPECT_EQ(evalExprTreeNumeric(nullptr, vars), 0.0);
  // NaN is unequal to itself, so this result cannot go in the table above.
  EXPECT_TRUE(std::isnan(evalExprTreeNumeric(parse("0/0").get(), vars)));
  EXPECT_THROW(evalExprTreeNumeric(parse("z+1").get(), vars), std::invalid_argument);
  // The empty text does give a tree, a single operand with no characters, and that is no number.
  // The null tree above evaluates to 0 instead.
  EXPECT_THROW(evalExprTreeNumeric(parse("").get(), vars), std::invalid_argument);
  EXPECT_THROW(evalExprTreeNumeric(parse("1e999").get(), vars), std::out_of_range);
}

TEST_F(ExprTest, ValidityOverVariables) {
  const std::set<std::string> xy = {"x", "y"};
  // Valid means that the operands are known variables or readable numbers. The operators do not
  // matter, "nan" reads as a number, and 1e999 fails because it overflows a double.
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"x+y*2", true}, {"z+1", false}, {"12abc", true}, {"-x", true}, {"1e999", false}, {"x&&nan", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isExprTreeValid(parse(c.text).get(), xy), c.valid) << c.text;
  EXPECT_TRUE(isExprTreeValid(nullptr, xy));
}

TEST_F(ExprTest, PositionTermsOfATree) {
  using Terms = std::vector<std::pair<std::string, double>>;
  // A number becomes an offset when it stands to the right of "+" or "-", and it goes to the last
  // name collected. A later one replaces the earlier: "a+5+3" gives 3, not 8. In "2+btn" the
  // number comes before any name and is lost.
  const struct {
    const char* text;
    Terms terms;
  } cases[] = {
      {"btn+2.5", {{"btn", 2.5}}},
      {"btn-3", {{"btn", -3}}},
      {"2+btn", {{"btn", 0}}},
      {"a+5+3", {{"a", 3}}},
      {"a+b+4", {{"a", 0}, {"b", 4}}},
      {"x*2", {{"x", 0}}},
      {"coin", {{"coin", 0}}},
      {"7", {}},
      {"", {{"", 0}}},
  };
  for (const auto& c : cases) {
    std::vector<ImapExprTerm> got;
    // The tree is freed at the end of this statement, so the terms read below must not depend on
    // its nodes.
    collectExprTerms(parse(c.text).get(), got, nullptr);
    Terms seen;
    for (const ImapExprTerm& t : got) seen.emplace_back(t.name, t.offset);
    EXPECT_EQ(seen, c.terms) << c.text;
  }
}

// Nested or long texts from imported schemes must fail cleanly instead of running the recursive walks
// off the stack.
TEST_F(ExprTest, TreesDeeperThanTheLimitFailCleanly) {
  auto sum = [](int terms) {
    std::string s = "a";
    for (int k = 1; k < terms; ++k) s += "+a";
    return s;
  };
  // Builds a right-deep tree, the opposite of sum: the parentheses put each further addition in
  // the right child, so the depth is levels + 1.
  auto nested = [](int levels) {
    std::string s;
    for (int k = 0; k < levels; ++k) s += "1+(";
    s += "1";
    s += std::string(levels, ')');
    return s;
  };
  {
    Tree t = parse(sum(kImapExprMaxDepth));  // a left-deep sum: depth = number of terms
    ASSERT_TRUE(t);
    // With a = 1 the value equals the number of terms, which shows that none was lost at the
    // limit.
    EXPECT_EQ(evalExprTreeNumeric(t.get(), {{"a", 1}}), kImapExprMaxDepth);
  }
  // The first text is one level too deep. The longer two have 59999 and 40001 bytes, below the
  // length cap of 65536, so it is the depth check that refuses them.
  for (const std::string& text : {sum(kImapExprMaxDepth + 1), sum(30000), nested(10000)}) {
    lkvtest::LogCapture log(XLOG_TAG_IMAP, XLOG_E);
    EXPECT_EQ(createExprTree(text), nullptr) << text.size();
    EXPECT_EQ(log.count(XLOG_E, "Expression nests deeper than 256 levels"), 1) << text.size();
  }
  // Parentheses alone add no level.
  Tree deepParens = parse(std::string(10000, '(') + "a" + std::string(10000, ')'));
  ASSERT_TRUE(deepParens);
  EXPECT_EQ(show(deepParens.get()), "a");
}

TEST_F(ExprTest, TextsPastTheLengthCapAreRefusedBeforeParsing) {
  // Ten megabytes of a well-formed sum: refused on its length alone, whichever way it is parsed.
  std::string huge = "a";
  huge.reserve(10u << 20);
  while (huge.size() < (10u << 20)) huge += "+a";
  lkvtest::LogCapture log(XLOG_TAG_IMAP, XLOG_E);
  // Started after the text is built, so the time limit covers the two refusals and not the
  // building.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(createExprTree(huge), nullptr);
  std::vector<ImapExprTerm> terms;
  parseExprTerms(huge, terms);
  EXPECT_TRUE(terms.empty());
  // Generous for a loaded machine: parsing it took tens of seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // One line from createExprTree and one from parseExprTerms. The text grows from 1 byte by 2, so
  // it first passes 10485760 at 10485761.
  EXPECT_EQ(log.count(XLOG_E, "Expression of 10485761 bytes is longer than 65536 bytes, refused"), 2);
  // A text of exactly the cap is still parsed.
  const std::string atCap = std::string(32767, '(') + "ab" + std::string(32767, ')');
  ASSERT_EQ(atCap.size(), 65536u);
  Tree t = parse(atCap);
  ASSERT_TRUE(t);
  EXPECT_EQ(show(t.get()), "ab");
}

TEST_F(ExprTest, ForwardersAndNullDeletion) {
  // A raw pointer, because the tree has to be freed through the forwarder under test.
  ImapExprNode* t = imapCreateExprTree("coin && !boss");
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(imapEvaluateExpr(t, {"coin"}));
  EXPECT_FALSE(imapEvaluateExpr(t, {"coin", "boss"}));
  imapDeleteExprTree(t);
  imapDeleteExprTree(nullptr);
  deleteExprTree(nullptr);
}

TEST_F(ExprTest, FuzzSeedsReplay) {
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(LKV_IMAP_EXPR_CORPUS_DIR)) {
    // Binary mode keeps the seed bytes unchanged on platforms that translate line ends.
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(imapFuzzExprOne(reinterpret_cast<const uint8_t*>(data.data()), data.size())) << entry.path();
    ++files;
  }
  // An empty corpus directory would otherwise pass without replaying anything.
  EXPECT_GT(files, 0u);
}

}  // namespace
