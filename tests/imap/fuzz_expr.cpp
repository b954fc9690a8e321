// Fuzz entry point of the expression language. Also linked into test_imap, which replays the seed
// corpus through it with the normal compiler.
//
// The whole input is the expression text. Every tree is walked by the three evaluators over fixed
// tags and variables, its terms are collected and it is freed; the address sanitizer reports any
// leak of a failed parse.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "imap/imap.h"
#include "xpl/xpl.h"

namespace {

// The shape a tree promises: operands are leaves, "!" has only a right child, every other operator
// both, and no path is longer than the depth limit.
bool wellFormed(const ImapExprNode* node, int depth) {
  if (!node) return true;
  if (depth > kImapExprMaxDepth) return false;
  if (node->kind == IMAP_EXPR_OPERAND) return !node->left && !node->right && node->rank == -1;
  if (node->kind != IMAP_EXPR_OPERATOR || !node->right) return false;
  if ((node->text == "!") != (node->left == nullptr)) return false;
  return wellFormed(node->left, depth + 1) && wellFormed(node->right, depth + 1);
}

}  // namespace

bool imapFuzzExprOne(const uint8_t* data, size_t size) {
  initExprOperatorTable();
  const std::string text(reinterpret_cast<const char*>(data), size);
  ImapExprNode* tree = createExprTree(text);
  const bool shaped = wellFormed(tree, 1);
  static const std::unordered_set<std::string> tags = {"a", "b", "coin", "0"};
  static const std::map<std::string, double> variables = {{"x", 12.5}, {"y", -3.0}};
  static const std::set<std::string> names = {"x", "y"};
  evaluateExpr(tree, tags);
  const bool valid = isExprTreeValid(tree, names);
  try {
    evalExprTreeNumeric(tree, variables);
  } catch (const std::invalid_argument&) {
    if (valid) return false;  // a valid tree names only variables and numbers
  } catch (const std::out_of_range&) {
    if (valid) return false;
  }
  std::vector<ImapExprTerm> terms;
  collectExprTerms(tree, terms, nullptr);
  deleteExprTree(tree);
  return shaped;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refused texts are the common case here; writing an E line for each would only slow the run.
  xlogGetLogger()->isEnabled = [](int, int) { return 0; };
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!imapFuzzExprOne(data, size)) __builtin_trap();
  return 0;
}
