// The expression language: tokenizer, reverse Polish conversion, tree builder, the three evaluators,
// term collection, printing and deletion.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "imap/imap.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_IMAP;

namespace {

// Filled once and then only read, which is why lookups need no lock. Go through exprOperatorTable
// to be sure that it has been filled.
std::map<std::string, int32_t> g_operatorTable;
std::once_flag g_operatorTableOnce;

// tokenize cuts the text at these characters. & and | stand here singly but are valid just as
// pairs, and the operator table holds them as "&&" and "||".
constexpr const char* kOperatorChars = "&!|()+-*/^";
// Longest expression text parsed.
constexpr size_t kImapExprMaxLen = 64 * 1024;

// at() throws for a text that is not in the table, so callers must pass a complete operator.
int32_t rankOf(const std::string& op) { return exprOperatorTable().at(op); }

// Parentheses have ranks too, but get kinds of their own so that getRPN can treat them apart from
// operators. The rank is looked up before the text is moved away.
ImapExprToken operatorToken(std::string text) {
  const int32_t rank = rankOf(text);
  ImapExprTokenKind kind = IMAP_EXPR_OPERATOR;
  if (text == "(") kind = IMAP_EXPR_OPEN;
  if (text == ")") kind = IMAP_EXPR_CLOSE;
  return ImapExprToken{std::move(text), rank, kind};
}

// Rank -1 lies outside the table's 0 to 9, so an operand can't be taken for an operator by its
// rank.
ImapExprToken operandToken(std::string text) { return ImapExprToken{std::move(text), -1, IMAP_EXPR_OPERAND}; }

enum class NumberForm { kNumber, kNotNumber, kOutOfRange };

// The rules of the standard string-to-double conversion (std::stod), without its exceptions: the
// text must begin with a number; what follows it is ignored.
NumberForm readNumber(const std::string& text, double* value) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtod reports range errors through errno alone, so it is cleared first and the caller's value
  // put back afterwards. "12px" gives 12, "px" is not a number and "1e999" is out of range; value
  // is written in the first case only.
  const int savedErrno = errno;
  errno = 0;
  const double v = std::strtod(begin, &end);
  const bool range = errno == ERANGE;
  errno = savedErrno;
  if (end == begin) return NumberForm::kNotNumber;
  if (range) return NumberForm::kOutOfRange;
  if (value) *value = v;
  return NumberForm::kNumber;
}

bool beginsWithNumber(const std::string& text, double* value = nullptr) {
  return readNumber(text, value) == NumberForm::kNumber;
}

}  // namespace

const std::map<std::string, int32_t>& exprOperatorTable() {
  initExprOperatorTable();
  return g_operatorTable;
}

// A lower rank binds tighter. call_once makes concurrent first callers wait until the table is
// complete.
void initExprOperatorTable() {
  std::call_once(g_operatorTableOnce, [] {
    g_operatorTable = {{"(", 0}, {")", 1}, {"^", 2}, {"/", 3}, {"*", 4},
                       {"-", 5}, {"+", 6}, {"!", 7}, {"&&", 8}, {"||", 9}};
  });
}

// For "a&&b" the first cut is at index 1: "a" becomes an operand, the second & is checked, and p
// moves to 3, where "b" is taken as the rest. An error returns an empty list, which getRPN treats
// as failure.
std::vector<ImapExprToken> tokenize(const std::string& text) {
  std::vector<ImapExprToken> out;
  size_t p = 0;
  for (;;) {
    const size_t q = text.find_first_of(kOperatorChars, p);
    if (q == std::string::npos) {
      // No operator is left, so the rest is one operand. An empty text also ends here and gives a
      // single empty operand, not an empty list; evalExprTree counts that as true.
      out.push_back(operandToken(text.substr(p)));
      return out;
    }
    std::string pending = text.substr(p, q - p);
    size_t next = q;
    switch (const char c = text[q]) {
      case '!':
        if (!pending.empty()) {
          XLOG_E("Unexpected operand for '!' -> %s \n", pending.c_str());
          return {};
        }
        out.push_back(operatorToken("!"));
        break;
      case '&':
      case '|': {
        if (!pending.empty()) out.push_back(operandToken(std::move(pending)));
        // The character after the last one is the terminating NUL.
        const char second = q + 1 < text.size() ? text[q + 1] : '\0';
        if (second != c) {
          if (c == '&')
            XLOG_E("Expected token &, got %c\n", second);
          else
            XLOG_E("Expected token |, got %c\n", second);
          return {};
        }
        out.push_back(operatorToken(std::string(2, c)));
        next = q + 1;
        break;
      }
      case '(':
        // Text in front of "(" is dropped: a(b) reads as (b).
        out.push_back(operatorToken("("));
        break;
      default:  // ")" and the two-operand arithmetic operators
        if (!pending.empty()) out.push_back(operandToken(std::move(pending)));
        out.push_back(operatorToken(std::string(1, c)));
        break;
    }
    p = next + 1;
    // Stopping here keeps a text that ends in an operator or ")" from gaining an empty operand.
    if (p >= text.size()) return out;
  }
}

