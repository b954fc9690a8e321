// The schedule windows' arithmetic: periods in milliseconds split into days, hours and minutes and put
// together again, and 12-hour clock hours.
.pragma library

var kMinuteMs = 60 * 1000
var kHourMs = 60 * kMinuteMs
var kDayMs = 24 * kHourMs

// {days, hours, minutes} of a period (whole parts; hours below 24, minutes below 60).
function repeatParts(ms) {
    return { days: Math.floor(ms / kDayMs), hours: Math.floor(ms / kHourMs) % 24, minutes: Math.floor(ms / kMinuteMs) % 60 }
}

// The period of the editor's fields: 0 (once) while repeating is off.
function repeatTime(repeat, days, hours, minutes) {
    return repeat ? days * kDayMs + hours * kHourMs + minutes * kMinuteMs : 0
}

// 12 AM is hour 0, 12 PM hour 12.
function hour24(hour12, amPm) {
    return amPm === "PM" ? hour12 % 12 + 12 : hour12 % 12
}

// The number typed into a time box (one or two digits, a leading zero allowed), or -1 when the text is
// none of from..to.
function typedNumber(text, from, to) {
    if (!/^[0-9]{1,2}$/.test(text))
        return -1
    var n = parseInt(text, 10)
    return n >= from && n <= to ? n : -1
}

function hour12(hour24) {
    var h = hour24 % 12
    return h === 0 ? 12 : h
}
