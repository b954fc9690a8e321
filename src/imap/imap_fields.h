// Field tables of the control definitions: one row per JSON member of a type, in the order the
// writer puts them, naming the member, its kind (by the type of the C++ member it binds), the value
// of a new control, the value the reader takes when the member is missing, and whether it is
// required. The reader, the writer and the default constructor all walk the same rows.
#pragma once

#include <algorithm>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string_view>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "imap/imap.h"
#include "xpl/xjson_members.h"
#include "xpl/xpl.h"

namespace imap_fields {

enum Flags : unsigned {
  kRequired = 1u,      // a missing member rejects the control
  kAltLast = 2u,       // the "_alt1" member of a key list is written after all rows, not beside its field
  kOmitAtAbsent = 4u,  // written only when the value differs from the absent value
  kNotRead = 8u,       // the reader ignores the member and takes the absent value; the writer writes it
};

// A value of the "new" or "absent" column. Numbers and flags use `number`; strings and the
// primary key text of a key list use `text` (the alternative of every default key list is empty).
struct Value {
  double number = 0;
  const char* text = "";
  constexpr Value(int n) : number(n) {}
  constexpr Value(double n) : number(n) {}
  constexpr Value(bool b) : number(b ? 1 : 0) {}
  constexpr Value(const char* t) : text(t) {}
};

template <class C>
struct Field {
  using Member = std::variant<double C::*, int32_t C::*, bool C::*, std::string C::*, ImapKeyList C::*,
                              std::vector<double> C::*, std::vector<std::string> C::*>;
  const char* name;
  Member member;
  Value fresh;
  Value absent;
  unsigned flags = 0;
  // A flag whose absent value follows a point: true when either coordinate differs from -1.
  double C::*pointX = nullptr;
  double C::*pointY = nullptr;
};

// The rows of type C (defined next to the tables).
template <class C>
std::span<const Field<C>> fieldsOf();

inline std::string altName(const char* name) { return std::string(name) + "_alt1"; }

// Counts, durations (ms) and radii read from a scheme file are never negative: a negative count taps
// on for good and a negative delay schedules in the past, so such a value reads as 0, with a W line.
// A member whose absent value is negative (-1: "not set") keeps it. Large values are kept as they are:
// the control plays them and the writer writes them back.
inline bool isNeverNegative(std::string_view name) {
  for (std::string_view tail : {"Count", "Delay", "Time", "TimeMs", "Duration", "Radius"})
    if (name.ends_with(tail)) return true;
  return false;
}

template <class T>
T clampRead(const char* name, T value, double absent) {
  const double v = static_cast<double>(value);
  if (v >= 0 || v == absent || !isNeverNegative(name)) return value;
  XLOGF_AT(XLOG_TAG_IMAP, XLOG_W, "Control member {} of {} is out of range, {} used", name, v, 0.0);
  return T(0);
}

template <class C>
void assign(C& c, const Field<C>& f, const Value& v) {
  std::visit(
      [&](auto m) {
        using T = std::remove_cvref_t<decltype(c.*m)>;
        if constexpr (std::is_same_v<T, double>) c.*m = v.number;
        else if constexpr (std::is_same_v<T, int32_t>) c.*m = static_cast<int32_t>(v.number);
        else if constexpr (std::is_same_v<T, bool>) c.*m = v.number != 0;
        else if constexpr (std::is_same_v<T, std::string>) c.*m = v.text;
        else if constexpr (std::is_same_v<T, ImapKeyList>) c.*m = imapMakeKeyList(v.text, "");
        else c.*m = T{};  // arrays start empty
      },
      f.member);
}

// The values of a new control.
template <class C>
void setNew(C& c) {
  for (const Field<C>& f : fieldsOf<C>()) assign(c, f, f.fresh);
}

// The members every control object has, in the writer's order, and their reading (a missing member
// takes its absent value; a member of the wrong kind raises the JSON layer's error). `found` holds the
// members of the names in order, null where missing.
inline constexpr const char* kBaseNames[] = {"Tweaks",         "Exclusive",      "ExclusiveDelay", "XExpr",
                                             "YExpr",          "XOverlayOffset", "YOverlayOffset", "StartCondition",
                                             "EnableCondition", "ShowOnOverlay"};
constexpr size_t kBaseCount = std::size(kBaseNames);
void readBase(ImapControl& c, const boost::json::value* const* found);

// The most members a type's reader looks up.
constexpr size_t kMaxSlots = 128;

// The names the reader of type C looks up, in the order the writer puts them ("$type" and "Type" first,
// which the reader skips, then the base members, each row's name and the "_alt1" name of its key list,
// then the "_alt1" names written last), and each row's slots among them.
template <class C>
struct Slots {
  XjsonMemberIndex index{{}};
  std::vector<uint32_t> name;  // per row
  std::vector<uint32_t> alt;   // per row: the "_alt1" member of a key list; unused for other rows
};

template <class C>
const Slots<C>& slotsOf() {
  static const Slots<C> slots = [] {
    std::vector<std::string> names = {"$type", "Type"};
    auto slotOf = [&names](const std::string& name) {
      const auto it = std::find(names.begin(), names.end(), name);
      if (it != names.end()) return static_cast<uint32_t>(it - names.begin());
      names.push_back(name);
      return static_cast<uint32_t>(names.size() - 1);
    };
    for (const char* base : kBaseNames) slotOf(base);
    Slots<C> s;
    const auto rows = fieldsOf<C>();
    s.name.resize(rows.size());
    s.alt.resize(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      s.name[i] = slotOf(rows[i].name);
      if (std::holds_alternative<ImapKeyList C::*>(rows[i].member) && !(rows[i].flags & kAltLast))
        s.alt[i] = slotOf(altName(rows[i].name));
    }
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i].flags & kAltLast) s.alt[i] = slotOf(altName(rows[i].name));
    if (names.size() > kMaxSlots) throw std::logic_error("control type with too many members");
    s.index = XjsonMemberIndex(std::move(names));
    return s;
  }();
  return slots;
}

