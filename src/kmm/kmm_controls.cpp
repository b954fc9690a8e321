// Conversions between the stored fields of the editable controls and the lists QML handles.
#include "kmm/kmm_cfg.h"
#include "ui/ui.h"
#include "xpl/xpl.h"

// The key conversions check or pad what a view supplies before it reaches a definition, while the
// command-line ones copy entry by entry.
static constexpr int kLogTag = XLOG_TAG_KMM;

QString kmmKnownKeyName(const QString& name, const char* property) {
  const std::string text = name.trimmed().toStdString();
  // An empty text gets code 0 without a lookup and so takes the same refusal path as an unknown
  // name.
  const UiKeyCode code = text.empty() ? 0 : uiKeyCodeFromName(text);
  // Going to the code and back replaces the caller's spelling with the one the vocabulary gives
  // for that code.
  if (code != 0 && code != kUiKeyUndefined) return QString::fromStdString(uiKeyNameFromCode(code));
  XLOGF_W("{}: \"{}\" is no key name, {} kept", __func__, text, property);
  return {};
}

QStringList kmmKeyListToTexts(const ImapKeyList& list) {
  QStringList texts;
  texts.reserve(int(list.size()));
  for (const ImapKeyCombo& combo : list) texts.append(QString::fromStdString(imapKeyComboToString(combo)));
  return texts;
}

ImapKeyList kmmKeyListFromTexts(const QStringList& texts) {
  ImapKeyList list;
  // Room for the padding too: one text still ends as two entries, and none as two empty ones.
  list.reserve(std::max<size_t>(2, size_t(texts.size())));
  for (const QString& text : texts) list.push_back(imapParseKeyCombo(text.toStdString()));
  while (list.size() < 2) list.emplace_back();
  return list;
}

QStringList kmmLinesToTexts(const std::vector<std::string>& lines) {
  QStringList texts;
  texts.reserve(int(lines.size()));
  for (const std::string& line : lines) texts.append(QString::fromStdString(line));
  return texts;
}

std::vector<std::string> kmmLinesFromTexts(const QStringList& texts) {
  std::vector<std::string> lines;
  lines.reserve(size_t(texts.size()));
  for (const QString& text : texts) lines.push_back(text.toStdString());
  return lines;
}