// Spaces are removed before tokenizing, so "a b" reads as the one name "ab". The result is in
// evaluation order: "a+b*c" becomes a b c * +, as * has rank 4 and + rank 6.
std::vector<ImapExprToken> getRPN(const std::string& text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text)
    if (c != ' ') compact.push_back(c);
  std::vector<ImapExprToken> tokens = tokenize(compact);
  if (tokens.empty()) {
    XLOG_E("Could not tokenize the string: Returning\n");
    return {};
  }
  const int32_t openRank = rankOf("(");
  std::vector<ImapExprToken> out;
  std::vector<ImapExprToken> stack;
  for (ImapExprToken& token : tokens) {
    switch (token.kind) {
      case IMAP_EXPR_OPERAND:
        out.push_back(std::move(token));
        break;
      case IMAP_EXPR_OPEN:
        stack.push_back(std::move(token));
        break;
      case IMAP_EXPR_OPERATOR:
        // Equal ranks are popped too, which groups from the left: 8-3-2 is (8-3)-2, or 3. The kind
        // test stops the loop at a "(", whose rank 0 would otherwise pass the comparison.
        while (!stack.empty() && stack.back().kind == IMAP_EXPR_OPERATOR && stack.back().rank <= token.rank) {
          out.push_back(std::move(stack.back()));
          stack.pop_back();
        }
        stack.push_back(std::move(token));
        break;
      case IMAP_EXPR_CLOSE:
        // Empties the operators of the group onto the output; the "(" itself is dropped below.
        while (!stack.empty() && stack.back().rank != openRank) {
          out.push_back(std::move(stack.back()));
          stack.pop_back();
        }
        // A ")" with no "(" to close has no meaning; the text is refused like any other parse error.
        if (stack.empty()) {
          XLOG_E("Unmatched ')' in expression %s\n", compact.c_str());
          return {};
        }
        stack.pop_back();
        break;
    }
  }
  while (!stack.empty()) {
    XLOG_D("stack top %s", stack.back().text.c_str());
    out.push_back(std::move(stack.back()));
    stack.pop_back();
  }
  return out;
}

// Returns null on failure; otherwise the caller owns the tree and frees it with deleteExprTree.
ImapExprNode* createExprTree(const std::string& text) {
  // Texts come from scheme files: one past any expression a scheme needs is refused before a token is
  // made, so it costs neither memory nor time in proportion to its size.
  if (text.size() > kImapExprMaxLen) {
    XLOG_E("Expression of %zu bytes is longer than %zu bytes, refused: %s...\n", text.size(), kImapExprMaxLen,
           xlogEscape(text.substr(0, 64)).c_str());
    return nullptr;
  }
  const std::vector<ImapExprToken> rpn = getRPN(text);
  XLOG_D("Reverse polish notation for string %s\n", text.c_str());
  for (const ImapExprToken& token : rpn) XLOG_D("%s\t", token.text.c_str());
  XLOG_D("\n");

  // Every node made here, so that a failed parse frees them all without walking a tree.
  std::vector<std::unique_ptr<ImapExprNode>> made;
  struct Entry {
    ImapExprNode* node;
    int depth;
  };
  std::vector<Entry> stack;
  auto leaf = [&made](const std::string& t) {
    // Nodes live on the heap, so the raw pointers on the stack stay valid when the vector grows.
    made.push_back(std::make_unique<ImapExprNode>(ImapExprNode{t, -1, IMAP_EXPR_OPERAND, nullptr, nullptr}));
    return made.back().get();
  };
  for (const ImapExprToken& token : rpn) {
    if (token.kind == IMAP_EXPR_OPERAND) {
      stack.push_back({leaf(token.text), 1});
      continue;
    }
    if (token.kind != IMAP_EXPR_OPERATOR) continue;  // a "(" left unclosed
    if (stack.empty()) return nullptr;
    made.push_back(std::make_unique<ImapExprNode>(ImapExprNode{token.text, token.rank, token.kind, nullptr, nullptr}));
    ImapExprNode* node = made.back().get();
    // The right operand was pushed last, so it comes off first; swapping the two would turn a-b
    // into b-a.
    node->right = stack.back().node;
    int depth = stack.back().depth;
    stack.pop_back();
    if (token.text != "!") {
      if (stack.empty()) {
        node->left = leaf("0");  // -5 is 0 - 5, +x is 0 + x
      } else {
        node->left = stack.back().node;
        depth = std::max(depth, stack.back().depth);
        stack.pop_back();
      }
    }
    // A leaf has depth 1 and "a+b" depth 2. The limit bounds the recursion of evaluating, printing
    // and deleting.
    if (depth + 1 > kImapExprMaxDepth) {
      XLOG_E("Expression nests deeper than %d levels: %s\n", kImapExprMaxDepth,
             text.size() > 64 ? (text.substr(0, 64) + "...").c_str() : text.c_str());
      return nullptr;
    }
    stack.push_back({node, depth + 1});
  }
  XLOG_D("\n");
  if (stack.empty()) {
    XLOG_D("unexpected stack state empty... returning null\n");
    return nullptr;
  }
  // "(a)(b)" ends here: two operands and no operator to join them.
  if (stack.size() > 1) {
    XLOG_E("%s: Elements still left in the stack!\n", "ImapExprTree::createExprTree");
    return nullptr;
  }
  // Ownership passes on only after the last check, so the earlier returns free the nodes.
  for (auto& node : made) node.release();  // the tree now owns them
  return stack.back().node;
}