// Reads the base members and the rows by the reading rules, finding every member in one pass over the
// object; every error of the JSON access functions propagates, the first row's in the rows' order.
template <class C>
void read(C& c, const boost::json::value& json) {
  const boost::json::object& object = json.as_object();
  const Slots<C>& slots = slotsOf<C>();
  const boost::json::value* found[kMaxSlots];
  slots.index.find(object, found);
  readBase(c, found + 2);
  const auto rows = fieldsOf<C>();
  for (size_t i = 0; i < rows.size(); ++i) {
    const Field<C>& f = rows[i];
    if (f.flags & kNotRead) {
      assign(c, f, f.absent);
      continue;
    }
    const boost::json::value* member = found[slots.name[i]];
    if (!member) {
      if (f.flags & kRequired) (void)object.at(f.name);  // the JSON layer's out-of-range error
      if (!std::holds_alternative<ImapKeyList C::*>(f.member)) {
        assign(c, f, f.absent);
        continue;
      }
    }
    std::visit(
        [&](auto m) {
          using T = std::remove_cvref_t<decltype(c.*m)>;
          if constexpr (std::is_same_v<T, double>)
            c.*m = clampRead(f.name, xjsonMemberDouble(*member, f.name), f.absent.number);
          else if constexpr (std::is_same_v<T, int32_t>)
            c.*m = clampRead(f.name, xjsonMemberInt(*member), f.absent.number);
          else if constexpr (std::is_same_v<T, bool>) c.*m = member->as_bool();
          else if constexpr (std::is_same_v<T, std::string>) c.*m = xjsonMemberString(*member);
          else if constexpr (std::is_same_v<T, ImapKeyList>) {
            // Either text may be missing (then empty).
            const boost::json::value* alt = found[slots.alt[i]];
            c.*m = imapMakeKeyList(member ? xjsonMemberString(*member) : std::string(),
                                   alt ? xjsonMemberString(*alt) : std::string());
          } else if constexpr (std::is_same_v<T, std::vector<double>>) c.*m = xjsonMemberDoubles(*member, f.name);
          else c.*m = xjsonMemberStrings(*member);
        },
        f.member);
  }
  // Flags that follow their point when missing, once every point is read.
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i].pointX && !found[slots.name[i]])
      c.*std::get<bool C::*>(rows[i].member) = c.*rows[i].pointX != -1 || c.*rows[i].pointY != -1;
}

inline std::string comboText(const ImapKeyList& list, size_t index) {
  return index < list.size() ? imapKeyComboToString(list[index]) : std::string();
}

// The base members, then the rows in order.
template <class C>
boost::json::value write(const C& c) {
  boost::json::value out = c.ImapControl::toJson();
  boost::json::object& object = out.as_object();
  for (const Field<C>& f : fieldsOf<C>()) {
    std::visit(
        [&](auto m) {
          using T = std::remove_cvref_t<decltype(c.*m)>;
          const T& v = c.*m;
          if constexpr (std::is_same_v<T, double>) {
            if (!(f.flags & kOmitAtAbsent) || v != f.absent.number) object[f.name] = v;
          } else if constexpr (std::is_same_v<T, int32_t>) {
            if (!(f.flags & kOmitAtAbsent) || v != static_cast<int32_t>(f.absent.number))
              object[f.name] = static_cast<int64_t>(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            object[f.name] = v;
          } else if constexpr (std::is_same_v<T, std::string>) {
            object[f.name] = v;
          } else if constexpr (std::is_same_v<T, ImapKeyList>) {
            if (f.flags & kAltLast)
              object[f.name] = comboText(v, 0);
            else
              imapWriteKeyList(object, f.name, v);
          } else {
            boost::json::array a;
            a.reserve(v.size());
            for (const auto& e : v) a.emplace_back(e);
            object[f.name] = std::move(a);
          }
        },
        f.member);
  }
  for (const Field<C>& f : fieldsOf<C>())
    if (f.flags & kAltLast) object[altName(f.name)] = comboText(c.*std::get<ImapKeyList C::*>(f.member), 1);
  return out;
}

}  // namespace imap_fields
