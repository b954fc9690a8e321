// Key names of a control definition that the key vocabulary does not know.
#pragma once

#include <string>

class ImapControl;

// The first key member of the definition's JSON form ("Key", "KeyUp", "Key_alt1" and the like, in the
// writer's order) whose text holds a name the vocabulary does not know (read as "Undefined"); "" when
// every key is known. Walks the definition's fields without making the JSON form.
std::string imapUnknownKeyMember(const ImapControl& control);
