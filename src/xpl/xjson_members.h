// Reading many members of one JSON object in one pass over it, and the getters' conversions of a member
// already found (for readers that look members up once, not by name per getter).
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// A fixed list of member names, each with its slot (its position in the list). Built once per list.
class XjsonMemberIndex {
 public:
  explicit XjsonMemberIndex(std::vector<std::string> names);
  // The lookup table points into the names: moved, never copied.
  XjsonMemberIndex(XjsonMemberIndex&&) = default;
  XjsonMemberIndex& operator=(XjsonMemberIndex&&) = default;
  XjsonMemberIndex(const XjsonMemberIndex&) = delete;
  XjsonMemberIndex& operator=(const XjsonMemberIndex&) = delete;
  size_t size() const { return names_.size(); }
  // One pass over the object's members: found[slot] is the member of that name, or null. `found` has
  // size() entries. Members in the list's order cost one comparison each; others one hash lookup.
  void find(const boost::json::object& object, const boost::json::value** found) const;

 private:
  std::vector<std::string> names_;
  std::unordered_map<std::string_view, uint32_t> slots_;
};

// The conversions of the getters of xjson.h, on a member found already; `key` names it in the errors.
// Any number kind as double (XjsonParseError after an E line naming the key otherwise).
double xjsonMemberDouble(const boost::json::value& member, std::string_view key);
// int64 only, the low 32 bits.
int xjsonMemberInt(const boost::json::value& member);
// The text up to its first NUL.
std::string xjsonMemberString(const boost::json::value& member);
std::vector<double> xjsonMemberDoubles(const boost::json::value& member, std::string_view key);
std::vector<std::string> xjsonMemberStrings(const boost::json::value& member);