// A null tree and an empty operand count as true. Otherwise an operand is true when it is among
// the tags.
bool evalExprTree(const ImapExprNode* node, const std::unordered_set<std::string>& tags) {
  if (!node || node->text.empty()) return true;
  if (node->kind != IMAP_EXPR_OPERATOR) return tags.count(node->text) != 0;
  if (node->text == "!") return !evalExprTree(node->right, tags);
  // Both sides are always evaluated.
  const bool left = evalExprTree(node->left, tags);
  const bool right = evalExprTree(node->right, tags);
  if (node->text == "&&") return left && right;
  if (node->text == "||") return left || right;
  return false;
}

bool evaluateExpr(const ImapExprNode* node, const std::unordered_set<std::string>& tags) {
  printExprTree(node);
  return evalExprTree(node, tags);
}

void printExprTree(const ImapExprNode* node) {
  if (!node) return;
  printExprTree(node->left);
  XLOG_D("%s \t", node->text.c_str());
  printExprTree(node->right);
}

// A variable wins over a number of the same text. std::stod throws on other names, so check the
// tree with isExprTreeValid first.
double evalExprTreeNumeric(const ImapExprNode* node, const std::map<std::string, double>& variables) {
  if (!node) return 0.0;
  if (node->kind != IMAP_EXPR_OPERATOR) {
    if (auto it = variables.find(node->text); it != variables.end()) return it->second;
    return std::stod(node->text);
  }
  const double left = evalExprTreeNumeric(node->left, variables);
  const double right = evalExprTreeNumeric(node->right, variables);
  const std::string& op = node->text;
  if (op == "+") return left + right;
  if (op == "-") return left - right;
  if (op == "*") return left * right;
  if (op == "/") return left / right;
  return std::pow(left, right);
}

// Accepts operands by the same number rule as std::stod, so what passes here can be converted
// there.
bool isExprTreeValid(const ImapExprNode* node, const std::set<std::string>& variables) {
  if (!node) return true;
  const bool valid = exprOperatorTable().count(node->text) || variables.count(node->text) ||
                     beginsWithNumber(node->text);
  return valid && isExprTreeValid(node->left, variables) && isExprTreeValid(node->right, variables);
}

void collectExprTerms(const ImapExprNode* node, std::vector<ImapExprTerm>& terms, const ImapExprNode* parent) {
  if (!node) return;
  if (node->kind == IMAP_EXPR_OPERATOR) {
    collectExprTerms(node->left, terms, node);
    collectExprTerms(node->right, terms, node);
    return;
  }
  // "w-20" gives one term, w with offset -20: the name is visited first and the number then sets
  // the offset of the last term. A number before any name, or under another operator, adds
  // nothing.
  double number = 0;
  if (!beginsWithNumber(node->text, &number)) {
    terms.push_back(ImapExprTerm{node->text, 0.0});
    return;
  }
  if (terms.empty() || !parent) return;
  if (parent->text == "+") terms.back().offset = number;
  if (parent->text == "-") terms.back().offset = -number;
}

// Children go first, since their pointers are lost with the node.
void deleteExprTree(ImapExprNode* node) {
  if (!node) return;
  deleteExprTree(node->left);
  deleteExprTree(node->right);
  delete node;
}

// The result may be null; a tree obtained here is released with imapDeleteExprTree.
ImapExprNode* imapCreateExprTree(const std::string& text) { return createExprTree(text); }

bool imapEvaluateExpr(const ImapExprNode* node, const std::unordered_set<std::string>& tags) {
  return evaluateExpr(node, tags);
}

void imapDeleteExprTree(ImapExprNode* node) { deleteExprTree(node); }
